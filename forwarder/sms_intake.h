// What a listing of the storage brings the forwarder: the stored entries it
// has not handled yet (known by identity, sms_identity), grouped into
// messages by the modem layer's rule (sms_group.h), and the texts they are
// owed as: a whole message; a long message once all its parts are in, or
// after SMS_PART_WAIT_MS with a mark where each missing part belongs; a part
// that came after its message went without it, marked as that part. Works on
// the caller's durable record (handled identities, long messages waiting for
// parts) and prints the forwarder's lines about what it finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "forwarder_state.h"
#include "sms_list.h"

// How long the parts of a long message are waited for, from the arrival of
// its first part (on the forwarder's running-time clock).
constexpr int64_t SMS_PART_WAIT_MS = int64_t{10} * 60 * 1000;
// A long message forwarded with gaps waits this long for its late parts.
constexpr int64_t SMS_LATE_PART_WAIT_MS = int64_t{72} * 3600 * 1000;
constexpr size_t SMS_PARTIALS_MAX = 64;  // long messages waiting for parts
// Handled identities are kept while the storage lists them, then forgotten
// this long after a whole listing stopped showing them, or sooner, oldest
// gone first, beyond SMS_SEEN_MAX. One listing that shows nothing (a SIM not
// ready after a modem reset) forgets none.
constexpr int64_t SMS_SEEN_FORGET_MS = int64_t{7} * 24 * 3600 * 1000;
constexpr size_t SMS_SEEN_MAX = 400;
// Shown for a message whose sender decoded to nothing, rather than holding
// the message back.
constexpr const char* SMS_UNKNOWN_SENDER = "未知";

struct intake {
    // The messages owed, oldest first: text and parts (the identities of the
    // stored entries whose text it carries whole) of each.
    std::vector<outbox_entry> messages;
    bool fresh = false;    // the listing held entries not handled before
    bool changed = false;  // the record changed: it is saved before any post
};

// The new messages of a listing. On the first run (no record anywhere yet)
// a message the modem lists as read is taken as handled without being owed:
// somebody has seen it; one listed as received unread is owed.
intake sms_intake(const sms_list& list, forwarder_state& state, int64_t now, bool first_run);

// Long messages whose wait for parts is over, owed with their gaps marked;
// and the forgetting of long messages that waited long enough for late parts.
intake sms_overdue_parts(forwarder_state& state, int64_t now);
