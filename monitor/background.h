// One worker thread for everything of the monitor that can block (the
// network check, the storage query, the modem information, the overlay's
// UCI reset), so that the one-second cycle never waits for them: the
// cycle starts a job and learns in a later cycle that it has finished. Each
// job has a slot with a thread of its own, so that a slow job (five pings
// of an offline network) never delays another's (the storage query); a slot
// holds one job at a time. A job writes its result to
// a place the caller owns, which the caller may read once finished() said so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "small_thread.h"

constexpr size_t BACKGROUND_SLOTS = 4;

class background_worker {
  public:
    // threaded false runs each job at once inside start(): for tests, and
    // the fallback when the threads cannot be had. The threads hold back the
    // signals that stop the monitor, so they reach the cycle's thread.
    explicit background_worker(bool threaded = true);
    // Waits for the jobs at hand, if any, then ends the threads.
    ~background_worker();
    background_worker(const background_worker&) = delete;
    background_worker& operator=(const background_worker&) = delete;

    // Queues job in slot; false, with nothing queued, while the slot's
    // previous job is queued, running, or finished but not yet collected.
    bool start(size_t slot, std::function<void()> job);
    // True once for each job of slot that has finished since the last call.
    bool finished(size_t slot);
    bool threaded() const { return threaded_; }

  private:
    enum class slot_state { idle, queued, running, done };
    void serve(size_t slot);
    void stop();

    std::mutex lock_;
    std::condition_variable wake_;
    slot_state state_[BACKGROUND_SLOTS] = {};
    std::function<void()> jobs_[BACKGROUND_SLOTS];
    bool stopping_ = false;
    bool threaded_ = false;
    small_thread threads_[BACKGROUND_SLOTS];
};
