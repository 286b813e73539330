#include "at_port.h"

#include <strings.h>

#include <cstring>

#include "at_client.h"
#include "at_exchange.h"
#include "file_handles.h"
#include "modem_reads.h"
#include "plain_log.h"
#include "utf8.h"

namespace {

const char* const kPatterns[] = {"ttyUSB*", "ttyACM*", "ttyAMA*", "ttyS*"};

// The forwarder's reading of the modem manager's file: lines end at CR or
// LF, and only a value of 1 to 63 bytes names a port.
constexpr qmodem_rules kQmodemRules{true, AT_PORT_MAX, false};

}  // namespace

std::optional<std::string> qmodem_config_port(const char* path) {
    qmodem_lookup found = qmodem_read_at_port(path, kQmodemRules);
    if (!found.opened) {
        plain_print("读取配置文件异常: %s\n", strerror(found.open_error));
        return std::nullopt;
    }
    return found.port;
}

std::optional<std::string> probe_at_devices(const char* dev_dir) {
    const std::string dir = dev_dir;
    const std::string skipped[] = {dir + "ttyS0", dir + "console"};
    for (const char* pattern : kPatterns) {
        std::vector<std::string> paths = glob_paths((dir + pattern).c_str(), false);
        if (paths.size() > static_cast<size_t>(PROBE_MAX_PER_PATTERN)) {
            paths.resize(PROBE_MAX_PER_PATTERN);
        }
        std::optional<std::string> found = first_answering_port(
            paths,
            [&skipped](const std::string& path) {
                plain_print("测试设备: %s\n", path.c_str());
                return path != skipped[0] && path != skipped[1];
            },
            forwarder_probe);
        if (!found) continue;
        plain_print("找到AT设备: %s\n", found->c_str());
        std::string result = *found;
        utf8_cut(result, AT_PORT_MAX);
        plain_print("自动检测到串口: %s\n", result.c_str());
        return result;
    }
    return std::nullopt;
}

std::string resolve_at_port(const forwarder_config& config, const char* qmodem_path,
                            const char* dev_dir) {
    const std::string& setting = config.at_port;
    std::string port;
    if (setting.empty() || setting == "auto") {
        std::optional<std::string> found = probe_at_devices(dev_dir);
        if (found) return *found;
        plain_line("自动检测串口失败，尝试使用默认串口。");
        return AT_DEFAULT_PORT;
    }
    if (setting == "qmodem") {
        std::optional<std::string> named = qmodem_config_port(qmodem_path);
        if (!named) {
            plain_line("读取qmodem串口失败。");
            return AT_DEFAULT_PORT;
        }
        port = *named;
        utf8_cut(port, AT_PORT_MAX);
        plain_print("从qmodem配置读取串口: %s\n", port.c_str());
        return port;
    }
    port = setting;
    utf8_cut(port, AT_PORT_MAX);
    return port;
}

int resolve_at_mode(const forwarder_config& config) {
    return strcasecmp(config.at_mode.c_str(), "direct") == 0 ? AT_MODE_DIRECT : AT_MODE_TOOL;
}
