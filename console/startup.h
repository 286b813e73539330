// Start-up of the console server: its command line, its configuration file
// with built-in defaults and the one-time choice of the AT port, its signal
// handlers and the main thread's wait for a stop signal. Everything here
// runs on the main thread before the server threads exist, except the
// signal handlers themselves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "port_discovery.h"

// The two places the configuration is looked for, in this order.
constexpr const char* LOCAL_CONFIG_PATH = "./config.json";
constexpr const char* SYSTEM_CONFIG_PATH = "/etc/tarvex/config.json";
constexpr int STOP_POLL_S = 1;  // the main thread looks at the running flag this often

enum class command_line_result {
    run,         // go on starting the server
    exit_ok,     // help was shown: end with status 0
    exit_error,  // an unknown argument: end with status 1
};

// Handles "-d", "-h" and "--help" from left to right, printing their texts
// on standard output; stops at the first "-h", "--help" or unknown argument.
command_line_result handle_command_line(int argc, char** argv);

// Where load_config looks; tests point these at their own files and devices.
struct config_sources {
    const char* local_path = LOCAL_CONFIG_PATH;
    const char* system_path = SYSTEM_CONFIG_PATH;
    const char* device_pattern = AUTO_DEVICE_PATTERN;
    const char* qmodem_path = QMODEM_CONFIG_PATH;
    retry_sleep sleep = sleep_seconds;
};

// Resets the settings to their defaults, reads the first configuration file
// that opens over them and resolves "auto" or "qmodem" to a device. False
// (after one error line on standard error that says what and where) when
// neither file opens, when the file is over CONFIG_FILE_MAX bytes or is not
// one complete JSON object, when a name is given twice in one object, or
// when "AUTH" or "ALLOW_SHELL" is there but unusable: starting on the
// defaults would leave the console open. Members nobody reads get one
// warning line each.
bool load_config(const config_sources& sources = config_sources{});

// The settings as log lines (the token only as set or not).
void log_server_settings();

// Without an access token, one warning line on standard error, -d or not:
// anyone who reaches the WebSocket port can run commands.
void warn_if_unprotected();

// SIGINT and SIGTERM clear the running flag; SIGSEGV ends the process with
// status 1 after two error lines.
void install_signal_handlers();
void on_stop_signal(int sig);
void on_fault_signal(int sig);
bool server_running();

// Sleeps in steps of STOP_POLL_S until a stop signal has come (at once if
// one came already), then logs that the server is stopping and answers true;
// or until failed, when given, answers true, and then answers false.
bool wait_for_stop_signal(bool (*failed)() = nullptr);

// For main alone: ends the process with status, flushing standard output
// first. The server threads are still running then, so no exit handler or
// destructor of a process-wide record may run under them.
[[noreturn]] void end_process(int status);
