// SMS submission end to end: submit_sms talks to the simulated modem on a
// pseudo-terminal, and an independent decoder reads the PDU the modem got.
#include "sms_submit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_exec.h"
#include "modem_sim.h"
#include "pdu_oracle.h"
#include "sms_submit_pdu.h"

namespace {

// The dialogue's time-outs (5, 3 and 10 seconds) at a fifth of their
// length, so that they end within a couple of seconds.
constexpr int kWaitDivisor = 5;

class SmsSubmit : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = modem_sim::start();
        ASSERT_TRUE(sim_) << "no simulated modem";
        sender_.wait_divisor = kWaitDivisor;
    }

    std::unique_ptr<modem_sim> sim_;
    sms_sender sender_;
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
        {"emoji as a surrogate pair", "+8613800100500", "+8613912345678", "ok 😀!", "+8613912345678",
         "ok 😀!"},
        {"13-digit international number", "+447785016005", "+4915123456789", "Grüße",
         "+4915123456789", "Grüße"},
        {"even digit count", "+8613800100500", "+861391234567", "x", "+861391234567", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_->clear_history();
        auto answer = submit_sms(sender_, sim_->port(), c.smsc, c.dest, c.text);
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
        auto answer = submit_sms(sender_, sim_->port(), "+8613800100500", "+8613912345678", "test");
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
    EXPECT_EQ(
        submit_sms(sender_, sim_->port(), "+8613800100500", "+8613912345678", "again").value(),
        "OK");
}

// A dialogue that fails while the modem waits for a PDU (its prompt came too
// late to count, or the PDU was refused) is cancelled: the next command
// anyone sends is heard as a command, not as the rest of a PDU.
TEST_F(SmsSubmit, AFailedDialogueLeavesTheModemInCommandMode) {
    struct {
        const char* what;
        std::function<void(modem_sim&)> fault;
        std::string answer_start;
    } cases[] = {
        // Answers come after 0.8 s: in time for AT+CMGF (1 s here), not for
        // the prompt (0.6 s), which still puts the modem into PDU entry.
        {"late prompt", [](modem_sim& m) { m.set_delay(std::chrono::milliseconds(800)); },
         "未收到 > 提示符"},
        {"PDU refused", [](modem_sim& m) { m.set_submit_error(500); }, "SEND_FAIL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_->reset_faults();
        c.fault(*sim_);
        auto answer = submit_sms(sender_, sim_->port(), "+8613800100500", "+8613912345678", "test");
        EXPECT_EQ(answer.value().compare(0, c.answer_start.size(), c.answer_start), 0) << *answer;
        sim_->reset_faults();
        sim_->clear_history();
        std::string next = direct_exchange(sim_->port(), "AT");
        EXPECT_EQ(next.substr(next.size() - 2), "OK") << next;
        // Heard as a command (a lone "\r" may follow it while the modem is slow).
        ASSERT_FALSE(sim_->commands().empty());
        EXPECT_EQ(sim_->commands().front(), "AT");
    }
}

TEST_F(SmsSubmit, RefusedBeforeTheModemWhenThePortCannotBeUsed) {
    EXPECT_EQ(submit_sms(sender_, "/nonexistent/ttyUSB9", "+8613800100500", "+8613912345678", "hi")
                  .value(),
              "无法打开串口\nERROR");
}

std::string repeat(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) out += unit;
    return out;
}

// Texts that do not fit one message go out as linked parts that an
// independent decoder joins back into the text that was sent.
TEST_F(SmsSubmit, LongTextsArriveAsLinkedParts) {
    struct {
        const char* what;
        std::string text;
        size_t parts;
    } cases[] = {
        {"71 letters", repeat("a", 70) + "z", 2},
        {"134 letters", repeat("0123456789", 13) + "abcd", 2},
        {"255 letters", repeat("The quick brown fox. ", 12) + "End", 4},
        {"255 bytes of Chinese", repeat("中文短信", 21) + "完", 2},
        {"emoji on the first part's boundary", repeat("a", 66) + "😀" + repeat("中", 20), 2},
    };
    std::vector<int> refs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_->clear_history();
        auto answer = submit_sms(sender_, sim_->port(), "+8613800100500", "+8613912345678", c.text);
        ASSERT_TRUE(answer.has_value());
        std::string expect;
        for (size_t i = 1; i <= c.parts; i++) {
            expect += "分段 " + std::to_string(i) + "/" + std::to_string(c.parts) + ": OK\n";
        }
        EXPECT_EQ(*answer, expect + "OK");

        std::vector<std::string> pdus = sim_->submitted_pdus();
        ASSERT_EQ(pdus.size(), c.parts);
        auto decoded = pdu_oracle_decode(pdus);
        ASSERT_TRUE(decoded) << "python3-gammu could not be run";
        std::string joined;
        for (size_t i = 0; i < pdus.size(); i++) {
            ASSERT_TRUE((*decoded)[i]) << pdus[i];
            const oracle_sms& o = *(*decoded)[i];
            EXPECT_EQ(o.type, "Submit");
            EXPECT_EQ(o.number, "+8613912345678");
            EXPECT_EQ(o.udh_ref, (*decoded)[0]->udh_ref);
            EXPECT_FALSE(o.udh_ref16);
            EXPECT_EQ(o.udh_part, static_cast<int>(i + 1));
            EXPECT_EQ(o.udh_total, static_cast<int>(c.parts));
            joined += o.text;
        }
        EXPECT_EQ(joined, c.text);
        refs.push_back((*decoded)[0]->udh_ref);
    }
    // A new reference for each message.
    for (size_t i = 1; i < refs.size(); i++) EXPECT_NE(refs[i], refs[i - 1]);
}

TEST_F(SmsSubmit, ARefusedPartFailsTheMessageAndSaysWhich) {
    sim_->set_submit_error(500, 1);  // the second part is refused
    auto answer =
        submit_sms(sender_, sim_->port(), "+8613800100500", "+8613912345678", repeat("x", 150));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer,
              "分段 1/3: OK\n分段 2/3: SEND_FAIL: +CMS ERROR: 500\n分段 3/3: 未发送\nERROR");
    auto subs = sim_->submissions();
    ASSERT_EQ(subs.size(), 2u);  // nothing is tried after the refusal
    EXPECT_TRUE(subs[0].accepted);
    EXPECT_FALSE(subs[1].accepted);

    // A part whose prompt never comes fails the same way.
    sim_->reset_faults();
    sim_->clear_history();
    sim_->set_no_prompt(true);
    answer = submit_sms(sender_, sim_->port(), "+8613800100500", "+8613912345678", repeat("x", 71));
    EXPECT_EQ(answer.value(), "分段 1/2: 未收到 > 提示符\n分段 2/2: 未发送\nERROR");
}

}  // namespace
