#include "message_protocol.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "clock.h"
#include "command_exec.h"
#include "console_log.h"
#include "json_reader.h"
#include "json_writer.h"
#include "reply_seal.h"
#include "server_config.h"
#include "sms_storage.h"
#include "sms_submit.h"
#include "websocket_server.h"

namespace {

// Held for the whole handling of one text message, reply included: it keeps
// the serial port, the AT tool, client_pub_key and the nonce generator free
// of concurrent use. Always taken before any lock of the WebSocket server.
std::mutex g_message_lock;
// Taken inside the message lock, only around the counter.
std::mutex g_counter_lock;
uint32_t g_message_count = 0;  // guarded by g_counter_lock; shown as a signed count
// Every message goes through one sender, under the message lock.
sms_sender g_sms_sender;

constexpr const char CMD_PREFIX[] = "CMD(";
constexpr const char SMS_PREFIX[] = "SEND_SMS";
constexpr const char DIRECT_MODE[] = "direct";
constexpr const char CMD_SYNTAX_ERROR[] = "CMD语法错误";
constexpr const char SMS_TOO_FEW_FIELDS[] = "参数不足\nERROR";
constexpr const char UNKNOWN_PEER[] = "未知";
constexpr const char UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// A text as the C side of the protocol sees it: up to its first NUL byte.
std::string c_text(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

bool continuation(const std::string& s, size_t i, unsigned char lo = 0x80,
                  unsigned char hi = 0xBF) {
    if (i >= s.size()) return false;
    auto c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence at i, or 0 when there is none.
size_t utf8_sequence(const std::string& s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return continuation(s, i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        return continuation(s, i + 1, lo, hi) && continuation(s, i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return continuation(s, i + 1, lo, hi) && continuation(s, i + 2) && continuation(s, i + 3)
                   ? 4
                   : 0;
    }
    return 0;
}

// The text with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD. A text message must be UTF-8: a browser fails the whole
// connection over one that is not, and shell output or a modem's garbage can
// hold any byte (or a character cut in two by an output limit).
std::string valid_utf8(std::string text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return text;
    std::string out(text, 0, i);
    while (i < text.size()) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) {
            out += UTF8_REPLACEMENT;
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// The answer as shown in a reply: sealed while a key is set, unless empty.
std::string shown_answer(const std::string& answer, const std::string& key) {
    if (key.empty() || answer.empty()) return answer;
    return seal_reply_text(answer);
}

// Writes the reply object into a buffer of REPLY_BUFFER_SIZE bytes and, when
// the writer had to drop bytes, into one twice as large, and so on. The
// writer drops bytes only once the remaining count is 0, and the trailing
// comma after the closing brace is its last byte, so a count above 0 after
// the closing brace means that nothing was dropped.
template <typename Members>
std::string write_reply_object(Members members) {
    for (size_t capacity = REPLY_BUFFER_SIZE;; capacity *= 2) {
        std::vector<char> buffer(capacity);
        size_t remaining = capacity - 1;
        char* pos = jw_object_begin(buffer.data(), nullptr, &remaining);
        pos = members(pos, &remaining);
        pos = jw_object_end(pos, &remaining);
        if (remaining == 0) continue;
        pos = jw_finish(pos, &remaining);
        return std::string(buffer.data(), static_cast<size_t>(pos - buffer.data()));
    }
}

std::optional<std::string> carry_out(const std::string& command) {
    const bool allow_shell = config().allow_shell;
    command_route route = route_console_command(command, allow_shell, config().shell_timeout_s);
    switch (route.kind) {
        case route_kind::answer:
            if (!allow_shell && route.text == SHELL_DISABLED_TEXT) {
                log_error("命令执行已禁用 (ALLOW_SHELL)，拒绝执行");
            }
            return route.text;
        case route_kind::shell:
            return run_shell_command(route.text, config().shell_timeout_s);
        case route_kind::sms: {
            log_info("[SMS] 发送SMS开始");
            std::optional<std::string> result =
                submit_sms(g_sms_sender, config().serial_port, route.sms.smsc,
                           route.sms.destination, route.sms.text);
            if (!result) return std::nullopt;
            return finish_status_line(*result, status_markers::modem);
        }
        case route_kind::modem:
            break;
    }
    const server_config& cfg = config();
    const bool direct = cfg.serial_mode == DIRECT_MODE;
    switch (storage_command_of(route.text)) {
        case storage_command::list:
            return sms_storage_list(cfg.serial_port, direct);
        case storage_command::remove: {
            // A bad index list never reaches the modem.
            std::optional<std::vector<int32_t>> indices = parse_delete_indices(route.text);
            if (!indices) return std::string(SMS_BAD_ARGUMENTS);
            return sms_storage_delete(cfg.serial_port, direct, *indices);
        }
        case storage_command::none:
            break;
    }
    if (direct) return direct_exchange(cfg.serial_port, route.text);
    return finish_status_line(run_modem_tool(cfg.serial_port, route.text), status_markers::modem);
}

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where a string literal's content ends and the offset just past it, for
// the literal whose opening quote is at open; an unclosed one runs to the
// end of the text.
struct literal_span {
    size_t content_end;
    size_t after;
};
literal_span string_literal(const std::string& text, size_t open) {
    size_t i = open + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) return {text.size(), text.size()};
    return {i, i + 1};
}

}  // namespace

void on_client_message(uint64_t client_id, const char* data, size_t size, int type) {
    if (type != WSS_MESSAGE_TEXT) {
        log_info("收到非文本消息，类型: %d，忽略", type);
        return;
    }
    std::unique_lock<std::mutex> lock(g_message_lock);
    {
        // Like every text after it, the message ends at its first NUL byte.
        std::string text = data != nullptr ? std::string(data, strnlen(data, size)) : std::string();
        if (debug_enabled()) log_info("收到WebSocket文本消息: %s", mask_pub_key(text).c_str());
        handle_websocket_message(client_id, text.c_str());
    }
    // Fixed pauses: under the lock they give the modem a moment between two
    // commands; after it, this connection waits before reading its next
    // message, so that another client's waiting message takes the lock first.
    sleep_ms(MESSAGE_PAUSE_LOCKED_1_MS);
    sleep_ms(MESSAGE_PAUSE_LOCKED_2_MS);
    lock.unlock();
    sleep_ms(MESSAGE_PAUSE_UNLOCKED_MS);
    fflush(stdout);
    fflush(stderr);
    sleep_ms(MESSAGE_PAUSE_UNLOCKED_MS);
}

void handle_websocket_message(uint64_t client_id, const char* text) {
    log_info("handle_websocket_message开始执行");
    if (client_id == 0) {
        log_error("收到无效客户端的消息");
        return;
    }
    int state = wss_client_state(client_id);
    if (state != WSS_STATE_OPEN) {
        log_error("客户端连接已关闭，状态: %d，忽略消息", state);
        return;
    }
    process_console_message(client_id, text);
}

void process_console_message(uint64_t client_id, const char* message_text) {
    log_info("客户端状态检查通过，开始处理消息");
    int number;
    {
        std::lock_guard<std::mutex> counter(g_counter_lock);
        number = static_cast<int>(++g_message_count);
    }
    const std::string text = message_text != nullptr ? message_text : "";
    if (debug_enabled()) log_info("收到WebSocket消息 #%d: %s", number, mask_pub_key(text).c_str());

    console_request request = read_console_message(text);
    if (request.json_form && !request.command) {
        // Bare text, without the identifier even when there was one.
        send_console_reply(client_id, std::nullopt, std::string(UNPARSABLE_COMMAND_TEXT), false);
        fflush(stdout);
        return;
    }
    std::optional<std::string> answer = carry_out(*request.command);

    int state = wss_client_state(client_id);
    if (state != WSS_STATE_OPEN) {
        log_error("连接已关闭，无法发送响应，状态: %d", state);
    } else {
        send_console_reply(client_id, request.msg_id, answer, !request.json_form);
    }
    fflush(stdout);
}

console_request read_console_message(const std::string& text) {
    console_request request;
    request.json_form = contains(text, "\"msg_id\"") || contains(text, "\"cmd_to_send\"");
    std::optional<std::string>& command = request.command;
    if (request.json_form) {
        log_info("检测到原有JSON格式消息");
        log_info("开始解析消息...");
        if (contains(text, "\"cmd_to_send\"")) {
            command = jr_find_string(text.c_str(), "cmd_to_send");
            if (std::optional<std::string> key = jr_find_string(text.c_str(), "pub_key")) {
                set_client_pub_key(*key);
            }
            if (command && starts_with(*command, SEAL_PREFIX)) {
                std::optional<std::string> opened =
                    open_sealed_command(command->substr(strlen(SEAL_PREFIX)));
                if (opened) command = std::move(opened);
            }
            if (command) log_info("解析到命令: %s", command->c_str());
        }
        log_info("开始解析msg_id...");
        request.msg_id = jr_find_string(text.c_str(), "msg_id");
        if (request.msg_id) {
            log_info("解析到msg_id: %s", request.msg_id->c_str());
        } else {
            log_error("无法解析msg_id字段");
        }
        return request;
    }
    log_info("检测到纯文本格式消息");
    log_info("开始解析消息...");
    log_info("使用纯文本格式");
    // Never opened: a plain "ENC:..." is an AT command like any other.
    command = text;
    while (!command->empty() && (command->back() == '\r' || command->back() == '\n')) {
        command->pop_back();
    }
    log_info("解析到纯文本命令: %s", command->c_str());
    return request;
}

command_route route_console_command(const std::string& command_text, bool allow_shell,
                                    int shell_timeout_s) {
    // A text ends at its first NUL (an opened command or an unescaped \u0000).
    const std::string command = c_text(command_text);
    command_route route;
    if (command == SERVER_INFO_COMMAND) {
        route.text = server_info_answer(allow_shell, shell_timeout_s);
        return route;
    }
    if (starts_with(command, CMD_PREFIX)) {
        if (!allow_shell) {
            route.text = SHELL_DISABLED_TEXT;
            return route;
        }
        std::optional<std::string> shell = shell_command_of(command);
        if (!shell) {
            route.text = CMD_SYNTAX_ERROR;
            return route;
        }
        route.kind = route_kind::shell;
        route.text = std::move(*shell);
        return route;
    }
    if (starts_with(command, SMS_PREFIX)) {
        std::optional<sms_fields> fields = split_sms_command(command);
        if (!fields) {
            route.text = SMS_TOO_FEW_FIELDS;
            return route;
        }
        route.kind = route_kind::sms;
        route.sms = std::move(*fields);
        return route;
    }
    route.kind = route_kind::modem;
    route.text = command;
    return route;
}

std::string build_console_reply(const std::optional<std::string>& msg_id,
                                const std::optional<std::string>& answer, bool plain_form) {
    std::optional<std::string> text;
    if (answer) text = c_text(*answer);
    if (!plain_form && !msg_id) {
        // Not JSON and never sealed; sent whole rather than cut to the buffer.
        return valid_utf8(text ? *text : std::string(NO_ANSWER_TEXT));
    }
    const std::string key = client_pub_key();
    std::string reply;
    if (plain_form) {
        const std::string shown = shown_answer(text ? *text : std::string(), key);
        const bool failed = text && contains(*text, "ERROR");
        reply = write_reply_object([&](char* pos, size_t* remaining) {
            if (failed) {
                pos = jw_bool(pos, "success", 0, remaining);
                pos = jw_null(pos, "data", remaining);
                return jw_string(pos, "error", shown.c_str(), JW_WHOLE, remaining);
            }
            pos = jw_bool(pos, "success", 1, remaining);
            pos = jw_string(pos, "data", shown.c_str(), JW_WHOLE, remaining);
            return jw_null(pos, "error", remaining);
        });
    } else {
        const std::string id = c_text(*msg_id);
        const std::string check = make_msg_check(id);
        const std::string shown = text ? shown_answer(*text, key) : std::string(NO_ANSWER_TEXT);
        reply = write_reply_object([&](char* pos, size_t* remaining) {
            pos = jw_string(pos, "msg_id", id.c_str(), JW_WHOLE, remaining);
            pos = jw_string(pos, "msg_check", check.c_str(), JW_WHOLE, remaining);
            return jw_string(pos, "result", shown.c_str(), JW_WHOLE, remaining);
        });
    }
    return valid_utf8(std::move(reply));
}

void send_console_reply(uint64_t client_id, const std::optional<std::string>& msg_id,
                        const std::optional<std::string>& answer, bool plain_form) {
    if (client_id == 0) {
        log_error("无效的客户端连接");
        return;
    }
    int state = wss_client_state(client_id);
    log_info("客户端状态: %d", state);
    if (state != WSS_STATE_OPEN) {
        log_error("客户端未连接，状态: %d", state);
        return;
    }

    const std::string reply = build_console_reply(msg_id, answer, plain_form);
    log_info("准备发送JSON消息 (长度: %zu): %s", reply.size(), reply.c_str());

    state = wss_client_state(client_id);
    if (state != WSS_STATE_OPEN) {
        log_error("发送前检查：客户端状态不是OPEN，状态: %d", state);
        return;
    }
    sleep_us(REPLY_PAUSE_US);
    if (!wss_client_address(client_id) || !wss_client_port(client_id)) {
        log_error("无法获取客户端地址信息");
        return;
    }

    int result = -1;
    for (int attempt = 1; attempt <= REPLY_SEND_ATTEMPTS; ++attempt) {
        state = wss_client_state(client_id);
        if (state != WSS_STATE_OPEN) {
            log_error("客户端状态已改变，状态: %d", state);
            sleep_us(REPLY_PAUSE_US);
            result = -1;
            break;
        }
        size_t written = 0;
        result = safe_websocket_send(client_id, reply.c_str(), &written);
        log_info("safe_websocket_send返回: %d", result);
        if (result >= 0) {
            sleep_us(REPLY_PAUSE_US);
            log_info("✓ WebSocket消息发送成功，发送字节数: %d", result);
            return;
        }
        if (written > 0) {
            // The peer holds the start of a frame: anything sent after it
            // would be read as the rest of that frame. Only a send that wrote
            // nothing may be tried again.
            log_error("回复只发出了 %zu 字节，断开该客户端连接", written);
            wss_drop_client(client_id);
            break;
        }
        if (attempt == REPLY_SEND_ATTEMPTS) {
            sleep_us(REPLY_PAUSE_US);
        } else {
            sleep_ms(REPLY_RETRY_PAUSE_MS);
        }
    }
    log_error("发送WebSocket消息失败，错误码: %d", result);
    std::optional<std::string> address = wss_client_address(client_id);
    std::optional<std::string> port = wss_client_port(client_id);
    log_error("客户端地址: %s:%s", address ? address->c_str() : UNKNOWN_PEER,
              port ? port->c_str() : UNKNOWN_PEER);
    log_error("当前客户端状态: %d", wss_client_state(client_id));
}

int safe_websocket_send(uint64_t client_id, const char* text, size_t* written) {
    int result = wss_send_text(client_id, text, written);
    if (result >= 0) {
        log_info("安全发送成功，字节数: %d", result);
    } else {
        log_error("安全发送失败，错误码: %d", result);
    }
    return result;
}

std::string server_info_answer(bool allow_shell, int shell_timeout_s) {
    if (!allow_shell) return "ALLOW_SHELL=false\nOK";
    return "ALLOW_SHELL=true\nSHELL_TIMEOUT=" + std::to_string(shell_timeout_s) + "\nOK";
}

std::optional<std::string> shell_command_of(const std::string& command) {
    size_t open = command.find('(');
    size_t close = command.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    return command.substr(open + 1, close - open - 1);
}

std::optional<sms_fields> split_sms_command(const std::string& command) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (fields.size() < 3 && pos < command.size()) {
        size_t comma = command.find(',', pos);
        if (comma == std::string::npos) comma = command.size();
        if (comma > pos) fields.push_back(command.substr(pos, comma - pos));
        pos = comma + 1;
    }
    // People write commas: the text runs to the end. Only the commas between
    // the destination and the text separate, as they always did.
    while (pos < command.size() && command[pos] == ',') pos++;
    if (fields.size() < 3 || pos >= command.size()) return std::nullopt;
    sms_fields out;
    out.smsc = fields[1].substr(0, SMS_FIELD_NUMBER_MAX);
    out.destination = fields[2].substr(0, SMS_FIELD_NUMBER_MAX);
    out.text = command.substr(pos);
    if (out.text.size() >= 2 && out.text.front() == '"' && out.text.back() == '"') {
        out.text = out.text.substr(1, out.text.size() - 2);
    }
    return out;
}

std::string mask_pub_key(const std::string& text) {
    // Walks the string literals; one that is a member name (a ":" follows)
    // and unescapes to pub_key has its value masked, whatever the spelling
    // ("pub\u005fkey" names the same member) and even in malformed text.
    static const std::string kName = "pub_key";
    std::string out;
    size_t copied = 0;
    size_t i = 0;
    while ((i = text.find('"', i)) != std::string::npos) {
        literal_span name = string_literal(text, i);
        size_t p = name.after;
        while (p < text.size() && json_space(text[p])) p++;
        if (p >= text.size() || text[p] != ':') {
            i = name.after;
            continue;
        }
        size_t raw = name.content_end - (i + 1);
        bool is_key = false;
        if (raw <= JR_KEY_MAX) {
            char unescaped[JR_KEY_MAX];
            size_t n = jr_unescape(unescaped, sizeof unescaped, text.c_str() + i + 1, raw);
            is_key = n == kName.size() && memcmp(unescaped, kName.data(), n) == 0;
        }
        p++;
        while (p < text.size() && json_space(text[p])) p++;
        if (!is_key || p >= text.size()) {
            i = p;
            continue;
        }
        size_t value_start;
        size_t value_end;
        size_t next;
        if (text[p] == '"') {
            literal_span value = string_literal(text, p);
            value_start = p + 1;
            value_end = value.content_end;
            next = value.after;
        } else {
            value_start = p;
            value_end = text.find_first_of(",}] \t\r\n", p);
            if (value_end == std::string::npos) value_end = text.size();
            next = value_end;
        }
        // An empty value (the console clearing its key) hides nothing.
        if (value_end > value_start) {
            out.append(text, copied, value_start - copied);
            out += MASKED_KEY_TEXT;
            copied = value_end;
        }
        i = next;
    }
    out.append(text, copied, std::string::npos);
    return out;
}
