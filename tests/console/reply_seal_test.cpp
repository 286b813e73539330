#include "reply_seal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "console_session.h"

namespace {

std::string repeat(const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

// A connection's session: the key its messages set.
class SealTest : public ::testing::Test {
  protected:
    console_session session_;
};

// The sealed text's Base64 part: its characters (line feeds excluded) and
// whether every line but the last holds exactly 72 characters, the last at
// most 72, each ended by a line feed.
size_t checked_base64_chars(const std::string& body) {
    size_t chars = 0;
    size_t start = 0;
    while (start < body.size()) {
        size_t nl = body.find('\n', start);
        EXPECT_NE(nl, std::string::npos) << "last line lacks its line feed";
        if (nl == std::string::npos) return chars;
        size_t line = nl - start;
        bool last = nl + 1 == body.size();
        EXPECT_TRUE(last ? (line > 0 && line <= 72) : line == 72) << "line of " << line;
        chars += line;
        start = nl + 1;
    }
    return chars;
}

TEST_F(SealTest, SealThenOpenGivesTheTextBackWithTheLineLayout) {
    const std::vector<std::string> keys = {"k", "console-key", "密钥🔑",
                                           repeat("0123456789", SEAL_PUB_KEY_MAX)};
    const std::vector<size_t> lengths = {1, 2, 3, 46, 47, 64, 500, 70000};
    for (const auto& key : keys) {
        set_session_key(session_, key);
        for (size_t n : lengths) {
            std::string text = repeat("AT+CSQ\r\n+CSQ: 中文 📶\r\nOK", n);
            std::string sealed = seal_reply_text(session_.pub_key, text);
            ASSERT_EQ(sealed.compare(0, 4, "ENC:"), 0);
            EXPECT_EQ(checked_base64_chars(sealed.substr(4)), 4 * ((n + 8 + 2) / 3)) << n;
            auto opened = open_sealed_with(session_.pub_key, sealed.substr(4));
            ASSERT_TRUE(opened.has_value()) << n;
            EXPECT_EQ(*opened, text) << "key " << key.size() << " bytes, text " << n;
        }
    }
}

TEST_F(SealTest, EachReplyGetsAFreshNonce) {
    set_session_key(session_, "console-key");
    std::string a = seal_reply_text(session_.pub_key, "OK");
    std::string b = seal_reply_text(session_.pub_key, "OK");
    EXPECT_NE(a, b);
    EXPECT_EQ(open_sealed_with(session_.pub_key, a.substr(4)).value(), "OK");
    EXPECT_EQ(open_sealed_with(session_.pub_key, b.substr(4)).value(), "OK");
}

TEST_F(SealTest, WithoutAKeyNothingIsSealedOrOpened) {
    const uint8_t nonce[SEAL_NONCE_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string sealed = seal_text_with("console-key", nonce, "AT+CSQ").value();
    set_session_key(session_, "");
    EXPECT_EQ(seal_reply_text(session_.pub_key, "+CSQ: 25,99\r\nOK"), "+CSQ: 25,99\r\nOK");
    EXPECT_FALSE(open_sealed_with(session_.pub_key, sealed.substr(4)).has_value());
    set_session_key(session_, "console-key");
    EXPECT_EQ(open_sealed_with(session_.pub_key, sealed.substr(4)).value(), "AT+CSQ");
}

TEST_F(SealTest, OpeningRefusesWhatCannotHoldACommand) {
    set_session_key(session_, "console-key");
    const uint8_t nonce[SEAL_NONCE_BYTES] = {9, 8, 7, 6, 5, 4, 3, 2};
    const std::string eight = base64_encode(nonce, sizeof nonce).value();
    const std::string seven = base64_encode(nonce, 7).value();
    struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"not Base64", "AT+CSQ"},
        {"three padding characters",
         "QQ=="
         "Q==="},
        {"nonce only", eight},
        {"shorter than a nonce", seven},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(open_sealed_with(session_.pub_key, c.body).has_value()) << c.what;
}

TEST_F(SealTest, OpenedCommandEndsAtItsFirstNulAndIgnoresForeignBytes) {
    const uint8_t nonce[SEAL_NONCE_BYTES] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    std::string sealed =
        seal_text_with("console-key", nonce, std::string("AT\0; reboot", 11)).value();
    set_session_key(session_, "console-key");
    EXPECT_EQ(open_sealed_with(session_.pub_key, sealed.substr(4)).value(), "AT");

    sealed = seal_text_with("console-key", nonce, "AT+COPS?").value();
    std::string spaced;
    for (char c : sealed.substr(4)) {
        spaced += c;
        spaced += "\r\n ";
    }
    EXPECT_EQ(open_sealed_with(session_.pub_key, spaced).value(), "AT+COPS?");
}

TEST_F(SealTest, AnotherKeyOpensToOtherBytes) {
    const uint8_t nonce[SEAL_NONCE_BYTES] = {1, 1, 2, 3, 5, 8, 13, 21};
    std::string sealed = seal_text_with("key-one", nonce, "AT+CFUN=1,1").value();
    set_session_key(session_, "key-two");
    auto opened = open_sealed_with(session_.pub_key, sealed.substr(4));
    ASSERT_TRUE(opened.has_value());
    EXPECT_NE(*opened, "AT+CFUN=1,1");
}

TEST_F(SealTest, LongPubKeyIsCutTo255Bytes) {
    const std::string key = repeat("abcdefghij", 300);
    set_session_key(session_, key);
    EXPECT_EQ(session_.pub_key, key.substr(0, 255));
    const uint8_t nonce[SEAL_NONCE_BYTES] = {};
    std::string sealed = seal_text_with(key.substr(0, 255), nonce, "ATI").value();
    EXPECT_EQ(open_sealed_with(session_.pub_key, sealed.substr(4)).value(), "ATI");
    EXPECT_NE(seal_text_with(key, nonce, "ATI").value(), sealed);
}

TEST(MsgCheck, LengthsFollowTheTrimmedIdentifier) {
    struct {
        std::string id;
        size_t chars;
    } cases[] = {
        {"", 0},
        {" \t\r\n\v\f", 0},
        {"1", 8},
        {" 1 ", 8},
        {repeat("a", 84), 506},
        {repeat("a", 85), 510},
        {repeat("a", 300), 510},
        {repeat(" ", 200) + repeat("a", 84), 6 * 55 + 2},  // 255-byte cut, then trim
    };
    for (const auto& c : cases) {
        std::string token = make_msg_check(c.id);
        EXPECT_EQ(token.size(), c.chars) << "id of " << c.id.size() << " bytes";
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
}

TEST(MsgCheck, SurroundingWhiteSpaceDoesNotChangeTheToken) {
    const std::string token = make_msg_check("msg-42");
    for (const char* id : {" msg-42", "msg-42 ", "\tmsg-42\r\n", "\v\fmsg-42\n\n"})
        EXPECT_EQ(make_msg_check(id), token) << id;
    EXPECT_NE(make_msg_check("msg-43"), token);
    EXPECT_NE(make_msg_check("msg 42"), token);
    EXPECT_NE(make_msg_check("24-gsm"), token);
}

TEST(TrimSpaces, RemovesOnlySpaceAndBytesNineToThirteen) {
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\x08x\x0e", "\x08x\x0e"},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {"\r\nOK\r\n", "OK"},
    };
    for (auto& c : cases) {
        std::string t = c.in;
        trim_spaces(t);
        EXPECT_EQ(t, c.out);
    }
}

}  // namespace
