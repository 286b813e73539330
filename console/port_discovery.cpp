#include "port_discovery.h"

#include "at_exchange.h"
#include "clock.h"
#include "console_log.h"
#include "file_handles.h"
#include "plain_log.h"

namespace {

// The console's reading of the modem manager's file: lines end at LF only,
// and any quoted value, even an empty one, names the port.
constexpr qmodem_rules kQmodemRules{false, 0, true};

}  // namespace

void sleep_seconds(int seconds) {
    sleep_ms(static_cast<long>(seconds) * 1000);
}

bool probe_at_port(const char* path) {
    std::string errors;
    const bool answers = at_port_answers(path, &errors);
    plain_error(errors);
    if (!answers) return false;
    log_info("检测到AT设备: %s", path);
    return true;
}

std::optional<std::string> detect_port_auto(const char* pattern, const retry_sleep& sleep,
                                            const keep_looking& go_on) {
    log_info("开始自动检测串口设备...");
    for (int attempt = 1; attempt <= AUTO_ATTEMPTS; ++attempt) {
        auto note = [](const std::string& path) {
            log_info("测试设备: %s", path.c_str());
            return true;
        };
        std::optional<std::string> port =
            first_answering_port(glob_paths(pattern, false), note, probe_at_port);
        if (port) {
            log_info("成功检测到AT设备: %s (第%d次尝试)", port->c_str(), attempt);
            return port;
        }
        if (attempt == AUTO_ATTEMPTS) break;
        log_info("本次未找到可用的AT设备，将在%d秒后重试...", DISCOVERY_RETRY_S);
        log_info("第 %d 次重试检测串口设备（共%d次）...", attempt + 1, AUTO_ATTEMPTS);
        sleep(DISCOVERY_RETRY_S);
        if (go_on && !go_on()) return std::nullopt;
    }
    log_error("经过%d次尝试后仍未找到可用的AT设备", AUTO_ATTEMPTS);
    return std::nullopt;
}

std::optional<std::string> detect_port_qmodem(const char* path, const retry_sleep& sleep,
                                              const keep_looking& go_on) {
    log_info("开始从qmodem配置读取串口设备...");
    for (int attempt = 1; attempt <= QMODEM_ATTEMPTS; ++attempt) {
        qmodem_lookup found = qmodem_read_at_port(path, kQmodemRules);
        if (!found.opened) {
            if (attempt == 1) log_error("无法打开qmodem配置文件: %s", path);
        } else {
            for (int i = 0; i < found.sections; ++i) log_info("找到modem-device配置段");
            if (found.port) {
                log_info("从qmodem配置读取到串口: %s", found.port->c_str());
                return found.port;
            }
            if (attempt < QMODEM_ATTEMPTS) {
                log_info("本次未找到at_port配置，将在%d秒后重试...", DISCOVERY_RETRY_S);
            }
        }
        if (attempt == QMODEM_ATTEMPTS) break;
        log_info("第 %d 次重试读取qmodem配置（共%d次）...", attempt + 1, QMODEM_ATTEMPTS);
        sleep(DISCOVERY_RETRY_S);
        if (go_on && !go_on()) return std::nullopt;
    }
    log_error("经过%d次尝试（总计%d秒）后仍未找到qmodem配置中的at_port", QMODEM_ATTEMPTS,
              QMODEM_ATTEMPTS * DISCOVERY_RETRY_S);
    return std::nullopt;
}

std::optional<std::string> auto_port_once(const char* pattern) {
    return first_answering_port(
        glob_paths(pattern, false), [](const std::string&) { return true; }, probe_at_port);
}

std::optional<std::string> qmodem_port_once(const char* path) {
    return qmodem_read_at_port(path, kQmodemRules).port;
}
