// Finding the AT port: the modem manager's UCI file read with its retries,
// and the probe of devices against the simulated modem (the probe's log
// line, the listing order, retries, the "auto" setting).
#include "port_discovery.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "command_exec.h"
#include "console_log.h"
#include "modem_sim.h"
#include "server_config.h"
#include "test_support.h"

namespace {

size_t count_of(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Runs detect_port_qmodem on path with a sleep that only counts (and may act),
// capturing its log.
struct qmodem_run {
    std::optional<std::string> port;
    int sleeps = 0;
    std::string log;
};

qmodem_run run_qmodem(
    const std::string& path, const std::function<void(int)>& on_sleep = [](int) {}) {
    qmodem_run run;
    set_debug_enabled(true);
    testing::internal::CaptureStdout();
    run.port = detect_port_qmodem(path.c_str(), [&](int seconds) {
        EXPECT_EQ(seconds, 5);
        ++run.sleeps;
        on_sleep(run.sleeps);
    });
    run.log = testing::internal::GetCapturedStdout();
    set_debug_enabled(false);
    return run;
}

}  // namespace

// The file's shapes are in the modem library's tables, under both programs'
// rules; here what the console logs and how often it reads.
TEST(DetectPortQmodem, LogLinesAndRetries) {
    const struct {
        const char* content;
        std::optional<std::string> expected;
    } cases[] = {
        {"config modem-device 'a'\nconfig other 'o'\n\toption at_port '/dev/P'\n"
         "config modem-device 'b'\n\toption at_port '/dev/Q'\n",
         "/dev/Q"},
        {"config modem-device 'm'\n\toption name 'x'\nconfig other 'o'\n"
         "\toption at_port '/dev/A'\n",
         std::nullopt},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        write_file(dir.file("qmodem"), c.content);
        qmodem_run run = run_qmodem(dir.file("qmodem"));
        EXPECT_EQ(run.port, c.expected) << c.content;
        if (c.expected) {
            EXPECT_EQ(run.sleeps, 0);
            // One line per section line read, then the port.
            EXPECT_EQ(count_of(run.log, "找到modem-device配置段"), 2u);
            EXPECT_EQ(count_of(run.log, "从qmodem配置读取到串口: " + *c.expected), 1u);
        } else {
            // Read 36 times with 35 waits, each but the last reading
            // announcing the retry; the final line states 180 seconds.
            EXPECT_EQ(run.sleeps, 35);
            EXPECT_EQ(count_of(run.log, "找到modem-device配置段"), 36u);
            EXPECT_EQ(count_of(run.log, "本次未找到at_port配置，将在5秒后重试..."), 35u);
            EXPECT_EQ(count_of(run.log, "次重试读取qmodem配置（共36次）..."), 35u);
            EXPECT_NE(
                run.log.find("ERROR 经过36次尝试（总计180秒）后仍未找到qmodem配置中的at_port"),
                std::string::npos);
        }
    }
}

TEST(DetectPortQmodem, FileThatAppearsLaterIsReadOnTheNextAttempt) {
    temp_dir dir;
    std::string path = dir.file("qmodem");
    qmodem_run run = run_qmodem(path, [&](int sleeps) {
        if (sleeps == 4)
            write_file(path, "config modem-device 'm'\n\toption at_port '/dev/late'\n");
    });
    EXPECT_EQ(run.port, "/dev/late");
    EXPECT_EQ(run.sleeps, 4);
    // The failed opening is reported once, on the first attempt only.
    EXPECT_EQ(count_of(run.log, "无法打开qmodem配置文件: " + path), 1u);
    EXPECT_EQ(count_of(run.log, "第 5 次重试读取qmodem配置（共36次）..."), 1u);
}

TEST(DetectPortQmodem, MissingFileGivesUpAfter36Attempts) {
    temp_dir dir;
    qmodem_run run = run_qmodem(dir.file("absent"));
    EXPECT_EQ(run.port, std::nullopt);
    EXPECT_EQ(run.sleeps, 35);
    EXPECT_EQ(count_of(run.log, "无法打开qmodem配置文件"), 1u);
    EXPECT_EQ(count_of(run.log, "本次未找到at_port配置"), 0u);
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
