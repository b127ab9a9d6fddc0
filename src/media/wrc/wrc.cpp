// Media worker processes: start on demand (this executable in mode "w", or [worker] program),
// the choice of worker for a new router by load score, idle stops, exits, and the stop of one
// worker or of all at shutdown. A worker is starting (linked, spawned) -> running (pipe slots
// registered) -> shutting down (a stop, a failed registration, a closed channel, a hang or its
// exit; no way back) -> freed (no references: one for the process, one per send in progress).
// A stop sends SIGINT and, through the killer thread "wrc_kill", SIGKILL 10 s later if the
// process still lives (a hung worker gets SIGKILL at once); the thread needs no poller loop,
// so it also works after the server's loop has ended.
// The workers' pipes (channel and output) and the reply-timeout tick are served by the module's
// own poller ("wrc_poll" loop, 2 pool threads), started by wrc_init and stopped last by
// wrc_quiesce: the server's poller threads wait for replies, so they must never be the ones
// that read them.
// Threads: acquire/stop on the callers' threads; output, exit and slot disposal on the process
// layer's and the module poller's threads; the fork callback on the spawning thread and in the
// child.
#include "media/wrc/wrc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kul.h"
#include "media/wrc/wrc_int.h"
#include "rv_poller.h"
#include "rv_proc.h"
#include "utils/pd_log.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvstw.h"
#include "zvxstr.h"

wrc_state g_wrc;

namespace {

// --- Killer thread: SIGKILL for stopped workers that outlive their grace ------------------

struct kill_entry {
  pid_t pid;
  int signal;  // SIGINT: a stop that waited for a grace; SIGKILL follows it
  std::chrono::steady_clock::time_point due;
};

std::mutex g_kill_mtx;
std::condition_variable g_kill_cv;
std::vector<kill_entry> g_kill_list;  // under g_kill_mtx
bool g_kill_stop = false;
std::thread g_kill_thread;
std::atomic<uint32_t> g_kill_delay_ms{10000};

void kill_later_lk(pid_t pid, int signal, uint32_t ms) {
  try {
    g_kill_list.push_back({pid, signal, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)});
  } catch (...) {
    ZVL_ERROR(ZV_ERROR_ALLOC, "WRC[%d] cannot schedule the signal %d", pid, signal);
    return;
  }
  g_kill_cv.notify_all();
}

void kill_thread_run() {
  zvp_set_thread_name("wrc_kill");
  std::unique_lock lk(g_kill_mtx);
  while (!g_kill_stop) {
    if (g_kill_list.empty()) {
      g_kill_cv.wait(lk);
      continue;
    }
    auto first = g_kill_list.begin();
    for (auto it = g_kill_list.begin(); it != g_kill_list.end(); ++it)
      if (it->due < first->due) first = it;
    if (std::chrono::steady_clock::now() < first->due) {
      auto due = first->due;  // the list may grow (and move) while we wait
      g_kill_cv.wait_until(lk, due);
      continue;
    }
    kill_entry e = *first;
    g_kill_list.erase(first);
    lk.unlock();
    // Only a registered child that has not exited is signalled.
    bool alive = rv_proc_kill(e.pid, 0) == 0;
    if (alive && e.signal == SIGKILL) ZVL_WARN(0, "Last killing attempt, pid: %d, signal: %d", e.pid, SIGKILL);
    if (alive) (void)rv_proc_kill(e.pid, e.signal);
    lk.lock();
    if (alive && e.signal != SIGKILL) kill_later_lk(e.pid, SIGKILL, g_kill_delay_ms.load());
  }
  g_kill_list.clear();
}

// SIGINT after grace_ms (0: now), SIGKILL the kill delay after it, and the pending requests
// fail now. Module mutex not held.
void stop_pid(int32_t pid, zvrc rc, uint32_t grace_ms = 0) {
  if (pid <= 0) return;
  if (!grace_ms) (void)rv_proc_kill(pid, SIGINT);  // ESRCH: it has exited already
  {
    std::lock_guard lk(g_kill_mtx);
    if (grace_ms)
      kill_later_lk(pid, SIGINT, grace_ms);
    else
      kill_later_lk(pid, SIGKILL, g_kill_delay_ms.load());
  }
  wrc_pending_fail(pid, rc);
}

// --- Records ------------------------------------------------------------------------------

void fd_close(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void worker_free_lk(wrc_worker *w) {
  for (wrc_worker **p = &g_wrc.workers; *p; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      g_wrc.count.fetch_sub(1);
      wrc_gauge_moved();
      break;
    }
  }
  for (int *fd : {&w->cmd[0], &w->cmd[1], &w->reply[0], &w->reply[1], &w->pay[0], &w->pay[1], &w->notif[0],
                  &w->notif[1]})
    fd_close(fd);
  zvxstr_destroy(w->cmd_out);
  zvxstr_destroy(w->reply_in);
  zvxstr_destroy(w->pay_out);
  zvxstr_destroy(w->notif_in);
  kul_destroy(&w->held);
  pthread_mutex_destroy(&w->mtx);
  zvpool *pool = w->pool;
  w->~wrc_worker();
  zvpool_destroy(pool);
}

// Removes white space around a pooled argument in place; null stays null.
const char *arg_trim(char *a) {
  if (!a) return nullptr;
  while (*a == ' ' || *a == '\t' || *a == '\r' || *a == '\n') ++a;
  size_t n = strlen(a);
  while (n && (a[n - 1] == ' ' || a[n - 1] == '\t' || a[n - 1] == '\r' || a[n - 1] == '\n')) a[--n] = '\0';
  return a;
}

// The argument vector after the program (null-terminated, in the pool); null when out of memory.
const char **args_build(zvpool *pool, const wrc_config *env, bool own) {
  size_t tags = 0;
  for (char **t = env->worker_log_tags; t && *t; ++t) ++tags;
  const char **v = (const char **)zvpool_calloc((tags + 8) * sizeof(char *), pool);
  if (!v) return nullptr;
  size_t k = 0;
  if (own) v[k++] = "w";
  for (size_t i = 0; i < tags; ++i)
    if (!(v[k++] = arg_trim(zvpool_printf(pool, "--logTags=%s", env->worker_log_tags[i])))) return nullptr;
  if (env->worker_log_level && !(v[k++] = arg_trim(zvpool_printf(pool, "--logLevel=%s", env->worker_log_level)))) return nullptr;
  if (env->rtc_port_min && !(v[k++] = arg_trim(zvpool_printf(pool, "--rtcMinPort=%d", env->rtc_port_min)))) return nullptr;
  if (env->rtc_port_max && !(v[k++] = arg_trim(zvpool_printf(pool, "--rtcMaxPort=%d", env->rtc_port_max)))) return nullptr;
  if (env->dtls_cert_file && !(v[k++] = arg_trim(zvpool_printf(pool, "--dtlsCertificateFile=%s", env->dtls_cert_file))))
    return nullptr;
  if (env->dtls_cert_key_file && !(v[k++] = arg_trim(zvpool_printf(pool, "--dtlsPrivateKeyFile=%s", env->dtls_cert_key_file))))
    return nullptr;
  return v;
}

// --- Process callbacks --------------------------------------------------------------------

void log_output(rv_proc_ctx *ctx, const char *text, size_t len) {
  while (len && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  if (len) ZVL_INFO("WRC[%d]: %.*s", ctx->pid, (int)len, text);
}

void on_stdout(rv_proc_ctx *ctx, const char *text, size_t len) {
  if (wrc_config_get()->log_verbose) log_output(ctx, text, len);
}

void on_stderr(rv_proc_ctx *ctx, const char *text, size_t len) {
  log_output(ctx, text, len);
}

void on_exit(rv_proc_ctx *ctx) {
  wrc_worker *w = (wrc_worker *)ctx->user_data;
  int code = WIFEXITED(ctx->wstatus) ? WEXITSTATUS(ctx->wstatus) : -1;
  // A signal other than the stop's is a crash or a kill (the kernel's out-of-memory killer,
  // a hung worker's): the one line of it an operator acts on.
  int sig = WIFSIGNALED(ctx->wstatus) ? WTERMSIG(ctx->wstatus) : 0;
  if (sig && sig != SIGINT)
    ZVL_ERROR(PD_ERROR_WORKER_EXIT, "WRC[%d] exited, code: -1, killed by signal %d (%s)",
              ctx->pid, sig, strsignal(sig));
  else
    ZVL_INFO("WRC[%d] exited, code: %d", ctx->pid, code);
  if (!w->running.load())
    ZVL_ERROR(PD_ERROR_WORKER_EXIT,
              "WRC[%d] exited before it was running, code: %d; check the [worker], [rtc] and [dtls] settings",
              ctx->pid, code);
  w->shutting_down.store(true);
  wrc_pending_fail(ctx->pid, PD_ERROR_WORKER_EXIT);
  zvrc rc = wrc_event_post(WRC_EVT_WORKER_SHUTDOWN, ctx->pid, nullptr);
  if (rc) ZVL_ERROR(rc, "WRC[%d] cannot post the worker's shutdown", ctx->pid);
  wrc_lock();
  wrc_worker_unref_lk(w);
  wrc_unlock();
}

// The record's field holding the slot's descriptor.
int *slot_field(wrc_worker *w, int fd) {
  for (int *f : {&w->cmd[1], &w->reply[0], &w->pay[1], &w->notif[0]})
    if (*f == fd) return f;
  return nullptr;
}

// A worker usually closes its channel because it is exiting: it gets this long to do so (and
// to report its own exit status) before the stop's SIGINT. Its requests have failed already,
// so waiting costs nothing, and a loaded machine can take seconds between the close and the exit.
constexpr uint32_t k_channel_grace_ms = 3000;

void on_fd_dispose(rv_poller_slot *slot) {
  wrc_worker *w = (wrc_worker *)slot->user_data;
  int32_t pid;
  pthread_mutex_lock(&w->mtx);
  if (int *f = slot_field(w, slot->fd)) *f = -1;
  pthread_mutex_unlock(&w->mtx);
  wrc_lock();
  pid = w->pid;
  wrc_unlock();
  // A channel that closes under a running worker leaves it deaf or mute: stop it, so that its
  // requests fail now instead of waiting for a reply that cannot come.
  // When the poller loop ends it closes every slot; the shutdown stops the workers then.
  if (!w->shutting_down.load() && rv_poller_alive(slot->poller)) {
    zvrc fault = w->fault.load();
    if (fault)
      ZVL_ERROR(fault, "WRC[%d] channel closed after a protocol fault; stopping the worker", pid);
    else
      ZVL_WARN(0, "WRC[%d] channel closed; stopping the worker", pid);
    wrc_worker_stop(w, fault ? fault : (zvrc)PD_ERROR_WORKER_EXIT, k_channel_grace_ms);
  }
  rv_proc_unref(pid);
}

// In the child: async-signal-safe calls only. The four ends are first lifted above 6, so no
// dup2 onto 3-6 can overwrite an end that is still to be moved.
void child_fds(wrc_worker *w) {
  const int src[4] = {w->cmd[0], w->reply[1], w->pay[0], w->notif[1]};
  int lifted[4];
  for (int i = 0; i < 4; ++i)
    if ((lifted[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 7)) < 0) _exit(127);
  for (int i = 0; i < 4; ++i) {
    while (dup2(lifted[i], 3 + i) < 0) {
      if (errno != EINTR) _exit(127);
    }
  }
  for (int fd : lifted) close(fd);
  for (int fd : {w->cmd[0], w->cmd[1], w->reply[0], w->reply[1], w->pay[0], w->pay[1], w->notif[0], w->notif[1]})
    if (fd > 6) close(fd);
}

zvrc slot_add(wrc_worker *w, int fd, bool reader, int64_t (*on_ready)(rv_poller_slot *, uint32_t), int *field) {
  rv_poller_slot t{};
  t.fd = fd;
  t.user_data = w;
  t.on_ready = on_ready;
  t.on_dispose = on_fd_dispose;
  t.events = reader ? (uint32_t)EPOLLIN : 0u;
  t.events_mod = EPOLLET;
  t.poller = g_wrc.poller;
  rv_proc_ref(w->pid);
  zvrc rc = rv_poller_add(&t);
  if (rc) {
    if ((uint32_t)rc == ZV_ERROR_IO_ERRNO) {  // the poller closed it
      pthread_mutex_lock(&w->mtx);
      *field = -1;
      pthread_mutex_unlock(&w->mtx);
    }
    rv_proc_unref(w->pid);
  }
  return rc;
}

void on_fork(rv_proc_ctx *ctx, pid_t pid) {
  wrc_worker *w = (wrc_worker *)ctx->user_data;
  if (pid == 0) {
    child_fds(w);
    return;
  }
  wrc_lock();
  w->pid = pid;
  wrc_unlock();
  fd_close(&w->cmd[0]);
  fd_close(&w->reply[1]);
  fd_close(&w->pay[0]);
  fd_close(&w->notif[1]);
  zvrc rc = slot_add(w, w->reply[0], true, wrc_worker_on_channel_read, &w->reply[0]);
  if (!rc) rc = slot_add(w, w->notif[0], true, wrc_worker_on_payload_read, &w->notif[0]);
  if (!rc) rc = slot_add(w, w->cmd[1], false, wrc_worker_on_command_writable, &w->cmd[1]);
  if (!rc) rc = slot_add(w, w->pay[1], false, wrc_worker_on_payload_writable, &w->pay[1]);
  if (rc) {
    ZVL_ERROR(rc, "WRC[%d] cannot register the worker's channel", pid);
    wrc_worker_stop(w, PD_ERROR_WORKER_EXIT, 0);
  }
}

// Starts a worker process; *out its pid.
zvrc worker_start(int32_t *out) {
  const wrc_config *env = wrc_config_get();
  *out = -1;
  zvpool *pool = zvpool_create(1024);
  void *mem = pool ? zvpool_calloc(sizeof(wrc_worker), pool) : nullptr;
  if (!mem) {
    zvrc rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    zvpool_destroy(pool);
    return rc;
  }
  wrc_worker *w = new (mem) wrc_worker{};
  w->pool = pool;
  w->pid = -1;
  for (int *f : {&w->cmd[0], &w->cmd[1], &w->reply[0], &w->reply[1], &w->pay[0], &w->pay[1], &w->notif[0],
                 &w->notif[1]})
    *f = -1;
  w->reply_len = w->notif_len = -1;
  w->refs = 2;  // the process, and this call until the spawn has returned
  w->started = pd_mono_ms();
  pthread_mutex_init(&w->mtx, nullptr);

  bool own = !env->worker_program;
  const char *program = own ? env->exe_path : env->worker_program;
  const char **args = args_build(pool, env, own);
  static const char *const k_external_env[] = {"MEDIASOUP_VERSION=3.9.9", nullptr};
  zvrc rc = args && program ? 0 : zvrc_alloc_error();
  for (int *p : {w->cmd, w->reply, w->pay, w->notif}) {
    if (!rc && pipe2(p, O_CLOEXEC) != 0) rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  }
  for (int fd : {w->cmd[1], w->reply[0], w->pay[1], w->notif[0]}) {
    if (!rc) rc = wrc_fd_nonblock_set(fd);
  }
  wrc_lock();
  w->next = g_wrc.workers;
  g_wrc.workers = w;
  g_wrc.count.fetch_add(1);
  wrc_gauge_moved();
  wrc_unlock();

  pid_t pid = -1;
  if (!rc) {
    rv_proc_spec spec{};
    spec.poller = g_wrc.poller;  // its output too: a full stderr pipe would stall its replies
    spec.path = program;
    spec.args = args;
    spec.env = own ? nullptr : (const char **)k_external_env;
    spec.user_data = w;
    spec.on_stdout = on_stdout;
    spec.on_stderr = on_stderr;
    spec.on_exit = on_exit;
    spec.on_fork = on_fork;
    if (env->log_verbose) pd_log_spawn("WRC Worker spawn", &spec);
    rc = rv_proc_spawn(&spec, &pid);
  }
  wrc_lock();
  if (rc) {
    w->shutting_down.store(true);
    wrc_worker_unref_lk(w);  // the process that did not start
  } else {
    *out = pid;
  }
  wrc_worker_unref_lk(w);
  wrc_unlock();
  return rc;
}

}  // namespace

namespace {

thread_local int t_lock_depth;    // this thread's holds of the recursive module mutex
thread_local bool t_gauge_moved;  // this thread moved the count since it last reported

// Module mutex not held. The newest count is read under gauge_mtx, so the last report queued
// carries the last change, whichever thread made it.
void gauge_report() {
  if (!t_gauge_moved) return;
  t_gauge_moved = false;
  std::lock_guard lk(g_wrc.gauge_mtx);
  int64_t v = g_wrc.count.load();
  if (v == g_wrc.gauge_sent) return;
  auto set = wrc_config_get()->gauge_set;
  zvrc rc = set ? set(WRC_GAUGE_WORKERS, v) : 0;
  if (rc)
    ZVL_ERROR(rc, "WRC worker gauge not set to %lld", (long long)v);
  else
    g_wrc.gauge_sent = v;
}

}  // namespace

void wrc_gauge_moved() {
  t_gauge_moved = true;
}

void wrc_lock() {
  pthread_mutex_lock(&g_wrc.mtx);
  ++t_lock_depth;
}

void wrc_unlock() {
  --t_lock_depth;
  pthread_mutex_unlock(&g_wrc.mtx);
  if (!t_lock_depth) gauge_report();
}

wrc_worker *wrc_worker_find_lk(int32_t pid) {
  if (pid <= 0) return nullptr;
  for (wrc_worker *w = g_wrc.workers; w; w = w->next)
    if (w->pid == pid) return w;
  return nullptr;
}

void wrc_worker_unref_lk(wrc_worker *w) {
  if (--w->refs == 0) worker_free_lk(w);
}

int32_t wrc_command_timeout_sec() {
  int32_t t = wrc_config_get()->worker_command_timeout_sec;
  return t > 0 ? t : WRC_COMMAND_TIMEOUT_DEFAULT_SEC;
}

void wrc_worker_stop(wrc_worker *w, zvrc rc, uint32_t grace_ms) {
  wrc_lock();
  bool was = w->shutting_down.exchange(true);
  int32_t pid = w->pid;
  wrc_unlock();
  if (!was) stop_pid(pid, rc, grace_ms);
}

void wrc_worker_hung(int32_t pid, uint64_t silent_ms) {
  wrc_lock();
  wrc_worker *w = wrc_worker_find_lk(pid);
  bool stop = w && !w->shutting_down.exchange(true);
  wrc_unlock();
  if (!stop) return;
  ZVL_ERROR(PD_ERROR_WORKER_COMMAND_TIMEOUT, "WRC[%d] answered no request for %llu ms; killing it as hung", pid,
            (unsigned long long)silent_ms);
  (void)rv_proc_kill(pid, SIGKILL);  // ESRCH: it has exited meanwhile
  wrc_pending_timeout(pid);
}

int32_t wrc_worker_count() {
  return g_wrc.count.load();
}

void wrc_kill_delay_set(uint32_t ms) {
  g_kill_delay_ms.store(ms);
}

zvrc wrc_fd_nonblock_set(int fd) {
  int fl;
  do fl = fcntl(fd, F_GETFL);
  while (fl < 0 && errno == EINTR);
  if (fl < 0) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  int r;
  do r = fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  while (r < 0 && errno == EINTR);
  return r < 0 ? zvrc_with_errno(ZV_ERROR_ERRNO, errno) : 0;
}

zvrc wrc_worker_acquire(int32_t *out) {
  *out = -1;
  uint64_t now = pd_mono_ms();
  int32_t chosen = -1;
  int32_t lowest = 0;
  int32_t live = 0;
  wrc_lock();
  for (wrc_worker *w = g_wrc.workers; w; w = w->next) {
    if (w->shutting_down.load() || w->pid <= 0) continue;
    ++live;
    if (chosen < 0 || w->load < lowest) {
      chosen = w->pid;
      lowest = w->load;
    }
  }
  if (live > 0 && (lowest <= 0 || live >= wrc_config_get()->max_workers)) {
    std::vector<int32_t> idle;
    uint64_t limit = (uint64_t)wrc_config_get()->worker_idle_timeout_sec * 1000;
    for (wrc_worker *w = g_wrc.workers; w; w = w->next) {
      if (w->pid == chosen || w->shutting_down.load() || w->pid <= 0) continue;
      if (w->load <= 0 && w->last_idle && now - w->last_idle >= limit) {
        w->shutting_down.store(true);
        try {
          idle.push_back(w->pid);
        } catch (...) {
          w->shutting_down.store(false);  // stopped another time
        }
      }
    }
    wrc_unlock();
    for (int32_t pid : idle) {
      ZVL_INFO("Shutting down idle worker: %u", (unsigned)pid);
      stop_pid(pid, PD_ERROR_WORKER_EXIT);
    }
    *out = chosen;
    return 0;
  }
  wrc_unlock();
  int32_t pid = -1;
  zvrc rc = worker_start(&pid);
  if (!rc) {
    *out = pid;
    return 0;
  }
  ZVL_ERROR(rc, "WRC cannot start a media worker");
  if (chosen < 0) return ZV_ERROR_FAIL;
  *out = chosen;
  return 0;
}

void wrc_worker_shutdown(int32_t worker_id) {
  wrc_lock();
  wrc_worker *w = wrc_worker_find_lk(worker_id);
  bool stop = w && !w->shutting_down.exchange(true);
  wrc_unlock();
  if (stop) stop_pid(worker_id, PD_ERROR_WORKER_EXIT);
}

void wrc_workers_kill() {
  if (!g_wrc.ready) return;
  g_wrc.shutdown.store(true);
  std::vector<int32_t> pids;
  wrc_lock();
  for (wrc_worker *w = g_wrc.workers; w; w = w->next) {
    w->shutting_down.store(true);
    if (w->pid > 0) {
      try {
        pids.push_back(w->pid);
      } catch (...) {
        ZVL_ERROR(ZV_ERROR_ALLOC, "WRC[%d] not stopped", w->pid);
      }
    }
  }
  wrc_unlock();
  for (int32_t pid : pids) stop_pid(pid, PD_ERROR_WORKER_EXIT);
}

void wrc_worker_load_adjust(int32_t worker_id, int32_t delta) {
  int32_t before = 0, after = 0;
  bool found = false;
  wrc_lock();
  wrc_worker *w = wrc_worker_find_lk(worker_id);
  if (w && !w->shutting_down.load()) {
    found = true;
    before = w->load;
    after = w->load += delta;
    if (after <= 0) w->last_idle = pd_mono_ms();
  }
  wrc_unlock();
  if (found && wrc_config_get()->log_verbose)
    ZVL_INFO("Adjust worker load score: %u %d => %d", (unsigned)worker_id, before, after);
}

namespace {

constexpr int k_poll_threads = 2;

void *poll_run(void *) {
  zvp_set_thread_name("wrc_poll");
  rv_poller_poll(g_wrc.poller);
  return nullptr;
}

// The module poller with its tick, its loop running; 0 or the first failure (nothing left).
zvrc poller_start() {
  zvrc rc = rv_poller_create(k_poll_threads, 8, &g_wrc.poller);
  if (rc) return rc;
  if (!(rc = wrc_timeout_start())) {
    int err = pthread_create(&g_wrc.poll_thread, nullptr, poll_run, nullptr);
    if (!err) {
      g_wrc.polling = true;
      return 0;
    }
    rc = zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, err);
  }
  rv_poller_destroy(&g_wrc.poller);
  return rc;
}

// Ends the loop and frees the poller; the slots still open are disposed (their workers are
// stopped or gone by now).
void poller_stop() {
  if (g_wrc.polling) {
    rv_poller_shutdown_request(g_wrc.poller);
    pthread_join(g_wrc.poll_thread, nullptr);
    g_wrc.polling = false;
  }
  rv_poller_destroy(&g_wrc.poller);
}

}  // namespace

const char *wrc_ecode_explain(locale_t, uint32_t code) {
  switch (code) {
#define WRC_X(c, name, text) \
  case c: return text;
    WRC_ERROR_LIST(WRC_X)
#undef WRC_X
    default: return nullptr;
  }
}

const wrc_config *wrc_config_get() {
  static const wrc_config k_none{};
  const wrc_config *c = g_wrc.cfg.load();
  return c ? c : &k_none;
}

zvrc wrc_init(const wrc_config *cfg) {
  if (g_wrc.ready) return ZV_ERROR_INVALID_STATE;
  if (!cfg) return ZV_ERROR_INVALID_ARGS;
  static bool explainer_added = false;
  if (!explainer_added) {
    if (zvrc rc = zvlog_add_explainer(wrc_ecode_explain)) return rc;
    explainer_added = true;
  }
  g_wrc.cfg = cfg;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_wrc.mtx, &attr);
  pthread_mutexattr_destroy(&attr);
  g_wrc.shutdown.store(false);
  g_wrc.pending_head = g_wrc.pending_tail = nullptr;
  g_wrc.handlers = nullptr;
  g_wrc.handlers_len = g_wrc.handlers_cap = 0;
  {
    std::lock_guard lk(g_wrc.gauge_mtx);
    g_wrc.gauge_sent = 0;  // the gauges start at 0 with the server
  }
  zvrc rc = zvstw_start("wrc_stw", 10000, false, &g_wrc.stw);
  if (rc) {
    g_wrc.cfg = nullptr;
    pthread_mutex_destroy(&g_wrc.mtx);
    return rc;
  }
  if ((rc = poller_start())) {  // reported by the caller
    (void)zvstw_shutdown(&g_wrc.stw, false);
    g_wrc.cfg = nullptr;
    pthread_mutex_destroy(&g_wrc.mtx);
    return rc;
  }
  {
    std::lock_guard lk(g_kill_mtx);
    g_kill_stop = false;
  }
  try {
    g_kill_thread = std::thread(kill_thread_run);
  } catch (...) {
    poller_stop();
    (void)zvstw_shutdown(&g_wrc.stw, false);  // nothing was queued yet
    g_wrc.cfg = nullptr;
    pthread_mutex_destroy(&g_wrc.mtx);
    return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, EAGAIN);
  }
  g_wrc.ready = true;
  return 0;
}

namespace {

struct drain_mark {
  std::mutex mtx;
  std::condition_variable cv;
  bool ran = false;
  bool more = false;
};

void drain_mark_run(void *arg) {
  auto *m = (drain_mark *)arg;
  std::lock_guard lk(m->mtx);
  m->more = zvstw_queue_size(g_wrc.stw) > 0;
  m->ran = true;
  m->cv.notify_all();
}

// Runs the queue empty, also what its tasks post meanwhile (a worker's shutdown closes its
// routers by more events), which a stopping executor would refuse.
void events_drain() {
  for (;;) {
    drain_mark m;
    if (!g_wrc.stw || zvstw_schedule(g_wrc.stw, drain_mark_run, &m)) return;
    std::unique_lock lk(m.mtx);
    m.cv.wait(lk, [&] { return m.ran; });
    if (!m.more) return;
  }
}

}  // namespace

void wrc_quiesce() {
  if (!g_wrc.ready) return;
  events_drain();
  zvrc rc = zvstw_shutdown(&g_wrc.stw, true);
  if (rc) ZVL_ERROR(rc, "WRC event thread shutdown failed");
  // Last: the event handlers drained above may still have sent to a worker. Requests are
  // refused from here on (the flag), before the poller they would be queued on goes.
  g_wrc.shutdown.store(true);
  poller_stop();
  wrc_pending_drop();
  {
    std::lock_guard lk(g_kill_mtx);
    g_kill_stop = true;
    g_kill_cv.notify_all();
  }
  if (g_kill_thread.joinable()) g_kill_thread.join();
}

void wrc_dispose() {
  if (!g_wrc.ready) return;
  wrc_quiesce();
  wrc_lock();
  free(g_wrc.handlers);
  g_wrc.handlers = nullptr;
  g_wrc.handlers_len = g_wrc.handlers_cap = 0;
  g_wrc.resolver = nullptr;
  wrc_unlock();
  g_wrc.ready = false;
  g_wrc.cfg = nullptr;
  pthread_mutex_destroy(&g_wrc.mtx);
}
