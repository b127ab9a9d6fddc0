// WebSocket server over wslay. The session mutex serialises every use of the wslay context
// (receive, send, queue); messages are delivered after it is released, so on_message may write
// to its own session. A refused message or session queues a close frame (1008 or 1000), a
// message whose frame heads declare more than the limit 1009 at once, and the connection is
// closed once that frame is out; after a 1009 the rest of what the peer sends is read and
// dropped first (for a while), as closing with unread bytes would reset the connection and
// could take the close frame with it. The session memory is reference counted: the
// connection holds one reference, writers on other threads may hold more.
#include "rv_ws_server.h"

#include <bearssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <wslay/wslay.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "rv_base64.h"

struct rv_ws_msg {
  char *data;
  size_t len;
  rv_ws_msg *next;
  rv_ws_opcode opcode;
};

// Follows the frame heads in the bytes read, ahead of wslay, which learns a frame's length
// only with its first payload bytes: a message declared longer than the limit is refused at
// its head. Layout: byte 0 FIN and opcode, byte 1 MASK and a 7-bit length (126: 16-bit length
// follows, 127: 64-bit), then the 4-byte mask key when MASK is set, then the payload.
struct rv_ws_heads {
  uint8_t head[14];
  uint8_t have = 0;        // bytes of the current head
  uint64_t payload = 0;    // payload bytes still to pass
  uint64_t declared = 0;   // lengths the current message's data frames declared

  // False once a head declares a message over max; the rest is then not looked at.
  bool feed(const uint8_t *p, size_t n, uint64_t max) {
    size_t i = 0;
    while (i < n) {
      if (payload) {
        uint64_t take = payload < n - i ? payload : n - i;
        payload -= take;
        i += (size_t)take;
        continue;
      }
      head[have++] = p[i++];
      if (have < 2) continue;
      uint8_t len7 = head[1] & 0x7f;
      uint8_t need = (uint8_t)(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0));
      if (have < need) continue;
      uint64_t len = len7;
      if (len7 == 126) len = (uint64_t)head[2] << 8 | head[3];
      if (len7 == 127) {
        len = 0;
        for (int k = 2; k < 10; ++k) len = len << 8 | head[k];
      }
      have = 0;
      payload = len;
      uint8_t opcode = head[0] & 0x0f;
      if ((opcode & 0x8) || (len >> 63)) continue;  // control frames and invalid lengths: wslay's
      if (opcode != 0) declared = 0;
      if (len > max || declared > max - len) return false;
      declared += len;
    }
    return true;
  }
};

struct rv_ws_sess_private {
  std::mutex mtx;
  wslay_event_context_ptr wctx = nullptr;
  rv_ws_msg *first = nullptr;
  rv_ws_msg *last = nullptr;
  void (*prev_dispose)(rv_http_request *) = nullptr;
  std::atomic<int> refs{1};
  bool closed = false;   // the connection is gone (wctx freed)
  bool closing = false;  // a close frame is queued: end once it is written
  uint16_t close_code = 0;  // to queue once the frames before it are out
  bool kill = false;     // close at the next event without a handshake
  bool too_big = false;  // a message over the limit: reads were shut and a 1009 queued
  bool draining = false;  // the 1009 is out: the peer's bytes are read and dropped until it ends
  uint64_t drained = 0;
  std::atomic<int64_t> last_recv_ms{0};  // coarse monotonic time of the last bytes read
  rv_ws_heads heads;  // under mtx
};

namespace {

constexpr uint64_t k_default_max_msg = 1 << 20;
constexpr uint64_t k_default_max_queued = 16 << 20;
// Idle seconds a closing session may wait for a peer to take its last frames, and a killed one
// for any event at all (its socket may be full, so no writable event would come).
constexpr int64_t k_close_timeout_s = 5;
constexpr int64_t k_kill_timeout_s = 1;
// What is read and dropped after a 1009 before the connection is closed all the same.
constexpr uint64_t k_drain_max = 64 << 20;

int64_t coarse_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void queue_free(rv_ws_msg *m) {
  while (m) {
    rv_ws_msg *n = m->next;
    free(m->data);
    free(m);
    m = n;
  }
}

uint64_t max_message(const rv_ws_sess *s) {
  return s->spec->max_message_size ? s->spec->max_message_size : k_default_max_msg;
}

ssize_t recv_cb(wslay_event_context_ptr ctx, uint8_t *buf, size_t len, int, void *user_data) {
  auto *s = (rv_ws_sess *)user_data;
  rv_poller_adapter *pa = s->http->poller_adapter;
  for (;;) {
    ssize_t n = pa->read(pa, buf, len);
    if (n > 0) {
      s->priv->last_recv_ms.store(coarse_ms(), std::memory_order_relaxed);
      if (s->priv->heads.feed(buf, (size_t)n, max_message(s))) return n;
      // Too big by its head: the close goes out, nothing more is read.
      s->priv->too_big = true;
      wslay_event_shutdown_read(ctx);
      (void)wslay_event_queue_close(ctx, WSLAY_CODE_MESSAGE_TOO_BIG, nullptr, 0);
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    if (n == 0) {
      // The peer is gone: an error ends the session instead of an endless readable socket.
      errno = EIO;
      wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
    if (errno == EINTR) continue;
    wslay_event_set_error(ctx, errno == EAGAIN ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
}

ssize_t send_cb(wslay_event_context_ptr ctx, const uint8_t *data, size_t len, int, void *user_data) {
  auto *s = (rv_ws_sess *)user_data;
  rv_poller_adapter *pa = s->http->poller_adapter;
  for (;;) {
    ssize_t n = pa->write(pa, data, len);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    wslay_event_set_error(ctx, n < 0 && errno == EAGAIN ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
}

void on_msg_recv(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg *arg, void *user_data) {
  auto *s = (rv_ws_sess *)user_data;
  if (arg->opcode & 0x8) return;  // close, ping, pong: wslay answers them
  if (!s->spec->on_message && !s->spec->on_message_op) return;
  auto *m = (rv_ws_msg *)malloc(sizeof(rv_ws_msg));
  char *copy = m ? (char *)malloc(arg->msg_length + 1) : nullptr;
  if (!copy) {
    free(m);
    return;  // dropped: no memory
  }
  if (arg->msg_length) memcpy(copy, arg->msg, arg->msg_length);  // an empty message has no buffer
  copy[arg->msg_length] = 0;
  *m = rv_ws_msg{copy, arg->msg_length, nullptr, arg->opcode == WSLAY_BINARY_FRAME ? RV_WS_OP_BINARY : RV_WS_OP_TEXT};
  rv_ws_sess_private *p = s->priv;
  if (p->last) p->last->next = m;
  else p->first = m;
  p->last = m;
}

void on_frame_recv_start(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_start_arg *arg, void *) {
  // A close payload is empty or starts with a two-byte code; wslay would answer one byte with an
  // empty close frame, so the protocol error is queued first (wslay then queues no other).
  if (arg->opcode == WSLAY_CONNECTION_CLOSE && arg->payload_length == 1) {
    (void)wslay_event_queue_close(ctx, WSLAY_CODE_PROTOCOL_ERROR, nullptr, 0);
  }
}

bool deliver(rv_ws_sess *s, const rv_ws_msg *m) {
  if (s->spec->on_message_op) return s->spec->on_message_op(s, m->opcode, m->data, m->len);
  return s->spec->on_message(s, m->data, m->len);
}

// Marks the session as closing with code; the close frame is queued once the frames queued
// before it are written (wslay sends control frames ahead of data). Under the session mutex.
void close_with_lk(rv_ws_sess *s, uint16_t code) {
  rv_ws_sess_private *p = s->priv;
  if (p->closing || p->closed || !p->wctx) return;
  p->closing = true;
  p->close_code = code;
  rv_poller_set_timeout(s->http->poller_adapter->poller, s->http->fd, k_close_timeout_s);
}

// Sends what can go now; queues the pending close frame when its turn has come. False on errors.
bool send_lk(rv_ws_sess *s) {
  rv_ws_sess_private *p = s->priv;
  if (wslay_event_want_write(p->wctx) && wslay_event_send(p->wctx) < 0) return false;
  if (p->close_code && !wslay_event_want_write(p->wctx)) {
    (void)wslay_event_queue_close(p->wctx, p->close_code, nullptr, 0);
    p->close_code = 0;
    if (wslay_event_send(p->wctx) < 0) return false;
  }
  return true;
}

// After a pump step: what to wait for next, or -1 to close. Under the session mutex.
int64_t next_events_lk(rv_ws_sess *s) {
  rv_ws_sess_private *p = s->priv;
  bool r = wslay_event_want_read(p->wctx), w = wslay_event_want_write(p->wctx);
  if (p->too_big && !w && !p->close_code) {
    // The 1009 is out: the peer learns the end from it (and a FIN) while its bytes are dropped.
    if (!p->draining) {
      p->draining = true;
      if (!rv_http_request_is_secure(s->http)) (void)shutdown(s->http->fd, SHUT_WR);
      rv_poller_set_timeout(s->http->poller_adapter->poller, s->http->fd, k_close_timeout_s);
    }
    return EPOLLIN;
  }
  if (p->closing) return w || p->close_code ? (int64_t)EPOLLOUT : -1;
  int64_t ev = (r ? (int64_t)EPOLLIN : 0) | (w ? (int64_t)EPOLLOUT : 0);
  return ev ? ev : -1;
}

// Reads and drops what the peer still sends after a 1009: -1 once it ends (or sent too much).
int64_t drain_lk(rv_ws_sess *s) {
  rv_ws_sess_private *p = s->priv;
  rv_poller_adapter *pa = s->http->poller_adapter;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = pa->read(pa, buf, sizeof buf);
    if (n > 0) {
      p->drained += (uint64_t)n;
      if (p->drained > k_drain_max) return -1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN ? (int64_t)EPOLLIN : -1;
  }
}

int64_t on_event(rv_poller_adapter *, void *user_data, uint32_t) {
  auto *http = (rv_http_request *)user_data;
  auto *s = (rv_ws_sess *)rv_http_request_ws(http);
  if (!s) return -1;
  rv_ws_sess_private *p = s->priv;
  rv_ws_msg *msgs;
  {
    std::lock_guard lk(p->mtx);
    if (p->kill || !p->wctx) return -1;
    if (p->draining) return drain_lk(s);
    if (!p->closing && wslay_event_want_read(p->wctx) && wslay_event_recv(p->wctx) < 0) return -1;
    if (!send_lk(s)) return -1;
    msgs = p->first;
    p->first = p->last = nullptr;
  }
  bool refused = false;
  for (rv_ws_msg *m = msgs; m; m = m->next) {
    if (!refused && p->closing == false && !deliver(s, m)) refused = true;
  }
  queue_free(msgs);
  std::lock_guard lk(p->mtx);
  if (p->kill) return -1;
  if (refused) close_with_lk(s, 1008);
  if (!send_lk(s)) return -1;
  return next_events_lk(s);
}

void session_free(rv_ws_sess *s) {
  delete s->priv;
  free(s);
}

void on_request_dispose(rv_http_request *http) {
  auto *s = (rv_ws_sess *)rv_http_request_ws(http);
  if (!s) return;
  if (auto prev = s->priv->prev_dispose) {
    http->on_request_dispose = nullptr;
    prev(http);
  }
  rv_ws_sess_private *p = s->priv;
  rv_ws_msg *q;
  {
    std::lock_guard lk(p->mtx);
    p->closed = true;
    q = p->first;
    p->first = p->last = nullptr;
    if (p->wctx) wslay_event_context_free(p->wctx);
    p->wctx = nullptr;
  }
  queue_free(q);
  if (s->spec->on_session_dispose) s->spec->on_session_dispose(s);
  rv_ws_sess_unref(s);
}

bool on_upgrade_completed(rv_http_request *http) {
  auto *s = (rv_ws_sess *)rv_http_request_ws(http);
  if (!s) return false;
  rv_ws_sess_private *p = s->priv;
  wslay_event_callbacks cb{};
  cb.recv_callback = recv_cb;
  cb.send_callback = send_cb;
  cb.on_msg_recv_callback = on_msg_recv;
  cb.on_frame_recv_start_callback = on_frame_recv_start;
  p->last_recv_ms.store(coarse_ms(), std::memory_order_relaxed);
  {
    std::lock_guard lk(p->mtx);
    if (wslay_event_context_server_init(&p->wctx, &cb, s) != 0) {
      p->wctx = nullptr;
      return false;
    }
    wslay_event_config_set_max_recv_msg_length(p->wctx, max_message(s));
  }
  int one = 1;
  if (setsockopt(http->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return false;
  rv_poller_set_timeout(http->poller_adapter->poller, http->fd, 0);
  rv_http_request_on_event_set(http, on_event);
  if (s->spec->on_session_init && !s->spec->on_session_init(s)) {
    std::lock_guard lk(p->mtx);
    close_with_lk(s, 1000);
    (void)http->poller_adapter->arm(http->poller_adapter, EPOLLOUT);
  }
  return true;
}

bool header_is(rv_http_request *http, const char *name, const char *value) {
  rv_val v = rv_http_request_header_get(http, name, -1);
  return v.len == strlen(value) && strncasecmp(v.buf, value, v.len) == 0;
}

// The subprotocol to echo: one of those offered, never the list.
std::string pick_protocol(rv_http_request *http, const char *accepted) {
  rv_val offered = rv_http_request_header_get(http, "sec-websocket-protocol", -1);
  std::string list(offered.buf ? offered.buf : "", offered.len);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() : comma + 1;
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a == std::string::npos) continue;
    item = item.substr(a, b - a + 1);
    if (!accepted) return item;
    std::string acc = std::string(",") + accepted + ",";
    for (char &c : acc) {
      if (c == ' ') c = ',';
    }
    if (acc.find("," + item + ",") != std::string::npos) return item;
  }
  return "";
}

int upgrade_handler(rv_wf_req *req, void *user_data) {
  auto *spec = (rv_ws_handler_spec *)user_data;
  rv_http_request *http = req->http;
  if (spec->on_http) {
    int r = spec->on_http(req, spec);
    if (r) return r;
  }
  if (!header_is(http, "upgrade", "websocket")) return 0;
  rv_val version = rv_http_request_header_get(http, "sec-websocket-version", -1);
  if (version.len != 2 || memcmp(version.buf, "13", 2) != 0) {
    if (rv_http_response_header_set(http, "sec-websocket-version", "13", 2)) return -1;
    return 426;
  }
  rv_val key = rv_http_request_header_get(http, "sec-websocket-key", -1);
  if (!key.len) return -1;
  zvrc rc = rv_http_response_header_set(http, "upgrade", "websocket", -1);
  std::string proto = pick_protocol(http, spec->protocols);
  if (!rc && !proto.empty()) rc = rv_http_response_header_set(http, "sec-websocket-protocol", proto.data(), (int64_t)proto.size());
  uint8_t digest[20];
  br_sha1_context sha;
  br_sha1_init(&sha);
  br_sha1_update(&sha, key.buf, key.len);
  br_sha1_update(&sha, "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", 36);
  br_sha1_out(&sha, digest);
  char accept[40];
  size_t alen = 0;
  if (!rc && !rv_base64_encode(accept, sizeof(accept), &alen, digest, sizeof(digest), RV_B64_STANDARD)) {
    rc = ZV_ERROR_FAIL;
  }
  if (!rc) rc = rv_http_response_header_set(http, "sec-websocket-accept", accept, -1);
  rv_ws_sess *s = nullptr;
  if (!rc) {
    s = (rv_ws_sess *)calloc(1, sizeof(rv_ws_sess));
    if (s) s->priv = new (std::nothrow) rv_ws_sess_private();
    if (!s || !s->priv) {
      free(s);
      s = nullptr;
      rc = zvrc_alloc_error();
    }
  }
  if (rc) {
    zvrc_report(rc);
    return -1;
  }
  s->req = req;
  s->spec = spec;
  s->http = http;
  rv_http_request_ws_set(http, s);
  s->priv->prev_dispose = http->on_request_dispose;
  http->on_request_dispose = on_request_dispose;
  http->on_response_completed = on_upgrade_completed;
  rv_http_connection_set_upgrade(http);
  http->flags |= RV_HTTP_CONN_HAS_LENGTH;  // a 101 answer carries no content-length
  if (!rv_http_response_write(http, 101, "", nullptr, 0)) {
    return -1;  // the connection's disposal releases the session
  }
  return 1;
}

void handler_dispose(rv_wf_ctx *ctx, void *user_data) {
  auto *spec = (rv_ws_handler_spec *)user_data;
  if (spec->on_handler_dispose) spec->on_handler_dispose(ctx, spec->user_data);
  free(spec);
}

}  // namespace

rv_wf_route *rv_ws_server_route_attach(rv_wf_route *route_spec, const rv_ws_handler_spec *handler_spec) {
  if (!route_spec || !handler_spec) return nullptr;
  auto *copy = (rv_ws_handler_spec *)malloc(sizeof(rv_ws_handler_spec));
  if (!copy) return nullptr;
  *copy = *handler_spec;
  route_spec->handler = upgrade_handler;
  route_spec->handler_dispose = handler_dispose;
  route_spec->user_data = copy;
  return route_spec;
}

rv_val rv_ws_origin(rv_wf_req *req) { return rv_http_request_header_get(req->http, "origin", 6); }

void rv_ws_sess_ref(rv_ws_sess *sess) { sess->priv->refs.fetch_add(1); }

void rv_ws_sess_unref(rv_ws_sess *sess) {
  if (sess->priv->refs.fetch_sub(1) == 1) session_free(sess);
}

namespace {

bool write_msg(rv_ws_sess *sess, uint8_t opcode, const void *data, size_t n) {
  rv_ws_sess_private *p = sess->priv;
  std::lock_guard lk(p->mtx);
  if (p->closed || p->closing || p->kill || !p->wctx) return false;
  rv_poller_adapter *pa = sess->http->poller_adapter;
  uint64_t cap = sess->spec->max_queued_size ? sess->spec->max_queued_size : k_default_max_queued;
  if (wslay_event_get_queued_msg_length(p->wctx) + n > cap) {
    // A peer that does not read must not make us hold its backlog.
    p->kill = true;
    rv_poller_set_timeout(pa->poller, sess->http->fd, k_kill_timeout_s);
    (void)pa->arm(pa, EPOLLOUT);
    return false;
  }
  wslay_event_msg msg{opcode, (const uint8_t *)data, n};
  if (wslay_event_queue_msg(p->wctx, &msg) != 0) return false;
  return pa->arm(pa, EPOLLOUT) == 0;
}

}  // namespace

uint64_t rv_ws_queued_size(rv_ws_sess *sess) {
  if (!sess) return 0;
  rv_ws_sess_private *p = sess->priv;
  std::lock_guard lk(p->mtx);
  if (p->closed || !p->wctx) return 0;
  return wslay_event_get_queued_msg_length(p->wctx);
}

bool rv_ws_write_text(rv_ws_sess *sess, const char *text, int64_t len) {
  if (!sess || !text) return false;
  return write_msg(sess, WSLAY_TEXT_FRAME, text, len < 0 ? strlen(text) : (size_t)len);
}

bool rv_ws_write_binary(rv_ws_sess *sess, const void *data, size_t len) {
  if (!sess || (!data && len)) return false;
  return write_msg(sess, WSLAY_BINARY_FRAME, data ? data : "", len);
}

bool rv_ws_write_text_va(rv_ws_sess *sess, const char *fmt, va_list va) {
  if (!sess || !fmt) return false;
  char buf[1024];
  va_list cp;
  va_copy(cp, va);
  int n = vsnprintf(buf, sizeof(buf), fmt, cp);
  va_end(cp);
  if (n < 0) return false;
  if ((size_t)n < sizeof(buf)) return rv_ws_write_text(sess, buf, n);
  char *heap = (char *)malloc((size_t)n + 1);
  if (!heap) return false;
  vsnprintf(heap, (size_t)n + 1, fmt, va);
  bool ok = rv_ws_write_text(sess, heap, n);
  free(heap);
  return ok;
}

bool rv_ws_write_text_fmt(rv_ws_sess *sess, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  bool ok = rv_ws_write_text_va(sess, fmt, va);
  va_end(va);
  return ok;
}

bool rv_ws_ping(rv_ws_sess *sess) {
  if (!sess) return false;
  rv_ws_sess_private *p = sess->priv;
  std::lock_guard lk(p->mtx);
  if (p->closed || p->closing || p->kill || !p->wctx) return false;
  wslay_event_msg msg{WSLAY_PING, nullptr, 0};
  if (wslay_event_queue_msg(p->wctx, &msg) != 0) return false;
  rv_poller_adapter *pa = sess->http->poller_adapter;
  return pa->arm(pa, EPOLLOUT) == 0;
}

int64_t rv_ws_idle_ms(rv_ws_sess *sess) {
  if (!sess) return 0;
  int64_t d = coarse_ms() - sess->priv->last_recv_ms.load(std::memory_order_relaxed);
  return d > 0 ? d : 0;
}

bool rv_ws_peer_progress(rv_ws_sess *sess, uint64_t *out_acked, uint64_t *out_unacked) {
  *out_acked = *out_unacked = 0;
  if (!sess) return false;
  int fd = sess->http->fd;
  // The kernel's tcp_info has tcpi_bytes_acked (u64) at byte 120 since Linux 4.1; the C
  // library's copy of the record stops before it.
  constexpr size_t k_bytes_acked_at = 120;
  alignas(8) unsigned char ti[256] = {};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, ti, &len) == 0 && len >= k_bytes_acked_at + 8)
    memcpy(out_acked, ti + k_bytes_acked_at, 8);
  int outq = 0;
  if (ioctl(fd, TIOCOUTQ, &outq) == 0 && outq > 0) *out_unacked = (uint64_t)outq;
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

void rv_ws_close(rv_ws_sess *sess, uint16_t code) {
  if (!sess) return;
  rv_ws_sess_private *p = sess->priv;
  std::lock_guard lk(p->mtx);
  if (p->closed || p->closing || p->kill || !p->wctx) return;
  close_with_lk(sess, code);
  rv_poller_adapter *pa = sess->http->poller_adapter;
  (void)pa->arm(pa, EPOLLOUT);
}

void rv_ws_drop(rv_ws_sess *sess) {
  if (!sess) return;
  rv_ws_sess_private *p = sess->priv;
  std::lock_guard lk(p->mtx);
  if (p->closed || p->kill || !p->wctx) return;
  p->kill = true;
  rv_poller_adapter *pa = sess->http->poller_adapter;
  // A dead peer's full socket gives no writable event: the idle time-out ends it then.
  rv_poller_set_timeout(pa->poller, sess->http->fd, 1);
  (void)pa->arm(pa, EPOLLOUT);
}
