// Reader-writer lock for read-mostly paths taken on every lookup. Readers count themselves in
// one of several cache lines (picked per thread), so readers on different cores do not bounce
// one lock word; waiters spin briefly before sleeping, as holders are short.
//
// A thread may take the read lock again while it holds it (as with the default pthread lock).
// With prefer_writer a waiting writer holds new readers back (the thread's own nested reads
// excepted), so a stream of readers cannot starve it; otherwise a writer waits for a moment
// without readers, as the default pthread lock does. Functions return 0 or an errno value:
// EAGAIN when a thread holds too many of these locks for reading, EDEADLK for a lock the
// thread would wait for itself (its own write lock, or a write lock over its own read), EPERM
// for an unlock of a lock the thread does not hold, ENOMEM from init.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct zvrwl_slot;

struct zvrwl {
  std::atomic<uint32_t> w{0};       // 1: a writer holds or is taking the lock; |2: readers sleep on it
  std::atomic<uint32_t> wsleep{0};  // the writer sleeps on a reader slot
  std::atomic<uintptr_t> owner{0};  // the writing thread
  bool prefer_writer = false;
  zvrwl_slot *slots = nullptr;
  pthread_mutex_t wmtx;  // one writer at a time
};

[[nodiscard]] int zvrwl_init(zvrwl *l, bool prefer_writer);
void zvrwl_destroy(zvrwl *l);
[[nodiscard]] int zvrwl_rdlock(zvrwl *l);
[[nodiscard]] int zvrwl_wrlock(zvrwl *l);
int zvrwl_unlock(zvrwl *l);
