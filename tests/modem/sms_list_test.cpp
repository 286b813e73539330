// Reading the whole storage of the simulated modem in both modes: the
// dialogue, the entries in listing order, entries that do not decode, the
// index rule, and each refused step of the dialogue with the forwarder's
// line about it (modem_reads.h).
#include "sms_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem_fixture.h"
#include "modem_reads.h"
#include "modem_sim.h"
#include "pdu_builder.h"
#include "test_support.h"

namespace {

sms_deliver message(const std::string& sender, const std::string& text,
                    sms_alphabet alphabet = sms_alphabet::gsm7) {
    sms_deliver m;
    m.sender = sender;
    m.text = text;
    m.alphabet = alphabet;
    return m;
}

std::string pdu_of(const sms_deliver& m) {
    std::optional<std::string> pdu = build_deliver_pdu(m);
    EXPECT_TRUE(pdu);
    return pdu.value_or("");
}

int read_list(sms_list& list, const std::string& port, int mode, std::string* log = nullptr) {
    testing::internal::CaptureStdout();
    int rc = forwarder_list_read(list, port, mode);
    std::string out = testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = out;
    return rc;
}

// The log without the decoder's debug lines.
std::string messages_of(const std::string& log) {
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        if (log.compare(at, 8, "[DEBUG] ") != 0) out += log.substr(at, end - at);
        at = end;
    }
    return out;
}

}  // namespace

TEST(SmsListRead, ReadsTheStorageInBothModes) {
    path_scope path;
    for (int mode : kAtModes) {
        SCOPED_TRACE(mode_name(mode));
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);

        sms_deliver long_message = message("+8613912345678", std::string(200, 'x'));
        long_message.concat.ref = 77;
        auto parts = build_deliver_parts(long_message);
        ASSERT_TRUE(parts);
        ASSERT_EQ(parts->size(), 2u);
        sms_deliver chinese = message("10086", "余额不足，请及时充值。", sms_alphabet::ucs2);
        chinese.time.zone_quarters = -20;

        ASSERT_TRUE(sim->store(0, pdu_of(message("+8613800138000", "first"))));
        ASSERT_TRUE(sim->store(1, pdu_of(chinese)));
        ASSERT_TRUE(sim->store(3, (*parts)[1]));
        ASSERT_TRUE(sim->store(4, (*parts)[0]));

        sms_list list;
        list.records.resize(5);  // a reused list loses what it held
        std::string log;
        ASSERT_EQ(read_list(list, sim->port(), mode, &log), 0);
        EXPECT_EQ(messages_of(log), "");
        EXPECT_EQ(sim->commands(),
                  (std::vector<std::string>{"AT+CMGF=0", "AT+CSCS=\"GSM\"", "AT+CMGL=4"}));

        ASSERT_EQ(list.records.size(), 4u);
        const sms_record& r0 = list.records[0];
        EXPECT_EQ(r0.index, 0);
        EXPECT_EQ(r0.sender, "13800138000");
        EXPECT_EQ(r0.content, "first");
        EXPECT_EQ(r0.timestamp, 1715603690);  // the builder's 2024-05-13 12:34:50 +08:00
        EXPECT_EQ(r0.ref, 0);
        EXPECT_EQ(r0.total, 1);
        EXPECT_EQ(r0.part, 1);

        EXPECT_EQ(list.records[1].index, 1);
        EXPECT_EQ(list.records[1].sender, "10086");
        EXPECT_EQ(list.records[1].content, "余额不足，请及时充值。");
        EXPECT_EQ(list.records[1].timestamp, 1715603690);  // the zone is not applied

        // The parts in the order listed, each with its header's data.
        EXPECT_EQ(list.records[2].index, 3);
        EXPECT_EQ(list.records[2].part, 2);
        EXPECT_EQ(list.records[3].index, 4);
        EXPECT_EQ(list.records[3].part, 1);
        for (int i : {2, 3}) {
            EXPECT_EQ(list.records[i].ref, 77);
            EXPECT_EQ(list.records[i].total, 2);
            EXPECT_EQ(list.records[i].sender, "13912345678");
        }
        EXPECT_EQ(list.records[3].content + list.records[2].content, std::string(200, 'x'));

        // An empty storage is a success with an empty list.
        sim->clear_storage();
        ASSERT_EQ(read_list(list, sim->port(), mode), 0);
        EXPECT_TRUE(list.records.empty());
    }
}

TEST(SmsListRead, EntriesThatDoNotDecodeAndTheIndexRule) {
    path_scope path;
    const std::string a = pdu_of(message("+8613800000001", "one"));
    const std::string b = pdu_of(message("+8613800000002", "two"));
    const std::string c = pdu_of(message("+8613800000003", "three"));
    const std::string listing = "\r\n+CMGL: 0,1,,24\r\n" + a +  // index 0 listed first keeps 0
                                "\r\n+CMGL: 5,1,,24\r\n" + b.substr(0, 31) +  // cut short: dropped
                                "\r\n+CMGL: 0,1,,24\r\n" + c +  // takes the first free position: 1
                                "\r\n+CMGL: 7,1,,24\r\n"  // no PDU: replaced by the next header
                                "+CMGL: 9,1,,24\r\n" +
                                b + "\r\n" + a +  // a second line after a PDU is passed over
                                "\r\n+CMGL: ,1,,24\r\n" + c +  // no number: index 0, position 3
                                "\r\n\r\nOK\r\n";
    for (int mode : kAtModes) {
        SCOPED_TRACE(mode_name(mode));
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        sim->set_reply("AT+CMGL=4", listing);
        sms_list list;
        ASSERT_EQ(read_list(list, sim->port(), mode), 0);
        ASSERT_EQ(list.records.size(), 4u);
        const std::pair<int, std::string> expect[] = {
            {0, "one"}, {1, "three"}, {9, "two"}, {3, "three"}};
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(list.records[i].index, expect[i].first) << i;
            EXPECT_EQ(list.records[i].content, expect[i].second) << i;
        }
        // The entry cut short is kept apart, for its caller to tell once.
        ASSERT_EQ(list.undecoded.size(), 1u);
        EXPECT_EQ(list.undecoded[0].index, 5);
        EXPECT_TRUE(list.complete);
    }
    // Without the final OK the listing may be missing entries.
    sms_list cut;
    testing::internal::CaptureStdout();
    sms_list_parse(listing.substr(0, listing.rfind("OK")), cut);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cut.records.size(), 4u);
    EXPECT_FALSE(cut.complete);
}

// AT+CMGL=4 lists every stored message, outgoing ones too on some modems: a
// stored SMS-SUBMIT between two received messages is passed over, not
// forwarded as garbage.
TEST(SmsListRead, StoredOutgoingMessageIsPassedOver) {
    path_scope path;
    const std::string submit = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    for (int mode : kAtModes) {
        SCOPED_TRACE(mode_name(mode));
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        ASSERT_TRUE(sim->store(0, pdu_of(message("+8613800000001", "before"))));
        ASSERT_TRUE(sim->store(1, submit, SIM_STAT_STO_UNSENT));
        ASSERT_TRUE(sim->store(2, pdu_of(message("+8613800000002", "after"))));
        sms_list list;
        ASSERT_EQ(read_list(list, sim->port(), mode), 0);
        ASSERT_EQ(list.records.size(), 2u);
        EXPECT_EQ(list.records[0].index, 0);
        EXPECT_EQ(list.records[0].content, "before");
        EXPECT_EQ(list.records[1].index, 2);
        EXPECT_EQ(list.records[1].content, "after");
    }
}

TEST(SmsListRead, RefusedStepsLeaveAnEmptyList) {
    path_scope path;
    const struct {
        const char* name;
        const char* prefix;
        const char* final_line;
        int rc;
        const char* log;
    } cases[] = {
        {"PDU mode refused", "AT+CMGF", "ERROR", -1, "设置PDU模式失败。\n"},
        {"character set refused", "AT+CSCS", "+CME ERROR: 4", -1, "设置字符集失败。\n"},
        // An error result to the listing itself is an answer without entries.
        {"listing refused", "AT+CMGL", "+CMS ERROR: 321", 0, ""},
    };
    for (int mode : kAtModes) {
        SCOPED_TRACE(mode_name(mode));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto sim = modem_sim::start();
            ASSERT_TRUE(sim);
            sim->store_next(pdu_of(message("+8613800000001", "one")));
            sim->fail_command(c.prefix, c.final_line);
            sms_list list;
            list.records.resize(2);
            std::string log;
            EXPECT_EQ(read_list(list, sim->port(), mode, &log), c.rc);
            EXPECT_EQ(messages_of(log), c.log);
            EXPECT_TRUE(list.records.empty());
        }
    }
}

TEST(SmsListRead, ModemThatCannotBeReached) {
    {
        sms_list list;
        std::string log;
        EXPECT_EQ(read_list(list, "/nonexistent/ttyUSB9", AT_MODE_DIRECT, &log), -1);
        EXPECT_EQ(log, "打开串口失败: /nonexistent/ttyUSB9\n初始化AT客户端失败。\n");

        // Silent: the set-up gets no answer within its time-out.
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        sim->set_silent(true);
        EXPECT_EQ(read_list(list, sim->port(), AT_MODE_DIRECT, &log), -1);
        EXPECT_EQ(log, "设置PDU模式失败。\n");
    }
    {
        temp_dir empty;
        path_scope path(empty.path());  // no tom_modem to run
        sms_list list;
        std::string log;
        EXPECT_EQ(read_list(list, "/dev/ttyUSB2", AT_MODE_TOOL, &log), -1);
        EXPECT_EQ(log, "设置PDU模式失败。\n");
    }
}

// The console keeps every entry of a listing, the ones that do not decode
// too, with the status the modem gave it; nothing is printed.
TEST(SmsListEntries, EveryEntryWithItsStatusAndRawLine) {
    const std::string a = pdu_of(message("+8613800000001", "one"));
    const std::string b = pdu_of(message("+8613800000002", "two"));
    const std::string listing = "AT+CMGL=4\r\r\n+CMGL: 3,0,,24\r\n" + a + "\r\n+CMGL: 5,1,,24\r\n" +
                                b.substr(0, 31) +         // cut short
                                "\r\n+CMGL: 7,1,,24\r\n"  // no PDU
                                "+CMGL: 9 , 1,,24\r\n" +
                                b + "\r\n+CMGL: ,1,,24\r\n" + a +  // no index
                                "\r\n\r\nOK\r\n";
    testing::internal::CaptureStdout();
    const std::vector<sms_entry> entries = sms_list_entries(listing, sms_decode_options{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const struct {
        int32_t index;
        int stat;
        bool decoded;
        std::string content;
    } expect[] = {{3, 0, true, "one"}, {5, 1, false, ""}, {9, 1, true, "two"}, {0, 1, true, "one"}};
    ASSERT_EQ(entries.size(), 4u);
    for (size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].index, expect[i].index);
        EXPECT_EQ(entries[i].stat, expect[i].stat);
        EXPECT_EQ(entries[i].decoded, expect[i].decoded);
        EXPECT_EQ(entries[i].record.content, expect[i].content);
        if (entries[i].decoded) {
            EXPECT_EQ(entries[i].record.index, entries[i].index);
        }
    }
    EXPECT_EQ(entries[1].pdu, b.substr(0, 31));
    EXPECT_EQ(entries[2].record.address, "+8613800000002");
}
