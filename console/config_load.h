// The console server's configuration: the first of two JSON files that
// opens, read over built-in defaults into the settings record
// (server_config.h), strictly, so that a file that says something about
// access is never half taken; and the settings as log lines. Runs on the
// main thread before the servers start.
#pragma once

// The two places the configuration is looked for, in this order.
constexpr const char* LOCAL_CONFIG_PATH = "./config.json";
constexpr const char* SYSTEM_CONFIG_PATH = "/etc/tarvex/config.json";

// Where load_config looks; tests point these at their own files.
struct config_sources {
    const char* local_path = LOCAL_CONFIG_PATH;
    const char* system_path = SYSTEM_CONFIG_PATH;
};

// Resets the settings to their defaults and reads the first configuration
// file that opens over them. "auto" and "qmodem" as the serial port are
// noted as the search to make (modem_finder.h); the device stays the
// default. False (after one error line on standard error that says what and
// where) when neither file opens, when the file is over CONFIG_FILE_MAX
// bytes or is not one complete JSON object, when a name is given twice in
// one object, or when "AUTH" or "ALLOW_SHELL" is there but unusable:
// starting on the defaults would leave the console open. Members nobody
// reads get one warning line each.
bool load_config(const config_sources& sources = config_sources{});

// The settings as log lines (the token only as set or not).
void log_server_settings();

// Without an access token, one warning line on standard error, -d or not:
// anyone who reaches the WebSocket port can run commands.
void warn_if_unprotected();
