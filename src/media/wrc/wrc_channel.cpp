// The worker channel: requests and payload notifications queued by senders and written by
// the pipes' write callbacks, frames read from the worker and dispatched (log lines, replies
// to their waiting requests, events to the bus), the wait for a reply and the reply timeout.
// The timeout pass also finds hung workers (frozen or stopped: one keeps its rooms otherwise,
// and every request for it times out): a worker quiet for an eighth of the timeout is asked
// its resource usage, and one that owes a reply and stays silent so long that the timeout
// would pass before the next look is killed, so a hang is found within the timeout.
//
// Wire: every frame is a 32-bit little-endian length and that many bytes.
//   fd 3 (to worker)   one request per frame: {"id":N,"method":"...","internal":{...},"data":{...}}
//   fd 4 (from worker) a log line ('D', 'W', 'E', 'X' + text) or a JSON reply ("id") or event
//   fd 5 (to worker)   payload notification: {"event":"...","internal":{...},"data":{...}}, payload
//   fd 6 (from worker) payload notification: JSON frame, then the payload frame (maybe empty)
// Frames from a worker are at most WRC_FRAME_MAX bytes; a longer one closes the channel, and a
// closed channel stops the worker.
//
// Message lifetime: a message is reference counted. The owner holds one reference, the pending
// list one more; whoever takes a request off the list (its reply, the timeout pass, a worker
// stop or exit, a waiter giving up) takes that reference over and drops it once done, so a
// waiter that has returned and freed its message never races a late reply. Completion
// happens once, marked under the message's mutex; a later completion only drops its reply.
// Locks: a worker's mutex, then the module mutex, then a message's mutex; completions run
// after the module mutex is released.
#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kul.h"
#include "kul_json.h"
#include "media/wrc/wrc.h"
#include "media/wrc/wrc_int.h"
#include "rv_poller.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvxstr.h"

namespace {

void le32_put(char *p, uint32_t v) {
  p[0] = (char)(v & 0xff);
  p[1] = (char)((v >> 8) & 0xff);
  p[2] = (char)((v >> 16) & 0xff);
  p[3] = (char)((v >> 24) & 0xff);
}

uint32_t le32_get(const char *p) {
  const unsigned char *u = (const unsigned char *)p;
  return (uint32_t)u[0] | ((uint32_t)u[1] << 8) | ((uint32_t)u[2] << 16) | ((uint32_t)u[3] << 24);
}

void msg_free(wrc_msg *m) {
  kul_destroy(&m->internal);
  kul_destroy(&m->data);
  kul_destroy(&m->reply);
  kul_destroy(&m->event_data);
  free(m->payload);
  pthread_cond_destroy(&m->cond);
  pthread_mutex_destroy(&m->mtx);
  m->~wrc_msg();
  free(m);
}

// --- Pending list (module mutex) ------------------------------------------------------------

void pending_append_lk(wrc_msg *m) {
  wrc_msg_ref(m);
  m->pending = true;
  m->next = nullptr;
  if (g_wrc.pending_tail)
    g_wrc.pending_tail->next = m;
  else
    g_wrc.pending_head = m;
  g_wrc.pending_tail = m;
}

// Unlinks m; the caller takes over the list's reference. False when m was not on the list.
bool pending_remove_lk(wrc_msg *m) {
  if (!m->pending) return false;
  wrc_msg *prev = nullptr;
  for (wrc_msg *p = g_wrc.pending_head; p; prev = p, p = p->next) {
    if (p != m) continue;
    (prev ? prev->next : g_wrc.pending_head) = m->next;
    if (g_wrc.pending_tail == m) g_wrc.pending_tail = prev;
    m->next = nullptr;
    m->pending = false;
    return true;
  }
  return false;
}

// Takes every pending message matching pred off the list, chained through next.
template <class Pred>
wrc_msg *pending_take_lk(Pred pred) {
  wrc_msg *chain = nullptr, **tail = &chain;
  wrc_msg *prev = nullptr;
  for (wrc_msg *p = g_wrc.pending_head; p;) {
    wrc_msg *next = p->next;
    if (pred(p)) {
      (prev ? prev->next : g_wrc.pending_head) = next;
      if (g_wrc.pending_tail == p) g_wrc.pending_tail = prev;
      p->pending = false;
      p->next = nullptr;
      *tail = p;
      tail = &p->next;
    } else {
      prev = p;
    }
    p = next;
  }
  return chain;
}

// --- Sending ------------------------------------------------------------------------------

enum log_form { LOG_SEND, LOG_FROM };

// Logs a frame's text with its secrets masked.
void redacted_log(int level, log_form form, int32_t pid, const char *text, size_t len) {
  zvxstr *x = zvxstr_create_cap(len + 1);
  if (!x || wrc_log_redact(text, len, x)) {
    ZVL_ERROR(zvrc_with_errno(ZV_ERROR_ALLOC, errno), "WRC[%d] frame not logged", pid);
  } else {
    zvlog(level, 0, __FILE__, __LINE__, form == LOG_SEND ? "WRC[%d] send command: %s" : "WRC<%d> %s", pid,
          zvxstr_data(x));
  }
  zvxstr_destroy(x);
}

// Appends {"<k1>":<v1>,...} parts of one request or notification. Worker mutex held.
zvrc json_member(zvxstr *buf, const char *name, const KUL *doc) {
  if (!doc) return 0;
  zvrc rc = zvxstr_printf(buf, ",\"%s\":", name);
  return rc ? rc : kul_as_json(doc, kul_xstr_printer, buf, 0);
}

zvrc frame_begin(zvxstr *buf, size_t *at) {
  *at = zvxstr_length(buf);
  return zvxstr_cat(buf, "\0\0\0\0", 4);
}

zvrc frame_end(zvxstr *buf, size_t at) {
  size_t len = zvxstr_length(buf) - at - 4;
  if (len > UINT32_MAX) return ZV_ERROR_OVERFLOW;
  le32_put(zvxstr_data(buf) + at, (uint32_t)len);
  return 0;
}

zvrc buf_ensure(zvxstr **buf) {
  if (!*buf && !(*buf = zvxstr_create_cap(4096))) return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  return 0;
}

// Queues a request; worker mutex held. On success the request is on the pending list (with
// completion) before any of its bytes can be written.
zvrc command_queue_lk(wrc_worker *w, wrc_msg *m) {
  const char *method = wrc_method_name(m->number);
  if (!method) {
    ZVL_WARN(ZV_ERROR_INVALID_ARGS, "WRC Unknown worker command %d", m->number);
    return ZV_ERROR_INVALID_ARGS;
  }
  if (w->cmd[1] < 0) return PD_ERROR_WORKER_EXIT;  // the channel has closed
  zvrc rc = buf_ensure(&w->cmd_out);
  if (rc) return rc;
  size_t at = 0;
  if (!(rc = frame_begin(w->cmd_out, &at)) &&
      !(rc = zvxstr_printf(w->cmd_out, "{\"id\":%u,\"method\":\"%s\"", m->request_id, method)) &&
      !(rc = json_member(w->cmd_out, "internal", m->internal)) && !(rc = json_member(w->cmd_out, "data", m->data)) &&
      !(rc = zvxstr_cat(w->cmd_out, "}", 1)))
    rc = frame_end(w->cmd_out, at);
  if (!rc && wrc_config_get()->log_verbose)
    redacted_log(ZVLOG_INFO, LOG_SEND, w->pid, zvxstr_data(w->cmd_out) + at + 4,
                       zvxstr_length(w->cmd_out) - at - 4);
  if (!rc && m->completion) {
    wrc_lock();
    pending_append_lk(m);
    wrc_unlock();
  }
  if (!rc) rc = rv_poller_arm_events(g_wrc.poller, w->cmd[1], EPOLLOUT);
  if (!rc) {
    // Its bytes go out only once the worker mutex is released, so the reply comes after this.
    if (w->unanswered.load() == 0) w->heard.store(pd_mono_ms());
    w->unanswered.fetch_add(1);
  }
  if (rc) {
    zvxstr_pop(w->cmd_out, zvxstr_length(w->cmd_out) - at);
    wrc_lock();
    bool taken = pending_remove_lk(m);
    wrc_unlock();
    if (taken) wrc_msg_destroy(m);
  }
  return rc;
}

zvrc payload_queue_lk(wrc_worker *w, wrc_msg *m) {
  const char *name = wrc_payload_name(m->number);
  const void *bytes = m->payload_borrowed ? m->payload_borrowed : m->payload;
  if (!name || !m->internal || (!bytes && m->payload_len) || m->payload_len > UINT32_MAX) return ZV_ERROR_INVALID_ARGS;
  if (w->pay[1] < 0) return PD_ERROR_WORKER_EXIT;
  zvrc rc = buf_ensure(&w->pay_out);
  if (rc) return rc;
  size_t start = zvxstr_length(w->pay_out), at = 0;
  if (!(rc = frame_begin(w->pay_out, &at)) && !(rc = zvxstr_printf(w->pay_out, "{\"event\":\"%s\"", name)) &&
      !(rc = json_member(w->pay_out, "internal", m->internal)) && !(rc = json_member(w->pay_out, "data", m->data)) &&
      !(rc = zvxstr_cat(w->pay_out, "}", 1)) && !(rc = frame_end(w->pay_out, at)) &&
      !(rc = frame_begin(w->pay_out, &at)) && !(rc = zvxstr_cat(w->pay_out, bytes ? bytes : "", m->payload_len)))
    rc = frame_end(w->pay_out, at);
  if (!rc) rc = rv_poller_arm_events(g_wrc.poller, w->pay[1], EPOLLOUT);
  if (rc) zvxstr_pop(w->pay_out, zvxstr_length(w->pay_out) - start);
  return rc;
}

// --- Reading ------------------------------------------------------------------------------

// A frame handler takes block (malloc'd: 4 spare bytes, the text at block + 4, a NUL).
typedef void (*frame_fn)(wrc_worker *w, char *block, size_t len);

int64_t channel_read(wrc_worker *w, int fd, zvxstr **in, int64_t *pending, frame_fn handler) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      ZVL_ERROR(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno), "WRC[%d] reading the worker channel", w->pid);
      return 0;
    }
    zvrc rc = buf_ensure(in);
    if (!rc) rc = zvxstr_cat(*in, chunk, (size_t)n);
    if (rc) {
      ZVL_ERROR(rc, "WRC[%d] no memory for the worker channel", w->pid);
      w->fault.store(PD_ERROR_WORKER_COMM);
      return -1;
    }
    for (;;) {
      size_t have = zvxstr_length(*in);
      if (*pending < 0) {
        if (have < 4) break;
        uint32_t len = le32_get(zvxstr_data(*in));
        if (len > WRC_FRAME_MAX) {
          ZVL_ERROR(PD_ERROR_WORKER_COMM,
                    "WRC[%d] invalid data from message channel: data length exceeds the max buffer size: %d", w->pid,
                    WRC_FRAME_MAX);
          w->fault.store(PD_ERROR_WORKER_COMM);
          return -1;
        }
        *pending = len;
        zvxstr_shift(*in, 4);
        have -= 4;
      }
      if ((int64_t)have < *pending) break;
      size_t len = (size_t)*pending;
      char *block = (char *)malloc(len + 5);
      if (!block) {
        ZVL_ERROR(zvrc_with_errno(ZV_ERROR_ALLOC, errno), "WRC[%d] no memory for a frame", w->pid);
        w->fault.store(PD_ERROR_WORKER_COMM);
        return -1;
      }
      memcpy(block + 4, zvxstr_data(*in), len);
      block[4 + len] = '\0';
      zvxstr_shift(*in, len);
      *pending = -1;
      handler(w, block, len);
    }
  }
}

struct event_map {
  const char *name;
  int32_t code;
  bool with_doc;
};

const event_map k_events[] = {
    {"score", WRC_EVT_RESOURCE_SCORE, true},
    {"trace", WRC_EVT_TRACE, true},
    {"tuple", WRC_EVT_TRANSPORT_TUPLE, true},
    {"rtcptuple", WRC_EVT_TRANSPORT_RTCPTUPLE, true},
    {"silence", WRC_EVT_SILENCE, false},
    {"volumes", WRC_EVT_VOLUMES, true},
    {"dominantspeaker", WRC_EVT_ACTIVE_SPEAKER, true},
    {"icestatechange", WRC_EVT_TRANSPORT_ICE_STATE_CHANGE, true},
    {"iceselectedtuplechange", WRC_EVT_TRANSPORT_ICE_SELECTED_TUPLE_CHANGE, true},
    {"dtlsstatechange", WRC_EVT_TRANSPORT_DTLS_STATE_CHANGE, true},
    {"sctpstatechange", WRC_EVT_TRANSPORT_SCTP_STATE_CHANGE, true},
    {"videoorientationchange", WRC_EVT_PRODUCER_VIDEO_ORIENTATION_CHANGE, true},
    {"producerclose", WRC_EVT_CONSUMER_CLOSED, false},
    {"producerpause", WRC_EVT_CONSUMER_PRODUCER_PAUSE, false},
    {"producerresume", WRC_EVT_CONSUMER_PRODUCER_RESUME, false},
    {"layerschange", WRC_EVT_CONSUMER_LAYERSCHANGE, true},
};

const char *doc_str(const KUL *doc, const char *key) {
  const char *s = nullptr;
  if (kul_object_get_type(doc, key) != KUL_TYPE_STR || kul_object_get_str(doc, key, &s)) return nullptr;
  return s;
}

// Logs a refusal with the worker's own reason.
void refusal_log(wrc_worker *w, const KUL *doc, const wrc_msg *m) {
  const char *err = doc_str(doc, "error");
  const char *reason = doc_str(doc, "reason");
  const char *method = m ? wrc_method_name(m->number) : nullptr;
  ZVL_ERROR(PD_ERROR_WORKER_ANSWER, "WRC[%d] request %u%s%s refused: %s: %s", w->pid, m ? m->request_id : 0,
            method ? " " : "", method ? method : "", err ? err : "", reason ? reason : "(no reason given)");
}

// A reply of any request, also one nobody waits for any more: the worker is alive.
void answered(wrc_worker *w) {
  w->heard.store(pd_mono_ms());
  int32_t n = w->unanswered.load();
  while (n > 0 && !w->unanswered.compare_exchange_weak(n, n - 1)) {
  }
}

void reply_handle(wrc_worker *w, KUL *doc, uint32_t id) {
  wrc_lock();
  wrc_msg *m = pending_take_lk([id](wrc_msg *p) { return p->request_id == id; });
  wrc_unlock();
  if (!m) {  // timed out or failed already
    kul_destroy(&doc);
    return;
  }
  zvrc rc = 0;
  if (doc_str(doc, "error")) {
    refusal_log(w, doc, m);
    rc = PD_ERROR_WORKER_ANSWER;
  }
  wrc_msg_complete(m, rc, doc);
  wrc_msg_destroy(m);  // the list's reference
}

void event_handle(wrc_worker *w, KUL *doc, const char *name) {
  if (!strcmp(name, "running")) {
    w->heard.store(pd_mono_ms());  // a slow start owes nothing for the time before
    w->running.store(true);
    kul_destroy(&doc);
    zvrc rc = wrc_event_post(WRC_EVT_WORKER_LAUNCHED, w->pid, nullptr);
    if (rc) ZVL_ERROR(rc, "WRC[%d] cannot post the worker's start", w->pid);
    return;
  }
  const event_map *e = nullptr;
  for (const event_map &x : k_events)
    if (!strcmp(x.name, name)) e = &x;
  const char *target = doc_str(doc, "targetId");
  auto resolve = g_wrc.resolver.load();
  int32_t rid = target && resolve ? resolve(target) : 0;
  if (!e || rid == 0) {
    kul_destroy(&doc);
    return;
  }
  KUL *data = e->with_doc ? doc : nullptr;
  if (!e->with_doc) kul_destroy(&doc);
  zvrc rc = wrc_event_post(e->code, rid, data);
  if (rc) {
    ZVL_ERROR(rc, "WRC[%d] cannot post the event %s", w->pid, name);
    kul_destroy(&data);
  }
}

void on_message(wrc_worker *w, char *block, size_t len) {
  char *text = block + 4;
  char first = len ? text[0] : '\0';
  switch (first) {
    case 'D':
    case 'X': redacted_log(ZVLOG_INFO, LOG_FROM, w->pid, text + 1, len - 1); break;
    case 'W': redacted_log(ZVLOG_WARN, LOG_FROM, w->pid, text + 1, len - 1); break;
    case 'E': redacted_log(ZVLOG_ERROR, LOG_FROM, w->pid, text + 1, len - 1); break;
    case '{': {
      if (wrc_config_get()->log_verbose) redacted_log(ZVLOG_INFO, LOG_FROM, w->pid, text, len);
      KUL *doc = nullptr;
      zvrc rc = kul_from_json(&doc, text);
      if (rc) {
        ZVL_ERROR(rc, "WRC[%d] unreadable message from the worker", w->pid);
        break;
      }
      int64_t id = 0;
      const char *ev = nullptr;
      if (kul_object_get_type(doc, "id") == KUL_TYPE_I64 && !kul_object_get_i64(doc, "id", &id) && id > 0) {
        answered(w);
        if (id <= UINT32_MAX)
          reply_handle(w, doc, (uint32_t)id);
        else
          kul_destroy(&doc);
      } else if ((ev = doc_str(doc, "event"))) {
        event_handle(w, doc, ev);
      } else {
        if (doc_str(doc, "error")) refusal_log(w, doc, nullptr);
        kul_destroy(&doc);
      }
      break;
    }
    default:
      ZVL_ERROR(PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED, "WRC[%d] unexpected frame from the worker (first byte 0x%02x)",
                w->pid, (unsigned)(unsigned char)first);
  }
  free(block);
}

void on_payload_message(wrc_worker *w, char *block, size_t len) {
  pthread_mutex_lock(&w->mtx);
  if (!w->held) {
    zvrc rc = kul_from_json(&w->held, block + 4);
    pthread_mutex_unlock(&w->mtx);
    if (rc) ZVL_ERROR(rc, "WRC[%d] unreadable payload notification", w->pid);
    free(block);
    return;
  }
  KUL *doc = w->held;
  w->held = nullptr;
  pthread_mutex_unlock(&w->mtx);
  le32_put(block, (uint32_t)len);
  kul_set_owned_buffer(doc, block);
  zvrc rc = wrc_event_post(WRC_EVT_PAYLOAD, w->pid, doc);
  if (rc) {
    ZVL_ERROR(rc, "WRC[%d] cannot post a payload notification", w->pid);
    kul_destroy(&doc);
  }
}

int64_t write_out(wrc_worker *w, int fd, zvxstr *wrc_worker::*buf, bool payload) {
  int64_t result = 0;
  pthread_mutex_lock(&w->mtx);
  zvxstr *b = w->*buf;
  while (b && zvxstr_length(b) > 0) {
    ssize_t n = write(fd, zvxstr_data(b), zvxstr_length(b));
    if (n > 0) {
      zvxstr_shift(b, (size_t)n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      result = EPOLLOUT;
      break;
    } else {
      ZVL_ERROR(zvrc_with_errno(ZV_ERROR_IO_ERRNO, n < 0 ? errno : EIO),
                payload ? "WRC[%d] Error writing worker payoad data" : "WRC[%d] Error writing worker command data", w->pid);
      break;
    }
  }
  pthread_mutex_unlock(&w->mtx);
  return result;
}

int64_t on_tick(rv_poller_slot *slot, uint32_t) {
  uint64_t n;
  while (read(slot->fd, &n, sizeof n) > 0) {
  }
  wrc_timeout_check();
  return 0;
}

}  // namespace

// --- Names --------------------------------------------------------------------------------

const char *wrc_method_name(int32_t number) {
  switch (number) {
#define WRC_X(num, name, text) \
  case num: return text;
    WRC_METHOD_LIST(WRC_X)
#undef WRC_X
    default: return nullptr;
  }
}

const char *wrc_payload_name(int32_t number) {
  switch (number) {
#define WRC_X(num, name, text) \
  case num: return text;
    WRC_PAYLOAD_LIST(WRC_X)
#undef WRC_X
    default: return nullptr;
  }
}

// --- Messages -----------------------------------------------------------------------------

wrc_msg *wrc_msg_create(const wrc_msg *tmpl) {
  void *mem = calloc(1, sizeof(wrc_msg));
  if (!mem) return nullptr;
  wrc_msg *m = new (mem) wrc_msg{};
  if (tmpl) {
    m->result = tmpl->result;
    m->kind = tmpl->kind;
    m->worker_id = tmpl->worker_id;
    m->completion = tmpl->completion;
    m->number = tmpl->number;
    m->resource_id = tmpl->resource_id;
    m->internal = tmpl->internal;
    m->data = tmpl->data;
    m->payload = tmpl->payload;
    m->payload_borrowed = tmpl->payload_borrowed;
    m->payload_len = tmpl->payload_len;
    m->reply = tmpl->reply;
    m->event_code = tmpl->event_code;
    m->event_resource_id = tmpl->event_resource_id;
    m->event_data = tmpl->event_data;
    m->user_data = tmpl->user_data;
  }
  pthread_mutex_init(&m->mtx, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&m->cond, &ca);
  pthread_condattr_destroy(&ca);
  m->created = pd_mono_ms();
  uint32_t id;
  do id = g_wrc.counter.fetch_add(1) + 1;
  while (id == 0);
  m->request_id = id;
  m->refs.store(1);
  return m;
}

void wrc_msg_ref(wrc_msg *m) {
  m->refs.fetch_add(1);
}

void wrc_msg_destroy(wrc_msg *m) {
  if (m && m->refs.fetch_sub(1) == 1) msg_free(m);
}

void wrc_msg_wake(wrc_msg *m) {
  pthread_mutex_lock(&m->mtx);
  m->completed = true;
  pthread_cond_broadcast(&m->cond);
  pthread_mutex_unlock(&m->mtx);
}

void wrc_msg_complete(wrc_msg *m, zvrc rc, KUL *reply) {
  pthread_mutex_lock(&m->mtx);
  if (m->completed) {
    pthread_mutex_unlock(&m->mtx);
    kul_destroy(&reply);
    return;
  }
  m->result = rc;
  if (reply) {
    kul_destroy(&m->reply);
    m->reply = reply;
  }
  m->completed = true;
  pthread_cond_broadcast(&m->cond);
  void (*fn)(wrc_msg *) = m->completion;
  pthread_mutex_unlock(&m->mtx);
  if (!fn)
    wrc_msg_destroy(m);
  else if (fn != wrc_msg_wake)
    fn(m);
}

void wrc_resource_id_resolver_set(int32_t (*fn)(const char *uuid)) {
  g_wrc.resolver.store(fn);
}

zvrc wrc_msg_send(wrc_msg *m) {
  if (!m) return ZV_ERROR_INVALID_ARGS;
  if (g_wrc.shutdown.load() || !g_wrc.ready) return PD_ERROR_WORKER_EXIT;
  if (m->kind == WRC_MSG_EVENT) {
    KUL *data = m->internal;
    m->internal = nullptr;  // the bus may deliver (and free m) before post returns
    zvrc rc = wrc_event_post_reply(m->number, m->resource_id, data, m);
    if (rc) kul_destroy(&data);
    return rc;
  }
  if (m->kind == WRC_MSG_PAYLOAD) m->completion = nullptr;  // never waited for: freed once queued
  zvrc rc = 0;
  if (m->kind != WRC_MSG_COMMAND && m->kind != WRC_MSG_PAYLOAD) {
    rc = ZV_ERROR_INVALID_ARGS;
  } else if ((rc = wrc_doc_text_check(m->internal)) || (rc = wrc_doc_text_check(m->data))) {
    // The worker answers nothing to a request it cannot parse: refuse it here.
    ZVL_WARN(rc, "WRC refused a %s to worker %d: a text is not valid UTF-8", m->kind == 1 ? "request" : "notification",
             m->worker_id);
  }
  if (rc) {
    wrc_msg_complete(m, rc, nullptr);
    return rc;
  }
  int32_t pid = m->worker_id;
  wrc_lock();
  wrc_worker *w = wrc_worker_find_lk(pid);
  if (!w || w->shutting_down.load()) {
    wrc_unlock();
    ZVL_WARN(PD_ERROR_RESOURCE_NOT_FOUND, "WRC worker:%d not found or worker in shutdown pending state", pid);
    wrc_msg_complete(m, PD_ERROR_RESOURCE_NOT_FOUND, nullptr);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  ++w->refs;
  wrc_unlock();
  pthread_mutex_lock(&w->mtx);
  bool owned = !m->completion || m->kind == WRC_MSG_PAYLOAD;
  rc = m->kind == WRC_MSG_COMMAND ? command_queue_lk(w, m) : payload_queue_lk(w, m);
  pthread_mutex_unlock(&w->mtx);
  if (rc) {
    wrc_msg_complete(m, rc, nullptr);
    // Completed (freed when it had no completion): PD_ERROR_WORKER_EXIT would tell the caller m is
    // still its own, as after shutdown. A closed channel is a stopping worker.
    if (rc == PD_ERROR_WORKER_EXIT) rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else if (owned) {
    wrc_msg_destroy(m);  // queued: its bytes are in the buffer
  }
  wrc_lock();
  wrc_worker_unref_lk(w);
  wrc_unlock();
  return rc;
}

zvrc wrc_msg_send_wait(wrc_msg *m, int32_t timeout_sec) {
  if (!m || m->kind == WRC_MSG_PAYLOAD) return ZV_ERROR_INVALID_ARGS;
  m->completion = wrc_msg_wake;
  zvrc rc = wrc_msg_send(m);
  if (rc) return rc;
  int32_t t = timeout_sec == 0 ? wrc_command_timeout_sec() : timeout_sec;
  pthread_mutex_lock(&m->mtx);
  if (t > 0) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += t;
    while (!m->completed) {
      int err = pthread_cond_timedwait(&m->cond, &m->mtx, &deadline);
      if (err == ETIMEDOUT && !m->completed) {
        m->result = PD_ERROR_WORKER_COMMAND_TIMEOUT;
        m->completed = true;
      }
    }
  } else {
    while (!m->completed) pthread_cond_wait(&m->cond, &m->mtx);
  }
  rc = m->result;
  pthread_mutex_unlock(&m->mtx);
  if (rc) {
    wrc_lock();
    bool taken = pending_remove_lk(m);
    wrc_unlock();
    if (taken) wrc_msg_destroy(m);
  }
  return rc;
}

void wrc_pending_fail(int32_t worker_id, zvrc rc) {
  if (worker_id <= 0) return;
  wrc_lock();
  wrc_msg *chain = pending_take_lk([worker_id](wrc_msg *p) { return p->worker_id == worker_id; });
  wrc_unlock();
  while (chain) {
    wrc_msg *next = chain->next;
    chain->next = nullptr;
    wrc_msg_complete(chain, rc, nullptr);
    wrc_msg_destroy(chain);
    chain = next;
  }
}

void wrc_pending_drop() {
  wrc_lock();
  wrc_msg *chain = pending_take_lk([](wrc_msg *) { return true; });
  wrc_unlock();
  while (chain) {
    wrc_msg *next = chain->next;
    wrc_msg_destroy(chain);
    chain = next;
  }
}

// --- Timeouts -----------------------------------------------------------------------------

zvrc wrc_timeout_start() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  struct itimerspec its {};
  its.it_value.tv_nsec = its.it_interval.tv_nsec = WRC_TICK_MS * 1000000L;
  if (timerfd_settime(fd, 0, &its, nullptr)) {
    zvrc rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    close(fd);
    return rc;
  }
  rv_poller_slot t{};
  t.fd = fd;
  t.on_ready = on_tick;
  t.events = EPOLLIN;
  t.events_mod = EPOLLET;
  t.poller = g_wrc.poller;
  zvrc rc = rv_poller_add(&t);
  if (rc && (uint32_t)rc != ZV_ERROR_IO_ERRNO) close(fd);  // otherwise the poller closed it
  return rc;
}

namespace {

// Fails a chain of requests taken off the pending list with the reply timeout, each logged.
void timeout_chain(wrc_msg *chain) {
  while (chain) {
    wrc_msg *next = chain->next;
    chain->next = nullptr;
    ZVL_WARN(PD_ERROR_WORKER_COMMAND_TIMEOUT, "WRC message: %d reply timeout", (int)chain->request_id);
    wrc_msg_complete(chain, PD_ERROR_WORKER_COMMAND_TIMEOUT, nullptr);
    wrc_msg_destroy(chain);
    chain = next;
  }
}

// A worker quiet this long (ms) is asked something cheap, so that one frozen while it owes
// nothing is found as one that leaves a request unanswered is.
uint64_t probe_after_ms(uint64_t limit) { return limit / 8 > 250 ? limit / 8 : 250; }

// How long a worker that owes a reply may stay silent: short enough that a frozen worker is
// found within the command timeout, counting the probe that made it owe and two ticks.
uint64_t silent_max_ms(uint64_t limit) {
  const uint64_t spent = probe_after_ms(limit) + 2 * WRC_TICK_MS;
  return limit > spent + 500 ? limit - spent : 500;
}

void probe(int32_t pid) {
  wrc_msg *m = wrc_msg_create(nullptr);
  if (!m) return;  // the next tick asks again
  m->kind = WRC_MSG_COMMAND;
  m->worker_id = pid;
  m->number = WRC_WORKER_GET_RESOURCE_USAGE;
  // Without completion the module owns it; only a refusal after shutdown leaves it ours.
  if (wrc_msg_send(m) == PD_ERROR_WORKER_EXIT) wrc_msg_destroy(m);
}

}  // namespace

void wrc_pending_timeout(int32_t worker_id) {
  if (worker_id <= 0) return;
  wrc_lock();
  wrc_msg *chain = pending_take_lk([worker_id](wrc_msg *p) { return p->worker_id == worker_id; });
  wrc_unlock();
  timeout_chain(chain);
}

void wrc_timeout_check() {
  if (g_wrc.shutdown.load()) return;
  uint64_t now = pd_mono_ms();
  uint64_t limit = (uint64_t)wrc_command_timeout_sec() * 1000;
  wrc_lock();
  wrc_msg *chain =
      pending_take_lk([now, limit](wrc_msg *p) { return p->created < now && now - p->created > limit; });
  wrc_unlock();
  timeout_chain(chain);
  // One hung worker at a time: killing it marks it stopping, so the next look skips it.
  const uint64_t silent_max = silent_max_ms(limit);
  for (;;) {
    int32_t pid = 0;
    uint64_t silent = 0;
    wrc_lock();
    for (wrc_worker *w = g_wrc.workers; w && !pid; w = w->next) {
      if (w->shutting_down.load() || w->pid <= 0 || w->unanswered.load() <= 0) continue;
      uint64_t heard = w->heard.load();  // read after unanswered: never older than the debt
      if (heard < now && now - heard > silent_max) {
        pid = w->pid;
        silent = now - heard;
      }
    }
    wrc_unlock();
    if (!pid) break;
    wrc_worker_hung(pid, silent);
  }
  // Workers that owe nothing and have been quiet for a while are asked how they are.
  std::vector<int32_t> quiet;
  const uint64_t after = probe_after_ms(limit);
  wrc_lock();
  for (wrc_worker *w = g_wrc.workers; w; w = w->next) {
    if (w->shutting_down.load() || w->pid <= 0 || !w->running.load() || w->unanswered.load() > 0) continue;
    const uint64_t heard = w->heard.load();
    if (heard < now && now - heard >= after) quiet.push_back(w->pid);
  }
  wrc_unlock();
  for (int32_t pid : quiet) probe(pid);
}

// --- Poller callbacks ---------------------------------------------------------------------

int64_t wrc_worker_on_channel_read(rv_poller_slot *slot, uint32_t) {
  wrc_worker *w = (wrc_worker *)slot->user_data;
  return channel_read(w, slot->fd, &w->reply_in, &w->reply_len, on_message);
}

int64_t wrc_worker_on_payload_read(rv_poller_slot *slot, uint32_t) {
  wrc_worker *w = (wrc_worker *)slot->user_data;
  return channel_read(w, slot->fd, &w->notif_in, &w->notif_len, on_payload_message);
}

int64_t wrc_worker_on_command_writable(rv_poller_slot *slot, uint32_t) {
  return write_out((wrc_worker *)slot->user_data, slot->fd, &wrc_worker::cmd_out, false);
}

int64_t wrc_worker_on_payload_writable(rv_poller_slot *slot, uint32_t) {
  return write_out((wrc_worker *)slot->user_data, slot->fd, &wrc_worker::pay_out, true);
}
