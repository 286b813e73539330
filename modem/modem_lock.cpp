#include "modem_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "clock.h"

namespace {

constexpr const char* kDevPrefix = "/dev/";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr const char* kQueueSuffix = ".queue";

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

namespace {

unique_fd open_lock_file(const std::string& path) {
    // Close-on-exec: a tool started under the lock must not keep holding it
    // after we are gone.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    unique_fd fd(open(path.c_str(), flags, kFileMode));
    if (!fd && errno == ENOENT) {
        mkdir(lock_dir().c_str(), kDirMode);
        fd.reset(open(path.c_str(), flags, kFileMode));
    }
    return fd;
}

enum class try_result { got, timed_out, failed };

// Tries fd's flock until deadline.
try_result lock_by(int fd, int64_t deadline) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return try_result::got;
        if (errno != EWOULDBLOCK && errno != EINTR) return try_result::failed;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return try_result::timed_out;
        sleep_ms(left < MODEM_LOCK_RETRY_MS ? left : MODEM_LOCK_RETRY_MS);
    }
}

}  // namespace

modem_lock modem_lock_take(const std::string& port, int64_t deadline) {
    const std::string path = modem_lock_path(port);
    unique_fd fd = open_lock_file(path);
    if (!fd) return {};
    // flock is not fair: a program that lets go and asks again at once could
    // keep the others out for good. So a taker first holds the queue file,
    // and only the one holding it tries the device's lock: the holder that
    // lets go must queue behind it.
    unique_fd queue = open_lock_file(path + kQueueSuffix);
    try_result r = queue ? lock_by(queue.get(), deadline) : try_result::got;
    if (r == try_result::got) r = lock_by(fd.get(), deadline);
    if (r == try_result::got) return {modem_lock_state::held, std::move(fd)};
    if (r == try_result::failed) return {};
    return {modem_lock_state::busy, unique_fd(),
            "Modem port " + port + " is busy: lock " + path + " not had in time\n"};
}
