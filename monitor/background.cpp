#include "background.h"

#include "stop_signals.h"

background_worker::background_worker(bool threaded) {
    if (!threaded) return;
    // The threads keep the mask they are created with.
    stop_signals_held held;
    for (size_t slot = 0; slot < BACKGROUND_SLOTS; slot++) {
        if (threads_[slot].start([this, slot] { serve(slot); }) != 0) {
            // Not all of them: jobs run inline, as the cycle did before it had any.
            stop();
            return;
        }
    }
    threaded_ = true;
}

background_worker::~background_worker() {
    stop();
}

void background_worker::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (small_thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    threaded_ = false;
}

bool background_worker::start(size_t slot, std::function<void()> job) {
    if (slot >= BACKGROUND_SLOTS) return false;
    if (!threaded_) {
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
    // One condition for all the slots' threads: wake them all, the one whose
    // slot it is takes the job.
    wake_.notify_all();
    return true;
}

bool background_worker::finished(size_t slot) {
    if (slot >= BACKGROUND_SLOTS) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (state_[slot] != slot_state::done) return false;
    state_[slot] = slot_state::idle;
    return true;
}

void background_worker::serve(size_t slot) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // A job queued before the stop still runs.
        wake_.wait(hold, [&] { return state_[slot] == slot_state::queued || stopping_; });
        if (state_[slot] != slot_state::queued) return;
        state_[slot] = slot_state::running;
        std::function<void()> job = std::move(jobs_[slot]);
        hold.unlock();
        job();
        hold.lock();
        state_[slot] = slot_state::done;
    }
}
