// The database's watch (see pd_db_watch.h). The thread waits on its condition variable; the
// store's fatal hook wakes it. Each round: a failed store is reopened (next try after 100 ms,
// doubled up to 5 s while it fails); a full disk stays "full" until the store works and the
// data directory has PD_DB_WATCH_SPACE_MIN free, then the space-returned steps run.
// Lock order: the watch mutex is never held while the database is used.
#include "core/pd_db_watch.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pd_env.h"
#include "core/pd_task_worker.h"
#include "kelu.h"

namespace {

std::atomic<void (*)()> g_space_hook{nullptr};

std::mutex g_mtx;
std::condition_variable g_cv;
bool g_wake = false;  // under g_mtx
bool g_stop = false;  // under g_mtx
std::thread g_thread;
std::atomic<bool> g_full{false};
std::atomic<bool> g_hooked{false};

constexpr int64_t k_backoff_first_ms = 100;
constexpr int64_t k_backoff_max_ms = 5000;
constexpr int64_t k_idle_ms = 1000;  // a disk that is full is looked at again this often

uint64_t free_bytes(const char *dir) {
  struct statvfs st;
  if (statvfs(dir && *dir ? dir : ".", &st) != 0) return 0;
  return (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
}

// Sleeps up to ms or until woken; false once stopped.
bool wait_round(int64_t ms) {
  std::unique_lock<std::mutex> g(g_mtx);
  g_cv.wait_for(g, std::chrono::milliseconds(ms), [] { return g_wake || g_stop; });
  g_wake = false;
  return !g_stop;
}

void space_returned(pd_env *env) {
  ZVL_INFO("Disk space is back (%" PRIu64 " bytes free in %s): the database takes writes again",
           free_bytes(env->data_dir), env->data_dir);
  pd_task_store_unstored();
  pd_tasks_space_returned();                // compositions the full disk stopped
  if (auto fn = g_space_hook.load()) fn();  // the rooms' recorders
}

void run() {
  pd_env *env = pd_env_get();
  int64_t backoff = k_backoff_first_ms;
  int64_t next_ms = k_idle_ms;
  bool warned = false;
  for (;;) {
    if (!wait_round(next_ms)) return;
    next_ms = k_idle_ms;
    zvrc fault = kelu_store_fault(env->db);
    if (fault && zvrc_is_no_space(fault)) g_full = true;
    if (g_full && !warned) {
      warned = true;
      ZVL_WARN(fault, "The disk of %s is full (%" PRIu64 " bytes free): writes are refused until space is freed",
               env->data_dir, free_bytes(env->data_dir));
    }
    if (fault) {
      zvrc rc = kelu_reopen(env->db);
      if (rc) {
        if (zvrc_is_no_space(rc)) g_full = true;
        next_ms = backoff;
        backoff = backoff * 2 > k_backoff_max_ms ? k_backoff_max_ms : backoff * 2;
        continue;
      }
      ZVL_INFO("The database was reopened from its last savepoint");
      backoff = k_backoff_first_ms;
    }
    if (g_full && !kelu_store_fault(env->db) && free_bytes(env->data_dir) >= PD_DB_WATCH_SPACE_MIN) {
      g_full = false;
      warned = false;
      space_returned(env);
    }
    if (g_full) next_ms = k_idle_ms;
  }
}

void on_shutdown(void *) { pd_db_watch_stop(); }

}  // namespace

void pd_db_watch_on_fatal(zvrc rc, void *) {
  if (zvrc_is_no_space(rc)) g_full = true;
  std::lock_guard<std::mutex> g(g_mtx);
  g_wake = true;
  g_cv.notify_all();
}

zvrc pd_db_watch_start() {
  {
    std::lock_guard<std::mutex> g(g_mtx);
    g_stop = false;
    g_wake = true;  // a store that failed before the start is seen at once
  }
  try {
    g_thread = std::thread([] {
      pthread_setname_np(pthread_self(), "pddbw");
      run();
    });
  } catch (const std::system_error &e) {
    return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e.code().value()));
  }
  if (!g_hooked.exchange(true)) pd_shutdown_hook_add(on_shutdown, nullptr);
  return 0;
}

void pd_db_watch_stop() {
  {
    std::lock_guard<std::mutex> g(g_mtx);
    g_stop = true;
    g_cv.notify_all();
  }
  if (g_thread.joinable()) g_thread.join();
  g_hooked = false;
}

bool pd_db_watch_has_room(const char *dir) { return free_bytes(dir) >= PD_DB_WATCH_SPACE_MIN; }

bool pd_db_disk_full() { return g_full.load(); }

bool pd_db_rc_disk_full(zvrc rc) {
  if (!rc) return false;
  return zvrc_is_no_space(rc) || g_full.load();
}

void pd_db_watch_space_hook_set(void (*fn)()) {
  g_space_hook.store(fn);
}
