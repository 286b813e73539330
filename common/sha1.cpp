#include "sha1.h"

#include <cstring>

namespace {

uint32_t rotl(uint32_t v, int bits) {
    return (v << bits) | (v >> (32 - bits));
}

void process_block(sha1_context* ctx) {
    static constexpr uint32_t k[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t w[80];
    for (size_t t = 0; t < 16; t++) {
        w[t] = (uint32_t{ctx->block[t * 4]} << 24) | (uint32_t{ctx->block[t * 4 + 1]} << 16) |
               (uint32_t{ctx->block[t * 4 + 2]} << 8) | uint32_t{ctx->block[t * 4 + 3]};
    }
    for (int t = 16; t < 80; t++) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = ctx->hash[0], b = ctx->hash[1], c = ctx->hash[2], d = ctx->hash[3],
             e = ctx->hash[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f;
        if (t < 20) {
            f = (b & c) | (~b & d);
        } else if (t < 40 || t >= 60) {
            f = b ^ c ^ d;
        } else {
            f = (b & c) | (b & d) | (c & d);
        }
        uint32_t temp = rotl(a, 5) + f + e + w[t] + k[t / 20];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    ctx->hash[0] += a;
    ctx->hash[1] += b;
    ctx->hash[2] += c;
    ctx->hash[3] += d;
    ctx->hash[4] += e;
    ctx->index = 0;
}

void pad_message(sha1_context* ctx) {
    ctx->block[ctx->index++] = 0x80;
    if (ctx->index > 56) {
        while (ctx->index < 64) ctx->block[ctx->index++] = 0;
        process_block(ctx);
    }
    while (ctx->index < 56) ctx->block[ctx->index++] = 0;
    for (int i = 0; i < 4; i++) {
        ctx->block[56 + i] = static_cast<uint8_t>(ctx->length_high >> (24 - 8 * i));
        ctx->block[60 + i] = static_cast<uint8_t>(ctx->length_low >> (24 - 8 * i));
    }
    process_block(ctx);
}

}  // namespace

int sha1_reset(sha1_context* ctx) {
    if (ctx == nullptr) return SHA1_NULL;
    ctx->hash[0] = 0x67452301;
    ctx->hash[1] = 0xEFCDAB89;
    ctx->hash[2] = 0x98BADCFE;
    ctx->hash[3] = 0x10325476;
    ctx->hash[4] = 0xC3D2E1F0;
    ctx->length_low = 0;
    ctx->length_high = 0;
    ctx->index = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->computed = 0;
    ctx->corrupted = 0;
    return SHA1_SUCCESS;
}

int sha1_input(sha1_context* ctx, const void* data, size_t len) {
    if (len == 0) return SHA1_SUCCESS;
    if (ctx == nullptr || data == nullptr) return SHA1_NULL;
    if (ctx->computed) {
        ctx->corrupted = SHA1_STATE_ERROR;
        return SHA1_STATE_ERROR;
    }
    if (ctx->corrupted) return ctx->corrupted;

    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; i++) {
        ctx->block[ctx->index++] = bytes[i];
        ctx->length_low += 8;
        if (ctx->length_low == 0 && ++ctx->length_high == 0) {
            ctx->corrupted = SHA1_NULL;  // message too long
            return SHA1_NULL;
        }
        if (ctx->index == 64) process_block(ctx);
    }
    return SHA1_SUCCESS;
}

int sha1_result(sha1_context* ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
    if (ctx == nullptr || digest == nullptr) return SHA1_NULL;
    if (ctx->corrupted) return ctx->corrupted;
    if (!ctx->computed) {
        pad_message(ctx);
        std::memset(ctx->block, 0, sizeof ctx->block);
        ctx->length_low = 0;
        ctx->length_high = 0;
        ctx->computed = 1;
    }
    for (size_t i = 0; i < SHA1_DIGEST_SIZE; i++) {
        digest[i] = static_cast<uint8_t>(ctx->hash[i / 4] >> (24 - 8 * (i % 4)));
    }
    return SHA1_SUCCESS;
}

uint64_t sha1_fingerprint(std::string_view data) {
    sha1_context ctx;
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_reset(&ctx);
    sha1_input(&ctx, data.data(), data.size());
    sha1_result(&ctx, digest);
    return sha1_fingerprint_of(digest);
}

uint64_t sha1_fingerprint_of(const uint8_t digest[8]) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | digest[i];
    v &= INT64_MAX;
    return v != 0 ? v : 1;
}
