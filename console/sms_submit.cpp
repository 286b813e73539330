#include "sms_submit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "at_exchange.h"
#include "clock.h"
#include "command_exec.h"
#include "console_log.h"
#include "modem_lock.h"
#include "modem_port.h"
#include "utf8_cut.h"

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;  // cancels a message being typed
constexpr unsigned kReplacement = 0xFFFD;
constexpr unsigned kSurrogateFirst = 0xD800;  // the high half's range starts here
constexpr unsigned kLowSurrogateFirst = 0xDC00;
constexpr unsigned kSurrogateLast = 0xDFFF;
constexpr unsigned kFirstSupplementary = 0x10000;
constexpr unsigned kLastCodePoint = 0x10FFFF;
// First octets: SMS-SUBMIT with a relative validity period, without and
// with a user data header.
constexpr const char kFirstOctetSingle[] = "11";
constexpr const char kFirstOctetPart[] = "51";
// Header length 5; element 0 (concatenation, 8-bit reference) of length 3.
constexpr const char kConcatHeader[] = "050003";

int g_wait_divisor = 1;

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

bool is_high_surrogate(uint16_t unit) {
    return unit >= kSurrogateFirst && unit < kLowSurrogateFirst;
}

std::string units_hex(const uint16_t* units, size_t count) {
    std::string out;
    out.reserve(count * 4);
    char buf[8];
    for (size_t i = 0; i < count; i++) {
        snprintf(buf, sizeof buf, "%02X%02X", units[i] >> 8, units[i] & 0xFF);
        out += buf;
    }
    return out;
}

std::string units_hex(const std::vector<uint16_t>& units) {
    return units_hex(units.data(), units.size());
}

std::string hex_octet(unsigned value) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", value & 0xFF);
    return buf;
}

// One SMS-SUBMIT around user data that is ready in hex. The address length
// counts the digits actually encoded, so that it always matches the
// semi-octets that follow.
sms_pdu assemble_pdu(const std::string& smsc_enc, const std::string& dest_enc,
                     const char* first_octet, const std::string& ud) {
    size_t dest_digits = dest_enc.size();
    if (!dest_enc.empty() && dest_enc[dest_enc.size() - 2] == 'F') dest_digits--;

    char head[16];
    sms_pdu pdu;
    snprintf(head, sizeof head, "%02X91", static_cast<unsigned>(smsc_enc.size() / 2 + 1));
    pdu.hex = head + smsc_enc + first_octet + "00";
    snprintf(head, sizeof head, "%02X91", static_cast<unsigned>(dest_digits));
    pdu.hex += head + dest_enc + "0008a7";
    snprintf(head, sizeof head, "%02X", static_cast<unsigned>(ud.size() / 2));
    pdu.hex += head + ud;
    long after_smsc = static_cast<long>(pdu.hex.size()) - static_cast<long>(smsc_enc.size() + 4);
    pdu.tpdu_length = after_smsc > 0 ? static_cast<int>(after_smsc / 2) : 0;
    return pdu;
}

// One stage of the dialogue through the shared exchange: line goes out,
// then the reply is read until one of ends shows or passes pauses have gone
// by. Reads that do not fit the reply whole are dropped.
at_reply stage(modem_port& port, const std::string& line, std::vector<std::string_view> ends,
               int passes) {
    at_exchange_rules rules;
    rules.end_markers = std::move(ends);
    rules.reply_wait_ms = passes * SMS_PASS_PAUSE_MS / g_wait_divisor;
    rules.idle_wait_ms = SMS_PASS_PAUSE_MS;
    rules.read_max = SMS_READ_CHUNK;
    rules.reply_max = SMS_REPLY_MAX;
    return at_exchange(port, line, rules);
}

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// Takes the modem out of a dialogue it may still be in (waiting for a PDU
// whose prompt came too late, or for the rest of one it did not take), so
// that the next line anyone sends is a command again; and waits briefly for
// what it answers, so that no late byte reaches the next holder of the port.
void cancel_dialogue(modem_port& port) {
    stage(port, std::string(1, kEsc), {"OK", "ERROR"}, SMS_CANCEL_PASSES);
}

// PDU mode, once per call; the failure answer, or nothing. An "ERROR" ends
// the wait early; only an "OK" counts.
std::optional<std::string> select_pdu_mode(modem_port& port) {
    at_reply reply = stage(port, "AT+CMGF=0\r", {"OK", "ERROR"}, SMS_CMGF_PASSES);
    if (!contains(reply.text, "OK")) {
        log_error("[SMS] AT+CMGF=0 失败");
        return "AT+CMGF=0 未返回OK\nERROR";
    }
    return std::nullopt;
}

struct part_outcome {
    bool sent = false;
    std::string answer;  // as a single message answers
    std::string reason;  // the same on one line, for a part's line
};

// The line of a reply that holds the modem's error, trimmed; the echoed PDU
// before it would only bury it.
std::string error_line(const std::string& reply) {
    size_t at = reply.find("+CMS ERROR:");
    if (at == std::string::npos) at = reply.find("+CME ERROR:");
    if (at == std::string::npos) return reply;
    size_t end = reply.find_first_of("\r\n", at);
    std::string line = reply.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

// The AT+CMGS dialogue for one PDU on a port in PDU mode: the command, the
// "> " prompt, the PDU and Ctrl-Z, the verdict. A dialogue that fails is
// cancelled before the port is let go.
part_outcome send_pdu(modem_port& port, const sms_pdu& pdu) {
    at_reply prompt = stage(port, "AT+CMGS=" + std::to_string(pdu.tpdu_length) + "\r",
                            {">", "ERROR"}, SMS_PROMPT_PASSES);
    if (!contains(prompt.text, ">")) {
        cancel_dialogue(port);
        log_error("[SMS] 未收到>提示符");
        return {false, "未收到 > 提示符\nERROR", "未收到 > 提示符"};
    }

    // The PDU must reach the modem whole: a full queue is waited out rather
    // than leaving the modem with half a PDU before the Ctrl-Z.
    at_reply verdict =
        stage(port, pdu.hex + kCtrlZ, {"+CMGS:", "+CMS ERROR:", "+CME ERROR:"}, SMS_VERDICT_PASSES);
    const std::string& reply = verdict.text;
    if (!verdict.complete) {
        cancel_dialogue(port);
        log_error("[SMS] 超时");
        return {false, "ERROR: 超时", "ERROR: 超时"};
    }
    if (contains(reply, "+CMGS:")) {
        log_info("[SMS] 发送成功");
        return {true, "OK", "OK"};
    }
    cancel_dialogue(port);
    log_error("[SMS] 发送失败: %s", reply.c_str());
    std::string answer = "SEND_FAIL: " + reply;
    utf8_cut(answer, SMS_FAIL_ANSWER_MAX);
    return {false, answer, "SEND_FAIL: " + error_line(reply)};
}

// The parts of a long message one after another; the first that fails
// ends the sending, since the receiver could not join the rest.
std::string send_parts(modem_port& port, const std::vector<sms_pdu>& parts) {
    std::string answer;
    bool failed = false;
    const std::string of = "/" + std::to_string(parts.size()) + ": ";
    for (size_t i = 0; i < parts.size(); i++) {
        std::string line = "分段 " + std::to_string(i + 1) + of;
        if (failed) {
            answer += line + "未发送\n";
            continue;
        }
        log_info("[SMS] 发送分段 %zu/%zu", i + 1, parts.size());
        part_outcome outcome = send_pdu(port, parts[i]);
        answer += line + outcome.reason + "\n";
        failed = !outcome.sent;
    }
    return answer + (failed ? "ERROR" : "OK");
}

// A new reference for each long message, so that a receiver never joins the
// parts of two of them; 0 is left out, since some readers take it for "none".
uint8_t next_concat_ref() {
    static unsigned counter =
        static_cast<unsigned>(monotonic_ms()) ^ static_cast<unsigned>(getpid());
    counter = counter % 255 + 1;
    return static_cast<uint8_t>(counter);
}

}  // namespace

void sms_set_wait_divisor(int divisor) {
    g_wait_divisor = divisor > 0 ? divisor : 1;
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

std::vector<uint16_t> encode_ucs2_units(const std::string& text) {
    std::vector<uint16_t> out;
    out.reserve(text.size());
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
            if (value >= kSurrogateFirst && value <= kSurrogateLast) value = kReplacement;
            used = 3;
        } else if ((c & 0xF8) == 0xF0 && continuations(text, i + 1, 3)) {
            value = ((c & 0x07u) << 18) |
                    ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                    ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            used = 4;
            if (value >= kFirstSupplementary && value <= kLastCodePoint) {
                value -= kFirstSupplementary;
                out.push_back(static_cast<uint16_t>(kSurrogateFirst + (value >> 10)));
                out.push_back(static_cast<uint16_t>(kLowSurrogateFirst + (value & 0x3FF)));
                i += used;
                continue;
            }
            value = kReplacement;
        }
        out.push_back(static_cast<uint16_t>(value));
        i += used;
    }
    return out;
}

std::string encode_ucs2_hex(const std::string& text) {
    return units_hex(encode_ucs2_units(text));
}

std::vector<size_t> split_sms_units(const std::vector<uint16_t>& units) {
    if (units.empty()) return {};
    if (units.size() <= SMS_SINGLE_UNITS) return {units.size()};
    std::vector<size_t> parts;
    size_t at = 0;
    while (at < units.size()) {
        size_t n = std::min(SMS_PART_UNITS, units.size() - at);
        if (at + n < units.size() && is_high_surrogate(units[at + n - 1])) n--;
        parts.push_back(n);
        at += n;
    }
    return parts;
}

std::optional<sms_pdu> build_submit_pdu(const std::string& smsc, const std::string& destination,
                                        const std::string& text) {
    std::string ud = encode_ucs2_hex(text);
    if (ud.size() / 2 > SMS_USER_DATA_MAX) return std::nullopt;
    return assemble_pdu(encode_semi_octets(smsc), encode_semi_octets(destination),
                        kFirstOctetSingle, ud);
}

std::optional<std::vector<sms_pdu>> build_submit_pdus(const std::string& smsc,
                                                      const std::string& destination,
                                                      const std::string& text, uint8_t ref) {
    if (text.size() > SMS_TEXT_BYTES_MAX) return std::nullopt;
    const std::vector<uint16_t> units = encode_ucs2_units(text);
    const std::vector<size_t> lengths = split_sms_units(units);
    if (lengths.size() <= 1) {
        std::optional<sms_pdu> single = build_submit_pdu(smsc, destination, text);
        if (!single) return std::nullopt;
        return std::vector<sms_pdu>{*single};
    }
    if (lengths.size() > SMS_PARTS_MAX) return std::nullopt;
    const std::string smsc_enc = encode_semi_octets(smsc);
    const std::string dest_enc = encode_semi_octets(destination);
    const std::string header =
        kConcatHeader + hex_octet(ref) + hex_octet(static_cast<unsigned>(lengths.size()));
    std::vector<sms_pdu> parts;
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        std::string ud = header + hex_octet(static_cast<unsigned>(i + 1)) +
                         units_hex(units.data() + at, lengths[i]);
        parts.push_back(assemble_pdu(smsc_enc, dest_enc, kFirstOctetPart, ud));
        at += lengths[i];
    }
    return parts;
}

std::optional<std::string> submit_sms(const std::string& port_path, const std::string& smsc,
                                      const std::string& destination, const std::string& text) {
    log_info("[SMS] 编码参数");
    log_info("[SMS] 编码完成: smsc=%s, phone=%s", encode_semi_octets(smsc).c_str(),
             encode_semi_octets(destination).c_str());
    auto pdus = build_submit_pdus(smsc, destination, text, next_concat_ref());
    if (!pdus) {
        log_error("[SMS] 短信内容过长");
        return "短信内容过长\nERROR";
    }
    if (pdus->size() == 1) {
        log_info("[SMS] PDU构建完成，长度=%d", pdus->front().tpdu_length);
    } else {
        log_info("[SMS] 长短信，共 %zu 个分段", pdus->size());
    }
    log_info("[SMS] 使用direct模式");

    // The whole conversation is one: PDU mode, then every part's prompt, PDU
    // and verdict, with no other program's line between them.
    modem_lock lock = modem_lock_take(port_path, monotonic_ms() + SMS_LOCK_WAIT_MS);
    if (!lock.usable()) {
        log_error("[SMS] 串口被占用");
        return PORT_BUSY_TEXT;
    }
    modem_port port(port_path.c_str());
    if (!port.is_open()) {
        log_error("[SMS] 无法打开串口");
        return "无法打开串口\nERROR";
    }
    if (std::optional<std::string> failed = select_pdu_mode(port)) return failed;
    if (pdus->size() == 1) return send_pdu(port, pdus->front()).answer;
    return send_parts(port, *pdus);
}
