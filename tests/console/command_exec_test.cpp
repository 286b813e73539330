// The shell executor and the status lines: output collection, limits and
// the deadline; and the AT executors against the simulated modem where the
// console alone decides (an unopenable port, the tool's own complaint). Their
// answers and deadlines are in the modem library's tables
// (tests/modem/both_programs_test.cpp), beside the forwarder's.
#include "command_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "modem_sim.h"
#include "server_config.h"
#include "test_support.h"

namespace {

// Puts the stand-ins first on PATH for one test.
struct standins_on_path : env_scope {
    standins_on_path() : env_scope("PATH", path_first(MT_STANDINS_DIR)) {}
};

struct status_case {
    const char* answer;
    status_markers markers;
    int exit_status;
    const char* finished;
};

}  // namespace

TEST(FinishStatusLine, BothMarkerSets) {
    const status_case cases[] = {
        // The modem's own final word stays, in any case, after trimming.
        {"AT\r\r\nOK\r\n", status_markers::modem, 0, "AT\r\r\nOK"},
        {"result ok \t", status_markers::shell, 0, "result ok"},
        {"line\r\nERROR\r\n", status_markers::modem, 0, "line\r\nERROR"},
        {"some Error", status_markers::shell, 1, "some Error"},
        // Otherwise a status line is added.
        {"+CME ERROR: 10", status_markers::modem, 0, "+CME ERROR: 10\nERROR"},
        {"+CMS error: 500\r\n", status_markers::shell, 0, "+CMS error: 500\nERROR"},
        {"K", status_markers::modem, 0, "K\nOK"},
        {"hi", status_markers::shell, 0, "hi\nOK"},
        {"hi", status_markers::shell, 256, "hi\nERROR"},
        {"hi", status_markers::modem, 256, "hi\nOK"},  // the status counts for shell only
        {"", status_markers::shell, 0, "\nERROR"},
        {" \t\r\n", status_markers::modem, 0, "\nERROR"},
        {"发生错误", status_markers::shell, 0, "发生错误\nERROR"},
        {"发生错误", status_markers::modem, 0, "发生错误\nOK"},
        {"发送失败", status_markers::modem, 0, "发送失败\nERROR"},
        {"发送失败", status_markers::shell, 0, "发送失败\nOK"},
        {"OK.", status_markers::modem, 0, "OK.\nOK"},
        // Only spaces, tabs, CRs and LFs are trimmed.
        {"OK\v", status_markers::modem, 0, "OK\v\nOK"},
    };
    for (const status_case& c : cases) {
        EXPECT_EQ(finish_status_line(c.answer, c.markers, c.exit_status), c.finished)
            << "answer: " << c.answer;
    }
}

TEST(RunShellCommand, OutputStatusAndStderr) {
    const std::pair<const char*, const char*> cases[] = {
        {"echo hi", "hi\nOK"},
        {"echo hi; exit 1", "hi\nERROR"},
        {"true", "\nERROR"},
        {"exit 3", "\nERROR"},
        {"printf ok", "ok"},
        {"echo 出现错误", "出现错误\nERROR"},
        // Standard error of every command of a list or pipeline is collected,
        // in order, also when the line ends in a comment.
        {"echo one >&2; echo two; echo three >&2 # note", "one\ntwo\nthree\nOK"},
        {"echo x >&2 | cat", "x\nOK"},
        // Input is empty, so a command reading it does not hang.
        {"cat", "\nERROR"},
    };
    for (const auto& [command, answer] : cases) {
        EXPECT_EQ(run_shell_command(command), answer) << "command: " << command;
    }
}

TEST(RunShellCommand, LimitsOfCommandAndOutput) {
    // The command line is cut at 1023 bytes.
    std::string command = "printf %s " + std::string(2000, 'x');
    EXPECT_EQ(run_shell_command(command), std::string(1023 - 10, 'x') + "\nOK");

    // Lines are taken 4095 bytes at a time; a piece that no longer fits in
    // 65534 bytes is dropped, and later pieces that fit are still kept; the
    // answer says it was cut, on a line before the status word, which still
    // follows the exit status.
    std::string answer = run_shell_command("head -c 70000 /dev/zero | tr '\\0' a; echo; echo tail");
    EXPECT_EQ(answer, std::string(size_t{16} * 4095, 'a') + "tail\n输出过长，已截断\nOK");
    answer = run_shell_command("head -c 70000 /dev/zero | tr '\\0' a; exit 3");
    EXPECT_EQ(answer, std::string(size_t{16} * 4095, 'a') + "\n输出过长，已截断\nERROR");
    // Output that fits exactly is whole: no mark.
    answer = run_shell_command("head -c 65534 /dev/zero | tr '\\0' a");
    EXPECT_EQ(answer, std::string(65534, 'a') + "\nOK");
}

// A command that outlives its deadline is stopped with its whole process
// group; its answer is what it printed, then the time-out lines. Rows: a
// plain hang, and a background job that keeps the output pipe open after the
// shell itself has ended.
TEST(RunShellCommand, DeadlineStopsTheWholeGroup) {
    temp_dir dir;
    const std::string pids = dir.file("pids");
    const struct {
        const char* what;
        std::string command;
        const char* answer;
    } rows[] = {
        {"hangs", "echo $$ > " + pids + "; echo started; sleep 1000", "started\n命令超时\nERROR"},
        {"background job holds the output", "sleep 1000 & echo $! > " + pids + "; echo started",
         "started\n命令超时\nERROR"},
        {"prints nothing", "echo $$ > " + pids + "; exec sleep 1000", "\n命令超时\nERROR"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        unlink(pids.c_str());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_shell_command(r.command, 1), r.answer);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(1000));
        EXPECT_LT(waited, std::chrono::milliseconds(4000));
        pid_t member = static_cast<pid_t>(atol(read_file(pids).c_str()));
        ASSERT_GT(member, 0);
        EXPECT_TRUE(wait_until([&] { return process_gone(member); }, std::chrono::seconds(5)))
            << "pid " << member << " survived the deadline";
    }
    // Within its deadline a command is not stopped.
    EXPECT_EQ(run_shell_command("sleep 0.2; echo done", 1), "done\nOK");
}

TEST(ModemExchange, PortThatCannotBeOpened) {
    EXPECT_EQ(direct_exchange("/nonexistent/ttyUSB9", "AT"), "无法打开串口\nERROR");
}

TEST(ModemExchange, ToolWithASilentModem) {
    standins_on_path path;
    env_scope timeout("TOM_MODEM_TIMEOUT_MS", "300");
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_silent(true);
    std::string answer = run_modem_tool(sim->port(), "AT");
    // The tool's complaint on standard error is part of the answer.
    EXPECT_EQ(answer, "tom_modem: no final result from " + sim->port() + "\nERROR");
}
