#include "radio_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
// The two neighbouring cells a handover moves between: LTE cell identity
// (28 bits) and PCI, NR cell identity (36 bits) and PCI.
struct cell_ids {
    const char* lte_ci;
    int lte_pci;
    const char* nr_ci;
    int nr_pci;
};
const cell_ids CELLS[2] = {{"0B3C2D1", 123, "01A2B3C4D", 321}, {"0B3C2D2", 301, "01A2B3C4E", 412}};
// The carriers, the same in both cells: LTE band 3 (EARFCN 1300), NR n78
// (NR-ARFCN 627264), 20 and 100 MHz.
constexpr int LTE_BAND = 3;
constexpr int LTE_EARFCN = 1300;
constexpr int NR_BAND = 78;
constexpr int NR_ARFCN = 627264;
constexpr const char* LTE_TAC = "5A1F";
constexpr const char* NR_TAC = "00A1B2";

enum class maker { none, quectel, simcom, fibocom };
enum class tech { lte, nsa, sa };

struct profile_traits {
    sim_radio_profile profile;
    const char* name;
    maker made_by;
    tech on;
};

const profile_traits TRAITS[] = {
    {sim_radio_profile::fixed, "fixed", maker::none, tech::lte},
    {sim_radio_profile::lte, "lte", maker::none, tech::lte},
    {sim_radio_profile::nr, "nr", maker::none, tech::sa},
    {sim_radio_profile::roaming, "roaming", maker::none, tech::lte},
    {sim_radio_profile::legacy, "legacy", maker::none, tech::lte},
    {sim_radio_profile::quectel_lte, "quectel-lte", maker::quectel, tech::lte},
    {sim_radio_profile::quectel_nsa, "quectel-nsa", maker::quectel, tech::nsa},
    {sim_radio_profile::quectel_sa, "quectel-sa", maker::quectel, tech::sa},
    {sim_radio_profile::simcom_lte, "simcom-lte", maker::simcom, tech::lte},
    {sim_radio_profile::simcom_nsa, "simcom-nsa", maker::simcom, tech::nsa},
    {sim_radio_profile::simcom_sa, "simcom-sa", maker::simcom, tech::sa},
    {sim_radio_profile::fibocom_lte, "fibocom-lte", maker::fibocom, tech::lte},
    {sim_radio_profile::fibocom_nsa, "fibocom-nsa", maker::fibocom, tech::nsa},
    {sim_radio_profile::fibocom_sa, "fibocom-sa", maker::fibocom, tech::sa},
};

const profile_traits& traits_of(sim_radio_profile p) {
    for (const profile_traits& t : TRAITS)
        if (t.profile == p) return t;
    return TRAITS[0];
}

// What the maker's module says of itself (AT+CGMI, AT+CGMM, AT+CGMR).
struct maker_identity {
    const char* manufacturer;
    const char* model;
    const char* revision;
};
const maker_identity QUECTEL_ID{"Quectel", "RM500Q-GL", "RM500QGLABR11A06M4G"};
const maker_identity SIMCOM_ID{"SIMCOM INCORPORATED", "SIMCOM_SIM8200EA-M2", "LE20B04SIM8200M22"};
const maker_identity FIBOCOM_ID{"Fibocom Wireless Inc.", "FM150-AE", "19500.0000.00.01.01.08"};

// Figures of the moment, in the units people read them in.
struct figures {
    double rsrp, rsrq, sinr, rssi;     // LTE
    double ss_rsrp, ss_rsrq, ss_sinr;  // NR
};

std::string num(long v) {
    return std::to_string(v);
}

std::string hex_upper(const char* hex) {
    // The cell identity as the makers print it: no leading zeros.
    std::string h(hex);
    size_t nz = h.find_first_not_of('0');
    return nz == std::string::npos ? "0" : h.substr(nz);
}

long decimal_of(const char* hex) {
    return std::strtol(hex, nullptr, 16);
}

// AT+QENG="servingcell", Quectel RG50xQ/RM50xQ: one line on LTE or SA,
// three on NSA (the state, the LTE anchor, the NR leg). Figures in dBm and
// dB as integers.
std::vector<std::string> quectel_servingcell(tech on, const cell_ids& c, const figures& f) {
    const std::string lte = "\"LTE\",\"FDD\",460,00," + hex_upper(c.lte_ci) + "," + num(c.lte_pci) +
                            "," + num(LTE_EARFCN) + "," + num(LTE_BAND) + ",5,5," + LTE_TAC + "," +
                            num(std::lround(f.rsrp)) + "," + num(std::lround(f.rsrq)) + "," +
                            num(std::lround(f.rssi)) + "," + num(std::lround(f.sinr)) +
                            ",12,-32768,-";
    if (on == tech::lte) return {"+QENG: \"servingcell\",\"NOCONN\"," + lte};
    if (on == tech::nsa) {
        return {"+QENG: \"servingcell\",\"NOCONN\"", "+QENG: " + lte,
                "+QENG: \"NR5G-NSA\",460,00," + num(c.nr_pci) + "," + num(std::lround(f.ss_rsrp)) +
                    "," + num(std::lround(f.ss_sinr)) + "," + num(std::lround(f.ss_rsrq)) + "," +
                    num(NR_ARFCN) + "," + num(NR_BAND) + ",12,1"};
    }
    return {"+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",460,00," + hex_upper(c.nr_ci) +
            "," + num(c.nr_pci) + "," + NR_TAC + "," + num(NR_ARFCN) + "," + num(NR_BAND) + ",12," +
            num(std::lround(f.ss_rsrp)) + "," + num(std::lround(f.ss_rsrq)) + "," +
            num(std::lround(f.ss_sinr)) + ",1,-"};
}

// AT+CPSI?, SIMCom SIM7600/SIM8200: figures in tenths of a dB(m); the LTE
// line's last field is RSSNR, SINR = 2 x RSSNR - 20 dB.
std::vector<std::string> simcom_cpsi(tech on, const cell_ids& c, const figures& f) {
    auto tenths = [](double v) { return num(std::lround(v * 10)); };
    const std::string lte = "+CPSI: LTE,Online,460-00,0x" + std::string(LTE_TAC) + "," +
                            num(decimal_of(c.lte_ci)) + "," + num(c.lte_pci) + ",EUTRAN-BAND" +
                            num(LTE_BAND) + "," + num(LTE_EARFCN) + ",5,5," + tenths(f.rsrq) + "," +
                            tenths(f.rsrp) + "," + tenths(f.rssi) + "," +
                            num(std::lround((f.sinr + 20) / 2));
    const std::string nr_figures =
        tenths(f.ss_rsrp) + "," + tenths(f.ss_rsrq) + "," + tenths(f.ss_sinr);
    if (on == tech::lte) return {lte};
    if (on == tech::nsa) {
        return {lte, "+CPSI: NR5G_NSA," + num(c.nr_pci) + ",NR5G_BAND" + num(NR_BAND) + "," +
                         num(NR_ARFCN) + "," + nr_figures};
    }
    return {"+CPSI: NR5G_SA,Online,460-00,0x" + std::string(NR_TAC) + "," +
            num(decimal_of(c.nr_ci)) + "," + num(c.nr_pci) + ",NR5G_BAND" + num(NR_BAND) + "," +
            num(NR_ARFCN) + "," + nr_figures};
}

// AT+GTCCINFO?, Fibocom FM150/FM350: a section per technology and kind of
// cell, each cell "<is service cell>,<rat>,<mcc>,<mnc>,<tac>,<cell id>,
// <earfcn>,<pci>,<band>,<bandwidth>,<sinr>,<rxlev>,<rsrp>,<rsrq>" with the
// figures as 3GPP report indices (RSRP 0..97 from -140 dBm, NR 0..127 from
// -156 dBm; RSRQ in half dB from -19.5 dB, NR from -43 dB; SINR in half dB
// from -23 dB).
std::vector<std::string> fibocom_gtccinfo(tech on, const cell_ids& c, const figures& f) {
    auto idx = [](double v, double offset, double scale, int max) {
        return num(std::clamp<long>(std::lround((v - offset) * scale), 0, max));
    };
    const std::string lte = "1,4,460,00," + std::string(LTE_TAC) + "," + hex_upper(c.lte_ci) + "," +
                            num(LTE_EARFCN) + "," + num(c.lte_pci) + "," + num(LTE_BAND) + ",5," +
                            idx(f.sinr, -23.5, 2, 127) + "," + idx(f.rssi, -111, 1, 63) + "," +
                            idx(f.rsrp, RSRP_OFFSET, 1, RSRP_MAX) + "," +
                            idx(f.rsrq, RSRQ_OFFSET, 2, RSRQ_MAX);
    const std::string nr = "1,9,460,00," + std::string(NR_TAC) + "," + hex_upper(c.nr_ci) + "," +
                           num(NR_ARFCN) + "," + num(c.nr_pci) + "," + num(NR_BAND) + ",12," +
                           idx(f.ss_sinr, SS_SINR_OFFSET, 2, SS_MAX) + ",60," +
                           idx(f.ss_rsrp, SS_RSRP_OFFSET, 1, SS_RSRP_MAX) + "," +
                           idx(f.ss_rsrq, SS_RSRQ_OFFSET, 2, SS_MAX);
    // A neighbour that a reader must not take for the serving cell.
    const cell_ids& other = CELLS[&c == &CELLS[0] ? 1 : 0];
    const std::string neighbour = "0,4,460,00," + std::string(LTE_TAC) + "," +
                                  hex_upper(other.lte_ci) + "," + num(LTE_EARFCN) + "," +
                                  num(other.lte_pci) + "," + num(LTE_BAND) + ",5,20,30,40,14";
    std::vector<std::string> lines = {"+GTCCINFO: "};
    if (on == tech::sa) {
        lines.insert(lines.end(), {"NR service cell:", nr});
    } else {
        lines.insert(lines.end(), {"LTE service cell:", lte});
        if (on == tech::nsa) lines.insert(lines.end(), {"NR service cell:", nr});
    }
    lines.insert(lines.end(), {"LTE neighbor cell:", neighbour});
    return lines;
}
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

const sim_radio_profile SIM_RADIO_PROFILES[14] = {
    sim_radio_profile::fixed,       sim_radio_profile::lte,        sim_radio_profile::nr,
    sim_radio_profile::roaming,     sim_radio_profile::legacy,     sim_radio_profile::quectel_lte,
    sim_radio_profile::quectel_nsa, sim_radio_profile::quectel_sa, sim_radio_profile::simcom_lte,
    sim_radio_profile::simcom_nsa,  sim_radio_profile::simcom_sa,  sim_radio_profile::fibocom_lte,
    sim_radio_profile::fibocom_nsa, sim_radio_profile::fibocom_sa,
};

std::optional<sim_radio_profile> sim_radio_profile_named(const std::string& name) {
    for (const profile_traits& t : TRAITS)
        if (name == t.name) return t.profile;
    return std::nullopt;
}

const char* sim_radio_profile_name(sim_radio_profile profile) {
    return traits_of(profile).name;
}

void sim_radio_handover(sim_radio& radio) {
    radio.cell = radio.cell == 0 ? 1 : 0;
}

sim_radio sim_radio_start(sim_radio_profile profile) {
    sim_radio r;
    r.profile = profile;
    // Some modems come up with the operator in numeric form; a client that
    // wants the name has to ask for it and should put the setting back.
    r.cops_format = traits_of(profile).on == tech::sa ? 2 : 0;
    return r;
}

std::optional<sim_radio_reply> sim_radio_answer(sim_radio& radio, const std::string& body,
                                                double seconds) {
    using P = sim_radio_profile;
    const P p = radio.profile;
    const profile_traits& traits = traits_of(p);
    const bool fixed = p == P::fixed;
    const double t = fixed ? 0.0 : seconds;
    const tech on = traits.on;
    const cell_ids& cell = CELLS[radio.cell == 0 ? 0 : 1];

    if (body == "+CPIN?" && radio.card == sim_card::absent)
        return sim_radio_reply{{}, "+CME ERROR: 10"};
    if (body == "+CPIN?" && radio.card == sim_card::pin) return lines_ok({"+CPIN: SIM PIN"});
    const int lost = radio.card != sim_card::ready ? 0 : radio.lost_stat;
    if (lost >= 0) {
        for (const char* tag : {"+CREG", "+CEREG", "+C5GREG"}) {
            if (body == std::string(tag) + "?") {
                return lines_ok({std::string(tag) + ": 0," + std::to_string(lost)});
            }
        }
    }

    // Registration: <stat> 1 home, 5 roaming; the location only with <n> 2.
    const int stat = p == P::roaming ? 5 : 1;
    const bool located = p != P::fixed && p != P::legacy;
    const std::string tac = p == P::roaming ? "2F0A" : LTE_TAC;
    const std::string lte_ci = p == P::roaming ? "01D4E5F" : cell.lte_ci;
    const operator_names& op = p == P::roaming ? VODAFONE : p == P::legacy ? UNICOM : CMCC;
    // NR connected to 5GCN, E-UTRAN, or E-UTRA-NR dual connectivity.
    const int act = on == tech::sa ? 11 : 7;
    const int cops_act = on == tech::sa ? 11 : on == tech::nsa ? 13 : 7;

    // Signal: LTE figures but on NR alone, NR figures on NR.
    const wave rsrp_wave = p == P::roaming  ? wave{-102, 6}
                           : p == P::legacy ? wave{-95, 5}
                           : fixed          ? wave{-91, 0}
                                            : wave{-88, 8};
    const wave rsrq_wave = p == P::roaming ? wave{-13, 3} : fixed ? wave{-7.5, 0} : wave{-9, 3};
    figures f{};
    f.rsrp = moving(rsrp_wave, t, 0.0);
    f.rsrq = moving(rsrq_wave, t, 1.3);
    f.sinr = moving({13, 7}, t, 2.6);
    f.rssi = f.rsrp + RSSI_OVER_RSRP_DB;
    f.ss_rsrp = moving({-84, 8}, t, 0.4);
    f.ss_rsrq = moving({-11, 3}, t, 2.1);
    f.ss_sinr = moving({14, 8}, t, 0.9);
    const double& rsrp = f.rsrp;
    const double& rsrq = f.rsrq;

    if (body == "+CREG?") {
        if (on == tech::sa) return lines_ok({"+CREG: 2,0"});  // standalone NR: no circuit domain
        if (!located) return lines_ok({"+CREG: 0," + std::to_string(stat)});
        return lines_ok({"+CREG: 2," + std::to_string(stat) + "," + quoted(tac) + "," +
                         quoted(lte_ci) + "," + std::to_string(act)});
    }
    if (body == "+CEREG?") {
        if (on == tech::sa) return lines_ok({"+CEREG: 2,0"});
        if (!located) return lines_ok({"+CEREG: 0," + std::to_string(stat)});
        return lines_ok({"+CEREG: 2," + std::to_string(stat) + "," + quoted(tac) + "," +
                         quoted(lte_ci) + "," + std::to_string(act)});
    }
    if (body == "+C5GREG?") {
        if (p == P::legacy) return plain_error();
        if (on != tech::sa)
            return lines_ok({"+C5GREG: " + std::string(located ? "2" : "0") + ",0"});
        return lines_ok({"+C5GREG: 2,1," + quoted(NR_TAC) + "," + quoted(cell.nr_ci) + ",11,0"});
    }
    if (body == "+COPS?") {
        const char* name = radio.cops_format == 2   ? op.numeric
                           : radio.cops_format == 1 ? op.short_name
                                                    : op.long_name;
        return lines_ok({"+COPS: 0," + std::to_string(radio.cops_format) + "," + quoted(name) +
                         "," + std::to_string(cops_act)});
    }
    if (body.rfind("+COPS=3,", 0) == 0) {
        const std::string fmt = body.substr(8);
        if (fmt != "0" && fmt != "1" && fmt != "2") return plain_error();
        radio.cops_format = fmt[0] - '0';
        return lines_ok({});
    }
    if (body == "+CSQ") {
        if (fixed) return lines_ok({"+CSQ: 20,99"});
        if (on == tech::sa) return lines_ok({"+CSQ: 99,99"});  // no LTE carrier to measure
        int n = to_index(f.rssi, CSQ_OFFSET, 0.5, CSQ_MAX);
        return lines_ok({"+CSQ: " + std::to_string(n) + ",99"});
    }
    if (body == "+CESQ") {
        const std::string u = std::to_string(CESQ_UNKNOWN);
        const std::string head = std::to_string(CSQ_UNKNOWN) + "," + std::to_string(CSQ_UNKNOWN) +
                                 "," + u + "," + u + ",";
        const std::string lte =
            on == tech::sa ? u + "," + u
                           : std::to_string(to_index(rsrq, RSRQ_OFFSET, 2, RSRQ_MAX)) + "," +
                                 std::to_string(to_index(rsrp, RSRP_OFFSET, 1, RSRP_MAX));
        if (on == tech::lte) return lines_ok({"+CESQ: " + head + lte});
        const int ss_rsrp = to_index(f.ss_rsrp, SS_RSRP_OFFSET, 1, SS_RSRP_MAX);
        const int ss_rsrq = to_index(f.ss_rsrq, SS_RSRQ_OFFSET, 2, SS_MAX);
        const int ss_sinr = to_index(f.ss_sinr, SS_SINR_OFFSET, 2, SS_MAX);
        return lines_ok({"+CESQ: " + head + lte + "," + std::to_string(ss_rsrq) + "," +
                         std::to_string(ss_rsrp) + "," + std::to_string(ss_sinr)});
    }
    // The makers' own serving-cell commands, on their own modems only.
    if (body == "+QENG=\"SERVINGCELL\"") {
        if (traits.made_by != maker::quectel) return plain_error();
        return lines_ok(quectel_servingcell(on, cell, f));
    }
    if (body == "+CPSI?") {
        if (traits.made_by != maker::simcom) return plain_error();
        return lines_ok(simcom_cpsi(on, cell, f));
    }
    if (body == "+GTCCINFO?") {
        if (traits.made_by != maker::fibocom) return plain_error();
        return lines_ok(fibocom_gtccinfo(on, cell, f));
    }
    const maker_identity* id = traits.made_by == maker::quectel   ? &QUECTEL_ID
                               : traits.made_by == maker::simcom  ? &SIMCOM_ID
                               : traits.made_by == maker::fibocom ? &FIBOCOM_ID
                                                                  : nullptr;
    if (body == "+CGMI") {
        if (id) return lines_ok({id->manufacturer});
        if (p == P::legacy) return lines_ok({"+CGMI: SIMTECH LTD"});
        return lines_ok({"Simulated"});
    }
    if (id && body == "+CGMM") return lines_ok({id->model});
    if (id && body == "+CGMR") return lines_ok({id->revision});
    if (body == "+CPIN?") return lines_ok({"+CPIN: READY"});
    if (body == "+CIMI") {
        if (p == P::legacy) return lines_ok({"+CIMI: 460011234567891"});
        return lines_ok({"460001234567890"});
    }
    if (body == "+CCID") {
        if (p == P::legacy) return plain_error();
        return lines_ok(
            {on == tech::sa ? "+CCID: 8986001234567890123F" : "+CCID: 89860012345678901234"});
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
