// Private to src/media/wrc: the module state, the worker record and the functions the module's
// files share. Never included from outside this folder (tests aside).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "media/wrc/wrc.h"

struct KUL;
struct rv_proc_ctx;
struct rv_poller;
struct rv_poller_slot;
struct zvpool;
struct zvstw;
struct zvxstr;

// One worker process. Lives in its own pool; freed when refs reaches 0 (module mutex).
// Pipes: [0] read end, [1] write end; the server keeps cmd[1], reply[0], pay[1], notif[0].
struct wrc_worker {
  int32_t pid;  // -1 until forked
  int cmd[2];
  int reply[2];
  int pay[2];
  int notif[2];
  zvpool *pool;
  zvxstr *cmd_out;   // under mtx; created on first use
  zvxstr *reply_in;  // the reply slot's reader only
  int64_t reply_len;
  zvxstr *pay_out;  // under mtx
  zvxstr *notif_in;
  int64_t notif_len;
  KUL *held;  // the JSON half of a payload notification (under mtx)
  pthread_mutex_t mtx;
  wrc_worker *next;
  uint64_t last_idle;  // monotonic ms; 0: never idle
  uint64_t started;    // monotonic ms
  int32_t refs;        // module mutex
  int32_t load;        // module mutex
  std::atomic<bool> shutting_down;
  std::atomic<bool> running;  // announced "running"
  // Why the channel closed (PD_ERROR_WORKER_COMM: an over-limit frame), 0: no fault.
  std::atomic<zvrc> fault;
  // Requests queued and not answered yet, and when the worker was last heard from while it
  // owed one (its last reply, or the request that made it owe): a worker that owes a reply
  // and stays silent for about the command timeout (less the probe's wait and two ticks) is
  // hung.
  std::atomic<int32_t> unanswered;
  std::atomic<uint64_t> heard;  // monotonic ms
};

struct wrc_handler {
  uint32_t id;
  wrc_event_handler_fn fn;
  void *user_data;
};

struct wrc_state {
  // wrc_init's, borrowed; null outside init..dispose. Atomic: a late child exit reports its
  // gauge from the process waiter's thread while the dispose clears it.
  std::atomic<const wrc_config *> cfg;
  std::atomic<bool> shutdown;
  bool ready;
  // The workers' pipes, their output and the reply-timeout tick live on this poller of the
  // module's own, never on the server's: a handler that waits on a server poller thread for a
  // reply must not be what keeps the reply from being read.
  rv_poller *poller;
  pthread_t poll_thread;
  bool polling;  // poll_thread runs the loop
  pthread_mutex_t mtx;  // recursive
  wrc_worker *workers;  // newest first
  std::atomic<int32_t> count;
  // The worker gauge: the thread that moves count reports it once it has left the module
  // mutex for good. gauge_mtx only orders the reports (never taken with mtx held).
  std::mutex gauge_mtx;
  int64_t gauge_sent;  // under gauge_mtx
  zvstw *stw;
  wrc_msg *pending_head;
  wrc_msg *pending_tail;
  std::atomic<uint32_t> counter;
  wrc_handler *handlers;
  uint32_t handlers_len;
  uint32_t handlers_cap;
  std::atomic<int32_t (*)(const char *uuid)> resolver;
};

extern wrc_state g_wrc;

// Module mutex helpers (recursive). The outermost unlock reports the worker gauge when this
// thread moved the count (wrc_gauge_moved, under the mutex).
void wrc_lock();
void wrc_unlock();
void wrc_gauge_moved();

// wrc.cpp
// The worker with this pid, or null; module mutex held.
wrc_worker *wrc_worker_find_lk(int32_t pid);
// Drops a reference; the last one frees the record. Module mutex held.
void wrc_worker_unref_lk(wrc_worker *w);
// The effective reply timeout in seconds.
int32_t wrc_command_timeout_sec();
// Stops w when it is not stopping yet: its pending requests fail with rc now, SIGINT follows
// after grace_ms (0: at once) and SIGKILL the kill delay later. Any thread.
void wrc_worker_stop(wrc_worker *w, zvrc rc, uint32_t grace_ms);
// Kills a hung worker at once (SIGKILL: a stopped process takes no SIGINT) and fails its
// pending requests with the reply timeout; its exit then closes its routers as a crash does. Module mutex not held.
void wrc_worker_hung(int32_t pid, uint64_t silent_ms);

// wrc_channel.cpp
// Poller callbacks of a worker's four pipes (user data: the record).
int64_t wrc_worker_on_channel_read(rv_poller_slot *slot, uint32_t events);
int64_t wrc_worker_on_payload_read(rv_poller_slot *slot, uint32_t events);
int64_t wrc_worker_on_command_writable(rv_poller_slot *slot, uint32_t events);
int64_t wrc_worker_on_payload_writable(rv_poller_slot *slot, uint32_t events);
// Takes every pending request of worker_id (all with -1) off the list and completes each
// with rc, after the module mutex is released. Any thread, module mutex not held.
void wrc_pending_fail(int32_t worker_id, zvrc rc);
// Completes m once with rc and reply (taken; destroyed when m was completed already).
void wrc_msg_complete(wrc_msg *m, zvrc rc, KUL *reply);
// Adds a reference to m.
void wrc_msg_ref(wrc_msg *m);
// Takes every pending request of worker_id off the list and fails each with the reply timeout
// (logged). Module mutex not held.
void wrc_pending_timeout(int32_t worker_id);
// The reply-timeout pass: requests past the command timeout fail; a worker that owes a reply
// and has said nothing for so long that it would pass the command timeout before the next
// look is killed as hung; a quiet worker that owes nothing is asked something cheap (its
// resource usage), so that a frozen one owes a reply and is found within the timeout.
void wrc_timeout_check();
// The tick of the reply-timeout pass, ms.
#define WRC_TICK_MS 100
// Registers the module poller's tick (every WRC_TICK_MS: the reply-timeout pass), which also keeps
// its loop alive while no worker runs. 0 or the code of timerfd or rv_poller_add.
[[nodiscard]] zvrc wrc_timeout_start();
// Frees every pending request without completing it (disposal).
void wrc_pending_drop();

// wrc_event.cpp
// Delivers one event on "wrc_stw".
void wrc_event_dispatch_task(void *event);
