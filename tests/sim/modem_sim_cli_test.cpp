// modem-sim, the program: started, controlled over its socket and stopped the
// way shell and Python end-to-end tests and the demo use it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "pdu_oracle.h"
#include "process.h"
#include "serial_io.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Stops the process on every path out of the test.
struct running {
    child_process child;
    ~running() {
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            child_wait(child);
        }
    }
};

std::string control(const std::string& sock, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {MT_MODEM_SIM, "--send", sock};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = child_run(argv, child_stderr::join, 1 << 20);
    return r ? r->output : "(not run)";
}

std::string exchange(const std::string& path, const std::string& bytes,
                     const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout = 3s) {
    int fd = serial_open(path.c_str(), 115200);
    if (fd < 0) return "(cannot open)";
    serial_write_bytes(fd, bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::string got = read_until(fd, done, timeout);
    serial_close(fd);
    return got;
}

bool ends_ok(const std::string& s) {
    return s.size() >= 6 && s.compare(s.size() - 6, 6, "\r\nOK\r\n") == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ModemSimCli, StartedControlledAndStopped) {
    temp_dir dir;
    const std::string sock = dir.file("ctl.sock");
    const std::string record = dir.file("record");
    auto started = child_start(
        {MT_MODEM_SIM, "--control", sock, "--record", record, "--commands", dir.file("commands"),
         "--port-file", dir.file("port"), "--capacity", "30", "--link", dir.file("ttyUSB2")},
        child_stderr::inherit);
    ASSERT_TRUE(started);
    running sim{std::move(*started)};
    std::string first = read_until(
        sim.child.out.get(), [](const std::string& s) { return s.find('\n') != std::string::npos; },
        5s);
    ASSERT_FALSE(first.empty());
    const std::string port = first.substr(0, first.find('\n'));
    EXPECT_EQ(read_file(dir.file("port")), port + "\n");
    EXPECT_EQ(control(sock, {"ping"}), "ok\n");

    EXPECT_EQ(control(sock, {"add-text", "+8613800138000", "Hello from the CLI"}), "ok 0\n");
    EXPECT_EQ(control(sock, {"add-text", "10086", "\xE4\xBD\xA0\xE5\xA5\xBD"}), "ok 1\n");
    EXPECT_EQ(control(sock, {"count"}), "ok 2\n");
    // The link is a second name for the same port.
    std::string cpms = exchange(dir.file("ttyUSB2"), "AT+CPMS?\r", ends_ok);
    EXPECT_NE(cpms.find("+CPMS: \"SM\",2,30,"), std::string::npos) << cpms;

    std::string listing = exchange(port, "AT+CMGF=0\rAT+CMGL=4\r", [](const std::string& s) {
        return s.find("\r\n\r\nOK\r\n") != std::string::npos;
    });
    std::vector<std::string> pdus;
    for (size_t at = 0; (at = listing.find("+CMGL: ", at)) != std::string::npos;) {
        size_t start = listing.find("\r\n", at) + 2;
        size_t end = listing.find("\r\n", start);
        pdus.push_back(listing.substr(start, end - start));
        at = end;
    }
    ASSERT_EQ(pdus.size(), 2u) << listing;
    auto decoded = pdu_oracle_decode(pdus);
    ASSERT_TRUE(decoded && (*decoded)[0] && (*decoded)[1]);
    EXPECT_EQ((*decoded)[0]->number, "+8613800138000");
    EXPECT_EQ((*decoded)[0]->text, "Hello from the CLI");
    EXPECT_EQ((*decoded)[1]->number, "10086");
    EXPECT_EQ((*decoded)[1]->text, "\xE4\xBD\xA0\xE5\xA5\xBD");

    // A submission lands in the record file.
    const std::string submit = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    std::string verdict = exchange(port, "AT+CMGS=23\r" + submit + "\x1A", ends_ok);
    EXPECT_NE(verdict.find("+CMGS: 0"), std::string::npos) << verdict;
    EXPECT_TRUE(wait_until([&] { return read_file(record) == submit + "\n"; }, 3s))
        << read_file(record);
    EXPECT_EQ(control(sock, {"submitted"}), "ok " + submit + "\n");

    // Misbehaviour on request, and back.
    EXPECT_EQ(control(sock, {"silent", "on"}), "ok\n");
    EXPECT_EQ(exchange(port, "AT\r", ends_ok, 300ms), "");
    EXPECT_EQ(control(sock, {"reset-faults"}), "ok\n");
    EXPECT_EQ(control(sock, {"fail", "AT+CSQ", "+CME ERROR: 13"}), "ok\n");
    EXPECT_EQ(exchange(port, "AT+CSQ\r",
                       [](const std::string& s) { return s.find("13\r\n") != std::string::npos; }),
              "AT+CSQ\r\r\n+CME ERROR: 13\r\n");
    // The radio profile, chosen while it runs.
    EXPECT_EQ(control(sock, {"radio", "legacy"}), "ok\n");
    EXPECT_EQ(
        exchange(port, "AT+CCID\r",
                 [](const std::string& s) { return s.find("ERROR\r\n") != std::string::npos; }),
        "AT+CCID\r\r\nERROR\r\n");
    EXPECT_EQ(control(sock, {"radio", "5g"}).rfind("error", 0), 0u);
    EXPECT_EQ(control(sock, {"delete", "0"}), "ok\n");
    EXPECT_EQ(control(sock, {"delete", "0"}).rfind("error", 0), 0u);
    EXPECT_EQ(control(sock, {"bogus"}).rfind("error", 0), 0u);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(dir.file("commands")).find("AT+CSQ\n") != std::string::npos; }, 3s));

    ASSERT_EQ(kill(sim.child.pid, SIGTERM), 0);
    int status = child_wait(sim.child);
    sim.child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(sock));
    EXPECT_FALSE(exists(dir.file("ttyUSB2")));
}

TEST(ModemSimCli, BackgroundStartIsOneCall) {
    temp_dir dir;
    auto r = child_run(
        {MT_MODEM_SIM, "--background", "--pid-file", dir.file("pid"), "--control", dir.file("s")},
        child_stderr::join, 4096);
    ASSERT_TRUE(r);
    ASSERT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) << r->output;
    const std::string port = r->output.substr(0, r->output.find('\n'));
    pid_t pid = std::atoi(read_file(dir.file("pid")).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exchange(port, "AT\r", ends_ok), "AT\r\r\nOK\r\n");
    EXPECT_EQ(control(dir.file("s"), {"quit"}), "ok\n");
    // The detached process is not our child: watch its pid file and port go
    // (seconds under AddressSanitizer on a loaded machine).
    EXPECT_TRUE(wait_until([&] { return !exists(dir.file("pid")) && !exists(port); }, 20s));
    if (exists(dir.file("pid"))) kill(pid, SIGKILL);
}
