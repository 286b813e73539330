// Finding the modem's AT port once at start-up: by probing serial devices
// with "AT", or by reading the port the modem manager recorded in its UCI
// file. A found path is returned as a new string owned by the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "qmodem_config.h"

// Where the devices are; callers pass this and the modem manager's file.
constexpr const char* AUTO_DEVICE_PATTERN = "/dev/ttyUSB*";

constexpr int AUTO_ATTEMPTS = 3;
constexpr int QMODEM_ATTEMPTS = 36;
constexpr int DISCOVERY_RETRY_S = 5;  // wait between two attempts of either way

// Waits between attempts; the default really sleeps, tests count instead.
using retry_sleep = std::function<void(int seconds)>;
void sleep_seconds(int seconds);

// True when the device answers "AT\r" with a reply holding "OK" within
// about a second. The port is closed again either way.
bool probe_at_port(const char* path);

// The first device matching pattern (in directory order) that answers, or
// nothing after AUTO_ATTEMPTS listings with a wait between two of them.
std::optional<std::string> detect_port_auto(const char* pattern = AUTO_DEVICE_PATTERN,
                                            const retry_sleep& sleep = sleep_seconds);

// The "option at_port" of the first "config modem-device" section of the
// file, or nothing after QMODEM_ATTEMPTS readings with a wait between two.
std::optional<std::string> detect_port_qmodem(const char* path = QMODEM_CONFIG_PATH,
                                              const retry_sleep& sleep = sleep_seconds);
