// Small reads of kernel, board and configuration files: the head of a file
// as an owned text (nothing when the file cannot be read) and its first line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// At most max bytes from the start of the file.
std::optional<std::string> read_head(const char* path, size_t max);

// Up to the first line feed (not included), or the whole text.
std::string_view first_line(std::string_view text);
