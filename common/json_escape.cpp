#include "json_escape.h"

#include <cstring>

#include "hex.h"
#include "utf8.h"

namespace {

// The two-byte escape of c, or 0 when it has none under rules.
char short_escape(unsigned char c, const json_escape_rules& rules) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return rules.escape_slash ? '/' : 0;
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '\b':
            return rules.short_controls ? 'b' : 0;
        case '\f':
            return rules.short_controls ? 'f' : 0;
        default:
            return 0;
    }
}

}  // namespace

json_escape_piece json_escape_next(std::string_view text, const json_escape_rules& rules) {
    json_escape_piece p{};
    if (text.empty()) return p;
    auto c = static_cast<unsigned char>(text[0]);
    p.used = 1;
    if (char e = short_escape(c, rules)) {
        p.bytes[0] = '\\';
        p.bytes[1] = e;
        p.size = 2;
    } else if (c < 0x20) {
        // A raw control character would make the string invalid.
        memcpy(p.bytes, "\\u00", 4);
        p.bytes[4] = hex_digit(c >> 4, rules.lower_case_hex);
        p.bytes[5] = hex_digit(c, rules.lower_case_hex);
        p.size = 6;
    } else if (size_t n = utf8_decode(text); n > 0) {
        memcpy(p.bytes, text.data(), n);
        p.size = n;
        p.used = n;
    } else {
        p.size = utf8_encode(UTF8_REPLACEMENT, p.bytes);
    }
    return p;
}

std::string json_escape(std::string_view text, const json_escape_rules& rules, size_t max) {
    std::string out;
    out.reserve(text.size() < max ? text.size() : max);
    while (!text.empty()) {
        json_escape_piece p = json_escape_next(text, rules);
        if (p.size <= max - out.size()) out.append(p.bytes, p.size);
        text.remove_prefix(p.used);
    }
    return out;
}
