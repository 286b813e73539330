// SMS submission end to end: submit_sms talks to the simulated modem on a
// pseudo-terminal, and an independent decoder reads the PDU the modem got.
#include "sms_submit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "modem_sim.h"
#include "pdu_oracle.h"

namespace {

// The dialogue's pauses at a fifth of their length, so that the time-outs
// (5, 3 and 10 seconds) end within a couple of seconds.
void fast_sleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 5));
}

class SmsSubmit : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = modem_sim::start();
        ASSERT_TRUE(sim_) << "no simulated modem";
        sms_set_sleep(fast_sleep);
    }
    void TearDown() override { sms_set_sleep(nullptr); }

    std::unique_ptr<modem_sim> sim_;
};

TEST_F(SmsSubmit, ModemReceivesAPduThatDecodesToNumberAndText) {
    struct {
        const char* what;
        std::string smsc, dest, text, expect_number, expect_text;
    } cases[] = {
        {"ASCII", "+8613800100500", "+8613912345678", "Hello, modem? 1+1=2", "+8613912345678",
         "Hello, modem? 1+1=2"},
        {"Chinese", "8613800100500", "8613912345678", "你好，世界！短信测试", "+8613912345678",
         "你好，世界！短信测试"},
        {"emoji goes as U+FFFD", "+8613800100500", "+8613912345678", "ok 😀!", "+8613912345678",
         "ok \xEF\xBF\xBD!"},
        {"13-digit international number", "+447785016005", "+4915123456789", "Grüße",
         "+4915123456789", "Grüße"},
        {"even digit count", "+8613800100500", "+861391234567", "x", "+861391234567", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_->clear_history();
        auto answer = submit_sms(sim_->port(), c.smsc, c.dest, c.text);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, "OK");

        auto subs = sim_->submissions();
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_TRUE(subs[0].accepted);
        auto pdu = build_submit_pdu(c.smsc, c.dest, c.text);
        ASSERT_TRUE(pdu.has_value());
        EXPECT_EQ(subs[0].pdu, pdu->hex);
        EXPECT_EQ(subs[0].announced_length, pdu->tpdu_length);
        auto commands = sim_->commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0], "AT+CMGF=0");
        EXPECT_EQ(commands[1], "AT+CMGS=" + std::to_string(pdu->tpdu_length));

        auto sms = pdu_oracle_decode_one(subs[0].pdu);
        ASSERT_TRUE(sms.has_value()) << "the decoder refused " << subs[0].pdu;
        EXPECT_EQ(sms->type, "Submit");
        EXPECT_EQ(sms->coding, "Unicode_No_Compression");
        EXPECT_EQ(sms->smsc, "+" + std::string(c.smsc[0] == '+' ? c.smsc.substr(1) : c.smsc));
        EXPECT_EQ(sms->number, c.expect_number);
        EXPECT_EQ(sms->text, c.expect_text);
    }
}

TEST_F(SmsSubmit, EachFailureGivesItsAnswerAndLeavesThePortUsable) {
    struct {
        const char* what;
        std::function<void(modem_sim&)> fault;
        std::string answer;  // exact, or the prefix when prefix_only
        bool prefix_only;
    } cases[] = {
        {"silent modem", [](modem_sim& m) { m.set_silent(true); }, "AT+CMGF=0 未返回OK\nERROR",
         false},
        {"PDU mode refused", [](modem_sim& m) { m.fail_command("AT+CMGF", "ERROR"); },
         "AT+CMGF=0 未返回OK\nERROR", false},
        {"no prompt", [](modem_sim& m) { m.set_no_prompt(true); }, "未收到 > 提示符\nERROR", false},
        {"AT+CMGS answered with an error",
         [](modem_sim& m) { m.fail_command("AT+CMGS", "+CMS ERROR: 302"); },
         "未收到 > 提示符\nERROR", false},
        // A prompt that never leads to a verdict: the PDU is not heard as one.
        {"no verdict", [](modem_sim& m) { m.set_reply("AT+CMGS", "\r\n> "); }, "ERROR: 超时",
         false},
        {"submission refused", [](modem_sim& m) { m.set_submit_error(500); }, "SEND_FAIL: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_->reset_faults();
        sim_->clear_history();
        c.fault(*sim_);
        auto answer = submit_sms(sim_->port(), "+8613800100500", "+8613912345678", "test");
        ASSERT_TRUE(answer.has_value());
        if (c.prefix_only) {
            EXPECT_EQ(answer->compare(0, c.answer.size(), c.answer), 0) << *answer;
            EXPECT_NE(answer->find("+CMS ERROR: 500"), std::string::npos) << *answer;
        } else {
            EXPECT_EQ(*answer, c.answer);
        }
    }
    // The port was closed on each path: the modem still serves a new dialogue.
    sim_->reset_faults();
    EXPECT_EQ(submit_sms(sim_->port(), "+8613800100500", "+8613912345678", "again").value(), "OK");
}

TEST_F(SmsSubmit, RefusedBeforeTheModemWhenThePortOrTheTextCannotBeUsed) {
    sim_->clear_history();
    EXPECT_EQ(
        submit_sms(sim_->port(), "+8613800100500", "+8613912345678", std::string(128, 'a')).value(),
        "短信内容过长\nERROR");
    EXPECT_TRUE(sim_->commands().empty());

    EXPECT_EQ(submit_sms("/nonexistent/ttyUSB9", "+8613800100500", "+8613912345678", "hi").value(),
              "无法打开串口\nERROR");
}

// 71 to 127 ASCII characters fit the length octet but not one message: the
// PDU still goes out whole, and the modem's refusal comes back to the caller.
TEST_F(SmsSubmit, OverlongTextReachesTheModemWhole) {
    std::string text(100, 'x');
    sim_->set_submit_error(304);
    auto answer = submit_sms(sim_->port(), "+8613800100500", "+8613912345678", text);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("SEND_FAIL: ", 0), 0u) << *answer;
    auto subs = sim_->submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].pdu, build_submit_pdu("+8613800100500", "+8613912345678", text)->hex);
}

}  // namespace
