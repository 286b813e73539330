#include "modem_health.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "at_client.h"
#include "modem_reads.h"
#include "sms_merge.h"

namespace {

// The conditions in the record, by name, with how long each must last.
struct condition {
    const char* name;
    int64_t after_ms;
};
constexpr condition kSim{"sim", 0};
constexpr condition kRegistration{"registration", HEALTH_REGISTRATION_MS};
constexpr condition kStorage{"storage", 0};
constexpr condition kPort{"port", HEALTH_PORT_MS};

health_mark& mark_named(std::vector<health_mark>& marks, const char* name) {
    for (health_mark& m : marks) {
        if (m.name == name) return m;
    }
    marks.push_back(health_mark{name, -1, false});
    return marks.back();
}

// One condition moved on by whether it stands now (nothing: unknown).
// Returns 1 when it is to be told as raised, -1 as over, 0 otherwise.
int step(std::vector<health_mark>& marks, const condition& c, std::optional<bool> bad, int64_t now,
         bool* changed) {
    if (!bad) return 0;
    health_mark& m = mark_named(marks, c.name);
    if (!*bad) {
        if (m.since < 0) return 0;
        const bool told = m.told;
        m.since = -1;
        m.told = false;
        *changed = true;
        return told ? -1 : 0;
    }
    if (m.since < 0 || m.since > now) {
        m.since = now;
        *changed = true;
    }
    if (m.told || now - m.since < c.after_ms) return 0;
    m.told = true;
    *changed = true;
    return 1;
}

std::optional<bool> negate(std::optional<bool> v) {
    if (!v) return std::nullopt;
    return !*v;
}

}  // namespace

bool storage_near_full(int count, int capacity) {
    return count >= 0 && capacity > 0 &&
           int64_t{count} * 100 >= int64_t{capacity} * HEALTH_STORAGE_PERCENT;
}

std::vector<health_notice> health_update(std::vector<health_mark>& marks,
                                         const health_reading& reading, const std::string& port,
                                         int64_t now, bool* changed) {
    std::vector<health_notice> out;
    auto tell = [&out](int how, std::string raised, std::string over) {
        if (how > 0) out.push_back({std::move(raised), true});
        if (how < 0) out.push_back({std::move(over), false});
    };
    tell(step(marks, kPort, negate(reading.port_present), now, changed),
         "调制解调器端口 " + port + " 已消失超过" + std::to_string(HEALTH_PORT_MS / 60000) +
             "分钟，无法接收短信。",
         "调制解调器端口 " + port + " 已恢复。");
    tell(step(marks, kSim, negate(reading.sim_ready), now, changed),
         "SIM卡未插入或已锁定，无法接收短信。", "SIM卡已恢复就绪。");
    tell(step(marks, kRegistration, negate(reading.registered), now, changed),
         "已超过" + std::to_string(HEALTH_REGISTRATION_MS / 60000) +
             "分钟未注册到移动网络，无法接收短信。",
         "已重新注册到移动网络。");
    std::optional<bool> full;
    if (reading.count >= 0 && reading.capacity > 0) {
        full = storage_near_full(reading.count, reading.capacity);
    }
    const std::string used = std::to_string(reading.count) + "/" + std::to_string(reading.capacity);
    tell(step(marks, kStorage, full, now, changed),
         "短信存储已用 " + used + "，新短信可能无法接收。",
         "短信存储已有空间 (已用 " + used + ")。");
    return out;
}

std::optional<bool> health_sim_ready(const std::string& answer) {
    if (answer.find("+CPIN: READY") != std::string::npos) return true;
    if (answer.find("+CPIN:") != std::string::npos || answer.find("ERROR") != std::string::npos) {
        return false;
    }
    return std::nullopt;
}

std::optional<bool> health_registered(const std::string& answer, const char* tag) {
    const std::string head = std::string(tag) + ":";
    const size_t at = answer.find(head);
    if (at == std::string::npos) return std::nullopt;
    // "<n>,<stat>[,...]": the stat is the second number.
    const char* p = answer.c_str() + at + head.size();
    char* end = nullptr;
    strtol(p, &end, 10);
    if (end == p || *end != ',') return std::nullopt;
    p = end + 1;
    const long stat = strtol(p, &end, 10);
    if (end == p) return std::nullopt;
    return stat == 1 || stat == 5;
}

health_reading health_read(const std::string& port, int mode) {
    health_reading r;
    struct stat st {};
    r.port_present = stat(port.c_str(), &st) == 0;
    if (!*r.port_present) return r;
    at_client client;
    if (forwarder_open_client(client, port, mode) != 0) return r;
    if (std::optional<std::string> a = forwarder_command(client, "AT+CPIN?", false)) {
        r.sim_ready = health_sim_ready(*a);
    }
    // Without a SIM there is no registration to ask about: that trouble is told once, as the SIM's.
    if (r.sim_ready.value_or(false)) {
        // LTE first (the common case: one query), then the older and the newer networks.
        for (const char* tag : {"+CEREG", "+CREG", "+C5GREG"}) {
            const std::string command = std::string("AT") + tag + "?";
            std::optional<std::string> a = forwarder_command(client, command.c_str(), false);
            if (!a) break;
            const std::optional<bool> reg = health_registered(*a, tag);
            if (reg) r.registered = r.registered.value_or(false) || *reg;
            if (r.registered.value_or(false)) break;
        }
    }
    at_client_close(client);
    return r;
}

std::string health_message(const std::string& text) {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The layout shows a stamp's clock time; the router's is its local time.
    const int64_t shown = static_cast<int64_t>(now) + local.tm_gmtoff;
    return "发件人: " + std::string(HEALTH_SENDER) + "\n内容: " + text +
           "\n时间: " + sms_time_text(shown);
}
