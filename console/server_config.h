// The console server's settings: one process-wide record, written only during
// start-up (before any server thread exists) and read by start-up and the top
// of the program, which hand what the rest needs down as parameters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t CONFIG_HOST_MAX = 63;     // ws_host and http_host keep at most this many bytes
constexpr size_t CONFIG_PORT_MAX = 63;     // serial_port likewise
constexpr size_t CONFIG_MODE_MAX = 31;     // serial_mode likewise
constexpr size_t CONFIG_ORIGIN_MAX = 255;  // each allowed origin keeps at most this many bytes
// Largest configuration file read. Far above anything a person writes; a
// larger file is refused rather than read in part.
constexpr size_t CONFIG_FILE_MAX = size_t{1024} * 1024;
// A shell command's deadline ("SHELL" -> "TIMEOUT", whole seconds): the
// default, and the largest value taken; anything else keeps the default.
constexpr int SHELL_TIMEOUT_DEFAULT_S = 60;
constexpr int SHELL_TIMEOUT_MAX_S = 86400;
// Longest access token taken ("AUTH" -> "TOKEN" or the first line of
// "TOKEN_FILE"); a longer one is refused rather than cut, since a cut secret
// would never match what the console sends.
constexpr size_t CONFIG_TOKEN_MAX = 255;

// The console's files ("HTTP" -> "ROOT"), relative to the working directory
// unless absolute; a service started from / names its installed copy.
constexpr const char CONSOLE_WEB_ROOT[] = "./web";

// How the settings name the modem's port: a device path, or a word that asks
// for it to be looked for ("SERIAL" -> "PORT" "auto" or "qmodem").
enum class port_search {
    none,        // serial_port is the device
    auto_probe,  // probe the serial devices with AT
    qmodem,      // the modem manager's file names it
};

struct server_config {
    std::string ws_host = "0.0.0.0";
    int ws_port = 8765;
    std::string http_host = "0.0.0.0";  // the address the HTTP server listens on
    int http_port = 8001;
    std::string http_root = CONSOLE_WEB_ROOT;
    // The device; with a search to make, the one used until (and unless) the
    // search finds another.
    std::string serial_port = "/dev/ttyUSB0";
    port_search serial_search = port_search::none;
    std::string serial_mode = "tom_modem";          // "direct" talks to the port itself
    int shell_timeout_s = SHELL_TIMEOUT_DEFAULT_S;  // a CMD( command is stopped after this
    // Browser origins allowed to open the WebSocket besides pages served from
    // the router's own address or local name ("WEBSOCKET" -> "ORIGINS").
    std::vector<std::string> ws_origins;
    // The WebSocket access token; empty: none. Never logged or shown.
    std::string auth_token;
    // "ALLOW_SHELL": false refuses every CMD( command.
    bool allow_shell = true;
};

// The settings, for start-up and the top of the program.
const server_config& config();
// Start-up (and tests) only: the record to fill before the servers start.
server_config& config_for_startup();
