#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "clock.h"
#include "console_log.h"

namespace {

// Cleared by the stop handler, read by every wait.
std::atomic<int> g_running{1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores into it");
// Set until the servers serve: a stop then ends the process in the handler.
std::atomic<int> g_starting{1};
// The wake pipe's ends; -1 until the handlers are installed.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
// Without a wake pipe, how often a wait looks at the running flag.
constexpr long STOP_CHECK_MS = 100;

// The local time's offset from UTC at start-up, so the handlers can stamp
// their lines without calling anything that is unsafe in a handler.
std::atomic<long> g_utc_offset_s{0};
static_assert(std::atomic<long>::is_always_lock_free, "a signal handler reads it");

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

// "[YYYY-MM-DD hh:mm:ss] <level> " in local time, from the clock and the
// offset noted at start-up (civil date from a day count, proleptic Gregorian).
void add_prefix(signal_line& line, const char* level) {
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
    line.add("] ");
    line.add(level);
    line.add(" ");
}

void note_utc_offset() {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) g_utc_offset_s.store(local.tm_gmtoff);
}

}  // namespace

void on_stop_signal(int sig) {
    if (sig != SIGINT && sig != SIGTERM) return;
    if (g_starting.load() != 0) {
        // Nothing serves yet and nothing needs closing: whatever start-up
        // waits for (a file that blocks, a slow disk), the stop is now. The
        // lines main would write are written here, by async-signal-safe means.
        if (debug_enabled()) {
            signal_line stopping;
            add_prefix(stopping, "INFO");
            stopping.add("收到停止信号，正在关闭服务...\n");
            stopping.write_out();
            signal_line stopped;
            add_prefix(stopped, "INFO");
            stopped.add("服务器已停止\n");
            stopped.write_out();
        }
        _exit(0);
    }
    // The store and a byte that wakes every wait; main writes the log line.
    g_running.store(0);
    int fd = g_wake_write.load();
    if (fd >= 0) {
        int saved = errno;
        ssize_t ignored = write(fd, "x", 1);
        (void)ignored;
        errno = saved;
    }
}

void on_fault_signal(int sig) {
    if (debug_enabled()) {
        signal_line first;
        add_prefix(first, "ERROR");
        first.add("发生段错误 (信号 ");
        first.add_number(sig, 1);
        first.add(")，正在退出...\n");
        first.write_out();
        signal_line second;
        add_prefix(second, "ERROR");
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
    // The wake pipe: the handler writes one byte and leaves it there, so
    // every wait, now or later, sees it. Without one, waits fall back to
    // their own time-outs.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wake_read.store(fds[0]);
        g_wake_write.store(fds[1]);
    }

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

void mark_serving() {
    g_starting.store(0);
}

bool wait_for_stop_ms(long ms) {
    const int64_t deadline = monotonic_ms() + ms;
    for (;;) {
        if (!server_running()) return true;
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        const int fd = g_wake_read.load();
        if (fd < 0) {
            sleep_ms(left < STOP_CHECK_MS ? left : STOP_CHECK_MS);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

bool wait_for_stop_signal(bool (*failed)()) {
    while (!wait_for_stop_ms(STOP_POLL_S * 1000L)) {
        if (failed && failed()) return false;
    }
    log_info("收到停止信号，正在关闭服务...");
    return true;
}

void end_process(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
