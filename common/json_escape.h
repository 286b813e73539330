// JSON string escaping, one way for every writer of JSON: a text becomes the
// inside of a JSON string that a strict reader takes whatever the text held.
// Quote, backslash and control characters are escaped; well-formed UTF-8 is
// kept as it is; a byte that starts no character (utf8_decode) becomes
// U+FFFD, as utf8_repair would make it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where JSON allows more than one form. The writers of this tree chose
// differently before they shared this function, and each keeps its choice so
// that what it writes stays byte for byte as it was: the defaults are the
// plainest form, and each writer changes one of them.
struct json_escape_rules {
    bool escape_slash = false;    // "/" as "\/"
    bool short_controls = true;   // backspace and form feed as \b and \f, else \u0008 and \u000C
    bool lower_case_hex = false;  // the other control characters as \u001f rather than \u001F
};

constexpr size_t JSON_ESCAPE_PIECE_MAX = 6;  // the longest escape, \u00XX

// The escaped form of the start of text: one character, or one byte that
// starts none. used is how many bytes of text it stands for (0 only when
// text is empty).
struct json_escape_piece {
    char bytes[JSON_ESCAPE_PIECE_MAX];
    size_t size;
    size_t used;
};
json_escape_piece json_escape_next(std::string_view text, const json_escape_rules& rules);

// text escaped, at most max bytes of it: a piece that does not fit whole is
// left out, and a later, shorter one may still fit.
std::string json_escape(std::string_view text, const json_escape_rules& rules = {},
                        size_t max = SIZE_MAX);
