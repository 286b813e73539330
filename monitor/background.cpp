#include "background.h"

#include "stop_signals.h"

background_worker::background_worker(bool threaded) {
    if (!threaded) return;
    // The thread keeps the mask it is created with.
    stop_signals_held held;
    // No thread: jobs run inline, as the cycle did before it had one.
    static_cast<void>(thread_.start([this] { serve(); }));
}

background_worker::~background_worker() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool background_worker::start(size_t slot, std::function<void()> job) {
    if (slot >= BACKGROUND_SLOTS) return false;
    if (!thread_.joinable()) {
        if (state_[slot] != slot_state::idle) return false;
        job();
        state_[slot] = slot_state::done;
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (state_[slot] != slot_state::idle) return false;
        jobs_[slot] = std::move(job);
        state_[slot] = slot_state::queued;
    }
    wake_.notify_one();
    return true;
}

bool background_worker::finished(size_t slot) {
    if (slot >= BACKGROUND_SLOTS) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (state_[slot] != slot_state::done) return false;
    state_[slot] = slot_state::idle;
    return true;
}

void background_worker::serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        size_t slot = BACKGROUND_SLOTS;
        wake_.wait(hold, [&] {
            for (slot = 0; slot < BACKGROUND_SLOTS; slot++) {
                if (state_[slot] == slot_state::queued) return true;
            }
            return stopping_;
        });
        if (slot == BACKGROUND_SLOTS) return;  // stopping, nothing queued
        state_[slot] = slot_state::running;
        std::function<void()> job = std::move(jobs_[slot]);
        hold.unlock();
        job();
        hold.lock();
        state_[slot] = slot_state::done;
    }
}
