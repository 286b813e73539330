// The one cut rule for texts with a fixed capacity: a text longer than its
// capacity loses its tail, never half of a UTF-8 character. Both programs cut
// settings, answers and decoded messages with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Shortens text to at most max bytes. When the cut would fall inside a UTF-8
// sequence that a lead byte opens, it moves back to that lead byte; bytes that
// were not UTF-8 to begin with are cut plainly at max.
void utf8_cut(std::string& text, size_t max);

// Bytes of the UTF-8 form of code point cp (at most U+10FFFF): 1 to 4.
size_t utf8_length(uint32_t cp);
// Writes the UTF-8 form of cp into out (room for 4 bytes); returns its length.
size_t utf8_encode(uint32_t cp, char* out);
void utf8_append(std::string& text, uint32_t cp);
