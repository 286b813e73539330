// The simulated modem's radio side: what it answers about registration, the
// operator, the signal, the SIM and itself, from a chosen profile, with
// signal figures that move over time so that a live view has something to
// show. The makers' profiles also answer their own serving-cell command
// (Quectel AT+QENG="servingcell", SIMCom AT+CPSI?, Fibocom AT+GTCCINFO?) in
// the layout of the makers' AT manuals, on LTE, NR beside LTE (NSA) or NR
// alone (SA). Pure functions over a small record; the simulator holds the
// record under its own lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class sim_radio_profile {
    fixed,    // the default: one registered LTE cell whose figures never move
    lte,      // registered at home on LTE, location reported
    nr,       // registered at home on NR (standalone), operator in numeric format
    roaming,  // registered on a visited LTE network
    legacy,   // an older LTE modem: no AT+CCID, no AT+C5GREG?, no location
    // A maker's 5G module on LTE, on NR beside an LTE anchor (NSA) or on NR
    // alone (SA), answering the maker's serving-cell command too.
    quectel_lte,
    quectel_nsa,
    quectel_sa,
    simcom_lte,
    simcom_nsa,
    simcom_sa,
    fibocom_lte,
    fibocom_nsa,
    fibocom_sa,
};

// "fixed", "lte", "nr", "roaming", "legacy", and "quectel-lte",
// "quectel-nsa", "quectel-sa" and the same for "simcom" and "fibocom";
// nothing for any other name.
std::optional<sim_radio_profile> sim_radio_profile_named(const std::string& name);
const char* sim_radio_profile_name(sim_radio_profile profile);

// Every profile, in the order of their names above.
extern const sim_radio_profile SIM_RADIO_PROFILES[14];

// The SIM as AT+CPIN? finds it.
enum class sim_card {
    ready,
    absent,  // taken out: "+CME ERROR: 10"
    pin,     // locked: "+CPIN: SIM PIN"
};

struct sim_radio {
    sim_radio_profile profile = sim_radio_profile::fixed;
    // Faults, kept across set_radio: the SIM, and a registration lost with
    // this <stat> (0 not searching, 2 searching, 3 denied; -1: as the
    // profile says). Without a ready SIM nothing is registered.
    sim_card card = sim_card::ready;
    int lost_stat = -1;
    int cops_format = 0;  // of AT+COPS=3,<format>: 0 long, 1 short, 2 numeric
    int cell = 0;         // which of two neighbouring cells serves: 0 or 1
};

// Moves to the other of the two cells (another cell identity and PCI, the
// same carrier), as a handover does; every profile's answers follow.
void sim_radio_handover(sim_radio& radio);

// A fresh record for profile, its operator format as that modem starts.
sim_radio sim_radio_start(sim_radio_profile profile);

// One answer: the information lines and the final result code.
struct sim_radio_reply {
    std::vector<std::string> lines;
    std::string final_line;
};

// The answer to body (the command after "AT", upper case, blanks trimmed),
// as the modem gives it seconds after it started; nothing when body is not
// one of the radio side's commands. AT+COPS=3,<format> changes radio.
std::optional<sim_radio_reply> sim_radio_answer(sim_radio& radio, const std::string& body,
                                                double seconds);
