// Reading files, one way for every program: the head of a file as an owned
// text (nothing when it cannot be read) and a text's first line; a holder
// that closes a FILE* on every path; and the paths a glob pattern matches,
// as owned texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// At most max bytes of the file from byte from on (its start by default): the
// whole rest when it is shorter, read to its end rather than trusting a size
// found by seeking. Nothing when it cannot be opened or read.
std::optional<std::string> read_head(const char* path, size_t max, off_t from = 0);

// Up to the first line feed (not included), or the whole text.
std::string_view first_line(std::string_view text);

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// The paths that pattern matches: sorted, or in the order the directory
// yields them. None when nothing matches or the pattern cannot be read.
std::vector<std::string> glob_paths(const char* pattern, bool sorted = true);
