#include "ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

using clock_type = std::chrono::steady_clock;

// Receives up to len bytes, waiting until the deadline. 0 on EOF/reset, -1
// on time-out.
ssize_t recv_until(int fd, char* buf, size_t len, clock_type::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return -1;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == ECONNRESET ? 0 : -1;
        return n;
    }
}

bool recv_exact(int fd, std::string& out, size_t len, clock_type::time_point deadline) {
    out.resize(len);
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv_until(fd, &out[got], len - got, deadline);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string upgrade_request(const std::string& extra_headers) {
    return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           extra_headers + "\r\n";
}

bool send_bytes(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_response_head(int fd, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    std::string head;
    // Byte by byte, so no frame behind the head is consumed.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        char c;
        if (recv_until(fd, &c, 1, deadline) != 1) break;
        head += c;
    }
    return head;
}

unique_fd ws_open(uint16_t port, const std::string& after) {
    unique_fd fd = loopback_connect(port);
    if (!fd || !send_bytes(fd.get(), upgrade_request() + after)) return unique_fd();
    std::string head = read_response_head(fd.get());
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) return unique_fd();
    return fd;
}

std::string client_header(uint8_t b0, uint64_t length) {
    std::string h(1, static_cast<char>(b0));
    if (length <= 125) {
        h += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        h += static_cast<char>(0x80 | 126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length);
    } else {
        h += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>(length >> shift);
    }
    h.append(4, '\0');
    return h;
}

std::string client_frame(uint8_t b0, const std::string& payload, bool masked,
                         std::optional<uint64_t> declared_length) {
    uint64_t length = declared_length.value_or(payload.size());
    std::string f(1, static_cast<char>(b0));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (length <= 125) {
        f += static_cast<char>(mask_bit | static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        f += static_cast<char>(mask_bit | 126);
        f += static_cast<char>(length >> 8);
        f += static_cast<char>(length);
    } else {
        f += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(length >> shift);
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

std::optional<server_frame> read_frame(int fd, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    std::string head;
    if (!recv_exact(fd, head, 2, deadline)) return std::nullopt;
    server_frame f;
    f.b0 = static_cast<uint8_t>(head[0]);
    uint64_t len = static_cast<uint8_t>(head[1]) & 0x7F;
    size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (static_cast<uint8_t>(head[1]) & 0x80) return std::nullopt;  // servers never mask
    if (ext) {
        std::string more;
        if (!recv_exact(fd, more, ext, deadline)) return std::nullopt;
        len = 0;
        for (char c : more) len = (len << 8) | static_cast<uint8_t>(c);
    }
    if (!recv_exact(fd, f.payload, static_cast<size_t>(len), deadline)) return std::nullopt;
    f.wire_size = 2 + ext + static_cast<size_t>(len);
    return f;
}

bool wait_eof(int fd, std::chrono::milliseconds timeout, std::string* extra) {
    auto deadline = clock_type::now() + timeout;
    char buf[4096];
    for (;;) {
        ssize_t n = recv_until(fd, buf, sizeof buf, deadline);
        if (n == 0) return true;
        if (n < 0) return false;
        if (extra) extra->append(buf, static_cast<size_t>(n));
    }
}

std::string close_payload(unsigned code, const std::string& reason) {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xFF);
    return p + reason;
}
