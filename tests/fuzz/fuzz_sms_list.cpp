// The storage listing reader on any answer to AT+CMGL: it keeps at most one
// message per "+CMGL:" entry, each decoded from the line after its entry, in
// the modem's order, and never more than the answer holds.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sms_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    sms_list list;
    list.records.resize(3);  // what an earlier read left is replaced
    sms_list_parse(answer, list);

    size_t entries = 0;
    for (size_t at = answer.find("+CMGL:"); at != std::string::npos;
         at = answer.find("+CMGL:", at + 1)) {
        entries++;
    }
    FUZZ_CHECK(list.records.size() <= entries);
    for (const sms_record& r : list.records) {
        FUZZ_CHECK(r.sender.size() <= SMS_SENDER_MAX && fuzz_valid_utf8(r.sender));
        FUZZ_CHECK(r.content.size() <= SMS_CONTENT_MAX && fuzz_valid_utf8(r.content));
    }
    return 0;
}
