// Reading the AT port that the modem manager recorded in its UCI file: the
// "option at_port" of a "config modem-device" section. The programs read the
// file by the same steps and differ in a few rules, which they pass in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr const char* QMODEM_CONFIG_PATH = "/etc/config/qmodem";
constexpr size_t QMODEM_LINE_MAX = 511;  // a longer line is read as several

struct qmodem_rules {
    bool cut_at_cr = false;   // a line ends at its first carriage return too, not only at LF
    size_t value_max = 0;     // a longer value is passed over; 0: any length
    bool empty_value = true;  // whether '' names a port or is passed over
};

struct qmodem_lookup {
    bool opened = false;
    int open_error = 0;               // errno when the file could not be opened
    int sections = 0;                 // "config modem-device" lines read, up to the value found
    std::optional<std::string> port;  // the first value the rules accept
};

// One reading of the file at path.
qmodem_lookup qmodem_read_at_port(const char* path, const qmodem_rules& rules);

// Bytes of the file that qmodem_first_word looks at.
constexpr size_t QMODEM_SCAN_MAX = 65536;

// The file read the way a pipeline of grep and awk reads it, as the monitor
// has always done: the third blank-separated word of the first line anywhere
// in the file that holds needle (sections play no part), with its single
// quotes removed and double quotes kept. Nothing when the file cannot be
// read, no line holds needle, or that word is empty.
std::optional<std::string> qmodem_first_word(const char* path, const char* needle);
