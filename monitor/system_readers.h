// The monitor's readers of the router itself: CPU, memory, temperature, disk,
// uptime, connection-tracking load, network reachability and the board's
// model. None fails: what cannot be read becomes 0, an empty text or a fixed
// word, and the cycle goes on. Every fixed path is a parameter whose default
// is the router's own file; texts come back as owned strings.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "monitor_metrics.h"

constexpr const char* PROC_STAT_PATH = "/proc/stat";
constexpr const char* PROC_MEMINFO_PATH = "/proc/meminfo";
constexpr const char* THERMAL_ZONE0_PATH = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char* CONNTRACK_PATH = "/proc/net/nf_conntrack";
constexpr const char* CONNTRACK_COUNT_PATH = "/proc/sys/net/netfilter/nf_conntrack_count";
constexpr const char* DEVICE_MODEL_PATH = "/tmp/sysinfo/model";
constexpr const char* DISK_ROOT_PATH = "/";

constexpr size_t PROC_STAT_LINE_MAX = 255;
constexpr size_t PROC_MEMINFO_MAX = 8192;  // bytes of /proc/meminfo looked at
// How long one address has to answer. The ping program waits up to its own
// -W for the answer; its deadline, PING_TIMEOUT_EXTRA_MS more, only catches
// a ping that hangs beyond that.
constexpr int PING_WAIT_S = 3;
constexpr int PING_TIMEOUT_EXTRA_MS = 2000;

constexpr const char* NETWORK_UP = "已连接";
constexpr const char* NETWORK_DOWN = "未连接";
constexpr const char* UPTIME_UNKNOWN = "未知";
constexpr const char* MODEL_UNKNOWN = "未知型号";

// The counters of the previous CPU reading; both 0 before the first.
struct cpu_counters {
    uint64_t total = 0;
    uint64_t idle = 0;
};

// Busy share of all CPU time since the previous reading, percent (iowait
// counts as busy). 0 for the first reading and when no time has passed; 0
// with prev unchanged when the first line of stat_path cannot be read.
int read_cpu_usage(cpu_counters& prev, const char* stat_path = PROC_STAT_PATH);

// Memory in use, percent, with the total and "used" that the router's
// BusyBox `free` prints, read from the kernel's file instead of starting a
// process every second: used = MemTotal - MemFree - Buffers - (Cached +
// SReclaimable), all in KiB (never below 0); memory_total and memory_used
// get MiB. 0 with both left alone when the file cannot be read or has no total.
int read_memory_usage(monitor_metrics& m, const char* meminfo_path = PROC_MEMINFO_PATH);
// The same from the file's text as given.
int memory_usage_from_meminfo(std::string_view meminfo, monitor_metrics& m);

// Thermal zone 0 in degrees Celsius; 0 when the file cannot be read.
float read_temperature(const char* path = THERMAL_ZONE0_PATH);
// "45" for a whole value, else one decimal: "45.6".
std::string format_temperature(float celsius);

// The root file system in use, percent; disk_total and disk_used get MiB.
// 0 with both left alone when the file system cannot be asked or is empty.
int read_disk_usage(monitor_metrics& m, const char* path = DISK_ROOT_PATH);
// The same from statistics already taken.
int disk_usage_from(const struct statvfs& st, monitor_metrics& m);

// Uptime in words ("5分钟", "2小时", "2小时5分钟", "3天", "3天2小时"), or
// "未知" when the system cannot tell.
std::string format_uptime();
std::string uptime_text(int32_t seconds);

// Entries of the connection-tracking table: the kernel's own count
// (count_path) where it keeps one, else the table's lines counted
// (table_path); 0 when neither can be read. Reading the table makes the
// kernel walk and print every entry, and its whole hash table even when
// empty, every second; the count is one number.
int count_connections(const char* count_path = CONNTRACK_COUNT_PATH,
                      const char* table_path = CONNTRACK_PATH);
// Lines of the connection-tracking table; 0 when it is missing.
int count_conntrack_lines(const char* table_path = CONNTRACK_PATH);

// Asks one address whether it answers.
using network_probe = std::function<bool(const char* address)>;
// Asks the public resolvers one after another, in their fixed order, until
// one answers: "已连接" at the first answer, else "未连接".
std::string check_network_with(const network_probe& answers);
// The same with one ICMP echo request per address, each waiting up to
// wait_ms for its reply: sent by the monitor itself (icmp_echo.h), or by
// the ping program where this process may not open a raw socket.
std::string check_network(int wait_ms = PING_WAIT_S * 1000);
// Runs the ping program once for address ("ping -c 1 -W <seconds>"), the
// seconds wait_ms rounded up: true when it exits 0.
bool ping_program_answers(const char* address, int wait_ms);

// The first line of the board's model file, at most 63 bytes; "未知型号"
// when there is none.
std::string read_device_model(const char* path = DEVICE_MODEL_PATH);
