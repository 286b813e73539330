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
