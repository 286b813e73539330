#include "serial_io.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "file_handles.h"

namespace {

// Whole seconds of the monotonic clock. The deadlines are counted in whole
// seconds; the wall clock would jump when the router sets its time at boot.
time_t now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// The bound of the byte-at-a-time helpers, in milliseconds.
constexpr int64_t kRetryMs = int64_t{SERIAL_RETRY_DEADLINE_S} * 1000;

bool transient(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Adds what went wrong, and the system's word for err, as one line.
void add_error(std::string* error, const std::string& what, int err) {
    if (error == nullptr) return;
    *error += what;
    *error += ": ";
    *error += strerror(err);
    *error += '\n';
}

// Waits for the descriptor to become ready for events, at most until deadline_ms.
void wait_ready(int fd, short events, int64_t deadline_ms) {
    int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return;
    pollfd p{fd, events, 0};
    poll(&p, 1, static_cast<int>(left));
}

// Writes one byte, retrying on "try again"/"interrupted" until the deadline.
bool put_byte(int fd, unsigned char c, int64_t deadline_ms, std::string* error) {
    for (;;) {
        ssize_t n = write(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && !transient(errno)) {
            add_error(error, "Error while writing", errno);
            return false;
        }
        if (monotonic_ms() >= deadline_ms) return false;
        wait_ready(fd, POLLOUT, deadline_ms);
    }
}

speed_t speed_code(int speed) {
    switch (speed) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 115200:
            return B115200;
        default:
            return 0;
    }
}

}  // namespace

int serial_open(const char* path, int speed, std::string* error) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        add_error(error, std::string("Couldn't open port \"") + path + "\"", errno);
        return -1;
    }
    termios tio{};
    tcgetattr(fd, &tio);  // failures of reading or applying the settings are ignored
    cfmakeraw(&tio);

    speed_t code = speed_code(speed);
    if (code == 0) {
        if (error != nullptr) *error += "Warning: Baudrate not supported!\n";
        tcflush(fd, TCIOFLUSH);
        close(fd);
        return -1;
    }
    cfsetispeed(&tio, code);
    cfsetospeed(&tio, code);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void serial_close(int fd) {
    if (fd < 0) return;
    tcflush(fd, TCIOFLUSH);
    close(fd);
}

uint32_t serial_write_bytes(int fd, const void* data, uint32_t count, std::string* error) {
    if (count == 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    time_t start = now_seconds();
    uint32_t done = 0;
    while (now_seconds() - start < SERIAL_IO_DEADLINE_S) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0) {
            add_error(error, "Error while writing", errno);
            return done;
        }
        done += static_cast<uint32_t>(n);
        if (done == count) return done;
    }
    return done;
}

uint32_t serial_read_bytes(int fd, void* buf, uint32_t count) {
    if (count == 0) return 0;
    auto* bytes = static_cast<unsigned char*>(buf);
    time_t start = now_seconds();
    uint32_t got = 0;
    while (got < count && now_seconds() - start < SERIAL_IO_DEADLINE_S) {
        ssize_t n = read(fd, bytes + got, count - got);
        if (n < 0) break;  // nothing waiting, or an error: the caller decides whether to wait
        got += static_cast<uint32_t>(n);
        // A read of 0 bytes adds nothing; keep trying until the deadline, as a
        // terminal in non-canonical mode may report 0 for "nothing yet".
    }
    return got;
}

bool serial_put_string(int fd, const char* text, std::string* error) {
    int64_t deadline = monotonic_ms() + kRetryMs;
    for (const char* p = text; *p != '\0'; p++) {
        if (!put_byte(fd, static_cast<unsigned char>(*p), deadline, error)) return false;
    }
    return true;
}

bool serial_put_char(int fd, unsigned char c, std::string* error) {
    return put_byte(fd, c, monotonic_ms() + kRetryMs, error);
}

bool serial_get_char(int fd, unsigned char* c) {
    int64_t deadline = monotonic_ms() + kRetryMs;
    for (;;) {
        ssize_t n = read(fd, c, 1);
        if (n == 1) return true;
        if (n < 0 && !transient(errno)) return false;
        if (monotonic_ms() >= deadline) return false;
        if (n == 0) {
            // End of file (a hung-up line) would make poll return at once; do not spin on it.
            return false;
        }
        wait_ready(fd, POLLIN, deadline);
    }
}

bool serial_drain(int fd, std::string* error) {
    int64_t deadline = monotonic_ms() + kRetryMs;
    while (tcdrain(fd) != 0) {
        const int err = errno;
        add_error(error, "Could not drain data", err);
        if (err != EINTR || monotonic_ms() >= deadline) return false;
    }
    return true;
}

int serial_readable(int fd) {
    pollfd p{fd, POLLIN | POLLPRI, 0};
    return poll(&p, 1, 0) > 0 ? 1 : 0;
}

std::vector<std::string> serial_list_ttys(const char* dir) {
    std::vector<std::string> out;
    unique_dir d(opendir(dir));
    if (!d) return out;
    std::string prefix(dir);
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    while (dirent* e = readdir(d.get())) {
        if (strstr(e->d_name, "tty") != nullptr) out.push_back(prefix + e->d_name);
    }
    return out;
}
