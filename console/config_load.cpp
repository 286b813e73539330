#include "config_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "access_token.h"
#include "config_file.h"
#include "console_log.h"
#include "server_config.h"
#include "unique_fd.h"

namespace {

std::string first_bytes(const std::string& text, size_t max) {
    return text.substr(0, max);
}

// The members a configuration file may hold: each section with its own
// members, and the plain values at the top level. Anything else gets one
// warning line, so that a mis-spelt or mis-cased name is seen.
struct known_section {
    const char* name;
    std::vector<const char*> members;
};
const known_section KNOWN_SECTIONS[] = {
    {"WEBSOCKET", {"HOST", "PORT", "ORIGINS"}},
    {"HTTP", {"HOST", "PORT", "ROOT"}},
    {"SERIAL", {"PORT", "MODE"}},
    {"SHELL", {"TIMEOUT"}},
    {"AUTH", {"TOKEN", "TOKEN_FILE"}},
};
const char* const KNOWN_VALUES[] = {"ALLOW_SHELL"};

const known_section* find_section(const std::string& name) {
    for (const known_section& s : KNOWN_SECTIONS) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// One warning line for each member nobody reads; false (after an error line)
// for a name given twice in the same object, since which of the two counts
// would then depend on the reader.
bool check_members(const config_file& file) {
    const jr_document& doc = file.doc;
    std::vector<std::string> seen;
    for (size_t m = doc.tokens[0].first_child; m != 0; m = doc.tokens[m].next_sibling) {
        std::string name = jr_key(doc, doc.tokens[m]);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            file.error_at(doc.tokens[m], ("重复的配置项: " + name).c_str());
            return false;
        }
        seen.push_back(name);
        const known_section* known = find_section(name);
        bool plain = std::any_of(std::begin(KNOWN_VALUES), std::end(KNOWN_VALUES),
                                 [&](const char* v) { return name == v; });
        if (known == nullptr && !plain) {
            log_always("WARN", "未知的配置项，已忽略: %s", name.c_str());
            continue;
        }
        if (known == nullptr || doc.tokens[m].type != JR_OBJECT) continue;
        std::vector<std::string> inner;
        for (size_t k = doc.tokens[m].first_child; k != 0; k = doc.tokens[k].next_sibling) {
            std::string key = jr_key(doc, doc.tokens[k]);
            if (std::find(inner.begin(), inner.end(), key) != inner.end()) {
                std::string what = "重复的配置项: " + name;
                what += "." + key;
                file.error_at(doc.tokens[k], what.c_str());
                return false;
            }
            inner.push_back(key);
            if (std::none_of(known->members.begin(), known->members.end(),
                             [&](const char* v) { return key == v; })) {
                log_always("WARN", "未知的配置项，已忽略: %s.%s", name.c_str(), key.c_str());
            }
        }
    }
    return true;
}

// "ALLOW_SHELL" at the top level: true or false, true when missing; nothing
// (after an error line) for a value of any other kind, since a switch meant
// to close the shell must not leave it open because of how it was spelt.
std::optional<bool> load_allow_shell(const config_file& file) {
    const jr_token* t = file.member(0, "ALLOW_SHELL");
    if (t == nullptr) return true;
    if (jr_is_word(file.doc, *t, "true")) return true;
    if (jr_is_word(file.doc, *t, "false")) return false;
    file.error_at(*t, "ALLOW_SHELL 应为 true 或 false");
    return std::nullopt;
}

// The serial port as the settings name it: the search word while one is to
// be made, else the device.
const char* serial_port_shown(const server_config& cfg) {
    switch (cfg.serial_search) {
        case port_search::auto_probe:
            return "auto";
        case port_search::qmodem:
            return "qmodem";
        case port_search::none:
            break;
    }
    return cfg.serial_port.c_str();
}

}  // namespace

bool load_config(const config_sources& sources) {
    server_config& cfg = config_for_startup();
    cfg = server_config{};

    const char* path = sources.local_path;
    unique_fd f(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!f) {
        path = sources.system_path;
        f.reset(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    }
    log_info("使用配置文件: %s", path);
    if (!f) return false;

    std::optional<config_file> parsed = config_file_read(f.get(), path, CONFIG_FILE_MAX);
    f.reset();
    if (!parsed) return false;
    const config_file& file = *parsed;
    if (!check_members(file)) return false;

    std::optional<std::string> token = load_token(file);
    if (!token) return false;
    cfg.auth_token = std::move(*token);
    std::optional<bool> allow = load_allow_shell(file);
    if (!allow) return false;
    cfg.allow_shell = *allow;

    if (std::optional<std::string> host = file.string("WEBSOCKET", "HOST")) {
        cfg.ws_host = first_bytes(*host, CONFIG_HOST_MAX);
    }
    if (std::optional<int> port = file.number("WEBSOCKET", "PORT")) cfg.ws_port = *port;
    if (std::optional<std::string> host = file.string("HTTP", "HOST")) {
        cfg.http_host = first_bytes(*host, CONFIG_HOST_MAX);
    }
    if (std::optional<int> port = file.number("HTTP", "PORT")) cfg.http_port = *port;
    if (std::optional<std::string> root = file.string("HTTP", "ROOT")) {
        if (!root->empty()) cfg.http_root = *root;
    }
    if (const jr_token* origins = file.value("WEBSOCKET", "ORIGINS");
        origins != nullptr && origins->type == JR_ARRAY) {
        for (size_t e = origins->first_child; e != 0; e = file.doc.tokens[e].next_sibling) {
            const jr_token& t = file.doc.tokens[e];
            if (t.type != JR_STRING) continue;
            std::string origin = jr_string(file.doc, t);
            if (!origin.empty()) cfg.ws_origins.push_back(first_bytes(origin, CONFIG_ORIGIN_MAX));
        }
    }
    if (std::optional<int> timeout = file.number("SHELL", "TIMEOUT")) {
        if (*timeout >= 1 && *timeout <= SHELL_TIMEOUT_MAX_S) {
            cfg.shell_timeout_s = *timeout;
        } else {
            log_error("命令超时设置无效: %d，使用默认值: %d秒", *timeout, cfg.shell_timeout_s);
        }
    }
    if (std::optional<std::string> mode = file.string("SERIAL", "MODE")) {
        cfg.serial_mode = first_bytes(*mode, CONFIG_MODE_MAX);
    }
    if (std::optional<std::string> port = file.string("SERIAL", "PORT")) {
        // The two words are looked for while the servers serve; the device
        // stays the default until a search finds another.
        if (*port == "auto") {
            cfg.serial_search = port_search::auto_probe;
        } else if (*port == "qmodem") {
            cfg.serial_search = port_search::qmodem;
        } else {
            cfg.serial_port = first_bytes(*port, CONFIG_PORT_MAX);
        }
    }
    return true;
}

void log_server_settings() {
    const server_config& cfg = config();
    log_info("服务器配置:");
    log_info("  WebSocket: %s:%d", cfg.ws_host.c_str(), cfg.ws_port);
    log_info("  HTTP: %d", cfg.http_port);
    log_info("  串口: %s (%s)", serial_port_shown(cfg), cfg.serial_mode.c_str());
    log_info("  访问令牌: %s", cfg.auth_token.empty() ? "未设置" : "已设置");
    log_info("  命令执行: %s", cfg.allow_shell ? "允许" : "已禁用");
}

void warn_if_unprotected() {
    const server_config& cfg = config();
    if (!cfg.auth_token.empty()) return;
    log_always(
        "WARN",
        "未设置访问令牌 (AUTH.TOKEN)：任何能连接WebSocket端口 %d 的人都可以向调制解调器发送命令%s",
        cfg.ws_port, cfg.allow_shell ? "，并以root身份执行系统命令" : "");
}
