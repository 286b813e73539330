// The long-message splitter and the SMS-SUBMIT builder on any text: the
// UTF-16 units give the text back when it is valid UTF-8, one part carries
// up to 70 units and the parts of a longer text at most 67 each, no part ends
// between the halves of a surrogate pair, and the user data of the PDUs,
// joined in part order, is those units again, each PDU saying its length,
// reference, part count and number right.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sms_submit_pdu.h"

namespace {

const std::string kSmsc = "+8613800138000";
const std::string kDestination = "+8613912345678";

bool high_half(uint16_t u) {
    return u >= 0xD800 && u < 0xDC00;
}
bool low_half(uint16_t u) {
    return u >= 0xDC00 && u < 0xE000;
}

// UTF-8 of well-formed UTF-16; false on a lone half.
bool utf8_of(const std::vector<uint16_t>& units, std::string& out) {
    for (size_t i = 0; i < units.size(); i++) {
        uint32_t cp = units[i];
        if (low_half(units[i])) return false;
        if (high_half(units[i])) {
            if (i + 1 == units.size() || !low_half(units[i + 1])) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            i++;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return true;
}

unsigned octet_at(const std::string& hex, size_t at) {
    FUZZ_CHECK(at + 2 <= hex.size());
    return static_cast<unsigned>(std::stoul(hex.substr(at, 2), nullptr, 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<uint16_t> units = encode_ucs2_units(text);
    std::string back;
    FUZZ_CHECK(utf8_of(units, back));
    if (fuzz_valid_utf8(text)) FUZZ_CHECK(back == text);
    FUZZ_CHECK(fuzz_valid_utf8(back));

    const std::vector<size_t> parts = split_sms_units(units);
    FUZZ_CHECK(parts.empty() == units.empty());
    size_t at = 0;
    for (size_t n : parts) {
        FUZZ_CHECK(n >= 1);
        FUZZ_CHECK(n <= (parts.size() == 1 ? SMS_SINGLE_UNITS : SMS_PART_UNITS));
        at += n;
        FUZZ_CHECK(at <= units.size());
        FUZZ_CHECK(!high_half(units[at - 1]));
    }
    FUZZ_CHECK(at == units.size());
    if (units.size() <= SMS_SINGLE_UNITS) FUZZ_CHECK(parts.size() <= 1);

    // Where the user data length stands in every PDU these addresses give.
    const std::optional<sms_pdu> empty = build_submit_pdu(kSmsc, kDestination, "");
    FUZZ_CHECK(empty && empty->hex.size() >= 2);
    const size_t udl_at = empty->hex.size() - 2;
    const size_t smsc_hex = 2 + 2 * octet_at(empty->hex, 0);

    const uint8_t ref = static_cast<uint8_t>(size * 31 + 7);
    const std::optional<std::vector<sms_pdu>> pdus =
        build_submit_pdus(kSmsc, kDestination, text, ref);
    FUZZ_CHECK(pdus.has_value() == (parts.size() <= SMS_PARTS_MAX));
    if (!pdus) return 0;
    FUZZ_CHECK(pdus->size() == (parts.empty() ? 1 : parts.size()));

    std::vector<uint16_t> joined;
    for (size_t i = 0; i < pdus->size(); i++) {
        const sms_pdu& pdu = (*pdus)[i];
        if (pdus->size() == 1) FUZZ_CHECK(pdu.hex.compare(0, udl_at, empty->hex, 0, udl_at) == 0);
        FUZZ_CHECK(pdu.hex.size() == smsc_hex + 2 * static_cast<size_t>(pdu.tpdu_length));
        const size_t udl = octet_at(pdu.hex, udl_at);
        FUZZ_CHECK(udl <= 140 && pdu.hex.size() == udl_at + 2 + 2 * udl);
        size_t ud = udl_at + 2;
        if (pdus->size() > 1) {
            FUZZ_CHECK(pdu.hex.compare(ud, 6, "050003") == 0);
            FUZZ_CHECK(octet_at(pdu.hex, ud + 6) == ref);
            FUZZ_CHECK(octet_at(pdu.hex, ud + 8) == pdus->size());
            FUZZ_CHECK(octet_at(pdu.hex, ud + 10) == i + 1);
            ud += 12;
        }
        FUZZ_CHECK((pdu.hex.size() - ud) % 4 == 0);
        for (; ud < pdu.hex.size(); ud += 4) {
            joined.push_back(
                static_cast<uint16_t>(octet_at(pdu.hex, ud) << 8 | octet_at(pdu.hex, ud + 2)));
        }
    }
    FUZZ_CHECK(joined == units);
    return 0;
}
