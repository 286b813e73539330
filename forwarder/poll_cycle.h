// The forwarder's polling cycle: every 13 seconds the storage count; when it
// changed, the whole storage is read, messages newer than the newest seen
// are forwarded (push, notice, tally) and the message cache is saved.
// The state lives with the caller for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "at_client.h"
#include "push_retry.h"
#include "sms_list.h"

constexpr long POLL_INTERVAL_MS = 13000;  // the pause that ends every pass
constexpr size_t POLL_NEWEST_MAX = 20;    // records looked at for forwarding in one pass

struct poll_state {
    int last_count = 0;        // storage count of the last processed pass
    int64_t newest_seen = 0;   // newest time stamp of the last processed pass
    bool first_pass = true;    // the next processed pass saves without forwarding
    bool cache_saved = false;  // a cache file exists (found at start or written since)
    int forward_count = 0;     // messages forwarded since the start
    std::string port;          // the modem's AT port
    int mode = AT_MODE_TOOL;   // how the port is reached (at_client.h)

    std::string cache_path;
    std::string notice_path;
    std::string tally_path;

    push_function push;  // posts one message text through the configured channel
    retry_queue retries;
    std::function<void(long ms)> sleep;  // the pause at the end of a pass
};

// Start values from the cache read at start-up. Only a start without a cache
// (the first after a boot: /tmp is empty) saves its first processed pass
// without forwarding, so that a reboot does not send the whole storage
// again; after a restart the next message is forwarded as usual.
void poll_state_start(poll_state& state, const sms_list& cached, bool cache_found);

// One pass: pending retries, the storage count, and on a change the list,
// forwarding and the cache; then the pause.
void poll_pass(poll_state& state);

// Forwards the records of newest (newest first) whose time is above
// threshold: a long message once per pass, joined from list.
void forward_new_messages(poll_state& state, const sms_list& list,
                          const std::vector<sms_record>& newest, int64_t threshold);
