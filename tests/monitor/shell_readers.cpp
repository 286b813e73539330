#include "shell_readers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process.h"

namespace {

// The first line of a pipeline's output; false when it cannot be started.
bool first_output_line(const std::string& command, char* line, int size) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    line[0] = '\0';
    if (fgets(line, size, pipe) == nullptr) line[0] = '\0';
    pclose(pipe);
    return true;
}

}  // namespace

int shell_read_memory_usage(monitor_metrics& m) {
    unsigned long total = 0;
    unsigned long used = 0;
    char line[256];
    if (!first_output_line("free | grep Mem | awk '{print $2}'", line, sizeof line)) return 0;
    sscanf(line, "%lu", &total);
    if (!first_output_line("free | grep Mem | awk '{print $3}'", line, sizeof line)) return 0;
    sscanf(line, "%lu", &used);
    if (total == 0) return 0;
    m.memory_total = static_cast<int>(total >> 10);
    m.memory_used = static_cast<int>(used >> 10);
    return static_cast<int>(used * 100 / total);
}

int shell_count_connections(const char* path) {
    char line[64];
    if (!first_output_line("cat " + shell_quote(path) + " | wc -l", line, sizeof line)) return 0;
    return atoi(line);
}
