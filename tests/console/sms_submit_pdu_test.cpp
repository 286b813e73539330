// The sender's encoding, pure: semi-octets, UCS-2, the SMS-SUBMIT layout and
// its length, the split into linked parts and their limits.
#include "sms_submit_pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string repeat(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) out += unit;
    return out;
}

TEST(SemiOctets, DigitsArePaddedAndSwapped) {
    struct {
        std::string number, encoded;
    } cases[] = {
        {"+8613912345678", "683119325476F8"},  // 13 digits: filler before the last digit
        {"8613800100500", "683108100005F0"},
        {"12345678", "21436587"},
        {"1", "F1"},
        {"", ""},
        {"+", ""},
        {"abc", ""},
        {"+86 139-1234 5678", "683119325476F8"},
        {repeat("1234567890", 4), repeat("2143658709", 3) + "F1"},  // kept: 31 digits
    };
    for (const auto& c : cases) EXPECT_EQ(encode_semi_octets(c.number), c.encoded) << c.number;
}

// Malformed input gets the one rule of every program: each byte that starts
// no well-formed character becomes one U+FFFD.
TEST(Ucs2Hex, EveryCharacterIsOneUnitASurrogatePairOrTheReplacement) {
    struct {
        const char* what;
        std::string text, hex;
    } cases[] = {
        {"ASCII", "Hi!", "004800690021"},
        {"two-byte", "\xC3\xA9", "00E9"},
        {"Chinese", "中文", "4E2D6587"},
        {"emoji", "😀", "D83DDE00"},
        {"emoji between letters", "a😀b", "0061D83DDE000062"},
        {"last code point", "\xF4\x8F\xBF\xBF", "DBFFDFFF"},
        {"past the last code point", "\xF4\x90\x80\x80", "FFFDFFFDFFFDFFFD"},
        {"overlong four-byte form", "\xF0\x80\x80\x80", "FFFDFFFDFFFDFFFD"},
        {"surrogate written as three bytes", "\xED\xA0\x80", "FFFDFFFDFFFD"},
        {"overlong NUL", "\xC0\x80", "FFFDFFFD"},
        {"lone continuation",
         "\x80"
         "A",
         "FFFD0041"},
        {"cut two-byte at the end", "A\xC3", "0041FFFD"},
        {"cut three-byte",
         "\xE4\xB8"
         "A",
         "FFFDFFFD0041"},
        {"cut four-byte",
         "\xF0\x9F\x98"
         "A",
         "FFFDFFFDFFFD0041"},
        {"invalid lead", "\xFF\xF8", "FFFDFFFD"},
        {"highest BMP", "\xEF\xBF\xBF", "FFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_ucs2_hex(c.text), c.hex) << c.what;
}

TEST(SubmitPdu, LayoutAndAnnouncedLength) {
    struct {
        const char* what;
        std::string smsc, dest, text, hex;
        int tpdu_length;
    } cases[] = {
        {"international numbers", "+8613800100500", "+8613912345678", "Hi",
         "0891683108100005F011000D91683119325476F80008a70400480069", 19},
        {"SMSC without digits", "smsc", "10086", "中", "0191110005910180F60008a7024E2D", 13},
        {"empty text", "+8613800100500", "10086", "", "0891683108100005F0110005910180F60008a700",
         11},
        {"number longer than 31 digits", "1", repeat("1234567890", 4), "A",
         "0291F111001F91" + repeat("2143658709", 3) + "F10008a7020041", 26},
    };
    for (const auto& c : cases) {
        auto pdu = build_submit_pdu(c.smsc, c.dest, c.text);
        ASSERT_TRUE(pdu.has_value()) << c.what;
        EXPECT_EQ(pdu->hex, c.hex) << c.what;
        EXPECT_EQ(pdu->tpdu_length, c.tpdu_length) << c.what;
    }
}

TEST(SplitUnits, PartsOfAtMost67UnitsAndNoPairCut) {
    auto text_units = [](size_t n) { return std::vector<uint16_t>(n, 'a'); };
    struct {
        const char* what;
        std::vector<uint16_t> units;
        std::vector<size_t> parts;
    } cases[] = {
        {"empty", {}, {}},
        {"fits one", text_units(70), {70}},
        {"one over", text_units(71), {67, 4}},
        {"two full parts", text_units(134), {67, 67}},
        {"255 letters", text_units(255), {67, 67, 67, 54}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_sms_units(c.units), c.parts) << c.what;

    // An emoji whose high half would end the first part moves to the next.
    std::vector<uint16_t> units = encode_ucs2_units(repeat("a", 66) + "😀" + repeat("中", 10));
    ASSERT_EQ(units.size(), 78u);
    EXPECT_EQ(split_sms_units(units), (std::vector<size_t>{66, 12}));
    // The same emoji one unit earlier fits whole.
    units = encode_ucs2_units(repeat("a", 65) + "😀" + repeat("中", 10));
    EXPECT_EQ(split_sms_units(units), (std::vector<size_t>{67, 10}));
    // An emoji in a 70-unit text still fits one message.
    EXPECT_EQ(split_sms_units(encode_ucs2_units(repeat("a", 68) + "😀")), std::vector<size_t>{70});
}

TEST(SubmitPdus, SingleKeepsItsLayoutPartsCarryTheHeader) {
    const std::string smsc = "+8613800100500";
    const std::string dest = "+8613912345678";
    auto single = build_submit_pdus(smsc, dest, repeat("a", 70), 9);
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ(single->front().hex, build_submit_pdu(smsc, dest, repeat("a", 70))->hex);

    auto parts = build_submit_pdus(smsc, dest, repeat("a", 67) + "bcde", 0xA5);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    const std::string head =
        "0891683108100005F0"
        "5100"
        "0D91683119325476F8"
        "0008a7";
    EXPECT_EQ((*parts)[0].hex, head + "8C" + "050003A50201" + repeat("0061", 67));
    EXPECT_EQ((*parts)[1].hex, head + "0E" + "050003A50202" + "0062006300640065");
    EXPECT_EQ((*parts)[0].tpdu_length, 15 + 140);
    EXPECT_EQ((*parts)[1].tpdu_length, 15 + 14);
}

// Up to ten parts go out; one unit more refuses the whole text, counted the
// way the parts are cut, so emoji on the boundaries take room.
TEST(SubmitPdus, TenPartsAtMost) {
    struct {
        const char* what;
        std::string text;
        size_t parts;  // 0: refused
    } cases[] = {
        {"670 letters", repeat("a", 670), 10},
        {"671 letters", repeat("a", 671), 0},
        {"670 units of Chinese and letters", repeat("中", 335) + repeat("b", 335), 10},
        {"330 emoji, 33 a part", repeat("😀", 330), 10},
        {"335 emoji, 670 units but 11 parts", repeat("😀", 335), 0},
        {"far past the limit", repeat("长", 100000), 0},
    };
    for (const auto& c : cases) {
        auto pdus = build_submit_pdus("+8613800100500", "+8613912345678", c.text, 7);
        EXPECT_EQ(pdus ? pdus->size() : 0, c.parts) << c.what;
    }
}

TEST(SubmitPdu, UserDataLengthMustFitItsOctet) {
    // 127 ASCII letters are 254 octets: sent, and left to the modem to refuse.
    auto pdu = build_submit_pdu("+8613800100500", "+8613912345678", std::string(127, 'a'));
    ASSERT_TRUE(pdu.has_value());
    EXPECT_EQ(pdu->hex.substr(46, 2), "FE");
    EXPECT_EQ(pdu->hex.size(), 48u + 127 * 4);
    EXPECT_EQ(pdu->tpdu_length, static_cast<int>(pdu->hex.size() - 18) / 2);
    // 128 would need a length of 256, which one octet cannot hold.
    EXPECT_FALSE(build_submit_pdu("+8613800100500", "+8613912345678", std::string(128, 'a')));
    // 85 Chinese characters (255 bytes of text) are 170 octets.
    EXPECT_TRUE(build_submit_pdu("1", "2", repeat("中", 85)));
}

}  // namespace
