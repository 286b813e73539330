// The serial port type on a pseudo-terminal: a write waits out a full queue
// until its deadline and says how much went out; closing is the owner's end.
#include "modem_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "clock.h"
#include "test_support.h"

TEST(ModemPort, WriteWaitsOutAFullQueueUntilItsDeadline) {
    auto pty = open_pty_pair();
    ASSERT_TRUE(pty);
    const std::string data(size_t{256} * 1024, 'w');

    // Nobody reads: the queue fills, and at the deadline the count so far
    // comes back, neither nothing nor everything.
    {
        modem_port port(pty->slave_path.c_str());
        ASSERT_TRUE(port.is_open());
        auto start = std::chrono::steady_clock::now();
        size_t sent = port.write_all(data.data(), data.size(), monotonic_ms() + 300);
        EXPECT_GT(sent, 0u);
        EXPECT_LT(sent, data.size());
        EXPECT_GE(ms_since(start), 290);
    }

    // A reader that takes its time, on a fresh terminal: every byte goes
    // out, past "try again".
    auto fresh = open_pty_pair();
    ASSERT_TRUE(fresh);
    modem_port port(fresh->slave_path.c_str());
    ASSERT_TRUE(port.is_open());
    std::string taken;
    std::thread reader([&] {
        taken = read_until(
            fresh->master.get(), [&](const std::string& got) { return got.size() >= data.size(); },
            std::chrono::seconds(20));
    });
    EXPECT_EQ(port.write_all(data.data(), data.size(), monotonic_ms() + 20000), data.size());
    reader.join();
    EXPECT_TRUE(taken == data) << taken.size() << " bytes arrived";
}

TEST(ModemPort, OwnershipAndFailures) {
    modem_port missing("/nonexistent/ttyUSB9");
    EXPECT_FALSE(missing.is_open());
    EXPECT_EQ(missing.write_all("AT\r", 3, monotonic_ms() + 100), 0u);
    char buf[8];
    EXPECT_EQ(missing.read_some(buf, sizeof buf), 0u);

    auto pty = open_pty_pair();
    ASSERT_TRUE(pty);
    modem_port first(pty->slave_path.c_str());
    ASSERT_TRUE(first.is_open());
    int fd = first.fd();
    modem_port second = std::move(first);
    EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(second.fd(), fd);
    // Nothing waiting: a read returns at once with nothing.
    EXPECT_EQ(second.read_some(buf, sizeof buf), 0u);
    second.close();
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is still open";
}
