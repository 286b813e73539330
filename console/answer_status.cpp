#include "answer_status.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

bool ends_with_nocase(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           strncasecmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool contains_nocase(const std::string& text, std::string_view word) {
    auto same = [](char a, char b) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Trims the answer and, unless it ends in its own status word, adds the
// status line that failed(trimmed answer) chooses.
template <typename Failed>
std::string finish_answer(std::string answer, Failed failed) {
    size_t end = answer.find_last_not_of(" \t\r\n");
    answer.resize(end == std::string::npos ? 0 : end + 1);
    if (ends_with_nocase(answer, "OK") || ends_with_nocase(answer, "ERROR")) return answer;
    answer += failed(answer) ? "\nERROR" : "\nOK";
    return answer;
}

}  // namespace

std::string finish_status_line(std::string answer, status_markers markers, int exit_status) {
    return finish_answer(std::move(answer), [&](const std::string& text) {
        bool failed = blank(text) || contains_nocase(text, "ERROR");
        if (markers == status_markers::shell) {
            return failed || exit_status != 0 || text.find("错误") != std::string::npos;
        }
        return failed || text.find("失败") != std::string::npos;
    });
}

std::string finish_as_failure(std::string answer) {
    return finish_answer(std::move(answer), [](const std::string&) { return true; });
}
