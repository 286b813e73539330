// The instance lock against real processes: refused while its owner runs,
// free again once the owner is gone, however it was stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "forwarder_lock.h"
#include "test_support.h"

namespace {

constexpr auto kChildTimeout = std::chrono::seconds(10);
const char* const kRunning = "脚本已经在运行中。\n";

// A forked process that takes the lock and then waits to be killed. The child
// reports through a pipe whether it got the lock.
struct lock_owner {
    pid_t pid = -1;
    bool locked = false;

    explicit lock_owner(const std::string& path) {
        int fds[2];
        if (pipe(fds) != 0) return;
        unique_fd rd(fds[0]);
        unique_fd wr(fds[1]);
        fflush(stdout);  // the child must not write our buffered output again
        pid = fork();
        if (pid == 0) {
            rd.reset();
            char ok = forwarder_lock_acquire(path.c_str()) ? '1' : '0';
            if (write(wr.get(), &ok, 1) != 1) _exit(2);
            for (;;) pause();
        }
        wr.reset();
        std::string got = read_until(
            rd.get(), [](const std::string& s) { return !s.empty(); }, kChildTimeout);
        locked = got == "1";
    }
    // Ends the process with sig and reaps it; every test path comes through here.
    void stop(int sig) {
        if (pid <= 0) return;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~lock_owner() { stop(SIGKILL); }
};

}  // namespace

TEST(ForwarderLock, TakenAndReleased) {
    temp_dir dir;
    std::string path = dir.file("pellwick.lock");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(forwarder_lock_acquire(path.c_str()));
    EXPECT_EQ(read_file(path), std::to_string(getpid()));  // no line end
    forwarder_lock_release(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_TRUE(forwarder_lock_acquire(path.c_str()));  // free again
    forwarder_lock_release(path.c_str());
}

TEST(ForwarderLock, RefusedWhileTheOwnerRunsAndFreeAfterItIsKilled) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir dir;
        std::string path = dir.file("pellwick.lock");
        lock_owner owner(path);
        ASSERT_TRUE(owner.locked);
        EXPECT_EQ(read_file(path), std::to_string(owner.pid));

        testing::internal::CaptureStdout();
        EXPECT_FALSE(forwarder_lock_acquire(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kRunning);
        EXPECT_EQ(read_file(path), std::to_string(owner.pid)) << "the owner's file was touched";

        owner.stop(sig);
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "the file outlives its owner, as before";
        testing::internal::CaptureStdout();
        ASSERT_TRUE(forwarder_lock_acquire(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read_file(path), std::to_string(getpid()));

        // And now this process is the owner a newcomer is refused by.
        lock_owner second(path);
        EXPECT_FALSE(second.locked);
        forwarder_lock_release(path.c_str());
    }
}

TEST(ForwarderLock, ALinkAtThePathIsNotFollowed) {
    temp_dir dir;
    std::string target = dir.file("precious");
    write_file(target, "keep me");
    std::string path = dir.file("pellwick.lock");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(forwarder_lock_acquire(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kRunning);
    EXPECT_EQ(read_file(target), "keep me");
}

TEST(ForwarderLock, UncreatableFile) {
    temp_dir dir;
    std::string path = dir.file("no-such-dir/pellwick.lock");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(forwarder_lock_acquire(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("无法创建锁文件: ") + strerror(ENOENT) + "\n");
}
