// JSON string escaping: each writer's rules byte for byte, the byte budget,
// and that whatever the text holds the result is a string a strict reader
// takes, reading back as the text with its bad bytes repaired.
#include "json_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "json_reader.h"
#include "utf8.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// The escaped text parsed strictly as a JSON string; its value, or nothing.
std::optional<std::string> read_back(const std::string& escaped) {
    jr_document doc;
    jr_error error;
    if (!jr_parse_document("\"" + escaped + "\"", &doc, &error)) return std::nullopt;
    return jr_string(doc, doc.tokens[0]);
}

}  // namespace

TEST(JsonEscape, EachRuleChangesOneForm) {
    const std::string text = std::string("a\"b\\c/d\n\r\t\b\f\x01\x1f\x7f", 15) + "中😀";
    const std::string tail = "\\u0001\\u001F\x7f中😀";
    const std::string lower_tail = "\\u0001\\u001f\x7f中😀";
    struct {
        json_escape_rules rules;
        std::string out;
    } cases[] = {
        {{}, "a\\\"b\\\\c/d\\n\\r\\t\\b\\f" + tail},
        {{true, true, false}, "a\\\"b\\\\c\\/d\\n\\r\\t\\b\\f" + tail},
        {{false, false, false}, "a\\\"b\\\\c/d\\n\\r\\t\\u0008\\u000C" + tail},
        {{false, true, true}, "a\\\"b\\\\c/d\\n\\r\\t\\b\\f" + lower_tail},
        {{false, false, true}, "a\\\"b\\\\c/d\\n\\r\\t\\u0008\\u000c" + lower_tail},
    };
    for (const auto& c : cases) EXPECT_EQ(json_escape(text, c.rules), c.out);
    EXPECT_EQ(json_escape(std::string(1, '\0')), "\\u0000");
}

// A byte that starts no UTF-8 character (utf8_decode) becomes U+FFFD; above
// all a lead byte never takes a quote or backslash after it along.
TEST(JsonEscape, BadBytesBecomeReplacements) {
    struct {
        std::string text;
        std::string out;
    } cases[] = {
        {"caf\xE9\"", "caf" + kReplacement + "\\\""},
        {"\xF0\\", kReplacement + "\\\\"},
        {"\xE4\xB8\n", kReplacement + kReplacement + "\\n"},
        {"\xC0\xAF", kReplacement + kReplacement},  // overlong "/"
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"\x80z", kReplacement + "z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_escape(c.text), c.out) << testing::PrintToString(c.text);
    }
}

TEST(JsonEscape, PiecesThatDoNotFitAreLeftOut) {
    EXPECT_EQ(json_escape("ab\"c", {}, 3), "abc");
    EXPECT_EQ(json_escape("a中b", {}, 3), "ab");
    EXPECT_EQ(json_escape("a\xE9z", {}, 3), "az");
    EXPECT_EQ(json_escape("a\xE9z", {}, 4), "a" + kReplacement);
    EXPECT_EQ(json_escape("abc", {}, 0), "");
}

// Every lead byte, every control byte and every breaking byte after them,
// under every rule set: the result is always a valid JSON string whose value
// is the repaired text.
TEST(JsonEscape, AlwaysAStrictJsonString) {
    const std::string breakers[] = {"\"", "\\", "\n", "\x80", "\xBF", "a", ""};
    for (int flags = 0; flags < 8; flags++) {
        json_escape_rules rules{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
        for (int b = 0; b < 256; b++) {
            for (const std::string& after : breakers) {
                const std::string text = "x" + std::string(1, static_cast<char>(b)) + after;
                std::optional<std::string> value = read_back(json_escape(text, rules));
                ASSERT_TRUE(value) << flags << " " << testing::PrintToString(text);
                EXPECT_EQ(*value, utf8_repair(text)) << testing::PrintToString(text);
            }
        }
    }
}
