// Webhooks and the ntfy and Gotify presets through the real wget against
// the capture server: placeholders escaped for where they land, the method,
// headers and content type sent, and which answers count as taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "capture_server.h"
#include "forward_targets.h"
#include "push_channels.h"
#include "sms_merge.h"
#include "test_support.h"

namespace {

std::string host() {
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// One target section made a target; fails the test when it cannot run.
forward_target target_of(const std::vector<std::pair<std::string, std::string>>& options,
                         const std::vector<std::pair<std::string, std::string>>& lists = {}) {
    forwarder_config config;
    config.sms_title = "T";
    config.targets.push_back(target_section{"t", options, lists});
    testing::internal::CaptureStdout();
    std::vector<forward_target> targets = forward_targets(config);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(targets.size(), 1u) << log;
    if (targets.empty()) return forward_target{};
    return std::move(targets[0]);
}

int push_logged(const forward_target& t, const std::string& text, std::string& log) {
    testing::internal::CaptureStdout();
    int rc = push_to_target(t, text);
    log = testing::internal::GetCapturedStdout();
    return rc;
}

}  // namespace

TEST(Webhook, PlaceholdersAreEscapedForWhereTheyLand) {
    const std::string message =
        sms_format_text("+86 \"Bank\"", "a\"b\\c\nd 😀 x&y=z+1 50%", 1700000000, 7);
    struct row {
        const char* pattern;
        hook_escape escape;
        std::string out;
    };
    const row rows[] = {
        {"{\"s\":\"{sender}\",\"t\":\"{text}\"}", hook_escape::json,
         "{\"s\":\"+86 \\\"Bank\\\"\",\"t\":\"a\\\"b\\\\c\\nd 😀 x&y=z+1 50%\"}"},
        {"s={sender}&t={text}", hook_escape::form,
         "s=%2B86%20%22Bank%22&t=a%22b%5Cc%0Ad%20%F0%9F%98%80%20x%26y%3Dz%2B1%2050%25"},
        {"{text}", hook_escape::none, "a\"b\\c\nd 😀 x&y=z+1 50%"},
        {"{index}|{time}|{title}|{device}", hook_escape::none,
         "7|" + sms_time_text(1700000000) + "|Ti|" + host()},
        {"{unknown} {text", hook_escape::json, "{unknown} {text"},
    };
    for (const row& r : rows) EXPECT_EQ(hook_fill(r.pattern, message, "Ti", r.escape), r.out);
    // A notice of the forwarder's own: all text, no sender.
    EXPECT_EQ(hook_fill("[{sender}] {text}", "SIM 卡已拔出", "", hook_escape::none),
              "[] SIM 卡已拔出");
}

TEST(Webhook, RequestsAsConfigured) {
    capture_server server;
    ASSERT_TRUE(server.running());
    temp_dir dir;
    const std::string marker = dir.file("ran");
    const std::string message =
        sms_format_text("10086", "$(touch " + marker + ") \"q\"\n&k=v", 1700000000, 3);
    const std::string url = server.url() + "/api/webhook/k3y";
    struct row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> options;
        std::vector<std::pair<std::string, std::string>> lists;
        std::string method, path, content_type, body;
    };
    const row rows[] = {
        {"json by default",
         {{"type", "webhook"}, {"url", url}, {"body", R"({"from":"{sender}","msg":"{text}"})"}},
         {{"header", "X-Extra: one two"}},
         "POST",
         "/api/webhook/k3y",
         "application/json",
         "{\"from\":\"10086\",\"msg\":\"$(touch " + marker + ") \\\"q\\\"\\n&k=v\"}"},
        {"form",
         {{"type", "webhook"}, {"url", url}, {"content_type", "form"}, {"body", "m={text}"}},
         {},
         "POST",
         "/api/webhook/k3y",
         "application/x-www-form-urlencoded",
         "m=%24%28touch%20" + std::string() + "PLACEHOLDER"},
        {"text, the whole message without a body template",
         {{"type", "webhook"}, {"url", url}, {"content_type", "text"}},
         {},
         "POST",
         "/api/webhook/k3y",
         "text/plain; charset=utf-8",
         "$(touch " + marker + ") \"q\"\n&k=v"},
        {"GET with the text in the query",
         {{"type", "webhook"}, {"url", url + "?from={sender}&t={text}"}, {"method", "GET"}},
         {},
         "GET",
         "/api/webhook/k3y?from=10086&t=%24%28touch%20PLACEHOLDER",
         "",
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        forward_target t = target_of(r.options, r.lists);
        const size_t before = server.requests().size();
        std::string log;
        EXPECT_EQ(push_logged(t, message, log), 0) << log;
        EXPECT_EQ(log.find("k3y"), std::string::npos) << "the URL holds a key: " << log;
        std::vector<captured_request> got = server.requests();
        ASSERT_EQ(got.size(), before + 1);
        const captured_request& q = got[before];
        EXPECT_EQ(q.method, r.method);
        EXPECT_EQ(q.content_type, r.content_type);
        // The marker's path, encoded, is where PLACEHOLDER stands.
        const size_t cut = r.path.find("PLACEHOLDER");
        EXPECT_EQ(q.path.substr(0, cut), r.path.substr(0, cut));
        const size_t body_cut = r.body.find("PLACEHOLDER");
        EXPECT_EQ(q.body.substr(0, body_cut), r.body.substr(0, body_cut));
        if (!r.lists.empty()) {
            EXPECT_NE(q.headers.find("X-Extra: one two\n"), std::string::npos) << q.headers;
        }
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing of a message runs";
}

// Success: a 2xx answer, and with success_field the member (and value).
TEST(Webhook, PresetsAndSuccessAnswers) {
    capture_server server;
    ASSERT_TRUE(server.running());
    const std::string message = sms_format_text("10086", "余额 100", 1700000000, 1);
    const std::string ntfy_yes =
        R"({"id":"hB3xK9","time":1700000000,"expires":1700043200,"event":"message","topic":"sms_in","title":"T","message":"x"})";
    const std::string ntfy_no = R"({"code":40301,"http":403,"error":"forbidden"})";
    const std::string gotify_yes =
        R"({"id":25,"appid":3,"message":"x","title":"T","priority":5,"date":"2024-01-01T00:00:00Z"})";
    const std::string gotify_no =
        R"({"error":"Unauthorized","errorCode":401,"errorDescription":"you need to provide a valid access token"})";
    struct row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> options;
        capture_answer answer;
        int rc;
    };
    const std::string s = server.url();
    const row rows[] = {
        {"ntfy takes it",
         {{"type", "ntfy"}, {"server", s}, {"topic", "sms_in"}},
         {200, ntfy_yes},
         0},
        {"ntfy refuses",
         {{"type", "ntfy"}, {"server", s}, {"topic", "sms_in"}},
         {403, ntfy_no},
         -1},
        {"ntfy answers without an id",
         {{"type", "ntfy"}, {"server", s}, {"topic", "sms_in"}},
         {200, "{}"},
         -1},
        {"gotify takes it",
         {{"type", "gotify"}, {"server", s}, {"token", "AppTok"}},
         {200, gotify_yes},
         0},
        {"gotify refuses",
         {{"type", "gotify"}, {"server", s}, {"token", "AppTok"}},
         {401, gotify_no},
         -1},
        {"webhook: 2xx is enough", {{"type", "webhook"}, {"url", s + "/h"}}, {204, ""}, 0},
        {"webhook: a server error", {{"type", "webhook"}, {"url", s + "/h"}}, {500, "x"}, -1},
        {"webhook: field and value match",
         {{"type", "webhook"},
          {"url", s + "/h"},
          {"success_field", "ok"},
          {"success_value", "true"}},
         {200, R"({"ok":true})"},
         0},
        {"webhook: field with another value",
         {{"type", "webhook"},
          {"url", s + "/h"},
          {"success_field", "ok"},
          {"success_value", "true"}},
         {200, R"({"ok":false,"inner":{"ok":true}})"},
         -1},
        {"webhook: an answer that is not JSON",
         {{"type", "webhook"}, {"url", s + "/h"}, {"success_field", "ok"}},
         {200, "<html>ok</html>"},
         -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        forward_target t = target_of(r.options);
        server.answer_next({r.answer});
        const size_t before = server.requests().size();
        std::string log;
        EXPECT_EQ(push_logged(t, message, log), r.rc) << log;
        EXPECT_EQ(log.find("AppTok"), std::string::npos) << log;
        std::vector<captured_request> got = server.requests();
        ASSERT_EQ(got.size(), before + 1);
        captured_request& q = got[before];
        if (t.kind == TARGET_NTFY) {
            EXPECT_EQ(q.path, "/");
            EXPECT_EQ(q.fields["topic"], "sms_in");
            EXPECT_EQ(q.fields["title"], "T");
            EXPECT_EQ(q.fields["message"], "余额 100");
        } else if (t.kind == TARGET_GOTIFY) {
            EXPECT_EQ(q.path, "/message");
            EXPECT_NE(q.headers.find("X-Gotify-Key: AppTok\n"), std::string::npos) << q.headers;
            EXPECT_EQ(q.fields["message"], "余额 100");
            EXPECT_EQ(q.fields["priority"], "=5");
        }
    }
}
