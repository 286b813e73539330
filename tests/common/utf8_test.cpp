// UTF-8: the one strictness of the decoder, the repair built on it, and the
// cut rule of every fixed-capacity text (never half a character).
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Cut, NeverEndsInsideACharacter) {
    struct {
        std::string text;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"ab中", 3, "ab"},  // 中 is E4 B8 AD: cut after E4
        {"ab中", 4, "ab"},  // cut after E4 B8
        {"ab中", 5, "ab中"},
        {"a😀", 4, "a"},                  // four-byte character, three kept
        {"a\xB8\xAD\xADz", 2, "a\xB8"},  // not UTF-8: plain cut
    };
    for (auto& c : cases) {
        std::string t = c.text;
        utf8_cut(t, c.max);
        EXPECT_EQ(t, c.out) << c.text << " / " << c.max;
    }
}

// Only a well-formed character is stepped back over: a whole "é" followed by
// a stray continuation byte stays, and a lead byte whose sequence is broken
// is cut plainly.
TEST(Utf8Cut, StepsBackOnlyOverWellFormedCharacters) {
    struct {
        std::string text;
        size_t max;
        size_t kept;
    } cases[] = {
        {"\xC3\xA9\x80\x80", 3, 3},  // é, then stray bytes
        {"\xC3\xA9\x80", 2, 2},      // é whole
        {"a\xE4\xB8z", 2, 2},        // E4 B8 is no character: cut where asked
        {"a\xC0\x80", 2, 2},         // overlong
        {"a\xED\xA0\x80", 3, 3},     // surrogate
        {"\xF0\x9F\x98\x80", 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(utf8_cut_length(c.text, c.max), c.kept) << c.text << " / " << c.max;
    }
}

TEST(Utf8Decode, OneStrictness) {
    struct {
        std::string bytes;
        size_t length;  // 0: starts no character
        uint32_t cp;
    } cases[] = {
        {"A", 1, 'A'},
        {std::string(1, '\0'), 1, 0},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xE4\xB8\xAD", 3, 0x4E2D},
        // What is not a character.
        {"", 0, 0},
        {"\x80", 0, 0},  // stray continuation
        {"\xBF", 0, 0},
        {"\xE9\"", 0, 0},            // Latin-1 é before a quote
        {"\xC0\x80", 0, 0},          // overlong NUL
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte
        {"\xED\xA0\x80", 0, 0},      // high surrogate
        {"\xED\xBF\xBF", 0, 0},      // low surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xFF", 0, 0},
        {"\xE4\xB8", 0, 0},  // cut short
        {"\xF0\x9F\x98", 0, 0},
        {"\xE4\x41\xAD", 0, 0},  // broken by an ASCII byte
    };
    for (const auto& c : cases) {
        uint32_t cp = 0xDEAD;
        EXPECT_EQ(utf8_decode(c.bytes, &cp), c.length) << testing::PrintToString(c.bytes);
        if (c.length > 0) {
            EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
        }
        EXPECT_EQ(utf8_valid(c.bytes), c.length == c.bytes.size())
            << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(utf8_decode("中rest"), 3u);  // the first character only

    // Every code point the encoder writes decodes back to itself.
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x1000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string text;
        utf8_append(text, cp);
        uint32_t back = 0;
        ASSERT_EQ(utf8_decode(text, &back), text.size()) << cp;
        ASSERT_EQ(back, cp);
    }
}

// One U+FFFD per byte that starts no character; well-formed text unchanged.
TEST(Utf8Repair, EachBadByteBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"中文 ✓ 😀", "中文 ✓ 😀"},
        {"", ""},
        {"caf\xE9\"", "caf" + r + "\""},
        {"\xE4\xB8", r + r},
        {"\xC0\x80", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"a\xFF"
         "b\xC3\xA9",
         "a" + r + "b\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_repair(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(utf8_valid(utf8_repair(c.in)));
    }
}
