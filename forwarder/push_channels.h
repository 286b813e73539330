// The nine push services a message can be forwarded to. Each is one JSON
// POST (http_post_json) to the service's endpoint setting followed by its
// fixed path; they differ only in path, body, log words and how they say
// yes. Each channel prints the service's answer, or its failure line and the
// service's own words for the refusal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "forward_targets.h"
#include "forwarder_config.h"
#include "json_escape.h"

constexpr size_t PUSH_BODY_MAX = 8191;      // bytes of a request body
constexpr size_t PUSH_ESCAPED_MAX = 4094;   // bytes of an escaped text
constexpr size_t PUSH_URL_MAX = 511;        // bytes of a URL
constexpr size_t PUSH_TITLED_MAX = 4095;    // Telegram's title, blank line and message
constexpr size_t PUSH_ANSWER_TOKENS = 256;  // JSON values of a service's answer looked at

// How the bodies escape their texts (json_escape, each text cut to
// PUSH_ESCAPED_MAX bytes): backspace and form feed have always gone out as
// \u0008 and \u000C, and still do.
constexpr json_escape_rules PUSH_JSON_RULES{false, false, false};

// A refusal that posting again cannot heal (the service does not know the
// token or key it was given); the channel has named the setting to fix.
// The forwarder parks what it owes the service until the settings change.
constexpr int PUSH_REFUSED_FOR_GOOD = -2;

// Each channel: 0 when the service took the post, -1 when it did not (wget
// failed, or the answer names an error), PUSH_REFUSED_FOR_GOOD as above. An
// answer that is not JSON or lacks the service's success field counts as
// taken when wget succeeded: a relay that answers otherwise is not posted to
// twice.
int push_pushplus(const forwarder_config& config, const std::string& text);
int push_wxpusher(const forwarder_config& config, const std::string& text);
int push_pushdeer(const forwarder_config& config, const std::string& text);
int push_wecom_webhook(const forwarder_config& config, const std::string& text);
int push_bark(const forwarder_config& config, const std::string& text);
int push_dingtalk(const forwarder_config& config, const std::string& text);
int push_feishu(const forwarder_config& config, const std::string& text);
int push_iyuu(const forwarder_config& config, const std::string& text);
int push_telegram(const forwarder_config& config, const std::string& text);

// The setting that the service of push_type names when it refuses with
// PUSH_REFUSED_FOR_GOOD ("pushplus_token"); empty when it never does so.
const char* push_refusal_setting(const forwarder_config& config);

// Sends text through the channel that push_type names, with that channel's
// result; -1 when it names none.
int push_message(const forwarder_config& config, const std::string& text);

// What a placeholder's value becomes where it lands in a webhook's request.
enum class hook_escape { json, form, none };

// The template with {sender}, {text}, {time}, {title}, {device} and {index}
// filled in from the message (sms_layout_fields), each value escaped as
// asked; any other brace is kept as it is.
std::string hook_fill(const std::string& pattern, const std::string& message,
                      const std::string& title, hook_escape escape);

// One post of message to the webhook (or ntfy or Gotify server): taken when
// the server answered 2xx and, with success_field set, its JSON answer has
// that top-level member (with success_value, when set). label names it in
// the log; the URL, which may hold a key, is never printed.
int push_webhook(const webhook_settings& hook, const std::string& label, const std::string& title,
                 const std::string& message);

// Sends text through the target's service.
int push_to_target(const forward_target& target, const std::string& text);
