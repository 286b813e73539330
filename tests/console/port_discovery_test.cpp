// Finding the AT port: the modem manager's UCI file read with its retries.
#include "port_discovery.h"

#include <gtest/gtest.h>

#include <optional>

#include "console_log.h"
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
