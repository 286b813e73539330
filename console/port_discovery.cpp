#include "port_discovery.h"

#include <glob.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "clock.h"
#include "serial_io.h"
#include "server_config.h"

namespace {

// Owns a glob result.
struct glob_list {
    glob_t g{};
    bool ok = false;
    explicit glob_list(const char* pattern) { ok = glob(pattern, GLOB_NOSORT, nullptr, &g) == 0; }
    ~glob_list() { globfree(&g); }
    glob_list(const glob_list&) = delete;
    glob_list& operator=(const glob_list&) = delete;
};

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// The text between the quotes of an "option at_port" line: single quotes
// when the line has any, else double quotes; the closing quote may be of
// either kind. Nothing when the line has no such pair.
std::optional<std::string> quoted_value(const char* line) {
    const char* open = strchr(line, '\'');
    if (open == nullptr) open = strchr(line, '"');
    if (open == nullptr) return std::nullopt;
    const char* close = strchr(open + 1, '\'');
    if (close == nullptr) close = strchr(open + 1, '"');
    if (close == nullptr) return std::nullopt;
    return std::string(open + 1, close);
}

// One reading of the modem manager's file; nothing at its end without a port.
std::optional<std::string> read_at_port(FILE* f) {
    char line[QMODEM_LINE_MAX + 1];
    bool in_section = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        if (strstr(line, "config modem-device") != nullptr) {
            in_section = true;
            log_info("找到modem-device配置段");
            continue;
        }
        if (!in_section) continue;
        if (strstr(line, "config ") != nullptr) {
            in_section = false;
            continue;
        }
        if (strstr(line, "option at_port") != nullptr) {
            if (std::optional<std::string> value = quoted_value(line)) return value;
        }
    }
    return std::nullopt;
}

}  // namespace

void sleep_seconds(int seconds) {
    sleep_ms(static_cast<long>(seconds) * 1000);
}

bool probe_at_port(const char* path) {
    int fd = serial_open(path, PROBE_SPEED);
    if (fd < 0) return false;
    tcflush(fd, TCIOFLUSH);
    serial_put_string(fd, "AT\r");

    std::string reply;
    for (int pass = 0; pass < PROBE_PASSES; ++pass) {
        char piece[PROBE_READ_MAX];
        uint32_t n = serial_read_bytes(fd, piece, sizeof piece);
        if (n > 0) {
            if (reply.size() + n <= PROBE_REPLY_MAX) reply.append(piece, n);
            if (reply.find("OK") != std::string::npos) {
                serial_close(fd);
                log_info("检测到AT设备: %s", path);
                return true;
            }
        }
        sleep_ms(PROBE_PASS_PAUSE_MS);
    }
    serial_close(fd);
    return false;
}

std::optional<std::string> detect_port_auto(const char* pattern, const retry_sleep& sleep) {
    log_info("开始自动检测串口设备...");
    for (int attempt = 1; attempt <= AUTO_ATTEMPTS; ++attempt) {
        {
            glob_list found(pattern);
            if (found.ok) {
                for (size_t i = 0; i < found.g.gl_pathc; ++i) {
                    const char* path = found.g.gl_pathv[i];
                    log_info("测试设备: %s", path);
                    if (probe_at_port(path)) {
                        std::string port(path);
                        log_info("成功检测到AT设备: %s (第%d次尝试)", port.c_str(), attempt);
                        return port;
                    }
                }
            }
        }
        if (attempt == AUTO_ATTEMPTS) break;
        log_info("本次未找到可用的AT设备，将在%d秒后重试...", DISCOVERY_RETRY_S);
        log_info("第 %d 次重试检测串口设备（共%d次）...", attempt + 1, AUTO_ATTEMPTS);
        sleep(DISCOVERY_RETRY_S);
    }
    log_error("经过%d次尝试后仍未找到可用的AT设备", AUTO_ATTEMPTS);
    return std::nullopt;
}

std::optional<std::string> detect_port_qmodem(const char* path, const retry_sleep& sleep) {
    log_info("开始从qmodem配置读取串口设备...");
    for (int attempt = 1; attempt <= QMODEM_ATTEMPTS; ++attempt) {
        unique_file f(fopen(path, "re"));
        if (!f) {
            if (attempt == 1) log_error("无法打开qmodem配置文件: %s", path);
        } else {
            std::optional<std::string> port = read_at_port(f.get());
            if (port) {
                log_info("从qmodem配置读取到串口: %s", port->c_str());
                return port;
            }
            f.reset();
            if (attempt < QMODEM_ATTEMPTS) {
                log_info("本次未找到at_port配置，将在%d秒后重试...", DISCOVERY_RETRY_S);
            }
        }
        if (attempt == QMODEM_ATTEMPTS) break;
        log_info("第 %d 次重试读取qmodem配置（共%d次）...", attempt + 1, QMODEM_ATTEMPTS);
        sleep(DISCOVERY_RETRY_S);
    }
    log_error("经过%d次尝试（总计%d秒）后仍未找到qmodem配置中的at_port", QMODEM_ATTEMPTS,
              QMODEM_ATTEMPTS * DISCOVERY_RETRY_S);
    return std::nullopt;
}
