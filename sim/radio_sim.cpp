#include "radio_sim.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
// Two slow swings that do not line up, so the figures wander rather than
// repeat a visible pattern within the few minutes of a demo.
constexpr double SWING_SLOW_S = 40.0;
constexpr double SWING_FAST_S = 7.3;
// LTE RSSI sits about this far above RSRP for a 20 MHz carrier (100
// resource blocks of 12 subcarriers).
constexpr double RSSI_OVER_RSRP_DB = 27.0;

// Unknown values in AT+CSQ and AT+CESQ.
constexpr int CSQ_UNKNOWN = 99;
constexpr int CESQ_UNKNOWN = 255;

// Value ranges of AT+CESQ and AT+CSQ, as index = (value - offset) * scale.
constexpr double RSRP_OFFSET = -141.0;  // 0: below -140 dBm, 97: -44 dBm or more
constexpr int RSRP_MAX = 97;
constexpr double RSRQ_OFFSET = -20.0;  // 0: below -19.5 dB, 34: -3 dB or more, 0.5 dB steps
constexpr int RSRQ_MAX = 34;
constexpr double SS_RSRP_OFFSET = -157.0;  // 0: below -156 dBm, 1 dB steps
constexpr double SS_RSRQ_OFFSET = -43.5;   // 0: below -43 dB, 0.5 dB steps
constexpr double SS_SINR_OFFSET = -23.5;   // 0: below -23 dB, 0.5 dB steps
constexpr int SS_MAX = 127;
constexpr int SS_RSRP_MAX = 126;       // -31 dBm or more
constexpr double CSQ_OFFSET = -113.0;  // 0: -113 dBm or less, 2 dB steps
constexpr int CSQ_MAX = 31;

struct wave {
    double base;
    double swing;  // peak of the slow swing; the fast one adds a quarter of it
};

struct operator_names {
    const char* long_name;
    const char* short_name;
    const char* numeric;
};

const operator_names CMCC{"CHINA MOBILE", "CMCC", "46000"};
const operator_names UNICOM{"CHINA UNICOM", "UNICOM", "46001"};
const operator_names VODAFONE{"Vodafone.de", "Vodafone", "26202"};

double moving(const wave& w, double seconds, double phase) {
    return w.base + w.swing * std::sin(2 * PI * seconds / SWING_SLOW_S + phase) +
           w.swing / 4 * std::sin(2 * PI * seconds / SWING_FAST_S + 2 * phase);
}

int to_index(double value, double offset, double scale, int max) {
    long v = std::lround((value - offset) * scale);
    return static_cast<int>(std::clamp<long>(v, 0, max));
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

sim_radio_reply lines_ok(std::vector<std::string> lines) {
    return {std::move(lines), "OK"};
}

sim_radio_reply plain_error() {
    return {{}, "ERROR"};
}

}  // namespace

std::optional<sim_radio_profile> sim_radio_profile_named(const std::string& name) {
    for (auto p : {sim_radio_profile::fixed, sim_radio_profile::lte, sim_radio_profile::nr,
                   sim_radio_profile::roaming, sim_radio_profile::legacy}) {
        if (name == sim_radio_profile_name(p)) return p;
    }
    return std::nullopt;
}

const char* sim_radio_profile_name(sim_radio_profile profile) {
    switch (profile) {
        case sim_radio_profile::fixed:
            return "fixed";
        case sim_radio_profile::lte:
            return "lte";
        case sim_radio_profile::nr:
            return "nr";
        case sim_radio_profile::roaming:
            return "roaming";
        case sim_radio_profile::legacy:
            return "legacy";
    }
    return "fixed";
}

sim_radio sim_radio_start(sim_radio_profile profile) {
    sim_radio r;
    r.profile = profile;
    // Some modems come up with the operator in numeric form; a client that
    // wants the name has to ask for it and should put the setting back.
    r.cops_format = profile == sim_radio_profile::nr ? 2 : 0;
    return r;
}

std::optional<sim_radio_reply> sim_radio_answer(sim_radio& radio, const std::string& body,
                                                double seconds) {
    using P = sim_radio_profile;
    const P p = radio.profile;
    const bool fixed = p == P::fixed;
    const double t = fixed ? 0.0 : seconds;

    // Registration: <stat> 1 home, 5 roaming; the location only with <n> 2.
    const int stat = p == P::roaming ? 5 : 1;
    const bool located = p == P::lte || p == P::nr || p == P::roaming;
    const std::string tac = p == P::roaming ? "2F0A" : "5A1F";
    const std::string lte_ci = p == P::roaming ? "01D4E5F" : "0B3C2D1";
    const operator_names& op = p == P::roaming ? VODAFONE : p == P::legacy ? UNICOM : CMCC;
    const int act = p == P::nr ? 11 : 7;  // NR connected to 5GCN, E-UTRAN

    // Signal: LTE figures for every profile but NR, NR figures for NR.
    const wave rsrp_wave = p == P::roaming  ? wave{-102, 6}
                           : p == P::legacy ? wave{-95, 5}
                           : fixed          ? wave{-91, 0}
                                            : wave{-88, 8};
    const wave rsrq_wave = p == P::roaming ? wave{-13, 3} : fixed ? wave{-7.5, 0} : wave{-9, 3};
    const double rsrp = moving(rsrp_wave, t, 0.0);
    const double rsrq = moving(rsrq_wave, t, 1.3);

    if (body == "+CREG?") {
        if (p == P::nr) return lines_ok({"+CREG: 2,0"});  // standalone NR: no circuit domain
        if (!located) return lines_ok({"+CREG: 0," + std::to_string(stat)});
        return lines_ok({"+CREG: 2," + std::to_string(stat) + "," + quoted(tac) + "," +
                         quoted(lte_ci) + "," + std::to_string(act)});
    }
    if (body == "+CEREG?") {
        if (p == P::nr) return lines_ok({"+CEREG: 2,0"});
        if (!located) return lines_ok({"+CEREG: 0," + std::to_string(stat)});
        return lines_ok({"+CEREG: 2," + std::to_string(stat) + "," + quoted(tac) + "," +
                         quoted(lte_ci) + "," + std::to_string(act)});
    }
    if (body == "+C5GREG?") {
        if (p == P::legacy) return plain_error();
        if (p != P::nr) return lines_ok({"+C5GREG: " + std::string(located ? "2" : "0") + ",0"});
        return lines_ok({"+C5GREG: 2,1,\"00A1B2\",\"01A2B3C4D\",11,0"});
    }
    if (body == "+COPS?") {
        const char* name = radio.cops_format == 2   ? op.numeric
                           : radio.cops_format == 1 ? op.short_name
                                                    : op.long_name;
        return lines_ok({"+COPS: 0," + std::to_string(radio.cops_format) + "," + quoted(name) +
                         "," + std::to_string(act)});
    }
    if (body.rfind("+COPS=3,", 0) == 0) {
        const std::string f = body.substr(8);
        if (f != "0" && f != "1" && f != "2") return plain_error();
        radio.cops_format = f[0] - '0';
        return lines_ok({});
    }
    if (body == "+CSQ") {
        if (fixed) return lines_ok({"+CSQ: 20,99"});
        if (p == P::nr) return lines_ok({"+CSQ: 99,99"});  // no LTE carrier to measure
        int n = to_index(rsrp + RSSI_OVER_RSRP_DB, CSQ_OFFSET, 0.5, CSQ_MAX);
        return lines_ok({"+CSQ: " + std::to_string(n) + ",99"});
    }
    if (body == "+CESQ") {
        const std::string u = std::to_string(CESQ_UNKNOWN);
        const std::string head = std::to_string(CSQ_UNKNOWN) + "," + std::to_string(CSQ_UNKNOWN) +
                                 "," + u + "," + u + ",";
        if (p == P::nr) {
            const int ss_rsrp = to_index(moving({-84, 8}, t, 0.4), SS_RSRP_OFFSET, 1, SS_RSRP_MAX);
            const int ss_rsrq = to_index(moving({-11, 3}, t, 2.1), SS_RSRQ_OFFSET, 2, SS_MAX);
            const int ss_sinr = to_index(moving({14, 8}, t, 0.9), SS_SINR_OFFSET, 2, SS_MAX);
            return lines_ok({"+CESQ: " + head + u + "," + u + "," + std::to_string(ss_rsrq) + "," +
                             std::to_string(ss_rsrp) + "," + std::to_string(ss_sinr)});
        }
        return lines_ok({"+CESQ: " + head +
                         std::to_string(to_index(rsrq, RSRQ_OFFSET, 2, RSRQ_MAX)) + "," +
                         std::to_string(to_index(rsrp, RSRP_OFFSET, 1, RSRP_MAX))});
    }
    if (body == "+CPIN?") return lines_ok({"+CPIN: READY"});
    if (body == "+CIMI") {
        if (p == P::legacy) return lines_ok({"+CIMI: 460011234567891"});
        return lines_ok({"460001234567890"});
    }
    if (body == "+CCID") {
        if (p == P::legacy) return plain_error();
        return lines_ok(
            {p == P::nr ? "+CCID: 8986001234567890123F" : "+CCID: 89860012345678901234"});
    }
    if (body == "+CGSN") {
        if (p == P::legacy) return lines_ok({"+CGSN: \"861234567890124\""});
        return lines_ok({"861234567890123"});
    }
    if (body == "+CGMM") {
        if (p == P::legacy) return lines_ok({"+CGMM: SIM-LTE Cat4"});
        return lines_ok({"Modem Simulator"});
    }
    if (body == "+CGMR") {
        if (p == P::legacy) return lines_ok({"+CGMR: SIMLTE01A07V02"});
        return lines_ok({"1.0"});
    }
    return std::nullopt;
}
