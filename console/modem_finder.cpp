#include "modem_finder.h"

#include <utility>

#include "console_log.h"
#include "small_thread.h"

modem_finder::modem_finder(port_search search, std::string fallback, finder_sources sources)
    : search_(search), fallback_(std::move(fallback)), sources_(std::move(sources)) {
    if (search_ == port_search::none) port_ = fallback_;
}

int modem_finder::start() {
    if (!searching()) return 0;
    small_thread runner;
    int err = runner.start([](modem_finder* finder) { finder->search(); }, this);
    if (err == 0) runner.detach();
    return err;
}

bool modem_finder::searching() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !port_.has_value();
}

void modem_finder::take(const std::string& found) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_) return;
    port_ = found.substr(0, CONFIG_PORT_MAX);
    if (search_ == port_search::auto_probe) {
        log_info("自动检测到串口: %s", port_->c_str());
    } else {
        log_info("从qmodem配置读取到串口: %s", port_->c_str());
    }
}

void modem_finder::search() {
    if (!searching()) return;
    // Once a command found the port, or the program stops, the rest of the
    // attempts are of no use.
    keep_looking go_on = [this] { return searching() && (!sources_.wanted || sources_.wanted()); };
    std::optional<std::string> found;
    if (search_ == port_search::auto_probe) {
        log_info("检测到串口配置为auto，开始自动检测...");
        found = detect_port_auto(sources_.device_pattern, sources_.sleep, go_on);
    } else {
        log_info("检测到串口配置为qmodem，从qmodem配置读取...");
        found = detect_port_qmodem(sources_.qmodem_path, sources_.sleep, go_on);
    }
    if (found) {
        take(*found);
        return;
    }
    if (!go_on()) return;  // found by a command, or no longer wanted
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_) return;
    port_ = fallback_;
    if (search_ == port_search::auto_probe) {
        log_error("自动检测失败，使用默认串口: %s", fallback_.c_str());
    } else {
        log_error("从qmodem配置读取失败，使用默认串口: %s", fallback_.c_str());
    }
}

std::optional<std::string> modem_finder::port_for_command() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (port_) return port_;
    }
    std::optional<std::string> found = search_ == port_search::auto_probe
                                           ? auto_port_once(sources_.device_pattern)
                                           : qmodem_port_once(sources_.qmodem_path);
    if (!found) return std::nullopt;
    take(*found);
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}
