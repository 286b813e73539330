#include "at_port.h"

#include <glob.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "at_client.h"
#include "fw_log.h"
#include "serial_io.h"
#include "utf8_cut.h"

namespace {

constexpr size_t kLineBuffer = 512;  // longer lines arrive in pieces, each taken as a line
constexpr uint32_t kProbeRead = 63;
constexpr int kProbePauseMs = 100;
const char* const kPatterns[] = {"ttyUSB*", "ttyACM*", "ttyAMA*", "ttyS*"};

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

struct glob_list {
    glob_t g{};
    glob_list() = default;
    ~glob_list() { globfree(&g); }
    glob_list(const glob_list&) = delete;
    glob_list& operator=(const glob_list&) = delete;
};

// The value of an "option at_port" line: after the first single quote (or,
// without one, the first double quote) up to the next single quote (or, without
// one, the next double quote). Nothing when it is empty, too long or unclosed.
std::optional<std::string> quoted_port(const char* line) {
    const char* open = strchr(line, '\'');
    if (open == nullptr) open = strchr(line, '"');
    if (open == nullptr) return std::nullopt;
    const char* start = open + 1;
    const char* close = strchr(start, '\'');
    if (close == nullptr) close = strchr(start, '"');
    if (close == nullptr) return std::nullopt;
    size_t len = static_cast<size_t>(close - start);
    if (len == 0 || len > AT_PORT_MAX) return std::nullopt;
    return std::string(start, len);
}

// True when the device at path answers "AT" with "OK" within about a second.
bool answers_ok(const char* path) {
    int fd = serial_open(path, AT_BAUD);
    if (fd < 0) return false;
    tcflush(fd, TCIOFLUSH);
    bool found = false;
    if (serial_put_string(fd, "AT\r")) {
        std::string answer;
        char chunk[kProbeRead];
        for (int i = 0; i < PROBE_READS && !found; i++) {
            uint32_t n = serial_read_bytes(fd, chunk, sizeof chunk);
            if (n > 0 && answer.size() + n <= PROBE_ANSWER_MAX) answer.append(chunk, n);
            if (answer.find("OK") != std::string::npos) {
                found = true;
            } else {
                poll(nullptr, 0, kProbePauseMs);
            }
        }
    }
    serial_close(fd);
    return found;
}

}  // namespace

std::optional<std::string> qmodem_config_port(const char* path) {
    std::unique_ptr<FILE, file_closer> file(fopen(path, "re"));
    if (!file) {
        fw_print("读取配置文件异常: %s\n", strerror(errno));
        return std::nullopt;
    }
    bool in_section = false;
    char line[kLineBuffer];
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strstr(line, "config modem-device") != nullptr) {
            in_section = true;
            continue;
        }
        if (!in_section) continue;
        if (strstr(line, "config ") != nullptr) {
            in_section = false;
            continue;
        }
        if (strstr(line, "option at_port") == nullptr) continue;
        std::optional<std::string> port = quoted_port(line);
        if (port) return port;
    }
    return std::nullopt;
}

std::optional<std::string> probe_at_port(const char* dev_dir) {
    const std::string dir = dev_dir;
    const std::string skipped[] = {dir + "ttyS0", dir + "console"};
    for (const char* pattern : kPatterns) {
        glob_list paths;
        std::string full = dir + pattern;
        if (glob(full.c_str(), GLOB_NOSORT, nullptr, &paths.g) != 0) continue;
        size_t n = paths.g.gl_pathc;
        if (n > static_cast<size_t>(PROBE_MAX_PER_PATTERN)) n = PROBE_MAX_PER_PATTERN;
        for (size_t i = 0; i < n; i++) {
            const char* path = paths.g.gl_pathv[i];
            fw_print("测试设备: %s\n", path);
            if (path == skipped[0] || path == skipped[1]) continue;
            if (!answers_ok(path)) continue;
            fw_print("找到AT设备: %s\n", path);
            std::string result = path;
            utf8_cut(result, AT_PORT_MAX);
            fw_print("自动检测到串口: %s\n", result.c_str());
            return result;
        }
    }
    return std::nullopt;
}

std::string resolve_at_port(const forwarder_config& config, const char* qmodem_path,
                            const char* dev_dir) {
    const std::string& setting = config.at_port;
    std::string port;
    if (setting.empty() || setting == "auto") {
        std::optional<std::string> found = probe_at_port(dev_dir);
        if (found) return *found;
        fw_line("自动检测串口失败，尝试使用默认串口。");
        return AT_DEFAULT_PORT;
    }
    if (setting == "qmodem") {
        std::optional<std::string> named = qmodem_config_port(qmodem_path);
        if (!named) {
            fw_line("读取qmodem串口失败。");
            return AT_DEFAULT_PORT;
        }
        port = *named;
        utf8_cut(port, AT_PORT_MAX);
        fw_print("从qmodem配置读取串口: %s\n", port.c_str());
        return port;
    }
    port = setting;
    utf8_cut(port, AT_PORT_MAX);
    return port;
}
