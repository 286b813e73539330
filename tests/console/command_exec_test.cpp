// The executors: status lines, shell output collection, and the AT command
// reaching the modem tool as one argument whatever it holds.
#include "command_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "server_config.h"
#include "test_support.h"

namespace {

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
    // 65534 bytes is dropped, and later pieces that fit are still kept.
    std::string answer = run_shell_command("head -c 70000 /dev/zero | tr '\\0' a; echo; echo tail");
    EXPECT_EQ(answer, std::string(size_t{16} * 4095, 'a') + "tail\nOK");
}

namespace {

// A tom_modem on PATH that records its arguments, NUL-separated, and
// answers with one line on standard error and "OK".
class ModemToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        args_file_ = dir_.file("args");
        std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + args_file_ +
                             "'\necho 'note from the tool' >&2\necho OK\n";
        write_file(dir_.file("tom_modem"), script);
        chmod(dir_.file("tom_modem").c_str(), 0755);
        path_ = std::make_unique<env_scope>("PATH", path_first(dir_.path()));
        saved_port_ = config().serial_port;
    }
    void TearDown() override {
        path_.reset();
        config_for_startup().serial_port = saved_port_;
    }

    std::vector<std::string> recorded_args() {
        std::string raw = read_file(args_file_);
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
            args.push_back(raw.substr(start, nul - start));
        }
        return args;
    }

    temp_dir dir_;
    std::string args_file_;
    std::unique_ptr<env_scope> path_;
    std::string saved_port_;
};

}  // namespace

TEST_F(ModemToolTest, HostileCommandsStayOneArgumentAndRunNothing) {
    std::string marker = dir_.file("ran");
    config_for_startup().serial_port = "/dev/odd port's";
    const std::string hostile[] = {
        "AT+COPS?",
        "AT'; touch " + marker + "; '",
        "AT\"; touch " + marker + "; \"",
        "AT; touch " + marker,
        "AT`touch " + marker + "`",
        "AT$(touch " + marker + ")",
        "AT\ntouch " + marker,
        "AT | touch " + marker + " &",
        "-c",
        "",
        "AT\\",
    };
    for (const std::string& command : hostile) {
        unlink(args_file_.c_str());
        EXPECT_EQ(run_modem_tool(command), "note from the tool\nOK") << command;
        std::vector<std::string> expected = {"/dev/odd port's", "-c", command};
        EXPECT_EQ(recorded_args(), expected) << command;
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "part of an AT command was run";
}

TEST_F(ModemToolTest, OverlongCommandIsCutToTheLineLimit) {
    config_for_startup().serial_port = "/dev/ttyUSB2";
    // tom_modem, the port, "-c" and the command with single spaces: 511 bytes.
    size_t room = 511 - (strlen("tom_modem") + 1 + strlen("/dev/ttyUSB2") + strlen(" -c "));
    std::string command =
        "AT+X=\"" + std::string(room - 7, 'y') + "';$(id)'" + std::string(50, 'z');
    run_modem_tool(command);
    std::vector<std::string> args = recorded_args();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[2], command.substr(0, room));
}

TEST_F(ModemToolTest, MissingToolIsAFailedCommand) {
    temp_dir empty;
    env_scope path("PATH", empty.path());
    std::string answer = run_modem_tool("AT");
    EXPECT_EQ(answer, "执行命令失败");
    // The protocol finishes it with the modem markers.
    EXPECT_EQ(finish_status_line(answer, status_markers::modem), "执行命令失败\nERROR");
}
