// Platform layer (see zvp.h).
#include "zvp.h"

#include <cerrno>

zvrc zvp_clock_get(clockid_t clock, struct timespec *out) {
  if (clock_gettime(clock, out)) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  return 0;
}

zvrc zvp_time_ms(uint64_t *out, bool monotonic) {
  struct timespec ts;
  zvrc rc = zvp_clock_get(monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts);
  if (rc) {
    *out = 0;
    return rc;
  }
  *out = (uint64_t)ts.tv_sec * 1000 + ((uint64_t)ts.tv_nsec + 500000) / 1000000;
  return 0;
}
