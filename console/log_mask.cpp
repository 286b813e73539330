#include "log_mask.h"

#include <cstring>

#include "json_reader.h"

namespace {

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where a string literal's content ends and the offset just past it, for
// the literal whose opening quote is at open; an unclosed one runs to the
// end of the text.
struct literal_span {
    size_t content_end;
    size_t after;
};
literal_span string_literal(const std::string& text, size_t open) {
    size_t end = jr_string_end(text.data(), text.size(), open + 1);
    return {end, end < text.size() ? end + 1 : end};
}

}  // namespace

std::string mask_pub_key(const std::string& text) {
    // Walks the string literals; one that is a member name (a ":" follows)
    // and unescapes to pub_key has its value masked, whatever the spelling
    // ("pub\u005fkey" names the same member) and even in malformed text.
    static const std::string kName = "pub_key";
    std::string out;
    size_t copied = 0;
    size_t i = 0;
    while ((i = text.find('"', i)) != std::string::npos) {
        literal_span name = string_literal(text, i);
        size_t p = name.after;
        while (p < text.size() && json_space(text[p])) p++;
        if (p >= text.size() || text[p] != ':') {
            i = name.after;
            continue;
        }
        size_t raw = name.content_end - (i + 1);
        bool is_key = false;
        if (raw <= JR_KEY_MAX) {
            char unescaped[JR_KEY_MAX];
            size_t n = jr_unescape(unescaped, sizeof unescaped, text.c_str() + i + 1, raw);
            is_key = n == kName.size() && memcmp(unescaped, kName.data(), n) == 0;
        }
        p++;
        while (p < text.size() && json_space(text[p])) p++;
        if (!is_key || p >= text.size()) {
            i = p;
            continue;
        }
        size_t value_start;
        size_t value_end;
        size_t next;
        if (text[p] == '"') {
            literal_span value = string_literal(text, p);
            value_start = p + 1;
            value_end = value.content_end;
            next = value.after;
        } else {
            value_start = p;
            value_end = text.find_first_of(",}] \t\r\n", p);
            if (value_end == std::string::npos) value_end = text.size();
            next = value_end;
        }
        // An empty value (the console clearing its key) hides nothing.
        if (value_end > value_start) {
            out.append(text, copied, value_start - copied);
            out += MASKED_KEY_TEXT;
            copied = value_end;
        }
        i = next;
    }
    out.append(text, copied, std::string::npos);
    return out;
}
