#include "poll_cycle.h"

#include <algorithm>
#include <utility>

#include "notice_files.h"
#include "plain_log.h"
#include "push_channels.h"
#include "sms_cache.h"
#include "sms_merge.h"

namespace {

// A long message is one per reference and sender (two senders may share a
// reference).
using message_key = std::pair<int32_t, std::string>;

void pause(poll_state& state) {
    if (state.sleep) state.sleep(POLL_INTERVAL_MS);
}

std::string message_text(const sms_list& list, const sms_record& r) {
    int64_t time = 0;
    std::optional<std::string> joined = sms_collect_parts(list, r.ref, r.sender, time);
    if (!joined) return sms_format(r);
    return sms_format_text(r.sender, *joined, time, r.index);
}

}  // namespace

void poll_state_start(poll_state& state, const sms_list& cached, bool cache_found) {
    state.last_count = static_cast<int>(cached.records.size());
    state.newest_seen = 0;
    for (const sms_record& r : cached.records)
        state.newest_seen = std::max(state.newest_seen, r.timestamp);
    state.first_pass = !cache_found;
    state.cache_saved = cache_found;
    state.forward_count = 0;
}

void forward_new_messages(poll_state& state, const sms_list& list,
                          const std::vector<sms_record>& newest, int64_t threshold) {
    std::vector<message_key> done;
    for (const sms_record& r : newest) {
        if (r.timestamp <= threshold) continue;
        std::string text;
        if (r.total < 2 || r.ref < 1) {
            text = sms_format(r);
        } else {
            message_key key{r.ref, r.sender};
            if (std::find(done.begin(), done.end(), key) != done.end()) {
                plain_print("跳过长短信分片 (ref=%d, part=%d/%d) - 已处理过\n", r.ref, r.part,
                            r.total);
                continue;
            }
            done.push_back(std::move(key));
            text = message_text(list, r);
        }
        notice_write(state.notice_path.c_str(), text);
        int pushed = state.push(text);
        if (pushed != 0 && pushed != PUSH_REFUSED_FOR_GOOD) retry_add(state.retries, text);
        state.forward_count++;
        tally_append(state.tally_path.c_str(), state.forward_count, text);
    }
}

void poll_pass(poll_state& state) {
    retry_pass(state.retries, state.push);

    int count = -1;
    if (modem_storage_count(state.port.c_str(), state.mode, count) != 0) {
        plain_line("获取存储数量失败，跳过本轮。");
        pause(state);
        return;
    }
    if (count == state.last_count) {
        // A first start that finds the storage as empty as its missing cache
        // writes the (empty) cache now, so that a restart before the first
        // message counts as a restart.
        if (!state.cache_saved && sms_cache_save(state.cache_path.c_str(), sms_list{}) == 0) {
            state.cache_saved = true;
        }
        pause(state);
        return;
    }
    plain_print("短信存储数量变化: 上次=%d, 当前=%d，开始获取短信内容\n", state.last_count, count);

    sms_list list;
    if (sms_list_read(list, state.port.c_str(), state.mode) != 0) {
        plain_line("获取短信数据失败，跳过本轮。");
        pause(state);
        return;
    }
    if (!sms_list_check(list)) {
        plain_line("AT数据异常，跳过本轮。");
        pause(state);
        return;
    }
    std::vector<sms_record> newest = sms_list_newest(list, POLL_NEWEST_MAX);
    if (newest.empty()) {
        pause(state);
        return;
    }
    int64_t max_ts = 0;
    for (const sms_record& r : list.records) max_ts = std::max(max_ts, r.timestamp);

    if (state.first_pass) {
        plain_line("程序第一次运行，保存当前短信数据，不进行转发。");
    } else if (state.newest_seen < max_ts) {
        plain_line("检测到新短信！");
        forward_new_messages(state, list, newest, state.newest_seen);
    } else {
        plain_line("短信数量变化但无新内容，更新缓存。");
    }
    if (sms_cache_save(state.cache_path.c_str(), list) == 0) state.cache_saved = true;

    state.last_count = count;
    state.newest_seen = max_ts;
    state.first_pass = false;
    pause(state);
}
