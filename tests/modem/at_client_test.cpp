// The forwarder's AT client against the simulated modem: opening by mode,
// a missing tool, and the storage count over the answer shapes modems give,
// in both modes, with the lines the forwarder prints about them
// (modem_reads.h). Answers, time-outs and hostile bytes are in the tables that
// cover both programs (both_programs_test.cpp).
#include "at_client.h"

#include <gtest/gtest.h>

#include <string>

#include "modem_fixture.h"
#include "modem_reads.h"
#include "modem_sim.h"
#include "pdu_builder.h"
#include "test_support.h"

TEST(AtClient, OpeningFollowsTheMode) {
    at_client client;
    testing::internal::CaptureStdout();
    EXPECT_EQ(forwarder_open_client(client, "/nonexistent/ttyUSB9", AT_MODE_DIRECT), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "打开串口失败: /nonexistent/ttyUSB9\n");

    // Tool mode opens nothing; the port is the tool's business.
    ASSERT_EQ(at_client_open(client, "/nonexistent/ttyUSB9", AT_MODE_TOOL), 0);
    EXPECT_EQ(client.mode, AT_MODE_TOOL);
    EXPECT_EQ(client.port_path, "/nonexistent/ttyUSB9");
    EXPECT_FALSE(client.port.is_open());
    at_client_close(client);

    EXPECT_EQ(at_client_open(client, "", AT_MODE_TOOL), -1);
    EXPECT_EQ(at_client_open(client, nullptr, AT_MODE_DIRECT), -1);
    // A client that opened nothing has nothing to send on in direct mode.
    client.mode = AT_MODE_DIRECT;
    EXPECT_FALSE(at_command(client, "AT", false));

    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    ASSERT_EQ(at_client_open(client, sim->port().c_str(), AT_MODE_DIRECT), 0);
    EXPECT_TRUE(client.port.is_open());
    at_client_close(client);
    EXPECT_FALSE(client.port.is_open());
}

TEST(AtClient, ToolModeWithoutTheToolFails) {
    temp_dir empty;
    path_scope path(empty.path());
    at_client client;
    ASSERT_EQ(at_client_open(client, "/dev/ttyUSB2", AT_MODE_TOOL), 0);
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
    for (int mode : kAtModes) {
        SCOPED_TRACE(mode_name(mode));
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        // The simulator's own answer first.
        auto pdu = build_deliver_pdu(sms_deliver{});
        ASSERT_TRUE(pdu);
        for (int i = 0; i < 3; i++) sim->store_next(*pdu);
        int count = 0;
        int capacity = 0;
        ASSERT_EQ(modem_storage_count(sim->port().c_str(), mode, count, &capacity), 0);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(capacity, SIM_DEFAULT_CAPACITY);

        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sim->set_reply("AT+CPMS?", c.reply);
            count = 99;
            testing::internal::CaptureStdout();
            EXPECT_EQ(forwarder_storage_count(sim->port(), mode, count), c.rc);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(count, c.count);
        }
    }
}

TEST(ModemStorageCount, FailuresOfTheExchange) {
    int count = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(forwarder_storage_count("/nonexistent/ttyUSB9", AT_MODE_DIRECT, count), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "打开串口失败: /nonexistent/ttyUSB9\n初始化AT客户端失败。\n");

    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sim->set_silent(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forwarder_storage_count(sim->port(), AT_MODE_DIRECT, count), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "读取存储状态失败。\n");
}
