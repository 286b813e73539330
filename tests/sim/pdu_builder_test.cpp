// The SMS-DELIVER builder: public vectors, hand-computed fields where the
// oracle is known to be wrong, and the independent decoder for the rest.
#include "pdu_builder.h"

#include <gtest/gtest.h>

#include "pdu_oracle.h"

namespace {

sms_deliver message(const std::string& smsc, const std::string& sender, sms_time t,
                    const std::string& text) {
    sms_deliver m;
    m.smsc = smsc;
    m.sender = sender;
    m.time = t;
    m.text = text;
    return m;
}

}  // namespace

TEST(PduBuilder, ReproducesPublicDeliverVectors) {
    // "PUMP ON" from +306938416148, 2022-12-13 07:39:37 +02:00: a 7-bit text
    // whose last octet must not gain a trailing "@".
    auto pump = build_deliver_pdu(
        message("+30693599000", "+306938416148", {2022, 12, 13, 7, 39, 37, 8}, "PUMP ON"));
    ASSERT_TRUE(pump);
    EXPECT_EQ(*pump, "07910396539900F0040C9103968314168400002221317093738007D06A130A7A3A01");

    // "How are you?" from +31641600986, 2002-08-26 19:37:41. The vector's zone
    // octet is 08, a negative zero no real zone produces; everything else must match.
    auto how = build_deliver_pdu(
        message("+31624000000", "+31641600986", {2002, 8, 26, 19, 37, 41, 0}, "How are you?"));
    ASSERT_TRUE(how);
    std::string expected =
        "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    const size_t zone_at = expected.find("20806291731408") + 12;
    EXPECT_EQ(how->substr(0, zone_at), expected.substr(0, zone_at));
    EXPECT_EQ(how->substr(zone_at, 2), "00");
    EXPECT_EQ(how->substr(zone_at + 2), expected.substr(zone_at + 2));
}

TEST(PduBuilder, TimeZoneOctet) {
    // Quarter hours as two swapped decimal digits; the sign is bit 3 of the octet.
    struct {
        int quarters;
        const char* octet;
    } cases[] = {{32, "23"}, {-20, "0A"}, {-1, "18"}, {0, "00"}, {-48, "8C"}, {79, "97"}};
    for (const auto& c : cases) {
        sms_time t{2024, 5, 13, 12, 34, 50, c.quarters};
        auto pdu = build_deliver_pdu(message("", "123", t, "x"));
        ASSERT_TRUE(pdu) << c.quarters;
        // 00 | 04 | 03 81 21F3 | 00 00 | 42 50 31 21 43 05 <zone> | 01 78
        EXPECT_EQ(pdu->substr(16, 12), "425031214305");
        EXPECT_EQ(pdu->substr(28, 2), c.octet) << c.quarters;
    }
    EXPECT_FALSE(build_deliver_pdu(message("", "123", {2024, 5, 13, 12, 34, 50, 80}, "x")));
}

TEST(PduBuilder, ExtensionTableAndFillBits) {
    // gammu decodes extension characters with junk, so these are hand-packed:
    // "€" is escape 1B then 65, packed 9B 32; with an 8-bit concatenation
    // header (6 octets = 48 bits) the text starts after one fill bit, at septet 7.
    auto euro = build_deliver_pdu(message("", "123", {2024, 5, 13, 12, 34, 50, 0}, "\xE2\x82\xAC"));
    ASSERT_TRUE(euro);
    EXPECT_EQ(euro->substr(euro->size() - 6), "029B32");

    sms_deliver part = message("", "123", {2024, 5, 13, 12, 34, 50, 0}, "A");
    part.concat = {7, false, 2, 1};
    auto p8 = build_deliver_pdu(part);
    ASSERT_TRUE(p8);
    // UDL 8 septets: header 050003070201, then 'A' (41) shifted past one fill bit.
    EXPECT_EQ(p8->substr(p8->size() - 16),
              "08050003070201"
              "82");
    part.concat.ref16 = true;
    part.concat.ref = 0x1234;
    auto p16 = build_deliver_pdu(part);
    ASSERT_TRUE(p16);
    // 7-octet header = 8 septets exactly: no fill bit.
    EXPECT_EQ(p16->substr(p16->size() - 18),
              "09060804123402014"
              "1");
}

TEST(PduBuilder, OracleReadsEveryKind) {
    sms_time t{2024, 5, 13, 12, 34, 50, 32};
    struct {
        const char* what;
        std::string sender;
        address_kind kind;
        sms_alphabet alphabet;
        std::string text;
        std::string number;  // as gammu prints it
        const char* coding;
    } cases[] = {
        {"7-bit, international", "+8613912345678", address_kind::automatic, sms_alphabet::gsm7,
         "Hello @ \xC2\xA3 $ \xC3\xA9 _", "+8613912345678", "Default_No_Compression"},
        {"UCS-2 Chinese with a surrogate pair", "10086", address_kind::automatic,
         sms_alphabet::ucs2,
         "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80", "10086",
         "Unicode_No_Compression"},
        {"alphanumeric sender", "Bank", address_kind::automatic, sms_alphabet::gsm7, "code 1234",
         "Bank", "Default_No_Compression"},
        {"national number", "13912345678", address_kind::national, sms_alphabet::gsm7, "hi",
         "13912345678", "Default_No_Compression"},
        {"8-bit data", "+4915112345678", address_kind::automatic, sms_alphabet::data8, "raw\x01",
         "+4915112345678", "8bit"},
    };
    std::vector<std::string> pdus;
    for (const auto& c : cases) {
        sms_deliver m = message("+8613800100500", c.sender, t, c.text);
        m.sender_kind = c.kind;
        m.alphabet = c.alphabet;
        auto pdu = build_deliver_pdu(m);
        ASSERT_TRUE(pdu) << c.what;
        pdus.push_back(*pdu);
    }
    auto decoded = pdu_oracle_decode(pdus);
    ASSERT_TRUE(decoded) << "python3-gammu could not be run";
    for (size_t i = 0; i < pdus.size(); i++) {
        const auto& c = cases[i];
        const auto& d = (*decoded)[i];
        ASSERT_TRUE(d) << c.what << ": " << pdus[i];
        EXPECT_EQ(d->type, "Deliver") << c.what;
        EXPECT_EQ(d->smsc, "+8613800100500") << c.what;
        EXPECT_EQ(d->number, c.number) << c.what;
        EXPECT_EQ(d->text, c.text) << c.what;
        EXPECT_EQ(d->coding, c.coding) << c.what;
        EXPECT_EQ(d->datetime, "2024-05-13 12:34:50") << c.what;
        EXPECT_EQ(d->udh_ref, -1) << c.what;
    }
}

TEST(PduBuilder, ConcatenatedPartsReadBackInOrder) {
    std::string long_text;
    for (int i = 0; i < 40; i++) long_text += "part" + std::to_string(i) + " ";  // > 160 septets
    std::string chinese;
    for (int i = 0; i < 75; i++) chinese += "\xE4\xB8\xAD";  // 75 x U+4E2D: two UCS-2 parts
    struct {
        std::string text;
        sms_alphabet alphabet;
        bool ref16;
        int ref;
        size_t parts;
    } cases[] = {
        {long_text, sms_alphabet::gsm7, false, 200, 2},
        {long_text, sms_alphabet::gsm7, true, 40000, 2},
        {chinese, sms_alphabet::ucs2, false, 9, 2},
    };
    for (const auto& c : cases) {
        sms_deliver m =
            message("+8613800100500", "+8613912345678", {2024, 1, 2, 3, 4, 5, 32}, c.text);
        m.alphabet = c.alphabet;
        m.concat.ref = c.ref;
        m.concat.ref16 = c.ref16;
        auto pdus = build_deliver_parts(m);
        ASSERT_TRUE(pdus);
        ASSERT_EQ(pdus->size(), c.parts);
        auto decoded = pdu_oracle_decode(*pdus);
        ASSERT_TRUE(decoded);
        std::string joined;
        for (size_t i = 0; i < pdus->size(); i++) {
            const auto& d = (*decoded)[i];
            ASSERT_TRUE(d) << (*pdus)[i];
            EXPECT_EQ(d->udh_ref, c.ref);
            EXPECT_EQ(d->udh_ref16, c.ref16);
            EXPECT_EQ(d->udh_part, static_cast<int>(i + 1));
            EXPECT_EQ(d->udh_total, static_cast<int>(c.parts));
            joined += d->text;
        }
        EXPECT_EQ(joined, c.text);
    }
}

TEST(PduBuilder, SplitBoundaries) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    const std::string euro = "\xE2\x82\xAC";       // two septets in 7-bit
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct {
        const char* what;
        std::string text;
        sms_alphabet alphabet;
        bool ref16;
        std::vector<size_t> part_bytes;
    } cases[] = {
        {"160 septets fit one", repeat("a", 160), sms_alphabet::gsm7, false, {160}},
        {"161 septets: 153 + 8", repeat("a", 161), sms_alphabet::gsm7, false, {153, 8}},
        {"16-bit reference: 152 + 9", repeat("a", 161), sms_alphabet::gsm7, true, {152, 9}},
        {"escape pair kept whole",
         repeat("a", 152) + euro + "b" + repeat("a", 8),
         sms_alphabet::gsm7,
         false,
         {152, 3 + 1 + 8}},
        {"70 units fit one", repeat("\xE4\xB8\xAD", 70), sms_alphabet::ucs2, false, {210}},
        {"71 units: 67 + 4", repeat("\xE4\xB8\xAD", 71), sms_alphabet::ucs2, false, {201, 12}},
        {"surrogate pair kept whole",
         repeat("x", 66) + emoji + repeat("x", 4),
         sms_alphabet::ucs2,
         false,
         {66, 4 + 4}},
        {"140 bytes fit one", repeat("z", 140), sms_alphabet::data8, false, {140}},
        {"141 bytes: 134 + 7", repeat("z", 141), sms_alphabet::data8, false, {134, 7}},
    };
    for (const auto& c : cases) {
        auto parts = split_text(c.text, c.alphabet, c.ref16);
        ASSERT_TRUE(parts) << c.what;
        std::vector<size_t> sizes;
        std::string joined;
        for (const auto& p : *parts) {
            sizes.push_back(p.size());
            joined += p;
        }
        EXPECT_EQ(sizes, c.part_bytes) << c.what;
        EXPECT_EQ(joined, c.text) << c.what;
    }
}

TEST(PduBuilder, RefusesWhatCannotBeEncoded) {
    sms_time t;
    sms_deliver m =
        message("+8613800100500", "+8613912345678", t, "\xE4\xB8\xAD");  // no GSM character
    EXPECT_FALSE(build_deliver_pdu(m));
    EXPECT_FALSE(gsm7_encodable(m.text));
    m.alphabet = sms_alphabet::ucs2;
    EXPECT_TRUE(build_deliver_pdu(m));
    m.text = "\xC3\x28";  // broken UTF-8
    EXPECT_FALSE(build_deliver_pdu(m));
    m.text = std::string(71, 'x');  // 142 octets in UCS-2
    EXPECT_FALSE(build_deliver_pdu(m));
    m.alphabet = sms_alphabet::gsm7;
    m.text = std::string(161, 'x');
    EXPECT_FALSE(build_deliver_pdu(m));
    m.text = "ok";
    m.sender = "TwelveLetter";  // alphanumeric senders hold at most 11 characters
    EXPECT_FALSE(build_deliver_pdu(m));
    m.sender = "+86abc";
    m.sender_kind = address_kind::international;
    EXPECT_FALSE(build_deliver_pdu(m));

    EXPECT_EQ(tpdu_length("0011000B916407281553F80000AA0AE8329BFD4697D9EC37"), 23);
    EXPECT_EQ(
        tpdu_length("07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07"),
        30);
    EXPECT_EQ(tpdu_length("0G"), -1);
    EXPECT_EQ(tpdu_length("050000"), -1);
}
