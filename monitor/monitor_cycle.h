// kestrun's start-up and its one-second cycle: the readers fill the metrics,
// the alert rules judge them, the data file is rewritten, and on new
// messages or a new alert the overlay is switched back on and the trigger
// file written. Nothing that can block runs on the cycle itself: the network
// check (every 10th cycle), the storage query through the modem tool (every
// 30th), the modem information (every 600th) and the UCI reset before a
// notice run on a worker thread. The cycle keeps showing their last results
// until new ones are ready, and a notice is written once its reset is done.
// Readers are replaceable functions so that tests can drive the cycle with
// made-up values.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "alerts.h"
#include "background.h"
#include "modem_manager.h"
#include "monitor_metrics.h"
#include "overlay_files.h"
#include "system_readers.h"

constexpr int NETWORK_CHECK_CYCLES = 10;  // the network is checked every 10th cycle
constexpr int STORAGE_READ_CYCLES = 30;   // the message storage every 30th
constexpr int RADIO_READ_CYCLES = 600;    // the modem information every 600th
constexpr int MONITOR_CYCLE_PAUSE_MS = 1000;

// Every fixed path of the monitor, defaulting to the router's own.
struct monitor_paths {
    const char* proc_stat = PROC_STAT_PATH;
    const char* meminfo = PROC_MEMINFO_PATH;
    const char* thermal = THERMAL_ZONE0_PATH;
    const char* conntrack_count = CONNTRACK_COUNT_PATH;
    const char* conntrack = CONNTRACK_PATH;
    const char* model = DEVICE_MODEL_PATH;
    const char* disk_root = DISK_ROOT_PATH;
    modem_manager_paths modem;
    const char* data_file = OVERLAY_DATA_PATH;
    const char* trigger_file = OVERLAY_TRIGGER_PATH;
};

struct monitor_readers {
    std::function<int()> cpu;
    std::function<int(monitor_metrics&)> memory;  // also fills memory_total, memory_used
    std::function<float()> temperature;
    std::function<int(monitor_metrics&)> disk;  // also fills disk_total, disk_used
    std::function<std::string()> uptime;
    std::function<int()> connections;
    std::function<std::string()> network;         // slow: runs on the worker
    std::function<sms_storage_counts()> storage;  // slow: runs on the worker
    std::function<modem_radio()> radio;           // slow: runs on the worker
    std::function<std::string()> device_model;
    std::function<void()> reset_display;  // slow: runs on the worker
    std::function<time_t()> clock;
};

// The real readers at the given paths.
monitor_readers monitor_system_readers(const monitor_paths& paths = {});

struct monitor_state {
    // threaded false runs the slow readers inside the cycle that starts them.
    monitor_state(monitor_readers r, const monitor_paths& paths = {}, bool threaded = true);

    monitor_readers readers;
    std::string data_file;
    std::string trigger_file;
    FILE* log = stdout;  // start-up and event lines

    int network_cycles = 0;
    int storage_cycles = 0;
    int radio_cycles = 0;
    std::string network_cache;
    sms_storage_counts storage_cache;
    modem_radio radio_cache;
    alert_state alerts;
    bool alert_active = false;  // an alert condition held in the previous cycle

    // A notice waits in notice until a display reset started after it was
    // posted has finished; notice_gen counts notices, reset_for is the count
    // a reset under way covers, reset_done the count the last finished one did.
    std::string notice;
    bool notice_waiting = false;
    bool resetting = false;
    unsigned notice_gen = 0;
    unsigned reset_for = 0;
    unsigned reset_done = 0;

    // Written by the worker's jobs; read once the worker says they finished.
    std::string network_result;
    sms_storage_counts storage_result;
    modem_radio radio_result;
    // Last, so that it is destroyed first: its jobs write the members above.
    background_worker worker;
};

// Prints the start-up lines, reads the device model (once for the run) and
// checks the network for the first time.
void monitor_startup(monitor_state& state, monitor_metrics& m);

// One cycle without its pause.
void monitor_cycle(monitor_state& state, monitor_metrics& m);
