// Reading a file's text within a bound: the head from an offset, the whole
// file or a reason why not; and the glob holder's paths.
#include "text_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "file_handles.h"
#include "test_support.h"

TEST(TextFile, HeadAndWholeWithinTheBound) {
    temp_dir dir;
    const std::string path = dir.file("f");
    write_file(path, "first\nsecond\n");  // 13 bytes

    EXPECT_EQ(read_head(path.c_str(), 5), "first");
    EXPECT_EQ(read_head(path.c_str(), 100), "first\nsecond\n");
    EXPECT_EQ(read_head(path.c_str(), 3, 6), "sec");
    EXPECT_EQ(read_head(path.c_str(), 100, 50), "");  // past the end: nothing left
    EXPECT_EQ(read_head(dir.file("none").c_str(), 5), std::nullopt);
    EXPECT_EQ(first_line(*read_head(path.c_str(), 100)), "first");
    EXPECT_EQ(first_line("no line feed"), "no line feed");

    int error = 0;
    EXPECT_EQ(read_whole(path.c_str(), 13, &error), "first\nsecond\n");
    EXPECT_EQ(read_whole(path.c_str(), 12, &error), std::nullopt);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(read_whole(dir.file("none").c_str(), 100, &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(read_whole(dir.path().c_str(), 100, &error), std::nullopt);
    EXPECT_EQ(error, EISDIR);
    write_file(path, "");
    EXPECT_EQ(read_whole(path.c_str(), 0, &error), "");
}

TEST(FileHandles, GlobPathsSortedOrNone) {
    temp_dir dir;
    for (const char* name : {"ttyUSB2", "ttyUSB0", "other", "ttyUSB1"}) {
        write_file(dir.file(name), "");
    }
    EXPECT_EQ(
        glob_paths((dir.path() + "/ttyUSB*").c_str()),
        (std::vector<std::string>{dir.file("ttyUSB0"), dir.file("ttyUSB1"), dir.file("ttyUSB2")}));
    EXPECT_EQ(glob_paths((dir.path() + "/ttyUSB*").c_str(), false).size(), 3u);
    EXPECT_TRUE(glob_paths((dir.path() + "/none*").c_str()).empty());
}
