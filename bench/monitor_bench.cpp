// CPU time per monitor cycle: the cycle as kestrun runs it against the same
// cycle with the memory and connection readers as the shell pipelines it
// used to start every second (two "free | grep | awk" and one "cat | wc -l").
// Everything else is the same in both: the real kernel-file readers, the
// data file written into a temporary directory; the network, the modem and
// the UCI reset are left out (no traffic, no modem here). CPU time is user +
// system of this process and every child it waited for (getrusage), in
// interleaved rounds; prints the median per cycle of each and their ratio.
//
//   monitor_bench [CYCLES_PER_ROUND [ROUNDS]]     (default 100 and 5)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "clock.h"
#include "monitor_cycle.h"
#include "shell_readers.h"

namespace {

double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

monitor_readers bench_readers(bool shell) {
    monitor_readers r = monitor_system_readers();
    if (shell) {
        r.memory = [](monitor_metrics& m) { return shell_read_memory_usage(m); };
        r.connections = [] { return shell_count_connections(CONNTRACK_PATH); };
    }
    r.network = [] { return std::string(NETWORK_UP); };
    r.storage = [] { return sms_storage_counts{}; };
    r.radio = [] { return modem_radio{}; };
    r.reset_display = [] {};
    return r;
}

struct round_result {
    double cpu_ms_per_cycle;
    double wall_ms_per_cycle;
};

round_result run_round(bool shell, int cycles, const std::string& dir) {
    const std::string data = dir + "/toastpane-data.json";
    const std::string trigger = dir + "/toastpane-trigger.json";
    monitor_paths paths;
    paths.data_file = data.c_str();
    paths.trigger_file = trigger.c_str();
    monitor_state state(bench_readers(shell), paths, false);
    FILE* quiet = fopen("/dev/null", "w");
    if (quiet != nullptr) state.log = quiet;
    monitor_metrics m;
    monitor_startup(state, m);
    const double cpu0 = cpu_seconds();
    const int64_t wall0 = monotonic_ms();
    for (int i = 0; i < cycles; i++) monitor_cycle(state, m);
    round_result r{(cpu_seconds() - cpu0) * 1000.0 / cycles,
                   static_cast<double>(monotonic_ms() - wall0) / cycles};
    if (quiet != nullptr) fclose(quiet);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (cycles <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: monitor_bench [CYCLES_PER_ROUND [ROUNDS]]\n");
        return 2;
    }
    char dir[] = "/tmp/monitor-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;

    // The values must agree before their cost is compared.
    monitor_metrics a;
    monitor_metrics b;
    const int ours_memory = read_memory_usage(a);
    const int shell_memory = shell_read_memory_usage(b);
    printf("memory: in-process %d%% %d/%d MiB, pipelines %d%% %d/%d MiB\n", ours_memory,
           a.memory_used, a.memory_total, shell_memory, b.memory_used, b.memory_total);
    printf("connections: in-process %d, pipeline %d\n", count_connections(),
           shell_count_connections(CONNTRACK_PATH));

    std::vector<double> cpu[2];
    std::vector<double> wall[2];
    for (int i = 0; i < rounds; i++) {
        for (int shell : {1, 0}) {
            round_result r = run_round(shell != 0, cycles, dir);
            cpu[shell].push_back(r.cpu_ms_per_cycle);
            wall[shell].push_back(r.wall_ms_per_cycle);
        }
    }
    const double ours = median(cpu[0]);
    const double theirs = median(cpu[1]);
    printf("cycles: %d per round, %d rounds, medians per cycle\n", cycles, rounds);
    printf("pipelines:  cpu %.3f ms  wall %.3f ms\n", theirs, median(wall[1]));
    printf("in-process: cpu %.3f ms  wall %.3f ms\n", ours, median(wall[0]));
    printf("in-process / pipelines: cpu %.3f\n", theirs > 0 ? ours / theirs : 0.0);

    std::string cleanup = std::string("rm -rf '") + dir + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
