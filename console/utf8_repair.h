// Makes a reply valid UTF-8 before it goes out as a WebSocket text message.
// The result belongs to the caller.
#pragma once

#include <string>

// The text with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD. A text message must be UTF-8: a browser fails the whole
// connection over one that is not, and shell output or a modem's garbage can
// hold any byte (or a character cut in two by an output limit).
std::string valid_utf8(std::string text);
