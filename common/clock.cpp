#include "clock.h"

#include <time.h>

#include <cerrno>

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void sleep_us(long microseconds) {
    timespec ts{microseconds / 1000000, (microseconds % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void sleep_ms(long milliseconds) {
    sleep_us(milliseconds * 1000);
}
