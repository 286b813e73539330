#include "notice_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "file_write.h"
#include "plain_log.h"
#include "text_file.h"

namespace {

constexpr size_t kTimeText = 32;
constexpr const char* kEntryStart = "本次转发时间: ";

// Keeps the newest whole entries within TALLY_TEXT_MAX bytes.
void trim_tally(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0 || static_cast<size_t>(st.st_size) <= TALLY_TEXT_MAX) return;
    std::optional<std::string> text =
        read_head(path, TALLY_TEXT_MAX, st.st_size - static_cast<off_t>(TALLY_TEXT_MAX));
    if (!text) return;
    // From the first whole entry; one entry larger than the bound keeps its tail.
    size_t from = text->find(kEntryStart);
    if (from == std::string::npos) from = 0;
    // tmpfs: nothing to wear, so no flush.
    if (!file_replace(path, std::string_view(*text).substr(from), file_sync::no,
                      FILE_MODE_PRIVATE)) {
        plain_print("写入文件失败: %s\n", strerror(errno));
    }
}

}  // namespace

void notice_write(const char* path, const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Replaced whole: the panel may read it at any moment.
    if (!file_replace(path, "来短信了，短信内容：" + line + "\n6\n#81D3FF")) {
        plain_print("写入 %s 失败: %s\n", path, strerror(errno));
    }
}

void notice_warn(const char* path, const std::string& text) {
    if (!file_replace(path, text + "\n6\n#81D3FF")) {
        plain_print("写入 %s 失败: %s\n", path, strerror(errno));
    }
}

void tally_append(const char* path, int count, const std::string& text) {
    time_t now = time(nullptr);
    struct tm local {};
    char when[kTimeText] = "";
    if (localtime_r(&now, &local) != nullptr) {
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    }
    std::string entry = std::string("本次转发时间: ") + when +
                        "\n已完成: " + std::to_string(count) + "次短信转发\n转发内容:\n\n" + text +
                        "\n\n";
    if (!file_append(path, entry, FILE_MODE_PRIVATE)) {
        plain_print("写入文件失败: %s\n", strerror(errno));
        return;
    }
    trim_tally(path);
}
