// The storage listing reader on any answer to AT+CMGL: it keeps at most one
// message per "+CMGL:" entry, each decoded from the line after its entry, in
// the modem's order, and never more than the answer holds. The console's
// inbox on the same answer: every entry lands in exactly one message, a long
// message accounts for each of its parts as present or missing, and the
// SMS_LIST array is one whole JSON value without a literal "ERROR".
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "json_reader.h"
#include "sms_inbox.h"
#include "sms_list.h"

namespace {

size_t entry_tags(const std::string& answer) {
    size_t n = 0;
    for (size_t at = answer.find("+CMGL:"); at != std::string::npos;
         at = answer.find("+CMGL:", at + 1)) {
        n++;
    }
    return n;
}

bool whole_json(const std::string& text) {
    std::vector<jr_token> tokens(text.size() + 1);
    size_t count = 0;
    return jr_tokenize(text.c_str(), text.size(), 0, tokens.data(), tokens.size(), &count) ==
           static_cast<ssize_t>(text.size());
}

void check_inbox(const std::string& answer) {
    sms_decode_options options;
    options.gsm7_alphabet = true;
    options.content_max = SMS_TEXT_WORK;
    const std::vector<sms_entry> entries = sms_list_entries(answer, options);
    FUZZ_CHECK(entries.size() <= entry_tags(answer));
    for (const sms_entry& e : entries) {
        if (!e.decoded) continue;
        FUZZ_CHECK(e.record.content.size() <= SMS_TEXT_WORK && fuzz_valid_utf8(e.record.content));
        FUZZ_CHECK(fuzz_valid_utf8(e.record.address));
    }

    const std::vector<inbox_message> messages = inbox_join(entries);
    size_t indices = 0;
    for (const inbox_message& m : messages) {
        FUZZ_CHECK(!m.indices.empty());
        indices += m.indices.size();
        if (m.undecodable) continue;
        FUZZ_CHECK(m.parts >= 1 && m.parts == static_cast<int>(m.indices.size()));
        FUZZ_CHECK(m.parts + static_cast<int>(m.missing.size()) == m.total);
        FUZZ_CHECK(fuzz_valid_utf8(m.text));
    }
    FUZZ_CHECK(indices == entries.size());

    const std::string json = inbox_json(messages);
    FUZZ_CHECK(whole_json(json));
    FUZZ_CHECK(json.find("ERROR") == std::string::npos);
    if (fuzz_valid_utf8(answer)) FUZZ_CHECK(fuzz_valid_utf8(json));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    sms_list list;
    list.records.resize(3);  // what an earlier read left is replaced
    sms_list_parse(answer, list);

    FUZZ_CHECK(list.records.size() <= entry_tags(answer));
    for (const sms_record& r : list.records) {
        FUZZ_CHECK(r.sender.size() <= SMS_SENDER_MAX && fuzz_valid_utf8(r.sender));
        FUZZ_CHECK(r.content.size() <= SMS_CONTENT_MAX && fuzz_valid_utf8(r.content));
    }
    check_inbox(answer);
    return 0;
}
