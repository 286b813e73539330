// The console's executors and port discovery against the simulated modem,
// where the console alone decides: an unopenable port, the tool's own
// complaint, the probe's log line, the listing and its retries. Answers and
// deadlines of both programs are in tests/modem/both_programs_test.cpp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "command_exec.h"
#include "console_log.h"
#include "modem_sim.h"
#include "port_discovery.h"
#include "server_config.h"
#include "startup.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Puts the stand-ins first on PATH for one test.
struct standins_on_path : env_scope {
    standins_on_path() : env_scope("PATH", path_first(MT_STANDINS_DIR)) {}
};

}  // namespace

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

// Which answers count is in the modem library's tables; here the console's
// log line for a device that answers.
TEST(ProbeAtPort, LogsTheDeviceFound) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    set_debug_enabled(true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(probe_at_port(sim->port().c_str()));
    std::string log = testing::internal::GetCapturedStdout();
    set_debug_enabled(false);
    EXPECT_NE(log.find("INFO 检测到AT设备: " + sim->port() + "\n"), std::string::npos) << log;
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
    EXPECT_EQ(direct_exchange(config().serial_port, "AT"), "AT\r\r\nOK");
    config_for_startup() = server_config{};
}
