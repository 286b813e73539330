// The alert rules: which conditions of a cycle's metrics set an alert flag,
// and when the message storage counts as having new messages or as full.
// Runs of high CPU and of a lost network are counted in cycles.
#pragma once

#include "monitor_metrics.h"

constexpr int ALERT_CPU_PERCENT = 90;     // above this the CPU counts as high
constexpr int ALERT_CPU_CYCLES = 60;      // high cycles in a row before the alert
constexpr int ALERT_NETWORK_CYCLES = 30;  // cycles without network before the alert
constexpr int ALERT_MEMORY_PERCENT = 85;
constexpr float ALERT_TEMPERATURE = 80.0F;
constexpr int ALERT_SMS_FULL_PERCENT = 90;

// What the rules remember between cycles.
struct alert_state {
    int high_cpu_run = 0;
    int lost_network_run = 0;
    // The count of the previous storage reading; -1 until the first, which
    // only sets it, so messages stored before the start are not new.
    int last_sms_count = -1;
};

// Sets alert_cpu, alert_memory, alert_temperature, alert_network, sms_new and
// sms_full. storage_read says whether this cycle read the storage afresh:
// only then can there be new messages.
void evaluate_alerts(monitor_metrics& m, alert_state& state, bool storage_read);

// Whether a condition that raises the alert notice holds (new messages have
// their own notice and do not count).
bool any_alert(const monitor_metrics& m);

// The storage's fill in whole percent; 0 when its total is unknown.
int storage_fill_percent(const monitor_metrics& m);
