#include "small_thread.h"

#include <cerrno>
#include <exception>
#include <system_error>

small_thread::~small_thread() {
    if (joinable_) std::terminate();
}

small_thread& small_thread::operator=(small_thread&& other) noexcept {
    if (joinable_) std::terminate();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
}

void* small_thread::enter(void* arg) {
    std::unique_ptr<task_base> body(static_cast<task_base*>(arg));
    body->run();
    return nullptr;
}

void small_thread::start(std::unique_ptr<task_base> body) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        err = pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
        if (err == 0) err = pthread_create(&id_, &attr, enter, body.get());
        pthread_attr_destroy(&attr);
    }
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
    static_cast<void>(body.release());  // the thread owns it now
    joinable_ = true;
}

void small_thread::join() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "join");
    int err = pthread_join(id_, nullptr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_join");
    joinable_ = false;
}

void small_thread::detach() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "detach");
    int err = pthread_detach(id_);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_detach");
    joinable_ = false;
}
