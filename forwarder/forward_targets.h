// The push targets of the settings: the main section's one service (the
// only one of the releases before), and each "config target 'NAME'"
// section: one of the nine services, a webhook, or an ntfy or Gotify server
// (presets over the webhook). Each has its rules (target_rules.h) and its
// own place in the outbox under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forwarder_config.h"
#include "target_rules.h"

// The kinds past the nine services (push_type's digits).
constexpr int TARGET_WEBHOOK = PUSH_METHOD_COUNT;
constexpr int TARGET_NTFY = PUSH_METHOD_COUNT + 1;
constexpr int TARGET_GOTIFY = PUSH_METHOD_COUNT + 2;
constexpr int TARGET_KIND_COUNT = PUSH_METHOD_COUNT + 3;
// option type's values, by kind.
inline constexpr const char* target_type_names[TARGET_KIND_COUNT] = {
    "pushplus", "wxpusher", "pushdeer", "wecom",   "bark", "dingtalk",
    "feishu",   "iyuu",     "telegram", "webhook", "ntfy", "gotify",
};

constexpr const char* NTFY_DEFAULT_SERVER = "https://ntfy.sh";
constexpr const char* GOTIFY_PRIORITY = "5";
constexpr size_t NTFY_TOPIC_MAX = 64;

enum class hook_body { json, form, text };

// A webhook: where it goes, how, and when the answer says yes.
struct webhook_settings {
    std::string url;  // may hold placeholders, URL-encoded when filled in
    bool get = false;
    hook_body content = hook_body::json;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // the template
    std::string success_field;         // a top-level member of a JSON answer
    std::string success_value;         // its value as text; empty: any value
};

struct forward_target {
    std::string name;
    int kind = 0;
    // The nine services' settings (sms_title for all): held apart, so that
    // a move of the target is cheap in code as well as time.
    std::unique_ptr<forwarder_config> service;
    webhook_settings hook;  // webhook, ntfy and gotify
    target_rules rules;
    bool notify_health = false;
    uint64_t fingerprint = 0;  // of its push settings: a change serves it again

    // Made once, out of line: inlined, each costs the router's flash where
    // it is used.
    forward_target();
    ~forward_target();
    forward_target(forward_target&& other) noexcept;
    forward_target& operator=(forward_target&& other) noexcept;
};

// true for a name of letters, digits and underscores, 1 to FW_TARGET_NAME_MAX.
bool target_name_valid(const std::string& name);

// The targets that can run, in file order: the main section's service when
// there are no target sections, the file names push_type or the service has
// its settings, then each
// enabled target section. A target whose setting is missing or malformed is
// left out with a line naming it and the option; a disabled one with a line.
std::vector<forward_target> forward_targets(const forwarder_config& config);

// The setting a refusal for good names for the target (its token or key);
// empty when its service never refuses so.
std::string target_refusal_setting(const forward_target& target);
