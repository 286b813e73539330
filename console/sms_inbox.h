// The console's view of the modem's message storage: the listed entries
// joined into whole messages, and those messages as the JSON array that
// SMS_LIST answers. A long message keeps every storage index it came from,
// so that deleting it deletes all of its parts; an incomplete one shows
// where its missing parts belong. Pure functions; results belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sms_group.h"
#include "sms_list.h"

// Stands in the joined text where a part of a long message is missing.
constexpr const char INBOX_GAP_TEXT[] = "[…]";
constexpr int INBOX_STAT_UNREAD = 0;  // "received unread" in a listing header
constexpr int INBOX_SECONDS_PER_QUARTER = SMS_SECONDS_PER_QUARTER;  // the unit of a stamp's zone

struct inbox_message {
    std::vector<int32_t> indices;  // storage indices, in part order
    std::string sender;            // the address as sent
    int64_t timestamp = 0;         // service centre clock time, read as UTC
    int32_t zone_quarters = 0;     // that clock's zone
    std::string text;              // the parts in order, INBOX_GAP_TEXT for each missing one
    int parts = 1;                 // parts present
    int total = 1;                 // parts the message announces
    std::vector<int> missing;      // numbers of the missing parts
    bool unread = false;           // one of its entries was listed as received unread
    bool undecodable = false;      // then only indices, unread and pdu mean anything
    std::string pdu;               // an undecodable entry's line as listed
};

// Joins the parts of long messages by the modem layer's one rule
// (sms_group_records), the forwarder's too; a part whose number lies outside
// 1..total stands alone. Newest first by the instant each message was
// stamped; undecodable entries last, by index.
std::vector<inbox_message> inbox_join(const std::vector<sms_entry>& entries);

// "2024-05-13T12:34:50+08:00": the clock time with its zone's offset.
std::string inbox_time_text(int64_t timestamp, int32_t zone_quarters);

// The messages as one compact JSON array, one object per message:
// "indices", "sender", "time", "text", "parts", "total", "missing",
// "unread", "undecodable", and "pdu" for an undecodable one. No "ERROR"
// appears in it literally (the E is written \u0045), so that the
// answer's own status line is the only one a client can find.
std::string inbox_json(const std::vector<inbox_message>& messages);
