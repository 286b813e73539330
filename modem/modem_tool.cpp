#include "modem_tool.h"

std::vector<std::string> modem_tool_argv(const std::string& port, const std::string& command,
                                         tool_order order) {
    if (order == tool_order::port_first) return {MODEM_TOOL, port, "-c", command};
    return {MODEM_TOOL, "-c", command, "-d", port, "-b", std::to_string(MODEM_TOOL_BAUD)};
}

std::optional<child_result> modem_tool_run(
    const std::string& port, const std::string& command, tool_order order, child_stderr err,
    const std::function<void(const char* data, size_t size)>& on_output, int timeout_ms) {
    return child_stream(modem_tool_argv(port, command, order), err, timeout_ms, on_output);
}
