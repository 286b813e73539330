#include "text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "unique_fd.h"

namespace {

constexpr size_t kReadChunk = 4096;

// Up to max bytes from fd's position on; errno in *error when it fails.
std::optional<std::string> read_bounded(int fd, size_t max, int* error) {
    // Grown as the file goes, so that a generous max costs nothing for a
    // small file.
    std::string text;
    char chunk[kReadChunk];
    while (text.size() < max) {
        size_t want = std::min(sizeof chunk, max - text.size());
        ssize_t n = read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// Up to max bytes of path from byte from on; errno in *error when it fails.
std::optional<std::string> read_bounded(const char* path, size_t max, off_t from, int* error) {
    unique_fd fd(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd || (from > 0 && lseek(fd.get(), from, SEEK_SET) < 0)) {
        *error = errno;
        return std::nullopt;
    }
    return read_bounded(fd.get(), max, error);
}

// One byte past the limit tells a file of exactly max bytes from a longer one.
size_t past_limit(size_t max) {
    return max < SIZE_MAX ? max + 1 : max;
}

// Drops a text longer than max, as EFBIG; the failure in *error when given.
void whole_or_nothing(std::optional<std::string>& text, size_t max, int failure, int* error) {
    if (text && text->size() > max) {
        text.reset();
        failure = EFBIG;
    }
    if (!text && error != nullptr) *error = failure;
}

}  // namespace

std::optional<std::string> read_head(const char* path, size_t max, off_t from) {
    int error = 0;
    return read_bounded(path, max, from, &error);
}

std::optional<std::string> read_whole(const char* path, size_t max, int* error) {
    int failure = 0;
    std::optional<std::string> text = read_bounded(path, past_limit(max), 0, &failure);
    whole_or_nothing(text, max, failure, error);
    return text;
}

std::optional<std::string> read_whole(int fd, size_t max, int* error) {
    int failure = 0;
    std::optional<std::string> text = read_bounded(fd, past_limit(max), &failure);
    whole_or_nothing(text, max, failure, error);
    return text;
}

std::string_view first_line(std::string_view text) {
    size_t end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}
