// The status line every console answer ends in, "OK" or "ERROR", and the
// fixed answers that more than one of the console's paths gives. Executors
// finish their answers here; the protocol finishes once more what reaches it
// from the modem's paths.
#pragma once

#include <string>

// The answer when another program kept the modem past an exchange's wait.
constexpr const char PORT_BUSY_TEXT[] = "串口被占用\nERROR";
// The answer while the modem's port is still being looked for ("auto" or
// "qmodem") and a look at the moment of the command found none either.
constexpr const char MODEM_NOT_FOUND_TEXT[] = "尚未找到调制解调器串口\nERROR";

// Which texts count as failure when an answer has no status word of its own.
enum class status_markers {
    // exit status not 0, "错误", "ERROR" in any case, or nothing but blanks
    shell,
    // "ERROR" in any case, "失败", or nothing but blanks
    modem,
};

// Trims trailing spaces, tabs, CRs and LFs; then, unless the answer already
// ends in "OK" or "ERROR" (any case), appends "\nERROR" when a marker applies
// and "\nOK" otherwise. exit_status (a raw wait status) counts for shell only.
std::string finish_status_line(std::string answer, status_markers markers, int exit_status = 0);

// The same trimming, then "\nERROR" unless the answer ends in its own status
// word: for an answer known to have failed whatever it says (a reply that
// never showed a final result code).
std::string finish_as_failure(std::string answer);
