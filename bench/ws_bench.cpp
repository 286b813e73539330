// WebSocket benchmark client: the receive rate of one 16 MiB message sent
// in 4 KiB fragments, and the round-trip time of small echoed messages, for
// any server that answers a message over 4 KiB with its size and echoes
// smaller ones. Also the memcpy-bound and plain-TCP figures that bound them
// (reading 2 KiB and 64 KiB at a time).
//
//   ws_bench PORT              measure the server on 127.0.0.1:PORT
//   ws_bench --baseline        memcpy loop and plain TCP loopback
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kMessage = 16u << 20;
constexpr size_t kFragment = 4096;
constexpr int kLargeRuns = 7;
constexpr int kRoundTrips = 5000;
constexpr size_t kSmall = 32;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            perror("send");
            exit(1);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void recv_all(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) {
            fprintf(stderr, "connection ended\n");
            exit(1);
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
}

void handshake(int fd, uint16_t port) {
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send_all(fd, req.data(), req.size());
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        recv_all(fd, &c, 1);
        head += c;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        fprintf(stderr, "handshake refused: %s\n", head.c_str());
        exit(1);
    }
}

void append_frame(std::string& out, unsigned char b0, const char* data, size_t len) {
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    out += static_cast<char>(b0);
    if (len <= 125) {
        out += static_cast<char>(0x80 | len);
    } else if (len <= 0xFFFF) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(static_cast<uint64_t>(len) >> s);
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < len; ++i) out += static_cast<char>(data[i] ^ key[i & 3]);
}

// One server frame's payload (servers do not mask).
std::string read_frame(int fd) {
    unsigned char h[2];
    recv_all(fd, reinterpret_cast<char*>(h), 2);
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        size_t n = len == 126 ? 2 : 8;
        recv_all(fd, reinterpret_cast<char*>(ext), n);
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    std::string payload(static_cast<size_t>(len), '\0');
    if (len) recv_all(fd, &payload[0], payload.size());
    return payload;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int measure(uint16_t port) {
    int fd = connect_to(port);
    handshake(fd, port);

    std::string data(kFragment, 'b');
    std::string wire;
    wire.reserve(kMessage + kMessage / kFragment * 14);
    for (size_t off = 0; off < kMessage; off += kFragment) {
        unsigned char op = off == 0 ? 0x02 : 0x00;
        if (off + kFragment >= kMessage) op |= 0x80;
        append_frame(wire, op, data.data(), kFragment);
    }
    std::vector<double> rates;
    for (int run = 0; run < kLargeRuns; ++run) {
        auto t = clock_type::now();
        send_all(fd, wire.data(), wire.size());
        std::string ack = read_frame(fd);
        double s = seconds_since(t);
        if (ack != std::to_string(kMessage)) {
            fprintf(stderr, "unexpected answer to the large message: %.40s\n", ack.c_str());
            return 1;
        }
        rates.push_back(kMessage / s / (1 << 20));
    }
    printf("large_message_MiBps %.1f\n", median(rates));

    std::string small_frame;
    std::string text(kSmall, 's');
    append_frame(small_frame, 0x81, text.data(), text.size());
    std::vector<double> rtts;
    for (int i = 0; i < kRoundTrips; ++i) {
        auto t = clock_type::now();
        send_all(fd, small_frame.data(), small_frame.size());
        if (read_frame(fd) != text) {
            fprintf(stderr, "echo mismatch\n");
            return 1;
        }
        rtts.push_back(seconds_since(t) * 1e6);
    }
    std::sort(rtts.begin(), rtts.end());
    printf("small_rtt_median_us %.1f\n", rtts[rtts.size() / 2]);
    printf("small_rtt_p99_us %.1f\n", rtts[rtts.size() * 99 / 100]);
    close(fd);
    return 0;
}

// The median rate of 16 MiB through a loopback TCP socket to a reader
// that only receives, read bytes at a time; 0 when it cannot be set up.
double tcp_loopback(size_t read_size) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(lfd, 1) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        perror("listen");
        return 0;
    }
    std::thread reader([lfd, read_size] {
        int c = accept(lfd, nullptr, nullptr);
        std::vector<char> buf(read_size);
        for (int run = 0; run < kLargeRuns; ++run) {
            size_t got = 0;
            while (got < kMessage) {
                ssize_t r = recv(c, buf.data(), buf.size(), 0);
                if (r <= 0) return;
                got += static_cast<size_t>(r);
            }
            send(c, "k", 1, 0);
        }
        close(c);
    });
    int fd = connect_to(ntohs(addr.sin_port));
    std::string payload(kMessage, 't');
    std::vector<double> rates;
    for (int run = 0; run < kLargeRuns; ++run) {
        auto t = clock_type::now();
        send_all(fd, payload.data(), payload.size());
        char k;
        recv_all(fd, &k, 1);
        rates.push_back(kMessage / seconds_since(t) / (1 << 20));
    }
    close(fd);
    reader.join();
    close(lfd);
    return median(rates);
}

int baseline() {
    // memcpy of 16 MiB in 4 KiB pieces into one buffer: what assembling the
    // message costs at the very least.
    std::vector<char> src(kFragment, 'm');
    std::unique_ptr<char[]> dst(new char[kMessage]);
    std::vector<double> rates;
    for (int run = 0; run < kLargeRuns; ++run) {
        auto t = clock_type::now();
        for (size_t off = 0; off < kMessage; off += kFragment)
            memcpy(dst.get() + off, src.data(), kFragment);
        double s = seconds_since(t);
        asm volatile("" : : "r"(dst.get()) : "memory");
        rates.push_back(kMessage / s / (1 << 20));
    }
    printf("memcpy_4k_MiBps %.1f\n", median(rates));

    // 16 MiB through a loopback TCP socket to a reader that only receives,
    // 2 KiB at a time (the size of the server's receive buffer between
    // large messages) and 64 KiB at a time (its largest read).
    printf("tcp_loopback_2k_reads_MiBps %.1f\n", tcp_loopback(2048));
    printf("tcp_loopback_64k_reads_MiBps %.1f\n", tcp_loopback(65536));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--baseline") return baseline();
    if (argc == 2) return measure(static_cast<uint16_t>(atoi(argv[1])));
    fprintf(stderr, "usage: %s PORT | --baseline\n", argv[0]);
    return 2;
}
