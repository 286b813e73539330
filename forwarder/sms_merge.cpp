#include "sms_merge.h"

#include <ctime>
#include <string_view>

#include "sms_group.h"
#include "utf8.h"

namespace {

constexpr size_t kTimeText = 32;

std::string part_mark(const char* word, int part, int total) {
    return std::string("[") + word + "第" + std::to_string(part) + "/" + std::to_string(total) +
           "段]";
}

std::string layout_head(const std::string& sender) {
    return "发件人: " + sender + "\n内容: ";
}

}  // namespace

sms_list sms_list_merge(const sms_list& list) {
    sms_list merged;
    std::vector<const sms_record*> records;
    records.reserve(list.records.size());
    for (const sms_record& r : list.records) records.push_back(&r);
    for (const sms_group& g : sms_group_records(records)) {
        int first = -1;
        std::string text;
        for (int at : g.slots) {
            if (at < 0) continue;
            if (first < 0 || at < first) first = at;
            text += list.records[static_cast<size_t>(at)].content;
        }
        sms_record whole = list.records[static_cast<size_t>(first)];
        whole.ref = 0;
        whole.ref16 = false;
        whole.total = 1;
        whole.part = 1;
        utf8_cut(text, SMS_CONTENT_MAX);
        whole.content = std::move(text);
        merged.records.push_back(std::move(whole));
    }
    return merged;
}

std::string sms_missing_mark(int part, int total) {
    return part_mark("缺", part, total);
}

std::string sms_late_mark(int part, int total) {
    return part_mark("补", part, total);
}

std::string sms_join_parts(const std::vector<const std::string*>& texts) {
    std::string text;
    const int total = static_cast<int>(texts.size());
    for (int k = 0; k < total; k++) {
        text += texts[k] != nullptr ? *texts[k] : sms_missing_mark(k + 1, total);
    }
    utf8_cut(text, SMS_JOINED_MAX);
    return text;
}

std::string sms_time_text(int64_t timestamp) {
    time_t t = static_cast<time_t>(timestamp);
    struct tm tm {};
    char text[kTimeText] = "";
    if (gmtime_r(&t, &tm) != nullptr) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

size_t sms_text_offset(const std::string& sender) {
    return layout_head(sender).size();
}

std::string sms_format_text(const std::string& sender, const std::string& text, int64_t timestamp,
                            int32_t index) {
    std::string out = layout_head(sender) + text + "\n时间: " + sms_time_text(timestamp) +
                      "\n编号: " + std::to_string(index);
    utf8_cut(out, SMS_MESSAGE_MAX);
    return out;
}

sms_fields sms_layout_fields(const std::string& message) {
    // The tags of layout_head and sms_format_text.
    constexpr std::string_view kSender = "发件人: ";
    constexpr std::string_view kText = "\n内容: ";
    constexpr std::string_view kTime = "\n时间: ";
    constexpr std::string_view kIndex = "\n编号: ";
    const std::string_view m = message;
    sms_fields f;
    const size_t text_at = m.find(kText);
    const size_t time_at = m.rfind(kTime);
    if (m.substr(0, kSender.size()) != kSender || text_at == std::string_view::npos ||
        time_at == std::string_view::npos || time_at < text_at + kText.size()) {
        f.text = message;
        return f;
    }
    f.sender = m.substr(kSender.size(), text_at - kSender.size());
    const size_t body = text_at + kText.size();
    f.text = m.substr(body, time_at - body);
    const size_t time_from = time_at + kTime.size();
    const size_t index_at = m.find(kIndex, time_from);
    f.time = m.substr(time_from, index_at == std::string_view::npos ? std::string_view::npos
                                                                    : index_at - time_from);
    if (index_at != std::string_view::npos) f.index = m.substr(index_at + kIndex.size());
    return f;
}

std::string sms_format(const sms_record& record) {
    if (record.total < 2) {
        return sms_format_text(record.sender, record.content, record.timestamp, record.index);
    }
    std::string out = layout_head(record.sender) + record.content +
                      "\n时间: " + sms_time_text(record.timestamp) +
                      "\n编号: " + std::to_string(record.index) + " (长短信 " +
                      std::to_string(record.part) + "/" + std::to_string(record.total) + ")";
    utf8_cut(out, SMS_MESSAGE_MAX);
    return out;
}
