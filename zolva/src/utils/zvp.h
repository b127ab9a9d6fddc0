// Platform layer: clocks, file status, whole-file locks, interrupt-safe reads and writes,
// truncation, sync, directories, the executable's path and thread names.
// Turns every OS failure into a zvrc (70001/70002 carry errno, 70010 bad descriptor,
// 70003 would block). Stateless apart from the cached page size; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "zvlog.h"

struct zvp_stat {
  uint64_t size;
  uint64_t atime;  // ms since the epoch
  uint64_t ctime;
  uint64_t mtime;
  uint32_t ftype;  // 0 regular, 1 directory, 2 symbolic link, 3 other
};

enum : uint8_t { ZVP_LOCK_WRITE = 0x02, ZVP_LOCK_NOWAIT = 0x04 };
enum : int { ZVP_SEEK_SET = 1, ZVP_SEEK_CUR = 2, ZVP_SEEK_END = 3 };

[[nodiscard]] zvrc zvp_clock_get(clockid_t clock, struct timespec *out);
// Milliseconds of the real-time (monotonic false) or monotonic clock; *out is 0 on failure.
[[nodiscard]] zvrc zvp_time_ms(uint64_t *out, bool monotonic);
[[nodiscard]] zvrc zvp_sleep_ms(uint64_t ms);
