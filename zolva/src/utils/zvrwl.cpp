#include "zvrwl.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZVRWL_PAUSE() _mm_pause()
#else
#define ZVRWL_PAUSE() std::atomic_signal_fence(std::memory_order_seq_cst)
#endif

namespace {

constexpr unsigned kSlots = 16;  // power of two
constexpr unsigned kHeld = 16;   // read locks one thread may hold at once
constexpr int kSpins = 1024;     // 20-40 us of pauses, then a few yields (the holder may want
constexpr int kYields = 8;       // this core), then sleep

}  // namespace

struct alignas(64) zvrwl_slot {
  std::atomic<uint32_t> n{0};
};

namespace {

struct held {
  zvrwl *l;
  uint32_t depth;
};

thread_local held tl_held[kHeld];
thread_local unsigned tl_nheld;
thread_local unsigned tl_slot = UINT_MAX;
thread_local char tl_me;  // its address names the thread
std::atomic<unsigned> g_next_slot{0};

uintptr_t me() {
  return (uintptr_t)&tl_me;
}

zvrwl_slot &my_slot(zvrwl *l) {
  if (tl_slot == UINT_MAX) tl_slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return l->slots[tl_slot];
}

void futex_wait(std::atomic<uint32_t> *a, uint32_t v) {
  syscall(SYS_futex, (uint32_t *)a, FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *a, int n) {
  syscall(SYS_futex, (uint32_t *)a, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// A reader that met a writer: until the writer has gone.
void wait_for_writer(zvrwl *l) {
  for (int i = 0; i < kSpins + kYields; ++i) {
    if (!l->w.load(std::memory_order_acquire)) return;
    if (i < kSpins)
      ZVRWL_PAUSE();
    else
      sched_yield();
  }
  for (;;) {
    uint32_t v = l->w.load(std::memory_order_acquire);
    if (!v) return;
    if (!(v & 2) && !l->w.compare_exchange_weak(v, v | 2)) continue;
    futex_wait(&l->w, v | 2);
  }
}

// The writer: until slot s has no reader.
void wait_for_readers(zvrwl *l, zvrwl_slot &s) {
  for (int i = 0; i < kSpins + kYields; ++i) {
    if (!s.n.load(std::memory_order_seq_cst)) return;
    if (i < kSpins)
      ZVRWL_PAUSE();
    else
      sched_yield();
  }
  l->wsleep.store(1, std::memory_order_seq_cst);
  for (uint32_t v; (v = s.n.load(std::memory_order_seq_cst)) != 0;) futex_wait(&s.n, v);
  l->wsleep.store(0, std::memory_order_relaxed);
}

bool no_readers(zvrwl *l) {
  for (unsigned i = 0; i < kSlots; ++i)
    if (l->slots[i].n.load(std::memory_order_seq_cst)) return false;
  return true;
}

void writer_out(zvrwl *l) {
  if (l->w.exchange(0, std::memory_order_seq_cst) & 2) futex_wake(&l->w, INT_MAX);
}

void reader_out(zvrwl *l, zvrwl_slot &s) {
  if (s.n.fetch_sub(1, std::memory_order_seq_cst) == 1 && l->wsleep.load(std::memory_order_seq_cst))
    futex_wake(&s.n, 1);
}

}  // namespace

int zvrwl_init(zvrwl *l, bool prefer_writer) {
  l->w.store(0);
  l->wsleep.store(0);
  l->owner.store(0);
  l->prefer_writer = prefer_writer;
  l->slots = new (std::nothrow) zvrwl_slot[kSlots];
  if (!l->slots) return ENOMEM;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
  int e = pthread_mutex_init(&l->wmtx, &a);
  pthread_mutexattr_destroy(&a);
  if (e) {
    delete[] l->slots;
    l->slots = nullptr;
  }
  return e;
}

void zvrwl_destroy(zvrwl *l) {
  if (!l->slots) return;
  pthread_mutex_destroy(&l->wmtx);
  delete[] l->slots;
  l->slots = nullptr;
}

int zvrwl_rdlock(zvrwl *l) {
  for (unsigned i = 0; i < tl_nheld; ++i) {
    if (tl_held[i].l == l) {
      // Nested: never waits, or a writer queued between the two reads would wait for us.
      tl_held[i].depth++;
      return 0;
    }
  }
  if (tl_nheld == kHeld) return EAGAIN;
  if (l->owner.load(std::memory_order_relaxed) == me()) return EDEADLK;  // it holds the write lock
  zvrwl_slot &s = my_slot(l);
  for (;;) {
    // Counted first, then the writer checked; the writer does the reverse: one sees the other.
    s.n.fetch_add(1, std::memory_order_seq_cst);
    if (!l->w.load(std::memory_order_seq_cst)) break;
    reader_out(l, s);
    wait_for_writer(l);
  }
  tl_held[tl_nheld++] = {l, 1};
  return 0;
}

int zvrwl_wrlock(zvrwl *l) {
  if (l->owner.load(std::memory_order_relaxed) == me()) return EDEADLK;
  for (unsigned i = 0; i < tl_nheld; ++i)
    if (tl_held[i].l == l) return EDEADLK;  // it would wait for its own read
  int e = pthread_mutex_lock(&l->wmtx);
  if (e) return e;
  for (;;) {
    l->w.store(1, std::memory_order_seq_cst);
    if (l->prefer_writer) {
      for (unsigned i = 0; i < kSlots; ++i) wait_for_readers(l, l->slots[i]);
      break;
    }
    if (no_readers(l)) break;
    // Readers go first: let them in again and wait for a moment without any.
    writer_out(l);
    for (unsigned i = 0; i < kSlots; ++i) wait_for_readers(l, l->slots[i]);
  }
  l->owner.store(me(), std::memory_order_relaxed);
  return 0;
}

int zvrwl_unlock(zvrwl *l) {
  if (l->owner.load(std::memory_order_relaxed) == me()) {
    l->owner.store(0, std::memory_order_relaxed);
    writer_out(l);
    return pthread_mutex_unlock(&l->wmtx);
  }
  // Newest first: locks are mostly released in the reverse order of taking them.
  for (unsigned i = tl_nheld; i-- > 0;) {
    if (tl_held[i].l != l) continue;
    if (--tl_held[i].depth) return 0;
    tl_held[i] = tl_held[--tl_nheld];
    reader_out(l, l->slots[tl_slot]);
    return 0;
  }
  return EPERM;
}
