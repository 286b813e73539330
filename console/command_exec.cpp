#include "command_exec.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "clock.h"
#include "process.h"
#include "serial_io.h"
#include "server_config.h"

namespace {

bool ends_with_nocase(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           strncasecmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool contains_nocase(const std::string& text, std::string_view word) {
    auto same = [](char a, char b) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Trims the answer and, unless it ends in its own status word, adds the
// status line that failed(trimmed answer) chooses.
template <typename Failed>
std::string finish_answer(std::string answer, Failed failed) {
    size_t end = answer.find_last_not_of(" \t\r\n");
    answer.resize(end == std::string::npos ? 0 : end + 1);
    if (ends_with_nocase(answer, "OK") || ends_with_nocase(answer, "ERROR")) return answer;
    answer += failed(answer) ? "\nERROR" : "\nOK";
    return answer;
}

// Closes the port (with its flush) on every path out of an exchange.
struct serial_port_guard {
    int fd;
    ~serial_port_guard() { serial_close(fd); }
};

// The part of the output that one line read would give: up to and including
// the next line feed, at most SHELL_PIECE_MAX bytes, and like any text it
// ends at its first NUL byte.
std::string_view text_of_piece(const char* data, size_t n) {
    return std::string_view(data, strnlen(data, n));
}

// Starts argv with its standard error joined to its output and collects the
// output line by line: the one way both the shell and the modem tool run.
std::string run_collected(const std::vector<std::string>& argv, const char* shown) {
    log_info("执行系统命令: %s", shown);
    std::optional<child_process> child = child_start(argv, child_stderr::join);
    if (!child) {
        log_error("无法执行命令: %s", shown);
        return "执行命令失败";
    }

    std::string output;
    auto take_piece = [&output](const char* data, size_t n) {
        std::string_view piece = text_of_piece(data, n);
        log_info("读取到输出行: %.*s", static_cast<int>(piece.size()), piece.data());
        if (output.size() + piece.size() <= SHELL_OUTPUT_MAX) output.append(piece);
    };

    // Bytes read but not yet handed on as a piece (less than one piece is
    // left over after each read), with room for one more read behind them.
    constexpr size_t kReadChunk = 4096;
    std::vector<char> pending(SHELL_PIECE_MAX + kReadChunk);
    size_t held = 0;
    for (;;) {
        ssize_t n = read(child->out.get(), pending.data() + held, pending.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        size_t start = 0;
        for (;;) {
            const char* from = pending.data() + start;
            size_t left = held - start;
            const void* lf = memchr(from, '\n', left < SHELL_PIECE_MAX ? left : SHELL_PIECE_MAX);
            size_t len;
            if (lf != nullptr) {
                len = static_cast<size_t>(static_cast<const char*>(lf) - from) + 1;
            } else if (left >= SHELL_PIECE_MAX) {
                len = SHELL_PIECE_MAX;
            } else {
                break;
            }
            take_piece(from, len);
            start += len;
        }
        memmove(pending.data(), pending.data() + start, held - start);
        held -= start;
    }
    if (held > 0) take_piece(pending.data(), held);

    while (output.size() > 1 && (output.back() == '\r' || output.back() == '\n')) {
        output.pop_back();
    }
    log_info("最终结果长度: %d", static_cast<int>(output.size()));
    log_info("最终结果内容: %s", output.c_str());

    int status = child_wait(*child);
    log_info("命令执行状态: %d", status);
    return finish_status_line(std::move(output), status_markers::shell, status);
}

// Whether the reply collected so far holds a final result code.
bool reply_complete(const std::string& reply) {
    static const char* const kFinal[] = {"\r\nOK", "\nOK", "\rOK", "OK\r", "OK\n", "ERROR", "BUSY"};
    for (const char* marker : kFinal) {
        if (reply.find(marker) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string finish_status_line(std::string answer, status_markers markers, int exit_status) {
    return finish_answer(std::move(answer), [&](const std::string& text) {
        bool failed = blank(text) || contains_nocase(text, "ERROR");
        if (markers == status_markers::shell) {
            return failed || exit_status != 0 || text.find("错误") != std::string::npos;
        }
        return failed || text.find("失败") != std::string::npos;
    });
}

std::string run_shell_command(const std::string& command) {
    // Standard error is joined at the descriptor, not by appending "2>&1" to
    // the text: that would reach only the last command of a list or pipeline
    // and vanish after a trailing comment.
    std::string line = command.substr(0, SHELL_COMMAND_MAX);
    return run_collected({"/bin/sh", "-c", line}, command.c_str());
}

std::string run_modem_tool(const std::string& at_command) {
    const std::string& port = config().serial_port;
    // The command line is counted as the tool, the port, "-c" and the
    // command with one space between each; only the AT command is shortened,
    // and as an argument of its own it stays one argument however it is cut.
    size_t fixed = strlen(MODEM_TOOL) + 1 + port.size() + strlen(" -c ");
    size_t room = fixed < TOOL_COMMAND_MAX ? TOOL_COMMAND_MAX - fixed : 0;
    std::string command = at_command.substr(0, room);

    std::string shown =
        std::string(MODEM_TOOL) + " " + shell_quote(port) + " -c " + shell_quote(command);
    log_info("执行tom_modem命令: %s", shown.c_str());
    std::string answer = run_collected({MODEM_TOOL, port, "-c", command}, shown.c_str());
    log_info("tom_modem返回结果长度: %d", static_cast<int>(answer.size()));
    log_info("tom_modem返回内容: %s", answer.c_str());
    return answer;
}

std::string direct_exchange(const std::string& at_command) {
    const char* port = config().serial_port.c_str();
    int fd = serial_open(port, DIRECT_SPEED);
    log_info("[direct] 打开串口: %s => fd=%d", port, fd);
    if (fd < 0) return finish_status_line("无法打开串口\nERROR", status_markers::modem);
    serial_port_guard guard{fd};

    log_info("[direct] 清空串口输入缓冲");
    tcflush(fd, TCIOFLUSH);

    // A command that leaves no room for its "\r" is cut and goes without it.
    std::string line(at_command.c_str(), strnlen(at_command.c_str(), DIRECT_COMMAND_MAX));
    if (line.size() < DIRECT_COMMAND_MAX) line += '\r';
    log_info("[direct] 发送命令: '%s'", line.c_str());
    serial_write_bytes(fd, line.data(), static_cast<uint32_t>(line.size()));
    sleep_ms(DIRECT_FIRST_PAUSE_MS);

    std::string reply;
    std::vector<char> piece(DIRECT_READ_MAX);
    int i = 0;
    bool answered = false;
    for (;;) {
        ssize_t n = read(fd, piece.data(), piece.size());
        bool skip_nudge = false;
        if (n > 0) {
            if (reply.size() + static_cast<size_t>(n) <= DIRECT_REPLY_MAX) {
                reply.append(piece.data(), static_cast<size_t>(n));
            }
            if (reply_complete(reply)) {
                answered = true;
                break;
            }
        } else if (i % DIRECT_QUIET_LOG_EVERY == DIRECT_QUIET_LOG_EVERY - 1) {
            log_info("[direct] 读取无数据，i=%d", i + 1);
            skip_nudge = true;
        }
        if (!skip_nudge && i == DIRECT_NUDGE_PASS) {
            // Some modems hold their answer until one more carriage return.
            serial_write_bytes(fd, "\r", 1);
            i = DIRECT_NUDGE_PASS + 1;
            sleep_ms(DIRECT_PASS_PAUSE_MS);
            continue;
        }
        ++i;
        sleep_ms(DIRECT_PASS_PAUSE_MS);
        if (i >= DIRECT_PASSES) break;
    }

    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
    if (!answered) {
        // No final result code came within the collection (a hung modem, a
        // scan that outlasts it, an answer cut at the buffer's end): whatever
        // did arrive, the command is not known to have succeeded.
        return finish_answer(std::move(reply), [](const std::string&) { return true; });
    }
    return finish_status_line(std::move(reply), status_markers::modem);
}
