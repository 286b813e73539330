#include "fw_text.h"

namespace {

constexpr size_t kUtf8MaxContinuation = 3;  // a sequence is at most four bytes

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void fw_cut(std::string& text, size_t max) {
    if (text.size() <= max) return;
    size_t n = max;
    for (size_t i = 0; i < kUtf8MaxContinuation && n > 0 && continuation(text[n]); i++) n--;
    // Still inside a run of continuation bytes: not UTF-8, so no character to keep whole.
    if (continuation(text[n])) n = max;
    text.resize(n);
}
