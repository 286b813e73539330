#include "modem_manager.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "clock.h"
#include "cpms_answer.h"
#include "file_handles.h"
#include "modem_lock.h"
#include "modem_tool.h"
#include "plain_log.h"
#include "process.h"
#include "qmodem_config.h"
#include "text_file.h"
#include "utf8.h"

namespace {

constexpr const char* kStorageQuery = "AT+CPMS?";
constexpr size_t kAnswerLineMax = 511;  // bytes of one answer or jq line looked at

// The manager's value for needle, cut like the first line of the pipeline's
// output and then to the field's capacity.
std::optional<std::string> qmodem_value(const char* config_path, const char* needle, size_t max) {
    std::optional<std::string> word = qmodem_first_word(config_path, needle);
    if (!word) return std::nullopt;
    utf8_cut(*word, QMODEM_VALUE_LINE_MAX);
    utf8_cut(*word, max);
    return word;
}

// A decimal int the way atoi reads one: blanks, a sign, digits; 0 without
// digits, clamped instead of overflowing.
int leading_int(std::string_view text) {
    std::string s(text);
    long v = strtol(s.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

size_t skip_spaces(std::string_view text, size_t pos) {
    while (pos < text.size() && text[pos] == ' ') pos++;
    return pos;
}

// Lines of a tool's output, each cut at its first carriage return.
std::vector<std::string_view> output_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        std::string_view line = first_line(output);
        output.remove_prefix(std::min(line.size() + 1, output.size()));
        line = line.substr(0, std::min(line.find('\r'), kAnswerLineMax));
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> cache_files(const char* pattern) {
    std::vector<std::string> files = glob_paths(pattern);
    if (files.size() > MODEM_CACHE_FILES_MAX) files.resize(MODEM_CACHE_FILES_MAX);
    return files;
}

// The first non-empty line, trimmed, that jq prints for key across the cache
// files; empty when there is none or jq cannot be run.
std::string cache_value(const std::vector<std::string>& files, const char* key) {
    std::vector<std::string> argv = {
        "jq", "-r", std::string(".modem_info[] | select(.key == \"") + key + "\") | .value"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::optional<child_output> out =
        child_run(argv, child_stderr::discard, MODEM_OUTPUT_MAX, JQ_TIMEOUT_MS);
    if (!out) return {};
    for (std::string_view line : output_lines(out->output)) {
        std::string value(line);
        trim_whitespace(value);
        if (!value.empty()) return value;
    }
    return {};
}

constexpr size_t kOperatorCodesMax = 9;

struct operator_group {
    const char* name;
    const char* codes[kOperatorCodesMax];  // unused places stay null
};

}  // namespace

std::optional<std::string> read_qmodem_at_port(const char* config_path) {
    return qmodem_value(config_path, "option at_port", QMODEM_PORT_MAX);
}

std::optional<std::string> read_qmodem_device(const char* config_path) {
    return qmodem_value(config_path, "modem-device", QMODEM_DEVICE_MAX);
}

sms_storage_counts parse_cpms_answer(std::string_view answer) {
    cpms_fields fields = read_cpms_line(answer);
    if (!fields.has_second) return {};
    auto number = [](std::string_view text) {
        return leading_int(text.substr(skip_spaces(text, 0)));
    };
    int used = number(fields.after_first);
    int total = number(fields.after_second);
    if (used < 0 || total <= 0) return {};
    return {used, total};
}

sms_storage_counts read_sms_storage(const modem_manager_paths& paths) {
    std::optional<std::string> port = read_qmodem_at_port(paths.config);
    if (!port) return {};
    std::string answer;
    auto collect = [&answer](const char* data, size_t size) {
        answer.append(data, std::min(size, MODEM_OUTPUT_MAX - answer.size()));
    };
    // The tool's conversation with the modem must not meet another
    // program's; a modem kept busy past the tool's own deadline counts as
    // unreadable.
    modem_lock lock = modem_lock_take(*port, monotonic_ms() + MODEM_TOOL_TIMEOUT_MS);
    plain_error(lock.error());
    if (!lock.usable()) return {};
    if (!modem_tool_run(*port, kStorageQuery, tool_order::port_first, child_stderr::discard,
                        collect)) {
        return {};
    }
    return parse_cpms_answer(answer);
}

modem_radio read_modem_info(const modem_manager_paths& paths) {
    modem_radio radio;
    std::optional<std::string> device = read_qmodem_device(paths.config);
    if (!device) return radio;
    // Its result does not matter: stale cache files are still worth reading.
    child_run({paths.ctrl_script, "info", *device}, child_stderr::discard, 0,
              MODEM_CTRL_TIMEOUT_MS);
    if (paths.settle_ms > 0) sleep_ms(paths.settle_ms);

    std::vector<std::string> files = cache_files(paths.cache_glob);
    if (files.empty()) return radio;
    radio.band = cache_value(files, "Band");
    utf8_cut(radio.band, MODEM_TEXT_MAX);
    radio.isp = cache_value(files, "ISP");
    utf8_cut(radio.isp, MODEM_TEXT_MAX);
    normalize_operator(radio.isp);
    radio.rsrp = leading_int(cache_value(files, "RSRP"));
    return radio;
}

void normalize_operator(std::string& text) {
    // Names, UCS-2 hex of the Chinese names, and PLMN codes (460 + network);
    // tried group by group, so the short codes of a later group never win
    // over an earlier group's match.
    static constexpr operator_group kGroups[] = {
        {"中国移动",
         {"CHN-CM", "MOBILE", "CMCC", "4E2D56FD79FB52A8", "CM", "46000", "46002", "46007",
          "46004"}},
        {"中国联通",
         {"CHN-CU", "UNICOM", "CUCC", "4E2D56FD8054901A", "CU", "46001", "46006", "46009"}},
        {"中国电信",
         {"CHN-CT", "TELECOM", "CTCC", "4E2D56FD75354FE1", "CT", "46003", "46005", "46011"}},
        {"中国广电", {"CHN-CBN", "BROADNET", "CBN", "N-V", "46015"}},
    };
    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const operator_group& group : kGroups) {
        for (const char* code : group.codes) {
            if (code != nullptr && upper.find(code) != std::string::npos) {
                text = group.name;
                return;
            }
        }
    }
}

void trim_whitespace(std::string& text) {
    const char* const blanks = "\t\n\r ";
    size_t end = text.find_last_not_of(blanks);
    if (end == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of(blanks));
}
