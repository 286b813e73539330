// The console's three executors: a shell command line, one AT command
// through the modem manager's tool, one AT command straight on the serial
// port. Each blocks until its answer is complete, or until its deadline, and
// returns it as a new string owned by the caller, whose last line tells
// success ("OK") from failure ("ERROR").
#pragma once

#include <cstddef>
#include <string>

#include "answer_status.h"
#include "modem_tool.h"
#include "server_config.h"

// Shell and tool output.
constexpr size_t SHELL_OUTPUT_MAX = 65534;  // collected output keeps at most this
constexpr size_t SHELL_PIECE_MAX = 4095;    // output is read in lines of at most this
constexpr size_t SHELL_COMMAND_MAX = 1023;  // a longer shell command line is cut
constexpr size_t TOOL_COMMAND_MAX = 511;    // the tool's whole command line
// What a command stopped at its deadline answers after its output so far.
constexpr const char COMMAND_TIMEOUT_TEXT[] = "\n命令超时\nERROR";
// The line that follows output cut at SHELL_OUTPUT_MAX, before the status
// word: without it a cut answer reads as the whole one.
constexpr const char OUTPUT_CUT_TEXT[] = "\n输出过长，已截断";

// The serial port, when AT commands go to it directly.
constexpr size_t DIRECT_COMMAND_MAX = 255;   // the command and its "\r" fit in 256 bytes
constexpr size_t DIRECT_READ_MAX = 511;      // bytes asked for per read
constexpr size_t DIRECT_REPLY_MAX = 65534;   // the collected reply keeps at most this
constexpr int DIRECT_FIRST_PAUSE_MS = 100;   // after writing the command
constexpr int DIRECT_PASS_PAUSE_MS = 10;     // longest wait between two reads
constexpr int DIRECT_PASSES = 500;           // about five seconds of reads
constexpr int DIRECT_NUDGE_PASS = 19;        // a lone "\r" goes out at this pass's time
constexpr int DIRECT_QUIET_LOG_EVERY = 100;  // a "nothing read" line every so many passes
// How long a direct command waits for another program's exchange with the
// modem to end (PORT_BUSY_TEXT after that): its own collection time.
constexpr int DIRECT_LOCK_WAIT_MS = DIRECT_FIRST_PAUSE_MS + DIRECT_PASSES * DIRECT_PASS_PAUSE_MS;

// Runs command (cut to SHELL_COMMAND_MAX bytes) with /bin/sh, standard error
// joined to the output, and returns the output finished with the shell
// markers; "执行命令失败" (no status line) when the shell cannot be started.
// Output that did not fit in SHELL_OUTPUT_MAX is followed by OUTPUT_CUT_TEXT
// before the status line.
// A command still running after timeout_s is stopped with everything it
// started, and answers its output so far followed by COMMAND_TIMEOUT_TEXT.
std::string run_shell_command(const std::string& command, int timeout_s = SHELL_TIMEOUT_DEFAULT_S);

// Runs "tom_modem <port> -c <at_command>" without a shell, so the AT command
// reaches the tool as exactly one argument whatever bytes it holds; a
// command too long for TOOL_COMMAND_MAX is cut. Returns the output with the
// tool's standard error, finished as run_shell_command finishes it, the
// deadline included. The tool runs in a modem session (at_client.h), whose
// lock is waited for up to timeout_ms; PORT_BUSY_TEXT when it stays busy.
std::string run_modem_tool(const std::string& port, const std::string& at_command,
                           int timeout_ms = MODEM_TOOL_TIMEOUT_MS);

// Writes at_command and "\r" to port, collects the reply for up to about
// five seconds until a final result shows, and returns it raw (echo
// included) finished with the modem markers; a reply that shows no final
// result by then is finished as a failure. The port is a modem session's,
// opened and closed under the device's lock; PORT_BUSY_TEXT when it stays
// busy past DIRECT_LOCK_WAIT_MS.
std::string direct_exchange(const std::string& port, const std::string& at_command);
