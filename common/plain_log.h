// Plain message lines on standard output, without prefix or levels, flushed
// at once so that a service manager reading a pipe sees each line when it
// happens: how pellwick and kestrun report, and how the modem library speaks
// for them.
#pragma once

#include <cstdarg>

void plain_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void plain_vprint(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Prints text followed by a line feed.
void plain_line(const char* text);
