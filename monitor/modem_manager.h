// Everything the monitor asks of the router's modem manager, behind one
// narrow interface: the AT port and device name from its UCI file, the
// message storage through its AT tool `tom_modem`, and band, operator and
// signal from the cache files that its information script refreshes (read
// with `jq`). Every tool runs without a shell, so no value of the manager's
// can end an argument or run anything, and each has a deadline. Results are
// plain values owned by the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qmodem_config.h"

constexpr const char* MODEM_CTRL_PATH = "/usr/share/qmodem/modem_ctrl.sh";
constexpr const char* MODEM_CACHE_GLOB = "/tmp/cache_info_*";

constexpr size_t QMODEM_CONFIG_MAX = 65536;  // bytes of the UCI file looked at
constexpr size_t QMODEM_VALUE_LINE_MAX = 255;
constexpr size_t QMODEM_PORT_MAX = 63;
constexpr size_t QMODEM_DEVICE_MAX = 31;
constexpr size_t MODEM_TEXT_MAX = 31;  // band and operator
constexpr size_t MODEM_OUTPUT_MAX = 4096;
constexpr size_t MODEM_CACHE_FILES_MAX = 32;
constexpr int MODEM_CTRL_TIMEOUT_MS = 60000;
// The script may leave the refresh of its cache files to a background job:
// give it this long before they are read.
constexpr int MODEM_INFO_SETTLE_MS = 5000;
constexpr int JQ_TIMEOUT_MS = 5000;

struct modem_manager_paths {
    const char* config = QMODEM_CONFIG_PATH;
    const char* ctrl_script = MODEM_CTRL_PATH;
    const char* cache_glob = MODEM_CACHE_GLOB;
    int settle_ms = MODEM_INFO_SETTLE_MS;
};

// Messages held in the modem's first storage and its capacity; both 0 when
// they cannot be read.
struct sms_storage_counts {
    int count = 0;
    int total = 0;
};

// Radio data as the modem manager reports it; empty texts and 0 when unknown.
struct modem_radio {
    std::string band;
    std::string isp;  // normalised
    int rsrp = 0;
};

// The third word of the first line of the UCI file that mentions
// "option at_port" (or "modem-device"), single quotes removed, at most 63
// (31) bytes. Nothing when the file cannot be read or that word is empty.
// Double quotes are kept: the monitor has always read the file this way.
std::optional<std::string> read_qmodem_at_port(const char* config_path = QMODEM_CONFIG_PATH);
std::optional<std::string> read_qmodem_device(const char* config_path = QMODEM_CONFIG_PATH);

// Used and total of the first storage from an answer to "AT+CPMS?": the two
// numbers after the first and second comma of its first "+CPMS:" line. Both
// 0 when a comma is missing, used is negative or total is not above 0.
sms_storage_counts parse_cpms_answer(std::string_view answer);

// Asks the modem for its storage through `tom_modem` on the configured AT
// port, under the device's lock (modem_lock.h); without a port, or while
// another program keeps the modem past the tool's deadline, nothing is run
// and both counts are 0.
sms_storage_counts read_sms_storage(const modem_manager_paths& paths = {});

// Runs the information script for the configured device, waits settle_ms,
// and reads "Band", "ISP" and "RSRP" from the cache files. Blocks for
// seconds: the monitor runs it off its cycle.
modem_radio read_modem_info(const modem_manager_paths& paths = {});

// Replaces a name or code of one of the four Chinese operators with its
// Chinese name ("中国移动", "中国联通", "中国电信", "中国广电"); any other
// text stays as it is.
void normalize_operator(std::string& text);

// Removes leading and trailing tabs, line feeds, carriage returns and spaces.
void trim_whitespace(std::string& text);
