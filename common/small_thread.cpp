#include "small_thread.h"

#include <cstdlib>

small_thread::~small_thread() {
    if (joinable_) std::abort();
}

small_thread& small_thread::operator=(small_thread&& other) noexcept {
    if (joinable_) std::abort();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
}

void* small_thread::enter(void* arg) {
    std::unique_ptr<task_base> body(static_cast<task_base*>(arg));
    body->run();
    return nullptr;
}

int small_thread::launch(std::unique_ptr<task_base> body) {
    if (joinable_) std::abort();
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        err = pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
        if (err == 0) err = pthread_create(&id_, &attr, enter, body.get());
        pthread_attr_destroy(&attr);
    }
    if (err != 0) return err;           // body still ours: freed on the way out
    static_cast<void>(body.release());  // the thread owns it now
    joinable_ = true;
    return 0;
}

void small_thread::join() {
    if (!joinable_ || pthread_join(id_, nullptr) != 0) std::abort();
    joinable_ = false;
}

void small_thread::detach() {
    if (!joinable_ || pthread_detach(id_) != 0) std::abort();
    joinable_ = false;
}
