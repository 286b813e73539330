// Child processes from an argv: arguments arrive byte for byte, nothing is
// run by a shell, and shell_quote round-trips through a real shell.
#include "process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "test_support.h"

namespace {

const char* const kHostile[] = {
    "plain",  "it's", "a;b", "`id`",  "$(id)", "x\ny",     "tab\there", "'", "\"",           "\\",
    "a b  c", "",     "*",   "$HOME", "-c",    "#comment", "&&",        "|", "\xe4\xb8\xad",
};

}  // namespace

TEST(Process, ArgumentsArriveUnchangedAndNothingElseRuns) {
    temp_dir dir;
    std::string marker = dir.file("ran");
    for (const char* arg : kHostile) {
        std::string evil = std::string(arg) + "; touch " + marker;
        auto r = child_run({"printf", "%s", evil}, child_stderr::join, 1 << 16);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->output, evil);
        EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0);
    }
    EXPECT_FALSE(access(marker.c_str(), F_OK) == 0) << "an argument was run by a shell";
}

TEST(Process, ShellQuoteRoundTripsThroughSh) {
    for (const char* arg : kHostile) {
        std::string script = "printf %s " + shell_quote(arg);
        auto r = child_run({"sh", "-c", script}, child_stderr::join, 1 << 16);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->output, arg);
    }
}

TEST(Process, StatusStderrAndLimits) {
    auto joined =
        child_run({"sh", "-c", "echo out; echo err >&2; exit 3"}, child_stderr::join, 100);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->output, "out\nerr\n");
    EXPECT_EQ(WEXITSTATUS(joined->status), 3);

    auto discarded = child_run({"sh", "-c", "echo out; echo err >&2"}, child_stderr::discard, 100);
    ASSERT_TRUE(discarded);
    EXPECT_EQ(discarded->output, "out\n");

    // Output past the limit is read (the child is not blocked) but dropped.
    auto capped =
        child_run({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"}, child_stderr::join, 10);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->output, "xxxxxxxxxx");
    EXPECT_EQ(WEXITSTATUS(capped->status), 0);

    EXPECT_FALSE(child_run({"/nonexistent/program"}, child_stderr::join, 10));
    EXPECT_FALSE(child_run({}, child_stderr::join, 10));
}

TEST(Process, ChildGetsDefaultSigpipeAndEmptyStdin) {
    // The servers ignore SIGPIPE; a pipeline started by them must still end.
    signal(SIGPIPE, SIG_IGN);
    auto r = child_run({"sh", "-c", "yes | head -n 2; cat"}, child_stderr::join, 100);
    signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "y\ny\n");
}
