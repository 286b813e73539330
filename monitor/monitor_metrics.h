// The monitor's record of one cycle: what the readers fill, the alert rules
// decide and the overlay's data file publishes. It lives for the whole run;
// a reader that fails leaves the fields it did not reach as they were.
#pragma once

#include <cstddef>
#include <string>

// Capacities of the record's texts, in bytes; longer values are cut.
constexpr size_t METRICS_UPTIME_MAX = 63;
constexpr size_t METRICS_NETWORK_MAX = 31;
constexpr size_t METRICS_BAND_MAX = 31;
constexpr size_t METRICS_ISP_MAX = 31;
constexpr size_t METRICS_MODEL_MAX = 63;

struct monitor_metrics {
    int cpu = 0;            // percent since the previous reading
    int memory = 0;         // percent in use
    int memory_total = 0;   // MiB
    int memory_used = 0;    // MiB
    float temperature = 0;  // thermal zone 0, degrees Celsius
    int disk = 0;           // root file system, percent in use
    int disk_total = 0;     // MiB
    int disk_used = 0;      // MiB
    std::string uptime;     // in words
    std::string network;    // "已连接" or "未连接"
    int alert_cpu = 0;
    int alert_memory = 0;
    int alert_temperature = 0;
    int alert_network = 0;
    int sms_count = 0;  // messages in the modem's first storage
    int sms_total = 0;  // that storage's capacity
    int sms_new = 0;    // more messages than at the previous storage reading
    int sms_full = 0;   // storage above 90 percent
    std::string modem_band;
    std::string modem_isp;  // operator, normalised
    int modem_rsrp = 0;     // dBm
    std::string device_model;
    int connections = 0;  // entries in the connection-tracking table
};
