// Choosing the modem's AT port and the way to reach it, once at start-up:
// the port from the at_port setting, from the modem manager's UCI
// configuration, or by sending "AT" to serial devices until one answers "OK";
// the way from the at_mode setting. Results are new texts owned by the caller.
#pragma once

#include <optional>
#include <string>

#include "forwarder_config.h"
#include "qmodem_config.h"

constexpr const char* AT_DEFAULT_PORT = "/dev/ttyUSB0";
constexpr const char* DEVICE_DIR = "/dev/";
constexpr int PROBE_MAX_PER_PATTERN = 10;  // devices tried per name pattern

// The at_port of the first modem-device section of the modem manager's
// configuration, in single or double quotes; nothing when the file cannot be
// read or names no usable port (empty, over 63 bytes, or unclosed).
std::optional<std::string> qmodem_config_port(const char* path);

// Sends "AT" to the devices dev_dir/ttyUSB*, ttyACM*, ttyAMA*, ttyS* (at most
// ten of each, in directory order, never dev_dir/ttyS0 or dev_dir/console) and
// returns the first that answers "OK"; nothing when none does.
std::optional<std::string> probe_at_devices(const char* dev_dir);

// The port to use: probed when at_port is empty or "auto", from the modem
// manager's file when it is "qmodem", else at_port itself; "/dev/ttyUSB0" when
// the probe or the file gives nothing. At most 63 bytes.
std::string resolve_at_port(const forwarder_config& config,
                            const char* qmodem_path = QMODEM_CONFIG_PATH,
                            const char* dev_dir = DEVICE_DIR);

// AT_MODE_DIRECT when at_mode is "direct" in any letter case, else AT_MODE_TOOL.
int resolve_at_mode(const forwarder_config& config);
