// UTF-8, one way for every program. One decoder with one strictness: a
// character is well formed (a lead byte and its continuation bytes, none
// missing), in its shortest form, not a surrogate and at most U+10FFFF; any
// other byte starts no character. On it rest the check, the repair that
// puts U+FFFD for each such byte, and the one cut rule for texts with a
// fixed capacity; beside them the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t UTF8_REPLACEMENT = 0xFFFD;  // stands for a byte that starts no character
constexpr size_t UTF8_MAX_LENGTH = 4;          // bytes of the longest character

// The length (1 to 4) of the well-formed character that text starts with,
// and its code point in *cp when cp is given. 0 when text is empty or its
// first byte starts no character: a stray continuation byte, a lead byte
// whose sequence is cut short or broken, an overlong form, a surrogate, or a
// value past U+10FFFF.
size_t utf8_decode(std::string_view text, uint32_t* cp = nullptr);

// Every byte of text belongs to a well-formed character.
bool utf8_valid(std::string_view text);

// text with each byte that starts no character replaced by U+FFFD, one
// replacement per byte; well-formed text comes back unchanged.
std::string utf8_repair(std::string_view text);

// How many bytes of text to keep so that at most max remain and the cut
// falls on no well-formed character: a character that would be cut is left
// out whole. Bytes that are not part of a well-formed character are cut
// plainly at max.
size_t utf8_cut_length(std::string_view text, size_t max);
// Shortens text to utf8_cut_length(text, max) bytes.
void utf8_cut(std::string& text, size_t max);

// Bytes of the UTF-8 form of code point cp (at most U+10FFFF): 1 to 4.
size_t utf8_length(uint32_t cp);
// Writes the UTF-8 form of cp into out (room for 4 bytes); returns its length.
size_t utf8_encode(uint32_t cp, char* out);
void utf8_append(std::string& text, uint32_t cp);
