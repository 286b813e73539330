// The modem access both programs share, one table per behaviour with a
// column per program's rules: the modem manager's file, the probe of a
// device, how stored parts make messages, the AT exchange's answers and
// deadlines against the simulated modem (directly and through the tom_modem
// stand-in), and the tool call with hostile bytes and at its deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "at_client.h"
#include "at_exchange.h"
#include "at_port.h"
#include "command_exec.h"
#include "modem_fixture.h"
#include "modem_sim.h"
#include "modem_tool.h"
#include "pdu_builder.h"
#include "port_discovery.h"
#include "sms_cache.h"
#include "sms_inbox.h"
#include "sms_intake.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// The console's reading: detect_port_qmodem with its waits counted, not slept.
std::optional<std::string> console_reads(const std::string& path) {
    return detect_port_qmodem(path.c_str(), [](int) {});
}

std::optional<std::string> forwarder_reads(const std::string& path) {
    testing::internal::CaptureStdout();
    std::optional<std::string> port = qmodem_config_port(path.c_str());
    testing::internal::GetCapturedStdout();
    return port;
}

std::string forwarder_command(const std::string& port, int mode, const char* command,
                              bool long_wait = false) {
    at_client client;
    if (at_client_open(client, port.c_str(), mode) != 0) return "<not opened>";
    std::optional<std::string> answer = at_command(client, command, long_wait);
    at_client_close(client);
    return answer ? *answer : "<no answer>";
}

}  // namespace

// Where the Parts differ the columns differ: an empty value, a value over 63
// bytes and a carriage return inside a line.
TEST(QmodemFile, ShapesUnderBothProgramsRules) {
    const std::string port64 = "/dev/" + std::string(59, 'x');  // 64 bytes
    const struct {
        const char* name;
        std::string file;
        std::optional<std::string> console;
        std::optional<std::string> forwarder;
    } cases[] = {
        {"single quotes",
         "config modem-device 'modem1'\n\toption name 'RM520N'\n\toption at_port '/dev/ttyUSB2'\n",
         "/dev/ttyUSB2", "/dev/ttyUSB2"},
        {"double quotes", "config modem-device \"m\"\n\toption at_port \"/dev/ttyUSB3\"\r\n",
         "/dev/ttyUSB3", "/dev/ttyUSB3"},
        {"opening single quote, closing double quote",
         "config modem-device 'm1'\n\toption at_port '/dev/ttyUSB4\"\n", "/dev/ttyUSB4",
         "/dev/ttyUSB4"},
        {"an option before the section is ignored",
         "config global 'main'\n\toption at_port '/dev/wrong'\n"
         "config modem-device 'm'\n\toption at_port '/dev/ttyACM0'\n",
         "/dev/ttyACM0", "/dev/ttyACM0"},
        {"a section of another type ends the modem's",
         "config modem-device 'm'\n\toption name 'x'\nconfig modem-slot 's'\n"
         "\toption at_port '/dev/wrong'\n",
         std::nullopt, std::nullopt},
        {"a later modem-device section after another type",
         "config modem-device 'a'\nconfig other 'o'\n\toption at_port '/dev/P'\n"
         "config modem-device 'b'\n\toption at_port '/dev/Q'\n",
         "/dev/Q", "/dev/Q"},
        {"the first modem-device section wins",
         "config modem-device 'a'\n\toption at_port '/dev/ttyUSB1'\n"
         "config modem-device 'b'\n\toption at_port '/dev/ttyUSB5'\n",
         "/dev/ttyUSB1", "/dev/ttyUSB1"},
        {"no quotes, then an unclosed value: both passed over",
         "config modem-device 'm'\n\toption at_port /dev/X\n\toption at_port '/dev/open\n"
         "\toption at_port '/dev/Y'\n",
         "/dev/Y", "/dev/Y"},
        {"an empty value",
         "config modem-device 'm'\n\toption at_port ''\n\toption at_port '/dev/Z'\n", "", "/dev/Z"},
        {"64 bytes", "config modem-device 'm'\n\toption at_port '" + port64 + "'\n", port64,
         std::nullopt},
        {"63 bytes", "config modem-device 'm'\n\toption at_port '" + port64.substr(0, 63) + "'\n",
         port64.substr(0, 63), port64.substr(0, 63)},
        {"a carriage return inside the value",
         "config modem-device 'm'\n\toption at_port '/dev/tty\rUSB2'\n", "/dev/tty\rUSB2",
         std::nullopt},
        {"no modem-device section", "config modem 'm'\n\toption at_port '/dev/ttyUSB2'\n",
         std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir.file("qmodem"), c.file);
        EXPECT_EQ(console_reads(dir.file("qmodem")), c.console);
        EXPECT_EQ(forwarder_reads(dir.file("qmodem")), c.forwarder);
    }
}

// Both programs probe a device the same way; each finds it through its own
// listing.
TEST(ProbeAnswers, TheSameForBothPrograms) {
    const struct {
        const char* what;
        std::function<void(modem_sim&)> setup;
        bool accepted;
    } cases[] = {
        {"answers", [](modem_sim&) {}, true},
        {"echo first, OK on a later read", [](modem_sim& m) { m.set_delay(300ms); }, true},
        {"silent", [](modem_sim& m) { m.set_silent(true); }, false},
        {"garbage", [](modem_sim& m) { m.set_garbage(true); }, false},
        {"ERROR", [](modem_sim& m) { m.fail_command("AT", "ERROR"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        c.setup(*sim);
        temp_dir dev;
        const std::string link = dev.file("ttyUSB0");
        ASSERT_EQ(symlink(sim->port().c_str(), link.c_str()), 0);

        EXPECT_EQ(probe_at_port(link.c_str()), c.accepted);
        testing::internal::CaptureStdout();
        std::optional<std::string> found = probe_at_devices((dev.path() + "/").c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(found, c.accepted ? std::optional<std::string>(link) : std::nullopt);
        EXPECT_EQ(sim->commands(), (std::vector<std::string>{"AT", "AT"}));
    }
    EXPECT_FALSE(at_port_answers("/nonexistent/ttyUSB9"));
}

// One listing, both programs' readings: the console's inbox and the
// forwarder's intake put the same stored parts into the same messages
// (compared as the storage indices of each message, complete or not).
TEST(StoredParts, GroupTheSameForBothPrograms) {
    const std::string a = "+8613900000001";
    const std::string b = "+8613900000002";
    auto pdu = [](const std::string& sender, const std::string& text, int ref, bool ref16,
                  int total, int part, int hour) {
        sms_deliver m;
        m.sender = sender;
        m.text = text;
        m.time.hour = hour;
        m.concat = sms_concat{ref, ref16, total, part};
        return build_deliver_pdu(m).value_or("");
    };
    const std::vector<std::pair<int, std::string>> stored = {
        {1, pdu(a, "a2", 7, false, 2, 2, 12)},
        {2, pdu(a, "a1", 7, false, 2, 1, 12)},
        {3, pdu(a, "again1", 7, false, 2, 1, 14)},  // the reference came round again
        {4, pdu(a, "again2", 7, false, 2, 2, 14)},
        {5, pdu(b, "b1", 7, false, 2, 1, 12)},  // another sender's, its other part missing
        {6, pdu(a, "w2", 7, true, 2, 2, 12)},   // a 16-bit reference of the same value
        {7, "ZZ"},                              // does not decode
        {8, pdu(a, "whole", 0, false, 0, 0, 12)},
        {9, pdu(a, "t3", 9, false, 3, 3, 12)},
        {10, pdu(a, "t1", 9, false, 3, 1, 12)},
    };
    std::string answer = "AT+CMGL=4\r\r\n";
    for (const auto& [index, hex] : stored) {
        ASSERT_FALSE(hex.empty());
        answer += "+CMGL: " + std::to_string(index) + ",1,,0\r\n" + hex + "\r\n";
    }
    answer += "\r\nOK\r\n";

    std::vector<std::vector<int32_t>> console;
    sms_decode_options options;
    options.gsm7_alphabet = true;
    options.content_max = SMS_TEXT_WORK;
    for (const inbox_message& m : inbox_join(sms_list_entries(answer, options))) {
        if (m.undecodable) continue;
        std::vector<int32_t> indices = m.indices;
        std::sort(indices.begin(), indices.end());
        console.push_back(indices);
    }

    sms_list list;
    sms_list_parse(answer, list);
    forwarder_state state;
    testing::internal::CaptureStdout();
    intake in = sms_intake(list, state, 0, false);
    testing::internal::GetCapturedStdout();
    auto indices_of = [&](const std::vector<uint64_t>& ids) {
        std::vector<int32_t> out;
        for (const sms_record& r : list.records) {
            if (std::find(ids.begin(), ids.end(), sms_identity(r)) != ids.end()) {
                out.push_back(r.index);
            }
        }
        return out;
    };
    std::vector<std::vector<int32_t>> forwarder;
    for (const outbox_entry& m : in.messages) forwarder.push_back(indices_of(m.parts));
    for (const partial_message& p : state.partials) forwarder.push_back(indices_of(p.ids));

    std::sort(console.begin(), console.end());
    std::sort(forwarder.begin(), forwarder.end());
    EXPECT_EQ(console, forwarder);
    EXPECT_EQ(console, (std::vector<std::vector<int32_t>>{{1, 2}, {3, 4}, {5}, {6}, {8}, {9, 10}}));
}

// One AT command, four ways: the console's direct exchange (the raw reply,
// finished), the console's tool run, the forwarder's direct client (the raw
// reply up to the first "OK" or "ERROR"), the forwarder's tool run (the
// tool's standard output).
TEST(AtExchange, AnswersUnderBothProgramsRules) {
    path_scope path;
    const struct {
        const char* what;
        std::function<void(modem_sim&)> setup;
        const char* command;
        const char* console_direct;
        const char* console_tool;
        const char* forwarder_direct_holds;
        const char* forwarder_tool;
    } cases[] = {
        {"echo then OK", [](modem_sim&) {}, "AT+CSQ", "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK",
         "+CSQ: 20,99\nOK", "+CSQ: 20,99\r\n\r\nOK", "+CSQ: 20,99\nOK\n"},
        {"echo off", [](modem_sim& m) { m.set_echo(false); }, "AT", "\r\nOK", "OK", "\r\nOK",
         "OK\n"},
        {"+CME ERROR", [](modem_sim& m) { m.fail_command("AT+CPIN", "+CME ERROR: 10"); },
         "AT+CPIN?", "AT+CPIN?\r\r\n+CME ERROR: 10\nERROR", "+CME ERROR: 10\nERROR",
         "+CME ERROR: 10", "+CME ERROR: 10\n"},
        {"+CMS ERROR", [](modem_sim& m) { m.fail_command("AT+CMGR", "+CMS ERROR: 321"); },
         "AT+CMGR=1", "AT+CMGR=1\r\r\n+CMS ERROR: 321\nERROR", "+CMS ERROR: 321\nERROR",
         "+CMS ERROR: 321", "+CMS ERROR: 321\n"},
        {"ERROR", [](modem_sim&) {}, "AT+NOPE", "AT+NOPE\r\r\nERROR", "ERROR", "ERROR", "ERROR\n"},
        {"quotes arrive whole", [](modem_sim&) {}, "AT+CSCS=\"GSM\"", "AT+CSCS=\"GSM\"\r\r\nOK",
         "OK", "OK", "OK\n"},
        // The answer comes after the console's lone carriage return, whose
        // echo is then part of its direct reply.
        {"late answer", [](modem_sim& m) { m.set_delay(1000ms); }, "AT", "AT\r\r\r\nOK", "OK", "OK",
         "OK\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        c.setup(*sim);
        const std::string& port = sim->port();

        EXPECT_EQ(direct_exchange(port, c.command), c.console_direct);
        std::string tool = run_modem_tool(port, c.command);
        EXPECT_EQ(tool, c.console_tool);
        // The protocol's second finish leaves a finished answer as it is.
        EXPECT_EQ(finish_status_line(tool, status_markers::modem), tool);
        std::string direct = forwarder_command(port, AT_MODE_DIRECT, c.command);
        EXPECT_NE(direct.find(c.forwarder_direct_holds), std::string::npos) << direct;
        EXPECT_EQ(forwarder_command(port, AT_MODE_TOOL, c.command), c.forwarder_tool);
        // Every run reached the modem with the command whole.
        std::vector<std::string> heard;
        for (const std::string& line : sim->commands()) {
            if (!line.empty()) heard.push_back(line);
        }
        EXPECT_EQ(heard, std::vector<std::string>(4, c.command));
    }
}

// How long each program waits for a modem that does not answer in time, and
// what it makes of it.
TEST(AtExchange, DeadlinesUnderBothProgramsRules) {
    const struct {
        const char* what;
        std::function<void(modem_sim&)> setup;
        std::function<std::string(const std::string& port)> run;
        std::string answer;
        int64_t min_ms, max_ms;
        std::vector<std::string> heard;  // every line the modem got, the lone "\r" as ""
    } cases[] = {
        {"console, silent: about five seconds, one lone carriage return",
         [](modem_sim& m) { m.set_silent(true); },
         [](const std::string& p) { return direct_exchange(p, "AT"); },
         "\nERROR",
         5000,
         8000,
         {"AT", ""}},
        {"console, echo without a result is a failure",
         [](modem_sim& m) { m.set_delay(20s); },
         [](const std::string& p) { return direct_exchange(p, "AT+COPS=?"); },
         "AT+COPS=?\nERROR",
         5000,
         8000,
         {"AT+COPS=?", ""}},
        {"console, answer only after the lone carriage return",
         [](modem_sim& m) { m.set_need_extra_cr(true); },
         [](const std::string& p) { return direct_exchange(p, "AT"); },
         "AT\r\r\r\nOK",
         0,
         2000,
         {"AT", ""}},
        {"forwarder, silent: nothing after 2000 ms",
         [](modem_sim& m) { m.set_silent(true); },
         [](const std::string& p) { return forwarder_command(p, AT_MODE_DIRECT, "AT"); },
         "",
         AT_TIMEOUT_MS - 2,
         AT_LONG_TIMEOUT_MS,
         {"AT"}},
        {"forwarder, 3 s late: within the long wait",
         [](modem_sim& m) { m.set_delay(3000ms); },
         [](const std::string& p) {
             std::string a = forwarder_command(p, AT_MODE_DIRECT, "AT+CMGL=4", true);
             return a.find("OK") != std::string::npos ? std::string("OK") : a;
         },
         "OK",
         3000 - 2,
         AT_LONG_TIMEOUT_MS,
         {"AT+CMGL=4"}},
        {"forwarder, 3 s late: past the normal wait, only the echo",
         [](modem_sim& m) { m.set_delay(3000ms); },
         [](const std::string& p) { return forwarder_command(p, AT_MODE_DIRECT, "AT+CMGL=4"); },
         "AT+CMGL=4\r",
         AT_TIMEOUT_MS - 2,
         3000,
         {"AT+CMGL=4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        c.setup(*sim);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(sim->port()), c.answer);
        int64_t waited = ms_since(start);
        EXPECT_GE(waited, c.min_ms);
        EXPECT_LT(waited, c.max_ms);
        EXPECT_EQ(sim->commands(), c.heard);
    }
}

namespace {

// A tom_modem on PATH that records its arguments, NUL-separated, and
// answers with one line on standard error and "OK".
class ModemToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        args_file_ = dir_.file("args");
        install("printf '%s\\0' \"$@\" > '" + args_file_ +
                "'\necho 'note from the tool' >&2\necho OK\n");
        path_ = std::make_unique<env_scope>("PATH", path_first(dir_.path()));
    }

    void install(const std::string& body) {
        write_file(dir_.file("tom_modem"), "#!/bin/sh\n" + body);
        chmod(dir_.file("tom_modem").c_str(), 0755);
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
};

}  // namespace

// The console passes PORT -c COMMAND and keeps the tool's standard error; the
// forwarder passes -c COMMAND -d PORT -b 115200 and keeps standard output
// only. Either way every byte of the port and the command stays inside its
// own argument and nothing else runs.
TEST_F(ModemToolTest, HostileBytesStayOneArgumentInBothOrders) {
    const std::string marker = dir_.file("ran");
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
    const std::string ports[] = {"/dev/ttyUSB2", "/dev/odd port's", "/dev/x -c AT+CFUN=0",
                                 "$(touch " + marker + ")"};
    for (const std::string& port : ports) {
        for (const std::string& command : hostile) {
            std::string trace = port;
            trace += " | ";
            trace += command;
            SCOPED_TRACE(trace);
            unlink(args_file_.c_str());
            EXPECT_EQ(run_modem_tool(port, command), "note from the tool\nOK");
            EXPECT_EQ(recorded_args(), (std::vector<std::string>{port, "-c", command}));

            unlink(args_file_.c_str());
            EXPECT_EQ(forwarder_command(port, AT_MODE_TOOL, command.c_str()), "OK\n");
            EXPECT_EQ(recorded_args(),
                      (std::vector<std::string>{"-c", command, "-d", port, "-b", "115200"}));
        }
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "part of a value was run";
}

// The console's own rules for the tool: its command line's limit, and a
// tool that cannot be started.
TEST_F(ModemToolTest, OverlongCommandIsCutToTheLineLimit) {
    // tom_modem, the port, "-c" and the command with single spaces: 511 bytes.
    size_t room = 511 - (strlen("tom_modem") + 1 + strlen("/dev/ttyUSB2") + strlen(" -c "));
    std::string command =
        "AT+X=\"" + std::string(room - 7, 'y') + "';$(id)'" + std::string(50, 'z');
    run_modem_tool("/dev/ttyUSB2", command);
    std::vector<std::string> args = recorded_args();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[2], command.substr(0, room));
}

TEST_F(ModemToolTest, MissingToolIsAFailedCommand) {
    temp_dir empty;
    env_scope path("PATH", empty.path());
    std::string answer = run_modem_tool("/dev/ttyUSB2", "AT");
    EXPECT_EQ(answer, "执行命令失败");
    // The protocol finishes it with the modem markers.
    EXPECT_EQ(finish_status_line(answer, status_markers::modem), "执行命令失败\nERROR");
}

// A tool that hangs (here: prints, starts a background job and sleeps) is
// stopped at its deadline together with everything it started; what it
// printed is kept.
TEST_F(ModemToolTest, DeadlineStopsTheToolAndWhatItStarted) {
    const std::string pids = dir_.file("pids");
    install("sleep 1000 &\necho $$ $! > '" + pids + "'\necho partial\nsleep 1000\n");
    auto members_gone = [&] {
        std::string text = read_file(pids);
        pid_t shell = 0;
        pid_t job = 0;
        if (sscanf(text.c_str(), "%d %d", &shell, &job) != 2) return false;
        return wait_until([&] { return process_gone(shell) && process_gone(job); }, 5s);
    };

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_modem_tool("/dev/ttyUSB2", "AT", 300), "partial\n命令超时\nERROR");
    EXPECT_LT(ms_since(start), 5000);
    EXPECT_TRUE(members_gone());

    unlink(pids.c_str());
    std::string output;
    std::optional<child_result> ran = modem_tool_run(
        "/dev/ttyUSB2", "AT", tool_order::options, child_stderr::discard,
        [&](const char* data, size_t n) { output.append(data, n); }, 300);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->timed_out);
    EXPECT_EQ(output, "partial\n");
    EXPECT_TRUE(members_gone());
    EXPECT_EQ(MODEM_TOOL_TIMEOUT_MS, 30000);
}
