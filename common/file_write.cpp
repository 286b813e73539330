#include "file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace {

constexpr const char* kTempSuffix = ".XXXXXX";

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool file_replace(const char* path, std::string_view content, file_sync sync, mode_t mode) {
    // A fresh, unpredictable name in the target's directory: rename() only
    // replaces atomically within one file system, and a fixed name in a
    // shared /tmp could be planted beforehand.
    std::string temp = std::string(path) + kTempSuffix;
    unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return false;
    bool ok = write_all(fd.get(), content) && fchmod(fd.get(), mode) == 0 &&
              (sync == file_sync::no || fsync(fd.get()) == 0);
    int saved = errno;
    fd.reset();
    if (ok && rename(temp.c_str(), path) == 0) return true;
    if (ok) saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
}

std::string file_link_target(const char* path) {
    std::string target = path;
    for (int depth = 0; depth < FILE_LINK_DEPTH_MAX; ++depth) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = readlink(target.c_str(), link.data(), link.size());
        // A link that changed length meanwhile is read again on the next round.
        if (n <= 0) break;
        if (static_cast<size_t>(n) >= link.size()) continue;
        link.resize(static_cast<size_t>(n));
        if (link[0] != '/') {
            // Relative to the directory that holds the link.
            size_t slash = target.rfind('/');
            link =
                (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
        }
        target = std::move(link);
    }
    return target;
}

bool file_append(const char* path, std::string_view content, mode_t mode) {
    unique_fd fd(
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) return false;
    // A file made by an older release keeps no wider mode than asked for.
    if (fchmod(fd.get(), mode) != 0) return false;
    ssize_t n;
    do {
        n = write(fd.get(), content.data(), content.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(content.size())) return true;
    if (n >= 0) errno = EIO;
    return false;
}

bool dir_make(const char* path, mode_t mode) {
    if (mkdir(path, mode) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}
