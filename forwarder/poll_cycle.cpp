#include "poll_cycle.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "modem_health.h"
#include "modem_reads.h"
#include "notice_files.h"
#include "plain_log.h"
#include "push_channels.h"
#include "sms_cache.h"
#include "sms_intake.h"
#include "sms_merge.h"
#include "text_file.h"

namespace {

void pause(const poll_hooks& hooks) {
    if (hooks.sleep) hooks.sleep(POLL_INTERVAL_MS);
}

void save(const poll_settings& settings, const poll_hooks& hooks, poll_state& state) {
    state.kept.clock = poll_clock(hooks, state);
    state.saved_at = state.kept.clock;
    forwarder_state_save(settings.state_path, state.kept);
}

// A message given up: one log line naming it by its first line (the
// sender), and the panel's notice with the whole text on one line.
void give_up(const poll_settings& settings, const outbox_entry& entry, const std::string& why) {
    plain_print("%s，放弃转发：%s\n", why.c_str(), std::string(first_line(entry.text)).c_str());
    std::string line = "短信未能转发，已放弃 (" + why + ")：" + entry.text;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    notice_warn(settings.notice_path.c_str(), line);
}

// New messages go into the outbox, each with its notice for the panel, a
// copy for every target that takes it. One that no target takes is
// handled all the same: told once, never retried.
void owe(const poll_settings& settings, poll_state& state,
         const std::vector<outbox_entry>& messages, int64_t now) {
    for (const outbox_entry& m : messages) {
        notice_write(settings.notice_path.c_str(), m.text);
        const sms_fields f = sms_layout_fields(m.text);
        std::vector<const poll_target*> takers;
        for (const poll_target& t : settings.targets) {
            if (rules_take(t.rules, f.sender, f.text)) takers.push_back(&t);
        }
        if (takers.empty()) {
            plain_print("no target takes it: %s\n", std::string(first_line(m.text)).c_str());
            continue;
        }
        for (const poll_target* t : takers) {
            for (const outbox_entry& old : outbox_add(state.kept.box, t->name, m, now)) {
                give_up(settings, old, "待发队列已满");
            }
        }
    }
}

// A final "OK" and no error: the modem did what was asked.
bool modem_ok(const std::optional<std::string>& answer) {
    return answer && answer->find("OK") != std::string::npos &&
           answer->find("ERROR") == std::string::npos;
}

void delete_entries(const poll_settings& settings, const std::vector<int32_t>& indices) {
    at_client client;
    if (forwarder_open_client(client, settings.port, settings.mode) != 0) {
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

// The entries of delivered messages that this listing shows, by identity:
// a stored entry that changed or moved since is never taken for one. What a
// whole listing does not show is gone already.
void delete_delivered(const poll_settings& settings, poll_state& state, const sms_list& list) {
    std::vector<int32_t> indices;
    auto& pending = state.to_delete;
    for (const sms_record& r : list.records) {
        auto it = std::find(pending.begin(), pending.end(), sms_identity(r));
        if (it == pending.end()) continue;
        pending.erase(it);
        indices.push_back(r.index);
    }
    if (list.complete) pending.clear();
    if (!indices.empty()) delete_entries(settings, indices);
}

// A full storage makes the network hold back or drop new messages: warn
// once (log and panel) each time the storage comes near it.
void check_storage(const poll_settings& settings, poll_state& state, int count, int capacity) {
    if (settings.delete_after_forward || capacity <= 0) return;
    if (!storage_near_full(count, capacity)) {
        state.storage_warned = false;
        return;
    }
    if (state.storage_warned) return;
    state.storage_warned = true;
    const std::string text = "短信存储即将占满 (已用 " + std::to_string(count) + "/" +
                             std::to_string(capacity) +
                             ")，新短信可能无法接收：请删除旧短信或开启 delete_after_forward。";
    plain_line(text.c_str());
    notice_warn(settings.notice_path.c_str(), text);
}

// The modem's and SIM's troubles, asked only when a target wants them told:
// each change is logged and owed to those targets like a message. true
// when the record changed.
bool check_health(const poll_settings& settings, poll_state& state, int count, int capacity,
                  int64_t now) {
    if (std::none_of(settings.targets.begin(), settings.targets.end(),
                     [](const poll_target& t) { return t.notify_health; })) {
        return false;
    }
    health_reading reading = health_read(settings.port, settings.mode);
    reading.count = count;
    reading.capacity = capacity;
    bool changed = false;
    for (const health_notice& n :
         health_update(state.kept.health, reading, settings.port, now, &changed)) {
        plain_print("状态提醒: %s\n", n.text.c_str());
        outbox_entry e;
        e.text = health_message(n.text);
        for (const poll_target& t : settings.targets) {
            if (!t.notify_health) continue;
            for (const outbox_entry& old : outbox_add(state.kept.box, t.name, e, now)) {
                give_up(settings, old, "待发队列已满");
            }
        }
    }
    return changed;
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

// Reading the storage: its count, and the listing when the count changed,
// every POLL_LIST_EVERY passes, or while delivered entries wait for their
// deletion. true with the listing.
bool read_storage(const poll_settings& settings, poll_state& state, sms_list& list, int& count,
                  int& capacity, bool& changed) {
    if (forwarder_storage_count(settings.port, settings.mode, count, &capacity) != 0) {
        plain_line("获取存储数量失败，跳过本轮。");
        count = -1;
        return false;
    }
    changed = count != state.last_count;
    state.passes_unlisted++;
    if (!changed && state.to_delete.empty() && state.passes_unlisted < POLL_LIST_EVERY) {
        return false;
    }
    if (changed) {
        plain_print("短信存储数量变化: 上次=%d, 当前=%d，开始获取短信内容\n", state.last_count,
                    count);
    }
    if (forwarder_list_read(list, settings.port, settings.mode) != 0) {
        plain_line("获取短信数据失败，跳过本轮。");
        return false;
    }
    return true;
}

// What the listing brings: new messages owed, the handled identities and
// the cache kept up to date. true when the durable record changed.
bool classify(const poll_settings& settings, poll_state& state, const sms_list& list, int count,
              bool changed, int64_t now) {
    report_undecoded(state, list);
    const bool first_run = state.first_run;
    if (first_run && !state.first_run_told) {
        plain_line("程序第一次运行，保存当前短信数据，不进行转发。");
        state.first_run_told = true;
    }
    intake in = sms_intake(list, state.kept, now, first_run);
    // A storage that shows nothing yet (a SIM not ready) does not end the
    // first run: what it shows later is judged by the same rule.
    if (first_run && !list.records.empty()) {
        state.first_run = false;
        state.kept.started = true;
    }
    if (in.fresh) {
        plain_line("检测到新短信！");
    } else if (changed && !first_run) {
        plain_line("短信数量变化但无新内容，更新缓存。");
    }
    owe(settings, state, in.messages, now);
    if (changed || in.changed || first_run) sms_cache_save(settings.cache_path.c_str(), list);

    state.last_count = count;
    state.newest_seen = 0;
    for (const sms_record& r : list.records)
        state.newest_seen = std::max(state.newest_seen, r.timestamp);
    state.passes_unlisted = 0;
    return in.changed;
}

// Whether another message still carries the stored entry: it is deleted
// only once every target has it.
bool part_owed(const outbox& box, uint64_t part) {
    for (const outbox_entry& e : box.entries) {
        if (std::find(e.parts.begin(), e.parts.end(), part) != e.parts.end()) return true;
    }
    return false;
}

// Posts what is owed to one target, oldest first, while the service takes
// them: a failure ends the target's turn and starts its pause, a refusal
// that cannot heal parks it. Each delivery is saved at once, so that a kill
// can send again only the one message whose post it interrupted. false
// when the pass's posts are used up.
bool forward_to(const poll_settings& settings, const poll_hooks& hooks, poll_state& state,
                const poll_target& which, size_t& posts, int64_t start) {
    outbox& box = state.kept.box;
    for (;;) {
        outbox_target& target = outbox_target_named(box, which.name);
        outbox_entry* e = outbox_next(box, target, poll_clock(hooks, state));
        if (e == nullptr) return true;
        if (posts == POLL_PUSH_MAX || hooks.now_ms() - start >= POLL_PUSH_BUDGET_MS) {
            plain_line("本轮推送已达上限，其余短信留待下一轮。");
            return false;
        }
        const uint64_t id = e->id;
        const int tries = e->tries;
        if (tries > 0) plain_print("重试推送 (第%d次)...\n", tries);
        const int rc = hooks.push(which.name, e->text);
        posts++;
        outbox_entry done;
        if (rc == 0) {
            outbox_served(target);
            outbox_take(box, id, done);
            if (tries > 0) plain_line("重试推送成功。");
            state.forward_count++;
            tally_append(settings.tally_path.c_str(), state.forward_count, done.text);
            if (settings.delete_after_forward) {
                for (uint64_t part : done.parts) {
                    if (!part_owed(box, part)) state.to_delete.push_back(part);
                }
            }
            save(settings, hooks, state);
            continue;
        }
        if (rc == PUSH_REFUSED_FOR_GOOD) {
            target.parked = which.refusal_setting;
            plain_print(
                "推送已暂停：%zu条短信留在待发队列，改正设置 %s 后重启 pellwick 即重新推送。\n",
                outbox_owed(box, target.name), target.parked.c_str());
            save(settings, hooks, state);
            return true;
        }
        const int64_t wait = outbox_failed(box, target, id, poll_clock(hooks, state));
        if (settings.retry_limit > 0 && tries >= settings.retry_limit) {
            outbox_take(box, id, done);
            give_up(settings, done, "重试" + std::to_string(tries) + "次后仍推送失败");
            save(settings, hooks, state);
        } else {
            plain_print("推送失败，%lld秒后重试 (待发%zu条)。\n",
                        static_cast<long long>(wait / 1000), outbox_owed(box, target.name));
        }
        return true;
    }
}

// Each target in turn, within the pass's bounds on posts and time.
void forward(const poll_settings& settings, const poll_hooks& hooks, poll_state& state) {
    const int64_t start = hooks.now_ms();
    size_t posts = 0;
    for (const poll_target& t : settings.targets) {
        if (!forward_to(settings, hooks, state, t, posts, start)) break;
    }
}

bool anything_waits(const forwarder_state& kept) {
    return !kept.box.entries.empty() ||
           std::any_of(kept.partials.begin(), kept.partials.end(),
                       [](const partial_message& p) { return !p.sent; });
}

}  // namespace

int64_t poll_clock(const poll_hooks& hooks, const poll_state& state) {
    return state.clock_base + std::max<int64_t>(0, hooks.now_ms() - state.start_ms);
}

void poll_start(const poll_settings& settings, const poll_hooks& hooks, poll_state& state) {
    state.start_ms = hooks.now_ms();
    const bool kept = forwarder_state_load(settings.state_path, state.kept);
    const sms_list cached = sms_cache_load(settings.cache_path.c_str());
    bool adopted = false;
    if (!kept) {
        // An upgrade from a release that kept its record in /tmp: nothing of
        // what it handled is sent again, nothing it still owed is lost. Older
        // releases kept no identities; they listed the storage, which marks
        // it read, so the first run's rule leaves what they saw unsent.
        if (std::optional<std::vector<uint64_t>> ids =
                sms_seen_load(settings.old_seen_path.c_str())) {
            for (uint64_t id : *ids) seen_add(state.kept, id);
            plain_print("已接管旧版本的已转发记录: %s\n", settings.old_seen_path.c_str());
            state.kept.started = true;
            adopted = true;
        }
        if (std::optional<std::vector<std::string>> texts =
                forwarder_old_retries(settings.old_retry_path)) {
            for (std::string& text : *texts) {
                outbox_entry e;
                e.text = std::move(text);
                outbox_add(state.kept.box, settings.targets.front().name, std::move(e), 0);
            }
            plain_print("已接管旧版本的%zu条待重试短信: %s\n", texts->size(),
                        settings.old_retry_path.c_str());
            adopted = true;
        }
    }
    // Until then a restart is still the first run, whatever was saved.
    state.first_run = !state.kept.started;
    state.clock_base = state.kept.clock;
    state.saved_at = state.kept.clock;
    state.first_run_told = false;

    for (const poll_target& t : settings.targets) {
        outbox_target& target = outbox_target_named(state.kept.box, t.name);
        const size_t owed = outbox_owed(state.kept.box, target.name);
        if (target.settings != t.fingerprint) {
            if (!target.parked.empty()) {
                plain_print("推送设置已更改：重新推送暂停的%zu条短信。\n", owed);
                outbox_unpark(target);
            }
            // Goes with the next save: a start that changes nothing writes nothing.
            target.settings = t.fingerprint;
        } else if (!target.parked.empty()) {
            plain_print(
                "推送已暂停：%zu条短信留在待发队列，改正设置 %s 后重启 pellwick 即重新推送。\n",
                owed, target.parked.c_str());
        }
    }
    if (adopted) {
        save(settings, hooks, state);
        unlink(settings.old_seen_path.c_str());
        unlink(settings.old_retry_path.c_str());
    }

    state.last_count = static_cast<int>(cached.records.size());
    state.newest_seen = 0;
    for (const sms_record& r : cached.records)
        state.newest_seen = std::max(state.newest_seen, r.timestamp);
    state.forward_count = 0;
    // The first pass reads the storage whatever its count says.
    state.passes_unlisted = POLL_LIST_EVERY - 1;
    state.storage_warned = false;
    state.reported.clear();
    state.to_delete.clear();
}

void poll_pass(const poll_settings& settings, const poll_hooks& hooks, poll_state& state) {
    bool must_save = false;
    if (hooks.resend_requested && hooks.resend_requested()) {
        plain_print("收到重新推送的请求：待发%zu条短信。\n", state.kept.box.entries.size());
        for (const poll_target& t : settings.targets) {
            outbox_target& target = outbox_target_named(state.kept.box, t.name);
            must_save = must_save || !target.parked.empty();
            outbox_unpark(target);
        }
    }

    // Read the storage.
    sms_list list;
    int count = -1;
    int capacity = -1;
    bool changed = false;
    const bool listed = read_storage(settings, state, list, count, capacity, changed);

    // Classify: what is new is owed, and saved before anything is posted.
    int64_t now = poll_clock(hooks, state);
    if (listed) must_save = classify(settings, state, list, count, changed, now) || must_save;
    must_save = check_health(settings, state, count, capacity, now) || must_save;
    intake overdue = sms_overdue_parts(state.kept, now);
    owe(settings, state, overdue.messages, now);
    must_save = must_save || overdue.changed;
    for (const outbox_entry& e : outbox_expired(state.kept.box, now)) {
        give_up(settings, e, "等待已超过72小时");
        must_save = true;
    }
    if (must_save) save(settings, hooks, state);
    // After the new messages' notices, so that a warning is what the panel shows.
    if (count >= 0) check_storage(settings, state, count, capacity);

    // Forward.
    forward(settings, hooks, state);
    if (listed && !state.to_delete.empty()) delete_delivered(settings, state, list);

    // Save: while something waits, now and then, for the clock it waits on.
    if (anything_waits(state.kept) &&
        poll_clock(hooks, state) - state.saved_at >= POLL_CHECKPOINT_MS) {
        save(settings, hooks, state);
    }
    pause(hooks);
}
