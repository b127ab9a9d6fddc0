// Thread pool benchmark: task throughput and schedule-to-start latency of zvtp with 1 and 8
// producers, against a plain std::mutex + std::condition_variable + std::deque pool.
// Both pools run kPoolThreads threads; tasks are trivial so the queue itself is measured.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "zvtp.h"

namespace {

constexpr int kPoolThreads = 4;
constexpr int kThroughputTasks = 40000;  // per iteration, split among the producers
constexpr int kLatencyRounds = 200;      // per producer and iteration

typedef void (*task_fn)(void *);

// The rival: the textbook pool.
class StdPool {
 public:
  explicit StdPool(int n) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { run(); });
  }
  ~StdPool() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_) t.join();
  }
  bool ok() const { return true; }
  void schedule(task_fn fn, void *arg) {
    {
      std::lock_guard lk(m_);
      q_.emplace_back(fn, arg);
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto [fn, arg] = q_.front();
      q_.pop_front();
      lk.unlock();
      fn(arg);
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<task_fn, void *>> q_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

class OurPool {
 public:
  explicit OurPool(int n) {
    if (zvtp_start("bench-", n, 0, &tp_)) tp_ = nullptr;
  }
  ~OurPool() { (void)zvtp_shutdown(&tp_, true); }
  bool ok() const { return tp_ != nullptr; }
  void schedule(task_fn fn, void *arg) {
    // No limit is set, so only an allocation failure could refuse the task.
    while (zvtp_schedule(tp_, fn, arg)) std::this_thread::yield();
  }

 private:
  zvtp *tp_ = nullptr;
};

struct Countdown {
  std::atomic<int> done{0};
  int total = 0;
};

void count_task(void *p) {
  Countdown *c = static_cast<Countdown *>(p);
  if (c->done.fetch_add(1, std::memory_order_acq_rel) + 1 == c->total) c->done.notify_one();
}

template <class Pool>
void bm_throughput(benchmark::State &state) {
  const int producers = (int)state.range(0);
  Countdown c;  // outlives the pool: the last task may still be notifying
  c.total = kThroughputTasks / producers * producers;
  Pool pool(kPoolThreads);
  if (!pool.ok()) return state.SkipWithError("pool did not start");
  for (auto _ : state) {
    c.done.store(0);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
      ts.emplace_back([&] {
        for (int i = 0; i < kThroughputTasks / producers; i++) pool.schedule(count_task, &c);
      });
    for (auto &t : ts) t.join();
    for (int v; (v = c.done.load(std::memory_order_acquire)) < c.total;) c.done.wait(v);
  }
  state.SetItemsProcessed(state.iterations() * (kThroughputTasks / producers * producers));
}

struct Probe {
  std::chrono::steady_clock::time_point t0;
  std::atomic<bool> started{false};
  int64_t latency_ns = 0;
};

void probe_task(void *p) {
  Probe *pr = static_cast<Probe *>(p);
  pr->latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - pr->t0).count();
  pr->started.store(true, std::memory_order_release);
  pr->started.notify_one();
}

// Each producer schedules one probe at a time and waits for it to start; the iteration
// time is the mean schedule-to-start delay over all probes.
template <class Pool>
void bm_latency(benchmark::State &state) {
  const int producers = (int)state.range(0);
  std::vector<Probe> probes(producers);  // outlive the pool: a task may still be notifying
  Pool pool(kPoolThreads);
  if (!pool.ok()) return state.SkipWithError("pool did not start");
  for (auto _ : state) {
    std::vector<int64_t> sums(producers, 0);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
      ts.emplace_back([&, p] {
        Probe &pr = probes[p];
        for (int i = 0; i < kLatencyRounds; i++) {
          pr.started.store(false, std::memory_order_relaxed);
          pr.t0 = std::chrono::steady_clock::now();
          pool.schedule(probe_task, &pr);
          while (!pr.started.load(std::memory_order_acquire)) pr.started.wait(false);
          sums[p] += pr.latency_ns;
        }
      });
    for (auto &t : ts) t.join();
    int64_t total = 0;
    for (int64_t s : sums) total += s;
    state.SetIterationTime((double)total / (producers * kLatencyRounds) / 1e9);
  }
}

}  // namespace

BENCHMARK_TEMPLATE(bm_throughput, OurPool)->Name("zvtp_throughput:ours")->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(bm_throughput, StdPool)->Name("zvtp_throughput:std")->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(bm_latency, OurPool)->Name("zvtp_latency:ours")->Arg(1)->Arg(8)->UseManualTime()->Iterations(100);
BENCHMARK_TEMPLATE(bm_latency, StdPool)->Name("zvtp_latency:std")->Arg(1)->Arg(8)->UseManualTime()->Iterations(100);

VELMO_BENCH_MAIN()
