// The process record and what any thread may ask of the process: shutdown hooks, application
// threads, a stop (also for a failure), and the texts of the server's error family. The
// start-up and shutdown sequence that uses them is pd.cpp's.
// Threads: any. Lock order: g_pd_stop.mtx and pd_env.mtx are never held together.
#include "core/pd_env.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "core/pd_env_stop.h"
#include "rv_poller.h"

namespace {
pd_env g_pd_env;
}  // namespace
pd_stop_state g_pd_stop;

pd_env *pd_env_get() {
  return &g_pd_env;
}

const char *pd_ecode_explain(locale_t, uint32_t code) {
  switch (code) {
#define PD_X(c, name, text) \
  case c: return text;
    PD_ERROR_LIST(PD_X)
#undef PD_X
    default: return nullptr;
  }
}

void pd_shutdown_hook_add(void (*fn)(void *), void *user_data) {
  pd_shutdown_hook *h = (pd_shutdown_hook *)malloc(sizeof *h);
  if (!h) return;
  h->fn = fn;
  h->user_data = user_data;
  pthread_mutex_lock(&g_pd_env.mtx);
  h->next = g_pd_env.shutdown_hooks;
  g_pd_env.shutdown_hooks = h;
  pthread_mutex_unlock(&g_pd_env.mtx);
}

zvrc pd_app_thread_register(pthread_t thread) {
  pd_app_thread *t = (pd_app_thread *)malloc(sizeof *t);
  if (!t) return ZV_ERROR_ALLOC;
  t->thread = thread;
  t->next = nullptr;
  pthread_mutex_lock(&g_pd_env.mtx);
  pd_app_thread **tail = &g_pd_env.app_threads;
  while (*tail) tail = &(*tail)->next;
  *tail = t;
  pthread_mutex_unlock(&g_pd_env.mtx);
  return 0;
}

void pd_app_thread_unregister(pthread_t thread) {
  pd_app_thread *found = nullptr;
  pthread_mutex_lock(&g_pd_env.mtx);
  for (pd_app_thread **p = &g_pd_env.app_threads; *p; p = &(*p)->next) {
    if (pthread_equal((*p)->thread, thread)) {
      found = *p;
      *p = found->next;
      break;
    }
  }
  pthread_mutex_unlock(&g_pd_env.mtx);
  free(found);
}

void pd_poller_shutdown_request() {
  std::lock_guard<std::mutex> lk(g_pd_stop.mtx);
  if (g_pd_env.poller) {
    rv_poller_shutdown_request(g_pd_env.poller);
  } else {
    g_pd_stop.pending = true;
    g_pd_stop.cv.notify_all();
  }
}

void pd_failure_stop(const char *reason) {
  {
    std::lock_guard<std::mutex> lk(g_pd_stop.mtx);
    if (!g_pd_stop.failure[0]) snprintf(g_pd_stop.failure, sizeof g_pd_stop.failure, "%s", reason && *reason ? reason : "unknown");
  }
  pd_poller_shutdown_request();
}

std::string pd_stop_failure_take() {
  std::lock_guard<std::mutex> lk(g_pd_stop.mtx);
  return g_pd_stop.failure;
}

void pd_stop_poller_set(rv_poller *poller) {
  std::lock_guard<std::mutex> lk(g_pd_stop.mtx);
  g_pd_env.poller = poller;
  if (poller && g_pd_stop.pending) rv_poller_shutdown_request(poller);
}

