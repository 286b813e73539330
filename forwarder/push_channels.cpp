#include "push_channels.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "http_post.h"
#include "json_escape.h"
#include "json_reader.h"
#include "plain_log.h"
#include "sms_merge.h"
#include "utf8.h"

namespace {

// Settings go into the bodies escaped as well: a title with a quote in it
// must not break the document (for any plain value this changes nothing).
std::string esc(std::string_view text) {
    return json_escape(text, PUSH_JSON_RULES, PUSH_ESCAPED_MAX);
}

// The endpoint setting and the path; a trailing slash typed into the
// setting is not doubled.
std::string url_of(const std::string& server, const std::string& path) {
    std::string url = server;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    if (url.size() > PUSH_URL_MAX) url.resize(PUSH_URL_MAX);
    return url;
}

// How one service says yes in its answer. The first success field present
// decides: the post was taken when its value reads as expected, refused
// otherwise. An answer without any of them is not understood.
struct answer_rule {
    const char* service;  // the log name
    struct expectation {
        const char* field;
        const char* value;  // as written in the answer: a number, true
    };
    expectation success[2];
    const char* code_field;  // the error number shown with the message
    // Error numbers meaning the token or key is unknown to the service.
    const char* for_good[2];
    const char* setting;  // where that token or key comes from
};

constexpr answer_rule kRules[PUSH_METHOD_COUNT] = {
    {"PushPlus", {{"code", "200"}}, "code", {"903"}, "pushplus_token"},
    {"WxPusher", {{"success", "true"}, {"code", "1000"}}, "code", {}, nullptr},
    {"PushDeer", {{"code", "0"}}, "code", {}, nullptr},
    {"WxPusher Webhook", {{"errcode", "0"}}, "errcode", {"93000"}, "wxpusher_webhook"},
    {"Bark", {{"code", "200"}}, "code", {}, nullptr},
    {"DingTalk", {{"errcode", "0"}}, "errcode", {"300001"}, "dingtalk_token"},
    {"Feishu", {{"code", "0"}, {"StatusCode", "0"}}, "code", {"19001"}, "feishu_webhook"},
    {"iyuu", {{"errcode", "0"}}, "errcode", {}, nullptr},
    {"Telegram", {{"ok", "true"}}, "error_code", {}, nullptr},
};

// Where the services put their words for a refusal, in the order looked at.
constexpr const char* kMessageFields[] = {"msg",         "errmsg", "message",
                                          "description", "error",  "StatusMessage"};

// The answer's top-level members are all that is read: a success field
// nested deeper (WxPusher repeats "code" per receiver) says nothing about
// the post. Members past PUSH_ANSWER_TOKENS values are not seen, and an
// answer cut at HTTP_ANSWER_MAX does not parse: both read as not understood.
struct answer_members {
    const std::string& text;
    std::vector<jr_token> tokens;
    size_t stored = 0;

    // The value of the top-level member key as text (a string unescaped, a
    // number or literal as written); nothing for a container or no member.
    std::optional<std::string> get(std::string_view key) const {
        if (stored == 0 || tokens[0].type != JR_OBJECT) return std::nullopt;
        char name[JR_KEY_MAX];
        for (size_t m = tokens[0].first_child; m != 0 && m < stored; m = tokens[m].next_sibling) {
            const jr_token& t = tokens[m];
            size_t n = jr_unescape(name, sizeof name, text.data() + t.key_start, t.key_length);
            if (std::string_view(name, n) != key) continue;
            if (t.type == JR_PRIMITIVE) return text.substr(t.start, t.length);
            if (t.type != JR_STRING) return std::nullopt;
            std::string value(t.length, '\0');
            value.resize(jr_unescape(value.data(), value.size(), text.data() + t.start, t.length));
            return value;
        }
        return std::nullopt;
    }
};

answer_members members_of(const std::string& answer) {
    answer_members a{answer, std::vector<jr_token>(PUSH_ANSWER_TOKENS)};
    size_t count = 0;
    if (jr_tokenize(answer.data(), answer.size(), 0, a.tokens.data(), a.tokens.size(), &count) >
        0) {
        a.stored = std::min(count, a.tokens.size());
    }
    return a;
}

enum class verdict { taken, refused, refused_for_good, not_understood };

struct reading {
    verdict said = verdict::not_understood;
    std::string words;  // the service's message for a refusal
};

// A failed wget has usually printed nothing; what it did print is read all
// the same, for the service's words.
reading read_answer(const answer_rule& rule, const std::string& answer) {
    reading r;
    answer_members a = members_of(answer);
    std::optional<std::string> decided;  // the value of the deciding field
    const char* decider = nullptr;
    for (const answer_rule::expectation& e : rule.success) {
        if (e.field == nullptr) break;
        decided = a.get(e.field);
        if (!decided) continue;
        if (*decided == e.value) {
            r.said = verdict::taken;
            return r;
        }
        r.said = verdict::refused;
        decider = e.field;
        break;
    }
    // The error number shown: the service's code, or the deciding field
    // unless it is a mere true or false.
    const char* code_name = rule.code_field;
    std::optional<std::string> code = a.get(code_name);
    if (!code && decider != nullptr && *decided != "false" && *decided != "true") {
        code_name = decider;
        code = decided;
    }
    for (const char* c : rule.for_good) {
        if (r.said == verdict::refused && c != nullptr && code && *code == c) {
            r.said = verdict::refused_for_good;
        }
    }
    for (const char* field : kMessageFields) {
        if (std::optional<std::string> words = a.get(field); words && !words->empty()) {
            r.words = *words;
            break;
        }
    }
    if (r.words.empty() && r.said != verdict::not_understood) r.words = answer;
    if (code && !r.words.empty() && r.words != answer) {
        r.words += " (" + std::string(code_name) + "=" + *code + ")";
    }
    // The words go on one log line.
    std::replace_if(
        r.words.begin(), r.words.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return r;
}

int post(const answer_rule& rule, const std::string& url, std::string body) {
    utf8_cut(body, PUSH_BODY_MAX);
    std::string answer;
    int rc = http_post_json(url, body, &answer);
    reading r = read_answer(rule, answer);
    if (rc == 0 && r.said != verdict::refused && r.said != verdict::refused_for_good) {
        plain_print("%s Response:\n%s\n", rule.service, answer.c_str());
        return 0;
    }
    plain_print("%s请求失败\n", rule.service);
    if (!r.words.empty()) plain_print("%s\n", r.words.c_str());
    if (r.said == verdict::refused_for_good) {
        plain_print("%s不接受设置 %s 的值，重试无用：请改正该设置后重启 pellwick。\n", rule.service,
                    rule.setting);
        return PUSH_REFUSED_FOR_GOOD;
    }
    return -1;
}

}  // namespace

int push_pushplus(const forwarder_config& config, const std::string& text) {
    return post(kRules[0], url_of(config.pushplus_server, "/send"),
                "{\"token\":\"" + esc(config.pushplus_token) + "\",\"title\":\"" +
                    esc(config.sms_title) + "\",\"content\":\"" + esc(text) + "\"}");
}

int push_wxpusher(const forwarder_config& config, const std::string& text) {
    return post(kRules[1], url_of(config.wxpusher_server, "/api/send/message"),
                "{\"appToken\":\"" + esc(config.wxpusher_token) + "\",\"summary\":\"" +
                    esc(config.sms_title) + "\",\"content\":\"" + esc(text) +
                    "\",\"contentType\":1,\"topicIds\":[\"" + esc(config.wxpusher_topicids) +
                    "\"]}");
}

int push_pushdeer(const forwarder_config& config, const std::string& text) {
    return post(kRules[2], url_of(config.pushdeer_server, "/message/push"),
                "{\"pushkey\":\"" + esc(config.pushdeer_key) + "\",\"text\":\"" +
                    esc(config.sms_title) + "\",\"desp\":\"" + esc(text) + "\",\"type\":\"text\"}");
}

int push_wecom_webhook(const forwarder_config& config, const std::string& text) {
    return post(kRules[3],
                url_of(config.wecom_server, "/cgi-bin/webhook/send?key=" + config.wxpusher_webhook),
                "{\"msgtype\":\"text\",\"text\":{\"content\":\"" + esc(text) + "\"}}");
}

int push_bark(const forwarder_config& config, const std::string& text) {
    return post(kRules[4], url_of(config.bark_server, "/" + config.bark_did),
                "{\"title\":\"" + esc(config.sms_title) + "\",\"body\":\"" + esc(text) +
                    "\",\"icon\":\"" + esc(config.bark_icon) + "\"}");
}

int push_dingtalk(const forwarder_config& config, const std::string& text) {
    return post(kRules[5],
                url_of(config.dingtalk_server, "/robot/send?access_token=" + config.dingtalk_token),
                "{\"msgtype\":\"markdown\",\"markdown\":{\"title\":\"" + esc(config.sms_title) +
                    "\",\"text\":\"" + esc(text) + "\"}}");
}

int push_feishu(const forwarder_config& config, const std::string& text) {
    return post(kRules[6],
                url_of(config.feishu_server, "/open-apis/bot/v2/hook/" + config.feishu_webhook),
                "{\"msg_type\":\"post\",\"content\":{\"post\":{\"zh_cn\":{\"title\":\"" +
                    esc(config.sms_title) + "\",\"content\":[[{\"tag\":\"text\",\"text\":\"" +
                    esc(text) + "\"}]]}}}}");
}

int push_iyuu(const forwarder_config& config, const std::string& text) {
    return post(kRules[7], url_of(config.iyuu_server, "/" + config.iyuu_token + ".send"),
                "{\"text\":\"" + esc(config.sms_title) + "\",\"desp\":\"" + esc(text) + "\"}");
}

int push_telegram(const forwarder_config& config, const std::string& text) {
    std::string titled = config.sms_title + "\n\n" + text;
    utf8_cut(titled, PUSH_TITLED_MAX);
    return post(
        kRules[8],
        url_of(config.telegram_server, "/bot" + config.telegram_bot_token + "/sendMessage"),
        "{\"chat_id\":\"" + esc(config.telegram_chat_id) + "\",\"text\":\"" + esc(titled) + "\"}");
}

const char* push_refusal_setting(const forwarder_config& config) {
    const int index = push_method_index(config);
    const char* setting = index < 0 ? nullptr : kRules[index].setting;
    return setting != nullptr ? setting : "";
}

int push_message(const forwarder_config& config, const std::string& text) {
    using channel = int (*)(const forwarder_config&, const std::string&);
    static const channel channels[PUSH_METHOD_COUNT] = {
        push_pushplus, push_wxpusher, push_pushdeer, push_wecom_webhook, push_bark,
        push_dingtalk, push_feishu,   push_iyuu,     push_telegram,
    };
    int index = push_method_index(config);
    if (index < 0) return -1;
    return channels[index](config, text);
}

namespace {

constexpr size_t kHostNameMax = 64;
constexpr const char* kHookLabels[] = {"Webhook", "ntfy", "Gotify"};

// Everything but the unreserved characters as %XX, so that & = + and
// spaces stay inside their value.
std::string percent_encoded(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

std::string device_name() {
    char name[kHostNameMax] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

std::string hook_fill(const std::string& pattern, const std::string& message,
                      const std::string& title, hook_escape escape) {
    const sms_fields f = sms_layout_fields(message);
    const std::string device = device_name();
    const std::pair<const char*, const std::string*> values[] = {
        {"{sender}", &f.sender}, {"{text}", &f.text},   {"{time}", &f.time},
        {"{title}", &title},     {"{device}", &device}, {"{index}", &f.index},
    };
    std::string out;
    size_t at = 0;
    while (at < pattern.size()) {
        const std::string* value = nullptr;
        size_t used = 0;
        if (pattern[at] == '{') {
            for (const auto& [name, v] : values) {
                const size_t n = strlen(name);
                if (pattern.compare(at, n, name) == 0) {
                    value = v;
                    used = n;
                }
            }
        }
        if (value == nullptr) {
            out += pattern[at++];
            continue;
        }
        at += used;
        if (escape == hook_escape::json) {
            out += esc(*value);
        } else if (escape == hook_escape::form) {
            out += percent_encoded(*value);
        } else {
            out += *value;
        }
    }
    return out;
}

int push_webhook(const webhook_settings& hook, const std::string& label, const std::string& title,
                 const std::string& message) {
    http_request request;
    request.url = hook_fill(hook.url, message, title, hook_escape::form);
    request.get = hook.get;
    request.headers = hook.headers;
    if (!hook.get) {
        static const char* const kTypes[] = {
            "application/json", "application/x-www-form-urlencoded", "text/plain; charset=utf-8"};
        const auto content = static_cast<size_t>(hook.content);
        request.content_type = kTypes[content];
        request.body = hook_fill(hook.body, message, title,
                                 hook.content == hook_body::json   ? hook_escape::json
                                 : hook.content == hook_body::form ? hook_escape::form
                                                                   : hook_escape::none);
        utf8_cut(request.body, PUSH_BODY_MAX);
    }
    std::string answer;
    const int rc = http_send(request, &answer);
    bool taken = rc == 0;
    if (taken && !hook.success_field.empty()) {
        std::optional<std::string> value = members_of(answer).get(hook.success_field);
        taken = value && (hook.success_value.empty() || *value == hook.success_value);
    }
    if (taken) {
        plain_print("%s Response:\n%s\n", label.c_str(), answer.c_str());
        return 0;
    }
    plain_print("%s请求失败\n", label.c_str());
    if (!answer.empty()) {
        std::replace_if(
            answer.begin(), answer.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        plain_print("%s\n", answer.c_str());
    }
    return -1;
}

int push_to_target(const forward_target& target, const std::string& text) {
    if (!target.service) return -1;
    if (target.kind < PUSH_METHOD_COUNT) return push_message(*target.service, text);
    const std::string label =
        std::string(kHookLabels[target.kind - PUSH_METHOD_COUNT]) + " (" + target.name + ")";
    return push_webhook(target.hook, label, target.service->sms_title, text);
}
