#include "base64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 72;

// Value of an alphabet character, 0 for '=' (padding decodes as zero bits),
// -1 for anything the decoder skips.
int decode_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

}  // namespace

std::optional<std::string> base64_encode(const void* data, size_t len) {
    size_t size = len * 4 / 3 + 4;
    size += size / kLineChars;
    size += 1;
    if (len >= size) return std::nullopt;  // the computation wrapped around

    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size);
    size_t line = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
        line += 4;
        if (line >= kLineChars) {
            out += '\n';
            line = 0;
        }
    }
    if (i < len) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < len) v |= uint32_t{in[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += (i + 1 < len) ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
        line += 4;
    }
    if (line > 0) out += '\n';
    return out;
}

std::optional<std::string> base64_decode(const char* text, size_t len) {
    if (text == nullptr) return std::nullopt;
    size_t count = 0;
    for (size_t i = 0; i < len; i++) {
        if (decode_value(static_cast<unsigned char>(text[i])) >= 0) count++;
    }
    if (count == 0 || count % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(count / 4 * 3);
    uint32_t block = 0;
    int filled = 0;
    int pads = 0;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        int v = decode_value(c);
        if (v < 0) continue;
        if (c == '=') pads++;
        block = (block << 6) | static_cast<uint32_t>(v);
        if (++filled < 4) continue;
        if (pads > 2) return std::nullopt;
        const char bytes[3] = {static_cast<char>(block >> 16), static_cast<char>(block >> 8),
                               static_cast<char>(block)};
        out.append(bytes, static_cast<size_t>(3 - pads));
        if (pads > 0) break;
        block = 0;
        filled = 0;
    }
    return out;
}
