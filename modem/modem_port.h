// The modem's serial AT port as an owned resource: opened raw and
// non-blocking at 115200 bit/s, closed (after discarding what is pending)
// when its owner goes, on every path. Writes wait out a full queue until a
// deadline; reads never wait, and waiting for input is a separate, bounded call.
// Failures are kept as lines for the owner to take and print: the port prints
// nothing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int MODEM_PORT_SPEED = 115200;
// How long a write of a command line may take before it gives up.
constexpr int MODEM_WRITE_DEADLINE_MS = 2000;

class modem_port {
  public:
    modem_port() = default;  // not open
    // Opens path; when it cannot, take_errors() holds serial_open's line.
    explicit modem_port(const char* path);
    ~modem_port();
    modem_port(const modem_port&) = delete;
    modem_port& operator=(const modem_port&) = delete;
    modem_port(modem_port&& other) noexcept;
    modem_port& operator=(modem_port&& other) noexcept;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Discards pending input and output.
    void flush();
    // Writes all n bytes, retrying only while the device says "try again" or
    // a signal interrupts, until deadline (a monotonic_ms() reading). Returns
    // how many went out: fewer than n after an error or at the deadline.
    size_t write_all(const void* data, size_t n, int64_t deadline);
    // Reads what is waiting, up to n bytes; 0 when nothing is. Never waits.
    size_t read_some(void* buf, size_t n);
    // Waits up to ms for input; true when the device reports some (or a
    // hang-up, which a read then finds empty).
    bool wait_readable(int ms);
    // Waits until written bytes have left the port, within the serial
    // module's retry bound; false on a lasting failure.
    bool drain();
    // Closes now (with the flush); the destructor then has nothing to do.
    void close();

    // The lines of the failures since the last call (opening, writing,
    // draining), each with its line feed, and forgets them. The programs
    // show them on standard error.
    std::string take_errors();

  private:
    int fd_ = -1;
    std::string errors_;
};
