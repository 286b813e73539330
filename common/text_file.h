// Reading a file's text, bounded, one way for every program: its head up to a
// limit, or the whole of it when it is no longer than a limit; and a text's
// first line. Every text returned is the caller's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// At most max bytes of the file from byte from on (its start by default): the
// whole rest when it is shorter, read to its end rather than trusting a size
// found by seeking. Nothing when it cannot be opened or read.
std::optional<std::string> read_head(const char* path, size_t max, off_t from = 0);

// The whole file when it holds at most max bytes. Nothing otherwise, with
// *error (when given) set to the open or read failure's errno, or to EFBIG
// when the file could be read but is longer than max.
std::optional<std::string> read_whole(const char* path, size_t max, int* error = nullptr);
// The same from an open file's position on (which stays open): for a caller
// that chose among files by opening them.
std::optional<std::string> read_whole(int fd, size_t max, int* error = nullptr);

// Up to the first line feed (not included), or the whole text.
std::string_view first_line(std::string_view text);
