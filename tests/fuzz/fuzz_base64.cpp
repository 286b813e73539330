// Base64 on any bytes: encoding round-trips through decoding, keeps its
// line layout, and decoding any text gives at most three bytes per four
// alphabet characters, and the same bytes again after a re-encoding.
#include <string>
#include <string_view>

#include "base64.h"
#include "fuzz_support.h"

namespace {

void check_layout(const std::string& encoded, size_t input_len) {
    if (input_len == 0) {
        FUZZ_CHECK(encoded.empty());
        return;
    }
    const size_t chars = (input_len + 2) / 3 * 4;
    const size_t lines = (chars + 71) / 72;
    FUZZ_CHECK(encoded.size() == chars + lines);
    size_t line_start = 0;
    for (size_t i = 0; i < encoded.size(); i++) {
        if (encoded[i] != '\n') continue;
        FUZZ_CHECK(i - line_start <= 72 && i > line_start);
        line_start = i + 1;
    }
    FUZZ_CHECK(encoded.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<std::string> encoded = base64_encode(data, size);
    FUZZ_CHECK(encoded.has_value());
    check_layout(*encoded, size);
    std::optional<std::string> back = base64_decode(encoded->data(), encoded->size());
    if (size == 0) {
        FUZZ_CHECK(!back);
    } else {
        FUZZ_CHECK(back && *back == std::string(reinterpret_cast<const char*>(data), size));
    }

    // The same bytes read as Base64 text.
    std::optional<std::string> decoded = base64_decode(reinterpret_cast<const char*>(data), size);
    if (decoded) {
        FUZZ_CHECK(!decoded->empty() && decoded->size() <= size / 4 * 3);
        std::optional<std::string> again = base64_encode(decoded->data(), decoded->size());
        FUZZ_CHECK(again);
        FUZZ_CHECK(base64_decode(again->data(), again->size()) == decoded);
    }
    return 0;
}
