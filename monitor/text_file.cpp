#include "text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

std::optional<std::string> read_head(const char* path, size_t max) {
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text(max, '\0');
    size_t got = 0;
    while (got < max) {
        ssize_t n = read(fd.get(), &text[got], max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

std::string_view first_line(std::string_view text) {
    size_t end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}
