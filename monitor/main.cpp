// kestrun, the system monitor: no options, no configuration; it runs until
// a signal stops it.
#include "clock.h"
#include "monitor_cycle.h"

int main() {
    monitor_state state(monitor_system_readers());
    monitor_metrics metrics;
    monitor_startup(state, metrics);
    for (;;) {
        monitor_cycle(state, metrics);
        sleep_ms(MONITOR_CYCLE_PAUSE_MS);
    }
}
