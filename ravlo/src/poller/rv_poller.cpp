// Event poller. Each pool thread ("event thread") waits on an epoll set of its own and runs the
// handlers of what it reads itself, so a readiness costs no hand-off between threads and no two
// threads contend for one set's ready list. A slot joins the set of the event thread that adds it
// (the emptiest set when that one holds clearly more, or for a slot added from another thread),
// and its events are read by that thread only. A shared slot (EPOLLEXCLUSIVE in events_mod, a
// listener) is in every set, level-triggered: the kernel wakes one waiting thread per readiness
// and its runs may overlap. The thread in rv_poller_poll only waits for the stop. Events read
// while no loop runs are held until one does. At most one run per plain slot is under way
// (`processing`), readiness meanwhile is merged into `events_pending`, interest armed meanwhile
// into `events_update`. A re-arm whose mask equals the one registered is left out for
// edge-triggered slots that read to "again".
// Slot life: registered -> processing -> re-armed | closing -> removed (last ref) -> disposed.
// Each registration carries a generation in the epoll data word next to the descriptor, so an
// event read before a descriptor was closed and its number reused never reaches the new slot.
// A slot disposed by another thread than its set's leaves the set (EPOLL_CTL_DEL, outside the
// lock) before its descriptor is closed. A close alone is not enough there: the set's thread may
// be polling the item in epoll_wait, holding the file; its release then waits until that thread
// next returns from the kernel, and an idle thread may sleep on, leaving the peer's connection
// open without an end. The set's own thread is not in epoll_wait while it disposes: its close
// alone ends the registration.
// A slot added "ready" (rv_poller_add_ready) starts as processing: its first run happens on the
// adding thread, after the run under way there (an accepted connection is served by the thread
// that accepted it, no other thread is woken for it).
#include "rv_poller.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "rv_poller_int.h"
#include "zvp.h"
#include "zvtp.h"

namespace {

constexpr int64_t DEADLINE_NONE = INT32_MAX;
constexpr uint32_t HANGUP_MASK = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
// The epoll data word of the exit counter: no slot has descriptor -1.
constexpr uint64_t EXIT_WORD = 0xFFFFFFFFu;

struct slot {
  rv_poller_slot pub;  // first: handlers get &pub
  int32_t refs;
  uint32_t gen;
  uint32_t events_processing;
  uint32_t events_pending;
  uint32_t events_update;
  uint32_t armed;  // the mask registered with epoll now
  bool closing;
  bool removed;
  bool processing;
  bool hangup;  // a hang-up came with readable data: close after the run
  bool timer;
  bool shared;  // in every set; runs may overlap
  int32_t set;  // index of its epoll set; -1 when shared
  std::atomic<int64_t> deadline;
  slot *next;
  slot *after_next;  // in this thread's list of slots added ready
  std::atomic<bool> disposed;
};

inline slot *slot_of(rv_poller_slot *s) {
  return reinterpret_cast<slot *>(s);
}

int64_t now_coarse() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec;
}

}  // namespace

// One event thread's epoll set and the number of slots registered in it.
struct poll_set {
  int32_t fd = -1;
  std::atomic<int32_t> slots{0};
};

struct rv_poller {
  std::unique_ptr<poll_set[]> sets;
  int32_t nsets = 0;
  std::atomic<uint32_t> next_set{0};  // round robin for slots added outside the event threads
  // The wake-up counter and the scan timer live as long as the poller (a request or a scan from
  // another thread must never touch a closed, reused descriptor); only their slots come and go.
  int32_t event_fd = -1;
  int32_t timer_fd = -1;
  std::atomic<bool> wake_registered{false};
  std::atomic<bool> timer_registered{false};
  int32_t slot_count = 0;
  int32_t max_poll_events = 1;
  std::atomic<int64_t> deadline_next{0};
  std::atomic<int64_t> last_scan{0};
  // Never drained once written: every event thread wakes and leaves (destruction only).
  int32_t exit_fd = -1;
  // Blocking counter the thread in rv_poller_poll sleeps on until a stop request.
  int32_t loop_fd = -1;
  std::unordered_map<int32_t, slot *> slots;
  std::vector<pthread_t> threads;
  std::mutex run_mutex;  // running and exiting; event threads wait on run_cv
  std::condition_variable run_cv;
  bool running = false;
  bool exiting = false;
  std::atomic<bool> running_hint{false};
  std::mutex tasks_mutex;
  zvtp *tasks = nullptr;  // rv_poller_task's pool, made on first use
  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::atomic<bool> requested{false};  // an explicit shutdown request the next loop must see
  std::atomic<bool> scanning{false};
  uint32_t gen = 0;
};

namespace {

void counter_write(int efd) {
  if (efd > 0) {
    uint64_t one = 1;
    if (write(efd, &one, sizeof(one)) != (ssize_t)sizeof(one)) {
      zvlog_text(ZVLOG_ERROR, zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno), __FILE__, __LINE__, "");
    }
  }
}

void wake_write(rv_poller *p) {
  counter_write(p->event_fd);
}

void stop_request(rv_poller *p) {
  bool expected = false;
  if (p->stop.compare_exchange_strong(expected, true)) counter_write(p->loop_fd);
}

// The slot whose handler runs on this thread now (its idle time-out is set without the lock),
// and whether that run has read its descriptor empty.
thread_local slot *tl_running = nullptr;
thread_local bool tl_read_again = false;
// Slots added ready during a handler run on this thread, first in first out; they run once the
// current top-level run has ended.
thread_local slot *tl_after_head = nullptr;
thread_local slot *tl_after_tail = nullptr;
// The poller and set of this event thread (none on other threads).
thread_local rv_poller *tl_poller = nullptr;
thread_local int32_t tl_set = -1;

// A set may hold this many slots more than the emptiest before its thread's new slots go there.
constexpr int32_t SET_SLACK = 1;

// The set a new plain slot joins: the adding event thread's own, unless it holds clearly more
// than the emptiest (connections accepted in a burst by one thread spread over all); from other
// threads the emptiest, ties taken in turn.
int32_t set_choose(rv_poller *p) {
  const uint32_t start = p->next_set.fetch_add(1, std::memory_order_relaxed);
  int32_t best = -1, best_n = INT32_MAX;
  for (int32_t k = 0; k < p->nsets; ++k) {
    const int32_t i = (int32_t)((start + (uint32_t)k) % (uint32_t)p->nsets);
    const int32_t n = p->sets[i].slots.load(std::memory_order_relaxed);
    if (n < best_n) {
      best = i;
      best_n = n;
    }
  }
  if (tl_poller == p && p->sets[tl_set].slots.load(std::memory_order_relaxed) <= best_n + SET_SLACK) return tl_set;
  return best;
}

inline bool on_own_set(const slot *s) {
  return tl_poller == s->pub.poller && tl_set == s->set;
}

// Adds or removes a shared slot's registration in every set; an add that fails part way undoes
// the sets done. 0 or the errno code of the first refusal.
zvrc shared_ctl(rv_poller *p, int op, int fd, struct epoll_event *e) {
  for (int32_t i = 0; i < p->nsets; ++i) {
    if (epoll_ctl(p->sets[i].fd, op, fd, e) == 0 || op == EPOLL_CTL_DEL) continue;
    zvrc rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    while (i-- > 0) (void)epoll_ctl(p->sets[i].fd, EPOLL_CTL_DEL, fd, nullptr);
    return rc;
  }
  return 0;
}

void slot_dispose(slot *s) {
  if (s->disposed.exchange(true)) return;
  rv_poller *p = s->pub.poller;
  // Out of the map already: events read for it meanwhile find no slot (or another generation).
  if (s->pub.fd >= 0) {
    if (s->shared) (void)shared_ctl(p, EPOLL_CTL_DEL, s->pub.fd, nullptr);
    else if (!on_own_set(s)) (void)epoll_ctl(p->sets[s->set].fd, EPOLL_CTL_DEL, s->pub.fd, nullptr);
  }
  if (s->set >= 0) p->sets[s->set].slots.fetch_sub(1, std::memory_order_relaxed);
  if (s->pub.on_dispose) s->pub.on_dispose(&s->pub);
  int fd = s->pub.fd;
  if (fd >= 0) {
    s->pub.fd = -1;
    close(fd);
  }
  delete s;
}

// Drops one reference; the last one unregisters the slot. Returns true when disposal is due.
bool unref_lk(rv_poller *p, slot *s) {
  if (--s->refs > 0) return false;
  s->removed = true;
  auto it = p->slots.find(s->pub.fd);
  if (it != p->slots.end() && it->second == s) p->slots.erase(it);
  if (p->slot_count-- <= 3 && !p->stop.load()) stop_request(p);
  return true;
}

void unref(rv_poller *p, slot *s) {
  bool last;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    last = unref_lk(p, s);
  }
  if (last) slot_dispose(s);
}

// Marks the slot closing and drops its registration reference (once).
bool close_lk(rv_poller *p, slot *s) {
  if (s->closing) return false;
  std::atomic_ref<bool>(s->closing).store(true);  // read without the lock before a first run
  return unref_lk(p, s);
}

void close_slot(rv_poller *p, slot *s) {
  bool last;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    last = close_lk(p, s);
  }
  if (last) slot_dispose(s);
}

inline uint64_t data_word(const slot *s) {
  return ((uint64_t)s->gen << 32) | (uint32_t)s->pub.fd;
}

// Closes the expired slot (the caller holds one extra reference, dropped here).
void slot_expire(rv_poller *p, slot *s) {
  bool last;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    last = close_lk(p, s);
    last = unref_lk(p, s) || last;
  }
  if (last) slot_dispose(s);
}

void timer_arm_s(int tfd, int64_t secs) {
  if (tfd < 0) return;
  struct itimerspec its {};
  its.it_value.tv_sec = secs < 1 ? 1 : secs;
  (void)timerfd_settime(tfd, 0, &its, nullptr);
}

// Walks the slots at most once per second, expiring those past their deadline, and arms the scan
// timer for the nearest deadline (hint: a deadline just set, which the skipped walk did not see).
void timeouts_scan(rv_poller *p, int64_t hint) {
  bool expected = false;
  if (!p->scanning.compare_exchange_strong(expected, true)) return;
  const int64_t now = now_coarse();
  int64_t horizon = now + 86400;
  if (now != p->last_scan.load()) {
    p->last_scan.store(now);
    slot *expired = nullptr;
    {
      std::lock_guard<std::mutex> lk(p->mutex);
      for (auto &kv : p->slots) {
        slot *s = kv.second;
        int64_t d = s->deadline.load();
        if (d <= now) {
          s->refs++;
          s->deadline.store(DEADLINE_NONE);
          s->next = expired;
          expired = s;
        } else if (d < horizon) {
          horizon = d;
        }
      }
      if (hint > now && hint < horizon) horizon = hint;
      p->deadline_next.store(horizon);
    }
    while (expired) {
      slot *n = expired->next;
      slot_expire(p, expired);
      expired = n;
    }
  } else {
    int64_t dn = p->deadline_next.load();
    if (dn > 0 && dn < horizon) horizon = dn;
    if (hint > 0 && hint < horizon) horizon = hint;
    p->deadline_next.store(horizon);
  }
  timer_arm_s(p->timer_fd, horizon - now);
  p->scanning.store(false);
}

void maybe_scan(rv_poller *p, int64_t deadline) {
  int64_t dn = p->deadline_next.load();
  if (dn == 0 || dn > deadline) timeouts_scan(p, deadline);
}

int64_t on_scan_timer(rv_poller_slot *s, uint32_t) {
  uint64_t v;
  while (read(s->fd, &v, sizeof(v)) > 0) {
  }
  timeouts_scan(s->poller, 0);
  return 0;
}

int64_t on_wakeup(rv_poller_slot *s, uint32_t) {
  uint64_t v;
  while (read(s->fd, &v, sizeof(v)) > 0) {
  }
  return 0;
}

void on_wakeup_dispose(rv_poller_slot *s) {
  s->fd = -1;  // kept open: closed by the poller's destruction
  s->poller->wake_registered.store(false);
}

void on_timer_dispose(rv_poller_slot *s) {
  s->fd = -1;
  s->poller->timer_registered.store(false);
}

zvrc internal_slots_ensure(rv_poller *p) {
  if (p->event_fd < 0) {
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    (void)fcntl(efd, F_SETFD, FD_CLOEXEC);
    p->event_fd = efd;
  }
  if (!p->wake_registered.load()) {
    rv_poller_slot t{p->event_fd, nullptr, on_wakeup, on_wakeup_dispose, EPOLLIN, 0, 0, p};
    p->wake_registered.store(true);
    zvrc rc = rv_poller_add(&t);
    if (rc) {
      p->wake_registered.store(false);
      return rc;
    }
  }
  if (p->timer_fd < 0) {
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    p->timer_fd = tfd;
  }
  if (!p->timer_registered.load()) {
    rv_poller_slot t{p->timer_fd, nullptr, on_scan_timer, on_timer_dispose, EPOLLIN, EPOLLET, 0, p};
    p->timer_registered.store(true);
    zvrc rc = rv_poller_add(&t);
    if (rc) {
      p->timer_registered.store(false);
      return rc;
    }
  }
  return 0;
}

void remove_all(rv_poller *p) {
  std::vector<slot *> all;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    for (auto &kv : p->slots) {
      kv.second->refs++;
      all.push_back(kv.second);
    }
  }
  for (slot *s : all) slot_expire(p, s);
}

void threads_exit(rv_poller *p) {
  {
    std::lock_guard<std::mutex> lk(p->run_mutex);
    p->exiting = true;
    p->running = false;
    p->running_hint.store(false);
  }
  p->run_cv.notify_all();
  counter_write(p->exit_fd);
  for (pthread_t t : p->threads) pthread_join(t, nullptr);
  p->threads.clear();
}

void poller_free(rv_poller *p) {
  stop_request(p);
  threads_exit(p);
  if (p->tasks) (void)zvtp_shutdown(&p->tasks, true);
  remove_all(p);
  for (int32_t i = 0; i < p->nsets; ++i)
    if (p->sets[i].fd >= 0) close(p->sets[i].fd);
  if (p->exit_fd >= 0) close(p->exit_fd);
  if (p->loop_fd >= 0) close(p->loop_fd);
  if (p->timer_fd >= 0) close(p->timer_fd);
  if (p->event_fd >= 0) close(p->event_fd);
  delete p;
}

void slot_run(slot *s);

// Runs the slots added ready on this thread meanwhile (each holds its run's reference).
void run_after() {
  while (slot *s = tl_after_head) {
    tl_after_head = s->after_next;
    if (!tl_after_head) tl_after_tail = nullptr;
    s->after_next = nullptr;
    if (std::atomic_ref<bool>(s->closing).load()) {  // removed before its first run
      rv_poller *p = s->pub.poller;
      bool last;
      {
        std::lock_guard<std::mutex> lk(p->mutex);
        s->processing = false;
        last = unref_lk(p, s);
      }
      if (last) slot_dispose(s);
      continue;
    }
    slot_run(s);
  }
}

constexpr uint32_t INTEREST_MASK = EPOLLIN | EPOLLOUT | EPOLLPRI;

// A shared slot cannot be modified (EPOLLEXCLUSIVE): an interest leaves every set, a new one
// joins them all again.
zvrc shared_arm_lk(rv_poller *p, slot *s, uint32_t events) {
  const bool want = (events & INTEREST_MASK) != 0;
  if (want == (s->armed != 0)) return 0;
  if (!want) {
    (void)shared_ctl(p, EPOLL_CTL_DEL, s->pub.fd, nullptr);
    s->armed = 0;
    return 0;
  }
  struct epoll_event e {};
  e.events = events | s->pub.events_mod;
  e.data.u64 = data_word(s);
  zvrc rc = shared_ctl(p, EPOLL_CTL_ADD, s->pub.fd, &e);
  if (!rc) s->armed = e.events;
  return rc;
}

// A shared slot's run: any number at once, each holding a reference; level-triggered, so
// nothing is re-armed unless the handler drops the interest.
void shared_run(rv_poller *p, slot *s, uint32_t mask) {
  slot *prev = tl_running;
  tl_running = s;  // slots it adds ready run after it
  int64_t r = s->pub.on_ready ? s->pub.on_ready(&s->pub, mask) : 0;
  tl_running = prev;
  bool last;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    last = r < 0 ? close_lk(p, s) : false;
    if (r > 0 && !s->closing) (void)shared_arm_lk(p, s, (uint32_t)r);
    last = unref_lk(p, s) || last;
  }
  if (last) slot_dispose(s);
}

// Hands one readiness to the pool (the loop thread).
void dispatch(rv_poller *p, uint64_t word, uint32_t mask) {
  const int32_t fd = (int32_t)(uint32_t)word;
  const uint32_t gen = (uint32_t)(word >> 32);
  slot *s;
  bool last = false;
  bool run = false;
  bool shared = false;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    auto it = p->slots.find(fd);
    if (it == p->slots.end()) return;
    s = it->second;
    if (s->gen != gen || s->removed || s->closing) return;
    const bool hang = (mask & HANGUP_MASK) != 0;
    if (s->shared && !hang) {
      s->refs++;
      shared = true;
    } else if (hang && (!(mask & EPOLLIN) || s->timer)) {
      last = close_lk(p, s);  // nothing left to read: close without a run
    } else {
      if (hang) s->hangup = true;  // read to the end first, then close
      if (s->processing) {
        s->events_pending |= mask;
        return;
      }
      s->refs++;
      s->processing = true;
      s->events_pending = 0;
      s->events_processing = mask;
      s->deadline.store(DEADLINE_NONE);
      run = true;
    }
  }
  if (last) {
    slot_dispose(s);
    return;
  }
  if (shared) {
    shared_run(p, s, mask);
    run_after();
  } else if (run) {
    slot_run(s);
    run_after();
  }
}

void slot_run(slot *s) {
  rv_poller *p = s->pub.poller;
  uint32_t ev = s->events_processing;
  for (;;) {
    slot *prev = tl_running;
    const bool prev_again = tl_read_again;
    tl_running = s;
    tl_read_again = false;
    int64_t r = s->pub.on_ready ? s->pub.on_ready(&s->pub, ev) : 0;
    const bool read_again = tl_read_again;
    tl_running = prev;
    tl_read_again = prev_again;
    bool last = false;
    bool mod_failed = false;
    int64_t deadline = DEADLINE_NONE;
    {
      std::lock_guard<std::mutex> lk(p->mutex);
      if (s->timer || r < 0 || s->hangup || s->closing) {
        s->processing = false;
        last = close_lk(p, s);
        last = unref_lk(p, s) || last;
      } else if (s->events_pending) {
        ev = s->events_pending;
        s->events_pending = 0;
        continue;
      } else {
        uint32_t mask = (r ? (uint32_t)r : s->pub.events) | s->pub.events_mod | s->events_update;
        s->events_update = 0;
        s->processing = false;
        const int64_t timeout = std::atomic_ref<int64_t>(s->pub.timeout).load();
        if (timeout > 0) {
          deadline = now_coarse() + timeout;
          s->deadline.store(deadline);  // before the re-arm: the next event may run at once
        }
        // An edge-triggered read interest registered already and read to "again": any byte from
        // now on raises a new edge, so the re-arm would only repeat the registration.
        const bool same = mask == s->armed && (mask & EPOLLET) && !(mask & EPOLLOUT) && read_again;
        if (!same) {
          struct epoll_event e {};
          e.events = mask;
          e.data.u64 = data_word(s);
          if (epoll_ctl(p->sets[s->set].fd, EPOLL_CTL_MOD, s->pub.fd, &e)) {
            mod_failed = true;
            last = close_lk(p, s);
          } else {
            s->armed = mask;
          }
        }
        last = unref_lk(p, s) || last;
      }
    }
    if (last) {
      slot_dispose(s);
      return;
    }
    if (!mod_failed && deadline != DEADLINE_NONE) maybe_scan(p, deadline);
    return;
  }
}

// False once the poller is being destroyed; otherwise returns while a loop runs.
bool wait_running(rv_poller *p) {
  if (p->running_hint.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lk(p->run_mutex);
  p->run_cv.wait(lk, [p] { return p->running || p->exiting; });
  return !p->exiting;
}

struct event_thread_arg {
  rv_poller *p;
  int32_t set;
};

void *event_thread(void *arg) {
  auto *a = (event_thread_arg *)arg;
  rv_poller *p = a->p;
  tl_poller = p;
  tl_set = a->set;
  delete a;
  const int efd = p->sets[tl_set].fd;
  std::vector<struct epoll_event> events((size_t)p->max_poll_events);
  while (wait_running(p)) {
    int n = epoll_wait(efd, events.data(), p->max_poll_events, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      zvlog_text(ZVLOG_ERROR, zvrc_with_errno(ZV_ERROR_ERRNO, errno), __FILE__, __LINE__, "");
      stop_request(p);
      std::unique_lock<std::mutex> lk(p->run_mutex);  // until this loop has ended
      p->run_cv.wait(lk, [p] { return !p->running || p->exiting; });
      continue;
    }
    if (!wait_running(p)) break;  // read between two loops: handled by the next one
    for (int i = 0; i < n; ++i) {
      if (events[(size_t)i].data.u64 == EXIT_WORD) continue;
      dispatch(p, events[(size_t)i].data.u64, events[(size_t)i].events);
    }
  }
  return nullptr;
}

// Online processors this process may run on.
int cpus_usable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return (int)zvp_num_cpu_cores();
}

}  // namespace

zvrc rv_poller_create(int num_threads, int max_poll_events, rv_poller **out) {
  if (num_threads > 1024 || max_poll_events > 1024 || !out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  if (num_threads < 1) num_threads = cpus_usable();
  if (num_threads > 1023) return ZV_ERROR_INVALID_ARGS;
  if (max_poll_events < 1) max_poll_events = 1;
  rv_poller *p = new (std::nothrow) rv_poller();
  if (!p) return zvrc_alloc_error();
  p->max_poll_events = max_poll_events;
  zvrc rc = 0;
  p->exit_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  p->loop_fd = eventfd(0, EFD_CLOEXEC);
  p->sets.reset(new (std::nothrow) poll_set[(size_t)num_threads]);
  if (!p->sets) {
    poller_free(p);
    return zvrc_alloc_error();
  }
  // Every set is closed by poller_free from here on; those without a thread just below.
  p->nsets = num_threads;
  if (p->exit_fd < 0 || p->loop_fd < 0) {
    rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    poller_free(p);
    return rc;
  }
  for (int32_t i = 0; i < p->nsets; ++i) {
    struct epoll_event ee {};
    ee.events = EPOLLIN;  // level-triggered: once written, every waiter sees it
    ee.data.u64 = EXIT_WORD;
    p->sets[i].fd = epoll_create1(EPOLL_CLOEXEC);
    if (p->sets[i].fd < 0 || epoll_ctl(p->sets[i].fd, EPOLL_CTL_ADD, p->exit_fd, &ee)) {
      rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
      poller_free(p);
      return rc;
    }
  }
  try {
    p->threads.reserve((size_t)num_threads);
  } catch (...) {
    poller_free(p);
    return zvrc_alloc_error();
  }
  int last_err = 0;
  int32_t started = 0;  // a thread that could not start leaves the last set without a waiter
  for (int i = 0; i < num_threads; ++i) {
    pthread_t t;
    auto *a = new (std::nothrow) event_thread_arg{p, started};  // the thread frees it
    int err = a ? pthread_create(&t, nullptr, event_thread, a) : ENOMEM;
    if (err) {
      delete a;
      last_err = err;
      continue;
    }
    char name[16];
    snprintf(name, sizeof(name), "poller-tp-%d", (int)started);
    (void)pthread_setname_np(t, name);  // a name is a help, not a need
    p->threads.push_back(t);
    started++;
  }
  for (int32_t i = started; i < p->nsets; ++i) {
    close(p->sets[i].fd);
    p->sets[i].fd = -1;
  }
  p->nsets = started;
  if (p->threads.empty()) {
    rc = zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, last_err);
    poller_free(p);
    return rc;
  }
  if ((int)p->threads.size() < num_threads) {
    ZVL_WARN(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, last_err), "poller | %d of %d threads could not be created",
             num_threads - (int)p->threads.size(), num_threads);
  }
  rc = internal_slots_ensure(p);
  if (rc) {
    poller_free(p);
    return rc;
  }
  *out = p;
  return 0;
}

namespace {

// Registers a copy of the template; with ready events the slot starts processing them and its
// first run is this thread's (queued behind the handler run under way, if any).
zvrc slot_add(const rv_poller_slot *t, uint32_t ready) {
  if (!t || !t->poller) return ZV_ERROR_INVALID_ARGS;
  const bool timer = (t->events & RV_POLLTIMEOUT) != 0;
  if (!timer && t->fd < 0) return ZV_ERROR_INVALID_ARGS;
  if (timer && t->timeout < 1) return ZV_ERROR_INVALID_ARGS;
  if (timer && ready) return ZV_ERROR_INVALID_ARGS;
  const bool shared = (t->events_mod & EPOLLEXCLUSIVE) != 0;
  if (shared && (timer || ready || t->timeout > 0 || (t->events_mod & (EPOLLET | EPOLLONESHOT))))
    return ZV_ERROR_INVALID_ARGS;
  rv_poller *p = t->poller;
  slot *s = new (std::nothrow) slot();
  if (!s) return zvrc_alloc_error();
  s->pub = *t;
  s->armed = t->events | t->events_mod;
  s->deadline.store(DEADLINE_NONE);
  s->timer = timer;
  s->shared = shared;
  s->set = -1;
  if (timer) {
    s->pub.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->pub.fd < 0) {
      zvrc rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
      delete s;
      return rc;
    }
  }
  // Once visible, the slot may be disposed by a pool thread: use our own copies from here on.
  const int fd = s->pub.fd;
  const int64_t timeout = s->pub.timeout;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    // Registration, and ours until registration is done (with ready events: the first run's).
    s->refs = 2;
    if (p->slots.count(s->pub.fd)) {
      zvlog(ZVLOG_ERROR, ZV_ERROR_INVALID_STATE, __FILE__, __LINE__,
            "File descriptor: %d is already managed by poller: %p", s->pub.fd, (void *)p);
      if (timer) close(s->pub.fd);
      delete s;
      return ZV_ERROR_INVALID_STATE;
    }
    try {
      p->slots.emplace(s->pub.fd, s);
    } catch (...) {
      if (timer) close(s->pub.fd);
      delete s;
      return ZV_ERROR_FAIL;
    }
    s->gen = ++p->gen;
    p->slot_count++;
    if (!shared) {
      s->set = set_choose(p);
      p->sets[s->set].slots.fetch_add(1, std::memory_order_relaxed);
    }
    if (ready) {
      s->processing = true;  // events read meanwhile join events_pending
      s->events_processing = ready;
    }
  }
  zvrc rc = 0;
  struct epoll_event e {};
  e.data.u64 = data_word(s);
  if (timer) {
    e.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
    if (epoll_ctl(p->sets[s->set].fd, EPOLL_CTL_ADD, fd, &e)) {
      rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    } else {
      struct itimerspec its {};
      its.it_value.tv_sec = timeout / 1000;
      its.it_value.tv_nsec = (timeout % 1000) * 1000000;
      if (timerfd_settime(fd, 0, &its, nullptr)) rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    }
  } else {
    e.events = t->events | t->events_mod;
    int64_t deadline = DEADLINE_NONE;
    if (timeout > 0 && !ready) deadline = now_coarse() + timeout;  // else set by the run's end
    s->deadline.store(deadline);  // before the add: an event may be handled at once
    if (shared) {
      rc = shared_ctl(p, EPOLL_CTL_ADD, fd, &e);
    } else if (epoll_ctl(p->sets[s->set].fd, EPOLL_CTL_ADD, fd, &e)) {
      rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    } else if (deadline != DEADLINE_NONE) {
      maybe_scan(p, deadline);
    }
  }
  if (rc) {
    s->pub.on_dispose = nullptr;
    close_slot(p, s);
    unref(p, s);
    return rc;
  }
  if (!ready) {
    unref(p, s);
  } else if (tl_running) {
    if (tl_after_tail) tl_after_tail->after_next = s;
    else tl_after_head = s;
    tl_after_tail = s;
  } else {
    slot_run(s);
    run_after();
  }
  return 0;
}

}  // namespace

zvrc rv_poller_add(const rv_poller_slot *t) {
  return slot_add(t, 0);
}

zvrc rv_poller_add_ready(const rv_poller_slot *t, uint32_t events) {
  return slot_add(t, events);
}

zvrc rv_poller_arm_events(rv_poller *p, int fd, uint32_t events) {
  std::lock_guard<std::mutex> lk(p->mutex);
  auto it = p->slots.find(fd);
  if (it == p->slots.end()) return 0;
  slot *s = it->second;
  if (s->closing || s->removed) return 0;
  if (s->shared) return shared_arm_lk(p, s, events);
  if (s->processing) {
    s->events_update |= events;
    return 0;
  }
  struct epoll_event e {};
  e.events = events | s->pub.events_mod;
  e.data.u64 = data_word(s);
  if (epoll_ctl(p->sets[s->set].fd, EPOLL_CTL_MOD, fd, &e)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  s->armed = e.events;
  return 0;
}

void rv_poller_remove(rv_poller *p, int fd) {
  slot *s;
  bool last;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    auto it = p->slots.find(fd);
    if (it == p->slots.end()) return;  // not ours: the caller still owns fd
    s = it->second;
    last = close_lk(p, s);
  }
  if (last) slot_dispose(s);
}

void rv_poller_set_timeout(rv_poller *p, int fd, int64_t timeout_s) {
  if (slot *r = tl_running; r && r->pub.fd == fd && r->pub.poller == p && !r->timer) {
    // Its own handler: no deadline runs while it does, and the run's end sets the next one.
    std::atomic_ref<int64_t>(r->pub.timeout).store(timeout_s > 0 ? timeout_s : 0);
    return;
  }
  int64_t deadline = DEADLINE_NONE;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    auto it = p->slots.find(fd);
    if (it == p->slots.end()) return;
    slot *s = it->second;
    std::atomic_ref<int64_t> timeout(s->pub.timeout);
    if (s->timer || timeout.load() == timeout_s) return;
    if (timeout_s > 0) {
      timeout.store(timeout_s);
      // A pending or running handler keeps its slot from expiring; the run's end sets it.
      if (!s->processing) {
        deadline = now_coarse() + timeout_s;
        s->deadline.store(deadline);
      }
    } else {
      timeout.store(0);
      s->deadline.store(DEADLINE_NONE);
    }
  }
  if (deadline != DEADLINE_NONE) maybe_scan(p, deadline);
}

bool rv_poller_fd_visit(rv_poller *p, int fd, void (*fn)(rv_poller *, void *, void *), void *arg) {
  slot *s;
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    auto it = p->slots.find(fd);
    if (it == p->slots.end() || it->second->removed) return false;
    s = it->second;
    s->refs++;
  }
  fn(p, s->pub.user_data, arg);
  unref(p, s);
  return true;
}

bool rv_poller_fd_is_managed(rv_poller *p, int fd) {
  std::lock_guard<std::mutex> lk(p->mutex);
  return p->slots.count(fd) != 0;
}

void rv_poller_poll(rv_poller *p) {
  (void)internal_slots_ensure(p);
  {
    std::lock_guard<std::mutex> lk(p->mutex);
    // A request made before this loop started still ends it; a stop left by an earlier loop does not.
    p->stop.store(p->slot_count < 3 || p->requested.load());
  }
  if (!p->stop.load()) {
    {
      std::lock_guard<std::mutex> lk(p->run_mutex);
      p->running = true;
      p->running_hint.store(true, std::memory_order_release);
    }
    p->run_cv.notify_all();
    while (!p->stop.load()) {
      uint64_t v;
      if (read(p->loop_fd, &v, sizeof(v)) < 0 && errno != EINTR) {
        zvlog_text(ZVLOG_ERROR, zvrc_with_errno(ZV_ERROR_ERRNO, errno), __FILE__, __LINE__, "");
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lk(p->run_mutex);
      p->running = false;
      p->running_hint.store(false);
    }
    p->run_cv.notify_all();
  }
  p->requested.store(false);
  remove_all(p);
}

namespace {
void *poll_thread(void *arg) {
  rv_poller_poll((rv_poller *)arg);
  return nullptr;
}
}  // namespace

zvrc rv_poller_poll_in_thread(rv_poller *p, pthread_t *out) {
  int err = pthread_create(out, nullptr, poll_thread, p);
  if (err) return zvrc_with_errno(ZV_ERROR_ERRNO, err);
  return 0;
}

void rv_poller_shutdown_request(rv_poller *p) {
  if (!p) return;
  {
    // Under the lock the loop's start-up reset takes, so a request is never overwritten by it.
    std::lock_guard<std::mutex> lk(p->mutex);
    p->requested.store(true);
  }
  stop_request(p);
}

void rv_poller_destroy(rv_poller **ref) {
  if (!ref || !*ref) return;
  rv_poller *p = *ref;
  *ref = nullptr;
  poller_free(p);
}

bool rv_poller_alive(rv_poller *p) {
  return p && !p->stop.load();
}

zvrc rv_poller_task(rv_poller *p, void (*fn)(void *), void *arg) {
  {
    std::lock_guard<std::mutex> lk(p->tasks_mutex);
    if (!p->tasks) {
      zvrc rc = zvtp_start("poller-task-", (int)p->threads.size(), 0, &p->tasks);
      if (rc) return rc;
    }
  }
  return zvtp_schedule(p->tasks, fn, arg);
}

void rv_poller_wake(rv_poller *p) {
  wake_write(p);
}

void rv_poller_read_again(int fd) {
  if (tl_running && tl_running->pub.fd == fd) tl_read_again = true;
}
