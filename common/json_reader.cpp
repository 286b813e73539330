#include "json_reader.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "hex.h"
#include "utf8.h"

namespace {

bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool is_delimiter(char c) {
    return is_space(c) || c == ',' || c == ']' || c == '}';
}
bool is_hex(char c) {
    return hex_value(c) >= 0;
}

// The 16-bit unit of a "\uXXXX" escape at src[i], when all six bytes are there.
bool hex_unit(const char* src, size_t n, size_t i, uint32_t* unit) {
    if (i + 6 > n || src[i] != '\\' || src[i + 1] != 'u') return false;
    uint32_t v = 0;
    for (size_t k = 2; k < 6; k++) {
        int digit = hex_value(src[i + k]);
        if (digit < 0) return false;
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    *unit = v;
    return true;
}

struct tokenizer {
    const char* text;
    size_t size;
    jr_token* tokens;
    size_t capacity;
    size_t* count;

    // The stored token at idx, or null when it found no room.
    jr_token* at(size_t idx) const { return idx < capacity ? &tokens[idx] : nullptr; }

    size_t skip_space(size_t pos) const {
        while (pos < size && is_space(text[pos])) pos++;
        return pos;
    }

    size_t record(size_t start, size_t length, size_t first_child, int32_t type) const {
        size_t idx = *count;
        if (jr_token* t = at(idx)) {
            t->start = start;
            t->length = length;
            t->first_child = first_child;
            t->next_sibling = 0;
            t->type = type;
        }
        ++*count;
        return idx;
    }

    // From just after an opening quote: the offset of the closing quote, or -1.
    ssize_t scan_string(size_t pos) const {
        while (pos < size) {
            char c = text[pos];
            if (c == '"') return static_cast<ssize_t>(pos);
            if (c == '\\' && pos + 1 < size) {
                char e = text[pos + 1];
                if (e == 'u') {
                    for (size_t k = 2; k < 6; k++) {
                        if (pos + k >= size || !is_hex(text[pos + k])) return -1;
                    }
                    pos += 6;
                    continue;
                }
                if (!strchr("\"\\/bfnrt", e) || e == '\0') return -1;
                pos += 2;
                continue;
            }
            pos++;
        }
        return -1;
    }

    ssize_t parse_string(size_t pos) const {
        ssize_t end = scan_string(pos + 1);
        if (end < 0) return -1;
        record(pos + 1, static_cast<size_t>(end) - pos - 1, 0, JR_STRING);
        return end + 1;
    }

    ssize_t parse_number(size_t pos) const {
        size_t end = pos;
        bool digit = false, dot = false, exponent = false;
        for (; end < size && !is_delimiter(text[end]); end++) {
            char c = text[end];
            if (c >= '0' && c <= '9') {
                digit = true;
            } else if (c == '-' && end == pos) {
            } else if (c == '.' && !dot && !exponent) {
                dot = true;
            } else if ((c == 'e' || c == 'E') && !exponent && digit) {
                exponent = true;
                if (end + 1 < size && (text[end + 1] == '+' || text[end + 1] == '-')) end++;
            } else {
                return -1;
            }
        }
        if (!digit) return -1;
        record(pos, end - pos, 0, JR_PRIMITIVE);
        return static_cast<ssize_t>(end);
    }

    ssize_t parse_literal(size_t pos, const char* rest) const {
        size_t n = strlen(rest);  // bytes after the first letter
        if (pos + n + 1 >= size) return -1;
        if (memcmp(text + pos + 1, rest, n) != 0 || !is_delimiter(text[pos + n + 1])) return -1;
        record(pos, n + 1, 0, JR_PRIMITIVE);
        return static_cast<ssize_t>(pos + n + 1);
    }

    ssize_t parse_object(size_t pos, int depth) const {
        size_t self = record(pos, 0, *count + 1, JR_OBJECT);
        size_t first_child = self + 1;
        bool member_read = false;
        size_t member = 0;
        pos++;
        for (;;) {
            pos = skip_space(pos);
            if (pos >= size) return -1;
            char c = text[pos];
            if (c == '}') {
                if (first_child == *count) first_child = 0;
                // A comma before the brace is tolerated, but the link it set
                // would name a token outside this object: the last member has
                // no next sibling.
                if (!member_read && first_child != 0) {
                    if (jr_token* t = at(member)) t->next_sibling = 0;
                }
                if (jr_token* t = at(self)) {
                    t->length = pos + 1 - t->start;
                    t->first_child = first_child;
                }
                return static_cast<ssize_t>(pos + 1);
            }
            if (c == ',') {
                if (!member_read) return -1;
                if (jr_token* t = at(member)) t->next_sibling = *count;
                pos = skip_space(pos + 1);
                if (pos >= size) return -1;
                member_read = false;
                continue;
            }
            if (c != '"' || member_read) return -1;
            ssize_t key_end = scan_string(pos + 1);
            if (key_end < 0) return -1;
            member = *count;
            if (jr_token* t = at(member)) {
                t->key_start = pos + 1;
                t->key_length = static_cast<size_t>(key_end) - pos - 1;
            }
            pos = skip_space(static_cast<size_t>(key_end) + 1);
            if (pos >= size || text[pos] != ':') return -1;
            ssize_t after = parse_value(pos + 1, depth);
            if (after < 0 || static_cast<size_t>(after) >= size) return -1;
            pos = skip_space(static_cast<size_t>(after));
            if (pos >= size) return -1;
            member_read = true;
        }
    }

    ssize_t parse_array(size_t pos, int depth) const {
        size_t self = record(0, 0, *count + 1, JR_ARRAY);
        pos = skip_space(pos + 1);
        if (pos >= size) return -1;
        if (text[pos] == ']') {
            if (jr_token* t = at(self)) t->first_child = 0;
            return static_cast<ssize_t>(pos + 1);
        }
        bool have_previous = false;
        size_t previous = 0;
        for (;;) {
            size_t element = *count;
            if (jr_token* t = at(element)) {
                t->key_start = 0;
                t->key_length = 0;
            }
            ssize_t after = parse_value(pos, depth);
            if (after < 0) return -1;
            if (jr_token* t = at(self)) t->length++;
            if (have_previous) {
                if (jr_token* t = at(previous)) t->next_sibling = element;
            }
            have_previous = true;
            previous = element;
            pos = skip_space(static_cast<size_t>(after));
            if (pos >= size) return -1;
            if (text[pos] == ']') return static_cast<ssize_t>(pos + 1);
            if (text[pos] != ',') return -1;
            pos = skip_space(pos + 1);
            if (pos >= size || text[pos] == ']') return -1;
        }
    }

    ssize_t parse_value(size_t pos, int depth) const {
        pos = skip_space(pos);
        if (pos >= size) return -1;
        char c = text[pos];
        if (c == '"') return parse_string(pos);
        if (c == '{' || c == '[') {
            // Browser messages reach the tokenizer: bound the recursion so that
            // deep nesting fails as malformed instead of exhausting the stack.
            if (depth >= JR_MAX_DEPTH) return -1;
            return c == '{' ? parse_object(pos, depth + 1) : parse_array(pos, depth + 1);
        }
        if (c == '-' || c == '.' || (c >= '0' && c <= '9')) return parse_number(pos);
        if (c == 't') return parse_literal(pos, "rue");
        if (c == 'f') return parse_literal(pos, "alse");
        if (c == 'n') return parse_literal(pos, "ull");
        return -1;
    }
};

// Tokenizes the whole of text into tokens[0..capacity); the number of usable
// tokens, or -1 when the text is malformed.
ssize_t tokenize_all(const char* text, jr_token* tokens, size_t capacity) {
    memset(tokens, 0, capacity * sizeof(jr_token));
    size_t count = 0;
    if (jr_tokenize(text, strlen(text), 0, tokens, capacity, &count) < 0) return -1;
    return static_cast<ssize_t>(count < capacity ? count : capacity);
}

bool key_matches(const char* text, const jr_token& t, const char* key, size_t key_len) {
    if (t.key_start == 0 || t.key_length == 0 || key_len == 0) return false;
    char buf[JR_KEY_MAX + 1];
    size_t n = jr_unescape(buf, JR_KEY_MAX, text + t.key_start, t.key_length);
    return n == key_len && memcmp(buf, key, n) == 0;
}

bool scalar(const jr_token& t) {
    return t.type == JR_STRING || t.type == JR_PRIMITIVE;
}

std::string unescaped_value(const char* text, const jr_token& t) {
    std::string out(t.length, '\0');
    out.resize(jr_unescape(out.data(), t.length, text + t.start, t.length));
    return out;
}

// Decimal conversion of at most JR_NUMBER_MAX bytes: optional sign, digits,
// stop at the first other byte. Saturates at limit instead of overflowing.
long long saturated_value(const char* text, const jr_token& t, long long limit) {
    size_t n = t.length < JR_NUMBER_MAX ? t.length : JR_NUMBER_MAX;
    const char* p = text + t.start;
    const char* end = p + n;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
    }
    return negative ? -v : v;
}

int number_value(const char* text, const jr_token& t) {
    long long v = saturated_value(text, t, static_cast<long long>(INT_MAX) + 1);
    return static_cast<int>(v > INT_MAX ? INT_MAX : v);
}

// The first member at any depth whose key matches and whose value passes accept.
template <typename Accept>
const jr_token* find_member(const char* text, const char* key, jr_token* tokens, Accept accept) {
    if (text == nullptr || key == nullptr) return nullptr;
    ssize_t usable = tokenize_all(text, tokens, JR_LOOKUP_TOKENS);
    size_t key_len = strlen(key);
    for (ssize_t i = 1; i < usable; i++) {
        if (accept(tokens[i]) && key_matches(text, tokens[i], key, key_len)) return &tokens[i];
    }
    return nullptr;
}

// The first direct member named key of any object named section, in document order.
template <typename Accept>
const jr_token* find_section_member(const char* text, const char* section, const char* key,
                                    jr_token* tokens, Accept accept) {
    if (text == nullptr || section == nullptr || key == nullptr) return nullptr;
    ssize_t usable = tokenize_all(text, tokens, JR_SECTION_TOKENS);
    size_t section_len = strlen(section);
    size_t key_len = strlen(key);
    auto limit = static_cast<size_t>(usable < 0 ? 0 : usable);
    for (size_t i = 1; i < limit; i++) {
        if (tokens[i].type != JR_OBJECT || !key_matches(text, tokens[i], section, section_len)) {
            continue;
        }
        for (size_t m = tokens[i].first_child; m != 0 && m < limit; m = tokens[m].next_sibling) {
            if (accept(tokens[m]) && key_matches(text, tokens[m], key, key_len)) return &tokens[m];
        }
    }
    return nullptr;
}

bool primitive(const jr_token& t) {
    return t.type == JR_PRIMITIVE;
}

}  // namespace

ssize_t jr_tokenize(const char* text, size_t size, size_t offset, jr_token* tokens, size_t capacity,
                    size_t* count) {
    tokenizer tk{text, size, tokens, capacity, count};
    return tk.parse_value(offset, 0);
}

size_t jr_string_end(const char* text, size_t size, size_t pos) {
    while (pos < size && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
    return pos < size ? pos : size;
}

size_t jr_unescape(char* dst, size_t capacity, const char* src, size_t n) {
    size_t out = 0;
    size_t i = 0;
    while (i < n && out < capacity) {
        char c = src[i];
        if (c != '\\' || i + 1 == n) {
            dst[out++] = c;
            i++;
            continue;
        }
        char e = src[i + 1];
        switch (e) {
            case 'b':
                dst[out++] = '\b';
                break;
            case 'f':
                dst[out++] = '\f';
                break;
            case 'n':
                dst[out++] = '\n';
                break;
            case 'r':
                dst[out++] = '\r';
                break;
            case 't':
                dst[out++] = '\t';
                break;
            case '"':
            case '\\':
            case '/':
                dst[out++] = e;
                break;
            case 'u': {
                uint32_t unit = 0;
                if (!hex_unit(src, n, i, &unit)) {
                    // Too short (or not hex): drop the backslash and the u, copy the rest.
                    i += 2;
                    continue;
                }
                size_t used = 6;
                uint32_t cp = unit;
                uint32_t low = 0;
                if (unit >= 0xD800 && unit <= 0xDBFF && hex_unit(src, n, i + 6, &low) &&
                    low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    used = 12;
                } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                    cp = UTF8_REPLACEMENT;  // half of a pair has no character of its own
                }
                // A character is written whole or not at all.
                if (utf8_length(cp) > capacity - out) return out;
                out += utf8_encode(cp, dst + out);
                i += used;
                continue;
            }
            default:
                break;  // an unknown escape drops both bytes
        }
        i += 2;
    }
    return out;
}

std::optional<std::string> jr_find_string(const char* text, const char* key) {
    jr_token tokens[JR_LOOKUP_TOKENS];
    const jr_token* t = find_member(text, key, tokens, scalar);
    if (t == nullptr) return std::nullopt;
    return unescaped_value(text, *t);
}

std::optional<std::string> jr_find_raw(const char* text, const char* key) {
    jr_token tokens[JR_LOOKUP_TOKENS];
    const jr_token* t = find_member(text, key, tokens, scalar);
    if (t == nullptr) return std::nullopt;
    return std::string(text + t->start, t->length);
}

int jr_find_int(const char* text, const char* key, int def, int* out) {
    if (out == nullptr) return 0;
    jr_token tokens[JR_LOOKUP_TOKENS];
    const jr_token* t = find_member(text, key, tokens, primitive);
    *out = t != nullptr ? number_value(text, *t) : def;
    return t != nullptr ? 1 : 0;
}

std::optional<std::string> jr_find_section_string(const char* text, const char* section,
                                                  const char* key) {
    jr_token tokens[JR_SECTION_TOKENS];
    const jr_token* t = find_section_member(text, section, key, tokens, scalar);
    if (t == nullptr) return std::nullopt;
    return unescaped_value(text, *t);
}

std::vector<std::string> jr_find_section_strings(const char* text, const char* section,
                                                 const char* key) {
    std::vector<std::string> out;
    jr_token tokens[JR_SECTION_TOKENS];
    const jr_token* array = find_section_member(
        text, section, key, tokens, [](const jr_token& t) { return t.type == JR_ARRAY; });
    if (array == nullptr) return out;
    // Tokens past the count were cleared before tokenizing (type unset, no
    // link), so the walk ends at the last stored element.
    for (size_t e = array->first_child; e != 0 && e < JR_SECTION_TOKENS;
         e = tokens[e].next_sibling) {
        if (tokens[e].type == JR_STRING) out.push_back(unescaped_value(text, tokens[e]));
    }
    return out;
}

int jr_find_section_int(const char* text, const char* section, const char* key, int def, int* out) {
    if (out != nullptr) *out = def;
    jr_token tokens[JR_SECTION_TOKENS];
    const jr_token* t = find_section_member(text, section, key, tokens, primitive);
    if (t == nullptr || out == nullptr) return 0;
    *out = number_value(text, *t);
    return 1;
}

// --- whole documents ---

namespace {

// Strict JSON, checked before the tokenizer sees the text: the tokenizer is
// lenient where browser messages need it, a configuration file must not be.
struct strict_checker {
    const std::string& text;
    size_t pos = 0;
    size_t fault = 0;
    const char* what = nullptr;

    bool fail(size_t at, const char* why) {
        fault = at;
        what = why;
        return false;
    }
    bool at_end() const { return pos >= text.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text[pos]); }
    void skip_space() {
        while (!at_end() && is_space(text[pos])) pos++;
    }
    bool end_fault() { return fail(text.size(), "文件意外结束"); }

    bool value(int depth) {
        skip_space();
        if (at_end()) return end_fault();
        char c = text[pos];
        if (c == '"') return string();
        if (c == '{' || c == '[') {
            if (depth >= JR_MAX_DEPTH) return fail(pos, "嵌套过深");
            return c == '{' ? object(depth + 1) : array(depth + 1);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        return fail(pos, "意外的字符");
    }

    bool word(const char* w) {
        size_t n = strlen(w);
        if (text.compare(pos, n, w) != 0) return fail(pos, "意外的字符");
        pos += n;
        return true;
    }

    bool digits() {
        size_t from = pos;
        while (!at_end() && peek() >= '0' && peek() <= '9') pos++;
        return pos > from;
    }

    bool number() {
        size_t from = pos;
        if (text[pos] == '-') pos++;
        if (!at_end() && text[pos] == '0') {
            pos++;
        } else if (!digits()) {
            return fail(from, "无效的数字");
        }
        if (!at_end() && text[pos] == '.') {
            pos++;
            if (!digits()) return fail(from, "无效的数字");
        }
        if (!at_end() && (text[pos] == 'e' || text[pos] == 'E')) {
            pos++;
            if (!at_end() && (text[pos] == '+' || text[pos] == '-')) pos++;
            if (!digits()) return fail(from, "无效的数字");
        }
        if (!at_end() && (peek() >= '0' && peek() <= '9')) return fail(from, "无效的数字");
        return true;
    }

    // One UTF-8 character from a lead byte of 0x80 or more, as utf8_decode
    // takes one.
    bool utf8_char() {
        size_t n = utf8_decode(std::string_view(text).substr(pos));
        if (n == 0) return fail(pos, "无效的UTF-8编码");
        pos += n;
        return true;
    }

    bool string() {
        pos++;  // the opening quote
        for (;;) {
            if (at_end()) return end_fault();
            unsigned char c = peek();
            if (c == '"') {
                pos++;
                return true;
            }
            if (c < 0x20) return fail(pos, "字符串中有控制字符");
            if (c >= 0x80) {
                if (!utf8_char()) return false;
                continue;
            }
            if (c != '\\') {
                pos++;
                continue;
            }
            if (pos + 1 >= text.size()) return end_fault();
            char e = text[pos + 1];
            if (e == 'u') {
                for (size_t k = 2; k < 6; k++) {
                    if (pos + k >= text.size() || !is_hex(text[pos + k])) {
                        return fail(pos, "无效的转义");
                    }
                }
                pos += 6;
            } else if (e != '\0' && strchr("\"\\/bfnrt", e) != nullptr) {
                pos += 2;
            } else {
                return fail(pos, "无效的转义");
            }
        }
    }

    bool object(int depth) {
        pos++;
        skip_space();
        if (at_end()) return end_fault();
        if (text[pos] == '}') {
            pos++;
            return true;
        }
        for (;;) {
            if (text[pos] != '"') return fail(pos, "此处应为带引号的名称");
            if (!string()) return false;
            skip_space();
            if (at_end()) return end_fault();
            if (text[pos] != ':') return fail(pos, "此处应为冒号");
            pos++;
            if (!value(depth)) return false;
            skip_space();
            if (at_end()) return end_fault();
            if (text[pos] == '}') {
                pos++;
                return true;
            }
            if (text[pos] != ',') return fail(pos, "此处应为逗号或 }");
            size_t comma = pos++;
            skip_space();
            if (at_end()) return end_fault();
            if (text[pos] == '}') return fail(comma, "多余的逗号");
        }
    }

    bool array(int depth) {
        pos++;
        skip_space();
        if (at_end()) return end_fault();
        if (text[pos] == ']') {
            pos++;
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            skip_space();
            if (at_end()) return end_fault();
            if (text[pos] == ']') {
                pos++;
                return true;
            }
            if (text[pos] != ',') return fail(pos, "此处应为逗号或 ]");
            size_t comma = pos++;
            skip_space();
            if (at_end()) return end_fault();
            if (text[pos] == ']') return fail(comma, "多余的逗号");
        }
    }

    bool document() {
        if (!value(0)) return false;
        skip_space();
        if (!at_end()) return fail(pos, "值之后有多余的内容");
        return true;
    }
};

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

void jr_position(const std::string& text, size_t offset, size_t* line, size_t* column) {
    size_t l = 1, c = 1;
    for (size_t i = 0; i < offset && i < text.size(); i++) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            l++;
            c = 1;
        } else if ((b & 0xC0) != 0x80) {
            c++;  // continuation bytes belong to the character before them
        }
    }
    *line = l;
    *column = c;
}

bool jr_parse_document(std::string text, jr_document* doc, jr_error* error) {
    if (text.compare(0, 3, kByteOrderMark) == 0) text.erase(0, 3);
    strict_checker check{text};
    if (!check.document()) {
        error->offset = check.fault;
        error->what = check.what;
        jr_position(text, check.fault, &error->line, &error->column);
        return false;
    }
    // The tokenizer wants a delimiter after a literal; a line feed is one,
    // and as trailing whitespace it changes nothing for the reader.
    text.push_back('\n');
    size_t count = 0;
    jr_tokenize(text.data(), text.size(), 0, nullptr, 0, &count);
    std::vector<jr_token> tokens(count, jr_token{});
    size_t stored = 0;
    if (jr_tokenize(text.data(), text.size(), 0, tokens.data(), tokens.size(), &stored) < 0) {
        // Strict JSON is a subset of what the tokenizer takes; kept as a guard.
        *error = jr_error{0, 1, 1, "无法解析"};
        return false;
    }
    doc->text = std::move(text);
    doc->tokens = std::move(tokens);
    return true;
}

std::string jr_key(const jr_document& doc, const jr_token& t) {
    std::string out(t.key_length, '\0');
    out.resize(jr_unescape(out.data(), t.key_length, doc.text.data() + t.key_start, t.key_length));
    return out;
}

std::string jr_string(const jr_document& doc, const jr_token& t) {
    return unescaped_value(doc.text.c_str(), t);
}

int jr_int(const jr_document& doc, const jr_token& t) {
    return number_value(doc.text.c_str(), t);
}

int64_t jr_long(const jr_document& doc, const jr_token& t) {
    return saturated_value(doc.text.c_str(), t, INT64_MAX);
}

bool jr_is_word(const jr_document& doc, const jr_token& t, const char* word) {
    return t.type == JR_PRIMITIVE && doc.text.compare(t.start, t.length, word) == 0;
}
