#include "monitor_cycle.h"

#include <cstdarg>
#include <memory>
#include <utility>

namespace {

constexpr size_t kNetworkSlot = 0;
constexpr size_t kRadioSlot = 1;
constexpr size_t kStorageSlot = 2;
constexpr size_t kDisplaySlot = 3;

// Takes the network result of a finished check, starts a check when one is
// due and none is under way, and takes its result at once if it is already
// there (always so without a thread). A due check that has to wait for the
// previous one starts in the first cycle after it.
void refresh_network(monitor_state& st) {
    if (st.worker.finished(kNetworkSlot)) st.network_cache = st.network_result;
    if (++st.network_cycles >= NETWORK_CHECK_CYCLES) {
        monitor_state* s = &st;
        if (st.worker.start(kNetworkSlot, [s] { s->network_result = s->readers.network(); })) {
            st.network_cycles = 0;
        }
    }
    if (st.worker.finished(kNetworkSlot)) st.network_cache = st.network_result;
}

void refresh_radio(monitor_state& st) {
    if (st.worker.finished(kRadioSlot)) st.radio_cache = st.radio_result;
    if (st.radio_cycles >= RADIO_READ_CYCLES) {
        monitor_state* s = &st;
        if (st.worker.start(kRadioSlot, [s] { s->radio_result = s->readers.radio(); })) {
            st.radio_cycles = 0;
        }
    }
    if (st.worker.finished(kRadioSlot)) st.radio_cache = st.radio_result;
}

// Like the network: a due query starts on the worker, and its counts are
// taken in the cycle that finds it finished. True in that cycle: the
// storage was just read, which is when new messages are judged.
bool refresh_storage(monitor_state& st) {
    bool read = false;
    if (st.worker.finished(kStorageSlot)) {
        st.storage_cache = st.storage_result;
        read = true;
    }
    if (++st.storage_cycles >= STORAGE_READ_CYCLES) {
        monitor_state* s = &st;
        if (st.worker.start(kStorageSlot, [s] { s->storage_result = s->readers.storage(); })) {
            st.storage_cycles = 0;
        }
    }
    if (!read && st.worker.finished(kStorageSlot)) {
        st.storage_cache = st.storage_result;
        read = true;
    }
    return read;
}

// Takes a notice to be written after the overlay's display is reset; a later
// notice replaces one still waiting.
void post_notice(monitor_state& st, std::string text) {
    st.notice = std::move(text);
    st.notice_waiting = true;
    st.notice_gen++;
}

// Writes the waiting notice once a reset started after it was posted has
// finished, starting that reset when none is under way.
void advance_notice(monitor_state& st) {
    if (st.resetting && st.worker.finished(kDisplaySlot)) {
        st.resetting = false;
        st.reset_done = st.reset_for;
    }
    if (!st.notice_waiting || st.resetting) return;
    if (st.reset_done != st.notice_gen) {
        monitor_state* s = &st;
        if (!st.worker.start(kDisplaySlot, [s] { s->readers.reset_display(); })) return;
        st.resetting = true;
        st.reset_for = st.notice_gen;
        if (!st.worker.finished(kDisplaySlot)) return;
        st.resetting = false;
        st.reset_done = st.reset_for;
    }
    replace_file(st.trigger_file.c_str(), st.notice);
    st.notice_waiting = false;
}

void print_line(FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_line(FILE* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    // A service manager reads a pipe: each line goes out when it happens.
    fflush(log);
}

}  // namespace

monitor_readers monitor_system_readers(const monitor_paths& paths) {
    monitor_readers r;
    auto cpu = std::make_shared<cpu_counters>();
    r.cpu = [cpu, path = paths.proc_stat] { return read_cpu_usage(*cpu, path); };
    r.memory = [path = paths.meminfo](monitor_metrics& m) { return read_memory_usage(m, path); };
    r.temperature = [path = paths.thermal] { return read_temperature(path); };
    r.disk = [path = paths.disk_root](monitor_metrics& m) { return read_disk_usage(m, path); };
    r.uptime = [] { return format_uptime(); };
    r.connections = [count = paths.conntrack_count, table = paths.conntrack] {
        return count_connections(count, table);
    };
    r.network = [] { return check_network(); };
    r.storage = [modem = paths.modem] { return read_sms_storage(modem); };
    r.radio = [modem = paths.modem] { return read_modem_info(modem); };
    r.device_model = [path = paths.model] { return read_device_model(path); };
    r.reset_display = [] { reset_overlay_display(); };
    r.clock = [] { return time(nullptr); };
    return r;
}

monitor_state::monitor_state(monitor_readers r, const monitor_paths& paths, bool threaded)
    : readers(std::move(r)),
      data_file(paths.data_file),
      trigger_file(paths.trigger_file),
      worker(threaded) {}

void monitor_startup(monitor_state& st, monitor_metrics& m) {
    print_line(st.log, "系统监控程序启动...\n");
    print_line(st.log, "数据文件: %s\n", st.data_file.c_str());
    print_line(st.log, "告警文件: %s\n", st.trigger_file.c_str());
    m.device_model = st.readers.device_model();
    print_line(st.log, "设备型号: %s\n", m.device_model.c_str());
    st.network_cache = st.readers.network();
    print_line(st.log, "初始网络状态: %s\n", st.network_cache.c_str());
}

void monitor_cycle(monitor_state& st, monitor_metrics& m) {
    const monitor_readers& r = st.readers;
    m.cpu = r.cpu();
    m.memory = r.memory(m);
    m.temperature = r.temperature();
    m.disk = r.disk(m);
    m.uptime = r.uptime();
    m.connections = r.connections();

    refresh_network(st);
    m.network = st.network_cache;

    st.radio_cycles++;
    const bool storage_read = refresh_storage(st);
    m.sms_count = st.storage_cache.count;
    m.sms_total = st.storage_cache.total;

    refresh_radio(st);
    m.modem_band = st.radio_cache.band;
    m.modem_isp = st.radio_cache.isp;
    m.modem_rsrp = st.radio_cache.rsrp;

    evaluate_alerts(m, st.alerts, storage_read);
    const time_t now = r.clock();
    write_data_file(m, now, st.data_file.c_str());

    if (m.sms_new) {
        post_notice(st, sms_trigger_text(m, now));
        print_line(st.log, "新短信通知: 当前短信 %d/%d\n", m.sms_count, m.sms_total);
    }
    const bool any = any_alert(m);
    if (any && !st.alert_active) {
        // Posted after the new-message notice of the same cycle, so it wins.
        post_notice(st, alert_trigger_text(m, now));
        print_line(st.log, "告警触发: CPU=%d%%, 内存=%d%%, 温度=%s°C, 网络=%s, 短信容量=%d%%\n",
                   m.cpu, m.memory, format_temperature(m.temperature).c_str(), m.network.c_str(),
                   storage_fill_percent(m));
    }
    st.alert_active = any;
    advance_notice(st);
}
