#include "notice_files.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "file_write.h"
#include "plain_log.h"

namespace {

constexpr size_t kTimeText = 32;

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
    if (!file_append(path, entry)) plain_print("写入文件失败: %s\n", strerror(errno));
}
