#include "push_retry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "file_write.h"
#include "json_reader.h"
#include "json_writer.h"
#include "plain_log.h"
#include "push_channels.h"
#include "text_file.h"

namespace {

constexpr size_t kEntryOverhead = 48;  // braces, member names, numbers, commas
constexpr size_t kDocumentOverhead = 32;
constexpr size_t kEscapeWidth = 6;  // the widest escape of one byte
// A queue file holds at most PUSH_RETRY_ENTRIES_MAX entries of four tokens
// each; a longer, hand-made one is read as far as these reach.
constexpr size_t kTokens = 2 + 4 * PUSH_RETRY_ENTRIES_MAX;
constexpr size_t kFileMax = size_t{1} << 20;

void save(const retry_queue& queue) {
    if (queue.entries.empty()) {
        if (unlink(queue.path.c_str()) != 0 && errno != ENOENT) {
            plain_print("写入文件失败: %s\n", strerror(errno));
        }
        return;
    }
    size_t size = kDocumentOverhead;
    for (const retry_entry& e : queue.entries)
        size += kEntryOverhead + kEscapeWidth * e.text.size();
    std::vector<char> buffer(size);
    size_t remaining = size - 1;
    char* pos = jw_object_begin(buffer.data(), nullptr, &remaining);
    pos = jw_array_begin(pos, "retry", &remaining);
    for (const retry_entry& e : queue.entries) {
        pos = jw_object_begin(pos, nullptr, &remaining);
        pos = jw_int(pos, "done", e.done, &remaining);
        pos = jw_string(pos, "text", e.text.c_str(), JW_WHOLE, &remaining);
        pos = jw_object_end(pos, &remaining);
    }
    pos = jw_array_end(pos, &remaining);
    pos = jw_object_end(pos, &remaining);
    pos = jw_finish(pos, &remaining);
    if (!file_replace(queue.path.c_str(), std::string(buffer.data(), pos), file_sync::yes,
                      FILE_MODE_PRIVATE)) {
        plain_print("写入文件失败: %s\n", strerror(errno));
    }
}

}  // namespace

retry_queue retry_load(const std::string& path, int limit) {
    retry_queue queue;
    queue.path = path;
    queue.limit = limit;
    std::optional<std::string> text = read_head(path.c_str(), kFileMax);
    if (!text) return queue;

    std::vector<jr_token> tokens(kTokens);
    size_t count = 0;
    if (jr_tokenize(text->c_str(), text->size(), 0, tokens.data(), tokens.size(), &count) > 0 &&
        tokens[0].type == JR_OBJECT) {
        size_t stored = std::min(count, tokens.size());
        for (size_t i = 1; i < stored; i++) {
            const jr_token& t = tokens[i];
            if (t.type != JR_OBJECT || t.key_length != 0) continue;  // array elements only
            std::string object = text->substr(t.start, t.length);
            int done = 0;
            std::optional<std::string> message = jr_find_string(object.c_str(), "text");
            if (jr_find_int(object.c_str(), "done", 0, &done) != 1 || !message) continue;
            if (done < 0 || done >= limit || queue.entries.size() >= PUSH_RETRY_ENTRIES_MAX) {
                continue;
            }
            queue.entries.push_back({std::move(*message), done});
        }
    }
    // Entries left out (spent, or none wanted any more) leave the file too.
    save(queue);
    return queue;
}

void retry_add(retry_queue& queue, const std::string& text) {
    if (queue.limit <= 0) return;
    if (queue.entries.size() >= PUSH_RETRY_ENTRIES_MAX) {
        plain_line("重试队列已满，放弃最早的一条短信。");
        queue.entries.erase(queue.entries.begin());
    }
    queue.entries.push_back({text, 0});
    plain_print("推送失败，将在之后的轮次重试 (最多%d次)。\n", queue.limit);
    save(queue);
}

std::vector<std::string> retry_pass(retry_queue& queue, const push_function& push,
                                    int64_t budget_ms, const std::function<int64_t()>& now) {
    std::vector<std::string> taken;
    if (queue.entries.empty()) return taken;
    std::vector<retry_entry> kept;
    // Those the budget left out go first next time, so that slow failures
    // at the head cannot keep them waiting for ever.
    std::vector<retry_entry> untried;
    const int64_t start = now();
    for (retry_entry& e : queue.entries) {
        if (now() - start >= budget_ms) {
            untried.push_back(std::move(e));
            continue;
        }
        e.done++;
        plain_print("重试推送 (第%d/%d次)...\n", e.done, queue.limit);
        int pushed = push(e.text);
        if (pushed == 0) {
            plain_line("重试推送成功。");
            taken.push_back(std::move(e.text));
        } else if (pushed == PUSH_REFUSED_FOR_GOOD) {
            continue;  // the channel has named the setting to fix; the entry goes
        } else if (e.done >= queue.limit) {
            plain_print("重试%d次后仍推送失败，放弃该短信。\n", e.done);
        } else {
            plain_print("重试推送失败，剩余%d次。\n", queue.limit - e.done);
            kept.push_back(std::move(e));
        }
    }
    if (!untried.empty()) {
        plain_print("重试时间已用完，其余%zu条短信留待下一轮。\n", untried.size());
    }
    for (retry_entry& e : kept) untried.push_back(std::move(e));
    queue.entries = std::move(untried);
    save(queue);
    return taken;
}
