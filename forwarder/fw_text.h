// The one cut rule for the forwarder's fixed-capacity texts: a text longer
// than its capacity loses its tail, never half of a UTF-8 character.
#pragma once

#include <cstddef>
#include <string>

// Shortens text to at most max bytes. When the cut would fall inside a UTF-8
// sequence it moves back to that sequence's first byte; bytes that are not
// valid UTF-8 are cut at max as they are.
void fw_cut(std::string& text, size_t max);
