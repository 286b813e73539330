#include "file_read.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "unique_fd.h"

namespace {

constexpr size_t kReadChunk = 4096;

}  // namespace

std::optional<std::string> read_head(const char* path, size_t max, off_t from) {
    unique_fd fd(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    if (from > 0 && lseek(fd.get(), from, SEEK_SET) < 0) return std::nullopt;
    // Grown as the file goes, so that a generous max costs nothing for a
    // small file.
    std::string text;
    char chunk[kReadChunk];
    while (text.size() < max) {
        size_t want = std::min(sizeof chunk, max - text.size());
        ssize_t n = read(fd.get(), chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

std::string_view first_line(std::string_view text) {
    size_t end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

std::vector<std::string> glob_paths(const char* pattern, bool sorted) {
    glob_t found{};
    std::vector<std::string> paths;
    if (glob(pattern, sorted ? 0 : GLOB_NOSORT, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    globfree(&found);
    return paths;
}
