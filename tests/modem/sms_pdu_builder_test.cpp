// Decoding PDUs made by the simulator's builder, each also read by an
// independent decoder (python3-gammu), so that builder and decoder cannot
// share a mistake; and the message sizes at the limits of one PDU.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "pdu_builder.h"
#include "pdu_oracle.h"
#include "sms_pdu.h"

namespace {

bool decode(const std::string& hex, sms_record& r) {
    testing::internal::CaptureStdout();
    bool ok = sms_pdu_decode(hex, r);
    testing::internal::GetCapturedStdout();
    return ok;
}

std::string utc_text(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
    return buf;
}

// What the forwarder keeps of a number the oracle read: digits only, a
// leading 86 dropped once, then leading zeros while more than one digit remains.
std::string forwarder_digits(const std::string& number) {
    std::string d;
    for (char c : number) {
        if (c >= '0' && c <= '9') d += c;
    }
    if (d.rfind("86", 0) == 0) d.erase(0, 2);
    while (d.size() > 1 && d[0] == '0') d.erase(0, 1);
    return d;
}

sms_deliver make(const std::string& sender, const std::string& text, sms_alphabet alphabet,
                 int zone_quarters = 32) {
    sms_deliver m;
    m.sender = sender;
    m.text = text;
    m.alphabet = alphabet;
    m.time.zone_quarters = zone_quarters;
    return m;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

}  // namespace

TEST(SmsPduBuilder, AgreesWithTheIndependentDecoder) {
    // 7-bit texts stay within the characters where GSM and ASCII agree; those
    // are the only ones the forwarder translates.
    std::vector<sms_deliver> messages = {
        make("+8613912345678", "Your code is 4711. Valid for 5 minutes!", sms_alphabet::gsm7),
        make("008613912345678", "zeros then 86", sms_alphabet::gsm7, -20),
        make("10086", "余额不足，请及时充值。", sms_alphabet::ucs2, -48),
        make("+447700900123", "Grüße 😀 and 中文", sms_alphabet::ucs2, 4),
        make("+8613800000000", std::string("\x01\x02hello\xff", 8), sms_alphabet::data8),
    };
    sms_deliver old = make("+8613900000000", "Leap day (2000)", sms_alphabet::gsm7);
    old.time = {2000, 2, 29, 23, 59, 58, 0};
    messages.push_back(old);

    sms_deliver long7 =
        make("+8613911112222", repeat("The quick brown fox; ", 12), sms_alphabet::gsm7);
    long7.concat.ref = 200;
    sms_deliver long16 = make("95588", repeat("一二三四五六七八九十", 10), sms_alphabet::ucs2);
    long16.concat.ref = 0xBEEF;
    long16.concat.ref16 = true;

    std::vector<std::string> pdus;
    std::vector<int> zones;  // the oracle drops the zone: the builder's own
    for (const sms_deliver& m : messages) {
        auto pdu = build_deliver_pdu(m);
        ASSERT_TRUE(pdu) << m.text;
        pdus.push_back(*pdu);
        zones.push_back(m.time.zone_quarters);
    }
    for (const sms_deliver& m : {long7, long16}) {
        auto parts = build_deliver_parts(m);
        ASSERT_TRUE(parts);
        ASSERT_GT(parts->size(), 1u);
        pdus.insert(pdus.end(), parts->begin(), parts->end());
        zones.insert(zones.end(), parts->size(), m.time.zone_quarters);
    }

    auto oracle = pdu_oracle_decode(pdus);
    ASSERT_TRUE(oracle) << "python3-gammu could not be run";
    ASSERT_EQ(oracle->size(), pdus.size());
    for (size_t i = 0; i < pdus.size(); i++) {
        SCOPED_TRACE(pdus[i]);
        ASSERT_TRUE((*oracle)[i]);
        const oracle_sms& o = *(*oracle)[i];
        sms_record r;
        ASSERT_TRUE(decode(pdus[i], r));
        EXPECT_EQ(r.sender, forwarder_digits(o.number));
        EXPECT_EQ(r.address, o.number);
        EXPECT_EQ(utc_text(r.timestamp), o.datetime);
        EXPECT_EQ(r.zone_quarters, zones[i]);
        if (o.coding == "8bit") {
            // The oracle shows data bytes as characters of its own choosing;
            // only the printable ones survive here.
            EXPECT_EQ(r.content, "..hello.");
        } else {
            EXPECT_EQ(r.content, o.text);
        }
        if (o.udh_ref >= 0) {
            EXPECT_EQ(r.ref, o.udh_ref);
            EXPECT_EQ(r.part, o.udh_part);
            EXPECT_EQ(r.total, o.udh_total);
        } else {
            EXPECT_EQ(r.ref, 0);
            EXPECT_EQ(r.total, 1);
            EXPECT_EQ(r.part, 1);
        }
    }
}

// A bank or a service sends under its name: the sender is that name's text,
// as the independent decoder reads it, and the digit rules do not apply.
TEST(SmsPduBuilder, AlphanumericSendersDecodeToTheirText) {
    const struct {
        std::string name;
        bool oracle;  // gammu reads it right
    } cases[] = {
        {"Google", true},
        {"ICBC", true},
        {"ChinaMobile", true},
        {"86Bank", true},
        {"0086", true},
        {"A", true},
        // gammu passes an alphanumeric sender's septets on untranslated and
        // stops at the septet 0 ("@"): only the builder vouches for these.
        {"Caf\u00E9 @_", false},
        {"\u0394elta\u00A3", false},
    };
    std::vector<std::string> pdus;
    for (const auto& c : cases) {
        sms_deliver m = make(c.name, "Your code is 4711", sms_alphabet::gsm7);
        m.sender_kind = address_kind::alphanumeric;
        auto pdu = build_deliver_pdu(m);
        ASSERT_TRUE(pdu) << c.name;
        pdus.push_back(*pdu);
    }
    auto oracle = pdu_oracle_decode(pdus);
    ASSERT_TRUE(oracle) << "python3-gammu could not be run";
    ASSERT_EQ(oracle->size(), pdus.size());
    for (size_t i = 0; i < pdus.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE((*oracle)[i]);
        sms_record r;
        ASSERT_TRUE(decode(pdus[i], r));
        EXPECT_EQ(r.sender, cases[i].name);
        EXPECT_EQ(r.address, r.sender);
        if (cases[i].oracle) {
            EXPECT_EQ(r.sender, (*oracle)[i]->number);
        }
        EXPECT_EQ(r.content, "Your code is 4711");
    }
}

TEST(SmsPduBuilder, FullMessagesAtTheLimitsOfOnePdu) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    std::string text160;
    while (text160.size() < 160) text160 += alphabet[text160.size() % alphabet.size()];

    struct limit_case {
        const char* name;
        sms_deliver msg;
        size_t part_chars;  // characters of the first PDU's text
        size_t bytes;       // bytes of its decoded content
    };
    sms_deliver single = make("+8613912345678", text160, sms_alphabet::gsm7);
    sms_deliver ref8 = make("+8613912345678", text160 + text160, sms_alphabet::gsm7);
    ref8.concat.ref = 9;
    sms_deliver ref16 = ref8;
    ref16.concat.ref16 = true;
    sms_deliver chinese = make("+8613912345678", repeat("中", 70), sms_alphabet::ucs2);
    const limit_case cases[] = {
        {"160 septets in one PDU", single, 160, 160},
        {"8-bit reference header: 153 septets after one fill bit", ref8, 153, 153},
        {"16-bit reference header: 152 septets", ref16, 152, 152},
        {"70 Chinese characters", chinese, 70, 210},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = build_deliver_parts(c.msg);
        ASSERT_TRUE(parts);
        sms_record r;
        ASSERT_TRUE(decode(parts->front(), r));
        EXPECT_EQ(r.content.size(), c.bytes);
        if (c.msg.alphabet == sms_alphabet::gsm7) {
            EXPECT_EQ(r.content, c.msg.text.substr(0, c.part_chars));
        } else {
            EXPECT_EQ(r.content, c.msg.text.substr(0, c.bytes));
        }
    }
}

// The console asks for the whole 7-bit alphabet and keeps a full PDU's
// text; the forwarder keeps the ASCII codes, blanks for the rest, and 255
// bytes. gammu reads the default table right (not the extension table).
TEST(SmsPduBuilder, WholeAlphabetForTheConsole) {
    const struct {
        std::string text;
        std::string forwarder;  // what the ASCII-only reading gives
        bool oracle;
    } cases[] = {
        {"Gr\u00FC\u00DFe \u00A35 @home_", "Gr~ e  5 @home ", true},
        {"\u0394\u03A9 \u00E9\u00E8 \u00BFQu\u00E9? \u00A1", "      `Qu ? @", true},
        {"{x} [y] \u20AC1 ~^|\\", " (x )  <y >  e1  =   @ /", false},
        {repeat("\u00E4", 160), std::string(160, '{'), true},
    };
    sms_decode_options console;
    console.gsm7_alphabet = true;
    console.content_max = SMS_TEXT_WORK;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto pdu = build_deliver_pdu(make("+8613912345678", c.text, sms_alphabet::gsm7));
        ASSERT_TRUE(pdu);
        sms_record r;
        ASSERT_TRUE(sms_pdu_decode(*pdu, r, console));
        EXPECT_EQ(r.content, c.text);
        ASSERT_TRUE(decode(*pdu, r));
        std::string forwarder = c.forwarder;
        if (forwarder.size() > SMS_CONTENT_MAX) forwarder.resize(SMS_CONTENT_MAX);
        EXPECT_EQ(r.content, forwarder);
        if (c.oracle) {
            auto o = pdu_oracle_decode_one(*pdu);
            ASSERT_TRUE(o);
            EXPECT_EQ(o->text, c.text);
        }
    }
}
