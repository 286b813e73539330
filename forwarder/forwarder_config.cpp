#include "forwarder_config.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "file_handles.h"
#include "plain_log.h"
#include "sha1.h"
#include "utf8.h"

namespace {

constexpr size_t kLineBuffer = 2048;  // a longer line arrives in pieces, each taken as a line
// The option pattern below reads a key of up to 63 bytes and a value of up to 255.
constexpr size_t kKeyBuffer = 64;
constexpr size_t kValueBuffer = 256;
// Shown instead of a credential: says a value was read without hinting at its
// content or length.
constexpr const char* kMask = "******";

forwarder_config g_settings;

struct option_field {
    const char* name;
    std::string forwarder_config::*field;
    size_t max;
    bool credential;
    bool push;  // a setting of the push service: part of its fingerprint
};

const option_field kFields[] = {
    {"enable", &forwarder_config::enable, FW_FLAG_MAX, false, false},
    {"push_type", &forwarder_config::push_type, FW_FLAG_MAX, false, true},
    {"pushplus_token", &forwarder_config::pushplus_token, FW_VALUE_MAX, true, true},
    {"wxpusher_token", &forwarder_config::wxpusher_token, FW_VALUE_MAX, true, true},
    {"wxpusher_topicids", &forwarder_config::wxpusher_topicids, FW_VALUE_MAX, false, true},
    {"pushdeer_key", &forwarder_config::pushdeer_key, FW_VALUE_MAX, true, true},
    {"wxpusher_webhook", &forwarder_config::wxpusher_webhook, FW_VALUE_MAX, true, true},
    {"bark_did", &forwarder_config::bark_did, FW_VALUE_MAX, true, true},
    {"dingtalk_token", &forwarder_config::dingtalk_token, FW_VALUE_MAX, true, true},
    {"feishu_webhook", &forwarder_config::feishu_webhook, FW_VALUE_MAX, true, true},
    {"iyuu_token", &forwarder_config::iyuu_token, FW_VALUE_MAX, true, true},
    {"telegram_bot_token", &forwarder_config::telegram_bot_token, FW_VALUE_MAX, true, true},
    {"telegram_chat_id", &forwarder_config::telegram_chat_id, FW_VALUE_MAX, false, true},
    {"sms_title", &forwarder_config::sms_title, FW_VALUE_MAX, false, true},
    {"at_port", &forwarder_config::at_port, FW_PORT_MAX, false, false},
    {"at_mode", &forwarder_config::at_mode, FW_MODE_MAX, false, false},
    {"at_modem", &forwarder_config::at_mode, FW_MODE_MAX, false, false},
    {"pushplus_server", &forwarder_config::pushplus_server, FW_VALUE_MAX, false, true},
    {"wxpusher_server", &forwarder_config::wxpusher_server, FW_VALUE_MAX, false, true},
    {"pushdeer_server", &forwarder_config::pushdeer_server, FW_VALUE_MAX, false, true},
    {"wecom_server", &forwarder_config::wecom_server, FW_VALUE_MAX, false, true},
    {"bark_server", &forwarder_config::bark_server, FW_VALUE_MAX, false, true},
    {"bark_icon", &forwarder_config::bark_icon, FW_VALUE_MAX, false, true},
    {"dingtalk_server", &forwarder_config::dingtalk_server, FW_VALUE_MAX, false, true},
    {"feishu_server", &forwarder_config::feishu_server, FW_VALUE_MAX, false, true},
    {"iyuu_server", &forwarder_config::iyuu_server, FW_VALUE_MAX, false, true},
    {"telegram_server", &forwarder_config::telegram_server, FW_VALUE_MAX, false, true},
    {"push_retries", &forwarder_config::push_retries, FW_FLAG_MAX, false, false},
    {"delete_after_forward", &forwarder_config::delete_after_forward, FW_FLAG_MAX, false, false},
    {"state_dir", &forwarder_config::state_dir, FW_VALUE_MAX, false, false},
    {"notify_health", &forwarder_config::notify_health, FW_FLAG_MAX, false, false},
};

// Options match with regard to case, but a credential is masked whatever the
// case of its key, so that a mistyped key cannot put a token in the log.
bool masked_key(const char* key) {
    for (const option_field& f : kFields) {
        if (f.credential && strcasecmp(f.name, key) == 0) return true;
    }
    return false;
}

const option_field* find_field(const char* key) {
    for (const option_field& f : kFields) {
        if (strcmp(f.name, key) == 0) return &f;
    }
    return nullptr;
}

struct push_row {
    const char* message;
    std::string forwarder_config::*first;
    std::string forwarder_config::*second;  // null when one field is enough
};

const push_row kPushRows[PUSH_METHOD_COUNT] = {
    {"未填写PushPlus token，程序已退出！", &forwarder_config::pushplus_token, nullptr},
    {"未填写WxPusher token或topicids，程序已退出！", &forwarder_config::wxpusher_token,
     &forwarder_config::wxpusher_topicids},
    {"未填写PushDeer key，程序已退出！", &forwarder_config::pushdeer_key, nullptr},
    {"未填写WxPusher Webhook，程序已退出！", &forwarder_config::wxpusher_webhook, nullptr},
    {"未填写Bark did，程序已退出！", &forwarder_config::bark_did, nullptr},
    {"未填写DingTalk token，程序已退出！", &forwarder_config::dingtalk_token, nullptr},
    {"未填写Feishu webhook，程序已退出！", &forwarder_config::feishu_webhook, nullptr},
    {"未填写iyuu token，程序已退出！", &forwarder_config::iyuu_token, nullptr},
    {"未填写Telegram bot token或chat id，程序已退出！", &forwarder_config::telegram_bot_token,
     &forwarder_config::telegram_chat_id},
};

constexpr const char* kInvalidPushType = "无效的推送类型，程序已退出！";

}  // namespace

void forwarder_config_defaults(forwarder_config& config) {
    config = forwarder_config{};
}

namespace {

// A line of the file cut into its words: the keyword, and up to two more
// (type and name, or key and value). As in uci's own files, a word runs to
// the next blank outside quotes and joins its parts: single-quoted (nothing
// escaped; a missing closing quote takes the rest of the line, as the
// releases before did), double-quoted and bare (a backslash takes the next
// byte as it is). So the form uci writes for a value with a quote in it,
// 'it'\''s', reads as it's.
struct uci_line {
    std::string word[3];
    int count = 0;
};

uci_line split_line(const char* p) {
    uci_line out;
    while (out.count < 3) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0' || (*p == '#' && out.count > 0)) break;
        std::string& w = out.word[out.count];
        while (*p != '\0' && *p != ' ' && *p != '\t') {
            if (*p == '\'') {
                for (p++; *p != '\0' && *p != '\''; p++) w += *p;
                if (*p == '\'') p++;
            } else if (*p == '"') {
                for (p++; *p != '\0' && *p != '"'; p++) {
                    if (*p == '\\' && p[1] != '\0') p++;
                    w += *p;
                }
                if (*p == '"') p++;
            } else {
                if (*p == '\\' && p[1] != '\0') p++;
                w += *p++;
            }
        }
        out.count++;
    }
    return out;
}

void cut_value(std::string& value) {
    if (value.size() > FW_BODY_MAX) utf8_cut(value, FW_BODY_MAX);
}

}  // namespace

bool forwarder_option_secret(const char* key) {
    for (const char* k : {"token", "url", "header", "key", "password"}) {
        if (strcasecmp(k, key) == 0) return true;
    }
    return masked_key(key);
}

bool forwarder_config_set(forwarder_config& config, const char* key, const std::string& value) {
    const option_field* f = find_field(key);
    if (f == nullptr) return false;
    std::string text = value;
    utf8_cut(text, f->max);
    config.*(f->field) = std::move(text);
    if (f->field == &forwarder_config::push_type) config.push_type_set = true;
    return true;
}

int forwarder_config_load(const char* path, forwarder_config& config) {
    forwarder_config_defaults(config);
    unique_file file(fopen(path, "re"));
    if (!file) {
        plain_print("未找到配置文件: %s，程序已退出！\n", path);
        return -1;
    }
    plain_print("正在读取配置文件: %s\n", path);

    int count = 0;
    target_section* section = nullptr;  // the target section being read
    bool skipping = false;              // a target section past the bound
    char line[kLineBuffer];
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        uci_line l = split_line(line);
        if (l.count == 0 || l.word[0][0] == '#') continue;
        if (l.word[0] == "config") {
            section = nullptr;
            skipping = false;
            if (l.count < 2 || l.word[1] != "target") continue;
            if (config.targets.size() == FW_TARGETS_MAX) {
                plain_print("目标过多 (最多%zu个)，跳过: %s\n", FW_TARGETS_MAX, l.word[2].c_str());
                skipping = true;
                continue;
            }
            config.targets.emplace_back();
            section = &config.targets.back();
            section->name = l.word[2];
            continue;
        }
        const bool is_list = l.word[0] == "list";
        if ((!is_list && l.word[0] != "option") || l.count < 3 || l.word[2].empty()) continue;
        const std::string& key = l.word[1];
        std::string& value = l.word[2];
        const char* shown = forwarder_option_secret(key.c_str()) ? kMask : value.c_str();
        if (skipping) continue;
        if (section != nullptr) {
            // A section without a name, as uci shows it.
            const std::string label =
                section->name.empty() ? "@target[" + std::to_string(config.targets.size() - 1) + "]"
                                      : section->name;
            plain_print("解析配置项: %s.%s = %s\n", label.c_str(), key.c_str(), shown);
            auto& lines = is_list ? section->lists : section->options;
            if (section->options.size() + section->lists.size() >= FW_TARGET_VALUES_MAX) continue;
            cut_value(value);
            lines.emplace_back(key, std::move(value));
            continue;
        }
        if (is_list || key.size() >= kKeyBuffer) continue;
        // Each main value was read with at most this many bytes before.
        if (value.size() >= kValueBuffer) value.resize(kValueBuffer - 1);
        plain_print("解析配置项: %s = %s\n", key.c_str(), shown);
        if (forwarder_config_set(config, key.c_str(), value)) count++;
    }
    return count;
}

const char* forwarder_missing_option(const forwarder_config& config) {
    int index = push_method_index(config);
    if (index < 0) return nullptr;
    const push_row& row = kPushRows[index];
    for (auto member : {row.first, row.second}) {
        if (member == nullptr || !(config.*member).empty()) continue;
        for (const option_field& f : kFields) {
            if (f.field == member) return f.name;
        }
    }
    return nullptr;
}

int push_method_index(const forwarder_config& config) {
    const std::string& t = config.push_type;
    if (t.size() != 1 || t[0] < '0' || t[0] >= '0' + PUSH_METHOD_COUNT) return -1;
    return t[0] - '0';
}

int push_retry_limit(const forwarder_config& config) {
    const std::string& t = config.push_retries;
    if (t.empty()) return 0;
    int value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > PUSH_RETRIES_MAX) value = PUSH_RETRIES_MAX;
    }
    return value;
}

uint64_t push_settings_fingerprint(const forwarder_config& config) {
    std::string all;
    for (const option_field& f : kFields) {
        if (!f.push) continue;
        // Each value closed by a byte no option value holds, so that no two
        // different settings give the same input.
        all += config.*(f.field);
        all += '\n';
    }
    return sha1_fingerprint(all);
}

bool delete_after_forward(const forwarder_config& config) {
    return config.delete_after_forward == "1";
}

const char* forwarder_config_validate(const forwarder_config& config) {
    int index = push_method_index(config);
    if (index < 0) return kInvalidPushType;
    const push_row& row = kPushRows[index];
    if ((config.*(row.first)).empty()) return row.message;
    if (row.second != nullptr && (config.*(row.second)).empty()) return row.message;
    return nullptr;
}

const forwarder_config& forwarder_settings() {
    return g_settings;
}
forwarder_config& forwarder_settings_for_startup() {
    return g_settings;
}
