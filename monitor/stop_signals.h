// The signals that stop kestrun (SIGTERM, SIGINT, SIGHUP), held back where a
// stop must wait: while a file is replaced, and for good on the worker
// thread, so that they always reach the cycle's thread.
#pragma once

#include <signal.h>

sigset_t stop_signals();

// Holds the stop signals back in the calling thread for one scope; one that
// arrives meanwhile takes effect when the scope ends.
class stop_signals_held {
  public:
    stop_signals_held();
    ~stop_signals_held();
    stop_signals_held(const stop_signals_held&) = delete;
    stop_signals_held& operator=(const stop_signals_held&) = delete;

  private:
    sigset_t saved_{};
};
