#include "modem_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "clock.h"

namespace {

constexpr const char* kDevPrefix = "/dev/";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

std::mutex g_dir_mu;
std::string g_dir = MODEM_LOCK_DIR;

std::string lock_dir() {
    std::lock_guard<std::mutex> guard(g_dir_mu);
    return g_dir;
}

}  // namespace

void modem_lock_set_dir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_dir_mu);
    g_dir = dir.empty() ? MODEM_LOCK_DIR : dir;
}

std::string modem_lock_path(const std::string& port) {
    char resolved[PATH_MAX];
    std::string name = realpath(port.c_str(), resolved) != nullptr ? resolved : port;
    if (name.compare(0, strlen(kDevPrefix), kDevPrefix) == 0) name.erase(0, strlen(kDevPrefix));
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return lock_dir() + "/modem-" + name + ".lock";
}

modem_lock modem_lock_take(const std::string& port, int64_t deadline) {
    const std::string path = modem_lock_path(port);
    // Close-on-exec: a tool started under the lock must not keep holding it
    // after we are gone.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    unique_fd fd(open(path.c_str(), flags, kFileMode));
    if (!fd && errno == ENOENT) {
        mkdir(lock_dir().c_str(), kDirMode);
        fd.reset(open(path.c_str(), flags, kFileMode));
    }
    if (!fd) return {};

    for (;;) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return {modem_lock_state::held, std::move(fd)};
        if (errno != EWOULDBLOCK && errno != EINTR) return {};
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        sleep_ms(left < MODEM_LOCK_RETRY_MS ? left : MODEM_LOCK_RETRY_MS);
    }
    fprintf(stderr, "Modem port %s is busy: lock %s not had in time\n", port.c_str(), path.c_str());
    return {modem_lock_state::busy, unique_fd()};
}
