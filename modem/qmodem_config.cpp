#include "qmodem_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "file_handles.h"
#include "text_fields.h"
#include "text_file.h"

namespace {

// The text between the quotes of an "option at_port" line: after the line's
// first single quote (or, without one, its first double quote) up to the
// next single quote after it (or, without one, the next double quote).
// Nothing when the line has no such pair.
std::optional<std::string> quoted_value(const char* line) {
    const char* open = strchr(line, '\'');
    if (open == nullptr) open = strchr(line, '"');
    if (open == nullptr) return std::nullopt;
    const char* close = strchr(open + 1, '\'');
    if (close == nullptr) close = strchr(open + 1, '"');
    if (close == nullptr) return std::nullopt;
    return std::string(open + 1, close);
}

bool acceptable(const std::string& value, const qmodem_rules& rules) {
    if (value.empty()) return rules.empty_value;
    return rules.value_max == 0 || value.size() <= rules.value_max;
}

}  // namespace

qmodem_lookup qmodem_read_at_port(const char* path, const qmodem_rules& rules) {
    qmodem_lookup result;
    unique_file file(fopen(path, "re"));
    if (!file) {
        result.open_error = errno;
        return result;
    }
    result.opened = true;
    char line[QMODEM_LINE_MAX + 1];
    bool in_section = false;
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        line[strcspn(line, rules.cut_at_cr ? "\r\n" : "\n")] = '\0';
        // Tested first, so that such a line inside the section keeps it open.
        if (strstr(line, "config modem-device") != nullptr) {
            in_section = true;
            result.sections++;
            continue;
        }
        if (!in_section) continue;
        if (strstr(line, "config ") != nullptr) {
            in_section = false;  // the next section has begun
            continue;
        }
        if (strstr(line, "option at_port") == nullptr) continue;
        std::optional<std::string> value = quoted_value(line);
        if (value && acceptable(*value, rules)) {
            result.port = std::move(value);
            break;
        }
    }
    return result;
}

std::optional<std::string> qmodem_first_word(const char* path, const char* needle) {
    std::optional<std::string> text = read_head(path, QMODEM_SCAN_MAX);
    if (!text) return std::nullopt;
    for (std::string_view rest = *text; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.find(needle) == std::string_view::npos) continue;
        std::string word(nth_field(line, 3));
        word.erase(std::remove(word.begin(), word.end(), '\''), word.end());
        if (word.empty()) return std::nullopt;
        return word;
    }
    return std::nullopt;
}
