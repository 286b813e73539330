// Sends one text message: builds an SMS-SUBMIT PDU with the text in UCS-2 and
// drives the modem's PDU-mode AT+CMGF / AT+CMGS dialogue on the serial port
// itself, whatever the serial mode. Answers are new texts owned by the caller.
#pragma once

#include <optional>
#include <string>

constexpr size_t SMS_NUMBER_DIGITS_MAX = 31;  // digits a number keeps
constexpr size_t SMS_USER_DATA_MAX = 255;     // octets the user data length octet can count
constexpr size_t SMS_FAIL_ANSWER_MAX = 255;   // "SEND_FAIL: ..." is cut to this many bytes
constexpr size_t SMS_REPLY_MAX = 65534;       // modem reply bytes kept per stage
constexpr size_t SMS_READ_CHUNK = 511;        // bytes asked for by one read
constexpr int SMS_CMGF_PASSES = 50;           // about 5 s for "OK" to AT+CMGF=0
constexpr int SMS_PROMPT_PASSES = 30;         // about 3 s for the "> " prompt
constexpr int SMS_VERDICT_PASSES = 100;       // about 10 s for +CMGS or an error
constexpr int SMS_PASS_PAUSE_MS = 100;        // pause between reads without a result

// Digits of the number (at most SMS_NUMBER_DIGITS_MAX, everything else
// dropped), padded with 'F' to an even count, each pair swapped. 0..32 chars.
std::string encode_semi_octets(const std::string& number);
// Four upper-case hex digits per character, high byte first. Characters
// outside the Basic Multilingual Plane, surrogates and broken sequences
// become U+FFFD.
std::string encode_ucs2_hex(const std::string& text);

struct sms_pdu {
    std::string hex;      // service centre part, then the SMS-SUBMIT, in hex
    int tpdu_length = 0;  // octets after the service centre part, for AT+CMGS
};
// Nothing when the text's UCS-2 form has more octets than one length octet
// can count (SMS_USER_DATA_MAX).
std::optional<sms_pdu> build_submit_pdu(const std::string& smsc, const std::string& destination,
                                        const std::string& text);

// Sends the message through the modem on port. The answer is "OK", a text
// ending in "\nERROR", "SEND_FAIL: <modem reply>" or "ERROR: 超时".
std::optional<std::string> submit_sms(const std::string& port, const std::string& smsc,
                                      const std::string& destination, const std::string& text);

// Tests shorten the pauses between reads; nullptr restores the real sleep.
using sms_sleep_fn = void (*)(int milliseconds);
void sms_set_sleep(sms_sleep_fn fn);
