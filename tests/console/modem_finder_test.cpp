// Where the console's modem is while the servers serve: the search of either
// word with its waits counted, a command that looks once more, a search no
// longer wanted, and the answer a command gets while nothing is found.
#include "modem_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "answer_status.h"
#include "console_log.h"
#include "message_protocol.h"
#include "modem_sim.h"
#include "sms_storage.h"
#include "test_support.h"

namespace {

constexpr const char kFallback[] = "/dev/ttyUSB0";

std::string qmodem_file(const std::string& port) {
    return "config modem-device 'm'\n\toption at_port '" + port + "'\n";
}

// A finder over a temporary directory's qmodem file and ttyUSB* devices,
// whose waits only count (and may act); its log is captured by run().
struct finder_fixture {
    temp_dir dir;
    std::string qmodem = dir.file("qmodem");
    std::string devices = dir.file("ttyUSB*");
    int sleeps = 0;
    std::function<void(int)> on_sleep = [](int) {};
    std::function<bool()> wanted = nullptr;

    finder_sources sources() {
        finder_sources s;
        s.device_pattern = devices.c_str();
        s.qmodem_path = qmodem.c_str();
        s.sleep = [this](int seconds) {
            EXPECT_EQ(seconds, 5);
            on_sleep(++sleeps);
        };
        s.wanted = [this] { return !wanted || wanted(); };
        return s;
    }
    // The search on this thread; what it logged.
    std::string search(modem_finder& finder) {
        set_debug_enabled(true);
        testing::internal::CaptureStdout();
        finder.search();
        std::string log = testing::internal::GetCapturedStdout();
        set_debug_enabled(false);
        return log;
    }
};

}  // namespace

// Found, cut to the settings' 63 bytes, or after every attempt the settings'
// device with the line that says so: for each word.
TEST(ModemFinder, SearchOfEitherWordFindsOrFallsBack) {
    const std::string long_port = "/dev/" + std::string(70, 'q');
    {
        finder_fixture f;
        write_file(f.qmodem, qmodem_file(long_port));
        modem_finder finder(port_search::qmodem, kFallback, f.sources());
        std::string log = f.search(finder);
        EXPECT_EQ(finder.port_for_command(), long_port.substr(0, 63));
        EXPECT_NE(log.find("检测到串口配置为qmodem，从qmodem配置读取..."), std::string::npos);
        EXPECT_NE(log.find("INFO 从qmodem配置读取到串口: " + long_port.substr(0, 63) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(f.sleeps, 0);
    }
    {
        finder_fixture f;
        modem_finder finder(port_search::qmodem, kFallback, f.sources());
        std::string log = f.search(finder);
        EXPECT_EQ(f.sleeps, 35);
        EXPECT_EQ(finder.port_for_command(), kFallback);
        EXPECT_NE(log.find("ERROR 从qmodem配置读取失败，使用默认串口: /dev/ttyUSB0"),
                  std::string::npos);
    }
    {
        finder_fixture f;
        modem_finder finder(port_search::auto_probe, kFallback, f.sources());
        std::string log = f.search(finder);
        EXPECT_EQ(f.sleeps, 2);  // three listings, two waits
        EXPECT_EQ(finder.port_for_command(), kFallback);
        EXPECT_NE(log.find("ERROR 经过3次尝试后仍未找到可用的AT设备"), std::string::npos);
        EXPECT_NE(log.find("ERROR 自动检测失败，使用默认串口: /dev/ttyUSB0"), std::string::npos);
    }
    {
        // A device path is used as it is: nothing to search.
        finder_fixture f;
        modem_finder finder(port_search::none, "/dev/ttyACM2", f.sources());
        EXPECT_EQ(f.search(finder), "");
        EXPECT_EQ(finder.port_for_command(), "/dev/ttyACM2");
    }
}

// A command that comes while the search waits looks once itself: nothing
// yet, then the port as soon as the file names it; the search then ends at
// its next wait without falling back. A search no longer wanted (a stop
// signal) ends the same way.
TEST(ModemFinder, CommandLooksOnceAndTheSearchEndsWhenNotNeeded) {
    finder_fixture f;
    modem_finder finder(port_search::qmodem, kFallback, f.sources());
    std::optional<std::string> before, after;
    f.on_sleep = [&](int sleeps) {
        if (sleeps != 3) return;
        before = finder.port_for_command();
        write_file(f.qmodem, qmodem_file("/dev/late"));
        after = finder.port_for_command();
    };
    std::string log = f.search(finder);
    EXPECT_EQ(before, std::nullopt);
    EXPECT_EQ(after, "/dev/late");
    EXPECT_EQ(f.sleeps, 3);
    EXPECT_EQ(finder.port_for_command(), "/dev/late");
    EXPECT_EQ(log.find("使用默认串口"), std::string::npos) << log;

    finder_fixture stopped;
    stopped.wanted = [&] { return stopped.sleeps < 2; };
    modem_finder unwanted(port_search::auto_probe, kFallback, stopped.sources());
    log = stopped.search(unwanted);
    EXPECT_EQ(stopped.sleeps, 2);
    EXPECT_EQ(unwanted.port_for_command(), std::nullopt);
    EXPECT_EQ(log.find("使用默认串口"), std::string::npos) << log;
}

// "auto": the device that answers is the one the executors then use, found
// by the search or by a command's own look.
TEST(ModemFinder, DeviceFoundIsTheOneCommandsUse) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    finder_fixture f;
    modem_finder finder(port_search::auto_probe, kFallback, f.sources());
    console_service service;
    service.settings.serial_mode = "direct";
    service.finder = &finder;
    // Before any device: the not-found answer, and the modem hears nothing.
    EXPECT_EQ(carry_out("ATI", service), MODEM_NOT_FOUND_TEXT);
    EXPECT_EQ(carry_out("SMS_LIST", service), MODEM_NOT_FOUND_TEXT);
    EXPECT_EQ(carry_out("SEND_SMS,+8613800100500,+8613912345678,hi", service),
              MODEM_NOT_FOUND_TEXT);
    // What needs no modem is answered as ever.
    EXPECT_EQ(carry_out("SMS_DELETE,x", service), SMS_BAD_ARGUMENTS);
    EXPECT_EQ(carry_out("CMD(echo hi)", service), "hi\nOK");
    EXPECT_TRUE(sim->commands().empty());

    const std::string link = f.dir.file("ttyUSB1");
    ASSERT_EQ(symlink(sim->port().c_str(), link.c_str()), 0);
    EXPECT_EQ(carry_out("AT", service), "AT\r\r\nOK");
    EXPECT_EQ(finder.port_for_command(), link);

    // The search's own find, for a finder whose search runs first.
    modem_finder searching(port_search::auto_probe, kFallback, f.sources());
    f.search(searching);
    EXPECT_EQ(searching.port_for_command(), link);
}
