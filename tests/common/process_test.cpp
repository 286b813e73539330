// Child processes from an argv: arguments arrive byte for byte, nothing is
// run by a shell, and shell_quote round-trips through a real shell.
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "clock.h"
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

// A child that outlives its deadline is stopped with everything it started;
// what it printed before is kept. Each row is a way to outlive it: plain
// sleeping, a background job holding the output pipe (the shell itself has
// ended), ignoring SIGTERM (only SIGKILL ends it), and closing the output
// while running on (the end of the output comes, the end of the child not).
TEST(Process, DeadlineStopsTheWholeGroup) {
    struct row {
        const char* name;
        const char* script;
    };
    const row rows[] = {
        {"sleeps", "echo before $$; sleep 1000"},
        {"background job", "sleep 1000 & echo before $!"},
        {"ignores TERM", "trap '' TERM; echo before $$; sleep 1000"},
        {"closes output", "echo before $$; exec >&-; sleep 1000"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto run = child_run({"sh", "-c", r.script}, child_stderr::join, 100, 300);
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->timed_out);
        ASSERT_EQ(run->output.rfind("before ", 0), 0u) << run->output;
        pid_t member = static_cast<pid_t>(std::stol(run->output.substr(7)));
        EXPECT_TRUE(wait_until([&] { return process_gone(member); }, std::chrono::seconds(5)))
            << "pid " << member << " survived the deadline";
    }
}

TEST(Process, ChildWithinItsDeadlineIsNotStopped) {
    auto r = child_run({"sh", "-c", "sleep 0.1; echo done; exit 4"}, child_stderr::join, 100, 5000);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->output, "done\n");
    EXPECT_EQ(WEXITSTATUS(r->status), 4);
}

TEST(Process, ReadAndWaitObserveTheirDeadline) {
    auto child = child_start({"sh", "-c", "echo a; sleep 1000"}, child_stderr::join);
    ASSERT_TRUE(child);
    char buf[16];
    int64_t deadline = monotonic_ms() + 2000;
    EXPECT_EQ(child_read(*child, buf, sizeof buf, deadline), 2);
    EXPECT_EQ(child_read(*child, buf, sizeof buf, monotonic_ms() + 50), CHILD_READ_TIMED_OUT);
    bool timed_out = false;
    int status = child_wait_until(*child, monotonic_ms() + 50, &timed_out);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(child->pid, -1);
}
