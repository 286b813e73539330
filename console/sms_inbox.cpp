#include "sms_inbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "json_writer.h"

namespace {

// Where the array starts: room for a few messages before the first retry.
constexpr size_t kFirstCapacity = 16384;

struct group {
    inbox_message message;
    int32_t ref = 0;
    std::vector<const sms_entry*> slots;  // by part number - 1; null while missing
};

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

bool is_part(const sms_entry& entry) {
    const sms_record& r = entry.record;
    return entry.decoded && r.total > 1 && r.part >= 1 && r.part <= r.total;
}

// The group this part joins: the first one of its sender, reference and
// part count whose slot for the part is still free.
group* group_for(std::vector<group>& groups, const sms_entry& entry) {
    const sms_record& r = entry.record;
    for (group& g : groups) {
        if (g.ref == r.ref && g.message.total == r.total && g.message.sender == r.address &&
            g.slots[static_cast<size_t>(r.part - 1)] == nullptr) {
            return &g;
        }
    }
    group g;
    g.ref = r.ref;
    g.message.sender = r.address;
    g.message.total = r.total;
    g.slots.assign(static_cast<size_t>(r.total), nullptr);
    groups.push_back(std::move(g));
    return &groups.back();
}

inbox_message joined(const group& g) {
    inbox_message m = g.message;
    m.parts = 0;
    bool stamped = false;
    for (size_t k = 0; k < g.slots.size(); k++) {
        const sms_entry* e = g.slots[k];
        if (e == nullptr) {
            m.missing.push_back(static_cast<int>(k + 1));
            m.text += INBOX_GAP_TEXT;
            continue;
        }
        m.parts++;
        m.indices.push_back(e->index);
        m.text += e->record.content;
        m.unread = m.unread || e->stat == INBOX_STAT_UNREAD;
        if (!stamped) {
            // The first part present carries the message's time.
            m.timestamp = e->record.timestamp;
            m.zone_quarters = e->record.zone_quarters;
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
    std::vector<group> groups;
    for (const sms_entry& entry : entries) {
        if (!is_part(entry)) {
            out.push_back(single(entry));
            continue;
        }
        group* g = group_for(groups, entry);
        g->slots[static_cast<size_t>(entry.record.part - 1)] = &entry;
    }
    for (const group& g : groups) out.push_back(joined(g));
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
