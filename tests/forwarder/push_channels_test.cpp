// The nine push channels against a real HTTP server on 127.0.0.1 through the
// real wget: what each service receives (method, path and query key, header,
// the body byte for byte and as decoded by Python's json module), that no
// byte of a message or a setting runs anything, how each service's answer
// decides whether the message was delivered, and how failures, long answers
// and a server that never finishes end.
#include "push_channels.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_server.h"
#include "clock.h"
#include "http_post.h"
#include "json_reader.h"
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
    for (const auto& c : cases) {
        EXPECT_EQ(json_escape(c.text, PUSH_JSON_RULES, c.max), c.out) << c.text;
    }
}

// A setting or message in Latin-1 rather than UTF-8: the lead-looking byte
// 0xE9 must not swallow the quote after it. Every body stays valid JSON, for
// the service's own parser and for a strict one, with U+FFFD for the byte.
TEST(PushChannels, StrayLatin1ByteKeepsTheBodyValid) {
    capture_server server;
    ASSERT_TRUE(server.running());
    const std::string title = "caf\xE9\"";
    const std::string text = "x\xE9\"y\xF0\\";
    // What the services read: each stray byte as U+FFFD.
    const std::string title_read = "caf\xEF\xBF\xBD\"";
    const std::string text_read = "x\xEF\xBF\xBD\"y\xEF\xBF\xBD\\";
    for (int type = 0; type < PUSH_METHOD_COUNT; type++) {
        const channel_case& c = kChannels[type];
        SCOPED_TRACE(c.log_name);
        forwarder_config config = config_for(type, server.url());
        config.sms_title = title;
        size_t before = server.requests().size();
        std::string log;
        EXPECT_EQ(push_logged(config, text, log), 0) << log;
        std::vector<captured_request> got = server.requests();
        ASSERT_EQ(got.size(), before + 1);
        const captured_request& r = got[before];
        EXPECT_EQ(r.json_error, "") << r.body;
        jr_document doc;
        jr_error error;
        EXPECT_TRUE(jr_parse_document(r.body, &doc, &error)) << error.what << ": " << r.body;
        std::map<std::string, std::string> want;
        for (const auto& [key, value] : c.fields) {
            want[key] = replaced(replaced(value, "$T", title_read), "$X", text_read);
        }
        EXPECT_EQ(r.fields, want) << r.body;
    }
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

// Most services answer HTTP 200 also when they refuse a message, with the
// refusal in their JSON; only the answer tells a delivered message from a
// lost one. The bodies are the services' own (their documented success and
// error answers).
TEST(PushChannels, TheServicesAnswerDecidesDelivery) {
    constexpr int kForGood = PUSH_REFUSED_FOR_GOOD;
    struct {
        int type;
        int status;
        std::string body;
        int rc;
        std::string words;    // the line after the failure line, "" for none
        std::string setting;  // named when the refusal cannot heal
    } cases[] = {
        {0, 200, R"({"code":200,"msg":"请求成功","data":"4f1b2c","count":null})", 0, "", ""},
        {0, 200, R"({"code":903,"msg":"无效的用户令牌","data":null})", kForGood,
         "无效的用户令牌 (code=903)", "pushplus_token"},
        {0, 200, R"({"code":500,"msg":"服务器\n繁忙"})", -1, "服务器 繁忙 (code=500)", ""},
        // Only top-level members count; without a message the answer is shown.
        {0, 200, R"({"data":{"code":200},"code":600})", -1, R"({"data":{"code":200},"code":600})",
         ""},
        {1, 200,
         R"({"code":1000,"msg":"处理成功","data":[{"uid":"UID_1","topicId":null,)"
         R"("messageId":1,"code":1000,"status":"创建发送任务成功"}],"success":true})",
         0, "", ""},
        {1, 200, R"({"code":1001,"msg":"appToken不正确","data":null,"success":false})", -1,
         "appToken不正确 (code=1001)", ""},
        {1, 200, R"({"data":[{"code":1000}],"code":1001,"msg":"x"})", -1, "x (code=1001)", ""},
        {2, 200, R"({"code":0,"content":{"result":["{\"counts\":1,\"success\":\"ok\"}"]}})", 0, "",
         ""},
        {2, 200, R"({"code":80403,"error":"pushkey not found"})", -1,
         "pushkey not found (code=80403)", ""},
        {3, 200, R"({"errcode":0,"errmsg":"ok"})", 0, "", ""},
        {3, 200, R"({"errcode":93000,"errmsg":"invalid webhook url, hint: [17000]"})", kForGood,
         "invalid webhook url, hint: [17000] (errcode=93000)", "wxpusher_webhook"},
        {3, 200, R"({"errcode":45009,"errmsg":"api freq out of limit"})", -1,
         "api freq out of limit (errcode=45009)", ""},
        {4, 200, R"({"code":200,"message":"success","timestamp":1700000000})", 0, "", ""},
        {4, 200, R"({"code":400,"message":"failed to get device token","timestamp":1})", -1,
         "failed to get device token (code=400)", ""},
        {4, 400, R"({"code":400,"message":"failed to get device token","timestamp":1})", -1, "",
         ""},
        {5, 200, R"({"errcode":0,"errmsg":"ok"})", 0, "", ""},
        {5, 200, R"({"errcode":300001,"errmsg":"token is not exist"})", kForGood,
         "token is not exist (errcode=300001)", "dingtalk_token"},
        {5, 200, R"({"errcode":310000,"errmsg":"keywords not in content"})", -1,
         "keywords not in content (errcode=310000)", ""},
        {6, 200, R"({"code":0,"data":{},"msg":"success"})", 0, "", ""},
        {6, 200, R"({"Extra":null,"StatusCode":0,"StatusMessage":"success"})", 0, "", ""},
        {6, 200,
         R"({"code":19001,"data":{},"msg":"param invalid: incoming webhook access token invalid"})",
         kForGood, "param invalid: incoming webhook access token invalid (code=19001)",
         "feishu_webhook"},
        {6, 200, R"({"Extra":null,"StatusCode":19024,"StatusMessage":"Key Words Not Found"})", -1,
         "Key Words Not Found (StatusCode=19024)", ""},
        {7, 200, R"({"errcode":0,"errmsg":"ok"})", 0, "", ""},
        {7, 200, R"({"errcode":1,"errmsg":"token校验失败"})", -1, "token校验失败 (errcode=1)", ""},
        {8, 200, R"({"ok":true,"result":{"message_id":5,"date":1700000000,"text":"T"}})", 0, "",
         ""},
        {8, 200, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", -1,
         "Bad Request: chat not found (error_code=400)", ""},
        {8, 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", -1, "", ""},
    };
    capture_server server;
    ASSERT_TRUE(server.running());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string name = kChannels[c.type].log_name;
        size_t before = server.requests().size();
        server.answer_next({{c.status, c.body}});
        std::string log;
        EXPECT_EQ(push_logged(config_for(c.type, server.url()), "x", log), c.rc);
        std::string want = name + " Response:\n" + c.body + "\n";
        if (c.rc != 0) {
            want = name + "请求失败\n";
            if (!c.words.empty()) want += c.words + "\n";
        }
        if (c.rc == kForGood) {
            want += name + "不接受设置 " + c.setting +
                    " 的值，重试无用：请改正该设置后重启 pellwick。\n";
        }
        EXPECT_EQ(log, want);
        EXPECT_EQ(server.requests().size(), before + 1);
    }

    // An answer that is not understood counts as today: delivered when wget
    // succeeded, so a relay that answers its own way is not posted to twice.
    for (const std::string& body : {std::string(R"({"result":"queued"})"), std::string("OK\n"),
                                    std::string("[1,2]"), std::string()}) {
        server.answer_next({{200, body},
                            {200, body},
                            {200, body},
                            {200, body},
                            {200, body},
                            {200, body},
                            {200, body},
                            {200, body},
                            {200, body}});
        for (int type = 0; type < PUSH_METHOD_COUNT; type++) {
            SCOPED_TRACE(kChannels[type].log_name + (": " + body));
            std::string log;
            EXPECT_EQ(push_logged(config_for(type, server.url()), "x", log), 0);
            EXPECT_EQ(log, std::string(kChannels[type].log_name) + " Response:\n" + body + "\n");
        }
    }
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
