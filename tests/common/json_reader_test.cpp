// The JSON tokenizer's token layout and failures, unescaping, and the lookups'
// document order, section walks, capacity and depth limits.
#include "json_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct tokenized {
    ssize_t result;
    size_t count;
    std::vector<jr_token> tokens;
};

tokenized tokenize(const std::string& text, size_t capacity = 64) {
    tokenized t{0, 0, std::vector<jr_token>(capacity, jr_token{})};
    t.result = jr_tokenize(text.data(), text.size(), 0, t.tokens.data(), capacity, &t.count);
    return t;
}

// key_start, key_length, start, length, first_child, next_sibling, type
using row = std::vector<size_t>;
row fields(const jr_token& t) {
    return {t.key_start,
            t.key_length,
            t.start,
            t.length,
            t.first_child,
            t.next_sibling,
            static_cast<size_t>(t.type)};
}

}  // namespace

TEST(JsonReader, TokenLayout) {
    auto simple = tokenize(R"({"a":1})");
    EXPECT_EQ(simple.result, 7);
    ASSERT_EQ(simple.count, 2u);
    EXPECT_EQ(fields(simple.tokens[0]), (row{0, 0, 0, 7, 1, 0, JR_OBJECT}));
    EXPECT_EQ(fields(simple.tokens[1]), (row{2, 1, 5, 1, 0, 0, JR_PRIMITIVE}));

    auto nested = tokenize(R"({"a":{"b":2,"c":"x"},"d":[1,{"e":3}]})");
    ASSERT_EQ(nested.count, 8u);
    const std::vector<std::pair<int32_t, std::pair<size_t, size_t>>> want = {
        {JR_OBJECT, {1, 0}}, {JR_OBJECT, {2, 4}},    {JR_PRIMITIVE, {0, 3}}, {JR_STRING, {0, 0}},
        {JR_ARRAY, {5, 0}},  {JR_PRIMITIVE, {0, 6}}, {JR_OBJECT, {7, 0}},    {JR_PRIMITIVE, {0, 0}},
    };
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(nested.tokens[i].type, want[i].first) << i;
        EXPECT_EQ(nested.tokens[i].first_child, want[i].second.first) << i;
        EXPECT_EQ(nested.tokens[i].next_sibling, want[i].second.second) << i;
    }
    EXPECT_EQ(nested.tokens[4].start, 0u);
    EXPECT_EQ(nested.tokens[4].length, 2u);
    EXPECT_EQ(nested.tokens[5].key_start, 0u);

    for (const char* empty : {"{}", "[]", "[ ]"}) {
        auto e = tokenize(empty);
        EXPECT_EQ(e.count, 1u) << empty;
        EXPECT_EQ(e.tokens[0].first_child, 0u) << empty;
    }

    auto trailing = tokenize(R"({"a":1,})");
    EXPECT_GT(trailing.result, 0);
    EXPECT_EQ(trailing.tokens[1].next_sibling, 0u);  // no link out of the object

    auto escaped = tokenize(R"({"a":"q\"z"})");
    EXPECT_EQ(escaped.tokens[1].length, 4u);

    auto garbage = tokenize(R"({"a":1}garbage)");
    EXPECT_EQ(garbage.result, 7);
    EXPECT_EQ(tokenize("  \r\n\t[1]").result, 8);
    EXPECT_EQ(tokenize("true ").count, 1u);
}

TEST(JsonReader, MalformedAndAcceptedTexts) {
    const char* malformed[] = {
        "",
        "   ",
        "true",
        "[1,]",
        "{,}",
        R"({"a":1,,"b":2})",
        R"({"a":1 "b":2})",
        "{a:1}",
        R"({"a":"bad\q"})",
        R"({"a":"\u12"})",
        R"({"a":"x)",
        R"({"a":1)",
        "[+1]",
        "[-]",
        "[1.2.3]",
        "[1e5e]",
        "[1-2]",
        "[0x1F]",
        "[tru]",
        "[nul ]",
        "\x0b[1]",
        "x",
    };
    for (const char* text : malformed) EXPECT_EQ(tokenize(text).result, -1) << text;
    const char* accepted[] = {"[-1.5e+3]", "[.5]",
                              "[5.]",      "[1.e5]",
                              "[007]",     "[1e]",
                              "[1e+]",     "[true,false,null]",
                              "[1] ",      R"({"a":"\u00e9\/"})"};
    for (const char* text : accepted) EXPECT_GT(tokenize(text).result, 0) << text;
}

TEST(JsonReader, CapacityCountsEveryValue) {
    auto t = tokenize("[1,2,3,4,5]", 3);
    EXPECT_EQ(t.result, 11);
    EXPECT_EQ(t.count, 6u);
    EXPECT_EQ(t.tokens[0].length, 5u);
    EXPECT_EQ(t.tokens[2].next_sibling, 3u);  // links may name tokens that found no room

    // A member past the capacity is not found by a lookup.
    std::string text = "{";
    for (int i = 0; i < 200; i++)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"last\":\"x\"}";
    int v = 0;
    EXPECT_EQ(jr_find_int(text.c_str(), "k5", -1, &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(jr_find_int(text.c_str(), "k150", -1, &v), 0);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(jr_find_section_int(("{\"s\":" + text + "}").c_str(), "s", "k200", -1, &v), 0);
}

TEST(JsonReader, DeepNestingFailsCleanly) {
    std::string deep(100000, '[');
    EXPECT_EQ(tokenize(deep).result, -1);
    std::string closed = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(tokenize(closed).result, -1);
    EXPECT_EQ(jr_find_string(("{\"a\":" + closed + "}").c_str(), "a"), std::nullopt);

    // Nesting up to the limit still parses.
    std::string ok = std::string(JR_MAX_DEPTH, '[') + std::string(JR_MAX_DEPTH, ']');
    EXPECT_GT(tokenize(ok, 256).result, 0);
    std::string over = "[" + ok + "]";
    EXPECT_EQ(tokenize(over, 256).result, -1);
}

TEST(JsonReader, Unescape) {
    auto un = [](const std::string& raw, size_t cap = 64) {
        std::string out(cap, '\0');
        out.resize(jr_unescape(out.data(), cap, raw.data(), raw.size()));
        return out;
    };
    EXPECT_EQ(un(R"(x\u0041y\n)"), "xAy\n");
    // Escapes give characters in UTF-8, as json.dumps and JSON.stringify
    // write any text that is not ASCII.
    EXPECT_EQ(un(R"(\u00e9)"), "\u00e9");
    EXPECT_EQ(un(R"(\u4f60\u597D)"), "你好");
    EXPECT_EQ(un(R"(\u0000)"), std::string(1, '\0'));
    EXPECT_EQ(un(R"(\ud83d\ude00!)"), "\U0001F600!");  // a surrogate pair is one character
    // A surrogate that is not half of a pair stands for nothing: U+FFFD.
    EXPECT_EQ(un(R"(\ud83dx)"), "\uFFFDx");
    EXPECT_EQ(un(R"(\ude00\ud83d)"), "\uFFFD\uFFFD");
    EXPECT_EQ(un(R"(\ud83d\u0041)"), "\uFFFDA");
    EXPECT_EQ(un(R"(\ud83d\ud83d\ude00)"), "\uFFFD\U0001F600");
    // A character that does not fit is left out whole, never cut in half.
    EXPECT_EQ(un(R"(a\u4f60)", 3), "a");
    EXPECT_EQ(un(R"(a\ud83d\ude00)", 4), "a");
    EXPECT_EQ(un(R"(\"\\\/\b\f\r\t)"), "\"\\/\b\f\r\t");
    EXPECT_EQ(un(R"(a\)"), "a\\");   // a final backslash is copied
    EXPECT_EQ(un(R"(\u12)"), "12");  // too short: backslash and u dropped
    EXPECT_EQ(un(R"(a\qb)"), "ab");  // unknown escape drops both bytes
    EXPECT_EQ(un("abcdef", 3), "abc");
    EXPECT_EQ(un("", 3), "");
    EXPECT_EQ(un("abc", 0), "");
}

TEST(JsonReader, Lookups) {
    EXPECT_EQ(jr_find_string(R"({"a":{"k":"in-a"},"k":"top"})", "k"), "in-a");
    EXPECT_EQ(jr_find_string(R"({"k":{"x":1},"k":"second"})", "k"), "second");
    EXPECT_EQ(jr_find_string(R"({"k":"a\nb\u0041"})", "k"), "a\nbA");
    EXPECT_EQ(jr_find_raw(R"({"k":"a\nb"})", "k"), R"(a\nb)");
    EXPECT_EQ(jr_find_string(R"({"t":true})", "t"), "true");
    EXPECT_EQ(jr_find_string(R"({"l":[{"k":"in-array"}]})", "k"), "in-array");
    EXPECT_EQ(jr_find_string(R"({"a\"b":"q"})", "a\"b"), "q");
    EXPECT_EQ(jr_find_string(R"({"a\u0062":"esc"})", "ab"), "esc");
    EXPECT_EQ(jr_find_string(R"({"\u952e":"\u4f60\u597d\ud83d\ude00"})", "键"), "你好\U0001F600");
    EXPECT_EQ(jr_find_string(R"({"K":"x"})", "k"), std::nullopt);
    EXPECT_EQ(jr_find_string(R"({"":"x"})", ""), std::nullopt);
    EXPECT_EQ(jr_find_string(R"({"k":"x")", "k"), std::nullopt);  // malformed
    EXPECT_EQ(jr_find_string(nullptr, "k"), std::nullopt);
    EXPECT_EQ(jr_find_string("[\"k\"]", "k"), std::nullopt);  // the outermost value is no candidate

    // Keys are cut to JR_KEY_MAX bytes before comparing.
    std::string long_key(300, 'k');
    std::string text = "{\"" + long_key + "\":\"v\"}";
    EXPECT_EQ(jr_find_string(text.c_str(), long_key.c_str()), std::nullopt);
    EXPECT_EQ(jr_find_string(text.c_str(), long_key.substr(0, JR_KEY_MAX).c_str()), "v");

    struct int_case {
        const char* text;
        const char* key;
        int found;
        int value;
    };
    const std::string zeros66 = "{\"n\":" + std::string(66, '0') + "5}";
    const std::string zeros62 = "{\"n\":" + std::string(62, '0') + "5}";
    const int_case ints[] = {
        {R"({"p":"s","p":4})", "p", 1, 4},
        {R"({"p":true})", "p", 1, 0},
        {R"({"p":12.9})", "p", 1, 12},
        {R"({"p":1e5})", "p", 1, 1},
        {R"({"p":-42})", "p", 1, -42},
        {R"({"p":"7"})", "p", 0, -1},
        {R"({"p":99999999999})", "p", 1, 2147483647},
        {zeros66.c_str(), "n", 1, 0},
        {zeros62.c_str(), "n", 1, 5},
        {"not json", "p", 0, -1},
    };
    for (const auto& c : ints) {
        int v = 12345;
        EXPECT_EQ(jr_find_int(c.text, c.key, -1, &v), c.found) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    EXPECT_EQ(jr_find_int(R"({"p":1})", "p", 0, nullptr), 0);
}

TEST(JsonReader, SectionLookups) {
    const char* two = R"({"x":{"p":1},"x":{"q":2}})";
    int v = 0;
    EXPECT_EQ(jr_find_section_int(two, "x", "q", -1, &v), 1);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(jr_find_section_int(two, "x", "p", -1, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(jr_find_section_int(two, "x", "r", -1, &v), 0);
    EXPECT_EQ(v, -1);

    const char* config = R"({"WEBSOCKET":{"HOST":"0.0.0.0","PORT":"8765","inner":{"PORT":9}},
                              "HTTP":{"PORT":8001},"PORT":1})";
    EXPECT_EQ(jr_find_section_string(config, "WEBSOCKET", "HOST"), "0.0.0.0");
    EXPECT_EQ(jr_find_section_int(config, "WEBSOCKET", "PORT", 7, &v),
              0);  // a string does not qualify
    EXPECT_EQ(v, 7);
    EXPECT_EQ(jr_find_section_int(config, "HTTP", "PORT", 7, &v), 1);
    EXPECT_EQ(v, 8001);
    EXPECT_EQ(jr_find_section_int(config, "inner", "PORT", 7, &v), 1);  // sections at any depth
    EXPECT_EQ(v, 9);

    EXPECT_EQ(jr_find_section_string(R"({"s":["k","v"],"k":"x"})", "s", "k"), std::nullopt);
    // Only direct members count: a nested object's member is not the section's.
    EXPECT_EQ(jr_find_section_string(R"({"s":{"o":{"k":"deep"}}})", "s", "k"), std::nullopt);
    // Arrays of strings: other kinds passed over, only a section's direct member.
    const char* lists = R"({"s":{"o":{"l":["deep"]},"l":["a\/b",1,null,["x"],"",{"k":"v"},"z"]},
                           "l":["top"]})";
    EXPECT_EQ(jr_find_section_strings(lists, "s", "l"), (std::vector<std::string>{"a/b", "", "z"}));
    EXPECT_EQ(jr_find_section_strings(lists, "o", "l"), (std::vector<std::string>{"deep"}));
    EXPECT_TRUE(jr_find_section_strings(R"({"s":{"l":"not a list"}})", "s", "l").empty());
    EXPECT_TRUE(jr_find_section_strings(lists, "t", "l").empty());
    EXPECT_TRUE(jr_find_section_strings("[", "s", "l").empty());

    // A comma before the closing brace is tolerated, and links nothing past
    // the section: the outer member is not the section's.
    EXPECT_EQ(jr_find_section_string(R"({"x":{"a":1,},"b":2})", "x", "b"), std::nullopt);
    EXPECT_EQ(jr_find_section_string(R"({"x":{"a":1,},"b":2})", "x", "a"), "1");
}

TEST(JsonReader, DocumentsAreParsedStrictlyAndInFull) {
    struct refused {
        std::string text;
        size_t line, column;
        const char* what;
    };
    const refused cases[] = {
        {"{\"A\": [\"x\",\n  \"y\",\n]}", 2, 6, "多余的逗号"},
        {"{\"a\": 1,}", 1, 8, "多余的逗号"},
        {"{\"a\": 1", 1, 8, "文件意外结束"},
        {"{\"a\": 1} x", 1, 10, "值之后有多余的内容"},
        {"{\"a\" 1}", 1, 6, "此处应为冒号"},
        {"{\"a\": 1 \"b\": 2}", 1, 9, "此处应为逗号或 }"},
        {"{a: 1}", 1, 2, "此处应为带引号的名称"},
        {"{\"a\": 01}", 1, 7, "无效的数字"},
        {"{\"a\": .5}", 1, 7, "意外的字符"},
        {"{\"a\": 1.}", 1, 7, "无效的数字"},
        {"{\"a\": +1}", 1, 7, "意外的字符"},
        {"{\"a\": tru}", 1, 7, "意外的字符"},
        {"{\"a\": \"x\ty\"}", 1, 9, "字符串中有控制字符"},
        {"{\"a\": \"\\x\"}", 1, 8, "无效的转义"},
        {"{\"a\": \"\xff\"}", 1, 8, "无效的UTF-8编码"},
        {"{\"a\": \"\xc0\xaf\"}", 1, 8, "无效的UTF-8编码"},      // overlong "/"
        {"{\"a\": \"\xed\xa0\x80\"}", 1, 8, "无效的UTF-8编码"},  // a surrogate
        // Columns count characters: two Chinese ones before the fault.
        {"{\"名字\": x}", 1, 8, "意外的字符"},
        {"\xEF\xBB\xBF", 1, 1, "文件意外结束"},
        {"", 1, 1, "文件意外结束"},
        {std::string(JR_MAX_DEPTH + 1, '['), 1, JR_MAX_DEPTH + 1, "嵌套过深"},
    };
    for (const refused& c : cases) {
        jr_document doc;
        jr_error error;
        EXPECT_FALSE(jr_parse_document(c.text, &doc, &error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_EQ(error.column, c.column) << c.text;
        EXPECT_STREQ(error.what, c.what) << c.text;
    }

    // A byte-order mark is skipped, and far more values than any lookup's
    // capacity all get their tokens.
    std::string list = "\xEF\xBB\xBF{\"L\":[";
    for (int i = 0; i < 1000; i++) list += "\"o" + std::to_string(i) + "\",";
    list += "\"last\"],\"K\":\"\\u4f60\",\"N\":-12,\"T\":true}";
    jr_document doc;
    jr_error error;
    ASSERT_TRUE(jr_parse_document(list, &doc, &error)) << error.what;
    ASSERT_EQ(doc.tokens.size(), 1006U);
    EXPECT_EQ(doc.text.compare(0, 1, "{"), 0);
    const jr_token& k = doc.tokens[1003];
    EXPECT_EQ(jr_key(doc, k), "K");
    EXPECT_EQ(jr_string(doc, k), "你");
    EXPECT_EQ(jr_int(doc, doc.tokens[1004]), -12);
    EXPECT_TRUE(jr_is_word(doc, doc.tokens[1005], "true"));
    EXPECT_FALSE(jr_is_word(doc, doc.tokens[1004], "true"));

    // A bare literal is a whole document too.
    ASSERT_TRUE(jr_parse_document("null", &doc, &error));
    EXPECT_TRUE(jr_is_word(doc, doc.tokens[0], "null"));

    // Numbers in 32 and 64 bits, each saturating at its own limits.
    ASSERT_TRUE(jr_parse_document(
        "[259200123456,-4,9223372036854775807,9223372036854775808,-99999999999999999999]", &doc,
        &error));
    const std::vector<int64_t> longs = {259200123456, -4, INT64_MAX, INT64_MAX, -INT64_MAX};
    const std::vector<int> ints = {INT_MAX, -4, INT_MAX, INT_MAX, INT_MIN};
    for (size_t i = 0; i < longs.size(); i++) {
        EXPECT_EQ(jr_long(doc, doc.tokens[i + 1]), longs[i]) << i;
        EXPECT_EQ(jr_int(doc, doc.tokens[i + 1]), ints[i]) << i;
    }
}
