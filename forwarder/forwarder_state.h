// The forwarder's durable record, one JSON file in its state directory: the
// clock of its running time, the outbox (outbox.h), the long messages still
// missing parts, and the identities of the stored messages it has handled.
// It is replaced whole and atomically (flushed: it lives on flash) whenever
// something in it changed, and read once at start. Each load returns a new
// record owned by the caller.
//
// The clock counts the milliseconds the forwarder has run, summed over its
// runs: waits measured on it (72 hours in the outbox, 10 minutes for the
// missing parts of a long message) are neither cut short nor stretched when
// the router's wall clock is wrong after a boot or jumps when NTP sets it.
// Time since the last save is lost at a crash or power cut, so such a wait
// can only grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outbox.h"
#include "sms_group.h"

constexpr const char* STATE_FILE_NAME = "state.json";
constexpr int STATE_VERSION = 1;
constexpr size_t STATE_FILE_MAX = size_t{4} << 20;  // bytes read back; far above the bounds

// One handled message entry of the storage: its identity (sms_identity) and,
// once a whole listing no longer shows it, the clock since then.
struct seen_entry {
    uint64_t id = 0;
    int64_t gone = -1;  // -1 while it is listed
};

// A long message that is missing parts. Its parts by number - 1: ids (0
// while missing) and texts, kept until the message is forwarded.
struct partial_message {
    sms_part_key key;
    std::string sender;  // as the message is shown
    int64_t from = 0;    // earliest and latest instant of its parts
    int64_t to = 0;
    int64_t first = 0;      // the clock when its first part arrived
    bool sent = false;      // forwarded with its gaps marked; waits only for late parts
    int32_t index = 0;      // storage index and stamp of its lowest part present,
    int64_t timestamp = 0;  // which the forwarded text shows
    std::vector<uint64_t> ids;
    std::vector<std::string> texts;
};

// One trouble of the modem or SIM the owner is told about (modem_health.h),
// by name: since when it has lasted on the clock, and whether its notice
// went out, so that a restart neither repeats nor forgets it.
struct health_mark {
    std::string name;
    int64_t since = -1;  // -1 while it does not stand
    bool told = false;
};

struct forwarder_state {
    int64_t clock = 0;  // the running time when it was saved
    // The storage has been listed with something in it: the first run,
    // which owes only what is unread, is over.
    bool started = false;
    outbox box;
    std::vector<partial_message> partials;
    std::vector<seen_entry> seen;
    std::vector<health_mark> health;  // records before it have none: all clear
};

// The record at path. false when there is none; a file that cannot be read
// as one is reported with a line and taken as none.
bool forwarder_state_load(const std::string& path, forwarder_state& state);

// Replaces the file with the record (owner-only). false, with a line, when
// it cannot be written.
bool forwarder_state_save(const std::string& path, const forwarder_state& state);

// The texts waiting in the retry queue file of the releases before the
// record ({"retry":[{"done":N,"text":"…"},…]}), in order; nothing when the
// file is missing or not such a queue.
std::optional<std::vector<std::string>> forwarder_old_retries(const std::string& path);

// The entry of a handled identity; null when it is not one.
seen_entry* seen_at(forwarder_state& state, uint64_t id);
// Adds a handled identity (listed), or finds it listed again.
void seen_add(forwarder_state& state, uint64_t id);
