// Base64 and SHA-1 against the standards' own vectors, plus the line layout
// and the decode failures that callers depend on.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "sha1.h"

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha1_hex(const std::string& data, int repeat = 1) {
    sha1_context ctx;
    EXPECT_EQ(sha1_reset(&ctx), SHA1_SUCCESS);
    for (int i = 0; i < repeat; i++) EXPECT_EQ(sha1_input(&ctx, data.data(), data.size()), 0);
    uint8_t digest[SHA1_DIGEST_SIZE];
    EXPECT_EQ(sha1_result(&ctx, digest), SHA1_SUCCESS);
    return hex(digest, sizeof digest);
}

std::string encode(const std::string& s) {
    return base64_encode(s.data(), s.size()).value();
}

std::optional<std::string> decode(const std::string& s) {
    return base64_decode(s.data(), s.size());
}

}  // namespace

TEST(Sha1, Fips180Vectors) {
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1_hex(std::string(1000, 'a'), 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // 55, 56 and 64 bytes: the padding must spill into an extra block at exactly 56.
    EXPECT_EQ(sha1_hex(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(sha1_hex(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
    EXPECT_EQ(sha1_hex(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

// The fingerprint is the digest's first 8 bytes, top bit cleared: "abc"
// gives a9993e364706816a, "" gives da39a3ee5e6b4b0d.
TEST(Sha1, FingerprintsAreTheDigestsFirstBytes) {
    EXPECT_EQ(sha1_fingerprint("abc"), 0x29993e364706816aULL);
    EXPECT_EQ(sha1_fingerprint(""), 0x5a39a3ee5e6b4b0dULL);
    const uint8_t zeros[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sha1_fingerprint_of(zeros), 1u) << "never 0";
}

TEST(Sha1, StatusValues) {
    sha1_context ctx;
    uint8_t digest[SHA1_DIGEST_SIZE];
    EXPECT_EQ(sha1_reset(nullptr), SHA1_NULL);
    ASSERT_EQ(sha1_reset(&ctx), SHA1_SUCCESS);
    EXPECT_EQ(sha1_input(nullptr, nullptr, 0), SHA1_SUCCESS);
    EXPECT_EQ(sha1_input(&ctx, nullptr, 3), SHA1_NULL);
    EXPECT_EQ(sha1_input(&ctx, "abc", 3), SHA1_SUCCESS);
    EXPECT_EQ(sha1_result(&ctx, nullptr), SHA1_NULL);
    ASSERT_EQ(sha1_result(&ctx, digest), SHA1_SUCCESS);
    uint8_t again[SHA1_DIGEST_SIZE];
    ASSERT_EQ(sha1_result(&ctx, again), SHA1_SUCCESS);
    EXPECT_EQ(hex(again, 20), hex(digest, 20));
    EXPECT_EQ(sha1_input(&ctx, "x", 1), SHA1_STATE_ERROR);
    EXPECT_EQ(sha1_input(&ctx, "x", 1), SHA1_STATE_ERROR);
    EXPECT_EQ(sha1_result(&ctx, digest), SHA1_STATE_ERROR);
    ASSERT_EQ(sha1_reset(&ctx), SHA1_SUCCESS);
    EXPECT_EQ(sha1_input(&ctx, "x", 1), SHA1_SUCCESS);
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"f", "Zg==\n"},        {"fo", "Zm8=\n"},        {"foo", "Zm9v\n"},
        {"foob", "Zm9vYg==\n"}, {"fooba", "Zm9vYmE=\n"}, {"foobar", "Zm9vYmFy\n"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(encode(plain), coded) << plain;
        EXPECT_EQ(decode(coded), plain) << coded;
    }
    EXPECT_EQ(encode(""), "");
}

TEST(Base64, LineLayout) {
    // 54 bytes fill exactly one 72-character line; one more byte starts a second.
    std::string line54 = encode(std::string(54, 'x'));
    EXPECT_EQ(line54.size(), 73u);
    EXPECT_EQ(line54.find('\n'), 72u);
    std::string line55 = encode(std::string(55, 'x'));
    EXPECT_EQ(line55.size(), 78u);
    EXPECT_EQ(line55.substr(72), "\neA==\n");

    // Long input: every line but the last holds 72 characters; decoding skips the breaks.
    std::string big;
    for (int i = 0; i < 1000; i++) big += static_cast<char>(i * 7);
    std::string coded = encode(big);
    size_t pos = 0;
    while (true) {
        size_t nl = coded.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        if (nl + 1 == coded.size()) {
            EXPECT_LE(nl - pos, 72u);
            break;
        }
        EXPECT_EQ(nl - pos, 72u);
        pos = nl + 1;
    }
    EXPECT_EQ(decode(coded), big);
}

TEST(Base64, DecodeRules) {
    EXPECT_EQ(decode("QQ=="), "A");
    EXPECT_EQ(decode("QUI="), "AB");
    EXPECT_EQ(decode("Q\r\nU I\n="), "AB");  // stray bytes are skipped
    EXPECT_EQ(decode("QQ==QUJD"), "A");      // stops after the first padded block
    EXPECT_EQ(decode(""), std::nullopt);
    EXPECT_EQ(decode("\n \n"), std::nullopt);
    EXPECT_EQ(decode("QUJ"), std::nullopt);   // not a multiple of four
    EXPECT_EQ(decode("Q==="), std::nullopt);  // three pads in one block
    EXPECT_EQ(base64_decode(nullptr, 0), std::nullopt);
    EXPECT_EQ(decode(std::string("QUJD\0QUJD", 9)), "ABCABC");  // reads exactly len characters
}

TEST(Base64, WebSocketAcceptExample) {
    // The opening-handshake example of RFC 6455 section 1.3.
    std::string key =
        std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    sha1_context ctx;
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_reset(&ctx);
    sha1_input(&ctx, key.data(), key.size());
    sha1_result(&ctx, digest);
    EXPECT_EQ(base64_encode(digest, sizeof digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n");
}
