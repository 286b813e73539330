// Reply sealing on any key, nonce and text: opening what was sealed gives
// the text back (up to its first NUL, as a command ends there), opening any
// other text never gives more bytes than it carried, and the msg_check token
// has the length and alphabet the console expects.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "reply_seal.h"

namespace {

void check_msg_check(const std::string& id) {
    const std::string token = make_msg_check(id);
    std::string trimmed = id.substr(0, MSG_CHECK_ID_MAX);
    trim_spaces(trimmed);
    const size_t n = trimmed.size();
    const size_t expected = n == 0 ? 0 : (n < 85 ? 6 * n + 2 : 510);
    FUZZ_CHECK(token.size() == expected);
    for (char c : token) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace

// Input: a byte with the key's length, the key, 8 nonce bytes, the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t key_len = data[0];
    if (size < 1 + key_len + SEAL_NONCE_BYTES) return 0;
    const std::string key(reinterpret_cast<const char*>(data + 1), key_len);
    const uint8_t* nonce = data + 1 + key_len;
    const std::string text(reinterpret_cast<const char*>(nonce + SEAL_NONCE_BYTES),
                           size - 1 - key_len - SEAL_NONCE_BYTES);

    std::optional<std::string> sealed = seal_text_with(key, nonce, text);
    FUZZ_CHECK(sealed && sealed->compare(0, strlen(SEAL_PREFIX), SEAL_PREFIX) == 0);
    std::optional<std::string> opened = open_sealed_with(key, sealed->substr(strlen(SEAL_PREFIX)));
    if (key.empty() || text.empty()) {
        FUZZ_CHECK(!opened);
    } else {
        FUZZ_CHECK(opened && *opened == text.substr(0, text.find('\0')));
    }

    // The text itself as what followed "ENC:" in a console command.
    std::optional<std::string> any = open_sealed_with(key, text);
    if (any) FUZZ_CHECK(!key.empty() && any->size() < text.size());

    check_msg_check(text);
    return 0;
}
