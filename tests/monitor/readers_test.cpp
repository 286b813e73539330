// The readers of the router itself on fixture files, a made-up statvfs, the
// free stand-in's columns and the ping stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <optional>

#include "system_readers.h"
#include "test_support.h"

namespace {

std::string stat_line(uint64_t user, uint64_t idle) {
    // user nice system idle iowait irq softirq, then the fields the reader ignores.
    return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
           " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n";
}

}  // namespace

TEST(MonitorReaders, CpuUsageFromTwoSnapshots) {
    temp_dir dir;
    const std::string stat = dir.file("stat");
    cpu_counters prev;
    struct step {
        std::string content;  // empty: no file
        int usage;
        uint64_t total_after;
    };
    const step steps[] = {
        {stat_line(1000, 9000), 0, 10000},             // first reading: 0
        {stat_line(1050, 9150), 25, 10200},            // 200 more, 150 of them idle
        {stat_line(1050, 9150), 0, 10200},             // no time passed
        {"", 0, 10200},                                // unreadable: counters kept
        {"cpu 1 2 3\n", 0, 10200},                     // too few counters: as unreadable
        {stat_line(1250, 9150), 100, 10400},           // all busy
        {"cpu  1250 0 0 9150 200 0 0\n", 100, 10600},  // iowait counts as busy
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        unlink(stat.c_str());
        if (!steps[i].content.empty()) write_file(stat, steps[i].content);
        EXPECT_EQ(read_cpu_usage(prev, stat.c_str()), steps[i].usage) << "step " << i;
        EXPECT_EQ(prev.total, steps[i].total_after) << "step " << i;
    }
}

TEST(MonitorReaders, UptimeInWords) {
    const std::pair<int32_t, const char*> cases[] = {
        {59, "0分钟"},           {60, "1分钟"},       {3599, "59分钟"},
        {3600, "1小时"},         {3659, "1小时"},     {3660, "1小时1分钟"},
        {86399, "23小时59分钟"}, {86400, "1天"},      {89999, "1天"},
        {90000, "1天1小时"},     {90060, "1天1小时"}, {2 * 86400 + 7200, "2天2小时"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(uptime_text(seconds), text) << seconds;
    EXPECT_FALSE(format_uptime().empty());
}

TEST(MonitorReaders, TemperatureAndItsText) {
    temp_dir dir;
    const std::string zone = dir.file("temp");
    const std::pair<const char*, const char*> cases[] = {
        {"45000\n", "45"},   {"45500\n", "45.5"}, {"45560\n", "45.6"},
        {"-2500\n", "-2.5"}, {"hot\n", "0"},      {"", "0"},
    };
    for (const auto& [content, text] : cases) {
        write_file(zone, content);
        EXPECT_EQ(format_temperature(read_temperature(zone.c_str())), text) << content;
    }
    EXPECT_EQ(read_temperature(dir.file("missing").c_str()), 0.0F);
    EXPECT_EQ(format_temperature(80.0F), "80");
}

TEST(MonitorReaders, DiskUsageThroughStatistics) {
    struct disk_case {
        unsigned long frsize;
        fsblkcnt_t blocks, avail;
        int percent, total_mib, used_mib;
    };
    const disk_case cases[] = {
        {4096, 25600, 19200, 25, 100, 25},  // 100 MiB, a quarter used
        {4096, 25600, 0, 100, 100, 100},    // full to unprivileged users
        {1024, 3 << 20, 1 << 20, 66, 3072, 2048},
        // Beyond 4 GiB and far beyond: 64-bit throughout.
        {65536, 1ULL << 26, 1ULL << 25, 50, 1 << 22, 1 << 21},
    };
    for (const disk_case& c : cases) {
        struct statvfs st {};
        st.f_frsize = c.frsize;
        st.f_blocks = c.blocks;
        st.f_bavail = c.avail;
        monitor_metrics m;
        EXPECT_EQ(disk_usage_from(st, m), c.percent) << c.blocks;
        EXPECT_EQ(m.disk_total, c.total_mib) << c.blocks;
        EXPECT_EQ(m.disk_used, c.used_mib) << c.blocks;
    }
    // An empty or unreachable file system leaves the MiB figures alone.
    monitor_metrics m;
    m.disk_total = 7;
    m.disk_used = 3;
    struct statvfs empty {};
    EXPECT_EQ(disk_usage_from(empty, m), 0);
    EXPECT_EQ(read_disk_usage(m, "/nonexistent/root"), 0);
    EXPECT_EQ(m.disk_total, 7);
    EXPECT_EQ(m.disk_used, 3);
    EXPECT_GT(read_disk_usage(m, "/"), 0);
    EXPECT_GT(m.disk_total, 0);
}

TEST(MonitorReaders, DeviceModel) {
    temp_dir dir;
    const std::string file = dir.file("model");
    const std::string long_name(80, 'R');
    const std::pair<std::string, std::string> cases[] = {
        {"Xiaomi AX3000 \"Pro\"\nsecond line\n", "Xiaomi AX3000 \"Pro\""},
        {"No line feed", "No line feed"},
        {long_name + "\n", long_name.substr(0, 63)},
        // The character across the 63rd byte is not cut in half.
        {std::string(62, 'x') + "型号", std::string(62, 'x')},
        {"\n", ""},
        {"", "未知型号"},
    };
    for (const auto& [content, model] : cases) {
        write_file(file, content);
        EXPECT_EQ(read_device_model(file.c_str()), model) << content;
    }
    EXPECT_EQ(read_device_model(dir.file("missing").c_str()), "未知型号");
}

TEST(MonitorReaders, MemoryFromMeminfo) {
    temp_dir dir;
    const std::string file = dir.file("meminfo");
    const struct {
        const char* what;
        std::string text;
        int percent, total_mib, used_mib;  // -1: left alone
    } cases[] = {
        {"used leaves out free, buffers, cache and reclaimable slab",
         "MemTotal:         246380 kB\nMemFree:           89432 kB\nMemAvailable:     128380 kB\n"
         "Buffers:           10000 kB\nCached:            40000 kB\nSwapCached:            0 kB\n"
         "Shmem:              1284 kB\nSReclaimable:       3724 kB\nSUnreclaim:         5000 kB\n",
         41, 240, 100},
        // Totals past 32 bits of KiB; a kernel without SReclaimable.
        {"64 GiB", "MemTotal: 67108864 kB\nMemFree: 16777216 kB\nBuffers: 0 kB\nCached: 0 kB\n", 75,
         65536, 49152},
        // Lines of similar names are not taken for the ones wanted.
        {"look-alike names",
         "MemTotal: 1048576 kB\nMemFree: 524288 kB\nSwapCached: 524288 kB\n"
         "NotBuffers: 524288 kB\n",
         50, 1024, 512},
        {"more held than the total", "MemTotal: 1000 kB\nMemFree: 900 kB\nCached: 900 kB\n", 0, 0,
         0},
        {"no total", "MemFree: 1000 kB\n", 0, -1, -1},
        {"empty", "", 0, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.text);
        monitor_metrics m;
        m.memory_total = m.memory_used = -1;
        EXPECT_EQ(read_memory_usage(m, file.c_str()), c.percent);
        EXPECT_EQ(m.memory_total, c.total_mib);
        EXPECT_EQ(m.memory_used, c.used_mib);
    }
    monitor_metrics m;
    m.memory_total = 7;
    EXPECT_EQ(read_memory_usage(m, dir.file("missing").c_str()), 0);
    EXPECT_EQ(m.memory_total, 7);
}

TEST(MonitorReaders, ConntrackLinesAreCounted) {
    temp_dir dir;
    const std::string table = dir.file("nf_conntrack");
    std::string big;
    for (int i = 0; i < 20000; i++)
        big += "ipv4     2 tcp      6 431999 ESTABLISHED src=10.0.0.1\n";
    const std::pair<std::string, int> cases[] = {
        {"", 0},
        {"one line without its end", 0},
        {"a\nb\nc\n", 3},
        {big, 20000},
    };
    for (const auto& [content, lines] : cases) {
        write_file(table, content);
        EXPECT_EQ(count_conntrack_lines(table.c_str()), lines) << content.size();
    }
    EXPECT_EQ(count_conntrack_lines(dir.file("missing").c_str()), 0);
}

// The kernel's count wins where it keeps one; a count that is missing or
// unreadable leaves the table's lines to count.
TEST(MonitorReaders, ConnectionsFromTheKernelsCountElseTheTable) {
    temp_dir dir;
    const std::string count = dir.file("nf_conntrack_count");
    const std::string table = dir.file("nf_conntrack");
    write_file(table, "a\nb\nc\n");
    const std::pair<std::optional<std::string>, int> cases[] = {
        {"42\n", 42}, {"0\n", 0}, {std::nullopt, 3}, {"", 3}, {"none\n", 3}, {"-1\n", 3},
    };
    for (const auto& [content, want] : cases) {
        unlink(count.c_str());
        if (content) write_file(count, *content);
        EXPECT_EQ(count_connections(count.c_str(), table.c_str()), want) << content.value_or("-");
    }
    unlink(table.c_str());
    EXPECT_EQ(count_connections(count.c_str(), table.c_str()), 0);
}

// The resolvers are asked in their order until one answers.
TEST(MonitorReaders, NetworkAsksTheResolversInOrderUntilOneAnswers) {
    const std::vector<std::string> order = {"223.5.5.5", "114.114.114.114", "8.8.8.8", "1.1.1.1",
                                            "119.29.29.29"};
    const std::pair<std::string, size_t> cases[] = {
        {"", 5}, {"223.5.5.5", 1}, {"1.1.1.1", 4}, {"119.29.29.29", 5}};
    for (const auto& c : cases) {
        const std::string& answering = c.first;
        std::vector<std::string> seen;
        const std::string network = check_network_with([&](const char* address) {
            seen.emplace_back(address);
            return seen.back() == answering;
        });
        EXPECT_EQ(network, answering.empty() ? "未连接" : "已连接") << answering;
        EXPECT_EQ(seen, std::vector<std::string>(order.begin(),
                                                 order.begin() + static_cast<ptrdiff_t>(c.second)));
    }
}

// Where the monitor may not open a raw socket, the ping program asks: one
// ping, its wait in whole seconds, its exit status the answer.
TEST(MonitorReaders, PingProgramAnswersByItsExitStatus) {
    temp_dir dir;
    env_scope path("PATH", path_first(MT_SYSTEM_STANDINS_DIR));
    env_scope log("PING_LOG", dir.file("pings"));
    env_scope up("PING_REACHABLE", "114.114.114.114");
    EXPECT_FALSE(ping_program_answers("223.5.5.5", 3000));
    EXPECT_TRUE(ping_program_answers("114.114.114.114", 2500));
    EXPECT_EQ(read_file(dir.file("pings")), "-c 1 -W 3 223.5.5.5\n-c 1 -W 3 114.114.114.114\n");

    env_scope nothing("PATH", dir.path());  // no ping to run
    EXPECT_FALSE(ping_program_answers("114.114.114.114", 3000));
}
