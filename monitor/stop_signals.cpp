#include "stop_signals.h"

#include <pthread.h>

sigset_t stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    return stops;
}

stop_signals_held::stop_signals_held() {
    sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

stop_signals_held::~stop_signals_held() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
