#include "push_channels.h"

#include <algorithm>
#include <cstdio>

#include "http_post.h"
#include "plain_log.h"
#include "utf8_cut.h"

namespace {

const char* short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

// Bytes of the UTF-8 sequence that lead opens; 1 for anything else, so that
// stray bytes are copied one by one.
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Settings go into the bodies escaped as well: a title with a quote in it
// must not break the document (for any plain value this changes nothing).
std::string esc(std::string_view text) {
    return json_escape_text(text);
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

int post(const char* service, const std::string& url, std::string body) {
    utf8_cut(body, PUSH_BODY_MAX);
    std::string answer;
    int rc = http_post_json(url, body, &answer);
    if (rc == 0) {
        plain_print("%s Response:\n%s\n", service, answer.c_str());
    } else {
        plain_print("%s请求失败\n", service);
    }
    return rc;
}

}  // namespace

std::string json_escape_text(std::string_view text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        char code[8];
        std::string_view piece;
        size_t used = 1;
        if (const char* e = short_escape(c)) {
            piece = e;
        } else if (c < 0x20) {
            // Raw control bytes would make the body invalid JSON.
            snprintf(code, sizeof code, "\\u%04X", c);
            piece = code;
        } else {
            used = std::min(sequence_length(c), text.size() - i);
            piece = text.substr(i, used);
        }
        if (out.size() + piece.size() <= max) out += piece;
        i += used;
    }
    return out;
}

int push_pushplus(const forwarder_config& config, const std::string& text) {
    return post("PushPlus", url_of(config.pushplus_server, "/send"),
                "{\"token\":\"" + esc(config.pushplus_token) + "\",\"title\":\"" +
                    esc(config.sms_title) + "\",\"content\":\"" + esc(text) + "\"}");
}

int push_wxpusher(const forwarder_config& config, const std::string& text) {
    return post("WxPusher", url_of(config.wxpusher_server, "/api/send/message"),
                "{\"appToken\":\"" + esc(config.wxpusher_token) + "\",\"summary\":\"" +
                    esc(config.sms_title) + "\",\"content\":\"" + esc(text) +
                    "\",\"contentType\":1,\"topicIds\":[\"" + esc(config.wxpusher_topicids) +
                    "\"]}");
}

int push_pushdeer(const forwarder_config& config, const std::string& text) {
    return post("PushDeer", url_of(config.pushdeer_server, "/message/push"),
                "{\"pushkey\":\"" + esc(config.pushdeer_key) + "\",\"text\":\"" +
                    esc(config.sms_title) + "\",\"desp\":\"" + esc(text) + "\",\"type\":\"text\"}");
}

int push_wecom_webhook(const forwarder_config& config, const std::string& text) {
    return post("WxPusher Webhook",
                url_of(config.wecom_server, "/cgi-bin/webhook/send?key=" + config.wxpusher_webhook),
                "{\"msgtype\":\"text\",\"text\":{\"content\":\"" + esc(text) + "\"}}");
}

int push_bark(const forwarder_config& config, const std::string& text) {
    return post("Bark", url_of(config.bark_server, "/" + config.bark_did),
                "{\"title\":\"" + esc(config.sms_title) + "\",\"body\":\"" + esc(text) +
                    "\",\"icon\":\"" + esc(config.bark_icon) + "\"}");
}

int push_dingtalk(const forwarder_config& config, const std::string& text) {
    return post("DingTalk",
                url_of(config.dingtalk_server, "/robot/send?access_token=" + config.dingtalk_token),
                "{\"msgtype\":\"markdown\",\"markdown\":{\"title\":\"" + esc(config.sms_title) +
                    "\",\"text\":\"" + esc(text) + "\"}}");
}

int push_feishu(const forwarder_config& config, const std::string& text) {
    return post("Feishu",
                url_of(config.feishu_server, "/open-apis/bot/v2/hook/" + config.feishu_webhook),
                "{\"msg_type\":\"post\",\"content\":{\"post\":{\"zh_cn\":{\"title\":\"" +
                    esc(config.sms_title) + "\",\"content\":[[{\"tag\":\"text\",\"text\":\"" +
                    esc(text) + "\"}]]}}}}");
}

int push_iyuu(const forwarder_config& config, const std::string& text) {
    return post("iyuu", url_of(config.iyuu_server, "/" + config.iyuu_token + ".send"),
                "{\"text\":\"" + esc(config.sms_title) + "\",\"desp\":\"" + esc(text) + "\"}");
}

int push_telegram(const forwarder_config& config, const std::string& text) {
    std::string titled = config.sms_title + "\n\n" + text;
    utf8_cut(titled, PUSH_TITLED_MAX);
    return post(
        "Telegram",
        url_of(config.telegram_server, "/bot" + config.telegram_bot_token + "/sendMessage"),
        "{\"chat_id\":\"" + esc(config.telegram_chat_id) + "\",\"text\":\"" + esc(titled) + "\"}");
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
