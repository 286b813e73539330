// Decoding of one stored message as AT+CMGL lists it in PDU mode: a service
// centre address followed by an SMS-DELIVER TPDU, in hexadecimal. Covers what
// forwarding received messages needs: the sender (digits, or the text of an
// alphanumeric name), the service centre time stamp, the concatenation
// header and the three alphabets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t SMS_SENDER_MAX = 31;    // sender digits, or bytes of an alphanumeric name, kept
constexpr size_t SMS_CONTENT_MAX = 255;  // content bytes kept
constexpr size_t SMS_TEXT_WORK = 511;    // decoded UCS-2 or 8-bit text before the cut

// The service centre time stamp's fields as the PDU gives them: the year
// with 2000 added, a month or day of 0 not yet taken as 1.
struct sms_stamp_fields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// One decoded message, or one part of a long message.
struct sms_record {
    int32_t index = 0;      // storage index from the list entry
    std::string sender;     // decimal digits, or an alphanumeric name in UTF-8
    int64_t timestamp = 0;  // service centre date and time read as UTC, seconds since 1970
    std::string content;    // UTF-8
    int32_t ref = 0;        // concatenation reference; 0 for a whole message
    int32_t total = 1;      // parts of the long message
    int32_t part = 1;       // this part's number, from 1
    bool ref16 = false;     // the reference came in a 16-bit concatenation element
    // The service centre's zone: signed quarter hours east of UTC. The
    // timestamp above is its local clock time; this says where that clock is.
    int32_t zone_quarters = 0;
    // The originating address as sent, for showing and answering: "+" and
    // every digit for an international number, the digits of any other
    // number, or the alphanumeric name. sender drops a leading 86 and zeros.
    std::string address;
    sms_stamp_fields stamp;  // the time stamp as read, before timestamp's corrections
    // Not of the PDU: the listing's status of the entry (0 received unread,
    // 1 read, ...), -1 when it did not come from a listing.
    int stat = -1;
};

// What the forwarder and the console ask of the decoder differently.
struct sms_decode_options {
    // 7-bit texts through the whole default alphabet and its extension table
    // (the console shows "£", "ü" or "€" as sent); otherwise only the codes
    // that agree with ASCII, and a blank for the rest, as the forwarder does.
    bool gsm7_alphabet = false;
    // Bytes of content kept. 160 septets of the whole alphabet can take more
    // than SMS_CONTENT_MAX bytes; SMS_TEXT_WORK keeps any single PDU whole.
    size_t content_max = SMS_CONTENT_MAX;
};

// Fills the fields of record that the PDU gives from one hex line; index and
// stat are left alone. false, with the record in an unspecified state, when
// the line is not hexadecimal, too short for the fields it announces, or not
// an SMS-DELIVER (a stored outgoing message, say). Prints nothing.
bool sms_pdu_decode(std::string_view hex_line, sms_record& record,
                    const sms_decode_options& options = {});
