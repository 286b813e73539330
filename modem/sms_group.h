// What makes stored parts one long message, for every program that reads the
// storage: the same sender, the same reference (8 and 16-bit references are
// told apart), the same part count, part numbers that fit (1 to the count,
// each at most once) and service centre stamps close together. A part whose
// number is already taken starts another message: a sender's reference comes
// round again after 256 long messages. Pure functions; results are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sms_pdu.h"

// Parts of one message are stamped within this many seconds of each other
// (the sender's phone sends them together; a part delivered late still
// carries the stamp of when it was sent).
constexpr int64_t SMS_GROUP_SPAN_S = 3600;
constexpr int64_t SMS_SECONDS_PER_QUARTER = 900;  // the unit of a stamp's zone

// A record that is one part of a long message: a concatenation header with a
// part count of 2 or more and a part number within it.
bool sms_is_part(const sms_record& record);

// The moment a record was stamped: the service centre's clock less its zone.
int64_t sms_instant(const sms_record& record);

// One message of a listing: its parts by number. slots[k] is the position
// (in the caller's records) of part k + 1, or -1 while that part is missing.
// A record that is not a part is a message of one slot.
struct sms_group {
    std::vector<int> slots;
    size_t present = 0;  // slots filled
    size_t first = 0;    // the lowest slot filled
    int64_t from = 0;    // earliest and latest instant of its parts
    int64_t to = 0;
    bool complete() const { return present == slots.size(); }
};

// The sender, reference and count a part shares with its siblings.
struct sms_part_key {
    std::string sender;  // the originating address as sent
    int32_t ref = 0;
    bool ref16 = false;
    int32_t total = 0;
};
sms_part_key sms_key_of(const sms_record& part);

// Whether part may join a message of key whose parts were stamped from..to:
// same key, and the stamps stay within SMS_GROUP_SPAN_S all together. Whether
// its slot is still free is the caller's to check.
bool sms_part_fits(const sms_part_key& key, int64_t from, int64_t to, const sms_record& part);

// The messages of records (null entries, such as listed entries that did not
// decode, belong to none), in the order of their first record: each part
// goes, in input order, to the first message it fits whose slot is free.
std::vector<sms_group> sms_group_records(const std::vector<const sms_record*>& records);
