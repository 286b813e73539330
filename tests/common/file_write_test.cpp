// Whole-file replacement and single-write appends of the small state files.
#include "file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_support.h"

TEST(FileWrite, ReplaceLeavesTheNewFileOrTheOldOne) {
    temp_dir dir;
    std::string path = dir.file("state");
    ASSERT_TRUE(file_replace(path.c_str(), "first"));
    ASSERT_TRUE(file_replace(path.c_str(), std::string("sec\0ond", 7)));
    EXPECT_EQ(read_file(path), std::string("sec\0ond", 7));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the web panel reads some of these files
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"state"});

    // A target that cannot be replaced keeps what it was, and no temporary remains.
    std::string blocked = dir.file("blocked");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    EXPECT_FALSE(file_replace(blocked.c_str(), "x"));
    EXPECT_FALSE(file_replace(dir.file("no/such").c_str(), "x"));
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"blocked", "state"}));
}

TEST(FileWrite, LinkTargetFollowsLinksToTheFileTheyName) {
    temp_dir dir;
    const std::string base = dir.path() + "/";
    ASSERT_EQ(mkdir((base + "ram").c_str(), 0755), 0);
    ASSERT_EQ(symlink((base + "ram/data").c_str(), (base + "absolute").c_str()), 0);
    ASSERT_EQ(symlink("ram/data", (base + "relative").c_str()), 0);
    ASSERT_EQ(symlink("relative", (base + "chain").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", (base + "loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (base + "loop-b").c_str()), 0);
    ASSERT_TRUE(file_replace((base + "plain").c_str(), "x"));
    struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"plain", base + "plain"},        // a file is itself
        {"missing", base + "missing"},    // so is a name not there yet
        {"absolute", base + "ram/data"},  // the target need not exist
        {"relative", base + "ram/data"},  // read from the link's directory
        {"chain", base + "ram/data"},     // a link to a link
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_link_target((base + c.name).c_str()), c.want) << c.name;
    }
    // A loop ends after the depth limit, on one of its links.
    std::string looped = file_link_target((base + "loop-a").c_str());
    EXPECT_TRUE(looped == base + "loop-a" || looped == base + "loop-b") << looped;

    // Replacing the target through the chain leaves every link in place.
    ASSERT_TRUE(file_replace(file_link_target((base + "chain").c_str()).c_str(), "data"));
    EXPECT_EQ(read_file(base + "chain"), "data");
    EXPECT_EQ(dir_entries(dir.path()),
              (std::vector<std::string>{"absolute", "chain", "loop-a", "loop-b", "plain", "ram",
                                        "relative"}));
}

TEST(FileWrite, AppendAddsWholeEntriesAndFollowsNoLink) {
    temp_dir dir;
    std::string path = dir.file("tally");
    ASSERT_TRUE(file_append(path.c_str(), "one\n"));
    ASSERT_TRUE(file_append(path.c_str(), "two\n"));
    EXPECT_EQ(read_file(path), "one\ntwo\n");

    // A link planted in a shared directory must not redirect the writes.
    std::string target = dir.file("target");
    write_file(target, "keep");
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(file_append(link.c_str(), "x"));
    EXPECT_EQ(read_file(target), "keep");
}

TEST(FileWrite, DirMakeMakesOneDirectoryOrFindsIt) {
    temp_dir dir;
    const std::string made = dir.file("state");
    ASSERT_TRUE(dir_make(made.c_str(), 0700));
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(dir_make(made.c_str(), 0700)) << "there already";
    write_file(dir.file("file"), "x");
    errno = 0;
    EXPECT_FALSE(dir_make(dir.file("file").c_str(), 0700));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(dir_make(dir.file("no/such").c_str(), 0700));
}
