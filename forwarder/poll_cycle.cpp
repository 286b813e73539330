#include "poll_cycle.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "modem_reads.h"
#include "notice_files.h"
#include "plain_log.h"
#include "push_channels.h"
#include "sms_cache.h"
#include "sms_merge.h"

namespace {

// Shown for a message whose sender decoded to nothing, rather than holding
// the message back.
constexpr const char* kUnknownSender = "未知";
constexpr int64_t kQuarterHourS = 900;

// A long message is one per reference and sender (two senders may share a
// reference).
using message_key = std::pair<int32_t, std::string>;

void pause(poll_state& state) {
    if (state.sleep) state.sleep(POLL_INTERVAL_MS);
}

bool is_part(const sms_record& r) {
    return r.total >= 2 && r.ref >= 1;
}

// The moment of the service centre's stamp: its clock time less its zone.
int64_t utc_of(const sms_record& r) {
    return r.timestamp - int64_t{r.zone_quarters} * kQuarterHourS;
}

const std::string& shown_sender(const std::string& sender) {
    static const std::string unknown = kUnknownSender;
    return sender.empty() ? unknown : sender;
}

std::string message_text(const sms_list& list, const sms_record& r) {
    if (is_part(r)) {
        int64_t time = 0;
        std::optional<std::string> joined = sms_collect_parts(list, r.ref, r.sender, time);
        if (joined) return sms_format_text(shown_sender(r.sender), *joined, time, r.index);
    }
    sms_record shown = r;
    shown.sender = shown_sender(r.sender);
    return sms_format(shown);
}

// Positions of the records that make up the message of list.records[at]:
// every present part of a long message, or the record alone.
std::vector<size_t> message_group(const sms_list& list, size_t at) {
    const sms_record& r = list.records[at];
    if (!is_part(r)) return {at};
    std::vector<size_t> group;
    for (size_t i = 0; i < list.records.size(); i++) {
        const sms_record& o = list.records[i];
        if (is_part(o) && o.ref == r.ref && o.sender == r.sender) group.push_back(i);
    }
    return group;
}

// Positions of the records whose text a push of list.records[at] carries:
// for a long message the first record of each part number up to
// SMS_COLLECT_PARTS_MAX, as sms_collect_parts joins them; else the record.
// Only these may be deleted after the push.
std::vector<size_t> pushed_records(const sms_list& list, size_t at) {
    const sms_record& r = list.records[at];
    if (!is_part(r)) return {at};
    std::vector<size_t> joined;
    for (int k = 1; k <= SMS_COLLECT_PARTS_MAX; k++) {
        for (size_t i = 0; i < list.records.size(); i++) {
            const sms_record& o = list.records[i];
            if (is_part(o) && o.ref == r.ref && o.sender == r.sender && o.part == k) {
                joined.push_back(i);
                break;
            }
        }
    }
    return joined;
}

// A final "OK" and no error: the modem did what was asked.
bool modem_ok(const std::optional<std::string>& answer) {
    return answer && answer->find("OK") != std::string::npos &&
           answer->find("ERROR") == std::string::npos;
}

// Deletes the storage entries of a message that was pushed successfully.
void delete_entries(const poll_state& state, const std::vector<int32_t>& indices) {
    at_client client;
    if (forwarder_open_client(client, state.port, state.mode) != 0) {
        plain_line("初始化AT客户端失败。");
        return;
    }
    for (int32_t index : indices) {
        if (index < 0) continue;
        const std::string command = "AT+CMGD=" + std::to_string(index);
        if (modem_ok(forwarder_command(client, command.c_str(), false))) {
            plain_print("已删除已转发的短信 (编号 %d)\n", index);
        } else {
            plain_print("删除短信失败 (编号 %d)\n", index);
        }
    }
    at_client_close(client);
}

// The entries of messages a retry delivered, when this listing shows one as
// it was pushed: the same text (which names the entry), every part of it
// seen. A message that changed or moved since is never taken for it.
void delete_delivered(poll_state& state, const sms_list& list) {
    std::vector<int32_t> indices;
    for (size_t i = 0; i < list.records.size() && !state.delivered_later.empty(); i++) {
        auto& texts = state.delivered_later;
        auto it = std::find(texts.begin(), texts.end(), message_text(list, list.records[i]));
        if (it == texts.end()) continue;
        bool seen = true;
        for (size_t g : message_group(list, i))
            seen = seen && state.seen.count(sms_identity(list.records[g])) != 0;
        if (!seen) continue;
        texts.erase(it);
        for (size_t g : pushed_records(list, i)) indices.push_back(list.records[g].index);
    }
    if (!indices.empty()) delete_entries(state, indices);
}

// A full storage makes the network hold back or drop new messages: warn
// once (log and panel) each time the storage comes near it.
void check_storage(poll_state& state, int count, int capacity) {
    if (state.delete_after_forward || capacity <= 0) return;
    const bool near_full = int64_t{count} * 100 >= int64_t{capacity} * POLL_STORAGE_WARN_PERCENT;
    if (!near_full) {
        state.storage_warned = false;
        return;
    }
    if (state.storage_warned) return;
    state.storage_warned = true;
    const std::string text = "短信存储即将占满 (已用 " + std::to_string(count) + "/" +
                             std::to_string(capacity) +
                             ")，新短信可能无法接收：请删除旧短信或开启 delete_after_forward。";
    plain_line(text.c_str());
    notice_warn(state.notice_path.c_str(), text);
}

// One line per entry that does not decode, the first time it is listed.
void report_undecoded(poll_state& state, const sms_list& list) {
    std::set<std::string> listed;
    for (const sms_entry& e : list.undecoded) {
        listed.insert(e.pdu);
        if (state.reported.insert(e.pdu).second) {
            plain_print("无法解析的短信 (编号 %d)，已跳过。\n", e.index);
        }
    }
    if (list.complete) state.reported = std::move(listed);
}

// The messages a cache of an older release lists (it kept whole messages,
// long ones joined, and no identities) become seen.
void adopt_legacy(poll_state& state, const sms_list& list) {
    for (const sms_record& m : sms_list_merge(list).records) {
        bool listed =
            std::any_of(state.legacy.begin(), state.legacy.end(), [&m](const sms_record& l) {
                return l.sender == m.sender && l.timestamp == m.timestamp && l.content == m.content;
            });
        if (!listed) continue;
        // The joined record carries the index of the first record of its group.
        for (size_t i = 0; i < list.records.size(); i++) {
            if (list.records[i].index != m.index) continue;
            for (size_t g : message_group(list, i))
                state.seen.insert(sms_identity(list.records[g]));
            break;
        }
    }
    state.legacy.clear();
}

// Forwards the messages at the given positions, oldest first; at most
// POLL_PUSH_MAX pushes, the rest wait unseen for the next pass.
void forward_new_messages(poll_state& state, const sms_list& list, std::vector<size_t> fresh) {
    // Oldest first, equal stamps in listing order. An insertion sort: a pass
    // has at most a storage's worth of messages, and std::stable_sort's
    // merge machinery was 3.3 kB of the forwarder's code.
    for (size_t i = 1; i < fresh.size(); ++i) {
        for (size_t j = i; j > 0; --j) {
            if (utc_of(list.records[fresh[j]]) >= utc_of(list.records[fresh[j - 1]])) break;
            std::swap(fresh[j], fresh[j - 1]);
        }
    }
    std::vector<message_key> done;
    size_t pushes = 0;
    for (size_t at : fresh) {
        const sms_record& r = list.records[at];
        if (is_part(r)) {
            message_key key{r.ref, r.sender};
            if (std::find(done.begin(), done.end(), key) != done.end()) {
                plain_print("跳过长短信分片 (ref=%d, part=%d/%d) - 已处理过\n", r.ref, r.part,
                            r.total);
                continue;
            }
            if (pushes == POLL_PUSH_MAX) {
                state.waiting = true;
                break;
            }
            done.push_back(std::move(key));
        } else if (pushes == POLL_PUSH_MAX) {
            state.waiting = true;
            break;
        }
        // Recorded before the push: a crash in between may lose this one
        // message, but nothing is ever sent twice. Every part of the group
        // counts as seen, so that none of them makes the message go again.
        for (size_t g : message_group(list, at)) state.seen.insert(sms_identity(list.records[g]));
        sms_seen_save(state.seen_path.c_str(), state.seen);
        std::vector<int32_t> indices;
        for (size_t g : pushed_records(list, at)) indices.push_back(list.records[g].index);

        const std::string text = message_text(list, r);
        notice_write(state.notice_path.c_str(), text);
        const int pushed = state.push(text);
        pushes++;
        if (pushed != 0 && pushed != PUSH_REFUSED_FOR_GOOD) retry_add(state.retries, text);
        state.forward_count++;
        tally_append(state.tally_path.c_str(), state.forward_count, text);
        if (pushed == 0 && state.delete_after_forward) delete_entries(state, indices);
    }
    if (state.waiting) plain_line("本轮推送已达上限，其余新短信留待下一轮。");
}

}  // namespace

void poll_state_start(poll_state& state) {
    const sms_list cached = sms_cache_load(state.cache_path.c_str());
    const bool cache_found = access(state.cache_path.c_str(), F_OK) == 0;
    std::optional<std::set<std::string>> seen = sms_seen_load(state.seen_path.c_str());
    state.last_count = static_cast<int>(cached.records.size());
    state.newest_seen = 0;
    for (const sms_record& r : cached.records)
        state.newest_seen = std::max(state.newest_seen, r.timestamp);
    state.seen.clear();
    state.legacy.clear();
    state.reported.clear();
    if (seen) {
        state.seen = std::move(*seen);
        state.first_pass = false;
    } else if (cache_found) {
        state.legacy = cached.records;
        state.first_pass = false;
    } else {
        state.first_pass = true;
    }
    state.forward_count = 0;
    // The first pass reads the storage whatever its count says.
    state.passes_unlisted = POLL_LIST_EVERY - 1;
    state.waiting = false;
    state.storage_warned = false;
}

void poll_pass(poll_state& state) {
    std::vector<std::string> taken = retry_pass(state.retries, state.push);
    if (state.delete_after_forward) {
        for (std::string& text : taken) state.delivered_later.push_back(std::move(text));
        // No more than the queue they came from could hold.
        auto& later = state.delivered_later;
        if (later.size() > PUSH_RETRY_ENTRIES_MAX)
            later.erase(later.begin(), later.end() - PUSH_RETRY_ENTRIES_MAX);
    }

    int count = -1;
    int capacity = -1;
    if (forwarder_storage_count(state.port, state.mode, count, &capacity) != 0) {
        plain_line("获取存储数量失败，跳过本轮。");
        pause(state);
        return;
    }
    const bool changed = count != state.last_count;
    state.passes_unlisted++;
    if (!changed && !state.waiting && state.delivered_later.empty() &&
        state.passes_unlisted < POLL_LIST_EVERY) {
        check_storage(state, count, capacity);
        pause(state);
        return;
    }
    if (changed) {
        plain_print("短信存储数量变化: 上次=%d, 当前=%d，开始获取短信内容\n", state.last_count,
                    count);
    }

    sms_list list;
    if (forwarder_list_read(list, state.port, state.mode) != 0) {
        plain_line("获取短信数据失败，跳过本轮。");
        pause(state);
        return;
    }
    report_undecoded(state, list);
    state.waiting = false;

    std::set<std::string> present;
    for (const sms_record& r : list.records) present.insert(sms_identity(r));
    bool dirty = changed;
    if (state.first_pass) {
        plain_line("程序第一次运行，保存当前短信数据，不进行转发。");
        state.seen.insert(present.begin(), present.end());
        dirty = true;
    } else {
        if (!state.legacy.empty()) {
            adopt_legacy(state, list);
            dirty = true;
        }
        std::vector<size_t> fresh;
        for (size_t i = 0; i < list.records.size(); i++) {
            if (state.seen.count(sms_identity(list.records[i])) == 0) fresh.push_back(i);
        }
        if (!fresh.empty()) {
            plain_line("检测到新短信！");
            forward_new_messages(state, list, std::move(fresh));
            dirty = true;
        } else if (changed) {
            plain_line("短信数量变化但无新内容，更新缓存。");
        }
        delete_delivered(state, list);
    }
    // What a whole listing did not show is gone or changed: not deleted.
    if (list.complete) state.delivered_later.clear();
    // A message that left the storage leaves the set; a listing cut short
    // may not show all that is still there, so it removes nothing.
    if (list.complete) {
        for (auto it = state.seen.begin(); it != state.seen.end();) {
            if (present.count(*it) == 0) {
                it = state.seen.erase(it);
                dirty = true;
            } else {
                ++it;
            }
        }
    }
    if (dirty) {
        sms_seen_save(state.seen_path.c_str(), state.seen);
        sms_cache_save(state.cache_path.c_str(), list);
    }

    state.last_count = count;
    state.newest_seen = 0;
    for (const sms_record& r : list.records)
        state.newest_seen = std::max(state.newest_seen, r.timestamp);
    state.first_pass = false;
    state.passes_unlisted = 0;
    // After the forwarding, so that the warning is what the notice shows.
    check_storage(state, count, capacity);
    pause(state);
}
