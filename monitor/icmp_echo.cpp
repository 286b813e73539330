#include "icmp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "clock.h"

namespace {

constexpr unsigned char kEchoReply = 0;
constexpr unsigned char kEchoRequest = 8;
constexpr size_t kIcmpHeader = 8;  // type, code, checksum, identifier, sequence
constexpr size_t kIpHeaderMin = 20;
constexpr size_t kIpHeaderMax = 60;
constexpr unsigned kIpVersion4 = 4;

// The Internet checksum (RFC 1071) of n bytes.
uint16_t internet_checksum(const unsigned char* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
    if (n % 2 != 0) sum += uint32_t{p[n - 1]} << 8;
    while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xFF);
}

uint16_t get16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Whether a datagram from a raw socket (its IP header first) is an echo
// reply with this identifier and sequence number.
bool is_our_reply(const unsigned char* p, size_t n, uint16_t id, uint16_t sequence) {
    if (n < kIpHeaderMin || (p[0] >> 4) != kIpVersion4) return false;
    const size_t ip_header = size_t{p[0] & 0x0Fu} * 4;
    if (ip_header < kIpHeaderMin || n < ip_header + kIcmpHeader) return false;
    const unsigned char* icmp = p + ip_header;
    return icmp[0] == kEchoReply && icmp[1] == 0 && get16(icmp + 4) == id &&
           get16(icmp + 6) == sequence;
}

}  // namespace

unique_fd icmp_echo_socket() {
    return unique_fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
}

bool icmp_echo(int fd, const char* address, uint16_t sequence, int wait_ms) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return false;

    // The identifier ping uses: this process's id, cut to 16 bits.
    const auto id = static_cast<uint16_t>(getpid());
    unsigned char request[kIcmpHeader + ICMP_ECHO_PAYLOAD] = {};
    request[0] = kEchoRequest;
    put16(request + 4, id);
    put16(request + 6, sequence);
    for (size_t i = 0; i < ICMP_ECHO_PAYLOAD; i++)
        request[kIcmpHeader + i] = static_cast<unsigned char>(i);
    put16(request + 2, internet_checksum(request, sizeof request));
    if (sendto(fd, request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }

    const int64_t deadline = monotonic_ms() + std::max(wait_ms, 0);
    unsigned char reply[kIpHeaderMax + sizeof request];
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // Every ICMP message this host receives comes here: take them all,
        // keep only ours. A longer one is cut, which is no reply of ours.
        const ssize_t n = recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (from.sin_addr.s_addr == to.sin_addr.s_addr &&
            is_our_reply(reply, static_cast<size_t>(n), id, sequence)) {
            return true;
        }
    }
}
