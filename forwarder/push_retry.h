// Messages whose push failed, posted again on later passes until the service
// takes them or their tries are spent. The queue is kept in a small file,
// replaced whole on every change, so that it outlives a restart of the
// daemon (not a reboot: it lives in /tmp). The caller owns the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"

constexpr const char* PUSH_RETRY_PATH = "/tmp/pellwick_retry.json";
// Oldest entries give way beyond this: a service that stays down must not
// make the file grow without bound.
constexpr size_t PUSH_RETRY_ENTRIES_MAX = 20;
// Time the retries of one pass may take: a service that holds every request
// until its deadline must not keep the storage from being read for long.
constexpr int64_t PUSH_RETRY_BUDGET_MS = 60000;

struct retry_entry {
    std::string text;  // the message text as first posted
    int done = 0;      // later posts made so far
};

struct retry_queue {
    std::string path;
    int limit = 0;  // later posts per message; 0 keeps no queue at all
    std::vector<retry_entry> entries;
};

// A post of one message text: 0 when the service took it; a message refused
// with PUSH_REFUSED_FOR_GOOD is not posted again.
using push_function = std::function<int(const std::string& text)>;

// The queue kept at path, with limit later posts per message: entries that
// have used them are dropped. With limit 0 the file is removed.
retry_queue retry_load(const std::string& path, int limit);

// Keeps a message whose first post failed (nothing with limit 0) and says so.
void retry_add(retry_queue& queue, const std::string& text);

// Posts kept messages once each, in the order they failed, and logs each
// outcome; taken and spent messages leave the queue. Once budget_ms (read on
// now, a millisecond clock) have passed, the messages not yet posted wait for
// the next pass with their tries untouched, and go first then. Returns the
// texts the service took in this pass.
std::vector<std::string> retry_pass(retry_queue& queue, const push_function& push,
                                    int64_t budget_ms = PUSH_RETRY_BUDGET_MS,
                                    const std::function<int64_t()>& now = monotonic_ms);
