#include "at_client.h"

#include <poll.h>
#include <strings.h>
#include <termios.h>

#include <climits>
#include <cstring>
#include <vector>

#include "clock.h"
#include "forwarder_config.h"
#include "fw_log.h"
#include "process.h"
#include "serial_io.h"
#include "utf8_cut.h"

namespace {

constexpr uint32_t kReadChunk = 511;
constexpr int kIdleWaitMs = 100;  // longest pause between two reads of a quiet port
constexpr size_t kResponseStart = 2048;

bool finished(const std::string& answer) {
    return answer.find("OK") != std::string::npos || answer.find("ERROR") != std::string::npos;
}

std::optional<std::string> tool_command(const at_client& client, const char* command) {
    // No shell: the port path comes from files, and no byte of it or of the
    // command may end an argument or run anything.
    std::optional<child_output> out =
        child_run({AT_TOOL, "-c", command, "-d", client.port_path, "-b", std::to_string(AT_BAUD)},
                  child_stderr::discard, AT_RESPONSE_MAX);
    if (!out) return std::nullopt;
    return std::move(out->output);
}

std::optional<std::string> direct_command(at_client& client, const char* command, bool long_wait) {
    if (!client.fd) return std::nullopt;
    int fd = client.fd.get();

    // A command too long for the line loses its tail, never its carriage return.
    std::string line = command;
    if (line.size() > AT_COMMAND_MAX - 1) line.resize(AT_COMMAND_MAX - 1);
    line += '\r';
    serial_write_bytes(fd, line.data(), static_cast<uint32_t>(line.size()));
    serial_drain(fd);

    std::string answer;
    answer.reserve(kResponseStart);
    // A steady clock: the router sets its wall clock after boot, and a jump
    // must neither cut the wait short nor stretch it.
    const int timeout = long_wait ? AT_LONG_TIMEOUT_MS : AT_TIMEOUT_MS;
    const int64_t start = monotonic_ms();
    std::vector<char> chunk(kReadChunk);
    bool woke = false;  // the last wait ended early, yet the read found nothing
    for (;;) {
        int64_t left = timeout - (monotonic_ms() - start);
        if (left <= 0) return answer;
        uint32_t n = serial_read_bytes(fd, chunk.data(), kReadChunk);
        if (n == 0) {
            int wait_ms = static_cast<int>(left < kIdleWaitMs ? left : kIdleWaitMs);
            if (woke) {
                // A port that reports ready but yields nothing (a modem being
                // unplugged): plain pauses, no spinning.
                poll(nullptr, 0, wait_ms);
                woke = false;
            } else {
                // Wake on the next byte rather than after a fixed pause.
                pollfd p{fd, POLLIN, 0};
                woke = poll(&p, 1, wait_ms) > 0;
            }
            continue;
        }
        woke = false;
        size_t room = AT_RESPONSE_MAX - answer.size();
        answer.append(chunk.data(), n < room ? n : room);
        if (finished(answer) || answer.size() >= AT_RESPONSE_MAX) return answer;
    }
}

}  // namespace

int at_client_open(at_client& client, const char* port) {
    client.fd.reset();
    client.mode = AT_MODE_TOOL;
    client.port_path.clear();
    if (port == nullptr || *port == '\0') return -1;
    client.port_path = port;
    utf8_cut(client.port_path, AT_PORT_MAX);

    if (strcasecmp(forwarder_settings().at_mode.c_str(), "direct") != 0) return 0;
    client.mode = AT_MODE_DIRECT;
    int fd = serial_open(client.port_path.c_str(), AT_BAUD);
    if (fd < 0) {
        fw_print("打开串口失败: %s\n", client.port_path.c_str());
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    client.fd.reset(fd);
    return 0;
}

std::optional<std::string> at_command(at_client& client, const char* command, bool long_wait) {
    if (client.mode == AT_MODE_DIRECT) return direct_command(client, command, long_wait);
    return tool_command(client, command);
}

void at_client_close(at_client& client) {
    if (client.mode == AT_MODE_DIRECT && client.fd) serial_close(client.fd.release());
}

int modem_storage_count(const char* port, int& count) {
    at_client client;
    if (at_client_open(client, port) != 0) {
        fw_line("初始化AT客户端失败。");
        return -1;
    }
    std::optional<std::string> answer = at_command(client, "AT+CPMS?", false);
    at_client_close(client);
    if (!answer || answer->empty()) {
        fw_line("读取存储状态失败。");
        return -1;
    }

    count = -1;
    size_t tag = answer->find("+CPMS:");
    if (tag == std::string::npos) return -1;
    size_t comma = answer->find(',', tag);
    if (comma == std::string::npos) return -1;
    const char* p = answer->c_str() + comma + 1;
    while (*p == ' ' || *p == '\t' || *p == '"') p++;
    // No digits there is no count: a failure, not an empty storage.
    if (*p < '0' || *p > '9') return -1;
    long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return -1;
    }
    count = static_cast<int>(value);
    return 0;
}
