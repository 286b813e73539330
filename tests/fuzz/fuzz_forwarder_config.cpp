// The forwarder's settings file on any text: every setting stays within its
// capacity, the push check answers for any push_type, and no credential that
// the file sets ever shows in the log lines the reader prints.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "forwarder_config.h"
#include "fuzz_support.h"

namespace {

// Standard output is sent to a memory file while the reader runs.
std::string captured_log(const char* path, forwarder_config& config, int& count) {
    static const int log_fd = memfd_create("fuzz-log", MFD_CLOEXEC);
    FUZZ_CHECK(log_fd >= 0);
    FUZZ_CHECK(ftruncate(log_fd, 0) == 0 && lseek(log_fd, 0, SEEK_SET) == 0);
    fflush(stdout);
    const int saved = dup(1);
    FUZZ_CHECK(saved >= 0 && dup2(log_fd, 1) == 1);
    count = forwarder_config_load(path, config);
    fflush(stdout);
    FUZZ_CHECK(dup2(saved, 1) == 1);
    close(saved);
    std::string log(static_cast<size_t>(lseek(log_fd, 0, SEEK_END)), '\0');
    FUZZ_CHECK(pread(log_fd, log.data(), log.size(), 0) == static_cast<ssize_t>(log.size()));
    return log;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

bool plain_value(const std::string& value) {
    for (unsigned char c : value) {
        if (c == '*' || c == '=' || c == ':' || c == '\'' || c == '"' || c == '\\' || c >= 0x80)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // A word of the file joins its quoted and bare parts, so a value may
    // stand in the file only in pieces: counted where it stands, it is
    // counted in the file without its quotes and escapes.
    std::string joined;
    for (char c : input) {
        if (c != '\'' && c != '"' && c != '\\') joined += c;
    }
    fuzz_memory_file file(data, size);
    forwarder_config config;
    int count = 0;
    std::string log = captured_log(file.path(), config, count);
    FUZZ_CHECK(count >= 0);

    const struct {
        const std::string& value;
        size_t max;
        bool credential;
    } fields[] = {
        {config.enable, FW_FLAG_MAX, false},
        {config.push_type, FW_FLAG_MAX, false},
        {config.pushplus_token, FW_VALUE_MAX, true},
        {config.wxpusher_token, FW_VALUE_MAX, true},
        {config.wxpusher_topicids, FW_VALUE_MAX, false},
        {config.pushdeer_key, FW_VALUE_MAX, true},
        {config.wxpusher_webhook, FW_VALUE_MAX, true},
        {config.bark_did, FW_VALUE_MAX, true},
        {config.dingtalk_token, FW_VALUE_MAX, true},
        {config.feishu_webhook, FW_VALUE_MAX, true},
        {config.iyuu_token, FW_VALUE_MAX, true},
        {config.telegram_bot_token, FW_VALUE_MAX, true},
        {config.telegram_chat_id, FW_VALUE_MAX, false},
        {config.sms_title, FW_VALUE_MAX, false},
        {config.at_port, FW_PORT_MAX, false},
        {config.at_mode, FW_MODE_MAX, false},
    };
    // The first log line names the file; the rest come from its lines. Of a
    // "解析配置项: key = value" line only the value counts: a credential such
    // as "ken " may stand in the line's own frame ("pushplus_token = ").
    std::string from_lines;
    for (size_t at = std::min(log.find('\n'), log.size()); at < log.size();) {
        size_t end = std::min(log.find('\n', at + 1), log.size());
        std::string line = log.substr(at, end - at);
        const size_t frame = line.find(" = ");
        if (line.find("解析配置项: ") != std::string::npos && frame != std::string::npos) {
            line = line.substr(frame + 3);
        }
        from_lines += line;
        from_lines += '\n';
        at = end;
    }
    for (const auto& f : fields) {
        FUZZ_CHECK(f.value.size() <= f.max);
        FUZZ_CHECK(f.value.find_first_of("\r\n") == std::string::npos);  // one line each
        // Checked where the value stands once in the file, so that no other
        // line can have put it in the log, and where it holds none of the
        // bytes of the log line's own frame ("key = ******").
        if (f.credential && f.value.size() >= 4 && occurrences(joined, f.value) == 1 &&
            plain_value(f.value)) {
            FUZZ_CHECK(from_lines.find(f.value) == std::string::npos);
        }
    }

    const int index = push_method_index(config);
    FUZZ_CHECK(index >= -1 && index < PUSH_METHOD_COUNT);
    const char* problem = forwarder_config_validate(config);
    if (index < 0) FUZZ_CHECK(problem != nullptr);
    return 0;
}
