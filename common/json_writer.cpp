#include "json_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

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
    static const char hex[] = "0123456789ABCDEF";
    pos = put(pos, '"', remaining);
    if (name != nullptr) {
        pos = put_text(pos, name, remaining);
        pos = put(pos, '"', remaining);
        pos = put(pos, ':', remaining);
        pos = put(pos, '"', remaining);
    }
    for (uint32_t i = 0; i < max_bytes && value[i] != '\0' && *remaining > 0; i++) {
        auto c = static_cast<unsigned char>(value[i]);
        char esc = 0;
        switch (c) {
            case '"':
                esc = '"';
                break;
            case '\\':
                esc = '\\';
                break;
            case '/':
                esc = '/';
                break;
            case '\b':
                esc = 'b';
                break;
            case '\f':
                esc = 'f';
                break;
            case '\n':
                esc = 'n';
                break;
            case '\r':
                esc = 'r';
                break;
            case '\t':
                esc = 't';
                break;
            default:
                break;
        }
        if (esc != 0) {
            pos = put(pos, '\\', remaining);
            pos = put(pos, esc, remaining);
        } else if (c < 0x20) {
            pos = put(pos, '\\', remaining);
            pos = put(pos, 'u', remaining);
            pos = put(pos, '0', remaining);
            pos = put(pos, '0', remaining);
            pos = put(pos, hex[c >> 4], remaining);
            pos = put(pos, hex[c & 15], remaining);
        } else {
            pos = put(pos, static_cast<char>(c), remaining);
        }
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
