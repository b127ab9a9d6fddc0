// The event bus: events queued on "wrc_stw" (at most 10000 waiting, posters never block) and
// delivered one at a time, in posting order, to every handler in subscription order; the
// wings' own tasks queued there run in the same order. Each delivery works on a copy of the
// handler list taken under the module mutex, so handlers run without it and may post,
// subscribe and unsubscribe; a change counts from the next event.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kul.h"
#include "media/wrc/wrc.h"
#include "media/wrc/wrc_int.h"
#include "zvstw.h"

namespace {

struct wrc_event {
  int32_t code;
  int32_t resource_id;
  KUL *data;
  wrc_msg *carrier;
};

}  // namespace

zvrc wrc_event_post_reply(int32_t code, int32_t resource_id, KUL *data, wrc_msg *carrier) {
  wrc_event *e = (wrc_event *)malloc(sizeof *e);
  zvrc rc = e ? 0 : zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  if (!rc) {
    *e = {code, resource_id, data, carrier};
    rc = g_wrc.stw ? zvstw_schedule(g_wrc.stw, wrc_event_dispatch_task, e) : (zvrc)ZV_ERROR_INVALID_STATE;
    if (rc) free(e);
  }
  if (rc && carrier) wrc_msg_complete(carrier, rc, nullptr);
  return rc;
}

zvrc wrc_event_post(int32_t code, int32_t resource_id, KUL *data) {
  return wrc_event_post_reply(code, resource_id, data, nullptr);
}

zvrc wrc_event_thread_run(void (*fn)(void *arg), void *arg) {
  if (!fn) return ZV_ERROR_INVALID_ARGS;
  return g_wrc.stw ? zvstw_schedule(g_wrc.stw, fn, arg) : (zvrc)ZV_ERROR_INVALID_STATE;
}

void wrc_event_dispatch_task(void *arg) {
  wrc_event *e = (wrc_event *)arg;
  wrc_handler *copy = nullptr;
  uint32_t n = 0;
  wrc_lock();
  if (g_wrc.handlers_len && (copy = (wrc_handler *)malloc(g_wrc.handlers_len * sizeof *copy))) {
    n = g_wrc.handlers_len;
    memcpy(copy, g_wrc.handlers, n * sizeof *copy);
  }
  uint32_t wanted = g_wrc.handlers_len;
  wrc_unlock();
  if (wanted && !copy)
    ZVL_ERROR(zvrc_with_errno(ZV_ERROR_ALLOC, errno), "Event %d not delivered to %u handlers", e->code, wanted);
  for (uint32_t i = 0; i < n; ++i) {
    zvrc rc = copy[i].fn((uint32_t)e->code, e->resource_id, e->data, copy[i].user_data);
    if (rc) ZVL_ERROR(rc, "Failed to call event handler:%d", (int)copy[i].id);
  }
  free(copy);
  if (e->carrier) {
    wrc_msg *m = e->carrier;
    m->event_code = e->code;
    m->event_resource_id = e->resource_id;
    kul_destroy(&m->event_data);
    m->event_data = e->data;
    wrc_msg_complete(m, 0, nullptr);
  } else {
    kul_destroy(&e->data);
  }
  free(e);
}

zvrc wrc_event_handler_add(wrc_event_handler_fn fn, void *user_data, uint32_t *out_id) {
  if (!fn || !out_id) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = 0;
  wrc_lock();
  if (g_wrc.handlers_len == g_wrc.handlers_cap) {
    uint32_t cap = g_wrc.handlers_cap ? g_wrc.handlers_cap * 2 : 8;
    wrc_handler *h = (wrc_handler *)realloc(g_wrc.handlers, cap * sizeof *h);
    if (h) {
      g_wrc.handlers = h;
      g_wrc.handlers_cap = cap;
    } else {
      rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    }
  }
  if (!rc) {
    uint32_t max = 0;
    for (uint32_t i = 0; i < g_wrc.handlers_len; ++i)
      if (g_wrc.handlers[i].id > max) max = g_wrc.handlers[i].id;
    uint32_t id = max + 1;
    if (id == 0) id = 1;
    g_wrc.handlers[g_wrc.handlers_len++] = {id, fn, user_data};
    *out_id = id;
  }
  wrc_unlock();
  return rc;
}

zvrc wrc_event_handler_remove(uint32_t id) {
  wrc_lock();
  for (uint32_t i = 0; i < g_wrc.handlers_len; ++i) {
    if (g_wrc.handlers[i].id != id) continue;
    memmove(&g_wrc.handlers[i], &g_wrc.handlers[i + 1], (g_wrc.handlers_len - i - 1) * sizeof(wrc_handler));
    --g_wrc.handlers_len;
    break;
  }
  wrc_unlock();
  return 0;
}
