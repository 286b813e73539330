// Waits and time readings in milliseconds for every program: a monotonic
// clock (the router sets its wall clock after boot, and a jump must not cut
// short or stretch a wait) and sleeps that an interrupting signal does not
// shorten.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock since an arbitrary start.
int64_t monotonic_ms();

// Sleep the whole time, resuming after an interrupting signal.
void sleep_us(long microseconds);
void sleep_ms(long milliseconds);
