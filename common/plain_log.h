// Plain message lines on standard output, without prefix or levels, flushed
// at once so that a service manager reading a pipe sees each line when it
// happens: how pellwick and kestrun report. And the one way a program shows
// on standard error the lines a library reported (a busy modem, a port that
// failed).
#pragma once

#include <cstdarg>
#include <string>

void plain_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void plain_vprint(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Prints text followed by a line feed.
void plain_line(const char* text);
// Writes text (whole lines with their line feeds, as a library reported
// them) to standard error as it is; nothing when it is empty.
void plain_error(const std::string& text);
