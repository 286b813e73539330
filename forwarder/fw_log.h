// The forwarder's log output: plain lines on standard output, without prefix
// or levels, flushed at once so that a service manager reading a pipe sees
// each line when it happens.
#pragma once

void fw_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints text followed by a line feed.
void fw_line(const char* text);
