// The configuration file: which one is read, defaults, cut fields, and the
// port words that ask for a search.
#include "config_load.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "console_log.h"
#include "server_config.h"
#include "test_support.h"

namespace {

// load_config with both files under a temporary directory; the log is
// captured.
struct config_fixture {
    temp_dir dir;
    config_sources sources;
    std::string local = dir.file("local.json");
    std::string system = dir.file("system.json");
    std::string log;

    config_fixture() {
        sources.local_path = local.c_str();
        sources.system_path = system.c_str();
    }
    bool load() {
        set_debug_enabled(true);
        testing::internal::CaptureStdout();
        bool ok = load_config(sources);
        log = testing::internal::GetCapturedStdout();
        set_debug_enabled(false);
        return ok;
    }
};

}  // namespace

TEST(LoadConfig, WhichFileIsRead) {
    config_fixture f;
    write_file(f.local, R"({"WEBSOCKET":{"HOST":"local"}})");
    write_file(f.system, R"({"WEBSOCKET":{"HOST":"system"}})");
    ASSERT_TRUE(f.load());
    EXPECT_EQ(config().ws_host, "local");
    EXPECT_NE(f.log.find("使用配置文件: " + f.local), std::string::npos);

    unlink(f.local.c_str());
    ASSERT_TRUE(f.load());
    EXPECT_EQ(config().ws_host, "system");
    EXPECT_NE(f.log.find("使用配置文件: " + f.system), std::string::npos);

    // Neither: failure, the second path named, and every setting back at
    // its default even after an earlier load changed it.
    unlink(f.system.c_str());
    EXPECT_FALSE(f.load());
    EXPECT_NE(f.log.find("使用配置文件: " + f.system), std::string::npos);
    EXPECT_EQ(config().ws_host, "0.0.0.0");
}

TEST(LoadConfig, MembersDefaultsAndCuts) {
    struct expected_config {
        const char* json;
        std::string host;
        int ws_port;
        int http_port;
        std::string serial_port;
        std::string mode;
    };
    const std::string host80(80, 'h');
    const std::string path70 = "/dev/" + std::string(65, 'p');
    const std::string mode40(40, 'm');
    const std::string long_json = R"({"WEBSOCKET":{"HOST":")" + host80 +
                                  R"("},"SERIAL":{"PORT":")" + path70 + R"(","MODE":")" + mode40 +
                                  R"("}})";
    const expected_config cases[] = {
        {"{}", "0.0.0.0", 8765, 8001, "/dev/ttyUSB0", "tom_modem"},
        {R"({"WEBSOCKET":{"HOST":"127.0.0.1","PORT":9000},"HTTP":{"PORT":9001},)"
         R"("SERIAL":{"PORT":"/dev/ttyUSB3","MODE":"direct"},"OTHER":{"PORT":1}})",
         "127.0.0.1", 9000, 9001, "/dev/ttyUSB3", "direct"},
        // Ports given as strings are not numbers: the defaults stay.
        {R"({"WEBSOCKET":{"PORT":"9000"},"HTTP":{"PORT":"9001"}})", "0.0.0.0", 8765, 8001,
         "/dev/ttyUSB0", "tom_modem"},
        // Members outside their sections do not count.
        {R"({"HOST":"x","PORT":1,"MODE":"direct"})", "0.0.0.0", 8765, 8001, "/dev/ttyUSB0",
         "tom_modem"},
        // The port words are compared exactly: other cases are device paths.
        {R"({"SERIAL":{"PORT":"AUTO"}})", "0.0.0.0", 8765, 8001, "AUTO", "tom_modem"},
        {R"({"SERIAL":{"PORT":"Qmodem"}})", "0.0.0.0", 8765, 8001, "Qmodem", "tom_modem"},
        {long_json.c_str(), host80.substr(0, 63), 8765, 8001, path70.substr(0, 63),
         mode40.substr(0, 31)},
    };
    config_fixture f;
    for (const expected_config& c : cases) {
        write_file(f.local, c.json);
        ASSERT_TRUE(f.load()) << c.json;
        const server_config& cfg = config();
        EXPECT_EQ(cfg.ws_host, c.host) << c.json;
        EXPECT_EQ(cfg.ws_port, c.ws_port) << c.json;
        EXPECT_EQ(cfg.http_port, c.http_port) << c.json;
        EXPECT_EQ(cfg.serial_port, c.serial_port) << c.json;
        EXPECT_EQ(cfg.serial_mode, c.mode) << c.json;
    }
}

TEST(LoadConfig, WebRoot) {
    const struct {
        const char* json;
        const char* root;
    } cases[] = {
        {"{}", "./web"},
        {R"({"HTTP":{"PORT":8001,"ROOT":"/usr/share/tarvex/web"}})", "/usr/share/tarvex/web"},
        // Empty: the default, not the working directory as the root.
        {R"({"HTTP":{"ROOT":""}})", "./web"},
        {R"({"ROOT":"/elsewhere"})", "./web"},
    };
    config_fixture f;
    for (const auto& c : cases) {
        write_file(f.local, c.json);
        ASSERT_TRUE(f.load()) << c.json;
        EXPECT_EQ(config().http_root, c.root) << c.json;
    }
}

TEST(LoadConfig, ShellDeadline) {
    const struct {
        const char* json;
        int seconds;
        bool complaint;  // an error line names the value that was refused
    } cases[] = {
        {"{}", 60, false},
        {R"({"SHELL":{"TIMEOUT":5}})", 5, false},
        {R"({"SHELL":{"TIMEOUT":86400}})", 86400, false},
        {R"({"SHELL":{"TIMEOUT":0}})", 60, true},
        {R"({"SHELL":{"TIMEOUT":-3}})", 60, true},
        {R"({"SHELL":{"TIMEOUT":86401}})", 60, true},
        {R"({"SHELL":{"TIMEOUT":true}})", 60, true},
        // A string is of the wrong kind, like any other member given so.
        {R"({"SHELL":{"TIMEOUT":"5"}})", 60, false},
        {R"({"TIMEOUT":5})", 60, false},
    };
    config_fixture f;
    for (const auto& c : cases) {
        write_file(f.local, c.json);
        ASSERT_TRUE(f.load()) << c.json;
        EXPECT_EQ(config().shell_timeout_s, c.seconds) << c.json;
        EXPECT_EQ(f.log.find("ERROR 命令超时设置无效") != std::string::npos, c.complaint)
            << c.json << "\n"
            << f.log;
    }
}

TEST(LoadConfig, AllowedOrigins) {
    const std::string long_origin = "https://" + std::string(300, 'o') + ".example";
    struct origins_case {
        std::string json;
        std::vector<std::string> origins;
    };
    const origins_case cases[] = {
        {"{}", {}},
        {R"({"WEBSOCKET":{"ORIGINS":["https://a.example","http:\/\/b.example:8080"]}})",
         {"https://a.example", "http://b.example:8080"}},
        // Only strings count; another kind of member or a misplaced list gives none.
        {R"({"WEBSOCKET":{"ORIGINS":["https://a.example",1,null,["x"],""]}})",
         {"https://a.example"}},
        {R"({"WEBSOCKET":{"ORIGINS":"https://a.example"}})", {}},
        {R"({"ORIGINS":["https://a.example"],"HTTP":{"ORIGINS":["https://b.example"]}})", {}},
        {R"({"WEBSOCKET":{"ORIGINS":[")" + long_origin + R"("]}})", {long_origin.substr(0, 255)}},
    };
    config_fixture f;
    for (const origins_case& c : cases) {
        write_file(f.local, c.json);
        ASSERT_TRUE(f.load()) << c.json;
        EXPECT_EQ(config().ws_origins, c.origins) << c.json;
    }
}

// The two words ask for a search, made while the servers serve
// (modem_finder_test.cpp); loading the settings waits for nothing, and the
// device stays the default until the search finds another. Only the exact
// words count.
TEST(LoadConfig, PortWordsAskForASearch) {
    const struct {
        const char* json;
        port_search search;
        const char* port;
    } cases[] = {
        {R"({"SERIAL":{"PORT":"qmodem"}})", port_search::qmodem, "/dev/ttyUSB0"},
        {R"({"SERIAL":{"PORT":"auto"}})", port_search::auto_probe, "/dev/ttyUSB0"},
        {R"({"SERIAL":{"PORT":"Auto"}})", port_search::none, "Auto"},
        {R"({"SERIAL":{"PORT":"/dev/ttyUSB3"}})", port_search::none, "/dev/ttyUSB3"},
    };
    config_fixture f;
    for (const auto& c : cases) {
        write_file(f.local, c.json);
        ASSERT_TRUE(f.load()) << c.json;
        EXPECT_EQ(config().serial_search, c.search) << c.json;
        EXPECT_EQ(config().serial_port, c.port) << c.json;
        EXPECT_EQ(f.log.find("检测到串口配置为"), std::string::npos) << f.log;
    }
    config_for_startup() = server_config{};
}

TEST(LoadConfig, AccessToken) {
    config_fixture f;
    const std::string token_file = f.dir.file("token");
    const std::string missing_file = f.dir.file("no-such-token");
    const std::string blank_file = f.dir.file("blank");
    write_file(token_file, "  from-the-file \r\nsecond line\n");
    write_file(blank_file, "\nnot-the-first-line\n");
    const std::string too_long(CONFIG_TOKEN_MAX + 1, 't');
    struct Case {
        std::string auth;  // the "AUTH" member's value, or "" for none
        bool loads;
        std::string token;
    };
    const Case cases[] = {
        {"", true, ""},
        {R"({"TOKEN":"abc-123"})", true, "abc-123"},
        {R"({"TOKEN":" padded\t"})", true, "padded"},
        // An AUTH that yields no token, or holds a value of the wrong kind,
        // was meant to close the console: it stops the start instead.
        {R"({"TOKEN":""})", false, ""},
        {"{}", false, ""},
        {R"({"TOKEN":12345})", false, ""},
        {R"({"TOKEN_FILE":["x"]})", false, ""},
        {R"({"TOKEN":"abc-123","TOKEN_FILE":null})", false, ""},
        {R"("abc-123")", false, ""},
        {R"({"TOKEN_FILE":")" + token_file + R"("})", true, "from-the-file"},
        {R"({"TOKEN":"inline","TOKEN_FILE":")" + token_file + R"("})", true, "inline"},
        {R"({"TOKEN":"","TOKEN_FILE":")" + token_file + R"("})", true, "from-the-file"},
        // A token asked for but unusable must not start an open server.
        {R"({"TOKEN_FILE":")" + missing_file + R"("})", false, ""},
        {R"({"TOKEN_FILE":")" + blank_file + R"("})", false, ""},
        {R"({"TOKEN":")" + too_long + R"("})", false, ""},
        {R"({"TOKEN":")" + too_long.substr(1) + R"("})", true, too_long.substr(1)},
    };
    for (const Case& c : cases) {
        write_file(f.local, c.auth.empty() ? "{}" : R"({"AUTH":)" + c.auth + "}");
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.load(), c.loads) << c.auth;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.loads) {
            EXPECT_EQ(config().auth_token, c.token) << c.auth;
        } else {
            EXPECT_NE(err.find("] ERROR "), std::string::npos) << c.auth;
        }
        // Neither the log nor the errors ever show a token.
        for (const std::string& secret : {std::string("abc-123"), std::string("from-the-file"),
                                          std::string("inline"), too_long.substr(1)}) {
            EXPECT_EQ(f.log.find(secret), std::string::npos) << c.auth;
            EXPECT_EQ(err.find(secret), std::string::npos) << c.auth;
        }
    }
}

TEST(LoadConfig, AllowShellSwitch) {
    config_fixture f;
    struct Case {
        const char* json;
        bool allow;
    };
    const Case cases[] = {
        {"{}", true},
        {R"({"ALLOW_SHELL":true})", true},
        {R"({"ALLOW_SHELL":false})", false},
        // Only the top-level member counts.
        {R"({"SHELL":{"ALLOW_SHELL":false}})", true},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        write_file(f.local, c.json);
        ASSERT_TRUE(f.load()) << c.json;
        EXPECT_EQ(config().allow_shell, c.allow) << c.json;
    }
    testing::internal::GetCapturedStderr();
    // Spelt any other way, the switch stops the start rather than guess.
    for (const char* json : {R"({"ALLOW_SHELL":"false"})", R"({"ALLOW_SHELL":0})",
                             R"({"ALLOW_SHELL":null})", R"({"ALLOW_SHELL":{}})"}) {
        write_file(f.local, json);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.load()) << json;
        EXPECT_NE(
            testing::internal::GetCapturedStderr().find(
                "] ERROR 配置文件 " + f.local + " 第1行第2列: ALLOW_SHELL 应为 true 或 false"),
            std::string::npos)
            << json;
    }
}

TEST(LoadConfig, FileThatDoesNotParseCompletelyStopsTheStart) {
    config_fixture f;
    std::string origins;
    for (int i = 0; i < 300; i++) origins += R"("https://o)" + std::to_string(i) + R"(.example",)";
    origins.pop_back();
    struct refused {
        std::string text;
        std::string error;  // after "] ERROR 配置文件 <path> "
    };
    const refused cases[] = {
        {"{\n  \"WEBSOCKET\": {\"ORIGINS\": [\"https://a.example\",]},\n  \"AUTH\": "
         "{\"TOKEN\": \"t\"}\n}\n",
         "第2行第48列: 多余的逗号"},
        {R"({"AUTH": {"TOKEN": "t"})", "第1行第24列: 文件意外结束"},
        {"{\"AUTH\": {\"TOKEN\": \"t\"}} }", "第1行第26列: 值之后有多余的内容"},
        {"[]", "第1行第1列: 应为JSON对象"},
        {"", "第1行第1列: 文件意外结束"},
        {R"({"AUTH":{"TOKEN":"a"},"AUTH":{"TOKEN":"b"}})", "第1行第23列: 重复的配置项: AUTH"},
        {R"({"HTTP":{"PORT":1,"PORT":2}})", "第1行第19列: 重复的配置项: HTTP.PORT"},
        {"{\"A\":\"" + std::string(CONFIG_FILE_MAX, 'x') + "\"}", "过大 (最多 1048576 字节)"},
    };
    for (const refused& c : cases) {
        write_file(f.local, c.text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.load()) << c.text.substr(0, 80);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("] ERROR 配置文件 " + f.local + " " + c.error + "\n"), std::string::npos)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }

    // A byte-order mark is skipped, and a list longer than any token ceiling
    // before AUTH still leaves AUTH read.
    write_file(f.local, "\xEF\xBB\xBF{\"WEBSOCKET\":{\"ORIGINS\":[" + origins +
                            "]},\"AUTH\":{\"TOKEN\":\"t0ken\"},\"HTTP\":{\"HOST\":\"127.0.0.1\"}}");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(f.load());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(config().auth_token, "t0ken");
    EXPECT_EQ(config().ws_origins.size(), 300U);
    EXPECT_EQ(config().ws_origins.back(), "https://o299.example");
    EXPECT_EQ(config().http_host, "127.0.0.1");
}

TEST(LoadConfig, UnknownMembersAreWarnedOnce) {
    config_fixture f;
    write_file(f.local, R"({"Auth":{"TOKEN":"t"},"WEBSOCKET":{"PROT":1,"PORT":9000},"SERIAL":5,)"
                        R"("HTTP":{"HOST":"127.0.0.1","PORT":9001}})");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(f.load());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] WARN 未知的配置项，已忽略: Auth\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] WARN 未知的配置项，已忽略: WEBSOCKET.PROT\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(config().auth_token, "");
    EXPECT_EQ(config().ws_port, 9000);
    EXPECT_EQ(config().http_host, "127.0.0.1");
    EXPECT_EQ(config().http_port, 9001);
}

TEST(StartUp, WarnsOnceWhenUnprotected) {
    config_fixture f;
    write_file(f.local, "{}");
    ASSERT_TRUE(f.load());
    testing::internal::CaptureStderr();
    warn_if_unprotected();  // written whether or not -d is on
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] WARN 未设置访问令牌"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    write_file(f.local, R"({"AUTH":{"TOKEN":"t0ken"}})");
    ASSERT_TRUE(f.load());
    testing::internal::CaptureStderr();
    warn_if_unprotected();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
