// Jobs wait in one map ordered by the time they are due; each thread takes the earliest once it
// is due. Jobs due now and delayed ones have bounds of their own, so that a name's slowed
// guesses cannot fill the room of everyone's sign-ins. The pool lives until the process ends.
// Lock: the pool's mutex, never held while a job runs.
#include "core/pdh_hash_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/pd_env.h"
#include "core/pdh_basic.h"
#include "zvlog.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct job {
  void (*fn)(void *);
  void *arg;
  bool delayed;
};

struct hash_pool {
  std::mutex mtx;
  std::condition_variable cv;
  std::multimap<clock_type::time_point, job> jobs;
  size_t now_count = 0, delayed_count = 0;
  size_t now_max = 64, delayed_max = 256;
  int threads = 0;  // started
};

void worker_run(hash_pool *p) {
  // Below the request threads: on a busy machine the hashing waits, not the pages.
  (void)setpriority(PRIO_PROCESS, (id_t)gettid(), 5);
  std::unique_lock lk(p->mtx);
  for (;;) {
    if (p->jobs.empty()) {
      p->cv.wait(lk);
      continue;
    }
    auto it = p->jobs.begin();
    if (it->first > clock_type::now()) {
      const clock_type::time_point due = it->first;  // a copy: another thread may take the job meanwhile
      p->cv.wait_until(lk, due);
      continue;
    }
    job j = it->second;
    p->jobs.erase(it);
    (j.delayed ? p->delayed_count : p->now_count)--;
    lk.unlock();
    j.fn(j.arg);
    lk.lock();
  }
}

hash_pool *pool_get() {
  static hash_pool *p = [] {
    auto *np = new hash_pool();
    const pdh_conf *conf = pdh_conf_get();
    int threads = conf->signin_threads > 0 ? conf->signin_threads : 1;
    if (conf->signin_queue > 0) np->now_max = (size_t)conf->signin_queue;
    np->delayed_max = np->now_max * 4;
    for (int i = 0; i < threads; ++i) {
      try {
        std::thread(worker_run, np).detach();
        ++np->threads;
      } catch (...) {
        ZVL_ERROR(ZV_ERROR_FAIL, "Failed to start a sign-in hashing thread");
      }
    }
    return np;
  }();
  return p;
}

}  // namespace

bool pdh_hash_pool_submit(void (*fn)(void *), void *arg, int64_t delay_ms) {
  hash_pool *p = pool_get();
  bool delayed = delay_ms > 0;
  {
    std::lock_guard lk(p->mtx);
    if (!p->threads) return false;
    size_t &count = delayed ? p->delayed_count : p->now_count;
    if (count >= (delayed ? p->delayed_max : p->now_max)) return false;
    try {
      p->jobs.emplace(clock_type::now() + std::chrono::milliseconds(delayed ? delay_ms : 0), job{fn, arg, delayed});
    } catch (...) {
      return false;
    }
    ++count;
  }
  p->cv.notify_one();
  return true;
}
