// The forwarder's texts of a listing: the list with its long messages joined
// (what the cache keeps), the text of a long message from its parts with a
// visible mark where one is missing, and the layouts of a forwarded message.
// Parts are grouped by the modem layer's rule (sms_group.h). Every result is
// a new value owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sms_list.h"

constexpr size_t SMS_JOINED_MAX = 2047;   // bytes of a joined long-message text
constexpr size_t SMS_MESSAGE_MAX = 2047;  // bytes of a formatted message text

// The list with every long message joined into one record (texts of the
// parts present, in part order, cut to 255 bytes) that takes index, sender
// and time from the first record of its group in list order. Every record of
// the result is whole (ref 0, total 1, part 1).
sms_list sms_list_merge(const sms_list& list);

// Where a part is missing from a forwarded long message: "[缺第2/3段]".
std::string sms_missing_mark(int part, int total);
// Before the text of a part that came after its message was forwarded
// without it: "[补第2/3段]".
std::string sms_late_mark(int part, int total);

// The text of a long message: texts[k] is part k + 1's text, or null when
// that part is missing (its mark stands there). Cut to SMS_JOINED_MAX bytes.
std::string sms_join_parts(const std::vector<const std::string*>& texts);

// The time layout of forwarded messages: the record's seconds read as UTC.
std::string sms_time_text(int64_t timestamp);

// "发件人: …\n内容: …\n时间: …\n编号: N", cut to 2047 bytes.
std::string sms_format_text(const std::string& sender, const std::string& text, int64_t timestamp,
                            int32_t index);

// The parts of a forwarded text in that layout (time and number as shown).
// A text in another layout (a notice of the forwarder's own) is all text,
// with no sender.
struct sms_fields {
    std::string sender;
    std::string text;
    std::string time;
    std::string index;
};
sms_fields sms_layout_fields(const std::string& message);

// Where the text begins in that layout for this sender.
size_t sms_text_offset(const std::string& sender);

// The record's message text: the layout above for a whole message, with
// " (长短信 part/total)" after the number for one part of a long message.
std::string sms_format(const sms_record& record);
