// The JSON writer: escapes, number formats, and the exact cut at the budget.
#include "json_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

namespace {

// Runs build on a buffer of `size` bytes started the documented way, returns the
// text; the terminator must stand at the returned position.
std::string write_doc(size_t size, const std::function<char*(char*, size_t*)>& build,
                      size_t* left = nullptr) {
    std::string buf(size + 8, '#');  // guard bytes past the end must stay untouched
    size_t remaining = size - 1;
    char* end = build(buf.data(), &remaining);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "wrote past the buffer";
    if (left) *left = remaining;
    return std::string(buf.data(), static_cast<size_t>(end - buf.data()));
}

std::string one_string(const char* value, uint32_t max = JW_WHOLE, size_t size = 256) {
    return write_doc(size, [&](char* p, size_t* r) {
        p = jw_object_begin(p, nullptr, r);
        p = jw_string(p, "k", value, max, r);
        p = jw_object_end(p, r);
        return jw_finish(p, r);
    });
}

}  // namespace

TEST(JsonWriter, DocumentShape) {
    std::string doc = write_doc(256, [](char* p, size_t* r) {
        p = jw_object_begin(p, nullptr, r);
        p = jw_string(p, "a", "x", JW_WHOLE, r);
        p = jw_int(p, "n", 5, r);
        p = jw_array_begin(p, "l", r);
        p = jw_int(p, nullptr, 1, r);
        p = jw_int(p, nullptr, 2, r);
        p = jw_array_end(p, r);
        p = jw_object_begin(p, "o", r);
        p = jw_object_end(p, r);
        p = jw_array_begin(p, "e", r);
        p = jw_array_end(p, r);
        p = jw_bool(p, "t", 7, r);
        p = jw_bool(p, "f", 0, r);
        p = jw_null(p, "z", r);
        p = jw_object_end(p, r);
        return jw_finish(p, r);
    });
    EXPECT_EQ(doc, R"({"a":"x","n":5,"l":[1,2],"o":{},"e":[],"t":true,"f":false,"z":null})");

    EXPECT_EQ(write_doc(16,
                        [](char* p, size_t* r) {
                            p = jw_object_begin(p, nullptr, r);
                            return jw_finish(jw_object_end(p, r), r);
                        }),
              "{}");
    // jw_finish on text that does not end in a comma changes nothing.
    EXPECT_EQ(write_doc(16, [](char* p,
                               size_t* r) { return jw_finish(jw_object_begin(p, nullptr, r), r); }),
              "{");
    // Names are written unescaped, as given.
    EXPECT_EQ(
        write_doc(32, [](char* p, size_t* r) { return jw_finish(jw_null(p, "na\"me", r), r); }),
        "\"na\"me\":null");
}

TEST(JsonWriter, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("a\x01"
                     "b"),
         R"(a\u0001b)"},
        {"/", R"(\/)"},
        {"\t", R"(\t)"},
        {"\r\n", R"(\r\n)"},
        {"\b\f", R"(\b\f)"},
        {"\"\\", R"(\"\\)"},
        {"\x1f", R"(\u001F)"},
        {"\x7f", "\x7f"},
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // UTF-8 passes through
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(one_string(in.c_str()), "{\"k\":\"" + out + "\"}") << in;
    }
    EXPECT_EQ(one_string("abcdef", 3), R"({"k":"abc"})");
    EXPECT_EQ(one_string("abcdef", 0), R"({"k":""})");
}

TEST(JsonWriter, NumberFormats) {
    auto num = [](const std::function<char*(char*, size_t*)>& w) {
        return write_doc(64, [&](char* p, size_t* r) { return jw_finish(w(p, r), r); });
    };
    EXPECT_EQ(num([](char* p, size_t* r) { return jw_uint(p, nullptr, UINT_MAX, r); }),
              "4294967295");
    EXPECT_EQ(num([](char* p, size_t* r) { return jw_ulong(p, nullptr, UINT64_MAX, r); }),
              "18446744073709551615");
    EXPECT_EQ(num([](char* p, size_t* r) { return jw_long(p, "l", INT64_MIN, r); }),
              "\"l\":-9223372036854775808");
    EXPECT_EQ(num([](char* p, size_t* r) { return jw_llong(p, nullptr, -5LL, r); }), "-5");
    EXPECT_EQ(num([](char* p, size_t* r) { return jw_int(p, nullptr, INT_MIN, r); }),
              "-2147483648");
    EXPECT_EQ(num([](char* p, size_t* r) { return jw_double(p, nullptr, 0.1, r); }), "0.1");
    EXPECT_EQ(num([](char* p, size_t* r) { return jw_double(p, nullptr, 1e20, r); }), "1e+20");
}

TEST(JsonWriter, CutAtBudget) {
    size_t left = 99;
    // An escape that does not fit whole is cut where the space ends.
    EXPECT_EQ(write_doc(
                  11,
                  [](char* p, size_t* r) {
                      p = jw_object_begin(p, nullptr, r);
                      return jw_string(p, "k", "v\x01w", JW_WHOLE, r);
                  },
                  &left),
              R"({"k":"v\u0)");
    EXPECT_EQ(left, 0u);

    // A number that does not fit keeps remaining - 1 characters and no comma.
    EXPECT_EQ(write_doc(
                  8,
                  [](char* p, size_t* r) {
                      p = jw_object_begin(p, nullptr, r);
                      return jw_int(p, "n", 1234567, r);
                  },
                  &left),
              R"({"n":1)");
    EXPECT_EQ(left, 0u);

    // A container whose last piece ended in a comma still gets its bracket.
    EXPECT_EQ(write_doc(9,
                        [](char* p, size_t* r) {
                            p = jw_object_begin(p, nullptr, r);
                            p = jw_int(p, "n", 12, r);  // {"n":12, fills the budget of 8
                            p = jw_object_end(p, r);
                            return jw_finish(p, r);
                        }),
              R"({"n":12})");

    // Every small budget: the text stays inside the buffer, terminated (the
    // guard bytes and the terminator are checked by write_doc).
    auto build = [](char* p, size_t* r) {
        p = jw_object_begin(p, nullptr, r);
        p = jw_string(p, "msg", "a\"b\x02", JW_WHOLE, r);
        p = jw_ulong(p, "id", 123456789, r);
        p = jw_array_begin(p, "l", r);
        p = jw_bool(p, nullptr, 1, r);
        p = jw_array_end(p, r);
        return p;
    };
    std::string full = write_doc(256, build);
    for (size_t size = 2; size < full.size() + 2; size++) {
        std::string part = write_doc(size, build);
        EXPECT_LE(part.size(), size - 1);
    }
}
