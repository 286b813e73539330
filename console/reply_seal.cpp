#include "reply_seal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base64.h"
#include "hex.h"
#include "seal_values.h"
#include "unique_fd.h"

namespace {

// Nonce generator: splitmix64, seeded once from the kernel. Its output only
// has to differ between replies; the nonce travels in clear anyway. Atomic:
// replies are sealed on several connections' threads at once.
std::atomic<uint64_t> g_rng_state{0};
std::once_flag g_rng_seeded;

bool read_kernel_random(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == len) return true;
    // Kernels older than getrandom(2) still have the device.
    unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    done = 0;
    while (done < len) {
        ssize_t n = read(fd.get(), p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void seed_rng() {
    uint64_t seed = 0;
    if (!read_kernel_random(&seed, sizeof seed)) {
        // No source of randomness at all: nonces still differ between
        // replies, they are merely predictable, which the cipher tolerates.
        seed = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
    }
    g_rng_state.store(seed);
}

uint64_t rng_next() {
    std::call_once(g_rng_seeded, seed_rng);
    uint64_t z = g_rng_state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr uint32_t rotl32(uint32_t v, unsigned n) {
    n &= 31;
    return n == 0 ? v : (v << n) | (v >> (32 - n));
}

constexpr uint8_t rotl8(uint8_t v, unsigned n) {
    n &= 7;
    return n == 0 ? v : static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

constexpr uint8_t byte_of(uint32_t word, unsigned index) {
    return static_cast<uint8_t>(word >> (8 * index));
}

bool is_trim_space(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

}  // namespace

void derive_seal_key(const std::string& key_text, uint8_t* key) {
    uint32_t h1 = SEAL_INIT_H1, h2 = SEAL_INIT_H2, h3 = SEAL_INIT_H3, h4 = SEAL_INIT_H4;
    for (unsigned char b : key_text) {
        h1 = (h1 ^ b) + rotl32(h1, SEAL_ABSORB_ROT1);
        h2 = (h2 ^ b) + rotl32(h2, SEAL_ABSORB_ROT2);
        h3 = (h3 + b) ^ rotl32(h3, SEAL_ABSORB_ROT3);
        h4 = (h4 + b) ^ rotl32(h4, SEAL_ABSORB_ROT4);
    }
    uint32_t w1 = h1 ^ SEAL_FINISH_C1;
    uint32_t w2 = h2 ^ SEAL_FINISH_C2;
    uint32_t w3 = h3 ^ SEAL_FINISH_C3;
    uint32_t w4 = h4 ^ SEAL_FINISH_C4;
    for (size_t i = 0; i < SEAL_KEY_BYTES; i += 4) {
        w1 = (w1 + w2) ^ rotl32(w3, SEAL_EXPAND_ROT1);
        w3 = (w3 + w4) ^ rotl32(w2, SEAL_EXPAND_ROT2);
        w2 = (w1 + w2) ^ rotl32(w4, SEAL_EXPAND_ROT3);
        w4 = (w3 + w4) ^ rotl32(w1, SEAL_EXPAND_ROT4);
        key[i] = byte_of(w1, SEAL_EMIT_BYTE_W1);
        key[i + 1] = byte_of(w3, SEAL_EMIT_BYTE_W3);
        key[i + 2] = byte_of(w2, SEAL_EMIT_BYTE_W2);
        key[i + 3] = byte_of(w4, SEAL_EMIT_BYTE_W4);
    }
}

void seal_keystream(const uint8_t* key, const uint8_t* nonce, size_t count, uint8_t* out) {
    uint32_t start = uint32_t{key[0]} | (uint32_t{key[1]} << 8) | (uint32_t{key[2]} << 16) |
                     (uint32_t{key[3]} << 24);
    for (size_t i = 0; i < SEAL_NONCE_BYTES; i++) start += nonce[i];
    size_t p = start % SEAL_KEY_BYTES;
    uint8_t k = 0;
    for (size_t i = 0; i < count; i++) {
        out[i] = nonce[i % SEAL_NONCE_BYTES] ^ key[(p + i) % SEAL_KEY_BYTES] ^ k;
        k = static_cast<uint8_t>(k + SEAL_COUNTER_STEP);
    }
}

std::optional<std::string> seal_text_with(const std::string& key_text, const uint8_t* nonce,
                                          const std::string& text) {
    uint8_t key[SEAL_KEY_BYTES];
    derive_seal_key(key_text, key);
    std::string sealed(SEAL_NONCE_BYTES + text.size(), '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(sealed.data());
    memcpy(bytes, nonce, SEAL_NONCE_BYTES);
    seal_keystream(key, nonce, text.size(), bytes + SEAL_NONCE_BYTES);
    for (size_t i = 0; i < text.size(); i++)
        bytes[SEAL_NONCE_BYTES + i] ^= static_cast<uint8_t>(text[i]);
    auto encoded = base64_encode(sealed.data(), sealed.size());
    if (!encoded) return std::nullopt;
    return SEAL_PREFIX + *encoded;
}

std::optional<std::string> open_sealed_with(const std::string& key_text,
                                            const std::string& sealed_base64) {
    if (key_text.empty()) return std::nullopt;
    auto decoded = base64_decode(sealed_base64.data(), sealed_base64.size());
    if (!decoded || decoded->size() <= SEAL_NONCE_BYTES) return std::nullopt;
    uint8_t key[SEAL_KEY_BYTES];
    derive_seal_key(key_text, key);
    const auto* nonce = reinterpret_cast<const uint8_t*>(decoded->data());
    std::string opened(decoded->size() - SEAL_NONCE_BYTES, '\0');
    auto* out = reinterpret_cast<uint8_t*>(opened.data());
    seal_keystream(key, nonce, opened.size(), out);
    for (size_t i = 0; i < opened.size(); i++)
        out[i] ^= static_cast<uint8_t>((*decoded)[SEAL_NONCE_BYTES + i]);
    // A command is a C text downstream: it ends at the first NUL.
    opened.resize(strnlen(opened.c_str(), opened.size()));
    return opened;
}

std::string seal_reply_text(const std::string& key_text, const std::string& text) {
    if (key_text.empty()) return text;
    uint8_t nonce[SEAL_NONCE_BYTES];
    for (auto& b : nonce) b = static_cast<uint8_t>(rng_next());
    auto sealed = seal_text_with(key_text, nonce, text);
    return sealed ? *sealed : text;
}

void trim_spaces(std::string& text) {
    size_t end = text.size();
    while (end > 0 && is_trim_space(static_cast<unsigned char>(text[end - 1]))) end--;
    size_t begin = 0;
    while (begin < end && is_trim_space(static_cast<unsigned char>(text[begin]))) begin++;
    text = text.substr(begin, end - begin);
}

std::string make_msg_check(const std::string& msg_id) {
    std::string id(msg_id, 0, MSG_CHECK_ID_MAX);
    trim_spaces(id);
    const size_t n = id.size();
    if (n == 0) return {};

    const char len_char = static_cast<char>(MSG_CHECK_LEN_BASE + n % 26);
    std::string seq;
    seq.reserve(MSG_CHECK_SEQ_MAX);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        auto b = static_cast<uint8_t>(id[n - 1 - i]);
        b = rotl8(static_cast<uint8_t>(b ^ MSG_CHECK_MASK), MSG_CHECK_ROT);
        sum ^= b;
        if (seq.size() + 3 <= MSG_CHECK_SEQ_MAX) {
            seq += static_cast<char>(b);
            seq += len_char;
            seq += MSG_CHECK_LETTERS[i % 2];
        }
    }
    if (seq.size() < MSG_CHECK_SEQ_MAX) seq += static_cast<char>(MSG_CHECK_SUM_BASE + sum % 26);

    std::string token;
    token.reserve(seq.size() * 2);
    for (unsigned char c : seq) {
        token += hex_digit(c >> 4, true);
        token += hex_digit(c, true);
    }
    return token;
}
