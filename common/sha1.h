// SHA-1 message digest (FIPS 180-1), used for the WebSocket accept value.
// The context is the caller's; statuses are returned, nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA1_SUCCESS = 0;
constexpr int SHA1_NULL = 1;         // null argument, or more than 2^64 - 1 bits of input
constexpr int SHA1_STATE_ERROR = 3;  // input given after the digest was taken
constexpr size_t SHA1_DIGEST_SIZE = 20;

struct sha1_context {
    uint32_t hash[5];
    uint32_t length_low;   // message length in bits, low word
    uint32_t length_high;  // and high word
    uint16_t index;        // fill index of block
    uint8_t block[64];
    int computed;
    int corrupted;
};

int sha1_reset(sha1_context* ctx);
// Appends len bytes. A length of 0 succeeds even with null arguments.
int sha1_input(sha1_context* ctx, const void* data, size_t len);
// Finalises once and writes the 20-byte digest; later calls give the same digest.
int sha1_result(sha1_context* ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
