// One-shot timed tasks on the poller's pool: a timer slot per task. Exactly one of run and
// on_cancel is called, once, on a pool thread; a pending task cannot be cancelled by the caller.
#pragma once

#include <cstdint>

#include "rv_poller.h"

struct rv_schedule_task {
  void (*run)(void *user_data);        // required
  void (*on_cancel)(void *user_data);  // instead of run when dropped before firing; may be null
  void *user_data;
  rv_poller *poller;                   // required, its loop running
  uint32_t timeout_ms;                 // > 0
};

// Copies the task and arms its timer. 70017 bad task; 70013; 70001 timer; 70002 epoll. After a
// failure no callback runs and user_data stays with the caller.
[[nodiscard]] zvrc rv_schedule(const rv_schedule_task *task);
