#include "sms_storage.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "answer_status.h"
#include "at_client.h"
#include "console_log.h"
#include "plain_log.h"
#include "sms_inbox.h"
#include "sms_list.h"

namespace {

constexpr const char kPortFailed[] = "无法打开串口\nERROR";
constexpr const char kModeFailed[] = "AT+CMGF=0 未返回OK\nERROR";
constexpr const char kListFailed[] = "读取短信列表失败";
constexpr const char kNoAnswer[] = "无返回";

// The last non-empty line of a modem answer that is not the echo of the
// command; empty when there is none.
std::string last_line(const std::string& answer, const std::string& command) {
    std::string_view rest = answer;
    std::string last;
    while (!rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string_view::npos) continue;
        line = line.substr(a, line.find_last_not_of(" \t") - a + 1);
        if (line != command) last = std::string(line);
    }
    return last;
}

// A modem session on the path the settings choose; the tool in the argument
// order the console has always used. The failure answer, or nothing.
std::optional<std::string> open_modem(at_client& client, const std::string& port, bool direct) {
    const int rc = at_client_open(client, port.c_str(), direct ? AT_MODE_DIRECT : AT_MODE_TOOL);
    plain_error(at_take_errors(client));
    if (rc != 0) {
        const bool busy = at_client_busy(client);
        log_error(busy ? "[SMS] 串口被占用" : "[SMS] 无法打开串口");
        return std::string(busy ? PORT_BUSY_TEXT : kPortFailed);
    }
    client.order = tool_order::port_first;
    return std::nullopt;
}

// Sends command and reports whether the modem's final line was "OK";
// final gets that line.
bool modem_step(at_client& client, const std::string& command, bool long_wait, std::string& final) {
    std::optional<std::string> answer = at_command(client, command.c_str(), long_wait);
    plain_error(at_take_errors(client));
    if (!answer) {
        final.clear();
        return false;
    }
    final = last_line(*answer, command);
    return final == "OK";
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

storage_command storage_command_of(const std::string& command) {
    if (command == SMS_LIST_WORD) return storage_command::list;
    const size_t n = strlen(SMS_DELETE_WORD);
    if (command.compare(0, n, SMS_DELETE_WORD) == 0 && (command.size() == n || command[n] == ',')) {
        return storage_command::remove;
    }
    return storage_command::none;
}

std::optional<std::vector<int32_t>> parse_delete_indices(const std::string& command) {
    if (storage_command_of(command) != storage_command::remove) return std::nullopt;
    std::string_view rest(command);
    rest.remove_prefix(strlen(SMS_DELETE_WORD));
    std::vector<int32_t> indices;
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the comma
        size_t comma = rest.find(',');
        std::string_view field = rest.substr(0, comma);
        if (!all_digits(field) || field.size() > SMS_INDEX_MAX_DIGITS) return std::nullopt;
        if (indices.size() == SMS_DELETE_MAX_INDICES) return std::nullopt;
        int32_t index = 0;
        for (char c : field) index = index * 10 + (c - '0');
        if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
            indices.push_back(index);
        }
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
    }
    if (indices.empty()) return std::nullopt;
    return indices;
}

std::string sms_storage_list(const std::string& port, bool direct) {
    log_info("[SMS] 读取短信列表");
    at_client client;
    if (std::optional<std::string> failed = open_modem(client, port, direct)) return *failed;
    std::string final;
    if (!modem_step(client, "AT+CMGF=0", false, final)) {
        log_error("[SMS] AT+CMGF=0 失败");
        return kModeFailed;
    }
    std::optional<std::string> answer = at_command(client, "AT+CMGL=4", true);
    at_client_close(client);
    final = answer ? last_line(*answer, "AT+CMGL=4") : std::string();
    if (final != "OK") {
        // A listing cut short is not shown as the whole storage.
        log_error("[SMS] 读取短信列表失败: %s", final.c_str());
        std::string text = kListFailed;
        if (!final.empty()) text += ": " + final;
        return text + "\nERROR";
    }
    // The console shows what was sent: the whole 7-bit alphabet.
    sms_decode_options options;
    options.gsm7_alphabet = true;
    options.content_max = SMS_TEXT_WORK;
    std::vector<sms_entry> entries = sms_list_entries(*answer, options);
    std::vector<inbox_message> messages = inbox_join(entries);
    log_info("[SMS] 读取到 %zu 条记录，合并为 %zu 条短信", entries.size(), messages.size());
    return inbox_json(messages) + "\nOK";
}

std::string sms_storage_delete(const std::string& port, bool direct,
                               const std::vector<int32_t>& indices) {
    at_client client;
    if (std::optional<std::string> failed = open_modem(client, port, direct)) return *failed;
    std::string answer;
    bool all_ok = true;
    for (int32_t index : indices) {
        std::string final;
        const std::string command = "AT+CMGD=" + std::to_string(index);
        bool ok = modem_step(client, command, false, final);
        log_info("[SMS] 删除短信 %d: %s", index, final.c_str());
        answer += std::to_string(index) + ": " +
                  (ok              ? "OK"
                   : final.empty() ? kNoAnswer
                                   : final) +
                  "\n";
        all_ok = all_ok && ok;
    }
    at_client_close(client);
    return answer + (all_ok ? "OK" : "ERROR");
}
