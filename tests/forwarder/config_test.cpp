// The settings file reader and the push settings check, as one table over
// files a user could write; and the masking of credentials in the log.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "forwarder_config.h"
#include "test_support.h"

namespace {

using field = std::string forwarder_config::*;

struct config_case {
    const char* name;
    std::string file;
    int count;
    std::vector<std::pair<field, std::string>> expect;
    const char* verdict;  // validate's message, nullptr for valid
};

const char* const kNoPushPlus = "未填写PushPlus token，程序已退出！";
const char* const kInvalidType = "无效的推送类型，程序已退出！";
const char* const kNoTelegram = "未填写Telegram bot token或chat id，程序已退出！";
const std::string kDefaultTitle = "CPE短信转发标题未定义";

std::vector<config_case> cases() {
    std::string long_value(300, 'x');
    std::string chinese_title;
    for (int i = 0; i < 50; i++) chinese_title += "短";  // 150 bytes
    std::string long_port = "/dev/" + std::string(100, 'p');
    return {
        {"no option lines keep every default",
         "config pellwick 'main'\n\n# comment\n",
         0,
         {{&forwarder_config::enable, "0"},
          {&forwarder_config::push_type, "0"},
          {&forwarder_config::sms_title, kDefaultTitle},
          {&forwarder_config::at_port, "qmodem"},
          {&forwarder_config::at_mode, "tom_modem"},
          {&forwarder_config::pushplus_token, ""},
          {&forwarder_config::pushplus_server, "http://www.pushplus.plus"},
          {&forwarder_config::telegram_server, "https://api.telegram.org"},
          {&forwarder_config::push_retries, "0"},
          {&forwarder_config::state_dir, "/etc/pellwick"}},
         kNoPushPlus},
        {"a self-hosted service, retries and a state directory in RAM",
         "option push_type '4'\noption bark_did 'k'\noption bark_server 'http://10.0.0.2:8080'\n"
         "option bark_icon 'https://icons.example/sms.png'\noption push_retries '3'\n"
         "option state_dir '/tmp/pellwick'\n",
         6,
         {{&forwarder_config::bark_server, "http://10.0.0.2:8080"},
          {&forwarder_config::bark_icon, "https://icons.example/sms.png"},
          {&forwarder_config::push_retries, "3"},
          {&forwarder_config::state_dir, "/tmp/pellwick"},
          {&forwarder_config::iyuu_server, "https://iyuu.cn"}},
         nullptr},
        {"single digit 8 with both telegram settings is valid",
         "config pellwick\n\toption push_type '8'\n  option telegram_bot_token 'abc:def'\n"
         "option telegram_chat_id '-100123'\n",
         3,
         {{&forwarder_config::push_type, "8"}, {&forwarder_config::telegram_chat_id, "-100123"}},
         nullptr},
        {"telegram without chat id",
         "option push_type '8'\noption telegram_bot_token 'x'\n",
         2,
         {},
         kNoTelegram},
        {"two digits are invalid",
         "option push_type '12'\n",
         1,
         {{&forwarder_config::push_type, "12"}},
         kInvalidType},
        {"a blank before the digit is invalid",
         "option push_type ' 1'\n",
         1,
         {{&forwarder_config::push_type, " 1"}},
         kInvalidType},
        {"digit 9 is invalid",
         "option push_type '9'\noption pushplus_token 't'\n",
         2,
         {},
         kInvalidType},
        {"a value longer than its field is cut and stays invalid",
         "option push_type '0123456789'\n",
         1,
         {{&forwarder_config::push_type, "0123456"}},
         kInvalidType},
        {"double-quoted and bare values are taken as uci takes them, an empty one sets nothing",
         "option push_type \"3\"\noption pushplus_token tok # note\noption sms_title ''\n"
         "option bark_did \"a \\\"q\\\" b\"\n",
         3,
         {{&forwarder_config::push_type, "3"},
          {&forwarder_config::pushplus_token, "tok"},
          {&forwarder_config::bark_did, "a \"q\" b"},
          {&forwarder_config::sms_title, kDefaultTitle}},
         "未填写WxPusher Webhook，程序已退出！"},
        {"at_modem is another name of at_mode",
         "option at_modem 'direct'\noption pushplus_token 't'\n",
         2,
         {{&forwarder_config::at_mode, "direct"}},
         nullptr},
        {"the last line for an option wins",
         "option at_mode 'direct'\noption at_modem 'tom_modem'\noption sms_title 'a'\n"
         "option sms_title 'b'\n",
         4,
         {{&forwarder_config::at_mode, "tom_modem"}, {&forwarder_config::sms_title, "b"}},
         kNoPushPlus},
        {"comment lines are skipped, blanks before # as well",
         "#option push_type '1'\n   # option push_type '2'\noption enable '1'\n",
         1,
         {{&forwarder_config::push_type, "0"}, {&forwarder_config::enable, "1"}},
         kNoPushPlus},
        {"options of every section are taken, keys are case-sensitive",
         "config other 'x'\n\toption wxpusher_token 'wt'\n\toption wxpusher_topicids '42'\n"
         "config pellwick 'main'\n\toption push_type '1'\n\toption Push_Type '5'\n"
         "\toption unknown_key 'v'\n\tlist push_type '4'\n",
         3,
         {{&forwarder_config::wxpusher_topicids, "42"}, {&forwarder_config::push_type, "1"}},
         nullptr},
        {"the closing quote is not required, carriage returns are cut",
         "option push_type '2\r\noption pushdeer_key 'pdk'\r\n",
         2,
         {{&forwarder_config::push_type, "2"}, {&forwarder_config::pushdeer_key, "pdk"}},
         nullptr},
        {"a word joins its quoted and bare parts, as uci writes a quote in a value",
         "option sms_title 'it'\\''s'\noption bark_did \"a'b\"c\\ d\noption telegram_chat_id "
         "-100'2'\noption pushplus_token 'x y'z\n",
         4,
         {{&forwarder_config::sms_title, "it's"},
          {&forwarder_config::bark_did, "a'bc d"},
          {&forwarder_config::telegram_chat_id, "-1002"},
          {&forwarder_config::pushplus_token, "x yz"}},
         nullptr},
        {"long values are cut to the field, never inside a character",
         "option bark_did '" + long_value + "'\noption sms_title '" + chinese_title +
             "'\noption at_port '" + long_port + "'\n",
         3,
         {{&forwarder_config::bark_did, std::string(127, 'x')},
          {&forwarder_config::sms_title, chinese_title.substr(0, 126)},
          {&forwarder_config::at_port, long_port.substr(0, 63)}},
         kNoPushPlus},
    };
}

}  // namespace

TEST(ForwarderConfig, FilesAsUsersWriteThem) {
    for (const config_case& c : cases()) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir.file("pellwick"), c.file);
        forwarder_config config;
        config.push_type = "garbage from before";  // load must start from the defaults
        testing::internal::CaptureStdout();
        int count = forwarder_config_load(dir.file("pellwick").c_str(), config);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(log.rfind("正在读取配置文件: " + dir.file("pellwick") + "\n", 0), 0u) << log;
        for (const auto& [f, value] : c.expect) EXPECT_EQ(config.*f, value);
        const char* verdict = forwarder_config_validate(config);
        if (c.verdict == nullptr) {
            EXPECT_EQ(verdict, nullptr) << verdict;
        } else {
            ASSERT_NE(verdict, nullptr);
            EXPECT_STREQ(verdict, c.verdict);
        }
    }
}

TEST(ForwarderConfig, EveryPushMethodNeedsItsOwnSettings) {
    struct row {
        const char* name;
        std::vector<field> required;
        const char* message;
    };
    const row rows[PUSH_METHOD_COUNT] = {
        {"PushPlus", {&forwarder_config::pushplus_token}, kNoPushPlus},
        {"WxPusher",
         {&forwarder_config::wxpusher_token, &forwarder_config::wxpusher_topicids},
         "未填写WxPusher token或topicids，程序已退出！"},
        {"PushDeer", {&forwarder_config::pushdeer_key}, "未填写PushDeer key，程序已退出！"},
        {"WxWork Webhook",
         {&forwarder_config::wxpusher_webhook},
         "未填写WxPusher Webhook，程序已退出！"},
        {"Bark", {&forwarder_config::bark_did}, "未填写Bark did，程序已退出！"},
        {"DingTalk", {&forwarder_config::dingtalk_token}, "未填写DingTalk token，程序已退出！"},
        {"Feishu", {&forwarder_config::feishu_webhook}, "未填写Feishu webhook，程序已退出！"},
        {"iyuu", {&forwarder_config::iyuu_token}, "未填写iyuu token，程序已退出！"},
        {"Telegram",
         {&forwarder_config::telegram_bot_token, &forwarder_config::telegram_chat_id},
         kNoTelegram},
    };
    for (int i = 0; i < PUSH_METHOD_COUNT; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(push_method_names[i], rows[i].name);
        forwarder_config full;
        full.push_type = std::string(1, static_cast<char>('0' + i));
        EXPECT_EQ(push_method_index(full), i);
        for (field f : rows[i].required) full.*f = "set";
        EXPECT_EQ(forwarder_config_validate(full), nullptr);
        // Every other service's settings filled does not stand in for one's own.
        for (field missing : rows[i].required) {
            forwarder_config c;
            c.pushplus_token = c.wxpusher_token = c.wxpusher_topicids = c.pushdeer_key =
                c.wxpusher_webhook = c.bark_did = c.dingtalk_token = c.feishu_webhook =
                    c.iyuu_token = c.telegram_bot_token = c.telegram_chat_id = "set";
            c.push_type = full.push_type;
            c.*missing = "";
            const char* verdict = forwarder_config_validate(c);
            ASSERT_NE(verdict, nullptr);
            EXPECT_STREQ(verdict, rows[i].message);
        }
    }
}

TEST(ForwarderConfig, CredentialsNeverReachTheLog) {
    const char* const credentials[] = {"pushplus_token",   "wxpusher_token", "pushdeer_key",
                                       "wxpusher_webhook", "bark_did",       "dingtalk_token",
                                       "feishu_webhook",   "iyuu_token",     "telegram_bot_token"};
    std::string file;
    std::vector<std::string> secrets;
    for (const char* key : credentials) {
        secrets.push_back(std::string("s3cret-") + key);
        file += std::string("\toption ") + key + " '" + secrets.back() + "'\n";
    }
    // A key typed in the wrong case sets nothing, but its value is still a secret.
    secrets.push_back("S3CRET-UPPER");
    file += "option PUSHPLUS_TOKEN 'S3CRET-UPPER'\n";
    file += "option telegram_chat_id 'chat-77'\noption sms_title 'Title'\n";

    temp_dir dir;
    write_file(dir.file("pellwick"), file);
    forwarder_config config;
    testing::internal::CaptureStdout();
    EXPECT_EQ(forwarder_config_load(dir.file("pellwick").c_str(), config), 11);
    std::string log = testing::internal::GetCapturedStdout();

    for (const std::string& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s;
    for (const char* key : credentials) {
        EXPECT_NE(log.find(std::string("解析配置项: ") + key + " = "), std::string::npos) << key;
    }
    EXPECT_EQ(config.pushplus_token, "s3cret-pushplus_token");  // masked in the log only
    EXPECT_NE(log.find("解析配置项: telegram_chat_id = chat-77\n"), std::string::npos);
    EXPECT_NE(log.find("解析配置项: sms_title = Title\n"), std::string::npos);
}

TEST(ForwarderConfig, MissingFile) {
    temp_dir dir;
    std::string path = dir.file("absent");
    forwarder_config config;
    config.at_mode = "direct";
    testing::internal::CaptureStdout();
    EXPECT_EQ(forwarder_config_load(path.c_str(), config), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "未找到配置文件: " + path + "，程序已退出！\n");
    EXPECT_EQ(config.at_mode, "tom_modem");
}

// push_retries, kept for old configurations: a bound only when set above 0.
TEST(ForwarderConfig, RetryLimit) {
    const std::pair<const char*, int> cases[] = {
        {"0", 0}, {"3", 3},  {"11", 11}, {"9999999", PUSH_RETRIES_MAX},
        {"", 0},  {"-1", 0}, {"3x", 0},  {" 3", 0},
    };
    for (const auto& [text, limit] : cases) {
        forwarder_config c;
        c.push_retries = text;
        EXPECT_EQ(push_retry_limit(c), limit) << text;
    }
    EXPECT_EQ(push_retry_limit(forwarder_config{}), 0);
}

// What tells a start that the push settings changed: every setting of the
// service, and nothing else.
TEST(ForwarderConfig, TheFingerprintFollowsThePushSettingsOnly) {
    const forwarder_config base;
    const uint64_t fp = push_settings_fingerprint(base);
    EXPECT_EQ(push_settings_fingerprint(base), fp);
    for (field f : {&forwarder_config::push_type, &forwarder_config::pushplus_token,
                    &forwarder_config::telegram_chat_id, &forwarder_config::pushplus_server,
                    &forwarder_config::sms_title}) {
        forwarder_config c;
        c.*f += "x";
        EXPECT_NE(push_settings_fingerprint(c), fp);
    }
    for (field f : {&forwarder_config::at_port, &forwarder_config::at_mode,
                    &forwarder_config::push_retries, &forwarder_config::delete_after_forward,
                    &forwarder_config::state_dir, &forwarder_config::enable}) {
        forwarder_config c;
        c.*f += "x";
        EXPECT_EQ(push_settings_fingerprint(c), fp);
    }
    // Two values are not taken for one.
    forwarder_config a;
    forwarder_config b;
    a.pushplus_token = "ab";
    b.pushplus_token = "a";
    b.wxpusher_token = "b";
    EXPECT_NE(push_settings_fingerprint(a), push_settings_fingerprint(b));
}

// The shipped file holds each option that has a value, in the form uci
// commit writes: an empty placeholder would be gone after the first commit.
// The services' tokens and keys are documented instead (openwrt/README.md).
TEST(ForwarderConfig, TheSampleConfigurationHoldsEveryDefault) {
    const std::string sample = read_file(MT_SAMPLE_CONFIG);
    const char* const options[] = {
        "enabled",         "push_type",       "sms_title",    "delete_after_forward",
        "at_port",         "at_mode",         "bark_icon",    "pushplus_server",
        "wxpusher_server", "pushdeer_server", "wecom_server", "bark_server",
        "dingtalk_server", "feishu_server",   "iyuu_server",  "telegram_server",
    };
    for (const char* name : options) {
        EXPECT_NE(sample.find(std::string("\toption ") + name + " '"), std::string::npos) << name;
    }
    EXPECT_EQ(sample.find("''"), std::string::npos) << "an empty option in the sample";

    // No longer set: a message is posted until it is delivered.
    EXPECT_EQ(sample.find("push_retries"), std::string::npos);

    // Read as the daemon reads it: the built-in defaults but for the title;
    // a fresh install still needs its token.
    forwarder_config config;
    testing::internal::CaptureStdout();
    EXPECT_GT(forwarder_config_load(MT_SAMPLE_CONFIG, config), 0);
    testing::internal::GetCapturedStdout();
    forwarder_config expected;
    expected.sms_title = "CPE短信转发";
    for (const auto& [name, f] : std::vector<std::pair<const char*, field>>{
             {"push_type", &forwarder_config::push_type},
             {"sms_title", &forwarder_config::sms_title},
             {"push_retries", &forwarder_config::push_retries},
             {"delete_after_forward", &forwarder_config::delete_after_forward},
             {"state_dir", &forwarder_config::state_dir},
             {"at_port", &forwarder_config::at_port},
             {"at_mode", &forwarder_config::at_mode},
             {"bark_icon", &forwarder_config::bark_icon},
             {"pushplus_server", &forwarder_config::pushplus_server},
             {"wxpusher_server", &forwarder_config::wxpusher_server},
             {"pushdeer_server", &forwarder_config::pushdeer_server},
             {"wecom_server", &forwarder_config::wecom_server},
             {"bark_server", &forwarder_config::bark_server},
             {"dingtalk_server", &forwarder_config::dingtalk_server},
             {"feishu_server", &forwarder_config::feishu_server},
             {"iyuu_server", &forwarder_config::iyuu_server},
             {"telegram_server", &forwarder_config::telegram_server},
         }) {
        EXPECT_EQ(config.*f, expected.*f) << name;
    }
    EXPECT_EQ(push_retry_limit(config), 0);
    EXPECT_EQ(config.state_dir, "/etc/pellwick");
    EXPECT_STREQ(forwarder_config_validate(config), kNoPushPlus);
}
