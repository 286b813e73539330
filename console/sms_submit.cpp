#include "sms_submit.h"

#include <unistd.h>

#include <vector>

#include "answer_status.h"
#include "at_client.h"
#include "clock.h"
#include "console_log.h"
#include "plain_log.h"
#include "sms_submit_pdu.h"
#include "utf8.h"

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;  // cancels a message being typed

// The modem session a dialogue runs in and its pace.
struct modem_dialogue {
    at_client& session;
    int wait_divisor;
};

// One stage of the dialogue through the shared exchange: line goes out,
// then the reply is read until one of ends shows or passes pauses have gone
// by. Reads that do not fit the reply whole are dropped.
at_reply stage(modem_dialogue& d, const std::string& line, std::vector<std::string_view> ends,
               int passes) {
    at_exchange_rules rules;
    rules.end_markers = std::move(ends);
    rules.reply_wait_ms = passes * SMS_PASS_PAUSE_MS / d.wait_divisor;
    rules.idle_wait_ms = SMS_PASS_PAUSE_MS;
    rules.read_max = SMS_READ_CHUNK;
    rules.reply_max = SMS_REPLY_MAX;
    at_reply reply = at_client_exchange(d.session, line, rules);
    plain_error(at_take_errors(d.session));
    return reply;
}

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// Takes the modem out of a dialogue it may still be in (waiting for a PDU
// whose prompt came too late, or for the rest of one it did not take), so
// that the next line anyone sends is a command again; and waits briefly for
// what it answers, so that no late byte reaches the next holder of the port.
void cancel_dialogue(modem_dialogue& port) {
    stage(port, std::string(1, kEsc), {"OK", "ERROR"}, SMS_CANCEL_PASSES);
}

// PDU mode, once per call; the failure answer, or nothing. An "ERROR" ends
// the wait early; only an "OK" counts.
std::optional<std::string> select_pdu_mode(modem_dialogue& port) {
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
part_outcome send_pdu(modem_dialogue& port, const sms_pdu& pdu) {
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
std::string send_parts(modem_dialogue& port, const std::vector<sms_pdu>& parts) {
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
// parts of two of them.
uint8_t next_concat_ref(sms_sender& sender) {
    sender.last_ref = sender.last_ref % 255 + 1;
    return static_cast<uint8_t>(sender.last_ref);
}

}  // namespace

unsigned sms_ref_seed() {
    return static_cast<unsigned>(monotonic_ms()) ^ static_cast<unsigned>(getpid());
}

std::optional<std::string> submit_sms(sms_sender& sender, const std::string& port_path,
                                      const std::string& smsc, const std::string& destination,
                                      const std::string& text) {
    log_info("[SMS] 编码参数");
    log_info("[SMS] 编码完成: smsc=%s, phone=%s", encode_semi_octets(smsc).c_str(),
             encode_semi_octets(destination).c_str());
    auto pdus = build_submit_pdus(smsc, destination, text, next_concat_ref(sender));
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
    at_client session;
    const int rc = at_client_open(session, port_path.c_str(), AT_MODE_DIRECT, SMS_LOCK_WAIT_MS);
    plain_error(at_take_errors(session));
    if (rc != 0 && at_client_busy(session)) {
        log_error("[SMS] 串口被占用");
        return PORT_BUSY_TEXT;
    }
    if (rc != 0) {
        log_error("[SMS] 无法打开串口");
        return "无法打开串口\nERROR";
    }
    modem_dialogue dialogue{session, sender.wait_divisor > 0 ? sender.wait_divisor : 1};
    if (std::optional<std::string> failed = select_pdu_mode(dialogue)) return failed;
    if (pdus->size() == 1) return send_pdu(dialogue, pdus->front()).answer;
    return send_parts(dialogue, *pdus);
}
