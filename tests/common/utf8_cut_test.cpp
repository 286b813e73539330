// The cut rule of every fixed-capacity text: never half a UTF-8 character.
#include "utf8_cut.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Cut, NeverEndsInsideACharacter) {
    struct {
        std::string text;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"ab中", 3, "ab"},  // 中 is E4 B8 AD: cut after E4
        {"ab中", 4, "ab"},  // cut after E4 B8
        {"ab中", 5, "ab中"},
        {"a😀", 4, "a"},                  // four-byte character, three kept
        {"a\xB8\xAD\xADz", 2, "a\xB8"},  // not UTF-8: plain cut
    };
    for (auto& c : cases) {
        std::string t = c.text;
        utf8_cut(t, c.max);
        EXPECT_EQ(t, c.out) << c.text << " / " << c.max;
    }
}
