// JSON tokenizer into a flat array of tokens (no copy of the text), and the
// lookups of one member by key built on it. Lookups allocate only the value
// they return, which belongs to the caller; token arrays live on the stack.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr int32_t JR_UNSET = 0;
constexpr int32_t JR_OBJECT = 1;
constexpr int32_t JR_ARRAY = 2;
constexpr int32_t JR_STRING = 3;
constexpr int32_t JR_PRIMITIVE = 4;

constexpr size_t JR_LOOKUP_TOKENS = 128;   // token capacity of the plain lookups
constexpr size_t JR_SECTION_TOKENS = 256;  // token capacity of the section lookups
constexpr size_t JR_KEY_MAX = 255;         // keys are unescaped and cut to this many bytes
constexpr size_t JR_NUMBER_MAX = 63;       // a number's text is cut to this before conversion
// Deepest nesting of objects and arrays the tokenizer follows; deeper text is
// malformed. Far above any configuration file or console message, far below
// what would exhaust a 128 KiB thread stack.
constexpr int JR_MAX_DEPTH = 128;

struct jr_token {
    size_t key_start;   // member of an object: offset of its key's first byte, else 0
    size_t key_length;  // raw length of that key, else 0
    size_t start;   // object: offset of '{'; array: 0; string: after the quote; primitive: its text
    size_t length;  // object: bytes '{'..'}'; array: element count; string/primitive: raw bytes
    size_t first_child;   // container: index of first token inside, 0 when empty
    size_t next_sibling;  // next member/element of the same container, 0 when none
    int32_t type;
};

// Tokenizes one value of text[0..size) from offset. *count (set to 0 by the
// caller) counts every value, also those beyond capacity. Returns the offset
// just past the value, or -1 when the text is malformed.
ssize_t jr_tokenize(const char* text, size_t size, size_t offset, jr_token* tokens, size_t capacity,
                    size_t* count);

// Resolves escapes of the raw string src[0..n) into dst; returns bytes written
// (never more than capacity). Writes no terminator.
size_t jr_unescape(char* dst, size_t capacity, const char* src, size_t n);

// The first member in document order, at any depth, whose key matches and
// whose value is a string or primitive: unescaped (find_string) or raw.
std::optional<std::string> jr_find_string(const char* text, const char* key);
std::optional<std::string> jr_find_raw(const char* text, const char* key);
// As jr_find_string but only primitive values; *out gets the decimal value
// (or def when not found). Returns 1 when found, else 0.
int jr_find_int(const char* text, const char* key, int def, int* out);
// The member key among the direct members of an object named section.
std::optional<std::string> jr_find_section_string(const char* text, const char* section,
                                                  const char* key);
// The string elements, unescaped and in order, of the array named key among
// the direct members of an object named section (the first such array in
// document order); elements of other kinds are passed over. Empty when none.
std::vector<std::string> jr_find_section_strings(const char* text, const char* section,
                                                 const char* key);
int jr_find_section_int(const char* text, const char* section, const char* key, int def, int* out);
