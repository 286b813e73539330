// The forwarder's polling cycle: every 13 seconds the storage count; when it
// changed, and every few passes even when it did not, the whole storage is
// read and every message the forwarder has not yet forwarded or taken as
// seen is forwarded (push, notice, tally). Newness is decided by each
// message's identity (sms_identity), never by its time stamp or place.
// The state lives with the caller for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "at_client.h"
#include "push_retry.h"
#include "sms_list.h"

constexpr long POLL_INTERVAL_MS = 13000;  // the pause that ends every pass
// Messages pushed in one pass at most; the others wait for the next pass.
constexpr size_t POLL_PUSH_MAX = 20;
// The storage is read at least every this many passes (about a minute): a
// deletion and an arrival between two passes leave the count unchanged.
constexpr int POLL_LIST_EVERY = 5;
// Share of the storage in use (percent) that warns when nothing deletes.
constexpr int POLL_STORAGE_WARN_PERCENT = 90;

struct poll_state {
    int last_count = 0;           // storage count of the last processed pass
    int64_t newest_seen = 0;      // newest time stamp of the last processed pass (shown at start)
    bool first_pass = true;       // the next processed pass saves without forwarding
    int forward_count = 0;        // messages forwarded since the start
    int passes_unlisted = 0;      // passes since the storage was last read
    bool waiting = false;         // new messages wait beyond the last pass's push limit
    bool storage_warned = false;  // the full-storage warning stands
    std::string port;             // the modem's AT port
    int mode = AT_MODE_TOOL;      // how the port is reached (at_client.h)
    bool delete_after_forward = false;  // delete a message's entries after a successful push

    // Identities of the stored messages forwarded or taken as seen; only
    // those still in the storage are kept.
    std::set<std::string> seen;
    // The records of a cache written by a release that kept no identities:
    // what they list counts as seen in the first listing, then they go.
    std::vector<sms_record> legacy;
    // Undecodable entries already reported (their PDUs), so each is told once.
    std::set<std::string> reported;
    // With delete_after_forward: texts a retry delivered, whose entries go at
    // the next listing that shows them unchanged.
    std::vector<std::string> delivered_later;

    std::string cache_path;
    std::string seen_path;
    std::string notice_path;
    std::string tally_path;

    push_function push;  // posts one message text through the configured channel
    retry_queue retries;
    std::function<void(long ms)> sleep;  // the pause at the end of a pass
};

// Start values from the files kept at the state's paths. With identities
// kept, every message they name counts as seen. A cache without them (from a
// release that kept none) makes the messages it lists seen at the first
// listing. Without either (the first start after a boot: /tmp is empty) the
// first processed pass saves the storage without forwarding, so that a
// reboot does not send the whole storage again.
void poll_state_start(poll_state& state);

// One pass: pending retries, the storage count, and when the storage may
// have changed the list, forwarding and the saved state; then the pause.
void poll_pass(poll_state& state);
