// Target sections as uci writes them, and the rules that choose which
// messages each target takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward_targets.h"
#include "forwarder_config.h"
#include "target_rules.h"
#include "test_support.h"

namespace {

struct loaded {
    forwarder_config config;
    std::vector<forward_target> targets;
    std::string log;
};

loaded load(const std::string& file) {
    temp_dir dir;
    write_file(dir.file("pellwick"), file);
    loaded out;
    testing::internal::CaptureStdout();
    forwarder_config_load(dir.file("pellwick").c_str(), out.config);
    out.targets = forward_targets(out.config);
    out.log = testing::internal::GetCapturedStdout();
    return out;
}

std::vector<std::string> names(const std::vector<forward_target>& targets) {
    std::vector<std::string> out;
    out.reserve(targets.size());
    for (const forward_target& t : targets) out.push_back(t.name);
    return out;
}

const char* const kMainSection =
    "config pellwick 'main'\n\toption enabled '1'\n\toption push_type '4'\n"
    "\toption bark_did 'bk'\n\toption sms_title 'CPE'\n";

}  // namespace

// What uci commit writes after uci add, set and add_list: named and unnamed
// sections, lists, and the main section's service beside them.
TEST(ForwardTargets, SectionsAsUciWritesThem) {
    loaded l = load(std::string(kMainSection) +
                    "\nconfig target 'family'\n\toption type 'telegram'\n"
                    "\toption telegram_bot_token 'tg-secret'\n\toption telegram_chat_id '-100'\n"
                    "\tlist sender '+8610086'\n\tlist sender '95588'\n\tlist keyword '验证码'\n"
                    "\toption notify_health '1'\n"
                    "\nconfig target\n\toption name 'hook_1'\n\toption type 'webhook'\n"
                    "\toption url 'https://ha.local/api/webhook/s3cr3t'\n"
                    "\toption method \"GET\"\n\tlist header 'X-A: 1'\n"
                    "\nconfig target\n\toption type 'ntfy'\n\toption topic 'sms_alerts'\n");
    ASSERT_EQ(names(l.targets), (std::vector<std::string>{"main", "family", "hook_1", "target3"}))
        << l.log;
    EXPECT_EQ(l.config.bark_did, "bk");  // a target section's options stay out of the main ones
    const forward_target& main = l.targets[0];
    EXPECT_EQ(main.kind, 4);
    EXPECT_EQ(main.fingerprint, push_settings_fingerprint(l.config)) << "the old outbox place";
    EXPECT_FALSE(main.notify_health);
    const forward_target& family = l.targets[1];
    EXPECT_EQ(family.kind, 8);
    EXPECT_EQ(family.service->telegram_chat_id, "-100");
    EXPECT_EQ(family.service->sms_title, "CPE");  // inherited from the main section
    EXPECT_EQ(family.rules.senders, (std::vector<std::string>{"+8610086", "95588"}));
    EXPECT_EQ(family.rules.keywords, (std::vector<std::string>{"验证码"}));
    EXPECT_TRUE(family.notify_health);
    EXPECT_TRUE(l.targets[2].hook.get);
    EXPECT_EQ(l.targets[2].hook.headers, (std::vector<std::string>{"X-A: 1"}));
    EXPECT_EQ(l.targets[3].hook.url, "https://ntfy.sh");
    EXPECT_EQ(l.targets[3].hook.success_field, "id");
    for (const char* secret : {"tg-secret", "s3cr3t", "X-A: 1"}) {
        EXPECT_EQ(l.log.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(l.log.find("解析配置项: family.telegram_chat_id = -100\n"), std::string::npos);
    EXPECT_NE(l.log.find("解析配置项: family.telegram_bot_token = ******\n"), std::string::npos);
}

// A file from before targets asks for the health notices in its one section.
TEST(ForwardTargets, TheMainSectionAsksForHealthNotices) {
    loaded l = load(std::string(kMainSection) + "\toption notify_health '1'\n");
    ASSERT_EQ(names(l.targets), (std::vector<std::string>{"main"})) << l.log;
    EXPECT_TRUE(l.targets[0].notify_health);
}

// Each faulty target stops alone, named with its option; the others run.
TEST(ForwardTargets, AFaultStopsOnlyItsTarget) {
    struct row {
        const char* section;
        const char* line;  // told for it
    };
    const row rows[] = {
        {"config target 'a'\n\toption telegram_chat_id '1'\n", "目标 a: 缺少设置 type"},
        {"config target 'a'\n\toption type 'fax'\n", "目标 a: 设置无效: type"},
        {"config target 'a'\n\toption type 'bark'\n", "目标 a: 缺少设置 bark_did"},
        {"config target 'a'\n\toption type 'telegram'\n\toption telegram_bot_token 't'\n",
         "目标 a: 缺少设置 telegram_chat_id"},
        {"config target 'a'\n\toption type 'webhook'\n", "目标 a: 缺少设置 url"},
        {"config target 'a'\n\toption type 'webhook'\n\toption url 'file:///etc/shadow'\n",
         "目标 a: 设置无效: url"},
        {"config target 'a'\n\toption type 'webhook'\n\toption url 'http://h/'\n"
         "\toption method 'PUT'\n",
         "目标 a: 设置无效: method"},
        {"config target 'a'\n\toption type 'webhook'\n\toption url 'http://h/'\n"
         "\toption content_type 'xml'\n",
         "目标 a: 设置无效: content_type"},
        {"config target 'a'\n\toption type 'webhook'\n\toption url 'http://h/'\n"
         "\tlist header 'no colon'\n",
         "目标 a: 设置无效: header"},
        {"config target 'a'\n\toption type 'ntfy'\n", "目标 a: 缺少设置 topic"},
        {"config target 'a'\n\toption type 'ntfy'\n\toption topic 'a\"b'\n",
         "目标 a: 设置无效: topic"},
        {"config target 'a'\n\toption type 'gotify'\n\toption server 'http://g'\n",
         "目标 a: 缺少设置 token"},
        {"config target 'a-b'\n\toption type 'ntfy'\n\toption topic 't'\n", "目标名无效"},
        {"config target 'a'\n\toption type 'ntfy'\n\toption topic 't'\n\toption enabled '0'\n",
         "目标 a 未启用。"},
        {"config target 'ok'\n\toption type 'ntfy'\n\toption topic 't'\n", "目标名重复: ok"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.section);
        loaded l = load(std::string("config target 'ok'\n\toption type 'ntfy'\n"
                                    "\toption topic 'x'\n") +
                        r.section);
        EXPECT_EQ(names(l.targets), std::vector<std::string>{"ok"});
        EXPECT_NE(l.log.find(r.line), std::string::npos) << l.log;
    }
    // Beside target sections, a main service that is incomplete stops alone.
    loaded both = load(std::string("config pellwick 'main'\n\toption push_type '0'\n") +
                       "config target 'ok'\n\toption type 'ntfy'\n\toption topic 'x'\n");
    EXPECT_EQ(names(both.targets), std::vector<std::string>{"ok"});
    EXPECT_NE(both.log.find("目标 main: 缺少设置 pushplus_token"), std::string::npos);
    // Without push_type, the main section only gives defaults to the targets.
    loaded only = load(
        "config pellwick 'main'\n\toption sms_title 'T'\n"
        "config target 'ok'\n\toption type 'ntfy'\n\toption topic 'x'\n");
    EXPECT_EQ(names(only.targets), std::vector<std::string>{"ok"});
    EXPECT_EQ(only.targets[0].service->sms_title, "T");
    // Nor does it choose one, but PushPlus, push_type's default, has its token.
    loaded old_file = load(
        "config pellwick 'main'\n\toption pushplus_token 'p'\n"
        "config target 'ok'\n\toption type 'ntfy'\n\toption topic 'x'\n");
    EXPECT_EQ(names(old_file.targets), (std::vector<std::string>{"main", "ok"}));
}

// A change of any of a target's settings serves it again; another target's does not.
TEST(ForwardTargets, FingerprintsFollowEachTargetsSettings) {
    const std::string a = "config target 'a'\n\toption type 'ntfy'\n\toption topic 'x'\n";
    const std::string b = "config target 'b'\n\toption type 'ntfy'\n\toption topic 'y'\n";
    const uint64_t fa = load(a + b).targets[0].fingerprint;
    EXPECT_EQ(load(a + b).targets[0].fingerprint, fa);
    EXPECT_EQ(load(a + b + "\tlist keyword 'k'\n").targets[0].fingerprint, fa);
    EXPECT_NE(load(a + "\tlist keyword 'k'\n" + b).targets[0].fingerprint, fa);
    EXPECT_NE(load(a + "\toption token 't'\n" + b).targets[0].fingerprint, fa);
}

TEST(TargetRules, SendersAndKeywords) {
    target_rules bank;
    bank.senders = {"+8695588", "1069*"};
    bank.keywords = {"验证码", "code"};
    bank.exclude_keywords = {"广告"};
    target_rules named;
    named.senders = {"Bank?", "+1555*"};
    target_rules not_carrier;
    not_carrier.exclude_senders = {"10086"};
    struct row {
        const target_rules* rules;
        const char* sender;
        const char* text;
        bool takes;
    };
    const row rows[] = {
        {&bank, "95588", "您的验证码是 1234", true},
        {&bank, "+8695588", "验证码 1234", true},
        {&bank, "008695588", "验证码 1234", true},
        {&bank, "+86 95588", "验证码 1234", false},  // not a number as written
        {&bank, "95588", "Your CODE is 1234", true},
        {&bank, "95588", "余额变动", false},     // no keyword
        {&bank, "95589", "验证码 1234", false},  // another sender
        {&bank, "10690001", "验证码", true},     // pattern with *
        {&bank, "+8610690001", "验证码", true},
        {&bank, "95588", "验证码 广告", false},  // an exclude wins
        {&named, "BANK1", "x", true},
        {&named, "bankA", "x", true},
        {&named, "Bank12", "x", false},
        {&named, "+15551234", "x", true},
        {&named, "0015551234", "x", true},
        {&named, "5551234", "x", true},  // the national form of the same number
        {&not_carrier, "+8610086", "x", false},
        {&not_carrier, "008610086", "x", false},
        {&not_carrier, "10086", "x", false},
        {&not_carrier, "+4410086", "x", false},  // the same digits within another country
        {&not_carrier, "1008611", "x", true},
        {&not_carrier, "", "x", true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(rules_take(*r.rules, r.sender, r.text), r.takes) << r.sender << " / " << r.text;
    }
    EXPECT_TRUE(rules_take(target_rules{}, "anyone", "anything"));
}

TEST(TargetRules, CountryCodesAndPatterns) {
    const std::pair<const char*, const char*> keys[] = {
        {"+8613800138000", "13800138000"},
        {"+447700900123", "7700900123"},
        {"+12025550123", "2025550123"},
        {"+353861234567", "861234567"},
        {"+79161234567", "9161234567"},
        {"00491701234567", "1701234567"},
        {"Bank", "bank"},
        {"+", "+"},
        {"+86", "+86"},
        {"+86*", "*"},
    };
    for (const auto& [sender, key] : keys) EXPECT_EQ(sender_key(sender), key) << sender;
    const std::tuple<const char*, const char*, bool> globs[] = {
        {"*", "", true},      {"a*c", "abbbc", true}, {"a*c", "abbb", false},
        {"?", "短", true},    {"??", "短", false},    {"*1*", "212", true},
        {"a?c", "ac", false}, {"", "", true},         {"**x", "yx", true},
    };
    for (const auto& [pattern, text, match] : globs) {
        EXPECT_EQ(glob_match(pattern, text), match) << pattern << " " << text;
    }
}
