#include "sms_intake.h"

#include <algorithm>
#include <utility>

#include "plain_log.h"
#include "sms_cache.h"
#include "sms_group.h"
#include "sms_merge.h"

namespace {

constexpr int kListedUnread = 0;  // a listing's status "received unread"

std::string shown_sender(const std::string& sender) {
    return sender.empty() ? SMS_UNKNOWN_SENDER : sender;
}

// The whole-message layout of a long message from its parts in order (null
// where one is missing), with the identities of the parts whose text the
// layout carries whole: only those may be deleted after a delivery.
outbox_entry owe_joined(const std::string& sender, int64_t timestamp, int32_t index,
                        const std::vector<const std::string*>& texts,
                        const std::vector<uint64_t>& ids) {
    outbox_entry m;
    const std::string joined = sms_join_parts(texts);
    m.text = sms_format_text(sender, joined, timestamp, index);
    const size_t start = sms_text_offset(sender);
    size_t end = 0;
    for (size_t k = 0; k < texts.size(); k++) {
        end +=
            texts[k] != nullptr
                ? texts[k]->size()
                : sms_missing_mark(static_cast<int>(k + 1), static_cast<int>(texts.size())).size();
        if (texts[k] != nullptr && end <= joined.size() && start + end <= m.text.size()) {
            m.parts.push_back(ids[k]);
        }
    }
    return m;
}

// A message of one record: the whole layout, or for a part whose message
// went without it, the part layout with its text marked.
outbox_entry owe_record(const sms_record& r, uint64_t id, bool late) {
    sms_record shown = r;
    shown.sender = shown_sender(r.sender);
    if (late) {
        plain_print("收到长短信迟到的分段 (ref=%d, part=%d/%d)，单独转发。\n", r.ref, r.part,
                    r.total);
        shown.content = sms_late_mark(r.part, r.total) + r.content;
    }
    outbox_entry m;
    m.text = sms_format(shown);
    m.parts.push_back(id);
    return m;
}

outbox_entry owe_partial(const partial_message& p) {
    std::vector<const std::string*> texts;
    for (size_t k = 0; k < p.ids.size(); k++)
        texts.push_back(p.ids[k] != 0 ? &p.texts[k] : nullptr);
    return owe_joined(p.sender, p.timestamp, p.index, texts, p.ids);
}

size_t parts_present(const partial_message& p) {
    return static_cast<size_t>(
        std::count_if(p.ids.begin(), p.ids.end(), [](uint64_t id) { return id != 0; }));
}

void add_part(partial_message& p, const sms_record& r, uint64_t id) {
    const auto k = static_cast<size_t>(r.part - 1);
    // The lowest part present gives the time and number shown.
    bool lowest = true;
    for (size_t j = 0; j < k; j++) lowest = lowest && p.ids[j] == 0;
    if (lowest) {
        p.index = r.index;
        p.timestamp = r.timestamp;
    }
    p.ids[k] = id;
    if (!p.sent) p.texts[k] = r.content;
    const int64_t t = sms_instant(r);
    p.from = std::min(p.from, t);
    p.to = std::max(p.to, t);
}

// The long message waiting for parts that all of fresh (positions in the
// list) may join: same key, stamps close, their slots still free.
partial_message* waiting_for(forwarder_state& state, const sms_list& list,
                             const std::vector<int>& fresh) {
    for (partial_message& p : state.partials) {
        int64_t from = p.from;
        int64_t to = p.to;
        bool fits = true;
        for (int at : fresh) {
            const sms_record& r = list.records[static_cast<size_t>(at)];
            fits = fits && sms_part_fits(p.key, from, to, r) &&
                   p.ids[static_cast<size_t>(r.part - 1)] == 0;
            from = std::min(from, sms_instant(r));
            to = std::max(to, sms_instant(r));
        }
        if (fits) return &p;
    }
    return nullptr;
}

// Keeps the handled identities the listing shows, notes since when a whole
// listing stopped showing the others, and forgets those gone long enough
// (or, beyond the bound, those gone longest). Nothing here needs a save of
// its own: it goes with the next one.
void sweep_seen(forwarder_state& state, const std::vector<uint64_t>& ids, bool complete,
                int64_t now) {
    auto& seen = state.seen;
    for (seen_entry& e : seen) {
        if (std::find(ids.begin(), ids.end(), e.id) != ids.end()) {
            e.gone = -1;
        } else if (complete && e.gone < 0) {
            e.gone = now;
        }
    }
    for (auto it = seen.begin(); it != seen.end();) {
        it = it->gone >= 0 && now - it->gone >= SMS_SEEN_FORGET_MS ? seen.erase(it) : it + 1;
    }
    while (seen.size() > SMS_SEEN_MAX) {
        auto oldest = seen.end();
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (it->gone >= 0 && (oldest == seen.end() || it->gone < oldest->gone)) oldest = it;
        }
        if (oldest == seen.end()) break;  // all still stored: kept
        seen.erase(oldest);
    }
}

}  // namespace

intake sms_intake(const sms_list& list, forwarder_state& state, int64_t now, bool first_run) {
    intake in;
    std::vector<uint64_t> ids;
    std::vector<const sms_record*> records;
    for (const sms_record& r : list.records) {
        ids.push_back(sms_identity(r));
        records.push_back(&r);
    }
    std::vector<sms_group> groups = sms_group_records(records);
    // Oldest first, by the earliest stamp of each message; ties as listed.
    for (size_t i = 1; i < groups.size(); ++i) {
        for (size_t j = i; j > 0 && groups[j].from < groups[j - 1].from; --j) {
            std::swap(groups[j], groups[j - 1]);
        }
    }
    for (const sms_group& g : groups) {
        std::vector<int> fresh;
        bool unread = false;
        for (int at : g.slots) {
            if (at < 0) continue;
            const auto i = static_cast<size_t>(at);
            unread = unread || list.records[i].stat == kListedUnread;
            if (seen_at(state, ids[i]) == nullptr) fresh.push_back(at);
        }
        if (fresh.empty()) continue;
        in.changed = true;
        for (int at : fresh) seen_add(state, ids[static_cast<size_t>(at)]);
        if (first_run && !unread) continue;
        in.fresh = true;
        const sms_record& r = list.records[static_cast<size_t>(fresh.front())];
        partial_message* p = g.slots.size() > 1 ? waiting_for(state, list, fresh) : nullptr;
        if (g.slots.size() == 1 || (p == nullptr && fresh.size() != g.present)) {
            // A whole message; or parts whose others were handled before and
            // for which nothing waits: they came after their message went.
            for (int at : fresh) {
                const auto i = static_cast<size_t>(at);
                in.messages.push_back(owe_record(list.records[i], ids[i], g.slots.size() > 1));
            }
            continue;
        }
        const bool waited = p != nullptr;
        if (p == nullptr) {
            partial_message fresh_message;
            fresh_message.key = sms_key_of(r);
            fresh_message.sender = shown_sender(r.sender);
            fresh_message.from = fresh_message.to = sms_instant(r);
            fresh_message.first = now;
            fresh_message.ids = std::vector<uint64_t>(g.slots.size());
            fresh_message.texts = std::vector<std::string>(g.slots.size());
            state.partials.push_back(std::move(fresh_message));
            p = &state.partials.back();
        }
        const bool late = p->sent;
        for (int at : fresh) {
            const auto i = static_cast<size_t>(at);
            add_part(*p, list.records[i], ids[i]);
            if (late) in.messages.push_back(owe_record(list.records[i], ids[i], true));
        }
        const size_t present = parts_present(*p);
        if (present == p->ids.size()) {
            if (waited && !late) {
                plain_print("长短信分段已到齐 (ref=%d, 共%d段)。\n", p->key.ref, p->key.total);
            } else if (!late) {
                for (size_t k = 1; k < p->ids.size(); k++) {
                    plain_print("跳过长短信分片 (ref=%d, part=%zu/%d) - 已处理过\n", p->key.ref,
                                k + 1, p->key.total);
                }
            }
            if (!late) in.messages.push_back(owe_partial(*p));
            state.partials.erase(state.partials.begin() + (p - state.partials.data()));
        } else if (!late) {
            plain_print("长短信分段未到齐 (ref=%d, 已到%zu/%d段)，等待其余分段。\n", p->key.ref,
                        present, p->key.total);
        }
    }
    sweep_seen(state, ids, list.complete, now);
    return in;
}

intake sms_overdue_parts(forwarder_state& state, int64_t now) {
    intake in;
    // Beyond the bound the oldest goes now: forwarded with its gaps if it
    // has not been, else no longer waited for.
    size_t over =
        state.partials.size() > SMS_PARTIALS_MAX ? state.partials.size() - SMS_PARTIALS_MAX : 0;
    for (auto it = state.partials.begin(); it != state.partials.end();) {
        partial_message& p = *it;
        const bool pushed_out = over > 0;
        if (!p.sent && (pushed_out || now - p.first >= SMS_PART_WAIT_MS)) {
            plain_print("长短信等待分段超时 (ref=%d, 已到%zu/%d段)，标明缺失的分段后转发。\n",
                        p.key.ref, parts_present(p), p.key.total);
            in.messages.push_back(owe_partial(p));
            p.sent = true;
            for (std::string& t : p.texts) std::string().swap(t);
            in.changed = true;
        }
        if (pushed_out || (p.sent && now - p.first >= SMS_LATE_PART_WAIT_MS)) {
            it = state.partials.erase(it);
            in.changed = true;
            if (over > 0) over--;
            continue;
        }
        ++it;
    }
    return in;
}
