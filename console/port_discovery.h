// Finding the modem's AT port: by probing serial devices with "AT", or by
// reading the port the modem manager recorded in its UCI file; each way as a
// search with its attempts and waits, or as one look without either. A found
// path is returned as a new string owned by the caller.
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
// Asked after each wait whether the search is still wanted (a stop signal
// came, or the port was found another way); false ends it at once, quietly,
// with nothing found. Null: always.
using keep_looking = std::function<bool()>;

// True when the device answers "AT\r" with a reply holding "OK" within
// about a second. The port is closed again either way.
bool probe_at_port(const char* path);

// The first device matching pattern (in directory order) that answers, or
// nothing after AUTO_ATTEMPTS listings with a wait between two of them.
std::optional<std::string> detect_port_auto(const char* pattern = AUTO_DEVICE_PATTERN,
                                            const retry_sleep& sleep = sleep_seconds,
                                            const keep_looking& go_on = nullptr);

// The "option at_port" of the first "config modem-device" section of the
// file, or nothing after QMODEM_ATTEMPTS readings with a wait between two.
std::optional<std::string> detect_port_qmodem(const char* path = QMODEM_CONFIG_PATH,
                                              const retry_sleep& sleep = sleep_seconds,
                                              const keep_looking& go_on = nullptr);

// One attempt of either way, without waits and without the search's lines:
// the first device matching pattern that answers, or the file's port.
std::optional<std::string> auto_port_once(const char* pattern);
std::optional<std::string> qmodem_port_once(const char* path);
