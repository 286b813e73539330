// Reading the modem's whole message storage: the AT dialogue that lists it in
// PDU mode, cutting the answer into entries and decoding each. The caller owns
// the list; each read replaces what it held. Messages are plain lines on
// standard output.
#pragma once

#include <string_view>
#include <vector>

#include "sms_pdu.h"

struct sms_list {
    std::vector<sms_record> records;  // in the order the modem listed them
};

// 0 with the decoded messages (possibly none; entries that do not decode are
// left out), or -1 with an empty list when the client cannot be opened or the
// modem refuses a step of the dialogue. An entry whose index reads 0 gets its
// position in the list as index. mode is AT_MODE_DIRECT or AT_MODE_TOOL.
int sms_list_read(sms_list& list, const char* port, int mode);

// The entries of a listing already read: each "+CMGL:" line and the PDU line
// after it; entries that do not decode are left out. Replaces what list held.
void sms_list_parse(std::string_view answer, sms_list& list);
