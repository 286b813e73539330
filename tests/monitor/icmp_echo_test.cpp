// The network check's own echo requests against a real kernel: each case
// runs in a child process with a network namespace of its own, whose
// loopback holds the addresses that are to answer and, where packets must
// leave and go unanswered, a default route that loses them. The kernel's
// ICMP counters of the namespace tell which requests went out and which
// were answered.
#include "icmp_echo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "clock.h"
#include "system_readers.h"
#include "test_support.h"

namespace {

constexpr int kSkip = 77;
constexpr int kWaitMs = 200;

// Runs setup (ip commands) and then fn in a child inside a new network
// namespace; fn's text comes back. Skips the test where no namespace can be
// had (not root).
std::string in_network_namespace(const std::string& setup, const std::function<std::string()>& fn) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(kSkip);
        if (std::system(setup.c_str()) != 0) _exit(1);
        const std::string out = fn();
        const ssize_t written = write(pipe_fds[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(pipe_fds[1]);
    unique_fd from_child(pipe_fds[0]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(from_child.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) return "skip";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
    return out;
}

// The namespace's count of ICMP echo requests sent and of the replies its
// kernel sent back for its own addresses, from the "Icmp:" lines of
// /proc/net/snmp.
std::string echo_counts() {
    std::istringstream snmp(read_file("/proc/net/snmp"));
    std::string names;
    std::string values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Icmp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
        }
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    std::string requests;
    std::string replies;
    while (n >> name && v >> value) {
        if (name == "OutEchos") requests = value;
        if (name == "OutEchoReps") replies = value;
    }
    return "sent " + requests + ", answered " + replies;
}

}  // namespace

// 8.8.8.8 and 1.1.1.1 answer; everything else leaves and is lost. The check
// waits for 223.5.5.5 and 114.114.114.114 in turn, takes 8.8.8.8's reply
// and never asks 1.1.1.1; the unreachable notices the kernel sends back for
// the lost ones are no reply.
TEST(MonitorIcmpEcho, TheResolversInOrderUntilOneAnswers) {
    const std::string out = in_network_namespace(
        "ip link set lo up && ip addr add 8.8.8.8/32 dev lo && ip addr add 1.1.1.1/32 dev lo && "
        "ip route add default dev lo",
        [] {
            if (!icmp_echo_socket()) return std::string("no raw socket");
            const int64_t start = monotonic_ms();
            const std::string network = check_network(kWaitMs);
            const int64_t took = monotonic_ms() - start;
            return network + "; " + echo_counts() + "; waited " +
                   (took >= 2 * int64_t{kWaitMs} ? "for both" : std::to_string(took) + " ms");
        });
    if (out == "skip") GTEST_SKIP() << "no network namespace (not root)";
    EXPECT_EQ(out, "已连接; sent 3, answered 1; waited for both");
}

// No route at all (the loopback down): every request fails as it is sent,
// without waiting; one address alone answers when asked.
TEST(MonitorIcmpEcho, NoRouteFailsAtOnceAndALocalAddressAnswers) {
    const std::string down = in_network_namespace("true", [] {
        const int64_t start = monotonic_ms();
        const std::string network = check_network(kWaitMs);
        return network + (monotonic_ms() - start < kWaitMs ? "" : ", waited");
    });
    if (down == "skip") GTEST_SKIP() << "no network namespace (not root)";
    EXPECT_EQ(down, "未连接");

    const std::string up = in_network_namespace("ip link set lo up", [] {
        unique_fd fd = icmp_echo_socket();
        if (!fd) return std::string("no raw socket");
        return std::string(icmp_echo(fd.get(), "127.0.0.1", 7, kWaitMs) ? "answered" : "not") +
               ", " + (icmp_echo(fd.get(), "not an address", 8, kWaitMs) ? "answered" : "not");
    });
    EXPECT_EQ(up, "answered, not");
}
