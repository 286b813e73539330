// The opening handshake on its own: the accept value against RFC 6455's
// worked example, how the key line is found, and the Origin rule that keeps
// foreign pages and rebinding names out.
#include "websocket_handshake.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string reply_for(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

}  // namespace

TEST(WebSocketHandshake, AcceptValueOfTheRfcExample) {
    auto accept = wss_accept_key(kSampleKey);
    ASSERT_TRUE(accept);
    EXPECT_EQ(*accept, kSampleAccept);
    EXPECT_FALSE(wss_accept_key(""));
    // Only 24 characters enter the digest.
    EXPECT_EQ(wss_accept_key(std::string(kSampleKey) + "EXTRA"), accept);
}

TEST(WebSocketHandshake, KeyLineRules) {
    struct Case {
        const char* name;
        std::string request;
        int result;
        std::string accept;  // for result 0
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n";
    const Case cases[] = {
        {"usual form", head + "Sec-WebSocket-Key: " + kSampleKey + "\r\n\r\n", 0, kSampleAccept},
        {"any letter case", head + "sEC-wEBsOCKET-kEY: " + kSampleKey + "\r\n\r\n", 0,
         kSampleAccept},
        {"bare LF line ends",
         "GET / HTTP/1.1\nSec-WebSocket-Key: " + std::string(kSampleKey) + "\n\n", 0,
         kSampleAccept},
        {"no blank after colon", head + "Sec-WebSocket-Key:" + kSampleKey + "\r\n\r\n", -1, ""},
        {"missing key header", head + "Sec-WebSocket-Version: 13\r\n\r\n", -1, ""},
        {"empty value", head + "Sec-WebSocket-Key: \r\n\r\n", -1, ""},
        {"prefixed name comes first",
         head + "X-Sec-WebSocket-Key: abc\r\nSec-WebSocket-Key: " + kSampleKey + "\r\n\r\n", 0,
         *wss_accept_key("abc")},
        {"runs of spaces", head + "Sec-WebSocket-Key:    " + kSampleKey + "   \r\n\r\n", 0,
         kSampleAccept},
        {"any method and path",
         "BREW /pot HTCPCP/1.0\r\nSec-WebSocket-Key: " + std::string(kSampleKey) + "\r\n\r\n", 0,
         kSampleAccept},
        {"long key cut to 24", head + "Sec-WebSocket-Key: " + kSampleKey + "XYZ\r\n\r\n", 0,
         kSampleAccept},
    };
    for (const Case& c : cases) {
        std::string reply = "untouched";
        EXPECT_EQ(wss_handshake_response(c.request, reply), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(reply, reply_for(c.accept)) << c.name;
        }
    }
}

TEST(WebSocketHandshake, OfferedProtocolsAndTheOneNamed) {
    const std::string request =
        "GET / HTTP/1.1\r\nsec-websocket-protocol:  chat ,, token.abc,\r\n"
        "Sec-WebSocket-Protocol: tarvex\r\nSec-WebSocket-Key: " +
        std::string(kSampleKey) + "\r\n\r\n";
    const std::vector<std::string_view> offered = {"chat", "token.abc", "tarvex"};
    EXPECT_EQ(wss_offered_protocols(request), offered);
    // The client's order decides; names are case-sensitive.
    EXPECT_EQ(wss_choose_protocol(request, {"tarvex", "chat"}), "chat");
    EXPECT_EQ(wss_choose_protocol(request, {"Tarvex"}), "");
    std::string reply;
    ASSERT_EQ(wss_handshake_response(request, reply, "tarvex"), 0);
    EXPECT_EQ(reply, reply_for(std::string(kSampleAccept) + "\r\nSec-WebSocket-Protocol: tarvex"));
}

TEST(WebSocketHandshake, ReplyNamesNoProtocolOrExtension) {
    std::string request =
        "GET / HTTP/1.1\r\nSec-WebSocket-Protocol: chat\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate\r\nSec-WebSocket-Key: " +
        std::string(kSampleKey) + "\r\n\r\n";
    std::string reply;
    ASSERT_EQ(wss_handshake_response(request, reply), 0);
    EXPECT_EQ(reply.size(), 129u);
    EXPECT_EQ(reply.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(reply.find("Sec-WebSocket-Extensions"), std::string::npos);
}

TEST(WebSocketHandshake, OriginRule) {
    struct Case {
        const char* origin;  // nullptr: no Origin header
        const char* host;    // nullptr: no Host header
        bool allowed;
    };
    const Case cases[] = {
        {nullptr, "anything.example.com", true},  // not a browser
        {nullptr, nullptr, true},
        {"https://console.example", "evil.example.com", true},  // allow-list
        {"HTTPS://CONSOLE.EXAMPLE", "x", true},
        {"https://console.example:8443", "x", false},  // allow-list entries are whole origins
        {"http://192.168.1.1:8001", "192.168.1.1:8765", true},
        {"http://192.168.1.1", "192.168.1.1", true},
        {"http://10.0.0.1", "192.168.1.1:8765", false},  // different hosts
        {"http://[fe80::1]:8001", "[FE80::1]:8765", true},
        {"http://[::1]", "[::1]", true},
        {"http://[fe80::zz]", "[fe80::zz]", false},
        {"http://localhost:8001", "localhost:8765", true},
        {"http://LocalHost", "localhost", true},
        {"http://router", "router:8765", true},
        {"http://router.lan", "Router.LAN:8765", true},
        {"http://router.lan.", "router.lan:8765", true},  // trailing dot
        {"http://modem.local", "modem.local", true},
        {"http://gw.home.arpa", "gw.home.arpa", true},
        {"http://box.internal", "box.internal", true},
        {"http://attacker.example.com", "attacker.example.com:8765", false},  // rebinding pair
        {"http://attacker.example.com", "192.168.1.1:8765", false},
        {"http://evil.lan.example.com", "evil.lan.example.com", false},
        {"http://lan", "lan", true},  // a bare name
        {"http://.lan", ".lan", false},
        {"http://192.168.1.1", nullptr, false},
        {"null", "192.168.1.1", false},
        {"http://user@192.168.1.1", "192.168.1.1", false},
        {"http://192.168.1.1:80x", "192.168.1.1", false},
        {"http://192.168.1.1/path", "192.168.1.1", false},
        {"", "192.168.1.1", false},
    };
    const std::vector<std::string> allow = {"https://console.example"};
    for (const Case& c : cases) {
        std::string request = "GET / HTTP/1.1\r\n";
        if (c.host) request += std::string("Host: ") + c.host + "\r\n";
        if (c.origin) request += std::string("Origin:  ") + c.origin + " \r\n";
        request += "Sec-WebSocket-Key: x\r\n\r\n";
        EXPECT_EQ(wss_origin_allowed(request, allow), c.allowed)
            << "Origin " << (c.origin ? c.origin : "(none)") << ", Host "
            << (c.host ? c.host : "(none)");
    }
}

TEST(WebSocketHandshake, EveryOriginHeaderMustPass) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\nOrigin: http://192.168.1.1\r\n"
        "origin: http://attacker.example.com\r\n\r\n";
    EXPECT_FALSE(wss_origin_allowed(request, {}));
    // A header name that only contains "Origin" is not an Origin header.
    EXPECT_TRUE(wss_origin_allowed("GET / HTTP/1.1\r\nX-Origin: http://a.example.com\r\n\r\n", {}));
}
