#include "modem_reads.h"

#include "at_exchange.h"
#include "plain_log.h"
#include "utf8.h"

namespace {

// What failed in opening the client; the port as the client keeps it.
void tell_open_failure(at_failure failure, std::string port) {
    if (failure != at_failure::port_open) return;
    utf8_cut(port, AT_PORT_MAX);
    plain_print("打开串口失败: %s\n", port.c_str());
}

// A failed opening of the client: what it says, then "初始化AT客户端失败。".
// false when the failure came later.
bool told_opening(at_failure failure, const std::string& port) {
    if (failure != at_failure::no_client && failure != at_failure::port_open) return false;
    tell_open_failure(failure, port);
    plain_line("初始化AT客户端失败。");
    return true;
}

}  // namespace

int forwarder_open_client(at_client& client, const std::string& port, int mode) {
    const int rc = at_client_open(client, port.c_str(), mode);
    plain_error(at_take_errors(client));
    if (rc != 0) tell_open_failure(client.report.failure, client.port_path);
    return rc;
}

std::optional<std::string> forwarder_command(at_client& client, const char* command,
                                             bool long_wait) {
    std::optional<std::string> answer = at_command(client, command, long_wait);
    plain_error(at_take_errors(client));
    return answer;
}

int forwarder_storage_count(const std::string& port, int mode, int& count, int* capacity) {
    at_report report;
    const int rc = modem_storage_count(port.c_str(), mode, count, capacity, &report);
    plain_error(report.errors);
    if (rc == 0 || told_opening(report.failure, port)) return rc;
    if (report.failure == at_failure::no_answer) plain_line("读取存储状态失败。");
    return rc;
}

int forwarder_list_read(sms_list& list, const std::string& port, int mode) {
    at_report report;
    const int rc = sms_list_read(list, port.c_str(), mode, &report);
    plain_error(report.errors);
    if (rc == 0) {
        // The stamp of each message as read, before a month or day 0 becomes 1.
        for (const sms_record& r : list.records) {
            const sms_stamp_fields& f = r.stamp;
            plain_print("[DEBUG] 时间戳解析: %04d-%02d-%02d %02d:%02d:%02d -> %lld\n", f.year,
                        f.month, f.day, f.hour, f.minute, f.second,
                        static_cast<long long>(r.timestamp));
        }
        return rc;
    }
    if (told_opening(report.failure, port)) return rc;
    switch (report.failure) {
        case at_failure::pdu_mode:
            plain_line("设置PDU模式失败。");
            break;
        case at_failure::charset:
            plain_line("设置字符集失败。");
            break;
        case at_failure::no_answer:
            plain_line("读取短信列表失败。");
            break;
        default:
            break;
    }
    return rc;
}

bool forwarder_probe(const char* path) {
    std::string errors;
    const bool answers = at_port_answers(path, &errors);
    plain_error(errors);
    return answers;
}
