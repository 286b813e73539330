// The fixed values of reply sealing and of the msg_check token, in one place.
// The browser console (web/) mirrors every number here: change one and the
// console can no longer open our replies or check our tokens, so change both
// together and regenerate tests/fixtures/seal_vectors.json.
#pragma once

#include <cstddef>
#include <cstdint>

// Key derivation: the four hashes that absorb the key text start here...
constexpr uint32_t SEAL_INIT_H1 = 0x7F4A7C15u;
constexpr uint32_t SEAL_INIT_H2 = 0x9E3779B9u;
constexpr uint32_t SEAL_INIT_H3 = 0x85EBCA6Bu;
constexpr uint32_t SEAL_INIT_H4 = 0xC2B2AE35u;
// ...each rotates left by its own count while absorbing a byte...
constexpr unsigned SEAL_ABSORB_ROT1 = 5;
constexpr unsigned SEAL_ABSORB_ROT2 = 7;
constexpr unsigned SEAL_ABSORB_ROT3 = 11;
constexpr unsigned SEAL_ABSORB_ROT4 = 13;
// ...and is XORed with its finishing constant to give the words W1..W4.
constexpr uint32_t SEAL_FINISH_C1 = 0x27D4EB2Fu;
constexpr uint32_t SEAL_FINISH_C2 = 0x165667B1u;
constexpr uint32_t SEAL_FINISH_C3 = 0xD3A2646Cu;
constexpr uint32_t SEAL_FINISH_C4 = 0xFD7046C5u;
// Expansion, one pass per four key bytes:
//   W1 = (W1 + W2) ^ rotl(W3, ROT1);  W3 = (W3 + W4) ^ rotl(W2, ROT2);
//   W2 = (W1 + W2) ^ rotl(W4, ROT3);  W4 = (W3 + W4) ^ rotl(W1, ROT4);
constexpr unsigned SEAL_EXPAND_ROT1 = 7;
constexpr unsigned SEAL_EXPAND_ROT2 = 9;
constexpr unsigned SEAL_EXPAND_ROT3 = 13;
constexpr unsigned SEAL_EXPAND_ROT4 = 18;
// Then one byte of W1, W3, W2 and W4 is emitted, in that order; the byte is
// picked by its index, 0 being the least significant (word >> (8 * index)).
constexpr unsigned SEAL_EMIT_BYTE_W1 = 3;
constexpr unsigned SEAL_EMIT_BYTE_W3 = 1;
constexpr unsigned SEAL_EMIT_BYTE_W2 = 2;
constexpr unsigned SEAL_EMIT_BYTE_W4 = 0;

// Keystream: the counter byte k starts at 0 and grows by this step (mod 256)
// after each byte. The start position in the key is
// (sum of the 8 nonce bytes + key bytes 0..3 as little-endian uint32) mod 32;
// since 2^32 is a multiple of 32 it does not matter whether that sum wraps.
constexpr uint8_t SEAL_COUNTER_STEP = 0x3D;

// msg_check: every byte of the reversed identifier is XORed with the mask,
// then rotated left within its 8 bits by the count.
constexpr uint8_t MSG_CHECK_MASK = 0x5A;
constexpr unsigned MSG_CHECK_ROT = 3;
// Third byte of each triple, alternating, starting with the first letter.
constexpr char MSG_CHECK_LETTERS[2] = {'m', 'q'};
// Length character: 'A' + (n mod 26), n being the trimmed identifier's length.
constexpr char MSG_CHECK_LEN_BASE = 'A';
// Check character: 'a' + (x mod 26), x being the XOR of all transformed bytes.
constexpr char MSG_CHECK_SUM_BASE = 'a';
