// The two clock readings of pd_time.h over the portable layer's clock.
#include "utils/pd_time.h"

#include "zvp.h"

int64_t pd_now_ms() {
  uint64_t t = 0;
  (void)zvp_time_ms(&t, false);  // the real-time clock does not fail on Linux
  return (int64_t)t;
}

uint64_t pd_mono_ms() {
  uint64_t t = 0;
  (void)zvp_time_ms(&t, true);  // nor does the monotonic one
  return t;
}
