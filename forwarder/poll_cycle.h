// The forwarder's polling cycle. A pass reads as its steps: read the storage
// (its count every 13 seconds, the whole listing when the count changed and
// every few passes even when it did not), classify what it holds (sms_intake:
// new messages are owed; when a target asks, the modem's and SIM's troubles
// too, modem_health.h), forward what is owed (outbox: at least once, in
// order, with a growing pause while the service fails), and save: the
// durable record before any post of a message it owes and after each
// delivery, never in a pass where nothing changed. Settings are read once
// and passed as const; the state is what the passes change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "at_client.h"
#include "forwarder_state.h"
#include "sms_list.h"
#include "target_rules.h"

constexpr long POLL_INTERVAL_MS = 13000;  // the pause that ends every pass
// Posts in one pass at most, and the time they may take: the storage must
// still be read every pass or so while a service is slow.
constexpr size_t POLL_PUSH_MAX = 20;
constexpr int64_t POLL_PUSH_BUDGET_MS = 60000;
// The storage is read at least every this many passes (about a minute): a
// deletion and an arrival between two passes leave the count unchanged.
constexpr int POLL_LIST_EVERY = 5;
// While something waits, the record is saved at least this often, so that a
// crash or power cut loses little of the clock those waits are measured on.
constexpr int64_t POLL_CHECKPOINT_MS = int64_t{3600} * 1000;

// A post of one message text to the target of that name: 0 when the
// service took it, -1 when it did not, PUSH_REFUSED_FOR_GOOD
// (push_channels.h) when posting again cannot help.
using push_function = std::function<int(const std::string& target, const std::string& text)>;

// A push target as the cycle sees it: its outbox place and what it takes.
struct poll_target {
    std::string name = OUTBOX_MAIN_TARGET;
    uint64_t fingerprint = 0;     // of its push settings (forward_targets.h)
    std::string refusal_setting;  // what a refusal for good names, for the log
    target_rules rules;
    bool notify_health = false;  // told of the modem's and SIM's troubles (modem_health.h)
};

struct poll_settings {
    std::string port;                   // the modem's AT port
    int mode = AT_MODE_TOOL;            // how the port is reached (at_client.h)
    bool delete_after_forward = false;  // delete a message's entries once delivered
    int retry_limit = 0;                // failed posts after the first before giving up; 0: none
    // Each message goes to every target whose rules take it; at least one.
    std::vector<poll_target> targets{poll_target{}};

    std::string state_path;  // the durable record
    std::string cache_path;
    std::string notice_path;
    std::string tally_path;
    // What releases before the durable record kept, taken over when it
    // does not exist yet.
    std::string old_seen_path;
    std::string old_retry_path;
};

struct poll_hooks {
    push_function push;
    std::function<void(long ms)> sleep;  // the pause at the end of a pass
    int64_t (*now_ms)() = nullptr;       // a monotonic clock in milliseconds
    // Whether the owner asked for what waits parked to be posted again.
    bool (*resend_requested)() = nullptr;
};

struct poll_state {
    forwarder_state kept;  // the durable record

    int64_t clock_base = 0;  // kept.clock at start
    int64_t start_ms = 0;    // hooks.now_ms() at start
    int64_t saved_at = 0;    // the clock at the last save
    bool first_run = false;  // the storage never listed yet: read messages are not owed
    bool first_run_told = false;

    int last_count = 0;           // storage count of the last listing
    int64_t newest_seen = 0;      // newest time stamp of the last listing (shown at start)
    int forward_count = 0;        // messages delivered since the start
    int passes_unlisted = 0;      // passes since the storage was last read
    bool storage_warned = false;  // the full-storage warning stands
    // Undecodable entries already reported (their PDUs), so each is told once.
    std::set<std::string> reported;
    // With delete_after_forward: identities of delivered entries still to delete.
    std::vector<uint64_t> to_delete;
};

// The forwarder's running time now: the kept clock plus this run's.
int64_t poll_clock(const poll_hooks& hooks, const poll_state& state);

// Start values: the durable record, or what a release before it left in
// /tmp (saved at once as the record), or nothing (the first run); the cache
// for the start lines; parked messages served again when the push settings
// changed since the last run.
void poll_start(const poll_settings& settings, const poll_hooks& hooks, poll_state& state);

// One pass, ending with the pause.
void poll_pass(const poll_settings& settings, const poll_hooks& hooks, poll_state& state);
