// Sends one text message: builds SMS-SUBMIT PDUs with the text in UCS-2 (one,
// or the parts of a concatenated message when it does not fit one) and drives
// the modem's PDU-mode AT+CMGF / AT+CMGS dialogue on the serial port itself,
// whatever the serial mode. Answers are new texts owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr size_t SMS_NUMBER_DIGITS_MAX = 31;  // digits a number keeps
constexpr size_t SMS_USER_DATA_MAX = 255;     // octets the user data length octet can count
constexpr size_t SMS_FAIL_ANSWER_MAX = 255;   // "SEND_FAIL: ..." is cut to this many bytes
constexpr size_t SMS_REPLY_MAX = 65534;       // modem reply bytes kept per stage
constexpr size_t SMS_READ_CHUNK = 511;        // bytes asked for by one read
constexpr int SMS_CMGF_PASSES = 50;           // about 5 s for "OK" to AT+CMGF=0
constexpr int SMS_PROMPT_PASSES = 30;         // about 3 s for the "> " prompt
constexpr int SMS_VERDICT_PASSES = 100;       // about 10 s for +CMGS or an error
constexpr int SMS_PASS_PAUSE_MS = 100;        // longest wait between two reads
constexpr int SMS_CANCEL_PASSES = 3;          // about 0.3 s for the modem's answer to ESC
constexpr int SMS_LOCK_WAIT_MS = SMS_CMGF_PASSES * SMS_PASS_PAUSE_MS;  // for another's exchange
constexpr size_t SMS_SINGLE_UNITS = 70;  // UCS-2 units that one message carries
constexpr size_t SMS_PART_UNITS = 67;    // units beside a concatenation header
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

// Sends the message through the modem on port. A single message answers
// "OK", a text ending in "\nERROR", "SEND_FAIL: <modem reply>" or
// "ERROR: 超时". A long one goes out part by part, each through its own
// AT+CMGS dialogue, with a new reference; the answer has one line per part
// ("分段 <n>/<total>: OK", the part's failure, or "未发送" for parts after
// a failed one, which are not tried) and then "OK" or "ERROR". The whole
// dialogue holds the device's lock (PORT_BUSY_TEXT when another program keeps
// it past SMS_LOCK_WAIT_MS); a dialogue whose prompt or verdict does not come,
// or whose PDU is refused, is cancelled with ESC before the lock goes.
std::optional<std::string> submit_sms(const std::string& port, const std::string& smsc,
                                      const std::string& destination, const std::string& text);

// Tests shorten the dialogue's time-outs, each divided by divisor; 1
// restores them.
void sms_set_wait_divisor(int divisor);
