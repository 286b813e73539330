// The nine push services a message can be forwarded to. Each is one JSON
// POST (http_post_json) to the service's endpoint setting followed by its
// fixed path; they differ only in path, body and log words. Each channel
// prints the service's answer, or its failure line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "forwarder_config.h"

constexpr size_t PUSH_BODY_MAX = 8191;     // bytes of a request body
constexpr size_t PUSH_ESCAPED_MAX = 4094;  // bytes of an escaped text
constexpr size_t PUSH_URL_MAX = 511;       // bytes of a URL
constexpr size_t PUSH_TITLED_MAX = 4095;   // Telegram's title, blank line and message

// text as a JSON string's content, at most max bytes. Quote, backslash, line
// feed, carriage return and tab get their two-byte escapes, other control
// bytes the six-byte \u00XX form; an escape or a UTF-8 character that does not
// fit whole is left out, and a later, shorter one may still fit.
std::string json_escape_text(std::string_view text, size_t max = PUSH_ESCAPED_MAX);

// Each channel: 0 when the service took the post (wget succeeded), else -1.
int push_pushplus(const forwarder_config& config, const std::string& text);
int push_wxpusher(const forwarder_config& config, const std::string& text);
int push_pushdeer(const forwarder_config& config, const std::string& text);
int push_wecom_webhook(const forwarder_config& config, const std::string& text);
int push_bark(const forwarder_config& config, const std::string& text);
int push_dingtalk(const forwarder_config& config, const std::string& text);
int push_feishu(const forwarder_config& config, const std::string& text);
int push_iyuu(const forwarder_config& config, const std::string& text);
int push_telegram(const forwarder_config& config, const std::string& text);

// Sends text through the channel that push_type names; -1 when it names none.
int push_message(const forwarder_config& config, const std::string& text);
