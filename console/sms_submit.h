// Sends one text message: drives the modem's PDU-mode AT+CMGF / AT+CMGS
// dialogue on the serial port itself, whatever the serial mode, with the
// PDUs of sms_submit_pdu.h. Answers are new texts owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

constexpr size_t SMS_FAIL_ANSWER_MAX = 255;  // "SEND_FAIL: ..." is cut to this many bytes
constexpr size_t SMS_REPLY_MAX = 65534;      // modem reply bytes kept per stage
constexpr size_t SMS_READ_CHUNK = 511;       // bytes asked for by one read
constexpr int SMS_CMGF_PASSES = 50;          // about 5 s for "OK" to AT+CMGF=0
constexpr int SMS_PROMPT_PASSES = 30;        // about 3 s for the "> " prompt
constexpr int SMS_VERDICT_PASSES = 100;      // about 10 s for +CMGS or an error
constexpr int SMS_PASS_PAUSE_MS = 100;       // longest wait between two reads
constexpr int SMS_CANCEL_PASSES = 3;         // about 0.3 s for the modem's answer to ESC
constexpr int SMS_LOCK_WAIT_MS = SMS_CMGF_PASSES * SMS_PASS_PAUSE_MS;  // for another's exchange

// A starting reference from the clock and the process id, so that a restarted
// program does not begin where the last one did.
unsigned sms_ref_seed();

// What one sender keeps between messages, and its pace. The caller owns it
// and sends one message at a time with it (the console: under its message
// lock); every message of a program goes through one sender, so that no two
// long messages close together share a reference.
struct sms_sender {
    // The last concatenation reference taken; each long message takes the
    // next one, 1 to 255 (0 is left out, since some readers take it for
    // "none").
    unsigned last_ref = sms_ref_seed();
    // The dialogue's time-outs are each divided by this; tests shorten them.
    int wait_divisor = 1;
};

// Sends the message through the modem on port. A single message answers
// "OK", a text ending in "\nERROR", "SEND_FAIL: <modem reply>" or
// "ERROR: 超时". A long one goes out part by part, each through its own
// AT+CMGS dialogue, with a new reference; the answer has one line per part
// ("分段 <n>/<total>: OK", the part's failure, or "未发送" for parts after
// a failed one, which are not tried) and then "OK" or "ERROR". The whole
// dialogue holds the device's lock (PORT_BUSY_TEXT when another program keeps
// it past SMS_LOCK_WAIT_MS); a dialogue whose prompt or verdict does not come,
// or whose PDU is refused, is cancelled with ESC before the lock goes.
std::optional<std::string> submit_sms(sms_sender& sender, const std::string& port,
                                      const std::string& smsc, const std::string& destination,
                                      const std::string& text);
