#include "sms_submit.h"

#include <cstdio>

#include "clock.h"
#include "modem_port.h"
#include "server_config.h"
#include "utf8_cut.h"

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr unsigned kReplacement = 0xFFFD;

void real_sleep(int milliseconds) {
    sleep_ms(milliseconds);
}

sms_sleep_fn g_sleep = real_sleep;

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Whether text[i..i+count) are all continuation bytes.
bool continuations(const std::string& text, size_t i, size_t count) {
    if (i + count > text.size()) return false;
    for (size_t k = 0; k < count; k++) {
        if (!is_continuation(static_cast<unsigned char>(text[i + k]))) return false;
    }
    return true;
}

void append_ucs2(std::string& out, unsigned value) {
    char buf[8];
    snprintf(buf, sizeof buf, "%02X%02X", (value >> 8) & 0xFF, value & 0xFF);
    out += buf;
}

// Reads one chunk into reply, keeping whole chunks only while the reply stays
// within SMS_REPLY_MAX. Returns whether any bytes arrived.
bool read_into(modem_port& port, std::string& reply) {
    char buf[SMS_READ_CHUNK];
    size_t n = port.read_some(buf, sizeof buf);
    if (n == 0) return false;
    if (reply.size() + n <= SMS_REPLY_MAX) reply.append(buf, n);
    return true;
}

// Polls the port for up to passes reads, pausing after each pass that did
// not finish. done() looks at the reply after each read that brought bytes.
template <typename Done>
bool collect(modem_port& port, std::string& reply, int passes, Done done) {
    for (int i = 0; i < passes; i++) {
        if (read_into(port, reply) && done(reply)) return true;
        if (i + 1 < passes) g_sleep(SMS_PASS_PAUSE_MS);
    }
    return false;
}

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// The PDU must reach the modem whole: a full queue is waited out rather
// than leaving the modem with half a PDU before the Ctrl-Z.
void write_text(modem_port& port, const std::string& text) {
    port.write_all(text.data(), text.size(), monotonic_ms() + MODEM_WRITE_DEADLINE_MS);
}

// The modem dialogue on an open port; the caller closes it.
std::string run_dialogue(modem_port& port, const sms_pdu& pdu) {
    std::string reply;
    write_text(port, "AT+CMGF=0\r");
    if (!collect(port, reply, SMS_CMGF_PASSES,
                 [](const std::string& r) { return contains(r, "OK"); })) {
        log_error("[SMS] AT+CMGF=0 失败");
        return "AT+CMGF=0 未返回OK\nERROR";
    }

    reply.clear();
    write_text(port, "AT+CMGS=" + std::to_string(pdu.tpdu_length) + "\r");
    if (!collect(port, reply, SMS_PROMPT_PASSES,
                 [](const std::string& r) { return contains(r, ">"); })) {
        log_error("[SMS] 未收到>提示符");
        return "未收到 > 提示符\nERROR";
    }

    reply.clear();
    write_text(port, pdu.hex + kCtrlZ);
    auto verdict = [](const std::string& r) {
        return contains(r, "+CMGS:") || contains(r, "+CMS ERROR:") || contains(r, "+CME ERROR:");
    };
    if (!collect(port, reply, SMS_VERDICT_PASSES, verdict)) {
        log_error("[SMS] 超时");
        return "ERROR: 超时";
    }
    if (contains(reply, "+CMGS:")) {
        log_info("[SMS] 发送成功");
        return "OK";
    }
    log_error("[SMS] 发送失败: %s", reply.c_str());
    std::string answer = "SEND_FAIL: " + reply;
    utf8_cut(answer, SMS_FAIL_ANSWER_MAX);
    return answer;
}

}  // namespace

void sms_set_sleep(sms_sleep_fn fn) {
    g_sleep = fn ? fn : real_sleep;
}

std::string encode_semi_octets(const std::string& number) {
    std::string digits;
    for (char c : number) {
        if (c >= '0' && c <= '9' && digits.size() < SMS_NUMBER_DIGITS_MAX) digits += c;
    }
    if (digits.size() % 2 != 0) digits += 'F';
    for (size_t i = 0; i + 1 < digits.size(); i += 2) std::swap(digits[i], digits[i + 1]);
    return digits;
}

std::string encode_ucs2_hex(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 4);
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        unsigned value = kReplacement;
        size_t used = 1;
        if (c < 0x80) {
            value = c;
        } else if ((c & 0xE0) == 0xC0 && continuations(text, i + 1, 1)) {
            value = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            used = 2;
        } else if ((c & 0xF0) == 0xE0 && continuations(text, i + 1, 2)) {
            value = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            if (value >= 0xD800 && value <= 0xDFFF) value = kReplacement;
            used = 3;
        } else if ((c & 0xF8) == 0xF0 && continuations(text, i + 1, 3)) {
            // One UCS-2 unit cannot carry it.
            used = 4;
        }
        append_ucs2(out, value);
        i += used;
    }
    return out;
}

std::optional<sms_pdu> build_submit_pdu(const std::string& smsc, const std::string& destination,
                                        const std::string& text) {
    std::string smsc_enc = encode_semi_octets(smsc);
    std::string dest_enc = encode_semi_octets(destination);
    std::string ud = encode_ucs2_hex(text);
    size_t ud_octets = ud.size() / 2;
    if (ud_octets > SMS_USER_DATA_MAX) return std::nullopt;
    // The address length counts the digits actually encoded, so that it
    // always matches the semi-octets that follow.
    size_t dest_digits = dest_enc.size();
    if (!dest_enc.empty() && dest_enc[dest_enc.size() - 2] == 'F') dest_digits--;

    char head[16];
    sms_pdu pdu;
    snprintf(head, sizeof head, "%02X91", static_cast<unsigned>(smsc_enc.size() / 2 + 1));
    pdu.hex = head + smsc_enc + "1100";
    snprintf(head, sizeof head, "%02X91", static_cast<unsigned>(dest_digits));
    pdu.hex += head + dest_enc + "0008a7";
    snprintf(head, sizeof head, "%02X", static_cast<unsigned>(ud_octets));
    pdu.hex += head + ud;
    long after_smsc = static_cast<long>(pdu.hex.size()) - static_cast<long>(smsc_enc.size() + 4);
    pdu.tpdu_length = after_smsc > 0 ? static_cast<int>(after_smsc / 2) : 0;
    return pdu;
}

std::optional<std::string> submit_sms(const std::string& port_path, const std::string& smsc,
                                      const std::string& destination, const std::string& text) {
    log_info("[SMS] 编码参数");
    log_info("[SMS] 编码完成: smsc=%s, phone=%s", encode_semi_octets(smsc).c_str(),
             encode_semi_octets(destination).c_str());
    auto pdu = build_submit_pdu(smsc, destination, text);
    if (!pdu) {
        log_error("[SMS] 短信内容过长");
        return "短信内容过长\nERROR";
    }
    log_info("[SMS] PDU构建完成，长度=%d", pdu->tpdu_length);
    log_info("[SMS] 使用direct模式");

    modem_port port(port_path.c_str());
    if (!port.is_open()) {
        log_error("[SMS] 无法打开串口");
        return "无法打开串口\nERROR";
    }
    return run_dialogue(port, *pdu);
}
