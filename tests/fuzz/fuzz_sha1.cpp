// SHA-1 on any input: the digest must not depend on how the input is cut
// into sha1_input calls, and must equal that of a second, deliberately plain
// implementation written here from FIPS 180-1.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "sha1.h"

namespace {

uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// The whole message padded at once, one block after another.
void reference_sha1(const uint8_t* data, size_t size, uint8_t out[20]) {
    std::vector<uint8_t> m(data, data + size);
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int i = 7; i >= 0; i--) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; t++) {
            const uint8_t* b = &m[block + 4 * static_cast<size_t>(t)];
            w[t] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
        }
        for (int t = 16; t < 80; t++) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; t++) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; i++) {
        for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
    }
}

}  // namespace

// Input: a byte whose value cuts the rest into pieces of that many bytes
// (0: one piece), then the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0];
    const uint8_t* msg = data + 1;
    const size_t len = size - 1;

    sha1_context ctx;
    FUZZ_CHECK(sha1_reset(&ctx) == SHA1_SUCCESS);
    size_t pos = 0;
    do {
        size_t n = piece == 0 ? len - pos : std::min(piece, len - pos);
        FUZZ_CHECK(sha1_input(&ctx, msg + pos, n) == SHA1_SUCCESS);
        pos += n;
    } while (pos < len);
    uint8_t digest[SHA1_DIGEST_SIZE];
    FUZZ_CHECK(sha1_result(&ctx, digest) == SHA1_SUCCESS);

    uint8_t expected[20];
    reference_sha1(msg, len, expected);
    FUZZ_CHECK(memcmp(digest, expected, 20) == 0);

    // A finished context gives the same digest again and refuses more input.
    uint8_t again[SHA1_DIGEST_SIZE];
    FUZZ_CHECK(sha1_result(&ctx, again) == SHA1_SUCCESS && memcmp(again, digest, 20) == 0);
    FUZZ_CHECK(sha1_input(&ctx, msg, 1) == SHA1_STATE_ERROR);
    return 0;
}
