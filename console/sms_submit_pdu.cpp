#include "sms_submit_pdu.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "utf8.h"

namespace {

constexpr unsigned kSurrogateFirst = 0xD800;  // the high half's range starts here
constexpr unsigned kLowSurrogateFirst = 0xDC00;
constexpr unsigned kFirstSupplementary = 0x10000;
// First octets: SMS-SUBMIT with a relative validity period, without and
// with a user data header.
constexpr const char kFirstOctetSingle[] = "11";
constexpr const char kFirstOctetPart[] = "51";
// Header length 5; element 0 (concatenation, 8-bit reference) of length 3.
constexpr const char kConcatHeader[] = "050003";

bool is_high_surrogate(uint16_t unit) {
    return unit >= kSurrogateFirst && unit < kLowSurrogateFirst;
}

std::string units_hex(const uint16_t* units, size_t count) {
    std::string out;
    out.reserve(count * 4);
    char buf[8];
    for (size_t i = 0; i < count; i++) {
        snprintf(buf, sizeof buf, "%02X%02X", units[i] >> 8, units[i] & 0xFF);
        out += buf;
    }
    return out;
}

std::string units_hex(const std::vector<uint16_t>& units) {
    return units_hex(units.data(), units.size());
}

std::string hex_octet(unsigned value) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", value & 0xFF);
    return buf;
}

// One SMS-SUBMIT around user data that is ready in hex. The address length
// counts the digits actually encoded, so that it always matches the
// semi-octets that follow.
sms_pdu assemble_pdu(const std::string& smsc_enc, const std::string& dest_enc,
                     const char* first_octet, const std::string& ud) {
    size_t dest_digits = dest_enc.size();
    if (!dest_enc.empty() && dest_enc[dest_enc.size() - 2] == 'F') dest_digits--;

    char head[16];
    sms_pdu pdu;
    snprintf(head, sizeof head, "%02X91", static_cast<unsigned>(smsc_enc.size() / 2 + 1));
    pdu.hex = head + smsc_enc + first_octet + "00";
    snprintf(head, sizeof head, "%02X91", static_cast<unsigned>(dest_digits));
    pdu.hex += head + dest_enc + "0008a7";
    snprintf(head, sizeof head, "%02X", static_cast<unsigned>(ud.size() / 2));
    pdu.hex += head + ud;
    long after_smsc = static_cast<long>(pdu.hex.size()) - static_cast<long>(smsc_enc.size() + 4);
    pdu.tpdu_length = after_smsc > 0 ? static_cast<int>(after_smsc / 2) : 0;
    return pdu;
}

}  // namespace

std::string encode_semi_octets(const std::string& number) {
    std::string digits;
    for (char c : number) {
        if (c >= '0' && c <= '9' && digits.size() < SMS_NUMBER_DIGITS_MAX) digits += c;
    }
    if (digits.size() % 2 != 0) digits += 'F';
    for (size_t i = 0; i + 1 < digits.size(); i += 2) std::swap(digits[i], digits[i + 1]);
    return digits;
}

std::vector<uint16_t> encode_ucs2_units(const std::string& text) {
    // Each byte that starts no well-formed character becomes one U+FFFD, as
    // everywhere else; a character beyond the Basic Multilingual Plane is
    // sent as its surrogate pair.
    std::vector<uint16_t> out;
    out.reserve(text.size());
    std::string_view rest(text);
    while (!rest.empty()) {
        uint32_t value = UTF8_REPLACEMENT;
        size_t used = utf8_decode(rest, &value);
        if (used == 0) {
            value = UTF8_REPLACEMENT;
            used = 1;
        }
        if (value >= kFirstSupplementary) {
            value -= kFirstSupplementary;
            out.push_back(static_cast<uint16_t>(kSurrogateFirst + (value >> 10)));
            out.push_back(static_cast<uint16_t>(kLowSurrogateFirst + (value & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(value));
        }
        rest.remove_prefix(used);
    }
    return out;
}

std::string encode_ucs2_hex(const std::string& text) {
    return units_hex(encode_ucs2_units(text));
}

std::vector<size_t> split_sms_units(const std::vector<uint16_t>& units) {
    if (units.empty()) return {};
    if (units.size() <= SMS_SINGLE_UNITS) return {units.size()};
    std::vector<size_t> parts;
    size_t at = 0;
    while (at < units.size()) {
        size_t n = std::min(SMS_PART_UNITS, units.size() - at);
        if (at + n < units.size() && is_high_surrogate(units[at + n - 1])) n--;
        parts.push_back(n);
        at += n;
    }
    return parts;
}

std::optional<sms_pdu> build_submit_pdu(const std::string& smsc, const std::string& destination,
                                        const std::string& text) {
    std::string ud = encode_ucs2_hex(text);
    if (ud.size() / 2 > SMS_USER_DATA_MAX) return std::nullopt;
    return assemble_pdu(encode_semi_octets(smsc), encode_semi_octets(destination),
                        kFirstOctetSingle, ud);
}

std::optional<std::vector<sms_pdu>> build_submit_pdus(const std::string& smsc,
                                                      const std::string& destination,
                                                      const std::string& text, uint8_t ref) {
    if (text.size() > SMS_TEXT_BYTES_MAX) return std::nullopt;
    const std::vector<uint16_t> units = encode_ucs2_units(text);
    const std::vector<size_t> lengths = split_sms_units(units);
    if (lengths.size() <= 1) {
        std::optional<sms_pdu> single = build_submit_pdu(smsc, destination, text);
        if (!single) return std::nullopt;
        return std::vector<sms_pdu>{*single};
    }
    if (lengths.size() > SMS_PARTS_MAX) return std::nullopt;
    const std::string smsc_enc = encode_semi_octets(smsc);
    const std::string dest_enc = encode_semi_octets(destination);
    const std::string header =
        kConcatHeader + hex_octet(ref) + hex_octet(static_cast<unsigned>(lengths.size()));
    std::vector<sms_pdu> parts;
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        std::string ud = header + hex_octet(static_cast<unsigned>(i + 1)) +
                         units_hex(units.data() + at, lengths[i]);
        parts.push_back(assemble_pdu(smsc_enc, dest_enc, kFirstOctetPart, ud));
        at += lengths[i];
    }
    return parts;
}
