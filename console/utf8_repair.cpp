#include "utf8_repair.h"

#include <cstddef>

namespace {

constexpr const char UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(const std::string& s, size_t i, unsigned char lo = 0x80,
                  unsigned char hi = 0xBF) {
    if (i >= s.size()) return false;
    auto c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence at i, or 0 when there is none.
size_t utf8_sequence(const std::string& s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return continuation(s, i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        return continuation(s, i + 1, lo, hi) && continuation(s, i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return continuation(s, i + 1, lo, hi) && continuation(s, i + 2) && continuation(s, i + 3)
                   ? 4
                   : 0;
    }
    return 0;
}

}  // namespace

std::string valid_utf8(std::string text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return text;
    std::string out(text, 0, i);
    while (i < text.size()) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) {
            out += UTF8_REPLACEMENT;
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}
