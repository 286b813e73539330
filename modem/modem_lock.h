// One conversation with a modem at a time, across all three programs: an
// flock on a file named after the device, taken before the port is opened
// (opening and closing it discard what is pending, another's reply included)
// or the modem tool is started, and let go once the port is closed or the
// tool has ended. The kernel frees the lock of a holder that dies, so a
// killed program never leaves the modem locked. The caller owns the lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "unique_fd.h"

// /var/lock is /tmp/lock on OpenWrt; tests point it elsewhere.
constexpr const char* MODEM_LOCK_DIR = "/var/lock";
// Pause between two tries while another holds the lock.
constexpr int MODEM_LOCK_RETRY_MS = 5;

enum class modem_lock_state {
    held,         // ours until the lock object goes
    busy,         // another held it until the deadline: the exchange fails
    unavailable,  // no lock file can be had (a read-only /var/lock): the
                  // exchange goes on unlocked, as it did before there was one
};

class modem_lock {
  public:
    modem_lock() = default;
    modem_lock(modem_lock_state state, unique_fd fd, std::string error = std::string())
        : state_(state), fd_(std::move(fd)), error_(std::move(error)) {}
    modem_lock_state state() const { return state_; }
    // Busy: the line that says so, with its line feed, for the program to
    // show on standard error; else empty.
    const std::string& error() const { return error_; }
    // Whether the exchange may go on: held, or no lock to be had.
    bool usable() const { return state_ != modem_lock_state::busy; }
    // Lets go now; the destructor then has nothing to do.
    void release() { fd_.reset(); }

  private:
    modem_lock_state state_ = modem_lock_state::unavailable;
    unique_fd fd_;
    std::string error_;
};

// The lock file of the device at port: symbolic links followed, so that two
// names of one device share it, and "/dev/" left out of the name.
std::string modem_lock_path(const std::string& port);

// Takes the device's lock, trying until deadline (a monotonic_ms() reading).
// Busy at the deadline, the lock's error() tells which device and lock file.
modem_lock modem_lock_take(const std::string& port, int64_t deadline);

// The directory of the lock files for the whole process; empty restores
// MODEM_LOCK_DIR. Set it before any exchange starts.
void modem_lock_set_dir(const std::string& dir);
