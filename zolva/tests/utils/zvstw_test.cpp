// Tests of the single-thread worker and the thread pool: argument checks, queue limits,
// blocking producers, shutdown with and without waiting, shutdown from an own task and
// thread names. Suites named *Concurrency* also run under ThreadSanitizer.
#include <dirent.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zvlog.h"
#include "zvstw.h"
#include "zvtp.h"

namespace {

// A task that blocks its thread until the test releases it.
struct Gate {
  // Guards both flags. The one condition variable serves two waits, the test's for entered and the
  // task's for open, which is why both sides use notify_all.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  // Runs on the executor's thread with the Gate as its argument, so the Gate must outlive the
  // task. Since open is never reset, a gate that is released early lets the task pass straight
  // through.
  static void task(void *p) {
    Gate *g = static_cast<Gate *>(p);
    std::unique_lock lk(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lk, [g] { return g->open; });
  }
  // After this returns the task has left the queue and occupies its thread. The tests of queue
  // limits and sizes count on that.
  void wait_entered() {
    std::unique_lock lk(m);
    cv.wait(lk, [this] { return entered; });
  }
  void release() {
    // Notifying under the lock keeps the task from returning out of its wait before notify_all is
    // done.
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

void count_task(void *p) { static_cast<std::atomic<int> *>(p)->fetch_add(1); }
void noop_task(void *) {}

std::string own_thread_name() {
  // The kernel writes at most 16 bytes including the terminator, so the zeroed buffer always ends
  // in a null byte.
  char buf[17] = {0};
  prctl(PR_GET_NAME, buf, 0, 0, 0);
  return buf;
}

// The kernel's thread id, which names the entries of /proc/self/task; pthread_self() gives a
// different kind of value.
pid_t own_tid() { return (pid_t)syscall(SYS_gettid); }

// Kernel state letter of one of our threads ('S' while it sleeps in a futex wait).
char thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself contain ")" or spaces, so the search is
  // for the last one. In "12 (a) b) S 1" the state is two characters behind it, S.
  size_t close = s.rfind(')');
  // A thread that is gone or a file that cannot be read gives '?', which callers treat as not
  // sleeping.
  return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

// Waits until every thread has published its tid and all of them sleep, twice in a row.
// The producers do nothing but schedule and nobody else holds the executor's mutex, so all
// of them asleep means all of them wait for room in the queue.
void wait_all_sleeping(const std::vector<std::atomic<pid_t>> &tids) {
  // Counts passes in a row that found every thread asleep. One thread seen awake sets it back to
  // 0, so a short sleep on the way to the queue is less likely to be taken for the final one.
  int calm = 0;
  while (calm < 2) {
    bool all = true;
    for (const auto &t : tids) {
      pid_t tid = t.load();
      // A tid of 0 means that the thread has not stored its id yet.
      if (!tid || thread_state(tid) != 'S') all = false;
    }
    calm = all ? calm + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until shutdown of w has begun (the worker is kept alive by a task in progress).
void wait_shutdown_begun(zvstw *w) {
  for (;;) {
    bool scheduled = false;
    // This call does not wait for room and adds a task only to an empty queue. A plain schedule
    // would block here when the worker was started with a full blocking queue.
    zvrc rc = zvstw_schedule_if_idle(w, noop_task, nullptr, &scheduled);
    if (rc == ZV_ERROR_INVALID_STATE) return;
    ASSERT_EQ(rc, 0u);
    std::this_thread::yield();
  }
}

void wait_shutdown_begun(zvtp *tp) {
  for (;;) {
    // Each probe accepted before shutdown begins leaves a no-op in the queue. The pool therefore
    // needs a queue without a limit, or ZV_ERROR_OVERFLOW would end the wait through the ASSERT
    // below.
    zvrc rc = zvtp_schedule(tp, noop_task, nullptr);
    if (rc == ZV_ERROR_INVALID_STATE) return;
    ASSERT_EQ(rc, 0u);
    // The pause keeps the number of queued no-ops small.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Routes the log into memory for the life of the object.
struct LogCapture {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f;
  // The log function is handed the address of this member, so it has to live as long as the
  // capture is installed.
  zvlog_default_opts opts;
  LogCapture() {
    // open_memstream allocates the buffer and may move it as it grows; buf and len are up to date
    // only after a flush or close, and the buffer is ours to free.
    f = open_memstream(&buf, &len);
    opts.out = f;
    zvlog_set_fn(zvlog_default_fn, &opts);
  }
  ~LogCapture() {
    // The log is detached before the stream is closed, so that no later message is written to a
    // closed stream. The buffer is freed last because fclose still updates it.
    zvlog_set_fn(nullptr, nullptr);
    fclose(f);
    free(buf);
  }
  std::string text() {
    fflush(f);
    return std::string(buf, len);
  }
};

// ---------------------------------------------------------------- argument checks

TEST(ZvstwTest, StartChecksArguments) {
  // The name limit is tested from both sides: 15 characters, what a Linux thread name can hold
  // beside its terminator, pass and 16 fail.
  struct Case {
    const char *name;
    int limit;
    bool with_out;
    zvrc rc;
  } cases[] = {
      {"abcdefghijklmnop", 0, true, ZV_ERROR_INVALID_ARGS},  // 16 characters
      {"abcdefghijklmno", 0, true, 0},                       // 15 characters
      {nullptr, 0, true, 0},
      {"w", -1, true, ZV_ERROR_INVALID_ARGS},
      {"w", 10, false, ZV_ERROR_INVALID_ARGS},
      {"w", 10, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " limit " + std::to_string(c.limit));
    // Starts as a non-null pointer that is no worker, so the null expected after a refused start
    // proves that the call cleared it.
    zvstw *w = reinterpret_cast<zvstw *>(&cases);
    EXPECT_EQ(zvstw_start(c.name, c.limit, false, c.with_out ? &w : nullptr), c.rc);
    if (!c.with_out) continue;
    if (c.rc) {
      EXPECT_EQ(w, nullptr);
      continue;
    }
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zvstw_shutdown(&w, true), 0u);
    EXPECT_EQ(w, nullptr);
  }
}

TEST(ZvstwTest, ScheduleAndShutdownRefuseNulls) {
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("nulls", 0, false, &w), 0u);
  // Set to true so that the false expected below must come from the refused call.
  bool scheduled = true;
  EXPECT_EQ(zvstw_schedule(nullptr, noop_task, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvstw_schedule(w, nullptr, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvstw_schedule_if_idle(w, noop_task, nullptr, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvstw_schedule_if_idle(w, nullptr, nullptr, &scheduled), ZV_ERROR_INVALID_ARGS);
  EXPECT_FALSE(scheduled);
  EXPECT_EQ(zvstw_queue_size(nullptr), 0u);
  EXPECT_EQ(zvstw_queue_size(w), 0u);
  EXPECT_EQ(zvstw_shutdown(nullptr, true), 0u);
  EXPECT_EQ(zvstw_shutdown(&w, false), 0u);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(zvstw_shutdown(&w, false), 0u);  // the pointer is null now
}

TEST(ZvtpTest, StartChecksArguments) {
  // Both ends of the thread count are covered: 0 and 1024 fail, 1 and 1023 pass. The length limit
  // applies to the prefix alone, so 15 characters are accepted although an index no longer fits
  // behind them.
  struct Case {
    const char *prefix;
    int threads;
    int limit;
    bool with_out;
    zvrc rc;
  } cases[] = {
      {"tp-", 0, 0, true, ZV_ERROR_INVALID_ARGS},
      {"tp-", 1024, 0, true, ZV_ERROR_INVALID_ARGS},
      {"tp-", -1, 0, true, ZV_ERROR_INVALID_ARGS},
      {"tp-", 1023, 0, true, 0},
      {"tp-", 1, -1, true, ZV_ERROR_INVALID_ARGS},
      {"tp-", 1, 0, false, ZV_ERROR_INVALID_ARGS},
      {"abcdefghijklmnop", 1, 0, true, ZV_ERROR_INVALID_ARGS},
      {"abcdefghijklmno", 1, 0, true, 0},
      {nullptr, 2, 5, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.prefix ? c.prefix : "(null)") + " threads " + std::to_string(c.threads));
    zvtp *tp = reinterpret_cast<zvtp *>(&cases);
    EXPECT_EQ(zvtp_start(c.prefix, c.threads, c.limit, c.with_out ? &tp : nullptr), c.rc);
    if (!c.with_out) continue;
    if (c.rc) {
      EXPECT_EQ(tp, nullptr);
      continue;
    }
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(zvtp_shutdown(&tp, true), 0u);
    EXPECT_EQ(tp, nullptr);
  }
  EXPECT_EQ(zvtp_schedule(nullptr, noop_task, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvtp_queue_size(nullptr), 0u);
  EXPECT_EQ(zvtp_shutdown(nullptr, true), 0u);
  zvtp *none = nullptr;
  EXPECT_EQ(zvtp_shutdown(&none, true), 0u);
}

// With no thread creatable at all both executors fail cleanly instead of returning a dead one.
TEST(ZvtpTest, StartFailsWhenNoThreadCanBeCreated) {
  // The lowered limit and the dropped user id cannot be taken back, so they are confined to a
  // child process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code: 10 and 11 for a failed setup, 1 for the pool, 2 for
  // the single worker. _exit skips the exit handlers and stream buffers copied from the parent.
  if (pid == 0) {
    // The thread limit does not bind root: drop to an unprivileged id first.
    if (geteuid() == 0 && (setgid(65534) || setuid(65534))) _exit(10);
    struct rlimit rl = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &rl)) _exit(11);
    zvtp *tp = reinterpret_cast<zvtp *>(&rl);
    zvrc rc = zvtp_start("nothreads", 4, 0, &tp);
    // The order matters: zvrc_take_errno takes the errno out of rc, and only then can rc be
    // compared with the plain code.
    if (tp || zvrc_take_errno(&rc) != EAGAIN || rc != ZV_ERROR_THREADING_ERRNO) _exit(1);
    zvstw *w = reinterpret_cast<zvstw *>(&rl);
    rc = zvstw_start("nothread", 0, false, &w);
    if (w || zvrc_take_errno(&rc) != EAGAIN || rc != ZV_ERROR_THREADING_ERRNO) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal, for example after a crash in a start call, fails here and not as a
  // wrong exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- single-thread worker

struct OrderState {
  // No lock is needed: the worker's one thread fills these, and the test reads them after a
  // waiting shutdown has returned.
  std::vector<int> seen;
  std::set<pthread_t> threads;
  std::set<std::string> names;
};
struct OrderItem {
  OrderState *st;
  int n;
};

void order_task(void *p) {
  OrderItem *it = static_cast<OrderItem *>(p);
  it->st->seen.push_back(it->n);
  it->st->threads.insert(pthread_self());
  it->st->names.insert(own_thread_name());
}

TEST(ZvstwConcurrency, RunsTasksInOrderOnOneNamedThread) {
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("abcdefghijklmno", 0, false, &w), 0u);
  OrderState st;
  // Sized once before the first schedule, because the worker holds pointers to the elements and a
  // reallocation would move them.
  std::vector<OrderItem> items(1000);
  for (int i = 0; i < 1000; i++) {
    items[i] = {&st, i};
    ASSERT_EQ(zvstw_schedule(w, order_task, &items[i]), 0u);
  }
  ASSERT_EQ(zvstw_shutdown(&w, true), 0u);
  ASSERT_EQ(st.seen.size(), 1000u);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(st.seen[i], i);
  EXPECT_EQ(st.threads.size(), 1u);
  EXPECT_EQ(st.names, std::set<std::string>{"abcdefghijklmno"});
}

// Several producers against a small blocking queue: nothing lost, each producer's order kept.
struct ProducerItem {
  // One entry per producer, holding the last sequence number that ran. Plain ints are enough
  // because a single worker runs all the tasks.
  std::vector<int> *last;
  std::atomic<int> *bad;
  int producer;
  int seq;
};

void producer_order_task(void *p) {
  ProducerItem *it = static_cast<ProducerItem *>(p);
  int &last = (*it->last)[it->producer];
  // The entry starts at -1, so 0 is the first number expected. If 2 follows 0, then 0 + 1 != 2
  // counts as one fault; storing 2 afterwards keeps a single gap from being counted again.
  if (last + 1 != it->seq) it->bad->fetch_add(1);
  last = it->seq;
}

TEST(ZvstwConcurrency, BlockingProducersKeepTheirOrder) {
  constexpr int kProducers = 4, kTasks = 2000;
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("producers", 16, true, &w), 0u);
  std::vector<int> last(kProducers, -1);
  std::atomic<int> bad{0};
  std::vector<std::vector<ProducerItem>> items(kProducers, std::vector<ProducerItem>(kTasks));
  std::vector<std::thread> producers;
  std::atomic<int> failures{0};
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; i++) {
        // Filled before it is scheduled, as the worker may run the task before the call returns.
        items[p][i] = {&last, &bad, p, i};
        if (zvstw_schedule(w, producer_order_task, &items[p][i])) failures++;
      }
    });
  }
  // The producers must be done before shutdown starts, since scheduling after that point is
  // refused and would count as a failure.
  for (auto &t : producers) t.join();
  ASSERT_EQ(zvstw_shutdown(&w, true), 0u);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  // A gap shows up in bad, but tasks missing at the end do not; the last number of each producer
  // must be 1999.
  for (int p = 0; p < kProducers; p++) EXPECT_EQ(last[p], kTasks - 1);
}

TEST(ZvstwConcurrency, LimitOneWithoutBlockingOverflows) {
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("limit1", 1, false, &w), 0u);
  Gate gate;
  std::atomic<int> n{0};
  ASSERT_EQ(zvstw_schedule(w, Gate::task, &gate), 0u);
  // Without this wait the gate task could still fill the only slot, and the first count_task would
  // already overflow.
  gate.wait_entered();
  EXPECT_EQ(zvstw_schedule(w, count_task, &n), 0u);
  EXPECT_EQ(zvstw_schedule(w, count_task, &n), ZV_ERROR_OVERFLOW);
  EXPECT_EQ(zvstw_queue_size(w), 1u);
  gate.release();
  ASSERT_EQ(zvstw_shutdown(&w, true), 0u);
  // The refused task was not kept: only the accepted one has run.
  EXPECT_EQ(n.load(), 1);
}

// The blocked producer gets room as soon as the worker takes the queued task off the queue.
TEST(ZvstwConcurrency, LimitOneBlockingWaitsUntilTaskIsTaken) {
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("limit1b", 1, true, &w), 0u);
  // The first gate holds the worker and the second fills the single slot, so the producer finds no
  // room.
  Gate first, second;
  std::atomic<int> n{0};
  ASSERT_EQ(zvstw_schedule(w, Gate::task, &first), 0u);
  first.wait_entered();
  ASSERT_EQ(zvstw_schedule(w, Gate::task, &second), 0u);

  std::vector<std::atomic<pid_t>> tids(1);
  std::atomic<bool> returned{false};
  // Starts as a failure value, so a call that did not store its result would be noticed. It is
  // read only after the join.
  zvrc prc = 1;
  std::thread producer([&] {
    tids[0] = own_tid();
    prc = zvstw_schedule(w, count_task, &n);
    returned = true;
  });
  wait_all_sleeping(tids);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(zvstw_queue_size(w), 1u);

  // The worker finishes the first task and takes the second, which frees the slot for the waiting
  // producer.
  first.release();
  second.wait_entered();
  producer.join();  // returns while the second task still runs
  EXPECT_EQ(prc, 0u);
  // The slot now holds the producer's count_task, while the second gate is still running and is
  // not counted.
  EXPECT_EQ(zvstw_queue_size(w), 1u);
  second.release();
  ASSERT_EQ(zvstw_shutdown(&w, true), 0u);
  EXPECT_EQ(n.load(), 1);
}

// Producers blocked on a full queue leave with 70014 when shutdown begins, and shutdown frees
// the worker only after they have left (the worker's thread ends meanwhile).
class ZvstwShutdownConcurrency : public testing::TestWithParam<bool> {};

TEST_P(ZvstwShutdownConcurrency, BlockedProducersGetInvalidState) {
  const bool wait = GetParam();
  constexpr int kProducers = 64;
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("blocked", 1, true, &w), 0u);
  Gate gate;
  // Two counters tell the task accepted before shutdown from those of the blocked producers, which
  // must not run in either mode.
  std::atomic<int> queued{0}, blocked{0};
  ASSERT_EQ(zvstw_schedule(w, Gate::task, &gate), 0u);
  gate.wait_entered();
  ASSERT_EQ(zvstw_schedule(w, count_task, &queued), 0u);

  std::vector<std::atomic<pid_t>> tids(kProducers);
  std::vector<zvrc> prc(kProducers, 0);
  std::vector<std::thread> producers;
  for (int i = 0; i < kProducers; i++) {
    producers.emplace_back([&, i] {
      tids[i] = own_tid();
      prc[i] = zvstw_schedule(w, count_task, &blocked);
    });
  }
  wait_all_sleeping(tids);

  // Shutdown sets the pointer it is given to null, so it gets a copy. w stays usable for probing
  // as long as the gate keeps the worker alive.
  zvstw *sw = w;
  zvrc src = 1;
  std::thread stopper([&] { src = zvstw_shutdown(&sw, wait); });
  // Has to come before the release: otherwise the worker could empty the slot and let a producer
  // in before shutdown has begun.
  wait_shutdown_begun(w);
  gate.release();  // the worker may now end while producers are still waking
  stopper.join();
  for (auto &t : producers) t.join();

  EXPECT_EQ(src, 0u);
  EXPECT_EQ(sw, nullptr);
  for (int i = 0; i < kProducers; i++) EXPECT_EQ(prc[i], ZV_ERROR_INVALID_STATE) << i;
  EXPECT_EQ(blocked.load(), 0);
  // The one task already in the queue runs if shutdown waits and is dropped if it does not.
  EXPECT_EQ(queued.load(), wait ? 1 : 0);
}

// Shutdown while 100 tasks are queued: with wait all of them run before it returns, without
// it only the task in progress finishes.
TEST_P(ZvstwShutdownConcurrency, HundredQueuedTasks) {
  const bool wait = GetParam();
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("hundred", 0, false, &w), 0u);
  Gate gate;
  std::atomic<int> n{0};
  ASSERT_EQ(zvstw_schedule(w, Gate::task, &gate), 0u);
  gate.wait_entered();
  for (int i = 0; i < 100; i++) ASSERT_EQ(zvstw_schedule(w, count_task, &n), 0u);
  // A limit of 0 sets no bound, and the running gate task is not part of the count.
  EXPECT_EQ(zvstw_queue_size(w), 100u);

  zvstw *sw = w;
  zvrc src = 1;
  std::thread stopper([&] { src = zvstw_shutdown(&sw, wait); });
  wait_shutdown_begun(w);
  // w may still be used here because the worker cannot end before the gate opens.
  EXPECT_EQ(zvstw_schedule(w, count_task, &n), ZV_ERROR_INVALID_STATE);
  gate.release();
  stopper.join();
  EXPECT_EQ(src, 0u);
  EXPECT_EQ(sw, nullptr);
  EXPECT_EQ(n.load(), wait ? 100 : 0);
}

INSTANTIATE_TEST_SUITE_P(WaitFlag, ZvstwShutdownConcurrency, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Wait" : "NoWait"; });

TEST(ZvstwConcurrency, ScheduleIfIdleQueuesOnlyIntoEmptyQueue) {
  zvstw *w = nullptr;
  ASSERT_EQ(zvstw_start("idle", 1, false, &w), 0u);
  Gate gate;
  std::atomic<int> n{0};
  ASSERT_EQ(zvstw_schedule(w, Gate::task, &gate), 0u);
  gate.wait_entered();  // busy, queue empty

  // The worker is busy, but the call goes by the queue alone: it is empty, so the task is
  // accepted.
  bool scheduled = false;
  EXPECT_EQ(zvstw_schedule_if_idle(w, count_task, &n, &scheduled), 0u);
  EXPECT_TRUE(scheduled);
  scheduled = true;
  // The queue is at its limit of 1, yet this is a success with scheduled set to false, not
  // ZV_ERROR_OVERFLOW.
  EXPECT_EQ(zvstw_schedule_if_idle(w, count_task, &n, &scheduled), 0u);
  EXPECT_FALSE(scheduled);
  EXPECT_EQ(zvstw_queue_size(w), 1u);

  gate.release();
  ASSERT_EQ(zvstw_shutdown(&w, true), 0u);
  EXPECT_EQ(n.load(), 1);
}

// Shared by the worker and the pool test, each using its own pointer. The return codes start at 1,
// so a step that did not run cannot pass for a success.
struct SelfStop {
  zvstw *w = nullptr;
  zvtp *tp = nullptr;
  zvrc rc = 1;
  zvrc again_rc = 1;
  unsigned long tid = 0;
  std::atomic<int> n{0};
  Gate done;
};

void stw_self_stop_task(void *p) {
  SelfStop *s = static_cast<SelfStop *>(p);
  s->tid = (unsigned long)pthread_self();
  // A waiting shutdown would have to wait for the very task that calls it. The refusal must leave
  // s->w in place, because the next line schedules through it.
  s->rc = zvstw_shutdown(&s->w, true);
  s->again_rc = zvstw_schedule(s->w, count_task, &s->n);  // the worker goes on
  // Ending as a gate task hands the results over: the plain fields are written before the gate's
  // mutex is taken, so the test may read them after wait_entered().
  Gate::task(&s->done);
}

TEST(ZvstwConcurrency, ShutdownFromOwnTaskIsRefused) {
  // Declared first and so destroyed last, which keeps the capture in place for the whole life of
  // the worker.
  LogCapture log;
  SelfStop s;
  ASSERT_EQ(zvstw_start("selfstop", 0, false, &s.w), 0u);
  ASSERT_EQ(zvstw_schedule(s.w, stw_self_stop_task, &s), 0u);
  s.done.wait_entered();
  EXPECT_EQ(s.rc, ZV_ERROR_ASSERTION);
  EXPECT_EQ(s.again_rc, 0u);
  EXPECT_NE(s.w, nullptr);
  s.done.release();
  ASSERT_EQ(zvstw_shutdown(&s.w, true), 0u);
  EXPECT_EQ(s.n.load(), 1);
  std::string text = log.text();
  // Only the end of the log is compared, so whatever the logger puts in front of the message does
  // not matter.
  std::string want = "zvstw | Thread zvstw_shutdown() from self thread: " + std::to_string(s.tid) + "\n";
  EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
  EXPECT_TRUE(text.size() >= want.size() && text.compare(text.size() - want.size(), want.size(), want) == 0)
      << text;
}

// ---------------------------------------------------------------- thread pool

std::multiset<std::string> task_names() {
  // A multiset, because two threads can end up with the same shortened name.
  std::multiset<std::string> names;
  DIR *d = opendir("/proc/self/task");
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread may end between the directory read and the open; its file then gives no line and it
    // is skipped.
    if (std::getline(f, name)) names.insert(name);
  }
  closedir(d);
  return names;
}

TEST(ZvtpConcurrency, NamesThreadsPrefixAndIndex) {
  struct Case {
    const char *prefix;
    int threads;
    std::vector<std::string> expect;  // a selection of the names
  } cases[] = {
      {"tpool", 3, {"tpool0", "tpool1", "tpool2"}},
      // 14 characters + "10" is cut to 15.
      {"abcdefghijklmn", 11, {"abcdefghijklmn0", "abcdefghijklmn9", "abcdefghijklmn1", "abcdefghijklmn1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.prefix);
    zvtp *tp = nullptr;
    ASSERT_EQ(zvtp_start(c.prefix, c.threads, 0, &tp), 0u);
    // Indexes 1 and 10 both come out as "abcdefghijklmn1", so the name is expected twice.
    std::multiset<std::string> want(c.expect.begin(), c.expect.end());
    // Threads name themselves as they start; wait for all of them.
    for (;;) {
      std::multiset<std::string> names = task_names();
      // Other threads of the process are left out by the prefix. A new thread carries its
      // creator's name until it has set its own, so the count grows up to the full number.
      size_t prefixed = std::count_if(names.begin(), names.end(),
                                      [&](const std::string &s) { return s.rfind(c.prefix, 0) == 0; });
      if (prefixed == (size_t)c.threads) {
        // Both sides are sorted and std::includes respects repeats, so a name wanted twice must be
        // there twice.
        EXPECT_TRUE(std::includes(names.begin(), names.end(), want.begin(), want.end()));
        break;
      }
      // More matching threads than requested is a failure at once; fewer means that some are still
      // starting.
      ASSERT_LT(prefixed, (size_t)c.threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(zvtp_shutdown(&tp, true), 0u);
  }
}

TEST(ZvtpConcurrency, ManyProducersLoseNothing) {
  constexpr int kProducers = 8, kTasks = 2000;
  zvtp *tp = nullptr;
  ASSERT_EQ(zvtp_start("many-", 4, 0, &tp), 0u);
  std::atomic<int> n{0}, failures{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&] {
      for (int i = 0; i < kTasks; i++)
        if (zvtp_schedule(tp, count_task, &n)) failures++;
    });
  }
  for (auto &t : producers) t.join();
  ASSERT_EQ(zvtp_shutdown(&tp, true), 0u);
  EXPECT_EQ(failures.load(), 0);
  // Four threads run the tasks in no fixed order, so only the total is checked: 8 * 2000 = 16000.
  EXPECT_EQ(n.load(), kProducers * kTasks);
}

// Tasks run concurrently: four tasks that wait for each other finish only on four threads.
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int need = 0;
  static void task(void *p) {
    Rendezvous *r = static_cast<Rendezvous *>(p);
    std::unique_lock lk(r->m);
    // The last task to arrive wakes the others; its own wait returns at once because the condition
    // already holds.
    if (++r->arrived == r->need) r->cv.notify_all();
    r->cv.wait(lk, [r] { return r->arrived >= r->need; });
  }
};

TEST(ZvtpConcurrency, RunsTasksInParallel) {
  zvtp *tp = nullptr;
  ASSERT_EQ(zvtp_start("par-", 4, 0, &tp), 0u);
  Rendezvous r;
  // Set before the first schedule, since a task may read it as soon as it is queued.
  r.need = 4;
  for (int i = 0; i < 4; i++) ASSERT_EQ(zvtp_schedule(tp, Rendezvous::task, &r), 0u);
  ASSERT_EQ(zvtp_shutdown(&tp, true), 0u);
  EXPECT_EQ(r.arrived, 4);
}

TEST(ZvtpConcurrency, FullQueueOverflowsWithoutBlocking) {
  zvtp *tp = nullptr;
  ASSERT_EQ(zvtp_start("full-", 1, 2, &tp), 0u);
  Gate gate;
  std::atomic<int> n{0};
  ASSERT_EQ(zvtp_schedule(tp, Gate::task, &gate), 0u);
  gate.wait_entered();
  EXPECT_EQ(zvtp_schedule(tp, count_task, &n), 0u);
  EXPECT_EQ(zvtp_schedule(tp, count_task, &n), 0u);
  EXPECT_EQ(zvtp_schedule(tp, count_task, &n), ZV_ERROR_OVERFLOW);
  // The limit of 2 covers waiting tasks only; the gate task on the pool's one thread does not
  // count.
  EXPECT_EQ(zvtp_queue_size(tp), 2u);
  gate.release();
  ASSERT_EQ(zvtp_shutdown(&tp, true), 0u);
  EXPECT_EQ(n.load(), 2);
}

class ZvtpShutdownConcurrency : public testing::TestWithParam<bool> {};

// One thread busy, 100 queued; scheduling after shutdown has begun is refused with 70014.
TEST_P(ZvtpShutdownConcurrency, HundredQueuedTasks) {
  const bool wait = GetParam();
  zvtp *tp = nullptr;
  // With a single thread one gate is enough to hold up the whole pool, so the 100 tasks stay
  // queued.
  ASSERT_EQ(zvtp_start("hundred-", 1, 0, &tp), 0u);
  Gate gate;
  std::atomic<int> n{0};
  ASSERT_EQ(zvtp_schedule(tp, Gate::task, &gate), 0u);
  gate.wait_entered();
  for (int i = 0; i < 100; i++) ASSERT_EQ(zvtp_schedule(tp, count_task, &n), 0u);
  EXPECT_EQ(zvtp_queue_size(tp), 100u);

  zvtp *stp = tp;
  zvrc src = 1;
  std::thread stopper([&] { src = zvtp_shutdown(&stp, wait); });
  // The probes may add no-ops behind the 100 tasks. They do not touch n, so the totals below stay
  // exact.
  wait_shutdown_begun(tp);
  EXPECT_EQ(zvtp_schedule(tp, count_task, &n), ZV_ERROR_INVALID_STATE);
  gate.release();
  stopper.join();
  EXPECT_EQ(src, 0u);
  EXPECT_EQ(stp, nullptr);
  EXPECT_EQ(n.load(), wait ? 100 : 0);
}

INSTANTIATE_TEST_SUITE_P(WaitFlag, ZvtpShutdownConcurrency, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Wait" : "NoWait"; });

void tp_self_stop_task(void *p) {
  SelfStop *s = static_cast<SelfStop *>(p);
  s->tid = (unsigned long)pthread_self();
  // Called without waiting, while the worker's test asks to wait: the refusal is expected with
  // either flag.
  s->rc = zvtp_shutdown(&s->tp, false);
  s->again_rc = zvtp_schedule(s->tp, count_task, &s->n);
  Gate::task(&s->done);
}

TEST(ZvtpConcurrency, ShutdownFromOwnTaskIsRefused) {
  LogCapture log;
  SelfStop s;
  ASSERT_EQ(zvtp_start("selfstop-", 2, 0, &s.tp), 0u);
  ASSERT_EQ(zvtp_schedule(s.tp, tp_self_stop_task, &s), 0u);
  s.done.wait_entered();
  EXPECT_EQ(s.rc, ZV_ERROR_ASSERTION);
  EXPECT_EQ(s.again_rc, 0u);
  EXPECT_NE(s.tp, nullptr);
  // The first task still blocks one thread in its gate; the pool goes on accepting work after the
  // refused shutdown.
  for (int i = 0; i < 10; i++) ASSERT_EQ(zvtp_schedule(s.tp, count_task, &s.n), 0u);
  s.done.release();
  ASSERT_EQ(zvtp_shutdown(&s.tp, true), 0u);
  EXPECT_EQ(s.tp, nullptr);
  // One task scheduled from inside the pool and ten from the test make 11.
  EXPECT_EQ(s.n.load(), 11);
  std::string text = log.text();
  std::string want = "zvtp | Thread zvtp_shutdown() from one of pool thread: " + std::to_string(s.tid) + "\n";
  EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
  EXPECT_TRUE(text.size() >= want.size() && text.compare(text.size() - want.size(), want.size(), want) == 0)
      << text;
}

}  // namespace
