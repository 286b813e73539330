// One worker thread for the monitor's slow readings (the network check, the
// modem information), so that the one-second cycle never waits for them: the
// cycle starts a job and learns in a later cycle that it has finished. Each
// job has a slot; a slot holds one job at a time. A job writes its result to
// a place the caller owns, which the caller may read once finished() said so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "small_thread.h"

constexpr size_t BACKGROUND_SLOTS = 2;

class background_worker {
  public:
    // threaded false runs each job at once inside start(): for tests, and
    // the fallback when no thread can be had. The thread holds back the
    // signals that stop the monitor, so they reach the cycle's thread.
    explicit background_worker(bool threaded = true);
    // Waits for the job at hand, if any, then ends the thread.
    ~background_worker();
    background_worker(const background_worker&) = delete;
    background_worker& operator=(const background_worker&) = delete;

    // Queues job in slot; false, with nothing queued, while the slot's
    // previous job is queued, running, or finished but not yet collected.
    bool start(size_t slot, std::function<void()> job);
    // True once for each job of slot that has finished since the last call.
    bool finished(size_t slot);
    bool threaded() const { return thread_.joinable(); }

  private:
    enum class slot_state { idle, queued, running, done };
    void serve();

    std::mutex lock_;
    std::condition_variable wake_;
    slot_state state_[BACKGROUND_SLOTS] = {};
    std::function<void()> jobs_[BACKGROUND_SLOTS];
    bool stopping_ = false;
    small_thread thread_;
};
