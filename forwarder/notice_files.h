// The two files the forwarder leaves for the router's web panel and its
// owner: the notice of the last forwarded message, replaced whole each time,
// and the running tally of forwarded messages, one appended entry each.
#pragma once

#include <cstddef>
#include <string>

constexpr const char* NOTICE_PATH = "/tmp/notebell.file";
constexpr const char* TALLY_PATH = "/tmp/pellwicksum.conf";

// "来短信了，短信内容：<text on one line>\n6\n#81D3FF": line feeds and
// carriage returns of the text become blanks.
void notice_write(const char* path, const std::string& text);

// A warning for the panel in the notice's layout: "<text>\n6\n#81D3FF".
void notice_warn(const char* path, const std::string& text);

// The tally keeps its newest entries within this many bytes: it lives in RAM.
constexpr size_t TALLY_TEXT_MAX = 65536;

// Appends the time of forwarding (local), the count so far and the text as
// one entry; then drops the oldest whole entries beyond TALLY_TEXT_MAX. The
// file is the owner's alone (message texts hold codes).
void tally_append(const char* path, int count, const std::string& text);
