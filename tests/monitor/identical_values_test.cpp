// The in-process memory and connection readers give exactly what the shell
// pipelines they replace give, on the same input: BusyBox's free on this
// machine, and connection-tracking tables as fixture files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "shell_readers.h"
#include "system_readers.h"
#include "test_support.h"

// The router's free is BusyBox's: the same machine's memory read by
// Debian's busybox free and by the monitor give the same figures. Memory
// moves between the two readings, so a few tries are allowed for a reading
// that does not straddle a change.
TEST(MonitorIdenticalValues, MemoryReaderMatchesBusyboxFree) {
    temp_dir dir;
    env_scope path("PATH", path_first(dir.path()));
    write_file(dir.file("free"), "#!/bin/sh\nexec busybox free \"$@\"\n");
    chmod(dir.file("free").c_str(), 0755);
    int tries = 0;
    bool same = false;
    std::string last;
    for (; tries < 20 && !same; tries++) {
        monitor_metrics ours;
        monitor_metrics theirs;
        int mine = read_memory_usage(ours);
        int busybox = shell_read_memory_usage(theirs);
        ASSERT_GT(theirs.memory_total, 0) << "busybox free printed no total";
        same = mine == busybox && ours.memory_total == theirs.memory_total &&
               ours.memory_used == theirs.memory_used;
        last = std::to_string(mine) + "% " + std::to_string(ours.memory_used) + "/" +
               std::to_string(ours.memory_total) + " MiB against " + std::to_string(busybox) +
               "% " + std::to_string(theirs.memory_used) + "/" +
               std::to_string(theirs.memory_total) + " MiB";
    }
    EXPECT_TRUE(same) << last;
}

TEST(MonitorIdenticalValues, ConnectionCountMatchesThePipeline) {
    temp_dir dir;
    const std::string table = dir.file("nf_conntrack");
    const std::string entry =
        "ipv4     2 udp      17 29 src=192.0.2.1 dst=198.51.100.7 sport=5353 dport=53 "
        "packets=1 bytes=71 [UNREPLIED] src=198.51.100.7 dst=192.0.2.1 mark=0 zone=0 use=2\n";
    std::string many;
    for (int i = 0; i < 5000; i++) many += entry;
    const std::string tables[] = {
        "", entry, entry + entry + "last entry without its line feed", many, "\n\n\n",
    };
    for (const std::string& content : tables) {
        write_file(table, content);
        EXPECT_EQ(count_conntrack_lines(table.c_str()), shell_count_connections(table.c_str()))
            << content.size();
    }
    const std::string missing = dir.file("missing");
    EXPECT_EQ(count_conntrack_lines(missing.c_str()), shell_count_connections(missing.c_str()));
    EXPECT_EQ(count_conntrack_lines(missing.c_str()), 0);
}
