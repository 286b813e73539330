#include "alerts.h"

#include <string>

#include "system_readers.h"

void evaluate_alerts(monitor_metrics& m, alert_state& state, bool storage_read) {
    if (m.cpu > ALERT_CPU_PERCENT) {
        state.high_cpu_run++;
        m.alert_cpu = state.high_cpu_run >= ALERT_CPU_CYCLES ? 1 : 0;
    } else {
        state.high_cpu_run = 0;
        m.alert_cpu = 0;
    }

    if (m.network == NETWORK_DOWN) {
        state.lost_network_run++;
        m.alert_network = state.lost_network_run >= ALERT_NETWORK_CYCLES ? 1 : 0;
    } else {
        state.lost_network_run = 0;
        m.alert_network = 0;
    }

    m.sms_new = 0;
    if (storage_read) {
        m.sms_new = state.last_sms_count >= 0 && state.last_sms_count < m.sms_count ? 1 : 0;
        state.last_sms_count = m.sms_count;
    }

    m.sms_full = storage_fill_percent(m) > ALERT_SMS_FULL_PERCENT ? 1 : 0;
    m.alert_memory = m.memory > ALERT_MEMORY_PERCENT ? 1 : 0;
    m.alert_temperature = m.temperature > ALERT_TEMPERATURE ? 1 : 0;
}

bool any_alert(const monitor_metrics& m) {
    return m.alert_cpu || m.alert_memory || m.alert_temperature || m.alert_network || m.sms_full;
}

int storage_fill_percent(const monitor_metrics& m) {
    if (m.sms_total <= 0 || m.sms_count < 0) return 0;
    // Wide enough for any count a modem may claim.
    return static_cast<int>(static_cast<long long>(m.sms_count) * 100 / m.sms_total);
}
