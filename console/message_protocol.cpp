#include "message_protocol.h"

#include <cstring>
#include <vector>

#include "answer_status.h"
#include "command_exec.h"
#include "console_log.h"
#include "json_reader.h"
#include "json_writer.h"
#include "reply_seal.h"
#include "sms_storage.h"
#include "utf8.h"

namespace {

constexpr const char CMD_PREFIX[] = "CMD(";
constexpr const char SMS_PREFIX[] = "SEND_SMS";
constexpr const char DIRECT_MODE[] = "direct";
constexpr const char CMD_SYNTAX_ERROR[] = "CMD语法错误";
constexpr const char SMS_TOO_FEW_FIELDS[] = "参数不足\nERROR";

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

// The answer as shown in a reply: sealed while a key is set, unless empty.
std::string shown_answer(const std::string& answer, const std::string& key) {
    if (key.empty() || answer.empty()) return answer;
    return seal_reply_text(key, answer);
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

// A text message must be UTF-8: a browser fails the whole connection over
// one that is not, and shell output or a modem's garbage can hold any byte
// (or a character cut in two by an output limit). Well-formed text, nearly
// every reply, goes out without a copy.
std::string valid_utf8(std::string text) {
    if (utf8_valid(text)) return text;
    return utf8_repair(text);
}

}  // namespace

std::optional<std::string> carry_out(const std::string& command, console_service& service,
                                     uint64_t client_id) {
    const server_config& cfg = service.settings;
    const bool allow_shell = cfg.allow_shell;
    command_route route = route_console_command(command, allow_shell, cfg.shell_timeout_s);
    switch (route.kind) {
        case route_kind::answer:
            if (!allow_shell && route.text == SHELL_DISABLED_TEXT) {
                log_error("命令执行已禁用 (ALLOW_SHELL)，拒绝执行");
            }
            return route.text;
        case route_kind::status:
            return server_info_answer(allow_shell, cfg.shell_timeout_s, busy_seen_by(client_id));
        case route_kind::shell:
            return run_shell_command(route.text, cfg.shell_timeout_s);
        case route_kind::sms:
        case route_kind::modem:
            break;
    }
    // A bad index list never reaches the modem, found or not.
    const storage_command storage =
        route.kind == route_kind::modem ? storage_command_of(route.text) : storage_command::none;
    std::optional<std::vector<int32_t>> indices;
    if (storage == storage_command::remove) {
        indices = parse_delete_indices(route.text);
        if (!indices) return std::string(SMS_BAD_ARGUMENTS);
    }
    std::optional<std::string> found =
        service.finder != nullptr ? service.finder->port_for_command() : cfg.serial_port;
    if (!found) {
        log_error("尚未找到调制解调器串口，无法执行: %s", route.text.c_str());
        return std::string(MODEM_NOT_FOUND_TEXT);
    }
    const std::string& port = *found;
    if (route.kind == route_kind::sms) {
        log_info("[SMS] 发送SMS开始");
        std::optional<std::string> result =
            submit_sms(service.sms, port, route.sms.smsc, route.sms.destination, route.sms.text);
        if (!result) return std::nullopt;
        return finish_status_line(*result, status_markers::modem);
    }
    const bool direct = cfg.serial_mode == DIRECT_MODE;
    switch (storage) {
        case storage_command::list:
            return sms_storage_list(port, direct);
        case storage_command::remove:
            return sms_storage_delete(port, direct, *indices);
        case storage_command::none:
            break;
    }
    if (direct) return direct_exchange(port, route.text);
    return finish_status_line(run_modem_tool(port, route.text), status_markers::modem);
}

std::string console_reply(const std::string& text, console_session& session,
                          console_service& service) {
    console_request request = read_console_message(text, session);
    if (request.json_form && !request.command) {
        // Bare text, without the identifier even when there was one.
        return build_console_reply(std::nullopt, std::string(UNPARSABLE_COMMAND_TEXT), false,
                                   session.pub_key);
    }
    std::optional<std::string> answer = carry_out(*request.command, service, session.client_id);
    return build_console_reply(request.msg_id, answer, !request.json_form, session.pub_key);
}

console_request read_console_message(const std::string& text, console_session& session) {
    console_request request;
    request.json_form = contains(text, "\"msg_id\"") || contains(text, "\"cmd_to_send\"");
    std::optional<std::string>& command = request.command;
    if (request.json_form) {
        log_info("检测到原有JSON格式消息");
        log_info("开始解析消息...");
        if (contains(text, "\"cmd_to_send\"")) {
            command = jr_find_string(text.c_str(), "cmd_to_send");
            if (std::optional<std::string> key = jr_find_string(text.c_str(), "pub_key")) {
                set_session_key(session, *key);
            }
            if (command && starts_with(*command, SEAL_PREFIX)) {
                std::optional<std::string> opened =
                    open_sealed_with(session.pub_key, command->substr(strlen(SEAL_PREFIX)));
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
        route.kind = route_kind::status;
        route.text = server_info_answer(allow_shell, shell_timeout_s);  // as when nobody is busy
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
                                const std::optional<std::string>& answer, bool plain_form,
                                const std::string& key) {
    std::optional<std::string> text;
    if (answer) text = c_text(*answer);
    if (!plain_form && !msg_id) {
        // Not JSON and never sealed; sent whole rather than cut to the buffer.
        return valid_utf8(text ? *text : std::string(NO_ANSWER_TEXT));
    }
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

std::optional<turn_kind> route_turn(const command_route& route) {
    switch (route.kind) {
        case route_kind::answer:
        case route_kind::status:
            return std::nullopt;
        case route_kind::shell:
            return turn_kind::shell;
        case route_kind::sms:
            return turn_kind::sms;
        case route_kind::modem:
            return turn_kind::modem;
    }
    return std::nullopt;
}

busy_report busy_seen_by(uint64_t client_id) {
    const turn_state turn = current_turn();
    busy_report busy;
    if (!turn.held) return busy;
    busy.owner =
        client_id != 0 && turn.client_id == client_id ? busy_owner::own : busy_owner::other;
    busy.kind = turn.kind;
    busy.seconds = static_cast<int>(turn.held_ms / 1000);
    return busy;
}

std::string server_info_answer(bool allow_shell, int shell_timeout_s, const busy_report& busy) {
    std::string answer =
        allow_shell ? "ALLOW_SHELL=true\nSHELL_TIMEOUT=" + std::to_string(shell_timeout_s) + "\n"
                    : "ALLOW_SHELL=false\n";
    switch (busy.owner) {
        case busy_owner::none:
            return answer + "BUSY=none\nOK";
        case busy_owner::own:
            answer += "BUSY=own\n";
            break;
        case busy_owner::other:
            answer += "BUSY=other\n";
            break;
    }
    return answer + "BUSY_KIND=" + turn_kind_name(busy.kind) +
           "\nBUSY_SECONDS=" + std::to_string(busy.seconds) + "\nOK";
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
