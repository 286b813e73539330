// The tally of forwarded messages: it keeps counting, but its text stays
// within its bound and starts at a whole entry; it is the owner's alone.
#include "notice_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

TEST(Tally, KeepsTheNewestEntriesWithinItsBound) {
    temp_dir dir;
    const std::string path = dir.file("tally");
    // A tally left by an older release: readable by all and far too long.
    write_file(path, std::string(3 * TALLY_TEXT_MAX, 'x'));
    chmod(path.c_str(), 0644);
    const std::string text(1000, 't');
    for (int n = 1; n <= 200; n++) tally_append(path.c_str(), n, text + std::to_string(n));

    const std::string tally = read_file(path);
    EXPECT_LE(tally.size(), TALLY_TEXT_MAX);
    EXPECT_GT(tally.size(), TALLY_TEXT_MAX - 2 * text.size());
    EXPECT_EQ(tally.find("本次转发时间: "), 0u);
    EXPECT_EQ(tally.find('x'), std::string::npos);
    const std::string last = "已完成: 200次短信转发\n转发内容:\n\n" + text + "200\n\n";
    EXPECT_EQ(tally.substr(tally.size() - last.size()), last);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
