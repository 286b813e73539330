// One AT exchange on an open port, bounded by a deadline: the command line
// goes out, then the reply is collected until one of the caller's end
// markers shows or the time is up. The programs differ in their waits, their
// end rules and how much they keep; each passes its own rules. The probe of a
// device ("AT", then "OK" within about a second) is built on it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem_port.h"

struct at_exchange_rules {
    // Any one of these anywhere in the reply (case-sensitive) ends it.
    std::vector<std::string_view> end_markers;
    int first_pause_ms = 0;      // after the write, before the first read
    int reply_wait_ms = 0;       // from the end of the write to giving up, the pause included
    int idle_wait_ms = 0;        // longest wait for the next bytes to arrive
    size_t read_max = 0;         // bytes asked for by one read
    size_t reply_max = 0;        // bytes the reply keeps
    bool cut_when_full = false;  // true: keep what fits and stop; false: drop a read that
                                 // does not fit whole and go on collecting
    int nudge_after_ms = -1;     // without an end by then, one lone "\r" goes out; -1: never
    bool drain = false;          // wait for the line to leave the port before reading
    // Called after each read that found nothing, with the number of reads
    // before it (from 0).
    std::function<void(int pass)> on_quiet;
};

struct at_reply {
    std::string text;       // the raw bytes collected: echo, lines, result code
    bool complete = false;  // an end marker showed
    size_t sent = 0;        // bytes of the line that went out
};

// Writes line (the caller's command and carriage return) and collects the
// reply. The caller holds the device's lock (modem_lock.h) around the port;
// a failed write or drain leaves its line in port.take_errors().
at_reply at_exchange(modem_port& port, std::string_view line, const at_exchange_rules& rules);

// Sends "AT\r" to the device at path and reports whether its answer holds
// "OK" within about a second (the first 254 bytes looked at), under the
// device's lock. The port is closed again either way. The lines of what
// failed (a busy lock, a port that would not open or write) are added to
// errors, when given, for the program to show.
bool at_port_answers(const char* path, std::string* errors = nullptr);

// The probe loop of every program: the first of paths, in order, that probe
// (the program's own, around at_port_answers) accepts; before each,
// try_it(path) says whether to probe it at all. Nothing when none answers.
std::optional<std::string> first_answering_port(
    const std::vector<std::string>& paths, const std::function<bool(const std::string&)>& try_it,
    const std::function<bool(const char*)>& probe);
