#include "startup.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_read.h"
#include "json_reader.h"
#include "server_config.h"

namespace {

// Cleared by the stop handler, read by the main thread.
std::atomic<int> g_running{1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores into it");

// The local time's offset from UTC at start-up, so the fault handler can
// stamp its lines without calling anything that is unsafe in a handler.
std::atomic<long> g_utc_offset_s{0};
static_assert(std::atomic<long>::is_always_lock_free, "a signal handler reads it");

void print_line(const char* text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void print_usage(const char* program) {
    printf("用法: %s [选项]\n", program);
    print_line("选项:");
    print_line("  -d           开启调试日志输出");
    print_line("  -h, --help   显示此帮助信息");
}

std::string first_bytes(const std::string& text, size_t max) {
    return text.substr(0, max);
}

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string::npos) return std::string();
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// The first line of a file, without its line end; nothing when it cannot be read.
std::optional<std::string> first_line(const char* path) {
    unique_file f(fopen(path, "re"));
    if (!f) return std::nullopt;
    std::string line;
    int c;
    while ((c = fgetc(f.get())) != EOF && c != '\n') {
        line += static_cast<char>(c);
        // Far past any token: what follows cannot make it valid again.
        if (line.size() > CONFIG_TOKEN_MAX * 4) break;
    }
    if (ferror(f.get())) return std::nullopt;
    return line;
}

// The access token from "AUTH": "TOKEN", else the first line of the file
// named by "TOKEN_FILE". Empty when neither is set; nothing (after an error
// line) when one is set but unusable.
std::optional<std::string> load_token(const char* json) {
    std::optional<std::string> token = jr_find_section_string(json, "AUTH", "TOKEN");
    std::optional<std::string> file = jr_find_section_string(json, "AUTH", "TOKEN_FILE");
    std::string value;
    if (token && !trim_blanks(*token).empty()) {
        value = trim_blanks(*token);
        if (file) log_always("WARN", "AUTH.TOKEN 已设置，忽略 AUTH.TOKEN_FILE: %s", file->c_str());
    } else if (file) {
        std::optional<std::string> line = first_line(file->c_str());
        if (!line) {
            log_always("ERROR", "无法读取访问令牌文件: %s", file->c_str());
            return std::nullopt;
        }
        value = trim_blanks(*line);
        if (value.empty()) {
            log_always("ERROR", "访问令牌文件的第一行为空: %s", file->c_str());
            return std::nullopt;
        }
    }
    if (value.size() > CONFIG_TOKEN_MAX) {
        log_always("ERROR", "访问令牌过长 (最多 %zu 字节)", CONFIG_TOKEN_MAX);
        return std::nullopt;
    }
    return value;
}

// The value of a member of the top-level object: 1 for true, 0 for false,
// -1 for a value of any other kind; nothing when there is no such member.
std::optional<int> top_level_flag(const std::string& json, const char* key) {
    std::vector<jr_token> tokens(JR_SECTION_TOKENS);
    size_t count = 0;
    if (jr_tokenize(json.c_str(), json.size(), 0, tokens.data(), tokens.size(), &count) < 0 ||
        count == 0 || tokens[0].type != JR_OBJECT)
        return std::nullopt;
    size_t usable = count < tokens.size() ? count : tokens.size();
    size_t key_len = strlen(key);
    for (size_t m = tokens[0].first_child; m != 0 && m < usable; m = tokens[m].next_sibling) {
        const jr_token& t = tokens[m];
        char name[JR_KEY_MAX];
        size_t n = jr_unescape(name, sizeof name, json.c_str() + t.key_start, t.key_length);
        if (n != key_len || memcmp(name, key, n) != 0) continue;
        std::string_view raw(json.c_str() + t.start, t.length);
        if (t.type == JR_PRIMITIVE && raw == "true") return 1;
        if (t.type == JR_PRIMITIVE && raw == "false") return 0;
        return -1;
    }
    return std::nullopt;
}

// --- pieces of a log line that a signal handler may write (no stdio, no locks) ---

struct signal_line {
    char text[256];
    size_t len = 0;
    void add(const char* s) {
        while (*s != '\0' && len < sizeof text) text[len++] = *s++;
    }
    void add_number(long value, int width) {
        char digits[24];
        int n = 0;
        bool negative = value < 0;
        unsigned long v =
            negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < static_cast<int>(sizeof digits));
        if (negative && len < sizeof text) text[len++] = '-';
        for (int pad = n; pad < width && len < sizeof text; ++pad) text[len++] = '0';
        while (n > 0 && len < sizeof text) text[len++] = digits[--n];
    }
    void write_out() const {
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(STDOUT_FILENO, text + done, len - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
};

// "[YYYY-MM-DD hh:mm:ss] ERROR " in local time, from the clock and the
// offset noted at start-up (civil date from a day count, proleptic Gregorian).
void add_error_prefix(signal_line& line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long t = static_cast<long long>(now.tv_sec) + g_utc_offset_s.load();
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long secs = static_cast<long>(t - days * 86400);
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
    long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
    long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));

    line.add("[");
    line.add_number(year, 4);
    line.add("-");
    line.add_number(month, 2);
    line.add("-");
    line.add_number(day, 2);
    line.add(" ");
    line.add_number(secs / 3600, 2);
    line.add(":");
    line.add_number(secs / 60 % 60, 2);
    line.add(":");
    line.add_number(secs % 60, 2);
    line.add("] ERROR ");
}

void note_utc_offset() {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) g_utc_offset_s.store(local.tm_gmtoff);
}

}  // namespace

command_line_result handle_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-d") == 0) {
            set_debug_enabled(true);
            print_line("调试日志已开启");
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_usage(argv[0]);
            return command_line_result::exit_ok;
        } else {
            printf("未知参数: %s\n", arg);
            print_line("使用 -h 或 --help 查看帮助信息");
            return command_line_result::exit_error;
        }
    }
    return command_line_result::run;
}

bool load_config(const config_sources& sources) {
    server_config& cfg = config_for_startup();
    cfg = server_config{};

    const char* path = sources.local_path;
    std::optional<std::string> text = read_head(path, CONFIG_FILE_MAX);
    if (!text) {
        path = sources.system_path;
        text = read_head(path, CONFIG_FILE_MAX);
    }
    log_info("使用配置文件: %s", path);
    if (!text) return false;
    const char* json = text->c_str();

    if (std::optional<std::string> host = jr_find_section_string(json, "WEBSOCKET", "HOST")) {
        cfg.ws_host = first_bytes(*host, CONFIG_HOST_MAX);
    }
    int value = 0;
    if (jr_find_section_int(json, "WEBSOCKET", "PORT", cfg.ws_port, &value)) cfg.ws_port = value;
    if (jr_find_section_int(json, "HTTP", "PORT", cfg.http_port, &value)) cfg.http_port = value;
    cfg.ws_origins.clear();
    for (const std::string& origin : jr_find_section_strings(json, "WEBSOCKET", "ORIGINS")) {
        if (!origin.empty()) cfg.ws_origins.push_back(first_bytes(origin, CONFIG_ORIGIN_MAX));
    }
    std::optional<std::string> token = load_token(json);
    if (!token) return false;
    cfg.auth_token = std::move(*token);
    if (std::optional<int> allow = top_level_flag(*text, "ALLOW_SHELL")) {
        // Anything but true or false turns the shell off: a switch meant to
        // close it must not leave it open because of how it was spelt.
        cfg.allow_shell = *allow == 1;
        if (*allow < 0) log_error("ALLOW_SHELL 设置无效 (应为 true 或 false)，已禁用命令执行");
    }
    if (jr_find_section_int(json, "SHELL", "TIMEOUT", cfg.shell_timeout_s, &value)) {
        if (value >= 1 && value <= SHELL_TIMEOUT_MAX_S) {
            cfg.shell_timeout_s = value;
        } else {
            log_error("命令超时设置无效: %d，使用默认值: %d秒", value, cfg.shell_timeout_s);
        }
    }
    if (std::optional<std::string> mode = jr_find_section_string(json, "SERIAL", "MODE")) {
        cfg.serial_mode = first_bytes(*mode, CONFIG_MODE_MAX);
    }
    if (std::optional<std::string> port = jr_find_section_string(json, "SERIAL", "PORT")) {
        if (*port == "auto") {
            log_info("检测到串口配置为auto，开始自动检测...");
            if (std::optional<std::string> found =
                    detect_port_auto(sources.device_pattern, sources.sleep)) {
                cfg.serial_port = first_bytes(*found, CONFIG_PORT_MAX);
                log_info("自动检测到串口: %s", cfg.serial_port.c_str());
            } else {
                log_error("自动检测失败，使用默认串口: %s", cfg.serial_port.c_str());
            }
        } else if (*port == "qmodem") {
            log_info("检测到串口配置为qmodem，从qmodem配置读取...");
            if (std::optional<std::string> found =
                    detect_port_qmodem(sources.qmodem_path, sources.sleep)) {
                cfg.serial_port = first_bytes(*found, CONFIG_PORT_MAX);
                log_info("从qmodem配置读取到串口: %s", cfg.serial_port.c_str());
            } else {
                log_error("从qmodem配置读取失败，使用默认串口: %s", cfg.serial_port.c_str());
            }
        } else {
            cfg.serial_port = first_bytes(*port, CONFIG_PORT_MAX);
        }
    }
    return true;
}

void log_server_settings() {
    const server_config& cfg = config();
    log_info("服务器配置:");
    log_info("  WebSocket: %s:%d", cfg.ws_host.c_str(), cfg.ws_port);
    log_info("  HTTP: %d", cfg.http_port);
    log_info("  串口: %s (%s)", cfg.serial_port.c_str(), cfg.serial_mode.c_str());
    log_info("  访问令牌: %s", cfg.auth_token.empty() ? "未设置" : "已设置");
    log_info("  命令执行: %s", cfg.allow_shell ? "允许" : "已禁用");
}

void warn_if_unprotected() {
    const server_config& cfg = config();
    if (!cfg.auth_token.empty()) return;
    log_always(
        "WARN",
        "未设置访问令牌 (AUTH.TOKEN)：任何能连接WebSocket端口 %d 的人都可以向调制解调器发送命令%s",
        cfg.ws_port, cfg.allow_shell ? "，并以root身份执行系统命令" : "");
}

void on_stop_signal(int sig) {
    // Only the store: the main thread writes the log line when it sees it.
    if (sig == SIGINT || sig == SIGTERM) g_running.store(0);
}

void on_fault_signal(int sig) {
    if (debug_enabled()) {
        signal_line first;
        add_error_prefix(first);
        first.add("发生段错误 (信号 ");
        first.add_number(sig, 1);
        first.add(")，正在退出...\n");
        first.write_out();
        signal_line second;
        add_error_prefix(second);
        second.add("段错误可能发生在WebSocket库内部\n");
        second.write_out();
    }
    // Log lines are written straight to the descriptor and the command-line
    // texts are flushed as they are printed, so stdio holds nothing here.
    _exit(1);
}

bool server_running() {
    return g_running.load() != 0;
}

void install_signal_handlers() {
    note_utc_offset();

    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    struct sigaction fault {};
    fault.sa_handler = on_fault_signal;
    sigemptyset(&fault.sa_mask);
    // A fault inside the handler itself then gets the default action.
    fault.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &fault, nullptr);
}

void wait_for_stop_signal() {
    while (server_running()) {
        // A stop signal cuts the sleep short when it lands on this thread.
        timespec ts{STOP_POLL_S, 0};
        nanosleep(&ts, nullptr);
    }
    log_info("收到停止信号，正在关闭服务...");
}

void end_process(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
