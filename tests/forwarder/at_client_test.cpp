// The AT client against the simulated modem, directly on its port and through
// the tom_modem stand-in: answers, error results, time-outs, the storage
// count over the answer shapes modems give, and hostile port paths.
#include "at_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "modem_fixture.h"
#include "modem_sim.h"
#include "pdu_builder.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

std::optional<std::string> one_command(const std::string& port, const char* command,
                                       bool long_wait = false) {
    at_client client;
    if (at_client_open(client, port.c_str()) != 0) return std::nullopt;
    std::optional<std::string> answer = at_command(client, command, long_wait);
    at_client_close(client);
    EXPECT_EQ(client.fd.get(), -1);
    return answer;
}

}  // namespace

TEST(AtClient, AnswersAndErrorResultsInBothModes) {
    path_scope path;
    for (const char* mode : kAtModes) {
        SCOPED_TRACE(mode);
        at_mode_scope m(mode);
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        sim->fail_command("AT+CSQ", "ERROR");
        sim->fail_command("AT+CMGR", "+CMS ERROR: 321");

        struct {
            const char* command;
            const char* expect;  // must appear in the answer
        } cases[] = {
            {"AT", "OK"},
            {"AT+CSQ", "ERROR"},
            {"AT+CMGR=1", "+CMS ERROR: 321"},
            {"AT+CSCS=\"GSM\"", "OK"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            std::optional<std::string> answer = one_command(sim->port(), c.command);
            ASSERT_TRUE(answer);  // an error result is an answer, not a failure
            EXPECT_NE(answer->find(c.expect), std::string::npos) << *answer;
            EXPECT_EQ(sim->commands().back(), c.command);  // arrived whole, quotes included
        }
    }
}

TEST(AtClient, DirectModeWaitsForTheResultUntilTheTimeOut) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    at_mode_scope m("direct");

    // Silent: a normal command gives up after 2000 ms with nothing.
    sim->set_silent(true);
    auto start = std::chrono::steady_clock::now();
    std::optional<std::string> answer = one_command(sim->port(), "AT");
    int64_t waited = elapsed_ms(start);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "");
    // The client counts whole milliseconds of its own clock readings, so it
    // may stop up to a millisecond short of the test's own measurement.
    EXPECT_GE(waited, AT_TIMEOUT_MS - 2);
    EXPECT_LT(waited, AT_LONG_TIMEOUT_MS);
    sim->set_silent(false);

    // An answer 3 s late: within the long wait, past the normal one (only the
    // echo came). The long wait goes first, so no late answer is left over.
    sim->set_delay(3000ms);
    answer = one_command(sim->port(), "AT+CMGL=4", true);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("OK"), std::string::npos) << *answer;
    answer = one_command(sim->port(), "AT+CMGL=4", false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "AT+CMGL=4\r");
}

TEST(AtClient, OpeningFollowsTheModeSetting) {
    const struct {
        const char* mode;
        bool direct;
    } cases[] = {{"direct", true},    {"DIRECT", true},     {"DiReCt", true},
                 {"directly", false}, {"tom_modem", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        at_mode_scope m(c.mode);
        at_client client;
        testing::internal::CaptureStdout();
        int rc = at_client_open(client, "/nonexistent/ttyUSB9");
        std::string log = testing::internal::GetCapturedStdout();
        if (c.direct) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(log, "打开串口失败: /nonexistent/ttyUSB9\n");
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(client.mode, AT_MODE_TOOL);
            EXPECT_EQ(client.port_path, "/nonexistent/ttyUSB9");
        }
        at_client_close(client);
    }
    at_client client;
    EXPECT_EQ(at_client_open(client, ""), -1);
    EXPECT_EQ(at_client_open(client, nullptr), -1);
    // A client that opened nothing has nothing to send on in direct mode.
    client.mode = AT_MODE_DIRECT;
    EXPECT_FALSE(at_command(client, "AT", false));
}

TEST(AtClient, ToolModeRunsNoShell) {
    temp_dir dir;
    const std::string marker = dir.file("ran");
    path_scope path;
    at_mode_scope m("tom_modem");
    const std::string hostile[] = {
        "/dev/x'; touch " + marker + "; '",
        "/dev/x\"; touch " + marker + "; \"",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "/dev/x -c AT+CFUN=0",
    };
    for (const std::string& port : hostile) {
        SCOPED_TRACE(port);
        std::optional<std::string> answer = one_command(port, "AT");
        ASSERT_TRUE(answer);  // the tool ran and failed to open the port
        EXPECT_EQ(*answer, "");
    }
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    std::optional<std::string> answer = one_command(sim->port(), "AT+CSCS=\"GSM\"; touch x'$(id)'");
    ASSERT_TRUE(answer);
    EXPECT_EQ(sim->commands().back(), "AT+CSCS=\"GSM\"; touch x'$(id)'");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran part of a value";
}

TEST(AtClient, ToolModeWithoutTheToolFails) {
    temp_dir empty;
    path_scope path(empty.path());
    at_mode_scope m("tom_modem");
    at_client client;
    ASSERT_EQ(at_client_open(client, "/dev/ttyUSB2"), 0);
    EXPECT_FALSE(at_command(client, "AT", false));
}

TEST(ModemStorageCount, AnswerShapesInBothModes) {
    path_scope path;
    const struct {
        const char* name;
        const char* reply;  // raw bytes after the echo
        int rc;
        int count;
    } cases[] = {
        {"storage names, 12 used of 50",
         "\r\n+CPMS: \"SM\",12,50,\"SM\",12,50,\"SM\",12,50\r\n\r\nOK\r\n", 0, 12},
        {"no storage names: the number after the first comma",
         "\r\n+CPMS: 12,50,12,50,12,50\r\n\r\nOK\r\n", 0, 50},
        {"blank after the comma", "\r\n+CPMS: \"ME\", 7,255\r\n\r\nOK\r\n", 0, 7},
        {"no +CPMS line", "\r\nOK\r\n", -1, -1},
        {"no comma", "\r\n+CPMS: 12\r\n\r\nOK\r\n", -1, -1},
        {"no number after the comma", "\r\n+CPMS: \"SM\",,50\r\n\r\nOK\r\n", -1, -1},
        {"error result", "\r\n+CMS ERROR: 310\r\n", -1, -1},
    };
    for (const char* mode : kAtModes) {
        SCOPED_TRACE(mode);
        at_mode_scope m(mode);
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        // The simulator's own answer first.
        auto pdu = build_deliver_pdu(sms_deliver{});
        ASSERT_TRUE(pdu);
        for (int i = 0; i < 3; i++) sim->store_next(*pdu);
        int count = 0;
        ASSERT_EQ(modem_storage_count(sim->port().c_str(), count), 0);
        EXPECT_EQ(count, 3);

        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sim->set_reply("AT+CPMS?", c.reply);
            count = 99;
            testing::internal::CaptureStdout();
            EXPECT_EQ(modem_storage_count(sim->port().c_str(), count), c.rc);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(count, c.count);
        }
    }
}

TEST(ModemStorageCount, FailuresOfTheExchange) {
    at_mode_scope m("direct");
    int count = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(modem_storage_count("/nonexistent/ttyUSB9", count), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "打开串口失败: /nonexistent/ttyUSB9\n初始化AT客户端失败。\n");

    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_silent(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(modem_storage_count(sim->port().c_str(), count), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "读取存储状态失败。\n");
}
