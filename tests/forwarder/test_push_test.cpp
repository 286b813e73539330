// pellwick --test: one test message through the configured channel to the
// capture server through the real wget; its exit status says whether the
// service took it, and the answer is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_server.h"
#include "forwarder_main.h"
#include "test_support.h"

namespace {

std::string config_for(const std::string& server, const std::string& token) {
    return "config pellwick 'main'\n"
           "\toption push_type '0'\n"
           "\toption pushplus_token '" +
           token + "'\n\toption pushplus_server '" + server + "'\n";
}

}  // namespace

TEST(TestPush, ExitStatusFollowsTheService) {
    temp_dir dir;
    const std::string config = dir.file("pellwick");
    struct {
        const char* what;
        int status;  // what the service answers
        std::string token;
        int exit;
        const char* log;
        size_t posts;
    } cases[] = {
        {"delivered", 200, "tok", 0,
         "PushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n测试推送成功。\n", 1},
        {"refused", 500, "tok", 1, "PushPlus请求失败\n测试推送失败。\n", 1},
        {"no token", 200, "", 1, "未填写PushPlus token，程序已退出！\n", 0},
    };
    for (const auto& c : cases) {
        capture_options options;
        options.status = c.status;
        capture_server server(options);
        ASSERT_TRUE(server.running());
        write_file(config, config_for(server.url(), c.token));
        testing::internal::CaptureStdout();
        int exit = forwarder_test_push(config.c_str());
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(exit, c.exit) << c.what << "\n" << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        ASSERT_EQ(server.requests().size(), c.posts) << c.what;
        if (c.posts == 1) {
            EXPECT_NE(server.requests()[0].fields.at("content").find("测试"), std::string::npos);
        }
    }
    // No configuration at all: a failure too.
    testing::internal::CaptureStdout();
    EXPECT_EQ(forwarder_test_push(dir.file("missing").c_str()), 1);
    testing::internal::GetCapturedStdout();
}

// With targets: each is tried, or the one named; one line per target for a
// program to read, and the exit status of the whole.
TEST(TestPush, EachTargetOrTheOneNamed) {
    capture_server server;
    ASSERT_TRUE(server.running());
    const std::string dead = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
    temp_dir dir;
    const std::string config = dir.file("pellwick");
    write_file(config,
               "config pellwick 'main'\n\toption sms_title 'T'\n"
               "config target 'up'\n\toption type 'webhook'\n\toption url '" +
                   server.url() +
                   "/hook'\n"
                   "config target 'down'\n\toption type 'ntfy'\n\toption server '" +
                   dead + "'\n\toption topic 'x'\n");
    struct {
        const char* name;
        int exit;
        std::vector<const char*> lines;
        size_t posts;
    } cases[] = {
        {nullptr, 1, {"test up ok\n", "test down failed\n"}, 1},
        {"up", 0, {"测试目标: up (webhook)\n", "test up ok\n"}, 1},
        {"down", 1, {"test down failed\n"}, 0},
        {"nobody", FORWARDER_TEST_NO_TARGET, {"没有可用的推送目标: nobody\n"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "all");
        const size_t before = server.requests().size();
        testing::internal::CaptureStdout();
        const int exit = forwarder_test_push(config.c_str(), c.name);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(exit, c.exit) << log;
        for (const char* line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(server.requests().size(), before + c.posts);
    }
}
