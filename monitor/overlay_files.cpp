#include "overlay_files.h"

#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#include "file_write.h"
#include "process.h"
#include "stop_signals.h"
#include "system_readers.h"

namespace {

constexpr size_t kFileTextReserve = 1024;

void vappend(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void vappend(std::string& out, const char* format, va_list args) {
    char buf[256];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buf, sizeof buf, format, args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
    } else if (n >= 0) {
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vappend(out, format, args);
    va_end(args);
}

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    vappend(out, format, args);
    va_end(args);
    return out;
}

struct notice_colours {
    const char* background;
    const char* title;
    const char* message;
};

// The trigger file's layout around its messages, which are already escaped
// where they hold outside text.
std::string notice_text(const char* title, const std::vector<std::string>& messages,
                        const notice_colours& colours) {
    std::string out;
    out.reserve(kFileTextReserve);
    out += "{\n  \"action\": \"show\",\n";
    append(out, "  \"title\": \"%s\",\n", title);
    out += "  \"messages\": [\n";
    for (size_t i = 0; i < messages.size(); i++) {
        if (i > 0) out += ",\n";
        append(out, "    \"%s\"", messages[i].c_str());
    }
    out += "\n  ],\n";
    append(out, "  \"backgroundColor\": \"%s\",\n", colours.background);
    append(out, "  \"titleColor\": \"%s\",\n", colours.title);
    append(out, "  \"messageColors\": [\"%s\"],\n", colours.message);
    out += "  \"showSpinner\": false,\n";
    out += "  \"showProgress\": false,\n";
    out += "  \"autoHideDelay\": 5000,\n";
    out += "  \"source\": \"file\"\n";
    out += "}\n";
    return out;
}

struct tm local_tm(time_t now) {
    struct tm tm {};
    localtime_r(&now, &tm);
    return tm;
}

// "%H:%M", the data file's time.
std::string clock_text(time_t now) {
    struct tm tm = local_tm(now);
    char buf[32] = "";
    strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

// "%m-%d %H:%M", the notices' time stamp.
std::string stamp_text(time_t now) {
    struct tm tm = local_tm(now);
    char buf[32] = "";
    strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
    return buf;
}

std::string overlay_escape(std::string_view text) {
    return json_escape(text, OVERLAY_JSON_RULES);
}

bool run_uci(const std::vector<std::string>& argv) {
    std::optional<child_output> out = child_run(argv, child_stderr::inherit, 0, UCI_TIMEOUT_MS);
    return out && !out->timed_out && WIFEXITED(out->status) && WEXITSTATUS(out->status) == 0;
}

}  // namespace

std::string data_file_text(const monitor_metrics& m, time_t now) {
    std::string out;
    out.reserve(kFileTextReserve);
    out += "{\n";
    append(out, "  \"time\": \"%s\",\n", clock_text(now).c_str());
    append(out, "  \"cpu\": %d,\n", m.cpu);
    append(out, "  \"memory\": %d,\n", m.memory);
    append(out, "  \"memoryTotal\": %d,\n", m.memory_total);
    append(out, "  \"memoryUsed\": %d,\n", m.memory_used);
    append(out, "  \"temperature\": %s,\n", format_temperature(m.temperature).c_str());
    append(out, "  \"disk\": %d,\n", m.disk);
    append(out, "  \"diskTotal\": %d,\n", m.disk_total);
    append(out, "  \"diskUsed\": %d,\n", m.disk_used);
    append(out, "  \"uptime\": \"%s\",\n", overlay_escape(m.uptime).c_str());
    append(out, "  \"network\": \"%s\",\n", overlay_escape(m.network).c_str());
    append(out, "  \"smsCount\": %d,\n", m.sms_count);
    append(out, "  \"smsTotal\": %d,\n", m.sms_total);
    append(out, "  \"modemBand\": \"%s\",\n", overlay_escape(m.modem_band).c_str());
    append(out, "  \"modemISP\": \"%s\",\n", overlay_escape(m.modem_isp).c_str());
    append(out, "  \"modemRSRP\": %d,\n", m.modem_rsrp);
    append(out, "  \"deviceModel\": \"%s\",\n", overlay_escape(m.device_model).c_str());
    append(out, "  \"connections\": %d,\n", m.connections);
    out += "  \"alerts\": {\n";
    append(out, "    \"cpu\": %d,\n", m.alert_cpu);
    append(out, "    \"memory\": %d,\n", m.alert_memory);
    append(out, "    \"temperature\": %d,\n", m.alert_temperature);
    append(out, "    \"network\": %d,\n", m.alert_network);
    append(out, "    \"smsNew\": %d,\n", m.sms_new);
    append(out, "    \"smsFull\": %d\n", m.sms_full);
    out += "  }\n";
    out += "}\n";
    return out;
}

std::string alert_trigger_text(const monitor_metrics& m, time_t now) {
    const std::string t = stamp_text(now);
    std::vector<std::string> messages;
    if (m.alert_cpu) {
        messages.push_back(format_text("[%s] CPU使用率过高: %d%%", t.c_str(), m.cpu));
    }
    if (m.alert_memory) {
        messages.push_back(format_text("[%s] 内存使用率过高: %d%%", t.c_str(), m.memory));
    }
    if (m.alert_temperature) {
        messages.push_back(format_text("[%s] 温度过高: %s°C", t.c_str(),
                                       format_temperature(m.temperature).c_str()));
    }
    if (m.alert_network) {
        messages.push_back(
            format_text("[%s] 网络连接异常: %s", t.c_str(), overlay_escape(m.network).c_str()));
    }
    if (m.sms_full) {
        float fill = 0;
        if (m.sms_total > 0 && m.sms_count >= 0) {
            fill = static_cast<float>(m.sms_count * 100.0 / m.sms_total);
        }
        messages.push_back(format_text("[%s] 短信容量不足: %d/%d (%.0f%%)", t.c_str(), m.sms_count,
                                       m.sms_total, static_cast<double>(fill)));
    }
    return notice_text("系统告警", messages, {"rgba(255, 169, 64, 0.8)", "#fff7e6", "#ad4e00"});
}

std::string sms_trigger_text(const monitor_metrics& m, time_t now) {
    std::vector<std::string> messages = {format_text("[%s] 收到新短信", stamp_text(now).c_str())};
    if (m.sms_total > 0) {
        messages.push_back(format_text("当前短信: %d/%d", m.sms_count, m.sms_total));
    }
    return notice_text("新短信通知", messages, {"rgba(64, 169, 255, 0.8)", "#e6f7ff", "#0050b3"});
}

bool replace_file(const char* path, std::string_view text) {
    stop_signals_held held;
    // The router links the two files into RAM (/www lies on flash): replace
    // the link's target, so the link stays and the flash sees no write.
    std::string target = file_link_target(path);
    return file_replace(target.c_str(), text, file_sync::no);
}

bool write_data_file(const monitor_metrics& m, time_t now, const char* path) {
    return replace_file(path, data_file_text(m, now));
}

bool write_alert_trigger(const monitor_metrics& m, time_t now, const char* path) {
    return replace_file(path, alert_trigger_text(m, now));
}

bool write_sms_trigger(const monitor_metrics& m, time_t now, const char* path) {
    return replace_file(path, sms_trigger_text(m, now));
}

void reset_overlay_display() {
    if (run_uci({"uci", "set", "toastpane.trigger.display=false"})) {
        run_uci({"uci", "commit", "toastpane"});
    }
}
