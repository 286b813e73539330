// The JSON reader on any text: what it accepts must be one value whose
// tokens all lie inside the input, with matching brackets, linked in order,
// no deeper than the limit, and the same whatever the token capacity; the
// lookups must return texts taken from the input.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json_reader.h"

namespace {

// Deepest bracket nesting of an accepted value, counted on the bytes alone.
int nesting_depth(const std::string& text, size_t from, size_t to) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = from; i < to; i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            depth--;
        }
    }
    FUZZ_CHECK(depth == 0 && !in_string);
    return deepest;
}

void check_tokens(const std::string& text, size_t offset) {
    // Every value takes at least one byte, so this capacity holds them all.
    std::vector<jr_token> tokens(text.size() + 1, jr_token{});
    size_t count = 0;
    ssize_t end =
        jr_tokenize(text.data(), text.size(), offset, tokens.data(), tokens.size(), &count);

    // The capacity changes only what is stored, never the outcome.
    jr_token few[3] = {};
    size_t few_count = 0;
    FUZZ_CHECK(jr_tokenize(text.data(), text.size(), offset, few, 3, &few_count) == end);
    if (end < 0) return;
    FUZZ_CHECK(few_count == count);

    const auto stop = static_cast<size_t>(end);
    FUZZ_CHECK(stop > offset && stop <= text.size());
    FUZZ_CHECK(count >= 1 && count <= tokens.size());
    FUZZ_CHECK(nesting_depth(text, offset, stop) <= JR_MAX_DEPTH);
    for (size_t i = 0; i < count; i++) {
        const jr_token& t = tokens[i];
        FUZZ_CHECK(t.first_child == 0 || (t.first_child > i && t.first_child < count));
        FUZZ_CHECK(t.next_sibling == 0 || (t.next_sibling > i && t.next_sibling < count));
        if (t.key_length > 0) {
            FUZZ_CHECK(t.key_start > offset && t.key_start + t.key_length < stop);
            FUZZ_CHECK(text[t.key_start - 1] == '"' && text[t.key_start + t.key_length] == '"');
        }
        switch (t.type) {
            case JR_OBJECT:
                FUZZ_CHECK(t.start >= offset && t.length >= 2 && t.start + t.length <= stop);
                FUZZ_CHECK(text[t.start] == '{' && text[t.start + t.length - 1] == '}');
                break;
            case JR_ARRAY: {
                size_t elements = 0;
                for (size_t e = t.first_child; e != 0; e = tokens[e].next_sibling) {
                    FUZZ_CHECK(e < count);
                    elements++;
                }
                FUZZ_CHECK(elements == t.length);
                break;
            }
            case JR_STRING:
                FUZZ_CHECK(t.start > offset && t.start + t.length < stop);
                FUZZ_CHECK(text[t.start - 1] == '"' && text[t.start + t.length] == '"');
                break;
            case JR_PRIMITIVE:
                FUZZ_CHECK(t.start >= offset && t.length > 0 && t.start + t.length <= stop);
                break;
            default:
                FUZZ_CHECK(false);
        }
    }
}

bool inside(const std::string& part, const std::string& whole) {
    return whole.find(part) != std::string::npos;
}

}  // namespace

// Input: one byte giving the key's length (low 4 bits) and whether the value
// starts after leading text (bit 4), the key, then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t key_len = data[0] & 0x0F;
    bool offset_start = (data[0] & 0x10) != 0;
    if (size < 1 + key_len) return 0;
    std::string key(reinterpret_cast<const char*>(data + 1), key_len);
    key = key.substr(0, key.find('\0'));
    std::string text(reinterpret_cast<const char*>(data + 1 + key_len), size - 1 - key_len);

    check_tokens(text, offset_start && !text.empty() ? 1 : 0);

    // What the strict parser accepts, the tokenizer reads in full, with a
    // token for every value; what it refuses has a place inside the text.
    jr_document doc;
    jr_error error;
    if (jr_parse_document(text, &doc, &error)) {
        FUZZ_CHECK(!doc.tokens.empty() && doc.text.size() <= text.size() + 1);
        check_tokens(doc.text, 0);
    } else {
        FUZZ_CHECK(error.offset <= text.size() && error.line >= 1 && error.column >= 1);
    }

    // The lookups read a C text: what follows a NUL is not theirs.
    const std::string c_text = text.substr(0, text.find('\0'));
    const char* t = c_text.c_str();
    const char* k = key.c_str();
    std::optional<std::string> raw = jr_find_raw(t, k);
    std::optional<std::string> value = jr_find_string(t, k);
    FUZZ_CHECK(raw.has_value() == value.has_value());
    if (raw) {
        FUZZ_CHECK(inside(*raw, c_text));
        FUZZ_CHECK(value->size() <= raw->size());
    }
    int number = 0;
    int found = jr_find_int(t, k, -7, &number);
    FUZZ_CHECK(found == 0 || found == 1);
    if (found == 0) FUZZ_CHECK(number == -7);
    if (found == 1) FUZZ_CHECK(raw.has_value());

    // The key also names a section, and a member inside it of the same name.
    std::optional<std::string> member = jr_find_section_string(t, k, k);
    if (member) FUZZ_CHECK(member->size() <= c_text.size());
    for (const std::string& s : jr_find_section_strings(t, k, k)) {
        FUZZ_CHECK(s.size() <= c_text.size());
    }
    int section_number = 0;
    found = jr_find_section_int(t, k, k, 3, &section_number);
    if (found == 0) FUZZ_CHECK(section_number == 3);
    return 0;
}
