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
// (never more than capacity, never more than n). Writes no terminator. A
// "\uXXXX" escape becomes the character in UTF-8, a surrogate pair one
// character, and a surrogate that is not half of a pair U+FFFD; a character
// that does not fit whole is not written, and the copy stops there.
size_t jr_unescape(char* dst, size_t capacity, const char* src, size_t n);

// From pos, just after an opening quote: the offset of the closing quote,
// where a backslash passes over whatever byte follows it; size when the
// string is not closed. It checks nothing else, so it also walks text that
// is not JSON (what a log must still mask a key in).
size_t jr_string_end(const char* text, size_t size, size_t pos);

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

// --- whole documents, for files people write (the configuration) ---

// Where and why a document was refused. line and column count from 1; the
// column counts characters, not bytes.
struct jr_error {
    size_t offset = 0;
    size_t line = 0;
    size_t column = 0;
    const char* what = "";  // a short description for a log line
};

// A document parsed completely: every value has its token, however many.
// Offsets in the tokens refer to text (a leading byte-order mark removed).
struct jr_document {
    std::string text;
    std::vector<jr_token> tokens;
};

// Parses text as exactly one JSON value and nothing else but whitespace,
// strictly (no trailing comma, no raw control character or invalid UTF-8 in
// a string, numbers as JSON writes them), after skipping one leading UTF-8
// byte-order mark. On failure error says where and why and doc is unchanged.
bool jr_parse_document(std::string text, jr_document* doc, jr_error* error);

// The line and column of a byte offset of doc's text.
void jr_position(const std::string& text, size_t offset, size_t* line, size_t* column);

// The key of a member's token, unescaped.
std::string jr_key(const jr_document& doc, const jr_token& t);
// A string token's value, unescaped.
std::string jr_string(const jr_document& doc, const jr_token& t);
// A primitive token's decimal value, read as jr_find_int reads one.
int jr_int(const jr_document& doc, const jr_token& t);
// The same in 64 bits, saturating at its limits.
int64_t jr_long(const jr_document& doc, const jr_token& t);
// A primitive token's text is exactly word ("true", "null", ...).
bool jr_is_word(const jr_document& doc, const jr_token& t, const char* word);
