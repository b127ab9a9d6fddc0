// HTTP server, connection half: the server record and its defaults, listening and accepting,
// the per-connection request record, the read step and the dispatch of tokens, pipelining,
// time-outs (idle, and a deadline for the whole head), the head's checks (version, host,
// expectation), the interim "100 Continue", the answers the server gives itself (400, 413,
// 414, 417, 431, 505), dropping a short unread body after the answer, and the accessors.
// Responses are in rv_http_response.cpp. A connection is touched by one pool thread at a time
// (the poller runs one handler per slot); the server mutex guards refs and TLS material.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rv_brssl.h"
#include "rv_http_int.h"
#include "zvpool.h"

namespace {

constexpr uint32_t SERVER_MAGIC = 0x52564853;  // guards rv_http_server_ssl_set against other slots

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

char *dup_text(const char *s, int64_t len) {
  if (len < 0) len = (int64_t)std::strlen(s);
  char *d = (char *)std::malloc((size_t)len + 1);
  if (!d) return nullptr;
  std::memcpy(d, s, (size_t)len);
  d[len] = 0;
  return d;
}

void wipe_free(char *s) {
  if (!s) return;
  explicit_bzero(s, std::strlen(s));
  std::free(s);
}

// Decodes new TLS material and swaps it in; on failure the old material stays. Under mtx.
// Plain HTTP only when neither half is named: material half given or of length 0 is refused,
// never served as "no TLS".
zvrc ssl_apply_lk(rv_http_server_impl *srv, const rv_http_server_ssl_spec *ssl) {
  if (ssl && (ssl->certs || ssl->private_key) &&
      (!ssl->certs || !ssl->private_key || !ssl->certs_len || !ssl->private_key_len)) {
    zvlog(ZVLOG_ERROR, ZV_ERROR_INVALID_ARGS, __FILE__, __LINE__, "TLS material without %s",
          !ssl->certs || !ssl->certs_len ? "a certificate chain" : "a private key");
    return ZV_ERROR_INVALID_ARGS;
  }
  if (!ssl || !ssl->certs) {
    wipe_free(srv->certs);
    wipe_free(srv->private_key);
    srv->certs = srv->private_key = nullptr;
    rv_brssl_material_unref(srv->material);
    srv->material = nullptr;
    srv->tls = false;
    srv->spec.ssl = rv_http_server_ssl_spec{};
    return 0;
  }
  char *certs = dup_text(ssl->certs, ssl->certs_len);
  char *key = dup_text(ssl->private_key, ssl->private_key_len);
  zvrc rc = 0;
  rv_brssl_material *m = nullptr;
  if (!certs || !key) {
    rc = zvrc_alloc_error();
  } else {
    m = rv_brssl_material_load(certs, -1, ssl->certs_in_buffer, key, -1, ssl->private_key_in_buffer, &rc);
  }
  if (!m) {
    wipe_free(certs);
    wipe_free(key);
    return rc ? rc : (zvrc)ZV_ERROR_INVALID_ARGS;
  }
  wipe_free(srv->certs);
  wipe_free(srv->private_key);
  rv_brssl_material_unref(srv->material);
  srv->certs = certs;
  srv->private_key = key;
  srv->material = m;
  srv->tls = true;
  srv->spec.ssl.certs = certs;
  srv->spec.ssl.private_key = key;
  srv->spec.ssl.certs_len = (int64_t)std::strlen(certs);
  srv->spec.ssl.private_key_len = (int64_t)std::strlen(key);
  srv->spec.ssl.certs_in_buffer = ssl->certs_in_buffer;
  srv->spec.ssl.private_key_in_buffer = ssl->private_key_in_buffer;
  return 0;
}

void server_dispose(rv_http_server_impl *srv) {
  if (srv->spec.on_server_dispose) srv->spec.on_server_dispose(&srv->pub);
  delete srv->conns_by_address;
  wipe_free(srv->certs);
  wipe_free(srv->private_key);
  rv_brssl_material_unref(srv->material);
  pthread_mutex_destroy(&srv->mtx);
  zvpool_destroy(srv->pool);
}

void server_unref(rv_http_server_impl *srv) {
  pthread_mutex_lock(&srv->mtx);
  const bool last = --srv->refs == 0;
  pthread_mutex_unlock(&srv->mtx);
  if (last) server_dispose(srv);
}

const char K_CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

void send_continue(rv_http_request *req) {
  req->expect_100 = false;
  req->interim_left = (uint8_t)(sizeof(K_CONTINUE) - 1);
  (void)rv_http_interim_flush(req);  // the rest goes with the next writable event
}

bool token_is(rv_http_request *req, const rv_http_token &t, const char *text, bool nocase) {
  const size_t n = std::strlen(text);
  if (t.len != n) return false;
  return nocase ? strncasecmp(req->buf + t.off, text, n) == 0 : std::memcmp(req->buf + t.off, text, n) == 0;
}

// Checks a head once it has been read; false when the request has been refused (answered, and
// the connection closes). A 100-continue expectation is answered here for a body the server
// reads itself, and when the handler asks for the body of a streamed one.
bool head_check(rv_http_request *req) {
  req->head_checked = true;
  const rv_http_token *version = nullptr;
  const rv_http_token *expect = nullptr;
  int hosts = 0;
  for (uint32_t i = 0; i < req->tokens_num; ++i) {
    const rv_http_token &t = req->tokens[i];
    if (t.kind == RV_HTTP_TOK_VERSION && !version) version = &t;
    if (t.kind != RV_HTTP_TOK_HEADER_NAME || i + 1 >= req->tokens_num) continue;
    if (token_is(req, t, "host", true)) hosts++;
    if (token_is(req, t, "expect", true) && !expect) expect = &req->tokens[i + 1];
  }
  if (!version || (!token_is(req, *version, "HTTP/1.1", false) && !token_is(req, *version, "HTTP/1.0", false))) {
    const char *v = version ? req->buf + version->off : "";
    const bool well_formed = version && version->len == 8 && std::memcmp(v, "HTTP/", 5) == 0 && v[5] >= '0' &&
                             v[5] <= '9' && v[6] == '.' && v[7] >= '0' && v[7] <= '9';
    rv_http_answer_error(req, well_formed ? 505 : 400);
    return false;
  }
  const bool v11 = req->buf[version->off + 7] == '1';
  if (hosts > 1 || (v11 && hosts == 0)) {
    rv_http_answer_error(req, 400);
    return false;
  }
  if (expect) {
    uint32_t n = expect->len;
    while (n && (req->buf[expect->off + n - 1] == ' ' || req->buf[expect->off + n - 1] == '\t')) --n;
    if (n != 12 || strncasecmp(req->buf + expect->off, "100-continue", 12) != 0) {
      rv_http_answer_error(req, 417);
      return false;
    }
    // HTTP/1.0 clients do not know the interim answer: the expectation is ignored.
    if (v11 && !rv_http_parser_body_done(&req->parser)) {
      req->expect_100 = true;
      if (req->parser.framing == RV_HTTP_FR_BODY) send_continue(req);
    }
  }
  return true;
}

// The rest of an unread body has been dropped: the next request starts at the bytes after it.
void discard_end(rv_http_request *req) {
  rv_http_parser *p = &req->parser;
  const uint32_t rest = p->len - p->pos;
  std::memmove(req->buf, req->buf + p->pos, rest);
  p->len = rest;
  p->pos = p->mark = 0;
  req->discard = false;
  req->buf_keep = true;  // parsed at once: no new readiness may announce bytes already read
  rv_http_state_set(req, RV_HTTP_ST_NEW);
}

// FILL_SHORT: a plain socket gave less than there was room for, so it is most likely empty
// (or a streamed body's buffer is full: its piece goes on first):
// the bytes are parsed before reading on (a request answered with a close needs no read to
// "again"; see read_probe for the others).
enum fill_result { FILL_AGAIN, FILL_EOF, FILL_FULL, FILL_ERROR, FILL_SHORT };

// Reads until the socket has nothing more, the peer closed, or the buffer is full at its maximum.
fill_result fill(rv_http_request *req, size_t *added) {
  rv_http_server_impl *srv = req->server;
  rv_http_parser *p = &req->parser;
  *added = 0;
  if (!req->buf) {
    req->buf_cap = (uint32_t)srv->spec.request_buf_size;
    req->buf = (char *)std::malloc(req->buf_cap + 1);
    if (!req->buf) return FILL_ERROR;
    p->buf = req->buf;
    p->len = p->pos = p->mark = 0;
  }
  for (;;) {
    if (p->len >= req->buf_cap) {
      uint32_t max = (uint32_t)srv->spec.request_buf_max_size;
      // A streamed body goes on piece by piece: its buffer stays small however fast it comes.
      if (p->framing == RV_HTTP_FR_STREAMING && (uint64_t)p->mark + RV_HTTP_STREAM_PIECE_MAX < max)
        max = p->mark + RV_HTTP_STREAM_PIECE_MAX;
      if (req->buf_cap >= max) {
        if (p->framing != RV_HTTP_FR_STREAMING || !*added) return FILL_FULL;
        req->read_short = true;  // not read to "again": the pieces are handed on, then reading goes on
        return FILL_SHORT;
      }
      uint64_t ncap = (uint64_t)p->len * 2;
      if (ncap > max) ncap = max;
      char *nb = (char *)std::realloc(req->buf, ncap + 1);
      if (!nb) return FILL_ERROR;
      req->buf = p->buf = nb;
      req->buf_cap = (uint32_t)ncap;
    }
    const size_t room = req->buf_cap - p->len;
    ssize_t n = req->poller_adapter->read(req->poller_adapter, req->buf + p->len, room);
    if (n > 0) {
      p->len += (uint32_t)n;
      req->io_count += (uint64_t)n;
      *added += (size_t)n;
      // A TLS transport may hold decrypted bytes no readiness announces: it is read to "again".
      if ((size_t)n < room && !req->secure) {
        req->read_short = true;
        return FILL_SHORT;
      }
      continue;
    }
    if (n == 0) return FILL_EOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      req->read_short = false;
      return FILL_AGAIN;
    }
    return FILL_ERROR;
  }
}

bool token_store(rv_http_request *req, const rv_http_token &t) {
  // Only the newest body piece is kept: a long streamed body must not grow the store.
  if (t.kind == RV_HTTP_TOK_BODY_PIECE && req->tokens_num &&
      req->tokens[req->tokens_num - 1].kind == RV_HTTP_TOK_BODY_PIECE) {
    req->tokens[req->tokens_num - 1] = t;
    return true;
  }
  if (req->tokens_num == req->tokens_cap) {
    uint32_t ncap = req->tokens_cap ? req->tokens_cap * 2 : 32;
    auto *nt = (rv_http_token *)std::realloc(req->tokens, ncap * sizeof(rv_http_token));
    if (!nt) return false;
    req->tokens = nt;
    req->tokens_cap = ncap;
  }
  req->tokens[req->tokens_num++] = t;
  return true;
}

bool method_is_head(rv_http_request *req) {
  rv_val m = rv_http_request_method(req);
  return m.len == 4 && std::memcmp(m.buf, "HEAD", 4) == 0;
}

void read_step(rv_http_request *req) {
  rv_http_server_impl *srv = req->server;
  rv_http_parser *p = &req->parser;
again:
  if (req->interim_left && !rv_http_interim_flush(req) && rv_http_state(req) == RV_HTTP_ST_CLOSING) return;
  rv_http_state_set(req, RV_HTTP_ST_READING);
  if (rv_http_parser_in_head(p) && req->head_deadline) {
    // The whole head must arrive within the request time-out, however slowly it trickles.
    const int64_t left = req->head_deadline - now_ms();
    if (left <= 0) {
      rv_http_conn_close(req);
      return;
    }
    rv_http_set_timeout(req, (left + 999) / 1000);
  } else if (srv->spec.request_timeout_sec > 0) {
    rv_http_set_timeout(req, srv->spec.request_timeout_sec);
  }
  for (;;) {
    // Tokens first: the end of a streamed body is announced without new bytes.
    for (;;) {
      rv_http_token t = rv_http_parse_next(p);
      if (!req->head_checked && rv_http_parser_head_done(p) && !head_check(req)) return;
      if (t.kind == RV_HTTP_TOK_NONE) break;
      if (req->discard) {
        if (t.kind == RV_HTTP_TOK_MALFORMED) {  // an answer went out already
          rv_http_conn_close(req);
          return;
        }
        if (t.kind != RV_HTTP_TOK_BODY_PIECE) continue;
        req->discarded += t.len;
        if (req->discarded > RV_HTTP_DISCARD_MAX) {
          rv_http_conn_close(req);
          return;
        }
        if (t.len == 0) {
          discard_end(req);
          return;
        }
        continue;
      }
      if (!token_store(req, t)) {
        zvlog_text(ZVLOG_ERROR, zvrc_alloc_error(), __FILE__, __LINE__, "");
        rv_http_conn_close(req);
        return;
      }
      switch (t.kind) {
        case RV_HTTP_TOK_BODY_PIECE: {
          rv_http_state_set(req, RV_HTTP_ST_HANDLING);
          bool more = false;
          if (!req->on_chunk || !req->on_chunk(req, &more)) {
            rv_http_conn_close(req);
            return;
          }
          if (more && rv_http_state(req) == RV_HTTP_ST_HANDLING) goto again;
          return;
        }
        case RV_HTTP_TOK_BODY:
          rv_http_state_set(req, RV_HTTP_ST_HANDLING);
          if (t.len) {
            // The NUL may land on the first byte of a pipelined request: keep that byte.
            req->nul_at = t.off + t.len;
            req->nul_saved = req->buf[req->nul_at];
            req->nul_set = true;
            req->buf[req->nul_at] = 0;
          }
          req->is_head = method_is_head(req);
          if (!srv->spec.request_handler(req)) rv_http_conn_close(req);
          return;
        case RV_HTTP_TOK_BODY_STREAM:
          rv_http_state_set(req, RV_HTTP_ST_HANDLING);
          req->flags |= RV_HTTP_CONN_STREAMED;
          req->is_head = method_is_head(req);
          if (!srv->spec.request_handler(req)) rv_http_conn_close(req);
          return;
        case RV_HTTP_TOK_MALFORMED:
          rv_http_answer_error(req, p->status ? p->status : 400);
          return;
        case RV_HTTP_TOK_REQUEST_END:
          rv_http_state_set(req, RV_HTTP_ST_HANDLING);  // the body is read; the response is the handler's
          return;
        default:
          break;
      }
    }
    size_t added = 0;
    fill_result r = fill(req, &added);
    if (r == FILL_EOF || r == FILL_ERROR) {
      rv_http_conn_close(req);
      return;
    }
    if (!added) {
      if (r == FILL_FULL) {  // a head or chunk that can never fit
        if (req->discard) rv_http_conn_close(req);
        else rv_http_answer_error(req, rv_http_parser_in_head(p) ? 431 : 413);
      }
      return;
    }
  }
}

void start_request(rv_http_request *req) {
  rv_http_server_impl *srv = req->server;
  rv_http_request_reset(req, false);
  if (req->discard) {  // the last request's body first
    read_step(req);
    return;
  }
  req->flags = RV_HTTP_CONN_AUTO;
  req->force_close = false;
  req->is_head = false;
  req->head_checked = false;
  req->expect_100 = false;
  req->discarded = 0;
  req->on_chunk = nullptr;
  rv_http_parser_reset(&req->parser);
  req->parser.max_headers = (uint32_t)srv->spec.request_max_headers_count;
  req->parser.token_max_len = (uint32_t)srv->spec.request_token_max_len;
  req->parser.buf_max_size = (uint32_t)srv->spec.request_buf_max_size;
  req->parser.chunk_max = srv->spec.request_chunk_max > 0 ? (uint64_t)srv->spec.request_chunk_max
                                                          : (uint64_t)srv->spec.request_buf_max_size;
  if (!req->tokens) {  // kept across the requests of a connection
    req->tokens = (rv_http_token *)std::malloc(32 * sizeof(rv_http_token));
    if (!req->tokens) {
      zvlog_text(ZVLOG_ERROR, zvrc_alloc_error(), __FILE__, __LINE__, "");
      rv_http_conn_close(req);
      return;
    }
    req->tokens_cap = 32;
  }
  req->tokens_num = 0;
  req->head_deadline = srv->spec.request_timeout_sec > 0 ? now_ms() + srv->spec.request_timeout_sec * 1000LL : 0;
  read_step(req);
}

thread_local const rv_http_request *tl_event_req = nullptr;

// After an answer that keeps the connection, when the last read stopped short of "again": one
// read more, so that an end of stream that came with the request is seen and an empty socket
// needs no re-arm. True when it brought bytes (the next request starts with them).
bool read_probe(rv_http_request *req) {
  if (req->buf && !req->buf_reuse) return false;  // the buffer is not free to read into
  size_t added = 0;
  fill_result r = fill(req, &added);
  if (r == FILL_EOF || r == FILL_ERROR) {
    rv_http_conn_close(req);
    return false;
  }
  if (!added) {
    if (req->buf) req->buf_reuse = true;  // made empty by fill: kept for the next request
    return false;
  }
  req->buf_keep = true;
  return true;
}

int64_t conn_on_event(rv_poller_adapter *pa, void *user_data, uint32_t events) {
  rv_http_request *req = (rv_http_request *)user_data;
  if (req->poller_adapter != pa) req->poller_adapter = pa;
  if (req->on_event_override) return req->on_event_override(pa, req, events);
  if (rv_http_state(req) == RV_HTTP_ST_CLOSING) return -1;
  const rv_http_request *prev = tl_event_req;
  tl_event_req = req;
  std::atomic_ref<bool>(req->in_event).store(true);
  if (rv_http_state(req) == RV_HTTP_ST_HANDLING) {
    pthread_mutex_lock(&req->hold_mtx);
    rv_http_resume_fn fn = req->resume_fn;
    void *arg = req->resume_arg;
    req->resume_fn = nullptr;
    req->resume_arg = nullptr;
    pthread_mutex_unlock(&req->hold_mtx);
    if (fn && !fn(req, arg)) rv_http_conn_close(req);
  }
  for (;;) {
    uint8_t st = rv_http_state(req);
    if (st == RV_HTTP_ST_WRITING) {
      std::atomic_ref<bool>(req->write_deferred).store(false);
      rv_http_write(req);
    }
    else if (st == RV_HTTP_ST_READING) read_step(req);
    else if (st == RV_HTTP_ST_NEW) start_request(req);
    // Handling: the request may belong to another thread now; touch nothing but the state.
    st = rv_http_state(req);
    if (st == RV_HTTP_ST_HANDLING || st == RV_HTTP_ST_CLOSING || req->on_event_override) break;
    // A pipelined request already in the buffer: no new readiness will announce it.
    if (st == RV_HTTP_ST_NEW && req->buf_keep) continue;
    if (st == RV_HTTP_ST_NEW && req->read_short && read_probe(req)) continue;
    break;
  }
  std::atomic_ref<bool>(req->in_event).store(false);
  tl_event_req = prev;
  switch (rv_http_state(req)) {
    case RV_HTTP_ST_CLOSING:
      return -1;
    case RV_HTTP_ST_HANDLING:
      return EPOLLERR;  // not re-armed for reading while the handler has the request
    case RV_HTTP_ST_WRITING:
      // Output another thread queued during this event is written in the next one.
      return std::atomic_ref<bool>(req->write_deferred).exchange(false) ? (EPOLLIN | EPOLLOUT) : 0;
    default:
      // A "100 Continue" not yet out is written with the next writable event.
      return req->interim_left || pa->has_pending_write(pa) ? (EPOLLIN | EPOLLOUT) : 0;
  }
}

void request_free(rv_http_request *req) {
  pthread_mutex_destroy(&req->hold_mtx);
  pthread_mutex_destroy(&req->mtx);
  zvpool_destroy(req->pool);
}

// Forgets the connection in its address's count.
void address_uncount(rv_http_server_impl *srv, rv_http_request *req) {
  if (!req->counted) return;
  req->counted = false;
  pthread_mutex_lock(&srv->mtx);
  auto it = srv->conns_by_address->find(req->peer_ip);
  if (it != srv->conns_by_address->end() && --it->second <= 0) srv->conns_by_address->erase(it);
  pthread_mutex_unlock(&srv->mtx);
}

// Whether the peer may open one more connection; counts it when it may.
bool address_count(rv_http_server_impl *srv, rv_http_request *req) {
  const rv_http_server_spec &s = srv->spec;
  if (s.conns_per_address_max <= 0 || !srv->conns_by_address) return true;
  if (s.conn_uncapped && s.conn_uncapped(req->peer_ip, s.user_data)) return true;
  bool ok = true;
  pthread_mutex_lock(&srv->mtx);
  try {
    int32_t &n = (*srv->conns_by_address)[req->peer_ip];
    if (n >= s.conns_per_address_max) {
      ok = false;
    } else {
      ++n;
      req->counted = true;
    }
  } catch (...) {
    // Out of memory: the connection goes uncounted.
  }
  pthread_mutex_unlock(&srv->mtx);
  return ok;
}

void conn_on_dispose(rv_poller_adapter *, void *user_data) {
  rv_http_request *req = (rv_http_request *)user_data;
  rv_http_server_impl *srv = req->server;
  // A resume meanwhile touches only the hold fields: the record is reset first, then marked
  // gone, and whoever ends the last hold frees it.
  rv_http_request_reset(req, true);
  if (srv) address_uncount(srv, req);
  pthread_mutex_lock(&req->hold_mtx);
  req->gone = true;
  const bool held = req->holds > 0;
  rv_http_resume_fn fn = req->resume_fn;
  void *arg = req->resume_arg;
  req->resume_fn = nullptr;
  req->resume_arg = nullptr;
  pthread_mutex_unlock(&req->hold_mtx);
  if (fn) (void)fn(nullptr, arg);  // resumed, but the connection ended before it ran
  if (!held) request_free(req);  // else the last resume frees it
  if (srv) server_unref(srv);
}

void conn_create(rv_http_server_impl *srv, int fd, const struct sockaddr_storage *ss, socklen_t sslen) {
  zvrc rc = 0;
  zvpool *pool = zvpool_create_empty();
  rv_http_request *req = pool ? (rv_http_request *)zvpool_calloc(sizeof(rv_http_request), pool) : nullptr;
  if (!req) {
    rc = zvrc_alloc_error();
    zvpool_destroy(pool);
    close(fd);
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Failed to initiate client connection fd: %d", fd);
    return;
  }
  req->pool = pool;
  req->fd = fd;
  req->status = 200;
  req->timeout_set = srv->spec.request_timeout_sec;  // what the adapter's slot starts with
  std::memcpy(&req->peer, ss, sslen < (socklen_t)sizeof(req->peer) ? sslen : sizeof(req->peer));
  if (ss->ss_family == AF_INET) {
    if (!inet_ntop(AF_INET, &((const sockaddr_in *)ss)->sin_addr, req->peer_ip, sizeof(req->peer_ip))) req->peer_ip[0] = 0;
  } else if (ss->ss_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &((const sockaddr_in6 *)ss)->sin6_addr, req->peer_ip, sizeof(req->peer_ip))) {
      req->peer_ip[0] = 0;
    }
  }
  // Chunked and streamed answers go out in several writes; Nagle would hold each tail back
  // until the peer's delayed acknowledgement (tens of milliseconds). Set before the first write
  // that is not also the connection's last (rv_http_write).
  req->nodelay_due = ss->ss_family == AF_INET || ss->ss_family == AF_INET6;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&req->mtx, &attr);
  pthread_mutexattr_destroy(&attr);
  pthread_mutex_init(&req->hold_mtx, nullptr);

  rv_brssl_material *material = nullptr;
  pthread_mutex_lock(&srv->mtx);
  if (srv->refs == 0) {
    pthread_mutex_unlock(&srv->mtx);
    zvlog(ZVLOG_ERROR, ZV_ERROR_ASSERTION, __FILE__, __LINE__, "Server instance fd: %d is already disposed",
          srv->listen_fd);
    close(fd);
    request_free(req);
    return;
  }
  srv->refs++;
  req->server = srv;
  if (srv->tls) material = rv_brssl_material_ref(srv->material);
  req->secure = material != nullptr;
  pthread_mutex_unlock(&srv->mtx);
  if (req->secure) rv_http_nodelay(req);  // the handshake writes before any answer
  req->server_user_data = srv->spec.user_data;
  if (!address_count(srv, req)) {
    // Refused quietly: a log line per refusal would let the flood fill the log instead.
    rv_brssl_material_unref(material);
    close(fd);
    request_free(req);
    server_unref(srv);
    return;
  }

  // The adapter takes the socket whatever happens.
  if (material) {
    rv_brssl_server_poller_adapter_spec as{};
    as.poller = srv->spec.poller;
    as.on_event = conn_on_event;
    as.on_dispose = conn_on_dispose;
    as.material = material;
    as.user_data = req;
    as.timeout = srv->spec.request_timeout_sec;
    as.events = EPOLLIN;
    as.events_mod = EPOLLET;
    as.fd = fd;
    rc = rv_brssl_server_poller_adapter_create(&as);
    rv_brssl_material_unref(material);
  } else {
    // The request is usually on its way already: this thread reads it, no other one is woken.
    rc = rv_direct_poller_adapter_create(srv->spec.poller, fd, conn_on_event, conn_on_dispose, req, EPOLLIN, EPOLLET,
                                         srv->spec.request_timeout_sec, EPOLLIN);
  }
  if (rc) {
    rv_http_request_reset(req, true);
    address_uncount(srv, req);
    request_free(req);
    server_unref(srv);
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Failed to initiate client connection fd: %d", fd);
  }
}

rv_http_server_impl *server_of_backoff(void *tag) {
  return (rv_http_server_impl *)((char *)tag - offsetof(rv_http_server_impl, backoff_tag));
}

int64_t on_backoff(rv_poller_slot *slot, uint32_t) {
  uint64_t v;
  while (read(slot->fd, &v, sizeof(v)) > 0) {
  }
  rv_http_server_impl *srv = server_of_backoff(slot->user_data);
  (void)rv_poller_arm_events(srv->spec.poller, srv->listen_fd, EPOLLIN);
  return 0;
}

void on_backoff_dispose(rv_poller_slot *slot) {
  server_unref(server_of_backoff(slot->user_data));
}

void backoff_remove_visit(rv_poller *poller, void *user_data, void *arg) {
  auto *srv = (rv_http_server_impl *)arg;
  if (user_data == &srv->backoff_tag) rv_poller_remove(poller, srv->backoff_fd);
}

// One connection per run: the listener is shared and level-triggered, so a backlog left behind
// wakes another thread while this one serves the connection it accepted (its first read runs
// here, after this run).
int64_t on_accept(rv_poller_slot *slot, uint32_t) {
  rv_http_server_impl *srv = (rv_http_server_impl *)slot->user_data;
  for (;;) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int fd = accept4(slot->fd, (struct sockaddr *)&ss, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: pause accepting for a moment instead of spinning on the backlog.
        // No new descriptor is needed for that: the timer was made with the listener.
        zvlog_text(ZVLOG_ERROR, zvrc_with_errno(ZV_ERROR_ERRNO, errno), __FILE__, __LINE__, "");
        struct itimerspec its {};
        its.it_value.tv_nsec = 100 * 1000000;
        if (srv->backoff_fd < 0 || timerfd_settime(srv->backoff_fd, 0, &its, nullptr)) return 0;
        return EPOLLERR;
      }
      return 0;
    }
    conn_create(srv, fd, &ss, len);
    return 0;
  }
}

void on_listener_dispose(rv_poller_slot *slot) {
  auto *srv = (rv_http_server_impl *)slot->user_data;
  if (srv->backoff_fd >= 0) {
    (void)rv_poller_fd_visit(srv->spec.poller, srv->backoff_fd, backoff_remove_visit, srv);
  }
  server_unref(srv);
}

rv_http_token *token_find(rv_http_request *req, uint32_t kind) {
  if (!req->buf) return nullptr;
  for (uint32_t i = 0; i < req->tokens_num; ++i) {
    if (req->tokens[i].kind == kind) return &req->tokens[i];
  }
  return nullptr;
}

rv_val token_val(rv_http_request *req, const rv_http_token *t) {
  if (!t) return rv_val{0, nullptr, nullptr};
  return rv_val{t->len, req->buf + t->off, nullptr};
}

}  // namespace

void rv_http_answer_error(rv_http_request *req, int status) {
  rv_http_connection_set(req, 0);  // after a refused head nothing on this connection can be trusted
  req->force_close = true;
  zvrc rc = rv_http_response_code_set(req, status);
  if (!rc) rc = rv_http_response_header_set(req, "content-type", "text/plain", -1);
  if (rc) {
    zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
    rv_http_conn_close(req);
    return;
  }
  rv_http_response_body_clear(req);
  rv_http_response_body_set(req, status == 400 ? "Bad request" : rv_http_status_text(status), -1, nullptr);
  rc = rv_http_response_end(req);
  if (rc) {
    zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
    rv_http_conn_close(req);
  }
}

void rv_http_nodelay(rv_http_request *req) {
  if (!req->nodelay_due) return;
  req->nodelay_due = false;
  int one = 1;
  (void)setsockopt(req->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // a help, not a need
}

bool rv_http_interim_flush(rv_http_request *req) {
  rv_poller_adapter *pa = req->poller_adapter;
  rv_http_nodelay(req);  // the answer follows
  while (req->interim_left) {
    const size_t total = sizeof(K_CONTINUE) - 1;
    ssize_t n = pa->write(pa, K_CONTINUE + (total - req->interim_left), req->interim_left);
    if (n > 0) {
      req->interim_left = (uint8_t)(req->interim_left - (uint8_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    rv_http_conn_close(req);  // the peer has gone
    return false;
  }
  return true;
}

void rv_http_set_timeout(rv_http_request *req, int64_t secs) {
  // The poller's lock is shared by every connection: skip the call when nothing changes.
  if (!req->poller_adapter || req->timeout_set == secs) return;
  req->timeout_set = secs;
  rv_poller_set_timeout(req->poller_adapter->poller, req->fd, secs);
}

void rv_http_request_hold(rv_http_request *req) {
  pthread_mutex_lock(&req->hold_mtx);
  ++req->holds;
  pthread_mutex_unlock(&req->hold_mtx);
}

void rv_http_request_unhold(rv_http_request *req) {
  pthread_mutex_lock(&req->hold_mtx);
  --req->holds;  // inside the handler run: the connection cannot have gone
  pthread_mutex_unlock(&req->hold_mtx);
}

void rv_http_request_resume(rv_http_request *req, rv_http_resume_fn fn, void *arg) {
  pthread_mutex_lock(&req->hold_mtx);
  const bool gone = req->gone;
  if (!gone) {
    req->resume_fn = fn;
    req->resume_arg = arg;
    // Armed under the lock: the disposal, which takes it first, cannot free the adapter meanwhile.
    // Inside a running event the bits join its re-arm, which runs fn.
    if (req->poller_adapter) (void)req->poller_adapter->arm(req->poller_adapter, EPOLLOUT);
  }
  const bool last = --req->holds == 0 && gone;
  pthread_mutex_unlock(&req->hold_mtx);
  if (!gone) return;
  (void)fn(nullptr, arg);
  if (last) request_free(req);
}

bool rv_http_in_event_thread(const rv_http_request *req) {
  return tl_event_req == req;
}

void rv_http_write_or_defer(rv_http_request *req) {
  if (rv_http_in_event_thread(req)) {
    rv_http_write(req);
    return;
  }
  std::atomic_ref<bool>(req->write_deferred).store(true);
  if (!std::atomic_ref<bool>(req->in_event).load() && req->poller_adapter) {
    (void)req->poller_adapter->arm(req->poller_adapter, EPOLLOUT);  // the event writes it
  }
}

void rv_http_conn_close(rv_http_request *req) {
  req->flags |= RV_HTTP_CONN_CLOSE;
  rv_http_state_set(req, RV_HTTP_ST_CLOSING);
  if (!rv_http_in_event_thread(req) && !std::atomic_ref<bool>(req->in_event).load() && req->poller_adapter) {
    (void)req->poller_adapter->arm(req->poller_adapter, EPOLLOUT);
  }
}

void rv_http_request_buf_release(rv_http_request *req) {
  rv_http_parser *p = &req->parser;
  req->tokens_num = 0;
  if (req->buf && req->nul_set) req->buf[req->nul_at] = req->nul_saved;
  req->nul_set = false;
  if (req->buf && req->discard) {  // the parser goes on with the rest of the body
    req->buf_keep = true;
    return;
  }
  if (req->buf && rv_http_parser_body_done(p) && p->pos < p->len && !req->force_close) {
    const uint32_t rest = p->len - p->pos;
    std::memmove(req->buf, req->buf + p->pos, rest);
    p->len = rest;
    p->pos = p->mark = 0;
    req->buf_keep = true;
    return;
  }
  req->buf_keep = false;
  p->len = p->pos = p->mark = 0;
  if (req->buf && req->buf_cap <= (uint32_t)req->server->spec.request_buf_size) {
    req->buf_reuse = true;  // the next request reads into it again
    return;
  }
  std::free(req->buf);
  req->buf = nullptr;
  req->buf_cap = 0;
  p->buf = nullptr;
}

void rv_http_request_reset(rv_http_request *req, bool disposing) {
  if (auto fn = req->on_request_dispose) {
    req->on_request_dispose = nullptr;
    fn(req);
  }
  if (auto fn = req->wf_dispose) {
    req->wf_dispose = nullptr;
    fn(req);
  }
  req->user_data = nullptr;
  req->user_flags = 0;
  req->wf = nullptr;
  req->wf_before_head = nullptr;
  req->ws = nullptr;
  if (disposing || (!req->buf_keep && !req->buf_reuse)) {
    std::free(req->buf);
    req->buf = nullptr;
    req->buf_cap = 0;
    req->parser.buf = nullptr;
    req->parser.len = req->parser.pos = req->parser.mark = 0;
  }
  if (!disposing && req->buf_reuse && !req->buf_keep) req->parser.len = req->parser.pos = req->parser.mark = 0;
  req->buf_keep = false;
  req->buf_reuse = false;
  req->nul_set = false;
  req->io_count = 0;
  if (disposing) {
    std::free(req->tokens);
    req->tokens = nullptr;
    req->tokens_cap = 0;
  }
  req->tokens_num = 0;
  if (req->out) {
    if (req->out_free) req->out_free(req->out);
    else std::free(req->out);
  }
  req->out = nullptr;
  req->out_free = nullptr;
  req->out_len = req->out_written = 0;
  rv_http_response_state_reset(req);
}

zvrc rv_http_server_create(const rv_http_server_spec *spec, int *out_fd) {
  if (out_fd) *out_fd = -1;
  if (!spec) return ZV_ERROR_INVALID_ARGS;
  zvpool *pool = zvpool_create_empty();
  rv_http_server_impl *srv = pool ? (rv_http_server_impl *)zvpool_calloc(sizeof(rv_http_server_impl), pool) : nullptr;
  if (!srv) {
    zvpool_destroy(pool);
    return zvrc_alloc_error();
  }
  srv->pool = pool;
  srv->magic = SERVER_MAGIC;
  srv->listen_fd = -1;
  srv->backoff_fd = -1;
  srv->refs = 1;
  pthread_mutex_init(&srv->mtx, nullptr);
  srv->spec = *spec;
  srv->spec.ssl = rv_http_server_ssl_spec{};
  rv_http_server_spec &s = srv->spec;
  zvrc rc = 0;
  int fd = -1;
  if (!s.request_handler) {
    rc = ZV_ERROR_INVALID_ARGS;
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "No request_handler specified");
  } else if (!s.poller) {
    rc = ZV_ERROR_INVALID_ARGS;
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "No poller specified");
  }
  if (!rc) {
    if (s.listen_backlog <= 0) s.listen_backlog = 64;
    if (s.request_buf_size <= 1022) s.request_buf_size = 1023;
    if (s.request_timeout_sec == 0) s.request_timeout_sec = 20;
    if (s.request_timeout_keepalive_sec == 0) s.request_timeout_keepalive_sec = 120;
    if (s.request_token_max_len <= 8190) s.request_token_max_len = 8191;
    if (s.request_max_headers_count <= 0) s.request_max_headers_count = 127;
    if (s.request_buf_max_size <= 0xFFFFF) s.request_buf_max_size = 0x800000;
    if (s.request_buf_size > s.request_buf_max_size) s.request_buf_size = s.request_buf_max_size;

    pthread_mutex_lock(&srv->mtx);
    rc = ssl_apply_lk(srv, &spec->ssl);
    pthread_mutex_unlock(&srv->mtx);
  }
  if (!rc && s.conns_per_address_max > 0) {
    srv->conns_by_address = new (std::nothrow) std::unordered_map<std::string, int32_t>();
    if (!srv->conns_by_address) rc = zvrc_alloc_error();
  }
  if (!rc) {
    if (s.port == 0) s.port = srv->tls ? 8443 : 8080;
    srv->pub.listen = zvpool_strndup(pool, s.listen ? s.listen : "localhost",
                                     std::strlen(s.listen ? s.listen : "localhost"), &rc);
  }
  if (!rc) {
    char port[16];
    snprintf(port, sizeof(port), "%d", s.port);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo *res = nullptr;
    int gerr = getaddrinfo(srv->pub.listen, port, &hints, &res);
    if (gerr) {
      rc = ZV_ERROR_FAIL;
      zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Error getting local address and port: %s", gai_strerror(gerr));
    } else {
      int last_errno = 0;
      for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
          last_errno = errno;
          continue;
        }
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        last_errno = errno;
        close(fd);
        fd = -1;
      }
      freeaddrinfo(res);
      if (fd < 0) {
        rc = zvrc_with_errno(ZV_ERROR_ERRNO, last_errno ? last_errno : EADDRNOTAVAIL);
        zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Could not bind %s port %s", srv->pub.listen, port);
      } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0 || listen(fd, s.listen_backlog) < 0) {
        rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);  // listening first: no accept before it is ready
        zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Could not listen on %s port %s", srv->pub.listen, port);
      }
    }
  }
  if (rc) {
    if (fd >= 0) close(fd);
    server_dispose(srv);
    return rc;
  }
  srv->listen_fd = fd;
  srv->pub.fd = fd;
  srv->pub.port = s.port;
  srv->pub.user_data = s.user_data;
  // The accept back-off timer first, so the listener never sees it half made; without it
  // accepting still works, only the pause after running out of descriptors is lost.
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd >= 0) {
    srv->refs++;  // no other thread knows the server yet
    srv->backoff_fd = tfd;
    rv_poller_slot bt{tfd, &srv->backoff_tag, on_backoff, on_backoff_dispose, EPOLLIN, EPOLLET, 0, s.poller};
    zvrc trc = rv_poller_add(&bt);
    if (trc) {
      if ((uint32_t)trc != ZV_ERROR_IO_ERRNO) close(tfd);
      srv->backoff_fd = -1;
      srv->refs--;
    }
  }
  rv_poller_slot t{fd, srv, on_accept, on_listener_dispose, EPOLLIN, EPOLLEXCLUSIVE, 0, s.poller};
  rc = rv_poller_add(&t);
  if (rc) {
    if ((uint32_t)rc != ZV_ERROR_IO_ERRNO) close(fd);  // past registration the poller closed it
    if (srv->backoff_fd >= 0) rv_poller_remove(s.poller, srv->backoff_fd);  // drops its reference
    server_unref(srv);
    return rc;
  }
  if (out_fd) *out_fd = fd;
  return 0;
}

namespace {
struct ssl_set_arg {
  const rv_http_server_ssl_spec *ssl;
  bool ok;
};

void ssl_set_visit(rv_poller *, void *user_data, void *arg) {
  auto *a = (ssl_set_arg *)arg;
  auto *srv = (rv_http_server_impl *)user_data;
  if (!srv || srv->magic != SERVER_MAGIC) return;
  pthread_mutex_lock(&srv->mtx);
  a->ok = ssl_apply_lk(srv, a->ssl) == 0;
  pthread_mutex_unlock(&srv->mtx);
}
}  // namespace

bool rv_http_server_ssl_set(rv_poller *poller, int fd, const rv_http_server_ssl_spec *ssl) {
  ssl_set_arg a{ssl, false};
  if (!rv_poller_fd_visit(poller, fd, ssl_set_visit, &a)) return false;
  return a.ok;
}

rv_val rv_http_request_method(rv_http_request *req) {
  return token_val(req, token_find(req, RV_HTTP_TOK_METHOD));
}

rv_val rv_http_request_target(rv_http_request *req) {
  return token_val(req, token_find(req, RV_HTTP_TOK_TARGET));
}

rv_val rv_http_request_body(rv_http_request *req) {
  return token_val(req, token_find(req, RV_HTTP_TOK_BODY));
}

rv_val rv_http_request_header_get(rv_http_request *req, const char *name, int64_t name_len) {
  const size_t n = name_len < 0 ? std::strlen(name) : (size_t)name_len;
  if (!req->buf) return rv_val{0, nullptr, nullptr};
  for (uint32_t i = 0; i + 1 < req->tokens_num; ++i) {
    const rv_http_token &t = req->tokens[i];
    if (t.kind != RV_HTTP_TOK_HEADER_NAME || t.len != n) continue;
    if (strncasecmp(req->buf + t.off, name, n) == 0 && req->tokens[i + 1].kind == RV_HTTP_TOK_HEADER_VALUE) {
      return token_val(req, &req->tokens[i + 1]);
    }
  }
  return rv_val{0, nullptr, nullptr};
}

bool rv_http_request_headers_iterate(rv_http_request *req, rv_val *out_name, rv_val *out_value, int *iter) {
  if (!req->buf || *iter < 0) return false;
  for (uint32_t i = (uint32_t)*iter; i + 1 < req->tokens_num; ++i) {
    if (req->tokens[i].kind == RV_HTTP_TOK_HEADER_NAME && req->tokens[i + 1].kind == RV_HTTP_TOK_HEADER_VALUE) {
      *out_name = token_val(req, &req->tokens[i]);
      *out_value = token_val(req, &req->tokens[i + 1]);
      *iter = (int)i + 2;
      return true;
    }
  }
  return false;
}

bool rv_http_request_target_is(rv_http_request *req, const char *text, int64_t len) {
  const size_t n = len < 0 ? std::strlen(text) : (size_t)len;
  rv_val t = rv_http_request_target(req);
  return t.buf && t.len == n && std::memcmp(t.buf, text, n) == 0;
}

bool rv_http_request_is_secure(rv_http_request *req) {
  return req->secure;  // the mode this connection was accepted with
}

const char *rv_http_request_remote_ip(rv_http_request *req) {
  return req->peer_ip;
}

bool rv_http_request_is_streamed(rv_http_request *req) {
  return (req->flags & RV_HTTP_CONN_STREAMED) != 0;
}

void rv_http_request_chunk_next(rv_http_request *req, rv_http_on_chunk on_chunk) {
  req->on_chunk = on_chunk;
  if (req->expect_100) send_continue(req);  // the handler reads the body: the client may send it
  read_step(req);
}

rv_val rv_http_request_chunk_get(rv_http_request *req) {
  if (!req->buf || !req->tokens_num) return rv_val{0, nullptr, nullptr};
  return token_val(req, &req->tokens[req->tokens_num - 1]);
}

void rv_http_request_wf_set(rv_http_request *req, void *data, void (*on_dispose)(rv_http_request *),
                            void (*before_head)(rv_http_request *)) {
  req->wf = data;
  req->wf_dispose = on_dispose;
  req->wf_before_head = before_head;
}

void *rv_http_request_wf(rv_http_request *req) {
  return req->wf;
}

void rv_http_request_ws_set(rv_http_request *req, void *data) {
  req->ws = data;
}

void *rv_http_request_ws(rv_http_request *req) {
  return req->ws;
}

void rv_http_request_on_event_set(rv_http_request *req, rv_poller_adapter_on_event handler) {
  req->on_event_override = handler;
}
