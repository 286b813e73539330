// One run of the modem manager's AT tool `tom_modem` for one AT command,
// started without a shell so that no byte of the port or the command can end
// an argument or run anything, and stopped with everything it started at a
// deadline. The tool takes its arguments in two orders; each program keeps
// the one it has always used.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

constexpr const char* MODEM_TOOL = "tom_modem";  // found on PATH
constexpr int MODEM_TOOL_TIMEOUT_MS = 30000;
constexpr int MODEM_TOOL_BAUD = 115200;

enum class tool_order {
    port_first,  // tom_modem PORT -c COMMAND
    options,     // tom_modem -c COMMAND -d PORT -b 115200
};

std::vector<std::string> modem_tool_argv(const std::string& port, const std::string& command,
                                         tool_order order);

// Runs the tool, handing its output to on_output as it arrives; at
// timeout_ms the tool's whole process group is stopped. Nothing when the
// tool cannot be started.
std::optional<child_result> modem_tool_run(
    const std::string& port, const std::string& command, tool_order order, child_stderr err,
    const std::function<void(const char* data, size_t size)>& on_output,
    int timeout_ms = MODEM_TOOL_TIMEOUT_MS);
