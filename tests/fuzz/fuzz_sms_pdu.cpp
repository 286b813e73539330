// The SMS decoder on any line the modem might list: a decoded message has a
// sender and a content that are valid UTF-8 within their capacities, and
// concatenation values that fit their fields; the decoder gives the same
// record for the same PDU written in either letter case, and the console's
// wider decoding accepts the same PDUs with the same fields.
#include <cctype>
#include <string>

#include "fuzz_support.h"
#include "sms_pdu.h"

namespace {

void check_record(const sms_record& r) {
    FUZZ_CHECK(r.sender.size() <= SMS_SENDER_MAX && fuzz_valid_utf8(r.sender));
    FUZZ_CHECK(r.content.size() <= SMS_CONTENT_MAX && fuzz_valid_utf8(r.content));
    FUZZ_CHECK(r.ref >= 0 && r.ref <= 0xFFFF);
    FUZZ_CHECK(r.total >= 0 && r.total <= 0xFF && r.part >= 0 && r.part <= 0xFF);
}

bool same(const sms_record& a, const sms_record& b) {
    return a.sender == b.sender && a.timestamp == b.timestamp && a.content == b.content &&
           a.ref == b.ref && a.total == b.total && a.part == b.part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    sms_record record;
    record.index = 42;
    const bool decoded = sms_pdu_decode(line, record);
    FUZZ_CHECK(record.index == 42);
    // The console's decoding: the whole 7-bit alphabet and a wider cut.
    sms_decode_options console;
    console.gsm7_alphabet = true;
    console.content_max = SMS_TEXT_WORK;
    sms_record shown;
    const bool shown_decoded = sms_pdu_decode(line, shown, console);
    FUZZ_CHECK(shown_decoded == decoded);
    if (!decoded) return 0;
    check_record(record);
    FUZZ_CHECK(shown.content.size() <= SMS_TEXT_WORK && fuzz_valid_utf8(shown.content));
    FUZZ_CHECK(fuzz_valid_utf8(shown.address) && shown.address == record.address);
    FUZZ_CHECK(shown.ref == record.ref && shown.total == record.total && shown.part == record.part);

    std::string upper = line;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    sms_record again;
    FUZZ_CHECK(sms_pdu_decode(upper, again) && same(record, again));
    return 0;
}
