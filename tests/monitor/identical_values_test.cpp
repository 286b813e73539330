// The in-process memory and connection readers give exactly what the shell
// pipelines they replace give, on the same input: the free stand-in printing
// chosen columns, and connection-tracking tables as fixture files.
#include <gtest/gtest.h>

#include "shell_readers.h"
#include "system_readers.h"
#include "test_support.h"

TEST(MonitorIdenticalValues, MemoryReaderMatchesThePipelines) {
    temp_dir dir;
    env_scope path("PATH", path_first(MT_SYSTEM_STANDINS_DIR));
    const std::string output = dir.file("free-output");
    const char* const outputs[] = {
        // procps
        "               total        used        free      shared  buff/cache   available\n"
        "Mem:          246380      103224       89432        1284       53724      128380\n"
        "Swap:              0           0           0\n",
        // BusyBox before 1.26, with the buffers line
        "             total       used       free     shared    buffers     cached\n"
        "Mem:        126652      60324      66328          0       3244      23740\n"
        "-/+ buffers/cache:      33340      93312\n"
        "Swap:            0          0          0\n",
        // Tabs, and more memory than 32 bits of KiB
        "\ttotal\tused\nMem:\t17179869184\t8589934592\n",
        // Used above total (a platform's own idea of used)
        "Mem: 1000 1500 0\n",
        // Two lines that mention Mem: the first counts
        "HighMem: 2048 1024\nMem: 4096 1024\n",
        // A Mem line without numbers, one without used, none at all, nothing
        "Mem: total used\n",
        "Mem: 524288\n",
        "              total        used\nSwap: 0 0 0\n",
        "",
    };
    for (const char* text : outputs) {
        write_file(output, text);
        env_scope chosen("FREE_OUTPUT", output);
        for (int start : {0, 77}) {  // fields left alone must stay alike too
            monitor_metrics ours;
            monitor_metrics theirs;
            ours.memory_total = theirs.memory_total = start;
            ours.memory_used = theirs.memory_used = start;
            EXPECT_EQ(read_memory_usage(ours), shell_read_memory_usage(theirs)) << text;
            EXPECT_EQ(ours.memory_total, theirs.memory_total) << text;
            EXPECT_EQ(ours.memory_used, theirs.memory_used) << text;
        }
    }
    // The fixed columns give a real figure, so the comparison above is not
    // only of zeros.
    monitor_metrics m;
    EXPECT_EQ(shell_read_memory_usage(m), 41);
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
        EXPECT_EQ(count_connections(table.c_str()), shell_count_connections(table.c_str()))
            << content.size();
    }
    const std::string missing = dir.file("missing");
    EXPECT_EQ(count_connections(missing.c_str()), shell_count_connections(missing.c_str()));
    EXPECT_EQ(count_connections(missing.c_str()), 0);
}
