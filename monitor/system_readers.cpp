#include "system_readers.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>

#include "icmp_echo.h"
#include "process.h"
#include "text_fields.h"
#include "text_file.h"
#include "unique_fd.h"
#include "utf8.h"

namespace {

constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerDay = 86400;
constexpr size_t kTemperatureMax = 32;  // bytes of the thermal file looked at
constexpr size_t kConntrackChunk = 8192;
constexpr size_t kConntrackCountMax = 32;  // bytes of the kernel's count looked at
constexpr size_t kModelReadMax = METRICS_MODEL_MAX + 4;

// The public resolvers, tried in this order.
constexpr const char* kResolvers[] = {"223.5.5.5", "114.114.114.114", "8.8.8.8", "1.1.1.1",
                                      "119.29.29.29"};

// A field read the way "%lu" reads it; 0 when it does not start a number.
unsigned long field_number(std::string_view line, int n) {
    std::string text(nth_field(line, n));
    unsigned long value = 0;
    if (sscanf(text.c_str(), "%lu", &value) != 1) return 0;
    return value;
}

}  // namespace

int read_cpu_usage(cpu_counters& prev, const char* stat_path) {
    std::optional<std::string> head = read_head(stat_path, PROC_STAT_LINE_MAX);
    if (!head || head->empty()) return 0;
    std::string line(first_line(*head));
    uint64_t v[7] = {};
    // A line without the seven counters is as unreadable as a missing file:
    // taking it would compare against made-up counters.
    if (sscanf(line.c_str(),
               "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
               " %" SCNu64,
               &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7) {
        return 0;
    }
    uint64_t total = 0;
    for (uint64_t x : v) total += x;
    const uint64_t idle = v[3];
    int usage = 0;
    if (prev.total != 0 && total != prev.total) {
        // Unsigned throughout: prev.idle - idle wraps and the added delta
        // brings it back, exactly as busy / all.
        uint64_t delta = total - prev.total;
        usage = static_cast<int>((prev.idle - idle + delta) * 100 / delta);
    }
    prev.total = total;
    prev.idle = idle;
    return usage;
}

int memory_usage_from_meminfo(std::string_view meminfo, monitor_metrics& m) {
    // "Name:   12345 kB" lines; a name that is missing counts as 0.
    auto kib = [meminfo](std::string_view name) -> uint64_t {
        for (std::string_view rest = meminfo; !rest.empty();) {
            std::string_view line = first_line(rest);
            rest.remove_prefix(line.size() < rest.size() ? line.size() + 1 : rest.size());
            if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
                line[name.size()] == ':') {
                return field_number(line, 2);
            }
        }
        return 0;
    };
    const uint64_t total = kib("MemTotal");
    if (total == 0) return 0;
    // What BusyBox counts as cache includes the slab the kernel can reclaim.
    const uint64_t held = kib("MemFree") + kib("Buffers") + kib("Cached") + kib("SReclaimable");
    const uint64_t used = held < total ? total - held : 0;
    m.memory_total = static_cast<int>(total >> 10);
    m.memory_used = static_cast<int>(used >> 10);
    return static_cast<int>(used * 100 / total);
}

int read_memory_usage(monitor_metrics& m, const char* meminfo_path) {
    std::optional<std::string> text = read_head(meminfo_path, PROC_MEMINFO_MAX);
    if (!text) return 0;
    return memory_usage_from_meminfo(*text, m);
}

float read_temperature(const char* path) {
    std::optional<std::string> text = read_head(path, kTemperatureMax);
    int millidegrees = 0;
    if (!text || sscanf(text->c_str(), "%d", &millidegrees) != 1) millidegrees = 0;
    return static_cast<float>(millidegrees / 1000.0);
}

std::string format_temperature(float celsius) {
    char buf[16];
    if (celsius == std::trunc(celsius)) {
        snprintf(buf, sizeof buf, "%d", static_cast<int>(celsius));
    } else {
        snprintf(buf, sizeof buf, "%.1f", celsius);
    }
    return buf;
}

int disk_usage_from(const struct statvfs& st, monitor_metrics& m) {
    uint64_t total = uint64_t{st.f_frsize} * st.f_blocks;
    if (total == 0) return 0;
    uint64_t used = total - uint64_t{st.f_frsize} * st.f_bavail;
    m.disk_total = static_cast<int>(total >> 20);
    m.disk_used = static_cast<int>(used >> 20);
    return static_cast<int>(used * 100 / total);
}

int read_disk_usage(monitor_metrics& m, const char* path) {
    struct statvfs st {};
    if (statvfs(path, &st) != 0) return 0;
    return disk_usage_from(st, m);
}

std::string uptime_text(int32_t s) {
    const int d = s / kSecondsPerDay;
    const int h = (s % kSecondsPerDay) / kSecondsPerHour;
    const int m = (s % kSecondsPerHour) / kSecondsPerMinute;
    char buf[64];
    if (s < kSecondsPerHour) {
        snprintf(buf, sizeof buf, "%d分钟", m);
    } else if (s < kSecondsPerDay) {
        if (s % kSecondsPerHour < kSecondsPerMinute) {
            snprintf(buf, sizeof buf, "%d小时", h);
        } else {
            snprintf(buf, sizeof buf, "%d小时%d分钟", h, m);
        }
    } else if (s % kSecondsPerDay < kSecondsPerHour) {
        snprintf(buf, sizeof buf, "%d天", d);
    } else {
        snprintf(buf, sizeof buf, "%d天%d小时", d, h);
    }
    return buf;
}

std::string format_uptime() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return UPTIME_UNKNOWN;
    return uptime_text(static_cast<int32_t>(info.uptime));
}

int count_connections(const char* count_path, const char* table_path) {
    std::optional<std::string> text = read_head(count_path, kConntrackCountMax);
    int count = 0;
    if (text && sscanf(text->c_str(), "%d", &count) == 1 && count >= 0) return count;
    return count_conntrack_lines(table_path);
}

int count_conntrack_lines(const char* table_path) {
    unique_fd fd(open(table_path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    // The table can hold tens of thousands of entries: count line feeds
    // chunk by chunk, as wc -l does, without keeping the text.
    char chunk[kConntrackChunk];
    long lines = 0;
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines += std::count(chunk, chunk + n, '\n');
    }
    return static_cast<int>(lines);
}

std::string check_network_with(const network_probe& answers) {
    for (const char* address : kResolvers) {
        if (answers(address)) return NETWORK_UP;
    }
    return NETWORK_DOWN;
}

bool ping_program_answers(const char* address, int wait_ms) {
    const int wait_s = std::max(1, (wait_ms + 999) / 1000);
    std::optional<child_output> out =
        child_run({"ping", "-c", "1", "-W", std::to_string(wait_s), address}, child_stderr::discard,
                  0, wait_s * 1000 + PING_TIMEOUT_EXTRA_MS);
    return out && !out->timed_out && WIFEXITED(out->status) && WEXITSTATUS(out->status) == 0;
}

std::string check_network(int wait_ms) {
    // One socket for the round; a process per address only where there is none.
    unique_fd icmp = icmp_echo_socket();
    uint16_t sequence = 0;
    return check_network_with([&](const char* address) {
        if (!icmp) return ping_program_answers(address, wait_ms);
        return icmp_echo(icmp.get(), address, ++sequence, wait_ms);
    });
}

std::string read_device_model(const char* path) {
    // A few bytes past the capacity, so that the cut can see whether the
    // last character is whole.
    std::optional<std::string> head = read_head(path, kModelReadMax);
    if (!head || head->empty()) return MODEL_UNKNOWN;
    std::string model(first_line(*head));
    utf8_cut(model, METRICS_MODEL_MAX);
    return model;
}
