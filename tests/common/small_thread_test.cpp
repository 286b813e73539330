// small_thread: the router's stack size on every build, the callable and
// its arguments moved across, join and detach.
#include "small_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

size_t own_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(SmallThread, RunsWithTheRoutersStackAndItsArguments) {
    size_t stack = 0;
    std::string seen;
    auto owned = std::make_unique<std::string>("moved in");
    small_thread t;
    EXPECT_FALSE(t.joinable());
    ASSERT_EQ(t.start(
                  [&](std::unique_ptr<std::string> text, int n) {
                      stack = own_stack_size();
                      seen = *text + " " + std::to_string(n);
                  },
                  std::move(owned), 7),
              0);
    ASSERT_TRUE(t.joinable());
    small_thread moved = std::move(t);
    EXPECT_FALSE(t.joinable());  // NOLINT(bugprone-use-after-move): what a move leaves
    moved.join();
    EXPECT_FALSE(moved.joinable());
    EXPECT_EQ(seen, "moved in 7");
    // Not the C library's default (8 MiB with glibc): what the router gives.
    EXPECT_GE(stack, THREAD_STACK_BYTES);
    EXPECT_LT(stack, 2 * THREAD_STACK_BYTES);
}

TEST(SmallThread, ADetachedThreadRunsAndReleasesItsCallable) {
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    small_thread t;
    ASSERT_EQ(t.start([held, &ran] { ran = true; }), 0);
    t.detach();
    // The thread ends after ran is set and then drops its copy of held.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
