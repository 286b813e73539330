#include "utf8_cut.h"

namespace {

constexpr size_t kMaxContinuation = 3;  // a sequence is at most four bytes

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

void utf8_cut(std::string& text, size_t max) {
    if (text.size() <= max) return;
    size_t end = max;
    for (size_t back = 0;
         back < kMaxContinuation && end > 0 && continuation(static_cast<unsigned char>(text[end]));
         back++) {
        end--;
    }
    // Step back only over a sequence that a lead byte opens; otherwise the
    // bytes were not UTF-8 and the plain cut is as good.
    auto lead = static_cast<unsigned char>(text[end]);
    if (end == max || lead < 0xC0) end = max;
    text.resize(end);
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
    char bytes[4];
    text.append(bytes, utf8_encode(cp, bytes));
}
