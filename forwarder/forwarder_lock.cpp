#include "forwarder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plain_log.h"
#include "unique_fd.h"

namespace {

// A previous owner can remove the file between our open and our flock; we
// then hold a lock on a file nobody else sees and must open the path again.
// Each such race needs a start or stop of another copy, so a few tries suffice.
constexpr int kLockTries = 5;
constexpr size_t kPidText = 24;

unique_fd g_lock;

void print_running() {
    plain_line("脚本已经在运行中。");
}

}  // namespace

bool forwarder_lock_acquire(const char* path) {
    for (int attempt = 0; attempt < kLockTries; attempt++) {
        // O_NOFOLLOW: /tmp is shared, and a planted link must not make us
        // truncate whatever file it points at.
        unique_fd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno == ELOOP) {
                print_running();
            } else {
                plain_print("无法创建锁文件: %s\n", strerror(errno));
            }
            return false;
        }
        struct stat held {};
        if (fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            print_running();
            return false;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                print_running();
            } else {
                plain_print("无法创建锁文件: %s\n", strerror(errno));
            }
            return false;
        }
        struct stat named {};
        if (stat(path, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            continue;  // locked a file that was just removed: try the path again
        }

        char pid[kPidText];
        int len = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
        if (ftruncate(fd.get(), 0) != 0 ||
            pwrite(fd.get(), pid, static_cast<size_t>(len), 0) != len) {
            plain_print("无法创建锁文件: %s\n", strerror(errno));
            return false;
        }
        g_lock = std::move(fd);
        return true;
    }
    print_running();
    return false;
}

void forwarder_lock_release(const char* path) {
    // Remove before unlocking, so that a copy starting now either sees our
    // lock or finds no file, never our file unlocked.
    if (unlink(path) != 0) plain_print("无法删除锁文件: %s\n", strerror(errno));
    g_lock.reset();
}
