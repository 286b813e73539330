// Raw access to the modem's serial (AT) port. A port is a plain descriptor
// owned by the caller, opened non-blocking and raw; every wait is bounded.
// Nothing is printed: a failure's line, with its line feed, is added to the
// caller's error text when one is given, for the program to show or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How long one write or read call keeps trying, in whole seconds of a
// monotonic clock: such a call ends between one and two seconds after it began.
constexpr int SERIAL_IO_DEADLINE_S = 2;
// Bound on the byte-at-a-time helpers (serial_put_string, serial_put_char,
// serial_get_char) and on serial_drain: they give up after this many seconds,
// or at once on an error other than "try again" or "interrupted", so an
// unplugged modem can never hold a caller for longer.
constexpr int SERIAL_RETRY_DEADLINE_S = 5;

// Opens path raw at 9600, 19200, 38400 or 115200 bit/s (8N1, no flow control,
// non-blocking) and discards whatever was waiting. -1 on failure, with the
// reason ("Couldn't open port ...", or an unsupported speed) added to error.
int serial_open(const char* path, int speed, std::string* error = nullptr);
// Discards pending input and output, then closes.
void serial_close(int fd);

// Writes up to count bytes within the deadline; returns the number written.
// A failed write (a full queue included) ends the call early, its line added
// to error.
uint32_t serial_write_bytes(int fd, const void* data, uint32_t count, std::string* error = nullptr);
// Reads what is waiting, up to count bytes, within the deadline; returns at once
// when nothing is waiting. The buffer is not terminated.
uint32_t serial_read_bytes(int fd, void* buf, uint32_t count);

// Write the text (or one byte) whole, retrying within SERIAL_RETRY_DEADLINE_S.
// false when the device failed (its line added to error) or the bound passed first.
bool serial_put_string(int fd, const char* text, std::string* error = nullptr);
bool serial_put_char(int fd, unsigned char c, std::string* error = nullptr);
// Waits up to SERIAL_RETRY_DEADLINE_S for one byte; false when none came.
bool serial_get_char(int fd, unsigned char* c);
// Waits until queued output has gone out; false on a lasting failure. Each
// failed try adds its line to error.
bool serial_drain(int fd, std::string* error = nullptr);
// 1 when input is waiting, else 0. Never waits.
int serial_readable(int fd);

// Full paths of the entries of dir whose name contains "tty", in directory order.
std::vector<std::string> serial_list_ttys(const char* dir = "/dev/");
