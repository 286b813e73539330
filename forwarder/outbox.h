// What the forwarder owes its push targets: every message not yet delivered,
// with its text, waiting in order of arrival for the target it is owed to;
// each target's turn (a growing pause after a failed post, parked after a
// refusal that posting again cannot heal); and when a message is given up.
// Bookkeeping only, on a clock the caller passes in (milliseconds of the
// forwarder's running time, which a wall clock's jump cannot move): nothing
// here posts, prints or saves. The caller owns the outbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The one push service of the settings, as a target.
constexpr const char* OUTBOX_MAIN_TARGET = "main";
// Bounds: beyond either, the oldest message is given up.
constexpr size_t OUTBOX_ENTRIES_MAX = 200;
constexpr size_t OUTBOX_TEXT_BYTES_MAX = size_t{128} * 1024;  // message texts together
// A message that has waited this long is given up: its codes are stale.
constexpr int64_t OUTBOX_WAIT_MS = int64_t{72} * 3600 * 1000;
// The pause after a failed post doubles from the first to the last.
constexpr int64_t OUTBOX_BACKOFF_FIRST_MS = 13000;
constexpr int64_t OUTBOX_BACKOFF_MAX_MS = 120000;

struct outbox_entry {
    uint64_t id = 0;     // order of arrival
    std::string target;  // the target it is owed to
    std::string text;    // the message text, as it is posted
    int64_t since = 0;   // the clock when it arrived
    int tries = 0;       // posts of it that failed
    // Identities of the stored entries whose text it carries, so that they
    // can be deleted once it is delivered.
    std::vector<uint64_t> parts;
    int64_t tried = -1;  // the clock of its last failed post in this run; not kept
};

struct outbox_target {
    std::string name;
    uint64_t settings = 0;  // fingerprint of the settings it was last served with
    std::string parked;     // the setting a refusal named; empty while it is served
    // This run's turn, not kept: a restart tries at once.
    int failures = 0;  // failed posts in a row
    int64_t next_try = 0;
};

struct outbox {
    std::vector<outbox_entry> entries;  // in order of arrival
    std::vector<outbox_target> targets;
    uint64_t next_id = 1;
};

// The target of that name, added when it is not there yet.
outbox_target& outbox_target_named(outbox& box, const std::string& name);

// Owes entry's text (and parts) to target. Returns the messages that the bounds gave up to make
// room, oldest first; the new one is never among them.
std::vector<outbox_entry> outbox_add(outbox& box, const std::string& target, outbox_entry entry,
                                     int64_t now);

// The message to post next to target, or null when none may go now: nothing
// owed, the target parked or in its pause. The oldest while the target takes
// posts; after a failure, one never tried in this run first, then the one
// tried longest ago, so that a message the service refuses holds none back.
outbox_entry* outbox_next(outbox& box, const outbox_target& target, int64_t now);

// Takes the message out (delivered or given up) into out; false when it is gone.
bool outbox_take(outbox& box, uint64_t id, outbox_entry& out);

// The target took a post: its next one may follow at once.
void outbox_served(outbox_target& target);

// A post of message id failed: counts the try and starts the target's pause.
// Returns the pause in milliseconds.
int64_t outbox_failed(outbox& box, outbox_target& target, uint64_t id, int64_t now);

// Takes out the messages that have waited OUTBOX_WAIT_MS or more.
std::vector<outbox_entry> outbox_expired(outbox& box, int64_t now);

// Messages owed to target.
size_t outbox_owed(const outbox& box, const std::string& target);

// Serves a parked target again, from a fresh turn.
void outbox_unpark(outbox_target& target);
