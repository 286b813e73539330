// Reading the modem's whole message storage: the AT dialogue that lists it in
// PDU mode, cutting the answer into entries and decoding each. The caller owns
// the list; each read replaces what it held. Nothing is printed: a failed
// read says which step failed, and the program tells it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "at_client.h"
#include "sms_pdu.h"

// One entry of a listing as the modem printed it, decoded or not.
struct sms_entry {
    int32_t index = 0;  // the first number of its header; 0 when none could be read
    int stat = -1;      // the second (0 received unread, 1 read, ...); -1 when missing
    std::string pdu;    // the line that followed the header, as listed
    bool decoded = false;
    sms_record record;  // meaningful when decoded; its index and stat are the entry's
};

struct sms_list {
    std::vector<sms_record> records;  // in the order the modem listed them
    // Entries whose PDU did not decode (index and PDU as listed).
    std::vector<sms_entry> undecoded;
    // The listing ended in the modem's final "OK": every stored entry is
    // above. A listing cut short by a time-out leaves it false.
    bool complete = false;
};

// Cuts an AT+CMGL answer (PDU mode) into its entries, in listing order, and
// decodes each one's PDU: a header line "+CMGL: <index>,<stat>,..." and the
// next non-empty line. A header whose next line is another header has no PDU
// and is left out. Each PDU is decoded with options.
std::vector<sms_entry> sms_list_entries(std::string_view answer, const sms_decode_options& options);

// 0 with the decoded messages (possibly none; entries that do not decode are
// kept apart in undecoded), or -1 with an empty list when the client cannot be opened or the
// modem refuses a step of the dialogue. An entry whose index reads 0 gets its
// position in the list as index. mode is AT_MODE_DIRECT or AT_MODE_TOOL.
// report, when given, gets the failed step (no_client, port_open, pdu_mode,
// charset, or no_answer for the listing) and the error lines.
int sms_list_read(sms_list& list, const char* port, int mode, at_report* report = nullptr);

// The entries of a listing already read: each "+CMGL:" line and the PDU line
// after it; entries that do not decode go to undecoded. Replaces what list held.
void sms_list_parse(std::string_view answer, sms_list& list);
