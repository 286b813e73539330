// The modem session every program uses: one short-lived conversation with
// the modem under the device's lock, either straight on its serial port or
// through the modem manager's tool `tom_modem`, as the caller's mode says.
// Plain commands, exchanges on the caller's own rules (a prompt dialogue, a
// command collected its own way) and tool runs with streamed output all go
// through it; the message storage count is built on it. The caller owns the
// client and every response text. Nothing is printed: what went wrong comes
// back as a step and as lines for standard error, and each program says it
// in its own words.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "at_exchange.h"
#include "cpms_answer.h"
#include "modem_lock.h"
#include "modem_port.h"
#include "modem_tool.h"

constexpr int AT_MODE_DIRECT = 0;
constexpr int AT_MODE_TOOL = 1;
constexpr int AT_TIMEOUT_MS = 2000;       // a normal command in direct mode
constexpr int AT_LONG_TIMEOUT_MS = 8000;  // the message listing in direct mode
constexpr size_t AT_PORT_MAX = 63;        // port_path keeps at most this many bytes
constexpr size_t AT_COMMAND_MAX = 255;    // command and its carriage return, direct mode
// Longest wait for another program's exchange to end before a client opens:
// a listing's own time-out in direct mode, a tool run's in tool mode.
constexpr int AT_LOCK_WAIT_MS = AT_LONG_TIMEOUT_MS;
constexpr int AT_TOOL_LOCK_WAIT_MS = MODEM_TOOL_TIMEOUT_MS;
// Bound on one response in either mode; far above a full storage's listing.
// What a tool prints beyond it is read and dropped.
constexpr size_t AT_RESPONSE_MAX = 1 << 20;

// The step of a read that went wrong.
enum class at_failure {
    none,
    no_client,   // no port given, or the device's lock stayed busy
    port_open,   // direct mode: the serial port would not open
    no_answer,   // a command got nothing back (a silent modem, no tool to start)
    pdu_mode,    // the listing's "AT+CMGF=0" was not answered "OK"
    charset,     // its "AT+CSCS" was not answered "OK"
    unreadable,  // an answer without the fields asked for
};

// What a read reports beside its result.
struct at_report {
    at_failure failure = at_failure::none;
    // Lines for standard error, each with its line feed: a busy lock, a port
    // that would not open, a failed write.
    std::string errors;
};

struct at_client {
    int mode = AT_MODE_TOOL;
    modem_lock lock;  // the device's, from open to close; declared first, so freed last
    modem_port port;  // open in direct mode only
    std::string port_path;
    // How the tool takes its arguments; the console sets its own after opening.
    tool_order order = tool_order::options;
    // Why the last open failed, and the error lines gathered since the owner
    // last took them (at_take_errors).
    at_report report;
};

// Takes the device's lock (modem_lock.h) for the client's life, so that all
// its commands are one conversation; then mode AT_MODE_DIRECT opens the port
// at 115200 and discards what is pending, and any other mode opens nothing
// and runs the tool per command. -1 when no port is given, the lock stays
// busy past AT_LOCK_WAIT_MS (AT_TOOL_LOCK_WAIT_MS for the tool) or the port
// cannot be opened; report.failure then says which (no_client or port_open).
int at_client_open(at_client& client, const char* port, int mode);
// The same with the caller's own wait for the lock, in milliseconds.
int at_client_open(at_client& client, const char* port, int mode, int lock_wait_ms);

// Whether the last open failed because another program kept the device's
// lock past the wait.
bool at_client_busy(const at_client& client);

// Sends one command and returns the answer, possibly empty; nothing when the
// command could not be sent or the tool not started. Direct mode waits until
// "OK" or "ERROR" appears anywhere in the answer or the time-out (2000 ms, or
// 8000 ms with long_wait) passes, and then returns what came. Tool mode
// returns the tool's standard output, whatever its exit status; a tool still
// running after MODEM_TOOL_TIMEOUT_MS is stopped and what it printed returned.
std::optional<std::string> at_command(at_client& client, const char* command, bool long_wait);

// One exchange on the caller's rules on a session opened in direct mode:
// the line goes out and the reply is collected as rules say. A session
// without an open port sends nothing and returns an empty reply. A failed
// write joins the error lines.
at_reply at_client_exchange(at_client& client, std::string_view line,
                            const at_exchange_rules& rules);

// One run of the tool for command on a session (any mode), in the client's
// argument order, its output handed to on_output as it arrives; at
// timeout_ms the tool and what it started are stopped. Nothing when the
// tool cannot be started.
std::optional<child_result> at_client_run_tool(
    at_client& client, const std::string& command, child_stderr err,
    const std::function<void(const char* data, size_t size)>& on_output,
    int timeout_ms = MODEM_TOOL_TIMEOUT_MS);

// Closes the port, then lets go of the lock.
void at_client_close(at_client& client);

// The error lines the client gathered (opening, direct-mode writes), which
// it then forgets; the program prints them on standard error.
std::string at_take_errors(at_client& client);

// Messages in the modem's first storage, from "AT+CPMS?": the number after the
// first comma of the "+CPMS:" line. -1 (and count -1 when the answer lacks it).
// capacity, when given, gets the number after it (the storage's size), or -1
// when the answer has none. report, when given, gets the failed step
// (no_client, port_open, no_answer or unreadable) and the error lines.
int modem_storage_count(const char* port, int mode, int& count, int* capacity = nullptr,
                        at_report* report = nullptr);
// The same count from an answer already read.
int parse_storage_count(const std::string& answer, int& count, int* capacity = nullptr);
