// What the polling cycle does with a freshly read message list: joining the
// parts of long messages (one for forwarding, all of them before the list is
// saved) and the text layout of a forwarded message. Every result is a new value owned by the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sms_list.h"

constexpr int SMS_COLLECT_PARTS_MAX = 10;  // parts joined for forwarding
constexpr size_t SMS_JOINED_MAX = 2047;    // bytes of a joined long-message text
constexpr size_t SMS_MESSAGE_MAX = 2047;   // bytes of a formatted message text

// The text of the long message ref from sender: parts 1 to 10 in part order,
// each the first record in list order with that ref, sender and part, at most
// 2047 bytes in all. Two senders who happen to pick the same reference are
// two messages. timestamp_out is part 1's time, or the first present part's
// when part 1 has not arrived. Nothing when no part is in the list.
std::optional<std::string> sms_collect_parts(const sms_list& list, int32_t ref,
                                             const std::string& sender, int64_t& timestamp_out);

// The list with every long message joined into one record (texts in part
// order, cut to 255 bytes) that takes index, sender and time from the first
// record of its group in list order; parts are grouped by reference and
// sender. Every record of the result is whole (ref 0, total 1, part 1).
// A part numbered outside 1..total that no sibling joins gives nothing.
sms_list sms_list_merge(const sms_list& list);

// The time layout of forwarded messages: the record's seconds read as UTC.
std::string sms_time_text(int64_t timestamp);

// "发件人: …\n内容: …\n时间: …\n编号: N", cut to 2047 bytes.
std::string sms_format_text(const std::string& sender, const std::string& text, int64_t timestamp,
                            int32_t index);

// The record's message text: the layout above for a whole message, with
// " (长短信 part/total)" after the number for one part of a long message.
std::string sms_format(const sms_record& record);
