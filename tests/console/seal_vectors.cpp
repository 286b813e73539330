#include "seal_vectors.h"

#include <cstdint>
#include <vector>

#include "json_writer.h"
#include "reply_seal.h"

namespace {

constexpr size_t kEntryBuffer = 16384;

struct seal_case {
    std::string key_text;  // empty: no key, the reply goes out as it is
    std::vector<uint8_t> nonce;
    std::string plain;
};

std::string hex(const uint8_t* data, size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string repeat(const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

// One compact JSON object per line, members as given.
class entry_writer {
  public:
    entry_writer() : buf_(kEntryBuffer) { begin(); }
    void str(const char* name, const std::string& value) {
        pos_ = jw_string(pos_, name, value.c_str(), JW_WHOLE, &remaining_);
    }
    std::string finish() {
        pos_ = jw_object_end(pos_, &remaining_);
        pos_ = jw_finish(pos_, &remaining_);
        std::string out(buf_.data(), static_cast<size_t>(pos_ - buf_.data()));
        begin();
        return out;
    }

  private:
    void begin() {
        remaining_ = buf_.size() - 1;
        pos_ = jw_object_begin(buf_.data(), nullptr, &remaining_);
    }
    std::vector<char> buf_;
    char* pos_ = nullptr;
    size_t remaining_ = 0;
};

std::string section(const char* name, const std::vector<std::string>& entries, bool last) {
    std::string out = std::string("  \"") + name + "\": [\n";
    for (size_t i = 0; i < entries.size(); i++) {
        out += "    " + entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
    }
    out += last ? "  ]\n" : "  ],\n";
    return out;
}

}  // namespace

std::string seal_vectors_json() {
    const std::string long_key = repeat("0123456789abcdef", SEAL_PUB_KEY_MAX);
    entry_writer w;

    std::vector<std::string> derive;
    for (const std::string& key : {std::string(), std::string("a"), std::string("console-key"),
                                   std::string("密钥🔑"), long_key}) {
        uint8_t k[SEAL_KEY_BYTES];
        derive_seal_key(key, k);
        w.str("key_text", key);
        w.str("key", hex(k, sizeof k));
        derive.push_back(w.finish());
    }

    const std::vector<uint8_t> n1 = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<uint8_t> n2 = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};
    const std::vector<uint8_t> n3 = {0x3c, 0x91, 0x07, 0xe2, 0x5d, 0x40, 0xab, 0x16};
    const std::vector<seal_case> cases = {
        {"", {}, "OK"},
        {"", {}, "AT+CSQ\r\r\n+CSQ: 25,99\r\n\r\nOK"},
        {"console-key", n1, "K"},
        {"console-key", n1, "OK"},
        {"console-key", n2, "abc"},
        {"console-key", n3, "AT+CSQ\r\r\n+CSQ: 25,99\r\n\r\nOK"},
        // 46 + 8 bytes fill exactly one 72-character line; 47 start a second.
        {"console-key", n2, repeat("line-break-", 46)},
        {"console-key", n2, repeat("line-break-", 47)},
        {"console-key", n3, repeat("0123456789", 300) + "\nOK"},
        {"console-key", n1, "信号强度: 良好 📶\nOK"},
        {"密钥🔑", n3, "+CMGS: 12\r\n\r\nOK"},
        {long_key, n1, "CMD(uptime) 的结果\nOK"},
    };
    std::vector<std::string> seal;
    for (const auto& c : cases) {
        std::string sealed = c.plain;
        if (!c.key_text.empty())
            sealed = seal_text_with(c.key_text, c.nonce.data(), c.plain).value();
        w.str("key_text", c.key_text);
        w.str("nonce", hex(c.nonce.data(), c.nonce.size()));
        w.str("plain", c.plain);
        w.str("sealed", sealed);
        seal.push_back(w.finish());
    }

    std::vector<std::string> check;
    for (const std::string& id :
         {std::string(), std::string(" \t\r\n"), std::string("7"), std::string("msg-1"),
          std::string(" \tmsg-1\r\n"), std::string("消息-42"), repeat("id", 84), repeat("id", 85),
          repeat("id", 100), repeat("x", 254) + "   yyy", repeat("z", 300)}) {
        w.str("id", id);
        w.str("token", make_msg_check(id));
        check.push_back(w.finish());
    }

    std::string out = "{\n";
    out +=
        "  \"about\": \"Reply sealing and msg_check vectors made by the server's own code. "
        "seal: an empty key_text means no sealing (the text goes out as it is); otherwise "
        "sealed is ENC: plus Base64 of nonce + text XOR keystream, lines of 72 characters "
        "each ended by a line feed. All texts are UTF-8; nonce and key are hex.\",\n";
    out += section("derive", derive, false);
    out += section("seal", seal, false);
    out += section("msg_check", check, true);
    out += "}\n";
    return out;
}
