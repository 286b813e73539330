// The nine push channels against a real HTTP server on 127.0.0.1 through the
// real wget: what each service receives (method, path and query key, header,
// the body byte for byte and as decoded by Python's json module), that no
// byte of a message or a setting runs anything, and how failures, long
// answers and a server that never finishes end.
#include "push_channels.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_server.h"
#include "clock.h"
#include "http_post.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

struct channel_case {
    const char* log_name;
    std::string path;
    std::string simple_body;  // with the title "T" and the text "hi"
    // Decoded leaves; "$T" stands for the title, "$X" for the text.
    std::map<std::string, std::string> fields;
};

const channel_case kChannels[PUSH_METHOD_COUNT] = {
    {"PushPlus",
     "/send",
     R"({"token":"pp-tok","title":"T","content":"hi"})",
     {{"token", "pp-tok"}, {"title", "$T"}, {"content", "$X"}}},
    {"WxPusher",
     "/api/send/message",
     R"({"appToken":"wx-tok","summary":"T","content":"hi","contentType":1,"topicIds":["12345"]})",
     {{"appToken", "wx-tok"},
      {"summary", "$T"},
      {"content", "$X"},
      {"contentType", "=1"},
      {"topicIds.0", "12345"}}},
    {"PushDeer",
     "/message/push",
     R"({"pushkey":"pd-key","text":"T","desp":"hi","type":"text"})",
     {{"pushkey", "pd-key"}, {"text", "$T"}, {"desp", "$X"}, {"type", "text"}}},
    {"WxPusher Webhook",
     "/cgi-bin/webhook/send?key=wecom-key",
     R"({"msgtype":"text","text":{"content":"hi"}})",
     {{"msgtype", "text"}, {"text.content", "$X"}}},
    {"Bark",
     "/bark-key",
     R"({"title":"T","body":"hi","icon":"https://icons.example/sms.png"})",
     {{"title", "$T"}, {"body", "$X"}, {"icon", "https://icons.example/sms.png"}}},
    {"DingTalk",
     "/robot/send?access_token=dt-tok",
     R"({"msgtype":"markdown","markdown":{"title":"T","text":"hi"}})",
     {{"msgtype", "markdown"}, {"markdown.title", "$T"}, {"markdown.text", "$X"}}},
    {"Feishu",
     "/open-apis/bot/v2/hook/fs-hook",
     R"({"msg_type":"post","content":{"post":{"zh_cn":{"title":"T","content":)"
     R"([[{"tag":"text","text":"hi"}]]}}}})",
     {{"msg_type", "post"},
      {"content.post.zh_cn.title", "$T"},
      {"content.post.zh_cn.content.0.0.tag", "text"},
      {"content.post.zh_cn.content.0.0.text", "$X"}}},
    {"iyuu", "/IYUU7T2.send", R"({"text":"T","desp":"hi"})", {{"text", "$T"}, {"desp", "$X"}}},
    {"Telegram",
     "/bot123:ABC/sendMessage",
     "{\"chat_id\":\"-1001\",\"text\":\"T\\n\\nhi\"}",
     {{"chat_id", "-1001"}, {"text", "$T\n\n$X"}}},
};

forwarder_config config_for(int type, const std::string& server) {
    forwarder_config c;
    c.push_type = std::to_string(type);
    c.pushplus_token = "pp-tok";
    c.wxpusher_token = "wx-tok";
    c.wxpusher_topicids = "12345";
    c.pushdeer_key = "pd-key";
    c.wxpusher_webhook = "wecom-key";
    c.bark_did = "bark-key";
    c.dingtalk_token = "dt-tok";
    c.feishu_webhook = "fs-hook";
    c.iyuu_token = "IYUU7T2";
    c.telegram_bot_token = "123:ABC";
    c.telegram_chat_id = "-1001";
    c.bark_icon = "https://icons.example/sms.png";
    c.pushplus_server = c.wxpusher_server = c.pushdeer_server = c.wecom_server = c.dingtalk_server =
        c.feishu_server = c.iyuu_server = c.telegram_server = server;
    c.bark_server = server + "/";  // a trailing slash typed by habit is not doubled
    return c;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

int push_logged(const forwarder_config& config, const std::string& text, std::string& log) {
    testing::internal::CaptureStdout();
    int rc = push_message(config, text);
    log = testing::internal::GetCapturedStdout();
    return rc;
}

}  // namespace

TEST(PushChannels, EscapingForJsonStrings) {
    struct {
        std::string text;
        size_t max;
        std::string out;
    } cases[] = {
        {"say \"hi\"\\ok", 100, "say \\\"hi\\\"\\\\ok"},
        {"a\nb\r\nc\td", 100, "a\\nb\\r\\nc\\td"},
        {"bell\x07 nul-free \x1f", 100, "bell\\u0007 nul-free \\u001F"},
        {"中文 😀 /\x7f", 100, "中文 😀 /\x7f"},
        {"ab\"c", 3, "abc"},  // the escape no longer fits, a later byte still does
        {"a中b", 3, "ab"},    // nor does a whole character
        {std::string(5000, 'x'), PUSH_ESCAPED_MAX, std::string(4094, 'x')},
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_escape_text(c.text, c.max), c.out) << c.text;
}

TEST(PushChannels, EveryServiceGetsItsRequest) {
    capture_server server;
    ASSERT_TRUE(server.running());
    temp_dir dir;
    const std::string marker = dir.file("ran");
    const std::string title = "CPE \"短信\" \\ 标题";
    const std::string text =
        "发件人: 10086\n内容: \"quoted\" back\\slash\r\ttab 中文😀 it's; "
        "$(touch " +
        marker + ") `touch " + marker + "` '; touch " + marker + "; '\n编号: 3";
    for (int type = 0; type < PUSH_METHOD_COUNT; type++) {
        const channel_case& c = kChannels[type];
        SCOPED_TRACE(c.log_name);
        forwarder_config config = config_for(type, server.url());
        size_t before = server.requests().size();

        config.sms_title = "T";
        std::string log;
        EXPECT_EQ(push_logged(config, "hi", log), 0);  // the service's own success answer
        EXPECT_EQ(log.rfind(std::string(c.log_name) + " Response:\n{", 0), 0u) << log;

        config.sms_title = title;
        EXPECT_EQ(push_logged(config, text, log), 0);

        std::vector<captured_request> got = server.requests();
        ASSERT_EQ(got.size(), before + 2);
        EXPECT_EQ(got[before].body, c.simple_body);
        const captured_request& r = got[before + 1];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.json_error, "") << r.body;
        std::map<std::string, std::string> want;
        for (const auto& [key, value] : c.fields) {
            want[key] = replaced(replaced(value, "$T", title), "$X", text);
        }
        EXPECT_EQ(r.fields, want) << r.body;
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a message byte was run";
}

TEST(PushChannels, HostileSettingsRunNothing) {
    capture_server server;
    ASSERT_TRUE(server.running());
    temp_dir dir;
    const std::string marker = dir.file("ran");
    const std::string hostile =
        "k';touch " + marker + ";'$(touch " + marker + ")`touch " + marker + "`";
    forwarder_config config = config_for(4, server.url());  // Bark: the key is the path
    config.bark_did = hostile;
    config.sms_title = hostile;
    std::string log;
    push_logged(config, "x", log);
    config = config_for(5, server.url());  // DingTalk: the token is the query
    config.dingtalk_token = hostile;
    push_logged(config, "x", log);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].fields.at("title"), hostile);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a setting was run";
}

TEST(PushChannels, FailuresAndLongAnswers) {
    std::string log;
    forwarder_config refused =
        config_for(0, "http://127.0.0.1:" + std::to_string(unused_loopback_port()));
    EXPECT_EQ(push_logged(refused, "x", log), -1);
    EXPECT_EQ(log, "PushPlus请求失败\n");

    capture_options fail_all;
    fail_all.status = 500;
    capture_server failing(fail_all);
    ASSERT_TRUE(failing.running());
    EXPECT_EQ(push_logged(config_for(8, failing.url()), "x", log), -1);
    EXPECT_EQ(log, "Telegram请求失败\n");
    EXPECT_EQ(failing.requests().size(), 1u);

    // A delivered post is a success however long the answer; the log shows
    // its first 2047 bytes.
    capture_options long_answer;
    long_answer.answer_bytes = 100000;
    capture_server talkative(long_answer);
    ASSERT_TRUE(talkative.running());
    EXPECT_EQ(push_logged(config_for(2, talkative.url()), "x", log), 0);
    EXPECT_EQ(log, "PushDeer Response:\n" + std::string(HTTP_ANSWER_MAX, 'a') + "\n");

    forwarder_config no_type = config_for(0, talkative.url());
    no_type.push_type = "9";
    EXPECT_EQ(push_message(no_type, "x"), -1);
    EXPECT_EQ(talkative.requests().size(), 1u);
}

TEST(PushChannels, AServerThatNeverFinishesMeetsTheDeadline) {
    capture_options trickle;
    trickle.trickle = true;
    capture_server server(trickle);
    ASSERT_TRUE(server.running());
    std::string answer;
    int64_t start = monotonic_ms();
    EXPECT_EQ(http_post_json(server.url() + "/send", "{}", &answer, 2000), -1);
    int64_t took = monotonic_ms() - start;
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 2000 + 5000);  // the deadline and the kill grace, not wget's own limit
    EXPECT_EQ(answer.find_first_not_of('x'), std::string::npos) << answer;
}
