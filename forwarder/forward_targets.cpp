#include "forward_targets.h"

#include <cstring>
#include <utility>

#include "plain_log.h"
#include "push_channels.h"
#include "sha1.h"

namespace {

constexpr const char* kMainTarget = "main";  // the outbox place of the releases before

// Tells why the target cannot run; false, for the caller to return.
bool stop(const std::string& name, const char* what, const char* option) {
    plain_print("目标 %s: %s %s，该目标停用。\n", name.c_str(), what, option);
    return false;
}
bool missing(const std::string& name, const char* option) {
    return stop(name, "缺少设置", option);
}
bool malformed(const std::string& name, const char* option) {
    return stop(name, "设置无效:", option);
}

bool http_url(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// "Name: value" with a name of visible characters and nothing that could
// end the header line.
bool header_valid(const std::string& header) {
    const size_t colon = header.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < header.size(); i++) {
        const auto c = static_cast<unsigned char>(header[i]);
        if (c == 0x7F || (c < 0x20 && c != '\t')) return false;
        if (i < colon && (c <= 0x20 || c >= 0x7F)) return false;
    }
    return true;
}

// An ntfy topic: letters, digits, - and _ (it goes into the body as is).
bool topic_valid(const std::string& topic) {
    if (topic.size() > NTFY_TOPIC_MAX) return false;
    for (char c : topic) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string server_url(std::string server, const char* path) {
    while (!server.empty() && server.back() == '/') server.pop_back();
    return server + path;
}

// What the ntfy and Gotify servers take: a JSON document with the title and
// text; both answer the message they made, a JSON object with its id.
[[gnu::noinline]] void preset(forward_target& t, const std::string& server,
                              const std::string& topic, const std::string& token) {
    webhook_settings& h = t.hook;
    h.content = hook_body::json;
    h.success_field = "id";
    if (t.kind == TARGET_NTFY) {
        h.url = server_url(server.empty() ? NTFY_DEFAULT_SERVER : server, "");
        h.body = "{\"topic\":\"" + topic + "\",\"title\":\"{title}\",\"message\":\"{text}\"}";
        if (!token.empty()) h.headers.push_back("Authorization: Bearer " + token);
    } else {
        h.url = server_url(server, "/message");
        h.body = "{\"title\":\"{title}\",\"message\":\"{text}\",\"priority\":" +
                 std::string(GOTIFY_PRIORITY) + "}";
        h.headers.push_back("X-Gotify-Key: " + token);
    }
}

int kind_of(const std::string& type) {
    for (int k = 0; k < TARGET_KIND_COUNT; k++) {
        if (type == target_type_names[k]) return k;
    }
    if (type.size() == 1 && type[0] >= '0' && type[0] < '0' + PUSH_METHOD_COUNT) {
        return type[0] - '0';
    }
    return -1;
}

// The main settings as the target's own start: servers, title, tokens.
[[gnu::noinline]] void take_service(forward_target& t, const forwarder_config& config) {
    t.service = std::make_unique<forwarder_config>(config);
    t.service->targets.clear();
}

// A section's own options, as written.
struct section_text {
    std::string type;
    std::string enabled = "1";
    std::string notify_health;
    std::string url;
    std::string method = "POST";
    std::string content_type = "json";
    std::string body;
    std::string success_field;
    std::string success_value;
    std::string server;
    std::string topic;
    std::string token;
};

struct text_option {
    const char* key;
    std::string section_text::*text;
};
const text_option kTextOptions[] = {
    {"type", &section_text::type},
    {"enabled", &section_text::enabled},
    {"notify_health", &section_text::notify_health},
    {"url", &section_text::url},
    {"method", &section_text::method},
    {"content_type", &section_text::content_type},
    {"body", &section_text::body},
    {"success_field", &section_text::success_field},
    {"success_value", &section_text::success_value},
    {"server", &section_text::server},
    {"topic", &section_text::topic},
    {"token", &section_text::token},
};
constexpr const char* kListKeys[] = {"sender", "exclude_sender", "keyword", "exclude_keyword",
                                     "header"};
constexpr const char* kContentTypes[] = {"json", "form", "text"};  // by hook_body

// The webhook, ntfy or Gotify settings of a section; false (told) when one
// is missing or malformed.
[[gnu::noinline]] bool read_hook(forward_target& t, section_text& x) {
    const std::string& name = t.name;
    if (t.kind == TARGET_WEBHOOK) {
        if (x.url.empty()) return missing(name, "url");
        if (!http_url(x.url)) return malformed(name, "url");
        if (x.method != "POST" && x.method != "GET") return malformed(name, "method");
        size_t c = 0;
        while (c < 3 && x.content_type != kContentTypes[c]) c++;
        if (c == 3) return malformed(name, "content_type");
        t.hook.url = std::move(x.url);
        t.hook.get = x.method == "GET";
        t.hook.content = static_cast<hook_body>(c);
        t.hook.body = x.body.empty() && !t.hook.get ? "{text}" : std::move(x.body);
        t.hook.success_field = std::move(x.success_field);
        t.hook.success_value = std::move(x.success_value);
        return true;
    }
    if (t.kind == TARGET_NTFY && x.topic.empty()) return missing(name, "topic");
    if (t.kind == TARGET_GOTIFY && x.server.empty()) return missing(name, "server");
    if (t.kind == TARGET_GOTIFY && x.token.empty()) return missing(name, "token");
    if (!x.server.empty() && !http_url(x.server)) return malformed(name, "server");
    if (!topic_valid(x.topic)) return malformed(name, "topic");
    if (!header_valid("X: " + x.token)) return malformed(name, "token");
    preset(t, x.server, x.topic, x.token);
    return true;
}

// A target section made a target; false (with its line) when it cannot run.
[[gnu::noinline]] bool read_section(const forwarder_config& config, const target_section& s,
                                    forward_target& t) {
    const std::string& name = t.name;
    section_text x;
    take_service(t, config);
    std::string all;  // every value, for the fingerprint
    for (const auto& [key, value] : s.options) {
        all.append(key).append(1, '\x1f').append(value).append(1, '\n');
        const text_option* o = nullptr;
        for (const text_option& row : kTextOptions) {
            if (key == row.key) o = &row;
        }
        if (o != nullptr) {
            x.*(o->text) = value;
        } else if (key == "title") {
            t.service->sms_title = value;
        } else if (key != "name" && key != "push_type" &&
                   !forwarder_config_set(*t.service, key.c_str(), value)) {
            plain_print("目标 %s: 未知设置 %s，已忽略。\n", name.c_str(), key.c_str());
        }
    }
    std::vector<std::string>* lists[] = {&t.rules.senders, &t.rules.exclude_senders,
                                         &t.rules.keywords, &t.rules.exclude_keywords,
                                         &t.hook.headers};
    for (const auto& [key, value] : s.lists) {
        all.append(key).append(1, '\x1e').append(value).append(1, '\n');
        size_t k = 0;
        while (k < 5 && key != kListKeys[k]) k++;
        if (k == 5) {
            plain_print("目标 %s: 未知列表 %s，已忽略。\n", name.c_str(), key.c_str());
        } else if (k == 4 && !header_valid(value)) {
            return malformed(name, "header");
        } else {
            lists[k]->push_back(value);
        }
    }
    if (x.enabled == "0") {
        plain_print("目标 %s 未启用。\n", name.c_str());
        return false;
    }
    t.notify_health = x.notify_health == "1";
    if (x.type.empty()) return missing(name, "type");
    t.kind = kind_of(x.type);
    if (t.kind < 0) return malformed(name, "type");
    if (t.kind < PUSH_METHOD_COUNT) {
        t.service->push_type = std::string(1, static_cast<char>('0' + t.kind));
        if (const char* option = forwarder_missing_option(*t.service)) {
            return missing(name, option);
        }
    } else if (!read_hook(t, x)) {
        return false;
    }
    t.fingerprint =
        sha1_fingerprint(std::to_string(push_settings_fingerprint(*t.service)) + '\n' + all);
    return true;
}

}  // namespace

forward_target::forward_target() = default;
forward_target::~forward_target() = default;
forward_target::forward_target(forward_target&& other) noexcept = default;
forward_target& forward_target::operator=(forward_target&& other) noexcept = default;

bool target_name_valid(const std::string& name) {
    if (name.empty() || name.size() > FW_TARGET_NAME_MAX) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<forward_target> forward_targets(const forwarder_config& config) {
    std::vector<forward_target> out;
    // Beside target sections, the main section's service runs when the file
    // chooses it or has what it needs (push_type's default, PushPlus, with
    // its token, as in files from before targets).
    if (config.targets.empty() || config.push_type_set ||
        (push_method_index(config) >= 0 && forwarder_missing_option(config) == nullptr)) {
        forward_target t;
        t.name = kMainTarget;
        take_service(t, config);
        t.kind = push_method_index(config);
        t.fingerprint = push_settings_fingerprint(config);
        t.notify_health = config.notify_health == "1";
        if (t.kind < 0) {
            malformed(t.name, "push_type");
        } else if (const char* option = forwarder_missing_option(config)) {
            missing(t.name, option);
        } else {
            out.push_back(std::move(t));
        }
    }
    int position = 0;
    for (const target_section& s : config.targets) {
        position++;
        forward_target t;
        t.name = s.name;
        // A section uci added without a name: its name option, or its place.
        if (t.name.empty()) {
            for (const auto& [key, value] : s.options) {
                if (key == "name") t.name = value;
            }
        }
        if (t.name.empty()) t.name = "target" + std::to_string(position);
        if (!target_name_valid(t.name)) {
            plain_print("目标名无效 (只可用字母、数字和下划线): %s，该目标停用。\n",
                        t.name.c_str());
            continue;
        }
        bool taken = false;
        for (const forward_target& o : out) taken = taken || o.name == t.name;
        if (taken) {
            plain_print("目标名重复: %s，该目标停用。\n", t.name.c_str());
            continue;
        }
        if (read_section(config, s, t)) out.push_back(std::move(t));
    }
    return out;
}

std::string target_refusal_setting(const forward_target& target) {
    if (target.kind >= PUSH_METHOD_COUNT) return "";
    return push_refusal_setting(*target.service);
}
