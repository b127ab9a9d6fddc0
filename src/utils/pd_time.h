// Clock readings in milliseconds without an error to check: the real-time and monotonic clocks
// do not fail on Linux, so every module reads them through here. No state; any thread.
#pragma once

#include <cstdint>

// Milliseconds since the epoch (the real-time clock): times that are stored or shown.
int64_t pd_now_ms();
// Milliseconds of the monotonic clock: intervals and deadlines, which must not jump.
uint64_t pd_mono_ms();
