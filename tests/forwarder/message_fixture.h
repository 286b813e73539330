// Messages for the modem's storage in the forwarding tests, each stamped a
// given minute past noon of one day (or any time and zone), and the text
// they are forwarded as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdu_builder.h"

constexpr int64_t kNoon = 1715601600;  // 2024-05-13 12:00:00, as the stamps below read

// The stored PDUs of one message: several parts when the text is long (with
// reference ref), one otherwise.
inline std::vector<std::string> stored_pdus(const std::string& sender, const std::string& text,
                                            int minute, int ref = 0) {
    sms_deliver m;
    m.sender = sender;
    m.text = text;
    m.time.hour = 12;
    m.time.minute = minute;
    m.time.second = 0;
    m.concat.ref = ref;
    return build_deliver_parts(m).value_or(std::vector<std::string>{});
}

// The whole-message layout of a message of that minute.
inline std::string forwarded_text(const std::string& sender, const std::string& text, int minute,
                                  int index) {
    return "发件人: " + sender + "\n内容: " + text +
           "\n时间: 2024-05-13 12:" + (minute < 10 ? "0" : "") + std::to_string(minute) +
           ":00\n编号: " + std::to_string(index);
}

// One PDU stamped at any time and zone (year 2024, May 13 unless given).
inline std::string pdu_at(const std::string& sender, const std::string& text, int hour, int minute,
                          int second = 0, int zone_quarters = 32, int year = 2024) {
    sms_deliver m;
    m.sender = sender;
    m.text = text;
    m.time = sms_time{year, 5, 13, hour, minute, second, zone_quarters};
    return build_deliver_pdu(m).value_or("");
}

// The whole-message layout with the stamp's clock time as written.
inline std::string shown(const std::string& sender, const std::string& text,
                         const std::string& time, int index) {
    return "发件人: " + sender + "\n内容: " + text + "\n时间: " + time +
           "\n编号: " + std::to_string(index);
}
