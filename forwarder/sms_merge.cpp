#include "sms_merge.h"

#include <algorithm>
#include <ctime>

#include "utf8.h"

namespace {

constexpr size_t kTimeText = 32;

// Parts belong together only when both the reference and the sender match:
// the reference is one byte for most senders, so two unrelated long messages
// arriving together share one now and then.
bool same_message(const sms_record& r, int32_t ref, const std::string& sender) {
    return r.ref == ref && r.sender == sender;
}

}  // namespace

std::optional<std::string> sms_collect_parts(const sms_list& list, int32_t ref,
                                             const std::string& sender, int64_t& timestamp_out) {
    timestamp_out = 0;
    std::string text;
    bool found = false;
    for (int k = 1; k <= SMS_COLLECT_PARTS_MAX; k++) {
        auto it = std::find_if(list.records.begin(), list.records.end(), [&](const sms_record& r) {
            return same_message(r, ref, sender) && r.part == k;
        });
        if (it == list.records.end()) continue;
        // Part 1 carries the message's time; until it arrives the earliest
        // part present stands in, rather than a time of 1970.
        if (!found || k == 1) timestamp_out = it->timestamp;
        found = true;
        text += it->content;
    }
    if (!found) return std::nullopt;
    utf8_cut(text, SMS_JOINED_MAX);
    return text;
}

sms_list sms_list_merge(const sms_list& list) {
    sms_list merged;
    const std::vector<sms_record>& in = list.records;
    std::vector<bool> taken(in.size(), false);
    for (size_t i = 0; i < in.size(); i++) {
        if (taken[i]) continue;
        const sms_record& r = in[i];
        if (r.ref > 0 && r.total > 1) {
            std::string text;
            bool any = false;
            for (int32_t k = 1; k <= r.total; k++) {
                for (size_t j = 0; j < in.size(); j++) {
                    if (taken[j] || in[j].part != k || !same_message(in[j], r.ref, r.sender)) {
                        continue;
                    }
                    text += in[j].content;
                    taken[j] = true;
                    any = true;
                    break;
                }
            }
            if (!any) continue;
            sms_record joined;
            joined.index = r.index;
            joined.sender = r.sender;
            joined.timestamp = r.timestamp;
            utf8_cut(text, SMS_CONTENT_MAX);
            joined.content = std::move(text);
            merged.records.push_back(std::move(joined));
            continue;
        }
        sms_record whole = r;
        whole.ref = 0;
        whole.total = 1;
        whole.part = 1;
        taken[i] = true;
        merged.records.push_back(std::move(whole));
    }
    return merged;
}

std::string sms_time_text(int64_t timestamp) {
    time_t t = static_cast<time_t>(timestamp);
    struct tm tm {};
    char text[kTimeText] = "";
    if (gmtime_r(&t, &tm) != nullptr) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string sms_format_text(const std::string& sender, const std::string& text, int64_t timestamp,
                            int32_t index) {
    std::string out = "发件人: " + sender + "\n内容: " + text +
                      "\n时间: " + sms_time_text(timestamp) + "\n编号: " + std::to_string(index);
    utf8_cut(out, SMS_MESSAGE_MAX);
    return out;
}

std::string sms_format(const sms_record& record) {
    if (record.total < 2) {
        return sms_format_text(record.sender, record.content, record.timestamp, record.index);
    }
    std::string out = "发件人: " + record.sender + "\n内容: " + record.content +
                      "\n时间: " + sms_time_text(record.timestamp) +
                      "\n编号: " + std::to_string(record.index) + " (长短信 " +
                      std::to_string(record.part) + "/" + std::to_string(record.total) + ")";
    utf8_cut(out, SMS_MESSAGE_MAX);
    return out;
}
