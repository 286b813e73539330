// The device lock that keeps the three programs' conversations with one
// modem apart: one file per device whatever its name, a bounded wait, a
// holder's death freeing it, and the executors failing cleanly (not hanging,
// not talking) while another program holds it.
#include "modem_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "clock.h"
#include "command_exec.h"
#include "modem_sim.h"
#include "test_support.h"

namespace {

class ModemLock : public ::testing::Test {
  protected:
    void SetUp() override { modem_lock_set_dir(dir_.path()); }
    void TearDown() override { modem_lock_set_dir(""); }

    modem_lock take(const std::string& port, int wait_ms) {
        return modem_lock_take(port, monotonic_ms() + wait_ms);
    }

    temp_dir dir_;
};

TEST_F(ModemLock, OneFilePerDeviceWhateverItsName) {
    temp_dir devs;
    write_file(devs.file("ttyUSB2"), "");
    ASSERT_EQ(symlink(devs.file("ttyUSB2").c_str(), devs.file("modem-at").c_str()), 0);
    EXPECT_EQ(modem_lock_path(devs.file("modem-at")), modem_lock_path(devs.file("ttyUSB2")));
    EXPECT_NE(modem_lock_path(devs.file("ttyUSB2")), modem_lock_path(devs.file("ttyUSB3")));
    EXPECT_EQ(modem_lock_path("/dev/nonexistent/at0"), dir_.file("modem-nonexistent_at0.lock"));

    // Held under one name, busy under the other.
    modem_lock first = take(devs.file("ttyUSB2"), 0);
    ASSERT_EQ(first.state(), modem_lock_state::held);
    EXPECT_EQ(take(devs.file("modem-at"), 0).state(), modem_lock_state::busy);
}

TEST_F(ModemLock, WaitsForTheHolderButNotPastTheDeadline) {
    const std::string port = "/dev/nonexistent/ttyUSB0";
    modem_lock first = take(port, 0);
    ASSERT_EQ(first.state(), modem_lock_state::held);

    auto start = std::chrono::steady_clock::now();
    modem_lock second = take(port, 200);
    EXPECT_EQ(second.state(), modem_lock_state::busy);
    EXPECT_FALSE(second.usable());
    EXPECT_GE(ms_since(start), 190);  // two clocks read a moment apart
    EXPECT_LT(ms_since(start), 1000);

    // Let go while another waits: it has the lock at once, long before its deadline.
    std::thread holder([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.release();
    });
    start = std::chrono::steady_clock::now();
    modem_lock third = take(port, 5000);
    holder.join();
    EXPECT_EQ(third.state(), modem_lock_state::held);
    EXPECT_LT(ms_since(start), 2000);
}

// The library prints nothing: a busy lock hands its line to the program,
// which shows it on standard error.
TEST_F(ModemLock, BusyGivesTheLineToShow) {
    const std::string port = "/dev/nonexistent/ttyUSB0";
    modem_lock first = take(port, 0);
    ASSERT_EQ(first.state(), modem_lock_state::held);
    EXPECT_EQ(first.error(), "");
    testing::internal::CaptureStderr();
    modem_lock second = take(port, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(second.error(), "Modem port " + port + " is busy: lock " +
                                  dir_.file("modem-nonexistent_ttyUSB0.lock") +
                                  " not had in time\n");
}

TEST_F(ModemLock, AHolderKilledMidExchangeFreesIt) {
    const std::string port = "/dev/nonexistent/ttyUSB1";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        modem_lock held = take(port, 1000);
        char c = held.state() == modem_lock_state::held ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();  // in its exchange until killed
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(take(port, 50).state(), modem_lock_state::busy);

    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(take(port, 1000).state(), modem_lock_state::held);
}

TEST_F(ModemLock, WithoutALockFileTheExchangeGoesOnUnlocked) {
    modem_lock_set_dir(dir_.file("not-a-directory"));
    write_file(dir_.file("not-a-directory"), "");
    modem_lock lock = take("/dev/ttyUSB0", 100);
    EXPECT_EQ(lock.state(), modem_lock_state::unavailable);
    EXPECT_TRUE(lock.usable());

    // A missing directory is made.
    modem_lock_set_dir(dir_.file("lock"));
    EXPECT_EQ(take("/dev/ttyUSB0", 100).state(), modem_lock_state::held);
}

// Another program's conversation outlasts the console's wait: the usual
// failure answer, in time, and not a byte to the modem.
TEST_F(ModemLock, ConsoleExecutorsAnswerBusyAndSendNothing) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    modem_lock other = take(sim->port(), 0);
    ASSERT_EQ(other.state(), modem_lock_state::held);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_modem_tool(sim->port(), "ATI", 300), PORT_BUSY_TEXT);
    EXPECT_LT(ms_since(start), 2000);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(direct_exchange(sim->port(), "ATI"), PORT_BUSY_TEXT);
    EXPECT_GE(ms_since(start), DIRECT_LOCK_WAIT_MS - 20);
    EXPECT_LT(ms_since(start), DIRECT_LOCK_WAIT_MS + 4000);  // a loaded machine's slack
    EXPECT_TRUE(sim->commands().empty());

    other.release();
    EXPECT_NE(direct_exchange(sim->port(), "ATI").find("Model: Modem Simulator"),
              std::string::npos);
    EXPECT_NE(run_modem_tool(sim->port(), "ATI").find("Model: Modem Simulator"), std::string::npos);
}

}  // namespace
