// Builds SMS-SUBMIT PDUs for a text in UCS-2: one message, or the parts of
// a concatenated one when it does not fit. Pure functions over texts; the
// modem dialogue that sends them is sms_submit.h's. Results belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr size_t SMS_NUMBER_DIGITS_MAX = 31;  // digits a number keeps
constexpr size_t SMS_USER_DATA_MAX = 255;     // octets the user data length octet can count
constexpr size_t SMS_SINGLE_UNITS = 70;       // UCS-2 units that one message carries
constexpr size_t SMS_PART_UNITS = 67;         // units beside a concatenation header
// The longest message sent: ten linked parts (670 units when no emoji sits on
// a boundary). A longer text is refused whole, never cut.
constexpr size_t SMS_PARTS_MAX = 10;
// No text of more bytes fits SMS_PARTS_MAX parts, since no UTF-8 sequence
// gives a unit for more than four bytes; such a text is refused unread.
constexpr size_t SMS_TEXT_BYTES_MAX = SMS_PARTS_MAX * SMS_PART_UNITS * 4;

// Digits of the number (at most SMS_NUMBER_DIGITS_MAX, everything else
// dropped), padded with 'F' to an even count, each pair swapped. 0..32 chars.
std::string encode_semi_octets(const std::string& number);
// The text as UTF-16 units: a character outside the Basic Multilingual
// Plane (an emoji) becomes its surrogate pair; a surrogate written in UTF-8,
// a value past U+10FFFF and every broken sequence become U+FFFD.
std::vector<uint16_t> encode_ucs2_units(const std::string& text);
// The same units as four upper-case hex digits each, high byte first.
std::string encode_ucs2_hex(const std::string& text);

// How a text is cut into messages: one part when it has at most
// SMS_SINGLE_UNITS units, else parts of at most SMS_PART_UNITS units, a part
// that would end between the two halves of a surrogate pair ending one unit
// earlier. The parts' unit counts, in order; none for an empty text.
std::vector<size_t> split_sms_units(const std::vector<uint16_t>& units);

struct sms_pdu {
    std::string hex;      // service centre part, then the SMS-SUBMIT, in hex
    int tpdu_length = 0;  // octets after the service centre part, for AT+CMGS
};
// The single message. Nothing when the text's UCS-2 form has more octets
// than one length octet can count (SMS_USER_DATA_MAX).
std::optional<sms_pdu> build_submit_pdu(const std::string& smsc, const std::string& destination,
                                        const std::string& text);

// Every message the text needs: the single one of build_submit_pdu when it
// fits, else one part per split_sms_units piece, each with a user data
// header (concatenation, 8-bit reference ref, part count, part number).
// Nothing when it would take more than SMS_PARTS_MAX parts.
std::optional<std::vector<sms_pdu>> build_submit_pdus(const std::string& smsc,
                                                      const std::string& destination,
                                                      const std::string& text, uint8_t ref);
