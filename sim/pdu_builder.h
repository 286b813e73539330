// Builds SMS-DELIVER PDUs (service-centre address first, upper-case hex) as a
// modem lists them from its storage: any sender kind, time stamps with time
// zones, 7-bit, UCS-2 and 8-bit texts, and concatenated parts. Returns new texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Alphabets of the data coding scheme.
enum class sms_alphabet { gsm7, data8, ucs2 };

// Type of an address; automatic takes "+digits" as international, plain
// digits as unknown-type numbers and anything else as alphanumeric.
enum class address_kind { automatic, international, national, unknown, alphanumeric };

// Capacities of one PDU's user data.
constexpr int SMS_MAX_SEPTETS = 160;
constexpr int SMS_MAX_OCTETS = 140;
constexpr int SMS_ADDRESS_MAX_DIGITS = 20;
constexpr int SMS_ALPHANUMERIC_MAX = 11;  // characters of an alphanumeric sender

// Service-centre time stamp: local date and time plus the zone's offset from UTC.
struct sms_time {
    int year = 2024;  // 1990 .. 2099; only the last two digits are sent
    int month = 5;
    int day = 13;
    int hour = 12;
    int minute = 34;
    int second = 50;
    int zone_quarters = 32;  // signed quarter hours east of UTC: +8:00 is 32, -5:00 is -20
};

// Concatenation header of one part of a long message; total 0 means none.
struct sms_concat {
    int ref = 0;         // 0 .. 255, or 0 .. 65535 with ref16
    bool ref16 = false;  // 16-bit reference element instead of the 8-bit one
    int total = 0;
    int part = 0;  // 1 .. total
};

struct sms_deliver {
    std::string smsc = "+8613800100500";  // empty: no service-centre address ("00")
    std::string sender = "+8613912345678";
    address_kind sender_kind = address_kind::automatic;
    sms_time time;
    sms_alphabet alphabet = sms_alphabet::gsm7;
    // UTF-8 for gsm7 and ucs2; raw bytes for data8.
    std::string text;
    sms_concat concat;
    int pid = 0;
    // Extra coding-scheme bits ORed into the data coding scheme (e.g. message
    // class 0x10|n); the alphabet bits always come from alphabet.
    int dcs_extra = 0;
};

// Builds one SMS-DELIVER PDU. Nothing when the text is not UTF-8 (gsm7, ucs2),
// holds a character the GSM alphabet lacks (gsm7), or does not fit in one PDU
// with its header; or when the sender or service centre cannot be encoded.
std::optional<std::string> build_deliver_pdu(const sms_deliver& msg);

// Cuts text into the texts of consecutive parts: one part when it fits a
// single PDU, else parts that fit beside an 8-bit (or, with ref16, 16-bit)
// concatenation header. Never splits a GSM escape pair, a UTF-16 surrogate
// pair or a UTF-8 sequence. Nothing when the text cannot be encoded.
std::optional<std::vector<std::string>> split_text(const std::string& text, sms_alphabet alphabet,
                                                   bool ref16 = false);

// Builds every part of a message whose text may be long: the parts carry
// msg.concat.ref (and ref16) when there is more than one. msg.concat.total and
// part are ignored. Nothing when any part cannot be built.
std::optional<std::vector<std::string>> build_deliver_parts(const sms_deliver& msg);

// True when every character of the UTF-8 text is in the GSM 7-bit default
// alphabet or its extension table.
bool gsm7_encodable(const std::string& text);

// Number of octets after the service-centre address: the <length> a modem
// prints in +CMGL and expects in AT+CMGS. -1 when the hex is malformed.
int tpdu_length(const std::string& pdu_hex);
