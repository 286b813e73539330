// Small reads of kernel, board and configuration files: the head of a file
// as an owned text (nothing when the file cannot be read), its first line,
// and the fields of a line the way awk splits them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// At most max bytes from the start of the file.
std::optional<std::string> read_head(const char* path, size_t max);

// Up to the first line feed (not included), or the whole text.
std::string_view first_line(std::string_view text);

// The n-th field (from 1) of a line split at runs of blanks, leading blanks
// skipped, as awk's $n with its default separator; empty when there is none.
std::string_view nth_field(std::string_view line, int n);
