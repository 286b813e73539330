// The console's log: timestamped lines on standard output while debugging is
// on (-d), and the few lines an operator must always see on standard error.
// Every thread may log; each line goes out in one write.
#pragma once

// Log lines go to standard output only while debugging is on (-d).
void set_debug_enabled(bool on);
bool debug_enabled();

// One line each: "[YYYY-MM-DD hh:mm:ss] INFO " / "... ERROR ", the message, a
// line feed, in local time. Written with a single write so that lines from
// different threads do not interleave.
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same line with level "WARN" or "ERROR", written to standard error
// whether or not debugging is on: for the few start-up lines an operator
// must see (a server open to everyone, a token that cannot be read).
void log_always(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
