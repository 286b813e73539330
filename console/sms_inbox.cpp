#include "sms_inbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "json_writer.h"

namespace {

// Where the array starts: room for a few messages before the first retry.
constexpr size_t kFirstCapacity = 16384;

inbox_message single(const sms_entry& entry) {
    inbox_message m;
    m.indices = {entry.index};
    m.unread = entry.stat == INBOX_STAT_UNREAD;
    if (!entry.decoded) {
        m.undecodable = true;
        m.pdu = entry.pdu;
        return m;
    }
    m.sender = entry.record.address;
    m.timestamp = entry.record.timestamp;
    m.zone_quarters = entry.record.zone_quarters;
    m.text = entry.record.content;
    return m;
}

inbox_message joined(const std::vector<sms_entry>& entries, const sms_group& g) {
    inbox_message m;
    m.parts = 0;
    m.total = static_cast<int>(g.slots.size());
    bool stamped = false;
    for (size_t k = 0; k < g.slots.size(); k++) {
        if (g.slots[k] < 0) {
            m.missing.push_back(static_cast<int>(k + 1));
            m.text += INBOX_GAP_TEXT;
            continue;
        }
        const sms_entry& e = entries[static_cast<size_t>(g.slots[k])];
        m.parts++;
        m.indices.push_back(e.index);
        m.text += e.record.content;
        m.unread = m.unread || e.stat == INBOX_STAT_UNREAD;
        if (!stamped) {
            // The first part present carries the message's time.
            m.sender = e.record.address;
            m.timestamp = e.record.timestamp;
            m.zone_quarters = e.record.zone_quarters;
            stamped = true;
        }
    }
    return m;
}

int64_t instant(const inbox_message& m) {
    return m.timestamp - int64_t{m.zone_quarters} * INBOX_SECONDS_PER_QUARTER;
}

bool shown_before(const inbox_message& a, const inbox_message& b) {
    if (a.undecodable != b.undecodable) return b.undecodable;
    if (!a.undecodable && instant(a) != instant(b)) return instant(a) > instant(b);
    return a.indices.front() < b.indices.front();
}

char* write_message(char* pos, const inbox_message& m, const std::string& time, size_t* left) {
    pos = jw_object_begin(pos, nullptr, left);
    pos = jw_array_begin(pos, "indices", left);
    for (int32_t index : m.indices) pos = jw_int(pos, nullptr, index, left);
    pos = jw_array_end(pos, left);
    pos = jw_string(pos, "sender", m.sender.c_str(), JW_WHOLE, left);
    pos = jw_string(pos, "time", time.c_str(), JW_WHOLE, left);
    pos = jw_string(pos, "text", m.text.c_str(), JW_WHOLE, left);
    pos = jw_int(pos, "parts", m.parts, left);
    pos = jw_int(pos, "total", m.total, left);
    pos = jw_array_begin(pos, "missing", left);
    for (int part : m.missing) pos = jw_int(pos, nullptr, part, left);
    pos = jw_array_end(pos, left);
    pos = jw_bool(pos, "unread", m.unread ? 1 : 0, left);
    pos = jw_bool(pos, "undecodable", m.undecodable ? 1 : 0, left);
    if (m.undecodable) pos = jw_string(pos, "pdu", m.pdu.c_str(), JW_WHOLE, left);
    return jw_object_end(pos, left);
}

// The array in a buffer that grows until nothing had to be dropped.
std::string write_array(const std::vector<inbox_message>& messages) {
    std::vector<std::string> times;
    times.reserve(messages.size());
    for (const inbox_message& m : messages) {
        times.push_back(m.undecodable ? std::string()
                                      : inbox_time_text(m.timestamp, m.zone_quarters));
    }
    for (size_t capacity = kFirstCapacity;; capacity *= 2) {
        std::vector<char> buffer(capacity);
        size_t left = capacity - 1;
        char* pos = jw_array_begin(buffer.data(), nullptr, &left);
        for (size_t i = 0; i < messages.size(); i++) {
            pos = write_message(pos, messages[i], times[i], &left);
        }
        pos = jw_array_end(pos, &left);
        if (left == 0) continue;
        pos = jw_finish(pos, &left);
        return std::string(buffer.data(), static_cast<size_t>(pos - buffer.data()));
    }
}

// Whether json[at] is the last of the four hex digits of a unicode escape:
// a "u" four places back after a backslash that is not itself escaped.
bool ends_unicode_escape(const std::string& json, size_t at) {
    constexpr size_t kDigits = 4;
    if (at < kDigits + 1 || json[at - kDigits] != 'u') return false;
    size_t backslashes = 0;
    for (size_t i = at - kDigits; i > 0 && json[i - 1] == '\\'; i--) backslashes++;
    return backslashes % 2 == 1;
}

}  // namespace

std::vector<inbox_message> inbox_join(const std::vector<sms_entry>& entries) {
    std::vector<inbox_message> out;
    std::vector<const sms_record*> records;
    records.reserve(entries.size());
    for (const sms_entry& entry : entries) {
        records.push_back(entry.decoded ? &entry.record : nullptr);
        if (!entry.decoded) out.push_back(single(entry));
    }
    for (const sms_group& g : sms_group_records(records)) {
        out.push_back(g.slots.size() == 1 ? single(entries[static_cast<size_t>(g.slots[0])])
                                          : joined(entries, g));
    }
    std::stable_sort(out.begin(), out.end(), shown_before);
    return out;
}

std::string inbox_time_text(int64_t timestamp, int32_t zone_quarters) {
    time_t t = static_cast<time_t>(timestamp);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) return std::string();
    char clock[32];
    strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%S", &tm);
    int minutes = zone_quarters * (INBOX_SECONDS_PER_QUARTER / 60);
    char zone[16];
    snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
             std::abs(minutes) % 60);
    return std::string(clock) + zone;
}

std::string inbox_json(const std::vector<inbox_message>& messages) {
    std::string json = write_array(messages);
    // Only string values can hold the word: names and numbers are ours.
    static const std::string kWord = "ERROR";
    static const std::string kEscaped = "\\u0045RROR";
    for (size_t at = json.find(kWord); at != std::string::npos; at = json.find(kWord, at)) {
        if (ends_unicode_escape(json, at)) {
            // The E is the last digit of a control character's escape
            // (U+001E before "RROR"): written in lower case it is the same
            // character, and the escape stays whole.
            json[at] = 'e';
            at += kWord.size();
            continue;
        }
        json.replace(at, kWord.size(), kEscaped);
        at += kEscaped.size();
    }
    return json;
}
