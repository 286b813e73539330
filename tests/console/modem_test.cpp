// The executors and port discovery against the simulated modem: directly on
// its port and through the tom_modem stand-in, with its misbehaviours.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "command_exec.h"
#include "modem_sim.h"
#include "port_discovery.h"
#include "server_config.h"
#include "startup.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Points serial_port at the simulator for one test and back afterwards.
class port_setting {
  public:
    explicit port_setting(const std::string& port) : saved_(config().serial_port) {
        config_for_startup().serial_port = port;
    }
    ~port_setting() { config_for_startup().serial_port = saved_; }
    port_setting(const port_setting&) = delete;
    port_setting& operator=(const port_setting&) = delete;

  private:
    std::string saved_;
};

// Puts the stand-ins first on PATH for one test.
struct standins_on_path : env_scope {
    standins_on_path() : env_scope("PATH", path_first(MT_STANDINS_DIR)) {}
};

struct exchange_case {
    const char* what;
    std::function<void(modem_sim&)> setup;
    const char* command;
    const char* direct;  // direct_exchange's answer
    const char* tool;    // run_modem_tool's answer
};

const exchange_case kExchanges[] = {
    {"echo then OK", [](modem_sim&) {}, "AT+CSQ", "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK",
     "+CSQ: 20,99\nOK"},
    {"echo off", [](modem_sim& m) { m.set_echo(false); }, "AT", "\r\nOK", "OK"},
    {"+CME ERROR", [](modem_sim& m) { m.fail_command("AT+CPIN", "+CME ERROR: 10"); }, "AT+CPIN?",
     "AT+CPIN?\r\r\n+CME ERROR: 10\nERROR", "+CME ERROR: 10\nERROR"},
    {"ERROR", [](modem_sim&) {}, "AT+NOPE", "AT+NOPE\r\r\nERROR", "ERROR"},
    // The answer comes after the lone carriage return of the twentieth
    // pass, whose echo is then part of the direct reply.
    {"late answer", [](modem_sim& m) { m.set_delay(600ms); }, "AT", "AT\r\r\r\nOK", "OK"},
};

}  // namespace

TEST(ModemExchange, DirectOnThePort) {
    for (const exchange_case& c : kExchanges) {
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        c.setup(*sim);
        port_setting port(sim->port());
        EXPECT_EQ(direct_exchange(c.command), c.direct) << c.what;
        ASSERT_FALSE(sim->commands().empty());
        EXPECT_EQ(sim->commands().front(), c.command) << c.what;
    }
}

TEST(ModemExchange, ThroughTheTool) {
    standins_on_path path;
    for (const exchange_case& c : kExchanges) {
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        c.setup(*sim);
        port_setting port(sim->port());
        std::string answer = run_modem_tool(c.command);
        EXPECT_EQ(answer, c.tool) << c.what;
        // The protocol's second finish leaves a finished answer as it is.
        EXPECT_EQ(finish_status_line(answer, status_markers::modem), answer) << c.what;
        EXPECT_EQ(sim->commands(), std::vector<std::string>{c.command}) << c.what;
    }
}

TEST(ModemExchange, ToolPassesAHostileCommandToTheModemUnchanged) {
    standins_on_path path;
    temp_dir dir;
    std::string marker = dir.file("ran");
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    port_setting port(sim->port());
    const std::string command =
        "AT+CSCS=\"G'S\";touch " + marker + "`touch " + marker + "`$(touch " + marker + ")";
    run_modem_tool(command);
    ASSERT_FALSE(sim->commands().empty());
    EXPECT_EQ(sim->commands().back(), command);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(ModemExchange, DirectAnswerOnlyAfterTheLoneCarriageReturn) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_need_extra_cr(true);
    port_setting port(sim->port());
    // The echo comes at once; the answer only after the twentieth pass's "\r".
    EXPECT_EQ(direct_exchange("AT"), "AT\r\r\r\nOK");
    EXPECT_EQ(sim->commands(), (std::vector<std::string>{"AT", ""}));
}

TEST(ModemExchange, DirectSilentModemEndsAfterAboutFiveSeconds) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_silent(true);
    port_setting port(sim->port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(direct_exchange("AT"), "\nERROR");
    // Not given up early: 500 passes of 10 ms at the least.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    // The lone carriage return went out once.
    EXPECT_EQ(sim->commands(), (std::vector<std::string>{"AT", ""}));
}

TEST(ModemExchange, DirectEchoWithoutAResultIsAFailure) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_delay(20s);  // echoes at once, answers long after the collection
    port_setting port(sim->port());
    EXPECT_EQ(direct_exchange("AT+COPS=?"), "AT+COPS=?\nERROR");
}

TEST(ModemExchange, PortThatCannotBeOpened) {
    port_setting port("/nonexistent/ttyUSB9");
    EXPECT_EQ(direct_exchange("AT"), "无法打开串口\nERROR");
}

TEST(ModemExchange, ToolWithASilentModem) {
    standins_on_path path;
    env_scope timeout("TOM_MODEM_TIMEOUT_MS", "300");
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_silent(true);
    port_setting port(sim->port());
    std::string answer = run_modem_tool("AT");
    // The tool's complaint on standard error is part of the answer.
    EXPECT_EQ(answer, "tom_modem: no final result from " + sim->port() + "\nERROR");
}

TEST(ProbeAtPort, AnswersThatCount) {
    struct probe_case {
        const char* what;
        std::function<void(modem_sim&)> setup;
        bool accepted;
    };
    const probe_case cases[] = {
        {"answers", [](modem_sim&) {}, true},
        {"echo first, OK on a later read", [](modem_sim& m) { m.set_delay(300ms); }, true},
        {"silent", [](modem_sim& m) { m.set_silent(true); }, false},
        {"garbage", [](modem_sim& m) { m.set_garbage(true); }, false},
        {"ERROR", [](modem_sim& m) { m.fail_command("AT", "ERROR"); }, false},
    };
    for (const probe_case& c : cases) {
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        c.setup(*sim);
        EXPECT_EQ(probe_at_port(sim->port().c_str()), c.accepted) << c.what;
        EXPECT_EQ(sim->commands(), std::vector<std::string>{"AT"}) << c.what;
    }
    EXPECT_FALSE(probe_at_port("/nonexistent/ttyUSB9"));
}

namespace {

// Device names in a directory, in the order the directory yields them.
std::vector<std::string> directory_order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "ttyUSB", 6) == 0) names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

TEST(DetectPortAuto, FirstAnsweringDeviceInListingOrder) {
    temp_dir dir;
    auto silent = modem_sim::start();
    auto first = modem_sim::start();
    auto second = modem_sim::start();
    ASSERT_TRUE(silent && first && second);
    silent->set_silent(true);
    symlink(silent->port().c_str(), dir.file("ttyUSB0").c_str());
    std::vector<std::string> order;
    // Two answering devices: whichever the directory yields first wins.
    symlink(first->port().c_str(), dir.file("ttyUSB1").c_str());
    symlink(second->port().c_str(), dir.file("ttyUSB2").c_str());
    for (const std::string& p : directory_order(dir.path())) {
        if (p != dir.file("ttyUSB0")) order.push_back(p);
    }
    ASSERT_EQ(order.size(), 2u);

    int sleeps = 0;
    set_debug_enabled(true);
    testing::internal::CaptureStdout();
    std::optional<std::string> found =
        detect_port_auto(dir.file("ttyUSB*").c_str(), [&](int) { ++sleeps; });
    std::string log = testing::internal::GetCapturedStdout();
    set_debug_enabled(false);

    EXPECT_EQ(found, order[0]);
    EXPECT_EQ(sleeps, 0);
    EXPECT_NE(log.find("成功检测到AT设备: " + order[0] + " (第1次尝试)"), std::string::npos);
    modem_sim& loser = order[0] == dir.file("ttyUSB1") ? *second : *first;
    EXPECT_TRUE(loser.commands().empty()) << "the second answering device was probed";
}

TEST(DetectPortAuto, DeviceThatAppearsOnALaterAttempt) {
    temp_dir dir;
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    std::string link = dir.file("ttyUSB3");
    int sleeps = 0;
    std::optional<std::string> found = detect_port_auto(dir.file("ttyUSB*").c_str(), [&](int) {
        if (++sleeps == 2) symlink(sim->port().c_str(), link.c_str());
    });
    EXPECT_EQ(found, link);
    EXPECT_EQ(sleeps, 2);
}

TEST(LoadConfig, AutoWordTakesTheDeviceFound) {
    temp_dir dir;
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    std::string link = dir.file("ttyUSB0");
    symlink(sim->port().c_str(), link.c_str());
    write_file(dir.file("config.json"), R"({"SERIAL":{"PORT":"auto","MODE":"direct"}})");
    config_sources sources;
    std::string local = dir.file("config.json");
    std::string pattern = dir.file("ttyUSB*");
    sources.local_path = local.c_str();
    sources.device_pattern = pattern.c_str();
    sources.sleep = [](int) { FAIL() << "no wait expected"; };
    ASSERT_TRUE(load_config(sources));
    EXPECT_EQ(config().serial_port, link);
    // The port found is the one the executors then use.
    EXPECT_EQ(direct_exchange("AT"), "AT\r\r\nOK");
    config_for_startup() = server_config{};
}
