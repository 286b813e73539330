#include "sms_list.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "at_client.h"

namespace {

constexpr std::string_view kEntryTag = "+CMGL:";

// A decimal number at the start of text (after blanks), as "%d" reads it;
// fallback when there is none. Clamped to 32 bits.
int32_t leading_number(const std::string& text, int32_t fallback) {
    const char* p = text.c_str();
    while (isspace(static_cast<unsigned char>(*p))) p++;
    char* end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (end == p) return fallback;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The header's index (the first number, as "+CMGL: %d" reads it; 0 when
// there is none) and status (the number after the first comma; -1 when none).
void read_header(std::string_view line, sms_entry& entry) {
    std::string rest(line.substr(kEntryTag.size()));
    entry.index = leading_number(rest, 0);
    size_t comma = rest.find(',');
    if (comma != std::string::npos) entry.stat = leading_number(rest.substr(comma + 1), -1);
}

size_t count_entries(std::string_view answer) {
    size_t n = 0;
    for (size_t at = answer.find(kEntryTag); at != std::string_view::npos;
         at = answer.find(kEntryTag, at + kEntryTag.size())) {
        n++;
    }
    return n;
}

// Sends a set-up command; true when the modem answered with "OK", else the
// client's report names the step.
bool setup_step(at_client& client, const char* command, at_failure failure) {
    std::optional<std::string> answer = at_command(client, command, false);
    if (answer && !answer->empty() && answer->find("OK") != std::string::npos) return true;
    client.report.failure = failure;
    return false;
}

// A line that is exactly "OK": the modem's final result. No PDU line can be
// one (hexadecimal has no O or K).
bool has_final_ok(std::string_view answer) {
    for (size_t at = answer.find("OK"); at != std::string_view::npos;
         at = answer.find("OK", at + 2)) {
        bool starts = at == 0 || answer[at - 1] == '\n' || answer[at - 1] == '\r';
        bool ends = at + 2 == answer.size() || answer[at + 2] == '\r' || answer[at + 2] == '\n';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

std::vector<sms_entry> sms_list_entries(std::string_view answer,
                                        const sms_decode_options& options) {
    std::vector<sms_entry> entries;
    entries.reserve(count_entries(answer));
    std::optional<sms_entry> pending;
    std::string_view rest = answer;
    while (!rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        size_t next = rest.find_first_not_of("\r\n");
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
        if (line.empty()) continue;

        if (line.compare(0, kEntryTag.size(), kEntryTag) == 0) {
            pending = sms_entry{};
            read_header(line, *pending);
            continue;
        }
        if (!pending) continue;
        pending->pdu = std::string(line);
        pending->decoded = sms_pdu_decode(line, pending->record, options);
        if (pending->decoded) {
            pending->record.index = pending->index;
            pending->record.stat = pending->stat;
        } else {
            pending->record = sms_record{};
        }
        entries.push_back(std::move(*pending));
        pending.reset();
    }
    return entries;
}

int sms_list_read(sms_list& list, const char* port, int mode, at_report* report) {
    list.records.clear();
    list.undecoded.clear();
    list.complete = false;
    at_client client;
    const int rc = [&] {
        if (at_client_open(client, port, mode) != 0) return -1;
        if (!setup_step(client, "AT+CMGF=0", at_failure::pdu_mode) ||
            !setup_step(client, "AT+CSCS=\"GSM\"", at_failure::charset)) {
            at_client_close(client);
            return -1;
        }
        std::optional<std::string> answer = at_command(client, "AT+CMGL=4", true);
        at_client_close(client);
        if (!answer || answer->empty()) {
            client.report.failure = at_failure::no_answer;
            return -1;
        }
        sms_list_parse(*answer, list);
        return 0;
    }();
    if (report != nullptr) *report = std::move(client.report);
    return rc;
}

void sms_list_parse(std::string_view answer, sms_list& list) {
    list.records.clear();
    list.undecoded.clear();
    list.complete = has_final_ok(answer);
    for (sms_entry& entry : sms_list_entries(answer, sms_decode_options{})) {
        if (!entry.decoded) {
            list.undecoded.push_back(std::move(entry));
            continue;
        }
        // An index that reads 0 becomes the message's position in the list.
        if (entry.record.index == 0) {
            entry.record.index = static_cast<int32_t>(list.records.size());
        }
        list.records.push_back(std::move(entry.record));
    }
}
