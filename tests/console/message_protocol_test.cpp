// The message protocol's pure parts: reply shapes in every form, with and
// without a key, replies too large for the first buffer, the UTF-8 repair,
// each connection's own key, the command splitters and the key mask of the
// log. The whole road through the real binary is covered by
// tarvex_protocol_e2e.py.
#include "message_protocol.h"

#include <gtest/gtest.h>

#include <vector>

#include "json_reader.h"
#include "log_mask.h"
#include "reply_seal.h"

namespace {

// Tokenizes text as one whole JSON value; false when it is not.
bool whole_json(const std::string& text) {
    std::vector<jr_token> tokens(16);
    size_t count = 0;
    ssize_t end = jr_tokenize(text.c_str(), text.size(), 0, tokens.data(), tokens.size(), &count);
    return end == static_cast<ssize_t>(text.size());
}

std::string opened(const std::string& key, const std::string& sealed) {
    EXPECT_EQ(sealed.rfind(SEAL_PREFIX, 0), 0U) << sealed;
    return open_sealed_with(key, sealed.substr(4)).value_or("<not opened>");
}

}  // namespace

TEST(ConsoleReply, ShapesWithoutKey) {
    using opt = std::optional<std::string>;
    struct reply_case {
        opt msg_id;
        opt answer;
        bool plain;
        std::string reply;
    };
    const std::string check_a1 = make_msg_check("a1");
    const reply_case cases[] = {
        {std::nullopt, "AT\r\r\nOK", true, R"({"success":true,"data":"AT\r\r\nOK","error":null})"},
        {std::nullopt, "ATX\r\nERROR", true,
         R"({"success":false,"data":null,"error":"ATX\r\nERROR"})"},
        // The ERROR test is case-sensitive.
        {std::nullopt, "error: x\nOK", true,
         R"({"success":true,"data":"error: x\nOK","error":null})"},
        {std::nullopt, std::nullopt, true, R"({"success":true,"data":"","error":null})"},
        {std::nullopt, "", true, R"({"success":true,"data":"","error":null})"},
        {"a1", "OK", false, R"({"msg_id":"a1","msg_check":")" + check_a1 + R"(","result":"OK"})"},
        {"a1", std::nullopt, false,
         R"({"msg_id":"a1","msg_check":")" + check_a1 + R"(","result":"无返回"})"},
        {"", "OK", false, R"({"msg_id":"","msg_check":"","result":"OK"})"},
        {"q\"/\\", "a\tb", false,
         R"({"msg_id":"q\"\/\\","msg_check":")" + make_msg_check("q\"/\\") +
             R"(","result":"a\tb"})"},
        // JSON form without an identifier: the bare answer.
        {std::nullopt, "ATI\r\nModel\r\nOK", false, "ATI\r\nModel\r\nOK"},
        {std::nullopt, std::nullopt, false, "无返回"},
    };
    for (const reply_case& c : cases) {
        EXPECT_EQ(build_console_reply(c.msg_id, c.answer, c.plain, ""), c.reply) << c.reply;
    }
}

TEST(ConsoleReply, SealedWhileAKeyIsSet) {
    const std::string sealed_ok = build_console_reply(std::nullopt, "AT\r\nOK", true, "k-9");
    const std::string prefix = R"({"success":true,"data":")";
    ASSERT_EQ(sealed_ok.rfind(prefix, 0), 0U) << sealed_ok;
    std::optional<std::string> data = jr_find_string(sealed_ok.c_str(), "data");
    ASSERT_TRUE(data);
    EXPECT_EQ(opened("k-9", *data), "AT\r\nOK");

    // The ERROR test looks at the answer before sealing.
    const std::string sealed_error = build_console_reply(std::nullopt, "X\nERROR", true, "k-9");
    EXPECT_EQ(sealed_error.rfind(R"({"success":false,"data":null,"error":"ENC:)", 0), 0U)
        << sealed_error;
    EXPECT_EQ(opened("k-9", jr_find_string(sealed_error.c_str(), "error").value_or("")),
              "X\nERROR");

    const std::string with_id = build_console_reply("id7", "OK", false, "k-9");
    EXPECT_EQ(jr_find_string(with_id.c_str(), "msg_id"), "id7");
    EXPECT_EQ(jr_find_string(with_id.c_str(), "msg_check"), make_msg_check("id7"));
    EXPECT_EQ(opened("k-9", jr_find_string(with_id.c_str(), "result").value_or("")), "OK");

    // Never sealed: an empty answer, no answer, and the bare form.
    EXPECT_EQ(build_console_reply(std::nullopt, "", true, "k-9"),
              R"({"success":true,"data":"","error":null})");
    EXPECT_EQ(build_console_reply("i", std::nullopt, false, "k-9"),
              R"({"msg_id":"i","msg_check":")" + make_msg_check("i") + R"(","result":"无返回"})");
    EXPECT_EQ(build_console_reply("i", "", false, "k-9"),
              R"({"msg_id":"i","msg_check":")" + make_msg_check("i") + R"(","result":""})");
    EXPECT_EQ(build_console_reply(std::nullopt, "OK", false, "k-9"), "OK");
}

TEST(ConsoleReply, GrowsInsteadOfCutting) {
    // Control bytes escape to six bytes each: 30000 of them need 180000.
    const std::string controls(30000, '\x01');
    // Quotes escape to two; an identifier this long needs a third doubling.
    const std::string long_id(200000, '"');
    struct big_case {
        std::optional<std::string> msg_id;
        bool plain;
        const char* member;
    };
    const big_case cases[] = {
        {std::nullopt, true, "data"},
        {"b1", false, "result"},
        {long_id, false, "result"},
    };
    for (const big_case& c : cases) {
        std::string reply = build_console_reply(c.msg_id, controls + "\nOK", c.plain, "");
        EXPECT_GT(reply.size(), REPLY_BUFFER_SIZE);
        EXPECT_TRUE(whole_json(reply)) << reply.substr(reply.size() - 40);
        EXPECT_EQ(jr_find_string(reply.c_str(), c.member), controls + "\nOK") << c.member;
        if (c.msg_id) {
            EXPECT_EQ(jr_find_string(reply.c_str(), "msg_id"), c.msg_id);
        }
    }
    // Replies around the first buffer's size (131071 bytes and one more) come out whole.
    const std::string head = R"({"success":true,"data":")";
    const std::string tail = R"(","error":null})";
    std::string fill(REPLY_BUFFER_SIZE - 1 - head.size() - tail.size(), 'x');
    EXPECT_EQ(build_console_reply(std::nullopt, fill, true, ""), head + fill + tail);
    fill += 'y';
    EXPECT_EQ(build_console_reply(std::nullopt, fill, true, ""), head + fill + tail);
    // The bare form is the whole answer, whatever its size.
    EXPECT_EQ(build_console_reply(std::nullopt,
                                  controls + controls + controls + controls + controls, false, "")
                  .size(),
              150000U);
}

TEST(ConsoleReply, IsAlwaysUtf8) {
    struct utf8_case {
        std::string answer;
        std::string data;  // as it appears in the reply
    };
    const utf8_case cases[] = {
        {"中文 ✓ 😀", "中文 ✓ 😀"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A character cut in two by an output limit.
        {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Overlong, surrogate, above U+10FFFF: not UTF-8 either.
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const utf8_case& c : cases) {
        EXPECT_EQ(build_console_reply(std::nullopt, c.answer, true, ""),
                  R"({"success":true,"data":")" + c.data + R"(","error":null})");
        EXPECT_EQ(build_console_reply(std::nullopt, c.answer, false, ""), c.data);
    }
    // The identifier is echoed, so it is repaired too.
    EXPECT_EQ(build_console_reply("\xfe", "OK", false, "").find('\xfe'), std::string::npos);
}

// Two tabs of the console on one server: A seals its replies, B does not.
// Each connection's replies are sealed with its own last key only, and A's
// key holds across its requests.
TEST(ConsoleSession, EachConnectionSealsWithItsOwnLastKey) {
    console_service service;  // the defaults: shell allowed, its default deadline
    const std::string info = server_info_answer(true, SHELL_TIMEOUT_DEFAULT_S, {});
    auto member = [](const std::string& reply, const char* name) {
        return jr_find_string(reply.c_str(), name).value_or("<no " + std::string(name) + ">");
    };
    auto ask = [&](const std::string& id, const std::string& extra, console_session& session) {
        const std::string reply =
            console_reply(R"({"msg_id":")" + id + R"(","cmd_to_send":"SERVER_INFO")" + extra + "}",
                          session, service);
        return member(reply, "result");
    };
    console_session a;
    console_session b;
    EXPECT_EQ(opened("key-a", ask("a1", R"(,"pub_key":"key-a")", a)), info);
    // B never sent a key: plain replies, in both forms.
    EXPECT_EQ(ask("b1", "", b), info);
    EXPECT_EQ(member(console_reply("SERVER_INFO", b, service), "data"), info);
    // A's key holds for its later requests, and opens its sealed commands.
    EXPECT_EQ(opened("key-a", ask("a2", "", a)), info);
    const uint8_t nonce[SEAL_NONCE_BYTES] = {3, 1, 4, 1, 5, 9, 2, 6};
    std::string sealed = seal_text_with("key-a", nonce, "SERVER_INFO").value();
    ASSERT_EQ(sealed.back(), '\n');
    sealed.back() = '\\';  // the line feed, escaped for the JSON text
    sealed += 'n';
    const std::string sealed_command = R"({"msg_id":"a3","cmd_to_send":")" + sealed + R"("})";
    EXPECT_EQ(opened("key-a", member(console_reply(sealed_command, a, service), "result")), info);
    // B's own key is B's alone; A's replies stay under A's.
    EXPECT_EQ(opened("key-b", ask("b2", R"(,"pub_key":"key-b")", b)), info);
    EXPECT_EQ(opened("key-a", ask("a4", "", a)), info);
    // An empty key turns A's sealing off; B's stays on.
    EXPECT_EQ(ask("a5", R"(,"pub_key":"")", a), info);
    EXPECT_EQ(opened("key-b", ask("b3", "", b)), info);
}

TEST(ConsoleCommands, ShellCommandBetweenFirstOpenAndLastClose) {
    EXPECT_EQ(shell_command_of("CMD(echo hi)"), "echo hi");
    EXPECT_EQ(shell_command_of("CMD(echo $(id -u)) trailing"), "echo $(id -u)");
    EXPECT_EQ(shell_command_of("CMD()"), "");
    EXPECT_EQ(shell_command_of("CMD(echo hi"), std::nullopt);
}

// SERVER_INFO tells a page whether the shell is on and, when it is, how
// long a shell command may run, so that the page waits for it that long;
// and whether a command holds the turn, whose and for how long, so that the
// page tells a busy router from a stopped one. Older pages read the lines
// they know and ignore the rest.
TEST(ConsoleCommands, ServerInfoSaysTheShellDeadlineAndWhoIsBusy) {
    const struct {
        bool allow;
        int timeout_s;
        busy_report busy;
        const char* answer;
    } cases[] = {
        {true, 60, {}, "ALLOW_SHELL=true\nSHELL_TIMEOUT=60\nBUSY=none\nOK"},
        {false, 300, {}, "ALLOW_SHELL=false\nBUSY=none\nOK"},
        {true,
         300,
         {busy_owner::other, turn_kind::shell, 12},
         "ALLOW_SHELL=true\nSHELL_TIMEOUT=300\nBUSY=other\nBUSY_KIND=shell\nBUSY_SECONDS=12\nOK"},
        {false,
         60,
         {busy_owner::own, turn_kind::modem, 0},
         "ALLOW_SHELL=false\nBUSY=own\nBUSY_KIND=modem\nBUSY_SECONDS=0\nOK"},
        {true,
         60,
         {busy_owner::other, turn_kind::sms, 31},
         "ALLOW_SHELL=true\nSHELL_TIMEOUT=60\nBUSY=other\nBUSY_KIND=sms\nBUSY_SECONDS=31\nOK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_info_answer(c.allow, c.timeout_s, c.busy), c.answer);
    }
    command_route route = route_console_command("SERVER_INFO", true, 60);
    EXPECT_EQ(route.kind, route_kind::status);
    EXPECT_EQ(route_turn(route), std::nullopt) << "a status request never waits for the turn";
    EXPECT_EQ(route_console_command("SERVER_INFO ", true).kind, route_kind::modem);

    // Read from the turn itself: nobody, then the holder's connection.
    EXPECT_EQ(busy_seen_by(7).owner, busy_owner::none);
    {
        command_turn held(7, turn_kind::shell);
        EXPECT_EQ(busy_seen_by(7).owner, busy_owner::own);
        const busy_report other = busy_seen_by(8);
        EXPECT_EQ(other.owner, busy_owner::other);
        EXPECT_EQ(other.kind, turn_kind::shell);
        EXPECT_GE(other.seconds, 0);
    }
    EXPECT_EQ(busy_seen_by(7).owner, busy_owner::none);
}

TEST(ConsoleCommands, SmsFields) {
    struct sms_case {
        const char* command;
        bool ok;
        sms_fields fields;
    };
    const std::string long_number(70, '1');
    std::string long_text;  // far past any old cut
    for (int i = 0; i < 300; i++) long_text += "长短信，";
    const std::string long_command =
        "SEND_SMS," + long_number + "," + long_number + "," + long_text;
    const sms_case cases[] = {
        {"SEND_SMS,+8613800138000,+8613912345678,Hello",
         true,
         {"+8613800138000", "+8613912345678", "Hello"}},
        // Runs of commas still separate the numbers and the text.
        {"SEND_SMS,,1,,,2,,hi", true, {"1", "2", "hi"}},
        // The text keeps every comma, trailing ones included.
        {"SEND_SMS,1,2,Hi, see you at 5, ok?", true, {"1", "2", "Hi, see you at 5, ok?"}},
        {"SEND_SMS,1,2,a,,b,", true, {"1", "2", "a,,b,"}},
        {"SEND_SMS,1,2,\"quoted\"", true, {"1", "2", "quoted"}},
        {"SEND_SMS,1,2,\"Hi, there\"", true, {"1", "2", "Hi, there"}},
        // Quoting keeps a text that begins with a comma or is itself quoted.
        {"SEND_SMS,1,2,\",ok\"", true, {"1", "2", ",ok"}},
        {"SEND_SMS,1,2,\"\"x\"\"", true, {"1", "2", "\"x\""}},
        {"SEND_SMS,1,2,\"", true, {"1", "2", "\""}},
        {"SEND_SMS,1,2", false, {}},
        {"SEND_SMS,,1,,2,,", false, {}},
        {long_command.c_str(),
         true,
         {long_number.substr(0, 63), long_number.substr(0, 63), long_text}},
    };
    for (const sms_case& c : cases) {
        std::optional<sms_fields> got = split_sms_command(c.command);
        ASSERT_EQ(got.has_value(), c.ok) << c.command;
        if (!got) continue;
        EXPECT_EQ(got->smsc, c.fields.smsc) << c.command;
        EXPECT_EQ(got->destination, c.fields.destination) << c.command;
        EXPECT_EQ(got->text, c.fields.text) << c.command;
    }
}

TEST(ConsoleLog, KeyIsMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"msg_id":"1","cmd_to_send":"AT","pub_key":"s3cret"})",
         R"({"msg_id":"1","cmd_to_send":"AT","pub_key":"***"})"},
        {R"({ "pub_key" : "a\"b\\" , "x":"pub_key"})", R"({ "pub_key" : "***" , "x":"pub_key"})"},
        {R"({"pub\u005fkey":"s3cret","pub_key":12345})", R"({"pub\u005fkey":"***","pub_key":***})"},
        // Clearing the key shows as such; a value that is only text stays.
        {R"({"cmd_to_send":"AT","pub_key":""})", R"({"cmd_to_send":"AT","pub_key":""})"},
        {R"({"cmd_to_send":"pub_key","a":"b"})", R"({"cmd_to_send":"pub_key","a":"b"})"},
        // Malformed or cut text is masked all the same.
        {R"({"pub_key":"s3cr)", R"({"pub_key":"***)"},
        {"AT+pub_key", "AT+pub_key"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_pub_key(c.first), c.second) << c.first;
}
