// The two files the forwarder leaves for the router's web panel and its
// owner: the notice of the last forwarded message, replaced whole each time,
// and the running tally of forwarded messages, one appended entry each.
#pragma once

#include <string>

constexpr const char* NOTICE_PATH = "/tmp/notebell.file";
constexpr const char* TALLY_PATH = "/tmp/pellwicksum.conf";

// "来短信了，短信内容：<text on one line>\n6\n#81D3FF": line feeds and
// carriage returns of the text become blanks.
void notice_write(const char* path, const std::string& text);

// Appends the time of forwarding (local), the count so far and the text as
// one entry.
void tally_append(const char* path, int count, const std::string& text);
