#include "at_client.h"

#include <climits>
#include <utility>

#include "clock.h"
#include "utf8.h"

namespace {

constexpr size_t kReadChunk = 511;
constexpr int kIdleWaitMs = 100;  // longest pause between two reads of a quiet port

std::optional<std::string> tool_command(at_client& client, const char* command) {
    std::string output;
    std::optional<child_result> ran = at_client_run_tool(
        client, command, child_stderr::discard, [&output](const char* data, size_t n) {
            size_t room = AT_RESPONSE_MAX - output.size();
            output.append(data, n < room ? n : room);
        });
    if (!ran) return std::nullopt;
    return output;
}

std::optional<std::string> direct_command(at_client& client, const char* command, bool long_wait) {
    if (!client.port.is_open()) return std::nullopt;
    // A command too long for the line loses its tail, never its carriage return.
    std::string line = command;
    if (line.size() > AT_COMMAND_MAX - 1) line.resize(AT_COMMAND_MAX - 1);
    line += '\r';

    at_exchange_rules rules;
    rules.end_markers = {"OK", "ERROR"};
    rules.reply_wait_ms = long_wait ? AT_LONG_TIMEOUT_MS : AT_TIMEOUT_MS;
    rules.idle_wait_ms = kIdleWaitMs;
    rules.read_max = kReadChunk;
    rules.reply_max = AT_RESPONSE_MAX;
    rules.cut_when_full = true;
    rules.drain = true;
    return at_client_exchange(client, line, rules).text;
}

}  // namespace

int at_client_open(at_client& client, const char* port, int mode) {
    return at_client_open(client, port, mode,
                          mode == AT_MODE_DIRECT ? AT_LOCK_WAIT_MS : AT_TOOL_LOCK_WAIT_MS);
}

int at_client_open(at_client& client, const char* port, int mode, int lock_wait_ms) {
    at_client_close(client);
    client.lock = modem_lock();  // nothing of a former open's verdict
    client.mode = AT_MODE_TOOL;
    client.port_path.clear();
    client.report.failure = at_failure::no_client;
    if (port == nullptr || *port == '\0') return -1;
    client.port_path = port;
    utf8_cut(client.port_path, AT_PORT_MAX);

    client.lock = modem_lock_take(client.port_path, monotonic_ms() + lock_wait_ms);
    client.report.errors += client.lock.error();
    if (!client.lock.usable()) return -1;

    if (mode == AT_MODE_DIRECT) {
        client.mode = AT_MODE_DIRECT;
        client.port = modem_port(client.port_path.c_str());
        client.report.errors += client.port.take_errors();
        if (!client.port.is_open()) {
            client.report.failure = at_failure::port_open;
            client.lock.release();
            return -1;
        }
        client.port.flush();
    }
    client.report.failure = at_failure::none;
    return 0;
}

std::optional<std::string> at_command(at_client& client, const char* command, bool long_wait) {
    if (client.mode == AT_MODE_DIRECT) return direct_command(client, command, long_wait);
    return tool_command(client, command);
}

bool at_client_busy(const at_client& client) {
    return client.lock.state() == modem_lock_state::busy;
}

at_reply at_client_exchange(at_client& client, std::string_view line,
                            const at_exchange_rules& rules) {
    if (!client.port.is_open()) return at_reply{};
    at_reply reply = at_exchange(client.port, line, rules);
    client.report.errors += client.port.take_errors();
    return reply;
}

std::optional<child_result> at_client_run_tool(
    at_client& client, const std::string& command, child_stderr err,
    const std::function<void(const char* data, size_t size)>& on_output, int timeout_ms) {
    return modem_tool_run(client.port_path, command, client.order, err, on_output, timeout_ms);
}

void at_client_close(at_client& client) {
    client.port.close();
    client.lock.release();
}

std::string at_take_errors(at_client& client) {
    return std::exchange(client.report.errors, std::string());
}

namespace {

// A decimal number after blanks and quotes.
bool read_decimal(std::string_view p, int& value) {
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '"')) {
        p.remove_prefix(1);
    }
    if (p.empty() || p.front() < '0' || p.front() > '9') return false;
    long v = 0;
    for (; !p.empty() && p.front() >= '0' && p.front() <= '9'; p.remove_prefix(1)) {
        v = v * 10 + (p.front() - '0');
        if (v > INT_MAX) return false;
    }
    value = static_cast<int>(v);
    return true;
}

}  // namespace

int modem_storage_count(const char* port, int mode, int& count, int* capacity, at_report* report) {
    at_client client;
    const int rc = [&] {
        if (at_client_open(client, port, mode) != 0) return -1;
        std::optional<std::string> answer = at_command(client, "AT+CPMS?", false);
        at_client_close(client);
        if (!answer || answer->empty()) {
            client.report.failure = at_failure::no_answer;
            return -1;
        }
        if (parse_storage_count(*answer, count, capacity) != 0) {
            client.report.failure = at_failure::unreadable;
            return -1;
        }
        return 0;
    }();
    if (report != nullptr) *report = std::move(client.report);
    return rc;
}

int parse_storage_count(const std::string& answer, int& count, int* capacity) {
    count = -1;
    if (capacity != nullptr) *capacity = -1;
    cpms_fields fields = read_cpms_line(answer);
    if (!fields.has_first) return -1;
    // No digits there is no count: a failure, not an empty storage.
    if (!read_decimal(fields.after_first, count)) return -1;
    int total = -1;
    if (capacity != nullptr && fields.has_second && read_decimal(fields.after_second, total)) {
        *capacity = total;
    }
    return 0;
}
