#include "sms_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_write.h"
#include "hex.h"
#include "json_reader.h"
#include "json_writer.h"
#include "plain_log.h"
#include "sha1.h"
#include "sms_merge.h"
#include "text_file.h"
#include "utf8.h"

namespace {

constexpr std::string_view kIndexKey = "\"index\"";
// The numbers of an identity's input: five of at most 20 digits, a sign
// each, and their six separators.
constexpr size_t kIdentityNumbers = 5 * 21 + 6 + 1;

std::string build_document(const sms_list& list) {
    std::vector<char> buffer(SMS_CACHE_DOCUMENT);
    size_t remaining = SMS_CACHE_DOCUMENT - 1;
    char* pos = jw_object_begin(buffer.data(), nullptr, &remaining);
    pos = jw_array_begin(pos, "msg", &remaining);
    for (const sms_record& r : list.records) {
        if (remaining <= SMS_CACHE_RECORD_ROOM) break;
        pos = jw_object_begin(pos, nullptr, &remaining);
        pos = jw_int(pos, "index", r.index, &remaining);
        pos = jw_string(pos, "sender", r.sender.c_str(), JW_WHOLE, &remaining);
        pos = jw_long(pos, "timestamp", r.timestamp, &remaining);
        pos = jw_string(pos, "content", r.content.c_str(), JW_WHOLE, &remaining);
        pos = jw_object_end(pos, &remaining);
    }
    pos = jw_array_end(pos, &remaining);
    pos = jw_finish(pos, &remaining);
    if (remaining > 0) *pos++ = '}';
    return std::string(buffer.data(), pos);
}

// Offset just past the object that opens at open, or npos when the text
// ends first or the object is not JSON.
size_t object_end(std::string_view text, size_t open) {
    size_t count = 0;
    ssize_t end = jr_tokenize(text.data(), text.size(), open, nullptr, 0, &count);
    return end < 0 ? std::string_view::npos : static_cast<size_t>(end);
}

std::optional<sms_record> read_record(const std::string& object) {
    int index = 0;
    if (jr_find_int(object.c_str(), "index", 0, &index) != 1) return std::nullopt;
    std::optional<std::string> sender = jr_find_string(object.c_str(), "sender");
    std::optional<std::string> timestamp = jr_find_string(object.c_str(), "timestamp");
    std::optional<std::string> content = jr_find_string(object.c_str(), "content");
    if (!sender || !timestamp || !content) return std::nullopt;
    sms_record r;
    r.index = index;
    // Repaired as the writer repairs them, so that a record saved again
    // loads back the same.
    r.sender = utf8_repair(*sender);
    utf8_cut(r.sender, SMS_SENDER_MAX);
    r.timestamp = strtoll(timestamp->c_str(), nullptr, 10);
    r.content = utf8_repair(*content);
    utf8_cut(r.content, SMS_CONTENT_MAX);
    return r;
}

}  // namespace

int sms_cache_save(const char* path, const sms_list& list) {
    sms_list merged = sms_list_merge(list);
    const sms_list& saved = merged.records.empty() ? list : merged;
    // Written aside and renamed over the old cache: a cache cut short by a
    // crash would load as fewer records, and the next start would then
    // forward old messages again or pass new ones over.
    if (!file_replace(path, build_document(saved), file_sync::yes, FILE_MODE_PRIVATE)) {
        plain_print("无法创建文件: %s\n", path);
        return -1;
    }
    return 0;
}

sms_list sms_cache_load(const char* path) {
    sms_list list;
    std::optional<std::string> head = read_head(path, SMS_CACHE_LINE_MAX);
    if (!head) return list;
    // The first line, read as a C text.
    std::string_view text = first_line(*head);
    text = text.substr(0, text.find('\0'));
    if (text.empty()) return list;

    size_t from = 0;
    for (size_t key = text.find(kIndexKey); key != std::string_view::npos;
         key = text.find(kIndexKey, std::max(from, key + kIndexKey.size()))) {
        size_t open = text.rfind('{', key);
        if (open == std::string_view::npos) continue;
        size_t end = object_end(text, open);
        if (end == std::string_view::npos || end - open > SMS_CACHE_OBJECT_MAX) continue;
        std::optional<sms_record> r = read_record(std::string(text.substr(open, end - open)));
        if (!r) continue;
        list.records.push_back(std::move(*r));
        // A text "index" inside the record read must not read it again.
        from = end;
    }
    return list;
}

uint64_t sms_identity(const sms_record& record) {
    // Fields joined with a byte no decoded text holds, so that no two
    // different messages give the same input.
    char numbers[kIdentityNumbers];
    snprintf(numbers, sizeof numbers, "\x1f%lld\x1f%d\x1f%d\x1f%d\x1f%d\x1f",
             static_cast<long long>(record.timestamp), record.zone_quarters, record.ref,
             record.total, record.part);
    return sha1_fingerprint(record.sender + '\x1f' + record.address + numbers + record.content);
}

std::optional<std::vector<uint64_t>> sms_seen_load(const char* path) {
    std::optional<std::string> text = read_head(path, SMS_SEEN_FILE_MAX);
    if (!text) return std::nullopt;
    std::vector<uint64_t> seen;
    for (std::string_view rest = *text; !rest.empty();) {
        std::string_view line = first_line(rest);
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() != SMS_SEEN_LINE_LENGTH ||
            line.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
            continue;
        }
        uint8_t digest[8];
        for (size_t i = 0; i < sizeof digest; i++) {
            digest[i] =
                static_cast<uint8_t>(hex_value(line[2 * i]) << 4 | hex_value(line[2 * i + 1]));
        }
        seen.push_back(sha1_fingerprint_of(digest));
    }
    return seen;
}
