// SHA-1 message digest (FIPS 180-1), used for the WebSocket accept value and
// for the forwarder's message identities and settings fingerprints.
// The context is the caller's; statuses are returned, nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// A fingerprint of data to keep and compare: the digest's first 8 bytes,
// high byte first (its first 16 hexadecimal digits), with the top bit
// cleared so that it is a positive signed 64-bit number. Never 0.
uint64_t sha1_fingerprint(std::string_view data);
// The same fingerprint from a digest taken before (its first 8 bytes).
uint64_t sha1_fingerprint_of(const uint8_t digest[8]);
