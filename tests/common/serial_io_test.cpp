// The serial functions against a real pseudo-terminal pair.
#include "serial_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

struct opened {
    pty_pair pty;
    unique_fd port;
};

opened open_port(int speed = 115200) {
    auto pty = open_pty_pair();
    EXPECT_TRUE(pty);
    unique_fd port(serial_open(pty->slave_path.c_str(), speed));
    return {std::move(*pty), std::move(port)};
}

}  // namespace

TEST(SerialIo, OpenAppliesRawSettings) {
    auto o = open_port();
    ASSERT_TRUE(o.port);
    termios tio{};
    ASSERT_EQ(tcgetattr(o.port.get(), &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 5);
    EXPECT_NE(fcntl(o.port.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The reason comes back as a line for the caller to print; the module
// itself prints nothing.
TEST(SerialIo, OpenFailures) {
    std::string reason;
    testing::internal::CaptureStderr();
    EXPECT_EQ(serial_open("/nonexistent/ttyUSB9", 115200, &reason), -1);
    std::string err = testing::internal::GetCapturedStderr() + reason;
    EXPECT_EQ(err.rfind("Couldn't open port \"/nonexistent/ttyUSB9\": ", 0), 0u) << err;

    auto pty = open_pty_pair();
    ASSERT_TRUE(pty);
    int before = open("/dev/null", O_RDONLY);  // the next free descriptor number
    close(before);
    reason.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(serial_open(pty->slave_path.c_str(), 57600, &reason), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr() + reason,
              "Warning: Baudrate not supported!\n");
    EXPECT_EQ(fcntl(before, F_GETFD), -1) << "the refused descriptor was left open";
}

TEST(SerialIo, WriteAndReadKnownBytes) {
    auto o = open_port();
    ASSERT_TRUE(o.port);
    const char cmd[] = "AT+CSQ\r";
    EXPECT_EQ(serial_write_bytes(o.port.get(), cmd, 7), 7u);
    std::string got = read_until(
        o.pty.master.get(), [](const std::string& s) { return s.size() >= 7; }, 2s);
    EXPECT_EQ(got, cmd);

    const std::string reply = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    ASSERT_EQ(write(o.pty.master.get(), reply.data(), reply.size()),
              static_cast<ssize_t>(reply.size()));
    ASSERT_TRUE(wait_until([&] { return serial_readable(o.port.get()) == 1; }, 2s));
    char buf[64];
    EXPECT_EQ(serial_read_bytes(o.port.get(), buf, sizeof buf), reply.size());
    EXPECT_EQ(std::string(buf, reply.size()), reply);

    EXPECT_TRUE(serial_put_string(o.port.get(), "ATI\r"));
    EXPECT_TRUE(serial_put_char(o.port.get(), 'Z'));
    EXPECT_EQ(read_until(
                  o.pty.master.get(), [](const std::string& s) { return s.size() >= 5; }, 2s),
              "ATI\rZ");
    ASSERT_EQ(write(o.pty.master.get(), "Q", 1), 1);
    unsigned char c = 0;
    EXPECT_TRUE(serial_get_char(o.port.get(), &c));
    EXPECT_EQ(c, 'Q');
    EXPECT_TRUE(serial_drain(o.port.get()));
}

TEST(SerialIo, ReadWithNothingWaitingReturnsAtOnce) {
    auto o = open_port();
    ASSERT_TRUE(o.port);
    char buf[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serial_read_bytes(o.port.get(), buf, sizeof buf), 0u);
    EXPECT_EQ(serial_read_bytes(o.port.get(), buf, 0), 0u);
    EXPECT_EQ(serial_write_bytes(o.port.get(), "x", 0), 0u);
    EXPECT_EQ(serial_readable(o.port.get()), 0);
    // Generous: the failure this guards against is waiting out the 2 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(SerialIo, BytesWaitingBeforeOpenAreDiscarded) {
    auto pty = open_pty_pair();
    ASSERT_TRUE(pty);
    // Hold the slave open so the stale bytes are queued before serial_open.
    unique_fd holder(open(pty->slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(holder);
    termios tio{};
    tcgetattr(holder.get(), &tio);
    cfmakeraw(&tio);
    tcsetattr(holder.get(), TCSANOW, &tio);
    ASSERT_EQ(write(pty->master.get(), "STALE", 5), 5);
    ASSERT_TRUE(wait_until([&] { return serial_readable(holder.get()) == 1; }, 2s));

    unique_fd port(serial_open(pty->slave_path.c_str(), 115200));
    ASSERT_TRUE(port);
    EXPECT_EQ(serial_readable(port.get()), 0);
    ASSERT_EQ(write(pty->master.get(), "NEW", 3), 3);
    ASSERT_TRUE(wait_until([&] { return serial_readable(port.get()) == 1; }, 2s));
    char buf[16];
    EXPECT_EQ(std::string(buf, serial_read_bytes(port.get(), buf, sizeof buf)), "NEW");
}

TEST(SerialIo, GiveUpOnDeadDevice) {
    auto o = open_port();
    ASSERT_TRUE(o.port);
    o.pty.master.reset();  // the modem is unplugged
    unsigned char c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(serial_get_char(o.port.get(), &c));
    EXPECT_FALSE(serial_put_string(o.port.get(), "AT\r"));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(2 * SERIAL_RETRY_DEADLINE_S + 1));
}

TEST(SerialIo, ListTtys) {
    temp_dir dir;
    for (const char* name : {"ttyUSB0", "ttyACM1", "null", "xttyz"}) write_file(dir.file(name), "");
    auto list = serial_list_ttys(dir.path().c_str());
    std::sort(list.begin(), list.end());
    std::vector<std::string> want = {dir.file("ttyACM1"), dir.file("ttyUSB0"), dir.file("xttyz")};
    EXPECT_EQ(list, want);
    EXPECT_TRUE(serial_list_ttys("/nonexistent-dir/").empty());
}
