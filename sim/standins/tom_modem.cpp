// Stand-in for the modem manager's AT tool, for tests and the demo: sends one
// AT command to the port and prints the modem's answer lines (the echo left
// out) until its final result. Exit status 0 for "OK", 1 for anything else.
//   tom_modem PORT -c COMMAND
//   tom_modem -c COMMAND -d PORT [-b BAUD]
// TOM_MODEM_TIMEOUT_MS bounds the wait for the final result (default 10000).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serial_io.h"

namespace {

constexpr int DEFAULT_BAUD = 115200;
constexpr int DEFAULT_TIMEOUT_MS = 10000;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

bool is_final(const std::string& line) {
    return line == "OK" || line == "ERROR" || line.rfind("+CMS ERROR:", 0) == 0 ||
           line.rfind("+CME ERROR:", 0) == 0;
}

struct port_closer {
    int fd;
    ~port_closer() { serial_close(fd); }
};

}  // namespace

int main(int argc, char** argv) {
    std::string port;
    std::string command;
    int baud = DEFAULT_BAUD;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "-c" || a == "-d" || a == "-b") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "-c") command = v;
            if (a == "-d") port = v;
            if (a == "-b") baud = atoi(v.c_str());
        } else if (!a.empty() && a[0] != '-' && port.empty()) {
            port = a;
        } else {
            fprintf(stderr, "tom_modem: unexpected argument %s\n", a.c_str());
            return EXIT_USAGE;
        }
    }
    if (port.empty() || command.empty()) {
        fprintf(stderr,
                "usage: tom_modem PORT -c COMMAND | tom_modem -c COMMAND -d PORT [-b BAUD]\n");
        return EXIT_USAGE;
    }
    int timeout_ms = DEFAULT_TIMEOUT_MS;
    if (const char* t = getenv("TOM_MODEM_TIMEOUT_MS"); t != nullptr && atoi(t) > 0)
        timeout_ms = atoi(t);

    std::string error;
    int fd = serial_open(port.c_str(), baud, &error);
    if (fd < 0) {
        fputs(error.c_str(), stderr);
        return EXIT_FAILED;
    }
    port_closer closer{fd};

    std::string line_out = command + "\r";
    if (serial_write_bytes(fd, line_out.data(), static_cast<uint32_t>(line_out.size()), &error) !=
        line_out.size()) {
        fputs(error.c_str(), stderr);
        return EXIT_FAILED;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string pending;
    bool echo_seen = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[512];
        uint32_t n = serial_read_bytes(fd, buf, sizeof buf);
        if (n == 0) {
            if (p.revents & (POLLHUP | POLLERR)) break;
            continue;
        }
        pending.append(buf, n);
        size_t end;
        while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty()) continue;
            if (!echo_seen && line == command) {
                echo_seen = true;
                continue;
            }
            printf("%s\n", line.c_str());
            fflush(stdout);
            if (is_final(line)) return line == "OK" ? EXIT_OK : EXIT_FAILED;
        }
    }
    if (!pending.empty()) printf("%s\n", pending.c_str());
    fprintf(stderr, "tom_modem: no final result from %s\n", port.c_str());
    return EXIT_FAILED;
}
