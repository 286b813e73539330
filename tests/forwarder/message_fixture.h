// Messages for the modem's storage in the forwarding tests, each stamped a
// given minute past noon of one day, and the text they are forwarded as.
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
