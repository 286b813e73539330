// The access token of the handshake and the failure table, on bytes alone:
// where a credential may stand and how it is read, the comparison, and the
// table's counting, forgetting and bound.
#include "websocket_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "websocket_handshake.h"

namespace {

constexpr const char* kToken = "Zq3-vT8_xY2wL0aB9cD4eF";

std::string request(const std::string& target, const std::string& headers = "") {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 192.168.1.1:8765\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           headers + "\r\n";
}

std::string protocols(const std::string& value) {
    return "Sec-WebSocket-Protocol: " + value + "\r\n";
}

}  // namespace

TEST(WebSocketAuth, WhereTheTokenMayStand) {
    using v = wss_token_verdict;
    const std::string t = kToken;
    struct Case {
        const char* name;
        std::string request;
        wss_token_verdict verdict;
    };
    const Case cases[] = {
        {"query", request("/?token=" + t), v::accepted},
        {"query among others", request("/console?a=1&token=" + t + "&b=2"), v::accepted},
        {"percent-encoded", request("/?token=%5Aq3%2DvT8_xY2wL0aB9cD4eF"), v::accepted},
        {"encoded name", request("/?t%6Fken=" + t), v::accepted},
        {"fragment after the query", request("/?token=" + t + "#x"), v::accepted},
        {"protocol entry", request("/", protocols("token." + t)), v::accepted},
        {"protocol entry with another", request("/", protocols("tarvex, token." + t)), v::accepted},
        {"protocol entry in a second header",
         request("/", protocols("tarvex") + protocols("token." + t)), v::accepted},
        {"nothing", request("/"), v::missing},
        {"other parameters only", request("/?tokens=" + t + "&xtoken=" + t), v::missing},
        {"token in the path", request("/token=" + t), v::missing},
        {"token after the fragment", request("/#?token=" + t), v::missing},
        {"protocol prefix in capitals", request("/", protocols("Token." + t)), v::missing},
        {"token in another header", request("/", "X-Token: " + t + "\r\n"), v::missing},
        {"wrong", request("/?token=" + t.substr(0, t.size() - 1) + "x"), v::wrong},
        {"empty", request("/?token="), v::wrong},
        {"no value", request("/?token"), v::wrong},
        {"prefix", request("/?token=" + t.substr(0, 10)), v::wrong},
        {"one byte more", request("/?token=" + t + "A"), v::wrong},
        {"bad escape", request("/?token=" + t + "%4"), v::wrong},
        {"plus is a blank", request("/?token=Zq3+vT8_xY2wL0aB9cD4eF"), v::wrong},
        {"twice, both right", request("/?token=" + t + "&token=" + t), v::wrong},
        {"query and protocol", request("/?token=" + t, protocols("token." + t)), v::wrong},
        {"wrong protocol entry", request("/", protocols("tarvex, token.nope")), v::wrong},
        {"empty protocol entry", request("/", protocols("token.")), v::wrong},
    };
    for (const Case& c : cases) EXPECT_EQ(wss_check_token(c.request, kToken), c.verdict) << c.name;
}

TEST(WebSocketAuth, TokenComparison) {
    struct Case {
        std::string given;
        std::string expected;
        bool equal;
    };
    const std::string longest(WSS_TOKEN_MAX, 'k');
    const Case cases[] = {
        {"abc", "abc", true},
        {"abd", "abc", false},
        {"ab", "abc", false},
        {"abc", "ab", false},
        {"", "abc", false},
        {"", "", false},  // no token configured matches nothing
        {std::string("ab\0c", 4), "ab", false},
        {longest, longest, true},
        {longest + "k", longest, false},
        {longest, longest.substr(1) + "j", false},
        {longest + longest, longest + longest, false},  // beyond the width: never
    };
    for (const Case& c : cases)
        EXPECT_EQ(wss_token_equal(c.given, c.expected), c.equal)
            << c.given.size() << " vs " << c.expected.size() << " bytes";
}

TEST(WebSocketAuth, TokenEntriesAreNeverChosenAsProtocol) {
    EXPECT_TRUE(wss_token_protocol_entry("token.abc"));
    EXPECT_FALSE(wss_token_protocol_entry("tarvex"));
    const std::vector<std::string> supported = {"tarvex"};
    EXPECT_EQ(wss_choose_protocol(request("/", protocols("token.x, tarvex")), supported), "tarvex");
    EXPECT_EQ(wss_choose_protocol(request("/", protocols("token.x")), supported), "");
}

TEST(WebSocketAuthFailures, FiveFailuresThenDelayedForAMinute) {
    wss_fail_table table;
    int64_t now = 1000000;
    for (int i = 0; i < WSS_FAIL_LIMIT; ++i) {
        EXPECT_FALSE(wss_fail_delayed(table, "192.168.1.50", now)) << "after " << i;
        wss_fail_record(table, "192.168.1.50", now);
        now += 1000;
    }
    EXPECT_TRUE(wss_fail_delayed(table, "192.168.1.50", now));
    EXPECT_FALSE(wss_fail_delayed(table, "192.168.1.51", now));
    // Quiet for a whole window: answered at once again, and counted afresh.
    const int64_t last = now - 1000;
    EXPECT_TRUE(wss_fail_delayed(table, "192.168.1.50", last + WSS_FAIL_WINDOW_MS - 1));
    EXPECT_FALSE(wss_fail_delayed(table, "192.168.1.50", last + WSS_FAIL_WINDOW_MS));
    wss_fail_record(table, "192.168.1.50", last + WSS_FAIL_WINDOW_MS);
    EXPECT_FALSE(wss_fail_delayed(table, "192.168.1.50", last + WSS_FAIL_WINDOW_MS));
}

TEST(WebSocketAuthFailures, FailuresSpreadOverMoreThanAMinuteKeepCounting) {
    // Each failure within a minute of the one before: a slow guesser stays slowed.
    wss_fail_table table;
    int64_t now = 0;
    for (int i = 0; i < 20; ++i, now += WSS_FAIL_WINDOW_MS / 2) wss_fail_record(table, "a", now);
    EXPECT_TRUE(wss_fail_delayed(table, "a", now));
}

TEST(WebSocketAuthFailures, SuccessForgetsTheAddress) {
    wss_fail_table table;
    for (int i = 0; i < WSS_FAIL_LIMIT; ++i) wss_fail_record(table, "fe80::1%eth0", 5);
    ASSERT_TRUE(wss_fail_delayed(table, "fe80::1%eth0", 6));
    wss_fail_forget(table, "fe80::1%eth0");
    EXPECT_FALSE(wss_fail_delayed(table, "fe80::1%eth0", 6));
    EXPECT_EQ(wss_fail_used(table), 0u);
    wss_fail_record(table, "", 7);  // an unknown peer is not counted
    EXPECT_EQ(wss_fail_used(table), 0u);
}

TEST(WebSocketAuthFailures, TableStaysBoundedAndKeepsTheRepeatOffender) {
    wss_fail_table table;
    int64_t now = 0;
    for (int i = 0; i < WSS_FAIL_LIMIT; ++i) wss_fail_record(table, "10.0.0.66", now++);
    // Hundreds of addresses failing once each, all within the minute.
    for (int i = 0; i < 600; ++i) {
        wss_fail_record(table, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                        now++);
        ASSERT_LE(wss_fail_used(table), WSS_FAIL_TABLE_SIZE);
    }
    EXPECT_EQ(wss_fail_used(table), WSS_FAIL_TABLE_SIZE);
    EXPECT_TRUE(wss_fail_delayed(table, "10.0.0.66", now));
}

TEST(WebSocketAuthFailures, LongAddressesAreCutNotOverrun) {
    wss_fail_table table;
    const std::string longer(200, '7');
    for (int i = 0; i < WSS_FAIL_LIMIT; ++i) wss_fail_record(table, longer, 1);
    EXPECT_TRUE(wss_fail_delayed(table, longer, 2));
    EXPECT_EQ(wss_fail_used(table), 1u);
}
