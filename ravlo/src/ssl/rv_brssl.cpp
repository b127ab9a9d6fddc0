// TLS server adapter over BearSSL. The pump (the slot's handler) moves records between socket
// and engine and calls the owner's on_event while the engine offers application data or room
// for it; the adapter's recursive mutex is held for a whole pass. The next interest comes from
// the engine; a thread_local marks the adapter whose pump runs on this thread, so that arm()
// from inside on_event is a no-op while arm() from elsewhere reaches the poller. Once on_event
// answers -1 the adapter drains (records out, close_notify, incoming data dropped) under a
// deadline and only then lets the slot close.
#include "rv_brssl.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "brs.h"
#include "brs_ec64.h"

namespace {

// Sessions kept for resumption per material (100 bytes each, least recently used evicted).
constexpr size_t SESSION_CACHE_ENTRIES = 4096;

// BearSSL's LRU cache behind a lock: the connections of one material run on several threads.
struct session_cache {
  const br_ssl_session_cache_class *vtable;  // first: BearSSL sees only this
  std::mutex mtx;
  br_ssl_session_cache_lru lru;
  unsigned char *store;  // null until the first connection asks for the cache
};

void cache_save(const br_ssl_session_cache_class **ctx, br_ssl_server_context *sc,
                const br_ssl_session_parameters *params) {
  auto *c = (session_cache *)(void *)ctx;
  std::lock_guard<std::mutex> lk(c->mtx);
  c->lru.vtable->save(&c->lru.vtable, sc, params);
}

int cache_load(const br_ssl_session_cache_class **ctx, br_ssl_server_context *sc, br_ssl_session_parameters *params) {
  auto *c = (session_cache *)(void *)ctx;
  std::lock_guard<std::mutex> lk(c->mtx);
  return c->lru.vtable->load(&c->lru.vtable, sc, params);
}

const br_ssl_session_cache_class CACHE_VTABLE = {
    .context_size = sizeof(session_cache),
    .save = cache_save,
    .load = cache_load,
};

}  // namespace

struct rv_brssl_material {
  std::atomic<int> refs;
  br_x509_certificate *chain;
  size_t chain_len;
  brs_private_key *key;
  int issuer_key_type;
  session_cache cache;  // shared by the connections of this material only
};

namespace {

// The material's session cache, its store made on first use; null when memory runs out (the
// connection then does full handshakes only).
const br_ssl_session_cache_class **cache_of(rv_brssl_material *m) {
  session_cache *c = &m->cache;
  std::lock_guard<std::mutex> lk(c->mtx);
  if (!c->store) {
    const size_t len = SESSION_CACHE_ENTRIES * 100;
    c->store = (unsigned char *)std::malloc(len);
    if (!c->store) return nullptr;
    br_ssl_session_cache_lru_init(&c->lru, c->store, len);
    c->vtable = &CACHE_VTABLE;
  }
  return &c->vtable;
}

// TLS 1.2 with forward secrecy and AEAD only, in the server's order of preference.
const uint16_t SUITES[] = {
    BR_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, BR_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    BR_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,       BR_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    BR_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,       BR_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
};

// X.509 engine around the minimal validator that can skip the name check or the chain check.
struct rv_x509_verify_wrapper {
  const br_x509_class *vtable;
  br_x509_minimal_context *inner;
  bool verify_host;
  bool verify_peer;
};

// How long a connection the owner has closed may take to send what the engine still holds.
constexpr int64_t DRAIN_TIMEOUT_MS = 5000;

struct brssl_adapter {
  rv_poller_adapter pub;  // first: the owner sees only this
  br_ssl_engine_context *eng;
  pthread_mutex_t mtx;
  int64_t drain_deadline;  // monotonic ms; 0 while the owner has the connection
  bool close_sent;         // close_notify queued in the engine
  br_ssl_server_context sc;
  rv_brssl_material *material;
  bool client;
  br_ssl_client_context cc;
  br_x509_minimal_context xmin;
  rv_x509_verify_wrapper xwrap;
  brs_anchor_list anchors;
  unsigned char iobuf[BR_SSL_BUFSIZE_BIDI];
};

const br_x509_class **wrap_inner(const br_x509_class **ctx) {
  return &((rv_x509_verify_wrapper *)(void *)ctx)->inner->vtable;
}

void xw_start_chain(const br_x509_class **ctx, const char *server_name) {
  auto *w = (rv_x509_verify_wrapper *)(void *)ctx;
  (*wrap_inner(ctx))->start_chain(wrap_inner(ctx), w->verify_host ? server_name : nullptr);
}
void xw_start_cert(const br_x509_class **ctx, uint32_t length) {
  (*wrap_inner(ctx))->start_cert(wrap_inner(ctx), length);
}
void xw_append(const br_x509_class **ctx, const unsigned char *buf, size_t len) {
  (*wrap_inner(ctx))->append(wrap_inner(ctx), buf, len);
}
void xw_end_cert(const br_x509_class **ctx) {
  (*wrap_inner(ctx))->end_cert(wrap_inner(ctx));
}
unsigned xw_end_chain(const br_x509_class **ctx) {
  auto *w = (rv_x509_verify_wrapper *)(void *)ctx;
  unsigned err = (*wrap_inner(ctx))->end_chain(wrap_inner(ctx));
  return w->verify_peer ? err : 0;
}
const br_x509_pkey *xw_get_pkey(const br_x509_class *const *ctx, unsigned *usages) {
  auto *w = (const rv_x509_verify_wrapper *)(const void *)ctx;
  return w->inner->vtable->get_pkey(&w->inner->vtable, usages);
}

const br_x509_class XWRAP_VTABLE = {
    .context_size = sizeof(rv_x509_verify_wrapper),
    .start_chain = xw_start_chain,
    .start_cert = xw_start_cert,
    .append = xw_append,
    .end_cert = xw_end_cert,
    .end_chain = xw_end_chain,
    .get_pkey = xw_get_pkey,
};

thread_local brssl_adapter *current_pump = nullptr;
std::atomic<bool> explainer_registered{false};

void explainer_register() {
  bool expected = false;
  if (explainer_registered.compare_exchange_strong(expected, true)) (void)zvlog_add_explainer(rv_brssl_ecodefn);
}

ssize_t brssl_read(rv_poller_adapter *pa, void *buf, size_t len) {
  brssl_adapter *a = (brssl_adapter *)pa;
  size_t copied = 0;
  while (copied < len && (br_ssl_engine_current_state(a->eng) & BR_SSL_RECVAPP)) {
    size_t alen = 0;
    unsigned char *app = br_ssl_engine_recvapp_buf(a->eng, &alen);
    size_t n = alen < len - copied ? alen : len - copied;
    std::memcpy((char *)buf + copied, app, n);
    br_ssl_engine_recvapp_ack(a->eng, n);
    copied += n;
  }
  if (!copied) {
    errno = EAGAIN;
    return -1;
  }
  return (ssize_t)copied;
}

ssize_t brssl_write(rv_poller_adapter *pa, const void *buf, size_t len) {
  brssl_adapter *a = (brssl_adapter *)pa;
  size_t taken = 0;
  while (taken < len && (br_ssl_engine_current_state(a->eng) & BR_SSL_SENDAPP)) {
    size_t alen = 0;
    unsigned char *app = br_ssl_engine_sendapp_buf(a->eng, &alen);
    size_t n = alen < len - taken ? alen : len - taken;
    std::memcpy(app, (const char *)buf + taken, n);
    br_ssl_engine_sendapp_ack(a->eng, n);
    br_ssl_engine_flush(a->eng, 0);
    taken += n;
  }
  if (!taken) {
    errno = EAGAIN;
    return -1;
  }
  return (ssize_t)taken;
}

void arm_visit(rv_poller *poller, void *, void *arg) {
  auto *a = (brssl_adapter *)arg;
  // Writable fires at once, so the pump runs and derives the real interest from the engine.
  (void)rv_poller_arm_events(poller, a->pub.fd, EPOLLOUT);
}

zvrc brssl_arm(rv_poller_adapter *pa, uint32_t) {
  brssl_adapter *a = (brssl_adapter *)pa;
  if (current_pump == a) return 0;  // the pump decides when it ends
  (void)rv_poller_fd_visit(a->pub.poller, a->pub.fd, arm_visit, a);
  return 0;
}

struct pending_arg {
  brssl_adapter *a;
  bool pending;
};

void pending_visit(rv_poller *, void *, void *arg) {
  auto *p = (pending_arg *)arg;
  pthread_mutex_lock(&p->a->mtx);
  p->pending = (br_ssl_engine_current_state(p->a->eng) & BR_SSL_SENDREC) != 0;
  pthread_mutex_unlock(&p->a->mtx);
}

bool brssl_has_pending_write(rv_poller_adapter *pa) {
  pending_arg p{(brssl_adapter *)pa, false};
  if (current_pump == p.a) {  // inside the pass: the lock is ours already
    return (br_ssl_engine_current_state(p.a->eng) & BR_SSL_SENDREC) != 0;
  }
  if (!rv_poller_fd_visit(pa->poller, pa->fd, pending_visit, &p)) return false;
  return p.pending;
}

void log_closed(brssl_adapter *a) {
  int err = br_ssl_engine_last_error(a->eng);
  if (!err) return;
  const char *name = brs_error_name(err, nullptr);
  ZVL_DEBUG("TLS connection fd: %d closed: %s (%d)", a->pub.fd, name ? name : "unknown", err);
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The owner has answered -1: from now on the pump only drains the engine, then closes.
void drain_start(brssl_adapter *a) {
  a->drain_deadline = now_ms() + DRAIN_TIMEOUT_MS;
  // The slot's idle time-out wakes a drain stuck behind a peer that reads nothing.
  rv_poller_set_timeout(a->pub.poller, a->pub.fd, (DRAIN_TIMEOUT_MS + 999) / 1000);
}

// One drain step after the socket moves: what the peer still sends is dropped (unread bytes
// would turn our close into a reset that can destroy what we sent), records go out, then a
// close_notify. 0: go on moving bytes; -1: done; otherwise the interest to wait for.
int64_t drain_step(brssl_adapter *a, bool write_blocked, bool read_blocked) {
  br_ssl_engine_context *eng = a->eng;
  unsigned st = br_ssl_engine_current_state(eng);
  while (st & BR_SSL_RECVAPP) {
    size_t len = 0;
    (void)br_ssl_engine_recvapp_buf(eng, &len);
    br_ssl_engine_recvapp_ack(eng, len);
    st = br_ssl_engine_current_state(eng);
  }
  if (st == BR_SSL_CLOSED) return -1;
  if (!(st & BR_SSL_SENDREC)) {
    if (a->close_sent) return -1;
    a->close_sent = true;
    br_ssl_engine_close(eng);
    return 0;
  }
  if (!(write_blocked && read_blocked)) return 0;
  return EPOLLOUT | ((st & BR_SSL_RECVREC) ? (uint32_t)EPOLLIN : 0u);
}

int64_t pump_pass(brssl_adapter *a) {
  br_ssl_engine_context *eng = a->eng;
  const int fd = a->pub.fd;
  for (;;) {
    unsigned st = br_ssl_engine_current_state(eng);
    if (st == BR_SSL_CLOSED) {
      log_closed(a);
      return -1;
    }
    if (a->drain_deadline && now_ms() >= a->drain_deadline) return -1;
    bool write_blocked = !(st & BR_SSL_SENDREC);
    while (st & BR_SSL_SENDREC) {
      size_t len = 0;
      unsigned char *buf = br_ssl_engine_sendrec_buf(eng, &len);
      ssize_t n = write(fd, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        write_blocked = true;
        break;
      }
      if (n <= 0) return -1;
      br_ssl_engine_sendrec_ack(eng, (size_t)n);
      st = br_ssl_engine_current_state(eng);
    }
    bool read_blocked = !(st & BR_SSL_RECVREC);
    while (st & BR_SSL_RECVREC) {
      size_t len = 0;
      unsigned char *buf = br_ssl_engine_recvrec_buf(eng, &len);
      ssize_t n = read(fd, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        read_blocked = true;
        break;
      }
      if (n <= 0) {
        if (!(st & (BR_SSL_SENDAPP | BR_SSL_RECVAPP))) ZVL_DEBUG("TLS connection fd: %d closed during handshake", fd);
        return -1;
      }
      br_ssl_engine_recvrec_ack(eng, (size_t)n);
      st = br_ssl_engine_current_state(eng);
    }
    if (a->drain_deadline) {
      int64_t r = drain_step(a, write_blocked, read_blocked);
      if (r) return r;
      continue;
    }
    while (st & BR_SSL_SENDAPP) {
      int64_t r = a->pub.on_event(&a->pub, a->pub.user_data, EPOLLOUT);
      if (r < 0) {
        drain_start(a);
        break;
      }
      if (!(r & EPOLLOUT)) break;
      st = br_ssl_engine_current_state(eng);
    }
    if (a->drain_deadline) continue;
    st = br_ssl_engine_current_state(eng);
    while (st & BR_SSL_RECVAPP) {
      int64_t r = a->pub.on_event(&a->pub, a->pub.user_data, EPOLLIN);
      if (r < 0) {
        drain_start(a);
        break;
      }
      if (!(r & EPOLLIN)) break;
      st = br_ssl_engine_current_state(eng);
    }
    if (a->drain_deadline) continue;
    st = br_ssl_engine_current_state(eng);
    if (st == BR_SSL_CLOSED) {
      log_closed(a);
      return -1;
    }
    int64_t result = 0;
    if (st & BR_SSL_RECVREC) result |= EPOLLIN;
    if (st & BR_SSL_SENDREC) result |= EPOLLOUT;
    if (!result) {
      // Unread application data and nothing to move: wait for the owner instead of spinning on a
      // readable socket the engine cannot take in.
      result = (st & BR_SSL_RECVAPP) ? EPOLLERR : EPOLLIN;
    }
    if (write_blocked && read_blocked) return result;
  }
}

int64_t brssl_pump(rv_poller_slot *slot, uint32_t) {
  brssl_adapter *a = (brssl_adapter *)slot->user_data;
  brssl_adapter *prev = current_pump;
  current_pump = a;
  pthread_mutex_lock(&a->mtx);
  int64_t r = pump_pass(a);
  pthread_mutex_unlock(&a->mtx);
  current_pump = prev;
  return r;
}

void adapter_free(brssl_adapter *a) {
  rv_brssl_material_unref(a->material);
  for (size_t i = 0; i < a->anchors.count; ++i) brs_trust_anchor_free_contents(&a->anchors.items[i]);
  brs_mem_free(a->anchors.items);
  pthread_mutex_destroy(&a->mtx);
  explicit_bzero(a->iobuf, sizeof(a->iobuf));  // may still hold session keys' output
  explicit_bzero(&a->sc, sizeof(a->sc));
  explicit_bzero(&a->cc, sizeof(a->cc));
  delete a;
}

void brssl_on_dispose(rv_poller_slot *slot) {
  brssl_adapter *a = (brssl_adapter *)slot->user_data;
  if (a->pub.on_dispose) a->pub.on_dispose(&a->pub, a->pub.user_data);
  adapter_free(a);
}

int64_t text_len(const char *s, int64_t len) {
  return len < 0 ? (int64_t)std::strlen(s) : len;
}

// What server and client adapters share: the owner's callbacks and a recursive lock.
// Null when out of memory.
template <class Spec>
brssl_adapter *adapter_new(const Spec *spec, int fd) {
  auto *a = new (std::nothrow) brssl_adapter();
  if (!a) return nullptr;
  a->pub.poller = spec->poller;
  a->pub.read = brssl_read;
  a->pub.write = brssl_write;
  a->pub.arm = brssl_arm;
  a->pub.has_pending_write = brssl_has_pending_write;
  a->pub.fd = fd;
  a->pub.on_event = spec->on_event;
  a->pub.on_dispose = spec->on_dispose;
  a->pub.user_data = spec->user_data;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&a->mtx, &attr);
  pthread_mutexattr_destroy(&attr);
  return a;
}

}  // namespace

const char *rv_brssl_ecodefn(locale_t, uint32_t code) {
  switch (code) {
#define BRS_X(c, name, text) \
  case c:                    \
    return text;
    BRS_ERROR_LIST(BRS_X)
#undef BRS_X
    default:
      return nullptr;
  }
}

rv_brssl_material *rv_brssl_material_load(const char *certs, int64_t certs_len, bool certs_in_buffer,
                                          const char *private_key, int64_t private_key_len,
                                          bool private_key_in_buffer, zvrc *out_rc) {
  explainer_register();
  zvrc rc = ZV_ERROR_INVALID_ARGS;
  if (!certs) {
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "No certs specified");
  } else if ((certs_len = text_len(certs, certs_len)) < 1) {
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Certs data is empty");
  } else if (!private_key) {
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "No private_key specified");
  } else if ((private_key_len = text_len(private_key, private_key_len)) < 1) {
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Private_key data is empty");
  } else {
    rc = 0;
  }
  if (rc) {
    *out_rc = rc;
    return nullptr;
  }
  auto *m = new (std::nothrow) rv_brssl_material();
  if (!m) {
    *out_rc = zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM);
    return nullptr;
  }
  m->refs = 1;
  if (certs_in_buffer) {
    m->chain = brs_certs_from_buffer(certs, (size_t)certs_len, &m->chain_len);
    if (!m->chain) zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Error reading server certs data specified in buffer");
  } else {
    std::string path(certs, (size_t)certs_len);
    m->chain = brs_certs_from_file(path.c_str(), &m->chain_len);
    if (!m->chain) {
      zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Error reading server certs file: %.*s", (int)certs_len, certs);
    }
  }
  if (!m->chain) {
    rv_brssl_material_unref(m);
    *out_rc = BRS_ERROR_INVALID_CASCERT_DATA;
    return nullptr;
  }
  if (private_key_in_buffer) {
    m->key = brs_private_key_from_buffer(private_key, (size_t)private_key_len);
    if (!m->key) {
      zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Error reading server private key data specified in buffer");
    }
  } else {
    std::string path(private_key, (size_t)private_key_len);
    m->key = brs_private_key_from_file(path.c_str());
    if (!m->key) {
      zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Error reading server private key file: %.*s", (int)private_key_len,
            private_key);
    }
  }
  if (!m->key) {
    rv_brssl_material_unref(m);
    *out_rc = BRS_ERROR_INVALID_PRIVKEY_DATA;
    return nullptr;
  }
  // The issuer's key type matters only to static ECDH; it comes from the certificate itself.
  m->issuer_key_type = brs_cert_signer_key_type(&m->chain[0]);
  if (!m->issuer_key_type) m->issuer_key_type = m->key->key_type;
  *out_rc = 0;
  return m;
}

rv_brssl_material *rv_brssl_material_ref(rv_brssl_material *m) {
  if (m) m->refs.fetch_add(1);
  return m;
}

void rv_brssl_material_unref(rv_brssl_material *m) {
  if (!m || m->refs.fetch_sub(1) != 1) return;
  if (m->cache.store) {
    explicit_bzero(m->cache.store, SESSION_CACHE_ENTRIES * 100);  // master secrets
    std::free(m->cache.store);
  }
  brs_private_key_free(m->key);
  if (m->chain_len) brs_certs_free(m->chain, m->chain_len);
  delete m;
}

zvrc rv_brssl_server_poller_adapter_create(const rv_brssl_server_poller_adapter_spec *spec) {
  const int fd = spec ? spec->fd : -1;
  zvrc rc = ZV_ERROR_INVALID_ARGS;
  if (!spec) return rc;
  if (!spec->poller) {
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "No poller specified");
    if (fd >= 0) close(fd);
    return rc;
  }
  if (!spec->on_event) {
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "No on_event specified");
    if (fd >= 0) close(fd);
    return rc;
  }
  explainer_register();
  rv_brssl_material *m = rv_brssl_material_ref(spec->material);
  const bool shared = m != nullptr;  // material decoded for one connection has nobody to resume
  if (!m) {
    m = rv_brssl_material_load(spec->certs, spec->certs_len, spec->certs_in_buffer, spec->private_key,
                               spec->private_key_len, spec->private_key_in_buffer, &rc);
    if (!m) {
      if (fd >= 0) close(fd);
      return rc;
    }
  }
  brssl_adapter *a = adapter_new(spec, fd);
  if (!a) {
    rv_brssl_material_unref(m);
    if (fd >= 0) close(fd);
    return zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM);
  }
  a->material = m;

  // The curve work of a handshake (key exchange, signature) runs on our 64-bit code.
  if (m->key->key_type == BR_KEYTYPE_EC) {
    br_ssl_server_init_full_ec(&a->sc, m->chain, m->chain_len, (unsigned)m->issuer_key_type, &m->key->key.ec);
    br_ssl_server_set_single_ec(&a->sc, m->chain, m->chain_len, &m->key->key.ec, BR_KEYTYPE_KEYX | BR_KEYTYPE_SIGN,
                                (unsigned)m->issuer_key_type, &brs_ec_m64, brs_ecdsa_sign_asn1);
  } else {
    br_ssl_server_init_full_rsa(&a->sc, m->chain, m->chain_len, &m->key->key.rsa);
  }
  a->eng = &a->sc.eng;
  br_ssl_engine_set_ec(a->eng, &brs_ec_m64);
  br_ssl_engine_set_buffer(a->eng, a->iobuf, sizeof(a->iobuf), 1);
  br_ssl_engine_set_versions(a->eng, BR_TLS12, BR_TLS12);
  br_ssl_engine_set_suites(a->eng, SUITES, sizeof(SUITES) / sizeof(SUITES[0]));
  // A client asking for handshake after handshake costs us a private-key operation each time.
  br_ssl_engine_add_flags(a->eng, BR_OPT_NO_RENEGOTIATION | BR_OPT_ENFORCE_SERVER_PREFERENCES);
  if (shared) {
    if (const br_ssl_session_cache_class **cache = cache_of(m)) br_ssl_server_set_cache(&a->sc, cache);
  }
  br_ssl_server_reset(&a->sc);

  rv_poller_slot t{fd, a, brssl_pump, brssl_on_dispose, spec->events, 0, spec->timeout, spec->poller};
  rc = rv_poller_add(&t);
  if (rc) {
    // Past registration the poller closed the socket; before it the socket is still open.
    if ((uint32_t)rc != ZV_ERROR_IO_ERRNO && rc != ZV_ERROR_INVALID_STATE && fd >= 0) close(fd);
    adapter_free(a);
  }
  return rc;
}

zvrc rv_brssl_client_poller_adapter_create(const rv_brssl_client_poller_adapter_spec *spec) {
  const int fd = spec ? spec->fd : -1;
  zvrc rc = ZV_ERROR_INVALID_ARGS;
  if (!spec) return rc;
  if (!spec->poller || !spec->on_event) {
    zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, !spec->poller ? "No poller specified" : "No on_event specified");
    if (fd >= 0) close(fd);
    return rc;
  }
  explainer_register();
  brssl_adapter *a = adapter_new(spec, fd);
  if (!a) {
    if (fd >= 0) close(fd);
    return zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM);
  }
  a->client = true;
  size_t n = 0;
  if (spec->certs && spec->certs_len) {
    n = brs_trust_anchors_from_buffer(&a->anchors, spec->certs, (size_t)text_len(spec->certs, spec->certs_len));
  } else {
    n = brs_trust_anchors_from_file(&a->anchors, "/etc/ssl/certs/ca-certificates.crt");
  }
  if (!n) {
    adapter_free(a);
    if (fd >= 0) close(fd);
    return BRS_ERROR_INVALID_CASCERT_DATA;
  }
  br_ssl_client_init_full(&a->cc, &a->xmin, a->anchors.items, a->anchors.count);
  a->eng = &a->cc.eng;
  br_ssl_engine_set_ec(a->eng, &brs_ec_m64);
  a->xwrap.vtable = &XWRAP_VTABLE;
  a->xwrap.inner = &a->xmin;
  a->xwrap.verify_host = !spec->insecure_skip_host_verify;
  a->xwrap.verify_peer = !spec->insecure_skip_peer_verify;
  br_ssl_engine_set_x509(a->eng, &a->xwrap.vtable);
  br_ssl_engine_set_buffer(a->eng, a->iobuf, sizeof(a->iobuf), 1);
  br_ssl_engine_set_versions(a->eng, BR_TLS12, BR_TLS12);
  br_ssl_engine_set_suites(a->eng, SUITES, sizeof(SUITES) / sizeof(SUITES[0]));
  br_ssl_client_reset(&a->cc, spec->host, 0);
  rv_poller_slot t{fd, a, brssl_pump, brssl_on_dispose, spec->events, 0, spec->timeout, spec->poller};
  rc = rv_poller_add(&t);
  if (rc) {
    if ((uint32_t)rc != ZV_ERROR_IO_ERRNO && rc != ZV_ERROR_INVALID_STATE && fd >= 0) close(fd);
    adapter_free(a);
  }
  return rc;
}
