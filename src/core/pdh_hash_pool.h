// The sign-in hashing pool: a few threads of their own, at a lower priority, that run the
// password hashings, so that the poller's threads, which serve every other request, never
// wait for them. Its queue is bounded; a job may be due later (a delay that slows guessing).
// Threads: submit from any thread; jobs run on the pool's threads, started on first use with
// the sizes of pd_env ([main] signin_threads, signin_queue).
#pragma once

#include <cstdint>

// Queues fn(arg) to run on a pool thread delay_ms from now (0: at once). False when the queue
// is full (the caller still owns arg and answers "try later").
[[nodiscard]] bool pdh_hash_pool_submit(void (*fn)(void *), void *arg, int64_t delay_ms);
