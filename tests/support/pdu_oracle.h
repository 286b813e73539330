// An independent PDU decoder for tests: runs tests/support/pdu_oracle.py
// (Debian's python3-gammu under /usr/bin/python3) on hex PDUs with their
// service-centre address and returns what it read. Results are owned copies.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct oracle_sms {
    std::string type;      // "Deliver", "Submit", "Status_Report"
    std::string smsc;      // service-centre number as gammu prints it, e.g. "+8613800100500"
    std::string number;    // sender (deliver) or destination (submit)
    std::string text;      // UTF-8
    std::string coding;    // "Default_No_Compression", "Unicode_No_Compression", "8bit"
    std::string datetime;  // "YYYY-MM-DD HH:MM:SS" of the time stamp, empty for a submit
    int udh_ref = -1;      // concatenation reference, -1 without a concatenation header
    bool udh_ref16 = false;
    int udh_part = -1;
    int udh_total = 0;
};

// Decodes each PDU; an entry is nothing when gammu refused that PDU. The
// whole result is nothing when the oracle could not be run at all.
std::optional<std::vector<std::optional<oracle_sms>>> pdu_oracle_decode(
    const std::vector<std::string>& hex_pdus);

// One PDU; nothing when gammu refused it or could not be run.
std::optional<oracle_sms> pdu_oracle_decode_one(const std::string& hex_pdu);
