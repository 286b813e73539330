#include "seal_vectors.h"

#include <gtest/gtest.h>

#include "test_support.h"

// The browser console's tests read this file; if our code no longer produces
// it byte for byte, either the fixed values changed (regenerate the file and
// change the console with it) or sealing broke.
TEST(SealVectors, CommittedFileMatchesOurCode) {
    std::string committed = read_file(SEAL_VECTORS_FILE);
    ASSERT_FALSE(committed.empty()) << SEAL_VECTORS_FILE;
    EXPECT_EQ(committed, seal_vectors_json());
}
