#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_log.h"
#include "json_reader.h"
#include "server_config.h"
#include "text_file.h"
#include "unique_fd.h"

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

// The first line of a file, without its line end; nothing when it cannot be
// read. Read no further than far past any token: what follows cannot make
// it valid again.
std::optional<std::string> token_file_line(const char* path) {
    std::optional<std::string> head = read_head(path, CONFIG_TOKEN_MAX * 4 + 1);
    if (!head) return std::nullopt;
    return std::string(first_line(std::string_view(*head)));
}

// The members a configuration file may hold: each section with its own
// members, and the plain values at the top level. Anything else gets one
// warning line, so that a mis-spelt or mis-cased name is seen.
struct known_section {
    const char* name;
    std::vector<const char*> members;
};
const known_section KNOWN_SECTIONS[] = {
    {"WEBSOCKET", {"HOST", "PORT", "ORIGINS"}},
    {"HTTP", {"HOST", "PORT", "ROOT"}},
    {"SERIAL", {"PORT", "MODE"}},
    {"SHELL", {"TIMEOUT"}},
    {"AUTH", {"TOKEN", "TOKEN_FILE"}},
};
const char* const KNOWN_VALUES[] = {"ALLOW_SHELL"};

// A parsed configuration file and where it came from, for the lookups and
// their error lines.
struct config_file {
    const char* path;
    jr_document doc;

    // The direct member named key of the object token at index object.
    const jr_token* member(size_t object, const char* key) const {
        for (size_t m = doc.tokens[object].first_child; m != 0; m = doc.tokens[m].next_sibling) {
            if (jr_key(doc, doc.tokens[m]) == key) return &doc.tokens[m];
        }
        return nullptr;
    }
    // A top-level section, when it is present and an object.
    std::optional<size_t> section(const char* name) const {
        const jr_token* t = member(0, name);
        if (t == nullptr || t->type != JR_OBJECT) return std::nullopt;
        return static_cast<size_t>(t - doc.tokens.data());
    }
    const jr_token* value(const char* section_name, const char* key) const {
        std::optional<size_t> s = section(section_name);
        return s ? member(*s, key) : nullptr;
    }
    std::optional<std::string> string(const char* section_name, const char* key) const {
        const jr_token* t = value(section_name, key);
        if (t == nullptr || (t->type != JR_STRING && t->type != JR_PRIMITIVE)) return std::nullopt;
        return jr_string(doc, *t);
    }
    std::optional<int> number(const char* section_name, const char* key) const {
        const jr_token* t = value(section_name, key);
        if (t == nullptr || t->type != JR_PRIMITIVE) return std::nullopt;
        return jr_int(doc, *t);
    }
    // "what at line:column" for a member's value, for an error line.
    void error_at(const jr_token& t, const char* what) const {
        size_t line = 0, column = 0;
        size_t offset = t.key_length > 0 ? t.key_start - 1 : t.start;
        jr_position(doc.text, offset, &line, &column);
        log_always("ERROR", "配置文件 %s 第%zu行第%zu列: %s", path, line, column, what);
    }
};

const known_section* find_section(const std::string& name) {
    for (const known_section& s : KNOWN_SECTIONS) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// One warning line for each member nobody reads; false (after an error line)
// for a name given twice in the same object, since which of the two counts
// would then depend on the reader.
bool check_members(const config_file& file) {
    const jr_document& doc = file.doc;
    std::vector<std::string> seen;
    for (size_t m = doc.tokens[0].first_child; m != 0; m = doc.tokens[m].next_sibling) {
        std::string name = jr_key(doc, doc.tokens[m]);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            file.error_at(doc.tokens[m], ("重复的配置项: " + name).c_str());
            return false;
        }
        seen.push_back(name);
        const known_section* known = find_section(name);
        bool plain = std::any_of(std::begin(KNOWN_VALUES), std::end(KNOWN_VALUES),
                                 [&](const char* v) { return name == v; });
        if (known == nullptr && !plain) {
            log_always("WARN", "未知的配置项，已忽略: %s", name.c_str());
            continue;
        }
        if (known == nullptr || doc.tokens[m].type != JR_OBJECT) continue;
        std::vector<std::string> inner;
        for (size_t k = doc.tokens[m].first_child; k != 0; k = doc.tokens[k].next_sibling) {
            std::string key = jr_key(doc, doc.tokens[k]);
            if (std::find(inner.begin(), inner.end(), key) != inner.end()) {
                file.error_at(doc.tokens[k], ("重复的配置项: " + name + "." + key).c_str());
                return false;
            }
            inner.push_back(key);
            if (std::none_of(known->members.begin(), known->members.end(),
                             [&](const char* v) { return key == v; })) {
                log_always("WARN", "未知的配置项，已忽略: %s.%s", name.c_str(), key.c_str());
            }
        }
    }
    return true;
}

// The access token from "AUTH": "TOKEN", else the first line of the file
// named by "TOKEN_FILE". Empty when there is no "AUTH"; nothing (after an
// error line) when "AUTH" is there but yields no usable token: whoever wrote
// it meant the console to be closed.
std::optional<std::string> load_token(const config_file& file) {
    const jr_token* auth = file.member(0, "AUTH");
    if (auth == nullptr) return std::string();
    if (auth->type != JR_OBJECT) {
        file.error_at(*auth, "AUTH 应为对象");
        return std::nullopt;
    }
    const jr_token* token = file.value("AUTH", "TOKEN");
    const jr_token* token_file = file.value("AUTH", "TOKEN_FILE");
    for (const jr_token* t : {token, token_file}) {
        if (t != nullptr && t->type != JR_STRING) {
            file.error_at(*t, t == token ? "AUTH.TOKEN 应为字符串" : "AUTH.TOKEN_FILE 应为字符串");
            return std::nullopt;
        }
    }
    std::string value = token != nullptr ? trim_blanks(jr_string(file.doc, *token)) : "";
    if (!value.empty()) {
        if (token_file != nullptr) {
            log_always("WARN", "AUTH.TOKEN 已设置，忽略 AUTH.TOKEN_FILE: %s",
                       jr_string(file.doc, *token_file).c_str());
        }
    } else if (token_file != nullptr) {
        std::string path = jr_string(file.doc, *token_file);
        std::optional<std::string> line = token_file_line(path.c_str());
        if (!line) {
            log_always("ERROR", "无法读取访问令牌文件: %s", path.c_str());
            return std::nullopt;
        }
        value = trim_blanks(*line);
        if (value.empty()) {
            log_always("ERROR", "访问令牌文件的第一行为空: %s", path.c_str());
            return std::nullopt;
        }
    } else {
        file.error_at(*auth, "AUTH 未给出访问令牌 (TOKEN 或 TOKEN_FILE)");
        return std::nullopt;
    }
    if (value.size() > CONFIG_TOKEN_MAX) {
        log_always("ERROR", "访问令牌过长 (最多 %zu 字节)", CONFIG_TOKEN_MAX);
        return std::nullopt;
    }
    return value;
}

// "ALLOW_SHELL" at the top level: true or false, true when missing; nothing
// (after an error line) for a value of any other kind, since a switch meant
// to close the shell must not leave it open because of how it was spelt.
std::optional<bool> load_allow_shell(const config_file& file) {
    const jr_token* t = file.member(0, "ALLOW_SHELL");
    if (t == nullptr) return true;
    if (jr_is_word(file.doc, *t, "true")) return true;
    if (jr_is_word(file.doc, *t, "false")) return false;
    file.error_at(*t, "ALLOW_SHELL 应为 true 或 false");
    return std::nullopt;
}

// The whole file, at most CONFIG_FILE_MAX bytes; nothing (after an error
// line) when it is larger or cannot be read to its end.
std::optional<std::string> read_config_text(int fd, const char* path) {
    int error = 0;
    std::optional<std::string> text = read_whole(fd, CONFIG_FILE_MAX, &error);
    if (text) return text;
    if (error == EFBIG) {
        log_always("ERROR", "配置文件 %s 过大 (最多 %zu 字节)", path, CONFIG_FILE_MAX);
    } else {
        log_always("ERROR", "无法读取配置文件 %s: %s", path, strerror(error));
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
    unique_fd f(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!f) {
        path = sources.system_path;
        f.reset(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    }
    log_info("使用配置文件: %s", path);
    if (!f) return false;

    // Read to the end rather than trusting a size found by seeking: the
    // text is whatever the file holds when it is read. A file that is there
    // but cannot be read completely stops the server: starting on the
    // defaults would drop whatever it says about access.
    std::optional<std::string> text = read_config_text(f.get(), path);
    f.reset();
    if (!text) return false;
    config_file file{path, {}};
    jr_error error;
    if (!jr_parse_document(std::move(*text), &file.doc, &error)) {
        log_always("ERROR", "配置文件 %s 第%zu行第%zu列: %s", path, error.line, error.column,
                   error.what);
        return false;
    }
    if (file.doc.tokens[0].type != JR_OBJECT) {
        log_always("ERROR", "配置文件 %s 第1行第1列: 应为JSON对象", path);
        return false;
    }
    if (!check_members(file)) return false;

    std::optional<std::string> token = load_token(file);
    if (!token) return false;
    cfg.auth_token = std::move(*token);
    std::optional<bool> allow = load_allow_shell(file);
    if (!allow) return false;
    cfg.allow_shell = *allow;

    if (std::optional<std::string> host = file.string("WEBSOCKET", "HOST")) {
        cfg.ws_host = first_bytes(*host, CONFIG_HOST_MAX);
    }
    if (std::optional<int> port = file.number("WEBSOCKET", "PORT")) cfg.ws_port = *port;
    if (std::optional<std::string> host = file.string("HTTP", "HOST")) {
        cfg.http_host = first_bytes(*host, CONFIG_HOST_MAX);
    }
    if (std::optional<int> port = file.number("HTTP", "PORT")) cfg.http_port = *port;
    if (std::optional<std::string> root = file.string("HTTP", "ROOT")) {
        if (!root->empty()) cfg.http_root = *root;
    }
    if (const jr_token* origins = file.value("WEBSOCKET", "ORIGINS");
        origins != nullptr && origins->type == JR_ARRAY) {
        for (size_t e = origins->first_child; e != 0; e = file.doc.tokens[e].next_sibling) {
            const jr_token& t = file.doc.tokens[e];
            if (t.type != JR_STRING) continue;
            std::string origin = jr_string(file.doc, t);
            if (!origin.empty()) cfg.ws_origins.push_back(first_bytes(origin, CONFIG_ORIGIN_MAX));
        }
    }
    if (std::optional<int> timeout = file.number("SHELL", "TIMEOUT")) {
        if (*timeout >= 1 && *timeout <= SHELL_TIMEOUT_MAX_S) {
            cfg.shell_timeout_s = *timeout;
        } else {
            log_error("命令超时设置无效: %d，使用默认值: %d秒", *timeout, cfg.shell_timeout_s);
        }
    }
    if (std::optional<std::string> mode = file.string("SERIAL", "MODE")) {
        cfg.serial_mode = first_bytes(*mode, CONFIG_MODE_MAX);
    }
    if (std::optional<std::string> port = file.string("SERIAL", "PORT")) {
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

bool wait_for_stop_signal(bool (*failed)()) {
    while (server_running()) {
        if (failed && failed()) return false;
        // A stop signal cuts the sleep short when it lands on this thread.
        timespec ts{STOP_POLL_S, 0};
        nanosleep(&ts, nullptr);
    }
    log_info("收到停止信号，正在关闭服务...");
    return true;
}

void end_process(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
