#include "utf8.h"

namespace {

constexpr uint32_t kLastCodePoint = 0x10FFFF;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

size_t utf8_decode(std::string_view text, uint32_t* cp) {
    if (text.empty()) return 0;
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        if (cp != nullptr) *cp = lead;
        return 1;
    }
    // C0 and C1 could only open overlong forms; past F4 every value is
    // beyond U+10FFFF.
    size_t length = 0;
    uint32_t value = 0;
    uint32_t shortest = 0;  // the least value that needs this many bytes
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        shortest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        shortest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        shortest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t k = 1; k < length; k++) {
        auto c = static_cast<unsigned char>(text[k]);
        if (!continuation(c)) return 0;
        value = value << 6 | (c & 0x3F);
    }
    if (value < shortest || value > kLastCodePoint ||
        (value >= kSurrogateFirst && value <= kSurrogateLast)) {
        return 0;
    }
    if (cp != nullptr) *cp = value;
    return length;
}

bool utf8_valid(std::string_view text) {
    while (!text.empty()) {
        size_t n = utf8_decode(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string utf8_repair(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t n = utf8_decode(text);
        if (n == 0) {
            utf8_append(out, UTF8_REPLACEMENT);
            n = 1;
        } else {
            out.append(text.data(), n);
        }
        text.remove_prefix(n);
    }
    return out;
}

size_t utf8_cut_length(std::string_view text, size_t max) {
    if (text.size() <= max) return text.size();
    // Look back from the cut for the start of a character that runs past
    // it. A byte that starts a character (or is ASCII) ends the search: no
    // character that began before it can run across it.
    for (size_t back = 1; back < UTF8_MAX_LENGTH && back <= max; back++) {
        size_t start = max - back;
        size_t n = utf8_decode(text.substr(start));
        if (n > back) return start;
        if (n != 0) break;
    }
    return max;
}

void utf8_cut(std::string& text, size_t max) {
    text.resize(utf8_cut_length(text, max));
}

size_t utf8_length(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

size_t utf8_encode(uint32_t cp, char* out) {
    size_t n = utf8_length(cp);
    if (n == 1) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    // The lead byte carries the length as that many high 1-bits.
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (size_t i = n - 1; i > 0; i--) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kLead[n] | cp);
    return n;
}

void utf8_append(std::string& text, uint32_t cp) {
    char bytes[UTF8_MAX_LENGTH];
    text.append(bytes, utf8_encode(cp, bytes));
}
