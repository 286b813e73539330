#include "command_exec.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "at_client.h"
#include "console_log.h"
#include "plain_log.h"
#include "process.h"

namespace {

constexpr int kMsPerSecond = 1000;

// A command's output as the console collects it: in pieces of one line (at
// most SHELL_PIECE_MAX bytes), each logged and kept while the whole stays
// within SHELL_OUTPUT_MAX; a piece that no longer fits is dropped and later
// ones that fit are still kept. Like any text, a piece ends at its first NUL.
class output_pieces {
  public:
    void feed(const char* data, size_t n) {
        held_.append(data, n);
        size_t start = 0;
        for (;;) {
            size_t left = held_.size() - start;
            size_t span = left < SHELL_PIECE_MAX ? left : SHELL_PIECE_MAX;
            const void* lf = memchr(held_.data() + start, '\n', span);
            size_t len;
            if (lf != nullptr) {
                len =
                    static_cast<size_t>(static_cast<const char*>(lf) - (held_.data() + start)) + 1;
            } else if (left >= SHELL_PIECE_MAX) {
                len = SHELL_PIECE_MAX;
            } else {
                break;
            }
            take(held_.data() + start, len);
            start += len;
        }
        held_.erase(0, start);
    }

    // The output with its last partial line taken too.
    std::string finish() {
        if (!held_.empty()) take(held_.data(), held_.size());
        held_.clear();
        return std::move(output_);
    }

    // Whether a piece was dropped for want of room.
    bool cut() const { return cut_; }

  private:
    void take(const char* data, size_t n) {
        std::string_view piece(data, strnlen(data, n));
        log_info("读取到输出行: %.*s", static_cast<int>(piece.size()), piece.data());
        if (output_.size() + piece.size() <= SHELL_OUTPUT_MAX) {
            output_.append(piece);
        } else {
            cut_ = true;
        }
    }

    std::string output_;
    bool cut_ = false;
    std::string held_;  // less than one piece, waiting for its line feed
};

using output_sink = std::function<void(const char* data, size_t size)>;
using child_runner = std::function<std::optional<child_result>(const output_sink&)>;

// Runs a child through run (the shell or the modem tool) with its output
// collected in pieces, and finishes the answer: the one way both run.
std::string run_collected(const char* shown, const child_runner& run) {
    log_info("执行系统命令: %s", shown);
    output_pieces pieces;
    std::optional<child_result> ran =
        run([&pieces](const char* data, size_t n) { pieces.feed(data, n); });
    if (!ran) {
        log_error("无法执行命令: %s", shown);
        return "执行命令失败";
    }
    std::string output = pieces.finish();
    while (output.size() > 1 && (output.back() == '\r' || output.back() == '\n')) {
        output.pop_back();
    }
    log_info("最终结果长度: %d", static_cast<int>(output.size()));
    log_info("最终结果内容: %s", output.c_str());
    log_info("命令执行状态: %d", ran->status);
    if (pieces.cut()) {
        log_error("输出过长，已截断: %s", shown);
        output += OUTPUT_CUT_TEXT;
    }
    if (ran->timed_out) {
        // Stopped with its whole process group: whatever it printed is kept,
        // and the answer says why it ends there.
        log_error("命令超时，已终止: %s", shown);
        if (output == "\n" || output == "\r") output.clear();
        return output + COMMAND_TIMEOUT_TEXT;
    }
    return finish_status_line(std::move(output), status_markers::shell, ran->status);
}

// The final result codes that end a direct reply, anywhere in it.
const std::vector<std::string_view> kDirectFinal = {"\r\nOK", "\nOK",  "\rOK", "OK\r",
                                                    "OK\n",   "ERROR", "BUSY"};

}  // namespace

std::string run_shell_command(const std::string& command, int timeout_s) {
    // Standard error is joined at the descriptor, not by appending "2>&1" to
    // the text: that would reach only the last command of a list or pipeline
    // and vanish after a trailing comment.
    std::vector<std::string> argv = {"/bin/sh", "-c", command.substr(0, SHELL_COMMAND_MAX)};
    return run_collected(command.c_str(), [&](const output_sink& sink) {
        return child_stream(argv, child_stderr::join, timeout_s * kMsPerSecond, sink);
    });
}

std::string run_modem_tool(const std::string& port, const std::string& at_command, int timeout_ms) {
    // The command line is counted as the tool, the port, "-c" and the
    // command with one space between each; only the AT command is shortened,
    // and as an argument of its own it stays one argument however it is cut.
    size_t fixed = strlen(MODEM_TOOL) + 1 + port.size() + strlen(" -c ");
    size_t room = fixed < TOOL_COMMAND_MAX ? TOOL_COMMAND_MAX - fixed : 0;
    std::string command = at_command.substr(0, room);

    std::string shown =
        std::string(MODEM_TOOL) + " " + shell_quote(port) + " -c " + shell_quote(command);
    log_info("执行tom_modem命令: %s", shown.c_str());
    at_client session;
    const int rc = at_client_open(session, port.c_str(), AT_MODE_TOOL, timeout_ms);
    plain_error(at_take_errors(session));
    if (rc != 0 && at_client_busy(session)) {
        log_error("串口被占用: %s", port.c_str());
        return PORT_BUSY_TEXT;
    }
    if (rc != 0) return "无法打开串口\nERROR";  // no port to name
    session.order = tool_order::port_first;
    std::string answer = run_collected(shown.c_str(), [&](const output_sink& sink) {
        return at_client_run_tool(session, command, child_stderr::join, sink, timeout_ms);
    });
    at_client_close(session);
    log_info("tom_modem返回结果长度: %d", static_cast<int>(answer.size()));
    log_info("tom_modem返回内容: %s", answer.c_str());
    return answer;
}

std::string direct_exchange(const std::string& port_path, const std::string& at_command) {
    at_client session;
    const int rc = at_client_open(session, port_path.c_str(), AT_MODE_DIRECT, DIRECT_LOCK_WAIT_MS);
    plain_error(at_take_errors(session));
    if (rc != 0 && at_client_busy(session)) {
        log_error("[direct] 串口被占用: %s", port_path.c_str());
        return PORT_BUSY_TEXT;
    }
    log_info("[direct] 打开串口: %s => fd=%d", port_path.c_str(), session.port.fd());
    if (rc != 0) return finish_status_line("无法打开串口\nERROR", status_markers::modem);

    // Opening discarded what was pending; said as it always was.
    log_info("[direct] 清空串口输入缓冲");

    // A command that leaves no room for its "\r" is cut and goes without it.
    std::string line(at_command.c_str(), strnlen(at_command.c_str(), DIRECT_COMMAND_MAX));
    if (line.size() < DIRECT_COMMAND_MAX) line += '\r';
    log_info("[direct] 发送命令: '%s'", line.c_str());

    at_exchange_rules rules;
    rules.end_markers = kDirectFinal;
    rules.first_pause_ms = DIRECT_FIRST_PAUSE_MS;
    rules.reply_wait_ms = DIRECT_FIRST_PAUSE_MS + DIRECT_PASSES * DIRECT_PASS_PAUSE_MS;
    rules.idle_wait_ms = DIRECT_PASS_PAUSE_MS;
    rules.read_max = DIRECT_READ_MAX;
    rules.reply_max = DIRECT_REPLY_MAX;
    rules.nudge_after_ms = DIRECT_FIRST_PAUSE_MS + DIRECT_NUDGE_PASS * DIRECT_PASS_PAUSE_MS;
    rules.on_quiet = [](int pass) {
        if (pass % DIRECT_QUIET_LOG_EVERY == DIRECT_QUIET_LOG_EVERY - 1) {
            log_info("[direct] 读取无数据，i=%d", pass + 1);
        }
    };
    at_reply reply = at_client_exchange(session, line, rules);
    plain_error(at_take_errors(session));
    at_client_close(session);

    std::string text = std::move(reply.text);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (!reply.complete) {
        // No final result code came within the collection (a hung modem, a
        // scan that outlasts it, an answer cut at the buffer's end): whatever
        // did arrive, the command is not known to have succeeded.
        return finish_as_failure(std::move(text));
    }
    return finish_status_line(std::move(text), status_markers::modem);
}
