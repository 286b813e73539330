#include "target_rules.h"

#include <cstddef>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Digits of a country calling code at the start of an international number,
// from the way the codes are assigned: 1 and 7 stand alone; in the other
// zones some two-digit codes are whole and the rest take a third digit.
size_t country_code_length(std::string_view digits) {
    if (digits.empty()) return 0;
    const char zone = digits[0];
    if (zone == '1' || zone == '7') return 1;
    if (digits.size() < 2) return 0;
    // For each zone 2..9, the second digits that end a two-digit code.
    static const char* const kTwoDigit[] = {
        "07",         // 20, 27
        "0123469",    // 30-34, 36, 39
        "013456789",  // 40, 41, 43-49
        "12345678",   // 51-58
        "0123456",    // 60-66
        "",           // zone 7 is one digit
        "1246",       // 81, 82, 84, 86
        "0123458",    // 90-95, 98
    };
    if (zone < '2' || zone > '9') return 0;
    for (const char* c = kTwoDigit[zone - '2']; *c != '\0'; c++) {
        if (*c == digits[1]) return 2;
    }
    return 3;
}

bool utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string sender_key(std::string_view sender) {
    size_t start = 0;
    if (!sender.empty() && sender[0] == '+') {
        start = 1;
    } else if (sender.size() > 2 && sender.substr(0, 2) == "00") {
        start = 2;
    }
    if (start == 0) return lowered(sender);
    std::string_view rest = sender.substr(start);
    // The country code must be written out in digits, even in a pattern.
    const size_t code = country_code_length(rest);
    for (size_t i = 0; i < code; i++) {
        if (i >= rest.size() || !is_digit(rest[i])) return lowered(sender);
    }
    if (code == 0 || code >= rest.size()) return lowered(sender);
    return lowered(rest.substr(code));
}

bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;  // the pattern just after the last *
    size_t resume = 0;                     // where that * is to take one more byte
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            p++;
            t++;
            while (t < text.size() && utf8_continuation(text[t])) t++;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            p++;
            t++;
        } else if (star != std::string_view::npos) {
            p = star;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') p++;
    return p == pattern.size();
}

bool rules_take(const target_rules& rules, std::string_view sender, std::string_view text) {
    const std::string who = sender_key(sender);
    const std::string words = lowered(text);
    auto sender_in = [&who](const std::vector<std::string>& patterns) {
        for (const std::string& p : patterns) {
            if (glob_match(sender_key(p), who)) return true;
        }
        return false;
    };
    auto word_in = [&words](const std::vector<std::string>& keywords) {
        for (const std::string& k : keywords) {
            if (!k.empty() && words.find(lowered(k)) != std::string::npos) return true;
        }
        return false;
    };
    if (sender_in(rules.exclude_senders) || word_in(rules.exclude_keywords)) return false;
    if (!rules.senders.empty() && !sender_in(rules.senders)) return false;
    if (!rules.keywords.empty() && !word_in(rules.keywords)) return false;
    return true;
}
