// Decoded records as the message listing gives them, for the tests of the
// list operations and the cache.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sms_list.h"

inline sms_record whole_record(int32_t index, const std::string& sender, const std::string& text,
                               int64_t time) {
    sms_record r;
    r.index = index;
    r.sender = sender;
    r.address = sender;
    r.content = text;
    r.timestamp = time;
    return r;
}

// Part k of total of the long message ref.
inline sms_record part_record(int32_t index, const std::string& sender, int32_t ref, int32_t k,
                              int32_t total, const std::string& text, int64_t time) {
    sms_record r = whole_record(index, sender, text, time);
    r.ref = ref;
    r.part = k;
    r.total = total;
    return r;
}

inline sms_list list_of(std::vector<sms_record> records) {
    sms_list l;
    l.records = std::move(records);
    return l;
}
