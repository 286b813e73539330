#include "access_token.h"

#include "console_log.h"
#include "server_config.h"
#include "text_file.h"

namespace {

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string::npos) return std::string();
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// The first line of a file, without its line end; nothing when it cannot be
// read. Read no further than far past any token: what follows cannot make
// it valid again.
std::optional<std::string> token_file_line(const char* path) {
    std::optional<std::string> head = read_head(path, CONFIG_TOKEN_MAX * 4 + 1);
    if (!head) return std::nullopt;
    return std::string(first_line(std::string_view(*head)));
}

}  // namespace

std::optional<std::string> load_token(const config_file& file) {
    const jr_token* auth = file.member(0, "AUTH");
    if (auth == nullptr) return std::string();
    if (auth->type != JR_OBJECT) {
        file.error_at(*auth, "AUTH 应为对象");
        return std::nullopt;
    }
    const jr_token* token = file.value("AUTH", "TOKEN");
    const jr_token* token_file = file.value("AUTH", "TOKEN_FILE");
    for (const jr_token* t : {token, token_file}) {
        if (t != nullptr && t->type != JR_STRING) {
            file.error_at(*t, t == token ? "AUTH.TOKEN 应为字符串" : "AUTH.TOKEN_FILE 应为字符串");
            return std::nullopt;
        }
    }
    std::string value = token != nullptr ? trim_blanks(jr_string(file.doc, *token)) : "";
    if (!value.empty()) {
        if (token_file != nullptr) {
            log_always("WARN", "AUTH.TOKEN 已设置，忽略 AUTH.TOKEN_FILE: %s",
                       jr_string(file.doc, *token_file).c_str());
        }
    } else if (token_file != nullptr) {
        std::string path = jr_string(file.doc, *token_file);
        std::optional<std::string> line = token_file_line(path.c_str());
        if (!line) {
            log_always("ERROR", "无法读取访问令牌文件: %s", path.c_str());
            return std::nullopt;
        }
        value = trim_blanks(*line);
        if (value.empty()) {
            log_always("ERROR", "访问令牌文件的第一行为空: %s", path.c_str());
            return std::nullopt;
        }
    } else {
        file.error_at(*auth, "AUTH 未给出访问令牌 (TOKEN 或 TOKEN_FILE)");
        return std::nullopt;
    }
    if (value.size() > CONFIG_TOKEN_MAX) {
        log_always("ERROR", "访问令牌过长 (最多 %zu 字节)", CONFIG_TOKEN_MAX);
        return std::nullopt;
    }
    return value;
}
