// Single-thread worker (see zvstw.h). One mutex guards queue, length and flags.
// Life cycle: running -> shutting down (flag set under the mutex; no task is accepted and
// blocked producers leave with 70014) -> thread joined -> freed once every blocked producer
// has left the mutex, so none of them touches freed memory on its way out.
#include "zvstw.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zvp.h"

namespace {

struct zvstw_task {
  zvstw_task_fn fn;
  void *arg;
  zvstw_task *next;
};

}  // namespace

struct zvstw {
  zvstw_task *head;
  zvstw_task *tail;
  char *name;
  pthread_mutex_t mtx;
  pthread_cond_t cv_not_empty;  // the worker waits here
  pthread_cond_t cv_not_full;   // blocked producers wait here
  pthread_cond_t cv_left;       // shutdown waits here for blocked producers to leave
  pthread_t thread;
  uint32_t len;
  uint32_t limit;
  uint32_t blocked;  // producers inside the not-full wait
  bool block_when_full;
  bool producer_waiting;
  bool shutdown;
};

// The worker whose thread this is; lets shutdown refuse to join itself.
static thread_local struct zvstw *tl_self;

static void zvstw_destroy(struct zvstw *w) {
  pthread_cond_destroy(&w->cv_left);
  pthread_cond_destroy(&w->cv_not_full);
  pthread_cond_destroy(&w->cv_not_empty);
  pthread_mutex_destroy(&w->mtx);
  free(w->name);
  free(w);
}

static void zvstw_free_tasks(zvstw_task *t) {
  while (t) {
    zvstw_task *next = t->next;
    free(t);
    t = next;
  }
}

static void zvstw_append_lk(struct zvstw *w, zvstw_task *t) {
  if (w->tail) w->tail->next = t;
  else w->head = t;
  w->tail = t;
  w->len++;
  pthread_cond_broadcast(&w->cv_not_empty);
}

static void zvstw_wake_producers_lk(struct zvstw *w) {
  if (w->producer_waiting && (!w->limit || w->len < w->limit)) {
    w->producer_waiting = false;
    pthread_cond_broadcast(&w->cv_not_full);
  }
}

// A task for fn, returned with the worker's mutex held; on failure nothing is held.
static zvrc zvstw_task_new_locked(struct zvstw *w, zvstw_task_fn fn, void *arg, zvstw_task **out) {
  zvstw_task *t = (zvstw_task *)malloc(sizeof(*t));
  if (!t) return zvrc_report(zvrc_alloc_error());
  *t = {fn, arg, nullptr};
  int e = pthread_mutex_lock(&w->mtx);
  if (e) {
    free(t);
    return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));
  }
  *out = t;
  return 0;
}

static void *zvstw_thread(void *p) {
  struct zvstw *w = (struct zvstw *)p;
  tl_self = w;
  if (w->name) zvp_set_thread_name(w->name);
  // Locking an initialised default mutex we own cannot fail.
  (void)pthread_mutex_lock(&w->mtx);
  for (;;) {
    zvstw_task *t = w->head;
    if (!t) {
      if (w->shutdown) break;
      zvstw_wake_producers_lk(w);
      pthread_cond_wait(&w->cv_not_empty, &w->mtx);
      continue;
    }
    w->head = t->next;
    if (!w->head) w->tail = nullptr;
    w->len--;
    // Room is free as soon as the task leaves the queue, not when it ends.
    zvstw_wake_producers_lk(w);
    pthread_mutex_unlock(&w->mtx);
    zvstw_task_fn fn = t->fn;
    void *arg = t->arg;
    free(t);
    if (fn) fn(arg);
    (void)pthread_mutex_lock(&w->mtx);
  }
  pthread_mutex_unlock(&w->mtx);
  return nullptr;
}

zvrc zvstw_start(const char *thread_name, int queue_limit, bool queue_blocking, struct zvstw **out) {
  if (out) *out = nullptr;
  if (!out || queue_limit < 0 || (thread_name && strlen(thread_name) > 15)) return ZV_ERROR_INVALID_ARGS;
  struct zvstw *w = (struct zvstw *)calloc(1, sizeof(*w));
  if (!w) return zvrc_report(zvrc_alloc_error());
  if (thread_name && !(w->name = strdup(thread_name))) {
    free(w);
    return zvrc_report(zvrc_alloc_error());
  }
  w->limit = (uint32_t)queue_limit;
  w->block_when_full = queue_blocking;

  int e = pthread_mutex_init(&w->mtx, nullptr);
  int inited = 0;  // condition variables initialised so far
  if (!e) {
    pthread_cond_t *cvs[] = {&w->cv_not_empty, &w->cv_not_full, &w->cv_left};
    for (pthread_cond_t *cv : cvs) {
      if ((e = pthread_cond_init(cv, nullptr))) break;
      inited++;
    }
    if (!e) e = pthread_create(&w->thread, nullptr, zvstw_thread, w);
    if (e) {
      if (inited > 2) pthread_cond_destroy(&w->cv_left);
      if (inited > 1) pthread_cond_destroy(&w->cv_not_full);
      if (inited > 0) pthread_cond_destroy(&w->cv_not_empty);
      pthread_mutex_destroy(&w->mtx);
    }
  }
  if (e) {
    free(w->name);
    free(w);
    return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));
  }
  *out = w;
  return 0;
}

zvrc zvstw_schedule(struct zvstw *w, zvstw_task_fn fn, void *arg) {
  if (!w || !fn) return ZV_ERROR_INVALID_ARGS;
  zvstw_task *t;
  zvrc rc = zvstw_task_new_locked(w, fn, arg, &t);
  if (rc) return rc;
  if (w->shutdown) {
    rc = ZV_ERROR_INVALID_STATE;
  } else if (w->limit && w->len >= w->limit) {
    if (!w->block_when_full) {
      rc = ZV_ERROR_OVERFLOW;
    } else {
      w->blocked++;
      while (!w->shutdown && w->len >= w->limit) {
        w->producer_waiting = true;
        pthread_cond_wait(&w->cv_not_full, &w->mtx);
      }
      w->blocked--;
      if (w->shutdown) {
        rc = ZV_ERROR_INVALID_STATE;
        // Signalled under the mutex: shutdown frees the worker only after we unlock.
        if (!w->blocked) pthread_cond_signal(&w->cv_left);
      }
    }
  }
  if (!rc) {
    zvstw_append_lk(w, t);
    t = nullptr;
  }
  pthread_mutex_unlock(&w->mtx);
  free(t);
  return rc;
}

zvrc zvstw_schedule_if_idle(struct zvstw *w, zvstw_task_fn fn, void *arg, bool *out_scheduled) {
  if (out_scheduled) *out_scheduled = false;
  if (!w || !fn || !out_scheduled) return ZV_ERROR_INVALID_ARGS;
  zvstw_task *t;
  zvrc rc = zvstw_task_new_locked(w, fn, arg, &t);
  if (rc) return rc;
  if (w->shutdown) {
    rc = ZV_ERROR_INVALID_STATE;
  } else if (!w->len) {
    zvstw_append_lk(w, t);
    t = nullptr;
    *out_scheduled = true;
  }
  pthread_mutex_unlock(&w->mtx);
  free(t);
  return rc;
}

uint32_t zvstw_queue_size(struct zvstw *w) {
  if (!w || pthread_mutex_lock(&w->mtx)) return 0;
  uint32_t n = w->len;
  pthread_mutex_unlock(&w->mtx);
  return n;
}

zvrc zvstw_shutdown(struct zvstw **wp, bool wait) {
  if (!wp || !*wp) return 0;
  struct zvstw *w = *wp;
  int e = pthread_mutex_lock(&w->mtx);
  if (e) return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));
  if (w->shutdown) {
    pthread_mutex_unlock(&w->mtx);
    return 0;
  }
  if (tl_self == w) {
    pthread_mutex_unlock(&w->mtx);
    ZVL_ERROR(0, "zvstw | Thread zvstw_shutdown() from self thread: %lu", (unsigned long)pthread_self());
    return ZV_ERROR_ASSERTION;
  }
  zvstw_task *dropped = nullptr;
  if (!wait) {
    dropped = w->head;
    w->head = w->tail = nullptr;
    w->len = 0;
  }
  w->shutdown = true;
  pthread_cond_broadcast(&w->cv_not_empty);
  if (w->block_when_full) pthread_cond_broadcast(&w->cv_not_full);
  pthread_mutex_unlock(&w->mtx);
  zvstw_free_tasks(dropped);

  e = pthread_join(w->thread, nullptr);
  // The thread may still run: leak the worker rather than free it under its feet.
  if (e) return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));

  (void)pthread_mutex_lock(&w->mtx);
  while (w->blocked) pthread_cond_wait(&w->cv_left, &w->mtx);
  pthread_mutex_unlock(&w->mtx);

  zvstw_destroy(w);
  *wp = nullptr;
  return 0;
}
