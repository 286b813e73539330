// Choosing the AT port and mode: the at_port setting, the modem manager's file
// (its shapes are in the modem library's tables), and probing over
// pseudo-terminals that answer "OK", "ERROR" or nothing.
#include "at_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "at_client.h"
#include "modem_sim.h"
#include "test_support.h"

namespace {

std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(ResolveAtMode, DirectInAnyCaseAndNothingElse) {
    const std::pair<const char*, int> cases[] = {
        {"direct", AT_MODE_DIRECT}, {"DIRECT", AT_MODE_DIRECT},  {"DiReCt", AT_MODE_DIRECT},
        {"directly", AT_MODE_TOOL}, {"tom_modem", AT_MODE_TOOL}, {"", AT_MODE_TOOL},
    };
    for (const auto& [setting, mode] : cases) {
        forwarder_config config;
        config.at_mode = setting;
        EXPECT_EQ(resolve_at_mode(config), mode) << setting;
    }
}

TEST(ResolveAtPort, FromTheSetting) {
    temp_dir dir;
    const std::string qmodem = dir.file("qmodem");
    write_file(qmodem, "config modem-device 'm'\n\toption at_port '/dev/ttyUSB2'\n");
    const std::string empty_dev = dir.path() + "/";  // no devices to probe
    const std::string long_path = "/dev/" + std::string(80, 'y');
    const struct {
        std::string setting;
        std::string qmodem_path;
        std::string port;
        std::string log;
    } cases[] = {
        {"qmodem", qmodem, "/dev/ttyUSB2", "从qmodem配置读取串口: /dev/ttyUSB2\n"},
        {"qmodem", dir.file("absent"), "/dev/ttyUSB0",
         std::string("读取配置文件异常: ") + strerror(ENOENT) + "\n读取qmodem串口失败。\n"},
        {"/dev/ttyACM3", qmodem, "/dev/ttyACM3", ""},
        {"AUTO", qmodem, "AUTO", ""},  // a device path, not a request to probe
        {long_path, qmodem, long_path.substr(0, 63), ""},
        {"auto", qmodem, "/dev/ttyUSB0", "自动检测串口失败，尝试使用默认串口。\n"},
        {"", qmodem, "/dev/ttyUSB0", "自动检测串口失败，尝试使用默认串口。\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        forwarder_config config;
        config.at_port = c.setting;
        std::string port;
        std::string log = captured(
            [&] { port = resolve_at_port(config, c.qmodem_path.c_str(), empty_dev.c_str()); });
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(log, c.log);
    }
}

TEST(ResolveAtPort, ProbeTakesTheFirstDeviceThatAnswersOk) {
    auto refuses = modem_sim::start();
    auto silent = modem_sim::start();
    auto answers = modem_sim::start();
    ASSERT_TRUE(refuses && silent && answers);
    refuses->fail_command("AT", "ERROR");
    silent->set_silent(true);

    temp_dir dev;
    const std::string d = dev.path() + "/";
    // The patterns are tried in a fixed order: USB, ACM, AMA, S.
    ASSERT_EQ(symlink(refuses->port().c_str(), (d + "ttyUSB0").c_str()), 0);
    ASSERT_EQ(symlink(silent->port().c_str(), (d + "ttyACM0").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/pts/99", (d + "ttyACM1").c_str()), 0);  // cannot be opened
    ASSERT_EQ(symlink(answers->port().c_str(), (d + "ttyAMA0").c_str()), 0);

    forwarder_config config;
    config.at_port = "auto";
    std::string port;
    std::string log = captured([&] { port = resolve_at_port(config, "/nonexistent", d.c_str()); });
    EXPECT_EQ(port, d + "ttyAMA0");
    EXPECT_NE(log.find("测试设备: " + d + "ttyUSB0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("测试设备: " + d + "ttyACM0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("测试设备: " + d + "ttyACM1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("找到AT设备: " + d + "ttyAMA0\n自动检测到串口: " + d + "ttyAMA0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(refuses->commands(), std::vector<std::string>{"AT"});
    EXPECT_EQ(silent->commands(), std::vector<std::string>{"AT"});
}

TEST(ResolveAtPort, ProbeSkipsTheConsoleAndStopsAtTenPerPattern) {
    auto modem = modem_sim::start();
    ASSERT_TRUE(modem);
    temp_dir dev;
    const std::string d = dev.path() + "/";
    // ttyS0 is the board's console: never probed, even when a modem answers there.
    ASSERT_EQ(symlink(modem->port().c_str(), (d + "ttyS0").c_str()), 0);
    for (int i = 0; i < 11; i++) {
        std::string name = d + "ttyUSB" + std::to_string(i);
        ASSERT_EQ(symlink("/nonexistent/pts/99", name.c_str()), 0);
    }
    std::string log = captured([&] { EXPECT_FALSE(probe_at_devices(d.c_str())); });
    EXPECT_EQ(occurrences(log, "测试设备: " + d + "ttyUSB"), 10) << log;
    EXPECT_NE(log.find("测试设备: " + d + "ttyS0\n"), std::string::npos);
    EXPECT_TRUE(modem->commands().empty());

    ASSERT_EQ(symlink(modem->port().c_str(), (d + "ttyS1").c_str()), 0);
    log = captured([&] { EXPECT_EQ(probe_at_devices(d.c_str()), d + "ttyS1"); });
    EXPECT_EQ(modem->commands(), std::vector<std::string>{"AT"});
}
