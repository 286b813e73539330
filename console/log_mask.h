// The copy of a client's message that goes to the log: a sealing key must
// never be written in the clear. The result belongs to the caller.
#pragma once

#include <string>

// What the log shows instead of a "pub_key" value.
constexpr const char MASKED_KEY_TEXT[] = "***";

// The message text with the value of every "pub_key" member replaced by
// MASKED_KEY_TEXT.
std::string mask_pub_key(const std::string& text);
