// A thread with a fixed, small stack. musl gives a new thread 128 KiB, glibc
// 8 MiB: every thread the programs start asks for the router's size
// explicitly, so a build on any C library, and the tests on this machine,
// run with the stacks the router has. Keep large buffers on the heap.
//
// Used like std::thread (which cannot be given a stack size), except that
// the shipped code is built without exceptions: start() moves the callable
// and its arguments to the new thread and returns 0, or the error number
// when no thread could be made (then nothing runs and the object stays empty);
// join() or detach() before the object goes away. Misusing join() or
// detach(), or their failing, ends the process, as an uncaught error would.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>

constexpr size_t THREAD_STACK_BYTES = size_t{128} * 1024;

class small_thread {
  public:
    small_thread() = default;
    // Only on an empty object (a running thread is replaced by move-assigning).
    template <class F, class... Args>
    [[nodiscard]] int start(F&& f, Args&&... args) {
        auto call = [fn = std::forward<F>(f),
                     params = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            std::apply(fn, std::move(params));
        };
        return launch(std::make_unique<task<decltype(call)>>(std::move(call)));
    }
    ~small_thread();
    small_thread(const small_thread&) = delete;
    small_thread& operator=(const small_thread&) = delete;
    small_thread(small_thread&& other) noexcept
        : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
    // Like std::thread, replacing a thread that was neither joined nor
    // detached ends the process.
    small_thread& operator=(small_thread&& other) noexcept;

    bool joinable() const { return joinable_; }
    void join();
    void detach();

  private:
    struct task_base {
        virtual ~task_base() = default;
        virtual void run() = 0;
    };
    template <class C>
    struct task final : task_base {
        explicit task(C c) : call(std::move(c)) {}
        void run() override { call(); }
        C call;
    };
    static void* enter(void* arg);
    int launch(std::unique_ptr<task_base> body);

    pthread_t id_{};
    bool joinable_ = false;
};
