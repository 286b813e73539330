#include "modem_port.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "clock.h"
#include "serial_io.h"

modem_port::modem_port(const char* path) {
    fd_ = serial_open(path, MODEM_PORT_SPEED, &errors_);
}

modem_port::~modem_port() {
    close();
}

modem_port::modem_port(modem_port&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), errors_(std::move(other.errors_)) {}

modem_port& modem_port::operator=(modem_port&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        errors_ += other.take_errors();
    }
    return *this;
}

void modem_port::close() {
    if (fd_ >= 0) serial_close(std::exchange(fd_, -1));
}

void modem_port::flush() {
    if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
}

size_t modem_port::write_all(const void* data, size_t n, int64_t deadline) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < n && fd_ >= 0) {
        ssize_t w = write(fd_, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            errors_ += "Error while writing: ";
            errors_ += strerror(errno);
            errors_ += '\n';
            break;
        }
        // A full output queue: wait for room, but not past the deadline.
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    return done;
}

size_t modem_port::read_some(void* buf, size_t n) {
    auto* bytes = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < n && fd_ >= 0) {
        ssize_t r = read(fd_, bytes + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // Nothing waiting, end of input (a hung-up line) or an error: the
        // caller decides whether to wait.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

bool modem_port::wait_readable(int ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

bool modem_port::drain() {
    return fd_ >= 0 && serial_drain(fd_, &errors_);
}

std::string modem_port::take_errors() {
    return std::exchange(errors_, std::string());
}
