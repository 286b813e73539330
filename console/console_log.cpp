#include "console_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

std::atomic<bool> g_debug{false};

// Longest line written in one piece; a longer message goes out in a heap buffer.
constexpr size_t kLogLineStack = 1024;

__attribute__((format(printf, 3, 0))) void log_line(int fd, const char* level, const char* format,
                                                    va_list args) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char prefix[64];
    int plen =
        snprintf(prefix, sizeof prefix, "[%04d-%02d-%02d %02d:%02d:%02d] %s ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, level);
    va_list copy;
    va_copy(copy, args);
    int mlen = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (plen < 0 || mlen < 0) return;

    size_t total = static_cast<size_t>(plen) + static_cast<size_t>(mlen) + 1;
    char small[kLogLineStack];
    std::vector<char> big;
    char* line = small;
    if (total + 1 > sizeof small) {
        big.resize(total + 1);
        line = big.data();
    }
    memcpy(line, prefix, static_cast<size_t>(plen));
    vsnprintf(line + plen, static_cast<size_t>(mlen) + 1, format, args);
    line[total - 1] = '\n';
    // The stream may be a pipe or a file: write the whole line, past short writes.
    fflush(fd == STDOUT_FILENO ? stdout : stderr);
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd, line + done, total - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void set_debug_enabled(bool on) {
    g_debug.store(on, std::memory_order_relaxed);
}
bool debug_enabled() {
    return g_debug.load(std::memory_order_relaxed);
}

void log_info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (debug_enabled()) log_line(STDOUT_FILENO, "INFO", format, args);
    va_end(args);
}

void log_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (debug_enabled()) log_line(STDOUT_FILENO, "ERROR", format, args);
    va_end(args);
}

void log_always(const char* level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_line(STDERR_FILENO, level, format, args);
    va_end(args);
}
