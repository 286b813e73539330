// Base64 with the standard alphabet and '=' padding. The encoder breaks its
// output into lines of at most 72 characters, each ending in a line feed;
// the decoder skips every byte outside the alphabet. Results belong to the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Encodes len bytes. Every non-empty input yields text ending in exactly one
// line feed; empty input yields the empty text. Nothing when the size
// computation overflows.
std::optional<std::string> base64_encode(const void* data, size_t len);

// Decodes exactly len characters. Nothing when the alphabet characters and '='
// do not number a positive multiple of four, or a block holds more than two '='.
// Decoding stops after the first block that holds '='.
std::optional<std::string> base64_decode(const char* text, size_t len);
