// Thread pool (see zvtp.h). One mutex and one condition guard the shared queue.
// Life cycle: running -> shutting down (flag set under the mutex, no task accepted) ->
// every started thread joined -> freed. Producers never wait inside the pool, so nobody
// but the pool's own threads can still be inside the mutex once they are joined.
#include "zvtp.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvp.h"

namespace {

struct zvtp_task {
  zvtp_task_fn fn;
  void *arg;
  zvtp_task *next;
};

struct zvtp_slot {
  struct zvtp *tp;
  pthread_t tid;
  int index;
  bool started;  // false: the thread could not be created and is left out
};

}  // namespace

struct zvtp {
  zvtp_task *head;
  zvtp_task *tail;
  pthread_mutex_t mtx;
  pthread_cond_t cv;
  zvtp_slot *threads;
  char *prefix;
  uint32_t nthreads;
  uint32_t limit;
  uint32_t len;
  bool shutdown;
};

// The pool whose thread this is; lets shutdown refuse to join its own thread.
static thread_local struct zvtp *tl_pool;

static void zvtp_destroy(struct zvtp *tp) {
  pthread_cond_destroy(&tp->cv);
  pthread_mutex_destroy(&tp->mtx);
  free(tp->threads);
  free(tp->prefix);
  free(tp);
}

static void zvtp_free_tasks(zvtp_task *t) {
  while (t) {
    zvtp_task *next = t->next;
    free(t);
    t = next;
  }
}

static void *zvtp_thread(void *p) {
  zvtp_slot *slot = (zvtp_slot *)p;
  struct zvtp *tp = slot->tp;
  tl_pool = tp;
  if (tp->prefix) {
    char name[32];
    snprintf(name, sizeof(name), "%s%d", tp->prefix, slot->index);
    zvp_set_thread_name(name);
  }
  // Locking an initialised default mutex we own cannot fail.
  (void)pthread_mutex_lock(&tp->mtx);
  for (;;) {
    zvtp_task *t = tp->head;
    if (!t) {
      if (tp->shutdown) break;
      pthread_cond_wait(&tp->cv, &tp->mtx);
      continue;
    }
    tp->head = t->next;
    if (!tp->head) tp->tail = nullptr;
    tp->len--;
    pthread_mutex_unlock(&tp->mtx);
    zvtp_task_fn fn = t->fn;
    void *arg = t->arg;
    free(t);
    if (fn) fn(arg);
    (void)pthread_mutex_lock(&tp->mtx);
  }
  pthread_mutex_unlock(&tp->mtx);
  return nullptr;
}

zvrc zvtp_start(const char *thread_name_prefix, int thread_count, int queue_limit, struct zvtp **out) {
  if (out) *out = nullptr;
  if (!out || thread_count < 1 || thread_count > 1023 || queue_limit < 0 ||
      (thread_name_prefix && strlen(thread_name_prefix) > 15))
    return ZV_ERROR_INVALID_ARGS;
  struct zvtp *tp = (struct zvtp *)calloc(1, sizeof(*tp));
  if (!tp) return zvrc_report(zvrc_alloc_error());
  tp->threads = (zvtp_slot *)calloc((size_t)thread_count, sizeof(zvtp_slot));
  if (!tp->threads || (thread_name_prefix && !(tp->prefix = strdup(thread_name_prefix)))) {
    free(tp->threads);
    free(tp);
    return zvrc_report(zvrc_alloc_error());
  }
  tp->nthreads = (uint32_t)thread_count;
  tp->limit = (uint32_t)queue_limit;

  int e = pthread_mutex_init(&tp->mtx, nullptr);
  if (!e && (e = pthread_cond_init(&tp->cv, nullptr))) pthread_mutex_destroy(&tp->mtx);
  if (e) {
    free(tp->prefix);
    free(tp->threads);
    free(tp);
    return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));
  }

  int started = 0, last_err = 0;
  for (int i = 0; i < thread_count; i++) {
    zvtp_slot *s = &tp->threads[i];
    s->tp = tp;
    s->index = i;
    int ce = pthread_create(&s->tid, nullptr, zvtp_thread, s);
    if (ce) last_err = ce;
    else s->started = true, started++;
  }
  if (!started) {
    zvtp_destroy(tp);
    return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, last_err));
  }
  if (started < thread_count)
    ZVL_WARN(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, last_err), "zvtp | %d of %d threads of pool %s could not be created",
             thread_count - started, thread_count, tp->prefix ? tp->prefix : "");
  *out = tp;
  return 0;
}

zvrc zvtp_schedule(struct zvtp *tp, zvtp_task_fn fn, void *arg) {
  if (!tp || !fn) return ZV_ERROR_INVALID_ARGS;
  zvtp_task *t = (zvtp_task *)malloc(sizeof(*t));
  if (!t) return zvrc_report(zvrc_alloc_error());
  *t = {fn, arg, nullptr};
  int e = pthread_mutex_lock(&tp->mtx);
  if (e) {
    free(t);
    return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));
  }
  zvrc rc = 0;
  if (tp->shutdown) {
    rc = ZV_ERROR_INVALID_STATE;
  } else if (tp->limit && tp->len >= tp->limit) {
    rc = ZV_ERROR_OVERFLOW;
  } else {
    if (tp->tail) tp->tail->next = t;
    else tp->head = t;
    tp->tail = t;
    tp->len++;
    t = nullptr;
  }
  pthread_mutex_unlock(&tp->mtx);
  // Signalled after unlocking so the woken thread does not block on our mutex at once.
  // Safe: shutdown frees the pool only after joining its threads (so a task scheduling
  // from a pool thread has returned), and outside callers must not race shutdown anyway.
  if (!rc) pthread_cond_signal(&tp->cv);
  free(t);
  return rc;
}

uint32_t zvtp_queue_size(struct zvtp *tp) {
  if (!tp || pthread_mutex_lock(&tp->mtx)) return 0;
  uint32_t n = tp->len;
  pthread_mutex_unlock(&tp->mtx);
  return n;
}

zvrc zvtp_shutdown(struct zvtp **tpp, bool wait) {
  if (!tpp || !*tpp) return 0;
  struct zvtp *tp = *tpp;
  int e = pthread_mutex_lock(&tp->mtx);
  if (e) return zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));
  if (tp->shutdown) {
    pthread_mutex_unlock(&tp->mtx);
    return 0;
  }
  if (tl_pool == tp) {
    pthread_mutex_unlock(&tp->mtx);
    ZVL_ERROR(0, "zvtp | Thread zvtp_shutdown() from one of pool thread: %lu", (unsigned long)pthread_self());
    return ZV_ERROR_ASSERTION;
  }
  tp->shutdown = true;
  zvtp_task *dropped = nullptr;
  if (!wait) {
    dropped = tp->head;
    tp->head = tp->tail = nullptr;
    tp->len = 0;
  }
  pthread_cond_broadcast(&tp->cv);
  pthread_mutex_unlock(&tp->mtx);
  zvtp_free_tasks(dropped);

  zvrc rc = 0;
  for (uint32_t i = 0; i < tp->nthreads; i++) {
    zvtp_slot *s = &tp->threads[i];
    if (!s->started) continue;
    if ((e = pthread_join(s->tid, nullptr))) {
      rc = zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e));
      break;
    }
    s->started = false;
  }
  // A thread that could not be joined may still run: leak the pool rather than free it.
  if (rc) return rc;
  zvtp_destroy(tp);
  *tpp = nullptr;
  return 0;
}
