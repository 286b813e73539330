// Decoding stored messages: the public example PDUs, then one field at a time
// (sender, time stamp, header and alphabets) in tables, the cuts at capacity,
// and lines too short or malformed for what they announce.
#include "sms_pdu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A deliver PDU assembled from hex fields; the service centre is empty ("00").
std::string deliver(const std::string& first_octet, const std::string& sender,
                    const std::string& dcs, const std::string& stamp, const std::string& udl,
                    const std::string& ud) {
    return "00" + first_octet + sender + "00" + dcs + stamp + udl + ud;
}

const std::string kSender = "0B911346610089F6";  // +31641600986
const std::string kStamp = "42503121430523";     // 2024-05-13 12:34:50 +08:00
constexpr int64_t kStampSeconds = 1715603690;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

bool decode(const std::string& hex, sms_record& r) {
    testing::internal::CaptureStdout();  // keeps the debug lines out of the test log
    bool ok = sms_pdu_decode(hex, r);
    testing::internal::GetCapturedStdout();
    return ok;
}

}  // namespace

TEST(SmsPdu, PublicExamples) {
    struct vector_case {
        const char* name;
        std::string pdu;
        std::string sender;
        int64_t timestamp;
        std::string content;
    };
    const vector_case cases[] = {
        {"classic deliver",
         "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07",
         "31641600986", 1030390661, "How are you?"},
        {"no trailing @ from the last octet's spare bits",
         "07910396539900F0040C9103968314168400002221317093738007D06A130A7A3A01", "306938416148",
         1670917177, "PUMP ON"},
        {"hellohello user data in a deliver",
         "07911326040000F0" + std::string("04") + kSender + "0000" + kStamp +
             "0AE8329BFD4697D9EC37",
         "31641600986", kStampSeconds, "hellohello"},
    };
    for (const vector_case& c : cases) {
        SCOPED_TRACE(c.name);
        sms_record r;
        r.index = 7;
        ASSERT_TRUE(decode(c.pdu, r));
        EXPECT_EQ(r.sender, c.sender);
        EXPECT_EQ(r.timestamp, c.timestamp);
        EXPECT_EQ(r.content, c.content);
        EXPECT_EQ(r.ref, 0);
        EXPECT_EQ(r.total, 1);
        EXPECT_EQ(r.part, 1);
        EXPECT_EQ(r.index, 7);  // the list's business, not the decoder's
    }
}

TEST(SmsPdu, SenderDigits) {
    const struct {
        const char* name;
        std::string address;  // length, type, packed digits
        std::string sender;
    } cases[] = {
        {"international with 86 loses it", "0D91683119325476F8", "13912345678"},
        {"0086 keeps 86 and loses the zeros", "0F8100683119325476F8", "8613912345678"},
        {"just 86 gives nothing", "028168", ""},
        {"86 then 0 keeps one zero", "038168F0", "0"},
        {"all zeros keep one", "04810000", "0"},
        {"leading zeros go", "0A810010325476", "1234567"},
        // Type of number 5: packed 7-bit text, not digits.
        {"alphanumeric name", "0CD041761A1ECE03", "Alipay"},
        // 36 septets of Delta, two bytes each in UTF-8: 15 whole ones fit.
        {"alphanumeric name cut to 31 bytes on a character boundary",
         "3FD0" + repeat("10080402814020", 4) + "10080402", repeat("\u0394", 15)},
        {"31 digits at most", "2191" + repeat("21", 16) + "F1", repeat("12", 15) + "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sms_record r;
        ASSERT_TRUE(decode(deliver("04", c.address, "00", kStamp, "02", "C834"), r));
        EXPECT_EQ(r.sender, c.sender);
        EXPECT_EQ(r.content, "Hi");  // the fields after the address are found
        EXPECT_EQ(r.timestamp, kStampSeconds);
    }
}

// Only an SMS-DELIVER is decoded: a stored outgoing message (SMS-SUBMIT, as
// some modems list it with AT+CMGL=4), a status report or the reserved type
// are passed over.
TEST(SmsPdu, OtherMessageTypesArePassedOver) {
    const std::pair<const char*, std::string> cases[] = {
        {"the public hellohello submit", "0011000B916407281553F80000AA0AE8329BFD4697D9EC37"},
        {"submit type bits with a deliver layout",
         deliver("01", kSender, "00", kStamp, "02", "C834")},
        {"status report type bits", deliver("06", kSender, "00", kStamp, "02", "C834")},
        {"reserved type bits", deliver("07", kSender, "00", kStamp, "02", "C834")},
    };
    for (const auto& [name, hex] : cases) {
        sms_record r;
        EXPECT_FALSE(decode(hex, r)) << name;
    }
    sms_record r;
    EXPECT_TRUE(decode(deliver("04", kSender, "00", kStamp, "02", "C834"), r));
}

TEST(SmsPdu, TimeStamps) {
    const struct {
        const char* name;
        std::string stamp;
        int64_t seconds;
        int32_t zone_quarters;
    } cases[] = {
        {"zone +08:00 is kept apart", "42503121430523", kStampSeconds, 32},
        {"zone -05:00 is kept apart", "4250312143050A", kStampSeconds, -20},
        {"zone +05:45", "42503121430532", kStampSeconds, 23},
        {"zone byte not even BCD", "425031214305FF", kStampSeconds, -7},
        {"month and day 0 read as 1 January", "42000000000000", 1704067200, 0},
        {"month 13 carries into the next year", "32315100000000", 1705276800, 0},
        {"31 February carries into March", "42201300000000", 1709337600, 0},
        {"hour 25 carries into the next day", "42503152000000", 1715648400, 0},
        {"tens nibble above 9 gives 0", "425031214A0523", 1715601650, 32},
        {"units nibble above 9 gives the tens digit alone", "42503121A30523", 1715601830, 32},
        {"last second of 2099", "99211332959500", 4102444799, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sms_record r;
        ASSERT_TRUE(decode(deliver("04", kSender, "00", c.stamp, "02", "C834"), r));
        EXPECT_EQ(r.timestamp, c.seconds);
        EXPECT_EQ(r.zone_quarters, c.zone_quarters);
    }

    // The fields come back as read, month and day 0 before they become 1,
    // for the forwarder's own line; the decoder itself prints nothing.
    sms_record r;
    const std::string pdu = deliver("04", kSender, "00", "42000000000000", "02", "C834");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sms_pdu_decode(pdu, r));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const sms_stamp_fields& f = r.stamp;
    EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}),
              (std::vector<int>{2024, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.timestamp, 1704067200);
}

TEST(SmsPdu, HeadersAndAlphabets) {
    const struct {
        const char* name;
        std::string first_octet, dcs, udl, ud;
        std::string content;
        int ref, total, part;
    } cases[] = {
        {"UCS-2", "04", "08", "04", "4F60597D", "你好", 0, 1, 1},
        {"UCS-2 odd last byte ignored", "04", "08", "05", "4F60597D41", "你好", 0, 1, 1},
        {"UCS-2 single byte is empty", "04", "08", "01", "41", "", 0, 1, 1},
        {"UCS-2 surrogate pair is one character", "04", "08", "06", "D83DDE000041",
         "\xF0\x9F\x98\x80"
         "A",
         0, 1, 1},
        // A lone surrogate has no UTF-8 form: the replacement character.
        {"UCS-2 lone surrogate units", "04", "08", "08", "D83D0041DC00D800",
         "\xEF\xBF\xBD"
         "A\xEF\xBF\xBD\xEF\xBF\xBD",
         0, 1, 1},
        {"class-1 UCS-2 (coding group bits ignored)", "04", "18", "02", "00E9", "\xC3\xA9", 0, 1,
         1},
        {"8-bit: unprintable bytes are dots", "04", "04", "07", "48690001FF7E20", "Hi...~ ", 0, 1,
         1},
        {"8-bit from data coding 0xF4", "04", "F4", "02", "4142", "AB", 0, 1, 1},
        {"alphabet bits 11 are 8-bit", "04", "0C", "02", "4142", "AB", 0, 1, 1},
        {"7-bit characters outside ASCII become blanks", "04", "00", "07", "808DA2F1170401",
         "@ \n\r  A", 0, 1, 1},
        {"7-bit from data coding 0xF0", "04", "F0", "02", "C834", "Hi", 0, 1, 1},
        {"8-bit reference header, 7-bit, one fill bit", "44", "00", "09", "0500030A02019069", "Hi",
         10, 2, 1},
        {"16-bit reference header, 7-bit, no fill bit", "44", "00", "0A", "06080412340302C834",
         "Hi", 0x1234, 3, 2},
        {"7-bit length within the header gives no text", "44", "00", "07", "0500030A0201C834", "",
         10, 2, 1},
        {"8-bit reference header, UCS-2", "44", "08", "08", "050003A503024F60", "你", 165, 3, 2},
        {"concatenation after another element", "44", "08", "0C", "090A0200010003070201597D", "好",
         7, 2, 1},
        {"element running past the header is not read", "44", "08", "08", "050004010203597D", "好",
         0, 1, 1},
        {"header length not below the data: no header", "44", "08", "03", "054F60", "\xD5\x8F", 0,
         1, 1},
        {"no header flag: header-like bytes are text", "04", "04", "06", "050003010201", "......",
         0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sms_record r;
        ASSERT_TRUE(decode(deliver(c.first_octet, kSender, c.dcs, kStamp, c.udl, c.ud), r));
        EXPECT_EQ(r.content, c.content);
        EXPECT_EQ(r.ref, c.ref);
        // The width of the reference tells two references of one value apart.
        EXPECT_EQ(r.ref16, c.ref == 0x1234);
        EXPECT_EQ(r.total, c.total);
        EXPECT_EQ(r.part, c.part);
    }
}

TEST(SmsPdu, TextIsCutAt255BytesOnACharacterBoundary) {
    sms_record r;
    // 255 septets, the most a length byte can announce.
    ASSERT_TRUE(
        decode(deliver("04", kSender, "00", kStamp, "FF", repeat("C16030180C0683", 32)), r));
    EXPECT_EQ(r.content, std::string(255, 'A'));
    // 300 bytes of 8-bit data.
    ASSERT_TRUE(decode(deliver("04", kSender, "04", kStamp, "FF", repeat("00", 300)), r));
    EXPECT_EQ(r.content, std::string(255, '.'));
    // "A" and 99 three-byte characters: the cut at 255 would split the 85th.
    ASSERT_TRUE(decode(deliver("04", kSender, "08", kStamp, "FF", "0041" + repeat("77ED", 99)), r));
    std::string expected = "A";
    for (int i = 0; i < 84; i++) expected += "短";
    EXPECT_EQ(r.content, expected);
    EXPECT_EQ(r.content.size(), 253u);
}

TEST(SmsPdu, SeptetsStopAtTheEndOfTheLine) {
    // 160 septets announced, 2 present: no read past the data.
    sms_record r;
    ASSERT_TRUE(decode(deliver("04", kSender, "00", kStamp, "A0", "C834"), r));
    EXPECT_EQ(r.content, "Hi");
    ASSERT_TRUE(decode(deliver("44", kSender, "00", kStamp, "A0", "0500030A0201"), r));
    EXPECT_EQ(r.content, "");
}

TEST(SmsPdu, MalformedLinesAreRefused) {
    const std::string good = deliver("04", kSender, "00", kStamp, "02", "C834");
    const std::string bad[] = {
        "",
        "0",
        "00",
        "079",
        "0791132604000 F0",
        good + "0",
        good.substr(0, 10) + "zz" + good.substr(12),
        "FF" + good.substr(2),          // service centre longer than the line
        "00040B91",                     // ends inside the sender
        "0004FF91" + repeat("11", 20),  // sender longer than the line
    };
    for (const std::string& hex : bad) {
        SCOPED_TRACE(hex);
        sms_record r;
        EXPECT_FALSE(decode(hex, r));
    }
    // Every prefix of a good line: refused until the user data length byte,
    // accepted from there with a prefix of the text.
    const std::string classic =
        "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    const size_t udl_byte = 8 + 1 + 2 + 6 + 1 + 1 + 7;  // offset of the user data length
    for (size_t bytes = 1; bytes * 2 <= classic.size(); bytes++) {
        SCOPED_TRACE(bytes);
        sms_record r;
        bool ok = decode(classic.substr(0, bytes * 2), r);
        EXPECT_EQ(ok, bytes > udl_byte);
        if (ok) {
            EXPECT_EQ(std::string("How are you?").compare(0, r.content.size(), r.content), 0);
        }
    }
}
