#include "json_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "json_escape.h"
#include "utf8.h"

namespace {

// Appends one byte while space remains; every operation's bytes pass here, so
// the cut at the budget is the same for names, values and brackets.
inline char* put(char* pos, char c, size_t* remaining) {
    if (*remaining == 0) return pos;
    *pos++ = c;
    --*remaining;
    return pos;
}

char* put_text(char* pos, const char* text, size_t* remaining) {
    for (; *text != '\0'; ++text) pos = put(pos, *text, remaining);
    return pos;
}

// Quote, name, quote, colon: the member name of scalars; nothing when unnamed.
char* put_key(char* pos, const char* name, size_t* remaining) {
    if (name == nullptr) return pos;
    pos = put(pos, '"', remaining);
    pos = put_text(pos, name, remaining);
    pos = put(pos, '"', remaining);
    return put(pos, ':', remaining);
}

char* container_begin(char* pos, const char* name, char bracket, size_t* remaining) {
    pos = put_key(pos, name, remaining);
    pos = put(pos, bracket, remaining);
    *pos = '\0';
    return pos;
}

char* container_end(char* pos, char bracket, size_t* remaining) {
    if (pos[-1] == ',') {
        --pos;
        ++*remaining;
    }
    pos = put(pos, bracket, remaining);
    pos = put(pos, ',', remaining);
    *pos = '\0';
    return pos;
}

// Places an already formatted number. One that does not fit whole keeps its
// first remaining - 1 characters and leaves no room for anything after it.
char* put_number(char* pos, const char* name, const char* digits, int n, size_t* remaining) {
    pos = put_key(pos, name, remaining);
    auto len = n > 0 ? static_cast<size_t>(n) : 0;
    if (len < *remaining) {
        memcpy(pos, digits, len);
        pos += len;
        *remaining -= len;
        pos = put(pos, ',', remaining);
    } else {
        size_t kept = *remaining > 0 ? *remaining - 1 : 0;
        memcpy(pos, digits, kept);
        pos += kept;
        *remaining = 0;
    }
    *pos = '\0';
    return pos;
}

// The writer's documents have always escaped "/"; kept so that they stay
// byte for byte as they were.
constexpr json_escape_rules kWriterRules{true, true, false};

// Wide enough for any 64-bit integer and for "%g" of any double.
constexpr size_t kNumberText = 32;

}  // namespace

char* jw_object_begin(char* pos, const char* name, size_t* remaining) {
    return container_begin(pos, name, '{', remaining);
}

char* jw_object_end(char* pos, size_t* remaining) {
    return container_end(pos, '}', remaining);
}

char* jw_array_begin(char* pos, const char* name, size_t* remaining) {
    return container_begin(pos, name, '[', remaining);
}

char* jw_array_end(char* pos, size_t* remaining) {
    return container_end(pos, ']', remaining);
}

char* jw_string(char* pos, const char* name, const char* value, uint32_t max_bytes,
                size_t* remaining) {
    pos = put(pos, '"', remaining);
    if (name != nullptr) {
        pos = put_text(pos, name, remaining);
        pos = put(pos, '"', remaining);
        pos = put(pos, ':', remaining);
        pos = put(pos, '"', remaining);
    }
    // The value up to its NUL, or cut at max_bytes on a character boundary:
    // one byte more is looked at to see whether the cut splits a character.
    size_t length =
        max_bytes == JW_WHOLE ? strlen(value) : strnlen(value, static_cast<size_t>(max_bytes) + 1);
    std::string_view rest(value, length);
    rest = rest.substr(0, utf8_cut_length(rest, max_bytes));
    while (!rest.empty() && *remaining > 0) {
        json_escape_piece piece = json_escape_next(rest, kWriterRules);
        for (size_t i = 0; i < piece.size; i++) pos = put(pos, piece.bytes[i], remaining);
        rest.remove_prefix(piece.used);
    }
    pos = put(pos, '"', remaining);
    pos = put(pos, ',', remaining);
    *pos = '\0';
    return pos;
}

char* jw_bool(char* pos, const char* name, int flag, size_t* remaining) {
    pos = put_key(pos, name, remaining);
    pos = put_text(pos, flag ? "true," : "false,", remaining);
    *pos = '\0';
    return pos;
}

char* jw_null(char* pos, const char* name, size_t* remaining) {
    pos = put_key(pos, name, remaining);
    pos = put_text(pos, "null,", remaining);
    *pos = '\0';
    return pos;
}

char* jw_int(char* pos, const char* name, int value, size_t* remaining) {
    char digits[kNumberText];
    return put_number(pos, name, digits, snprintf(digits, sizeof digits, "%d", value), remaining);
}

char* jw_long(char* pos, const char* name, int64_t value, size_t* remaining) {
    char digits[kNumberText];
    return put_number(pos, name, digits, snprintf(digits, sizeof digits, "%" PRId64, value),
                      remaining);
}

char* jw_uint(char* pos, const char* name, unsigned value, size_t* remaining) {
    char digits[kNumberText];
    return put_number(pos, name, digits, snprintf(digits, sizeof digits, "%u", value), remaining);
}

char* jw_ulong(char* pos, const char* name, uint64_t value, size_t* remaining) {
    char digits[kNumberText];
    return put_number(pos, name, digits, snprintf(digits, sizeof digits, "%" PRIu64, value),
                      remaining);
}

char* jw_llong(char* pos, const char* name, long long value, size_t* remaining) {
    char digits[kNumberText];
    return put_number(pos, name, digits, snprintf(digits, sizeof digits, "%lld", value), remaining);
}

char* jw_double(char* pos, const char* name, double value, size_t* remaining) {
    char digits[kNumberText];
    return put_number(pos, name, digits, snprintf(digits, sizeof digits, "%g", value), remaining);
}

char* jw_finish(char* pos, size_t* remaining) {
    if (pos[-1] == ',') {
        --pos;
        *pos = '\0';
        ++*remaining;
    }
    return pos;
}
