// The memory and connection readers the way the monitor first ran them: shell
// pipelines through popen, every cycle. Kept as the reference that the
// in-process readers must match value for value, and as the benchmark's peer.
#pragma once

#include "monitor_metrics.h"

// "free | grep Mem | awk '{print $2}'" and the same with $3, each parsed as
// "%lu" from its first line; fills memory_total and memory_used as the
// monitor's reader does and returns the percentage.
int shell_read_memory_usage(monitor_metrics& m);

// "cat <path> | wc -l", the first line's value.
int shell_count_connections(const char* path);
