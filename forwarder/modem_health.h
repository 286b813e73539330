// What the owner is told about the modem and SIM when forwarding cannot
// work: the SIM missing or locked, no network registration for a while, the
// message storage nearly full, the modem's port gone for a while; and each
// of them again once it is over. One notice per change, never one per pass:
// what stands and what was told is kept in the durable record
// (forwarder_state.h), measured on the forwarder's running clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forwarder_state.h"

// How long a trouble must last before it is told: a registration or a USB
// port comes and goes for a moment in normal life.
constexpr int64_t HEALTH_REGISTRATION_MS = int64_t{10} * 60 * 1000;
constexpr int64_t HEALTH_PORT_MS = int64_t{5} * 60 * 1000;
// Share of the storage in use (percent) from which it counts as nearly full:
// the network may hold back or drop new messages beyond it.
constexpr int HEALTH_STORAGE_PERCENT = 90;
// The sender the notices are shown with, so that they read as the router's own.
constexpr const char* HEALTH_SENDER = "pellwick";

// What one pass saw; nullopt where it could not tell (left as it stands).
struct health_reading {
    std::optional<bool> port_present;
    std::optional<bool> sim_ready;
    std::optional<bool> registered;
    int count = -1;  // the storage's use and size from its count query; -1: unknown
    int capacity = -1;
};

// A notice to send: the condition's line, raised or over.
struct health_notice {
    std::string text;
    bool raised = false;
};

// Moves the record's marks on by one reading at clock now. Returns the
// notices due; *changed tells whether the marks changed (the record is to
// be saved).
std::vector<health_notice> health_update(std::vector<health_mark>& marks,
                                         const health_reading& reading, const std::string& port,
                                         int64_t now, bool* changed);

// Whether count of capacity messages stored is HEALTH_STORAGE_PERCENT or
// more; false when the capacity is unknown.
bool storage_near_full(int count, int capacity);

// "+CPIN: READY" is ready; another +CPIN answer or an error (a SIM not
// inserted, locked or failed) is not; anything else cannot tell.
std::optional<bool> health_sim_ready(const std::string& answer);

// Whether a "+CREG:", "+CEREG:" or "+C5GREG:" answer (tag given without the
// colon) says registered, home or roaming (stat 1 or 5); nullopt when the
// answer has no such line.
std::optional<bool> health_registered(const std::string& answer, const char* tag);

// Asks the modem at port for the SIM and, when it is ready, the
// registration: a few short queries in one session. The storage fields are
// left for the caller.
health_reading health_read(const std::string& port, int mode);

// The notice as an outbox text, in the layout of a forwarded message from
// HEALTH_SENDER, stamped with the router's local time.
std::string health_message(const std::string& text);
