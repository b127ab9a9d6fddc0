// Single-thread worker: one named thread running queued tasks strictly in FIFO order,
// with an optional queue limit that either refuses (70018) or blocks the producer.
// Any thread may schedule; one mutex guards the queue and tasks run outside it.
// The executor never looks at or frees a task's argument.
#pragma once

#include <cstdint>

#include "zvlog.h"

typedef void (*zvstw_task_fn)(void *arg);

struct zvstw;

// Starts a worker thread named thread_name (null: unnamed, at most 15 characters, copied).
// queue_limit 0 means no limit; with queue_blocking a full queue makes producers wait.
// 70017 for a negative limit, null out or a longer name; 70013 or 70008 (with errno) when
// memory or the thread is refused, with *out set to null and everything freed.
[[nodiscard]] zvrc zvstw_start(const char *thread_name, int queue_limit, bool queue_blocking,
                               struct zvstw **out);

// Queues fn(arg) at the tail. 70017 for null worker or fn; 70014 once shutdown has begun
// (also for a producer blocked on a full queue when shutdown begins); 70018 when the queue is
// at its limit and the worker does not block. On failure the task is not run.
[[nodiscard]] zvrc zvstw_schedule(struct zvstw *w, zvstw_task_fn fn, void *arg);

// Queues fn(arg) only when the queue is empty right now (a task may still be running) and sets
// *out_scheduled; otherwise queues nothing, leaves it false and returns 0. Ignores the limit.
// Errors as zvstw_schedule; a null out_scheduled is 70017.
[[nodiscard]] zvrc zvstw_schedule_if_idle(struct zvstw *w, zvstw_task_fn fn, void *arg, bool *out_scheduled);

// Number of queued tasks (not counting the running one); 0 for a null worker.
uint32_t zvstw_queue_size(struct zvstw *w);

// Stops the worker, joins its thread, frees it and sets *wp to null. With wait the queued
// tasks run first; without, they are dropped and only the running task finishes.
// Null wp or *wp, or a shutdown already under way: 0. From one of the worker's own tasks:
// logs and returns 70009, the worker goes on. Waits until blocked producers have left.
[[nodiscard]] zvrc zvstw_shutdown(struct zvstw **wp, bool wait);
