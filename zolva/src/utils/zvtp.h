// Thread pool: 1 to 1023 threads sharing one FIFO queue. Tasks start in queue order on
// whichever thread is free, so they may run concurrently and finish in any order.
// A pool never blocks its producers: a full queue is refused with 70018.
// One mutex guards the queue; tasks run outside it. Arguments are never freed by the pool.
#pragma once

#include <cstdint>

#include "zvlog.h"

typedef void (*zvtp_task_fn)(void *arg);

struct zvtp;

// Starts thread_count threads named prefix followed by their index ("%s%d", from 0) when
// prefix (at most 15 characters, copied) is given. queue_limit 0 means no limit.
// 70017 unless 1 <= thread_count <= 1023, limit >= 0, out non-null and the prefix fits;
// 70013 with errno when memory is refused; 70008 with errno when no thread at all could be
// created (*out null, everything freed). Threads that fail beside others are left out.
[[nodiscard]] zvrc zvtp_start(const char *thread_name_prefix, int thread_count, int queue_limit,
                              struct zvtp **out);

// Queues fn(arg). 70017 for null pool or fn; 70014 once shutdown has begun; 70018 when the
// queue is at its limit. On failure the task is not run and arg stays with the caller.
// A call from outside the pool must have returned before a zvtp_shutdown can free the pool.
[[nodiscard]] zvrc zvtp_schedule(struct zvtp *tp, zvtp_task_fn fn, void *arg);

// Number of queued tasks (not counting running ones); 0 for a null pool.
uint32_t zvtp_queue_size(struct zvtp *tp);

// Stops the pool, joins its threads, frees it and sets *tpp to null. With wait the queued
// tasks run first; without, they are dropped and only running tasks finish.
// Null tpp or *tpp, or a shutdown already under way: 0. From one of the pool's threads:
// logs and returns 70009, the pool goes on. Outside zvtp_schedule calls must not outlast it.
[[nodiscard]] zvrc zvtp_shutdown(struct zvtp **tpp, bool wait);
