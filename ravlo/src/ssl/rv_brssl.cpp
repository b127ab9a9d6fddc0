// TLS server adapter over BearSSL. The pump (the slot's handler) moves records between socket
// and engine and calls the owner's on_event while the engine offers application data or room
// for it; the adapter's recursive mutex is held for a whole pass. Records go through two small
// stages: what a pass hands out leaves in one write at its end (a flight, or an answer and its
// close_notify), and one read takes what the engine would ask for in several. The slot is
// edge-triggered and re-armed after every pass, so a pass stops reading once the socket has
// nothing more. The next interest comes from the engine; a thread_local marks the adapter whose
// pump runs on this thread, so that arm() from inside on_event is a no-op while arm() from
// elsewhere reaches the poller. Once on_event answers -1 the adapter drains (records out,
// close_notify, incoming data dropped) under a deadline and only then lets the slot close.
// Adapters come from a small pool of wiped blocks (its own lock, never held with another).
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
#include <type_traits>

#include "brs.h"
#include "brs_ec64.h"
#include "brs_sha256_x86.h"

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

// Socket-side stages: the records of a flight (or an answer and its close_notify) leave in one
// write, and one read takes what the engine would ask for in several (header, then body).
constexpr size_t STAGE_LEN = 4096;

struct brssl_adapter {
  rv_poller_adapter pub;  // first: the owner sees only this
  br_ssl_engine_context *eng;
  pthread_mutex_t mtx;
  int64_t drain_deadline;  // monotonic ms; 0 while the owner has the connection
  bool close_sent;         // close_notify queued in the engine
  bool client;
  rv_brssl_material *material;
  size_t out_off, out_len;  // out[out_off, out_len): records taken from the engine, not yet written
  size_t in_off, in_len;    // in[in_off, in_len): bytes read, not yet given to the engine
  union {
    br_ssl_server_context sc;
    br_ssl_client_context cc;
  };
  br_x509_minimal_context xmin;  // client only
  rv_x509_verify_wrapper xwrap;
  brs_anchor_list anchors;
  unsigned char out[STAGE_LEN];
  unsigned char in[STAGE_LEN];
  unsigned char iobuf[BR_SSL_BUFSIZE_BIDI];
};
static_assert(std::is_trivially_default_constructible_v<brssl_adapter> &&
              std::is_trivially_destructible_v<brssl_adapter>);

// Freed adapters kept for the next connections: a block that stays mapped costs no page faults
// and no return to the system. Blocks are wiped whole before they enter, so one taken from here
// needs no zeroing. At most POOL_MAX blocks (about 3 MiB).
constexpr size_t POOL_MAX = 64;

struct adapter_pool {
  std::mutex mtx;
  size_t count = 0;
  void *items[POOL_MAX];
};

adapter_pool &pool() {
  static adapter_pool *p = new adapter_pool;  // never freed: threads may release blocks at exit
  return *p;
}

// A zeroed block for one adapter, null when out of memory.
brssl_adapter *adapter_block() {
  adapter_pool &p = pool();
  {
    std::lock_guard<std::mutex> lk(p.mtx);
    if (p.count) return (brssl_adapter *)p.items[--p.count];
  }
  return (brssl_adapter *)std::calloc(1, sizeof(brssl_adapter));
}

void adapter_block_release(brssl_adapter *a) {
  explicit_bzero(a, sizeof(*a));  // engine state, session keys, records in either direction
  adapter_pool &p = pool();
  {
    std::lock_guard<std::mutex> lk(p.mtx);
    if (p.count < POOL_MAX) {
      p.items[p.count++] = a;
      return;
    }
  }
  std::free(a);
}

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

// Records in the engine, not yet on the socket. The staged ones are left out: the pump writes
// them at the end of its pass, at the next writable event, or before the close, owner or not.
bool pending_lk(brssl_adapter *a) {
  return (br_ssl_engine_current_state(a->eng) & BR_SSL_SENDREC) != 0;
}

struct pending_arg {
  brssl_adapter *a;
  bool pending;
};

void pending_visit(rv_poller *, void *, void *arg) {
  auto *p = (pending_arg *)arg;
  pthread_mutex_lock(&p->a->mtx);
  p->pending = pending_lk(p->a);
  pthread_mutex_unlock(&p->a->mtx);
}

bool brssl_has_pending_write(rv_poller_adapter *pa) {
  pending_arg p{(brssl_adapter *)pa, false};
  if (current_pump == p.a) return pending_lk(p.a);  // inside the pass: the lock is ours already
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

// Writes the stage out. False on a socket error; *full when the socket takes no more.
bool stage_flush(brssl_adapter *a, bool *full) {
  while (a->out_off < a->out_len) {
    ssize_t n = write(a->pub.fd, a->out + a->out_off, a->out_len - a->out_off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *full = true;
      return true;
    }
    if (n <= 0) return false;
    a->out_off += (size_t)n;
  }
  a->out_off = a->out_len = 0;
  return true;
}

// Takes the engine's records into the stage, which is written when the next record does not
// fit and otherwise at the end of the pass; a record larger than the stage goes straight from
// the engine once the stage is empty. False on a socket error; *full when the socket is full.
bool send_records(brssl_adapter *a, bool *full) {
  br_ssl_engine_context *eng = a->eng;
  while (!*full && (br_ssl_engine_current_state(eng) & BR_SSL_SENDREC)) {
    size_t len = 0;
    unsigned char *buf = br_ssl_engine_sendrec_buf(eng, &len);
    if (a->out_len + len <= sizeof(a->out)) {
      std::memcpy(a->out + a->out_len, buf, len);
      a->out_len += len;
      br_ssl_engine_sendrec_ack(eng, len);
      continue;
    }
    if (a->out_len) {
      if (!stage_flush(a, full)) return false;
      continue;
    }
    ssize_t n = write(a->pub.fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *full = true;
      return true;
    }
    if (n <= 0) return false;
    br_ssl_engine_sendrec_ack(eng, (size_t)n);
  }
  return true;
}

// Gives the engine what it asks for from the stage, refilled by one read when empty. Once a read
// comes back short or empty the pass reads no more (*drained): the slot is edge-triggered and
// re-armed after every pass, so bytes arriving later raise a new event. False at the end of the
// stream or on an error.
bool recv_records(brssl_adapter *a, bool *drained) {
  br_ssl_engine_context *eng = a->eng;
  for (;;) {
    unsigned st = br_ssl_engine_current_state(eng);
    if (!(st & BR_SSL_RECVREC)) return true;
    size_t len = 0;
    unsigned char *buf = br_ssl_engine_recvrec_buf(eng, &len);
    if (a->in_off < a->in_len) {
      size_t n = a->in_len - a->in_off < len ? a->in_len - a->in_off : len;
      std::memcpy(buf, a->in + a->in_off, n);
      a->in_off += n;
      if (a->in_off == a->in_len) a->in_off = a->in_len = 0;
      br_ssl_engine_recvrec_ack(eng, n);
      continue;
    }
    if (*drained) return true;
    const bool direct = len >= sizeof(a->in);  // a large record body: no copy
    unsigned char *dst = direct ? buf : a->in;
    const size_t want = direct ? len : sizeof(a->in);
    ssize_t n = read(a->pub.fd, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *drained = true;
      return true;
    }
    if (n <= 0) {
      if (!(st & (BR_SSL_SENDAPP | BR_SSL_RECVAPP))) ZVL_DEBUG("TLS connection fd: %d closed during handshake", a->pub.fd);
      return false;
    }
    *drained = (size_t)n < want;
    if (direct) {
      br_ssl_engine_recvrec_ack(eng, (size_t)n);
    } else {
      a->in_len = (size_t)n;
    }
  }
}

// One drain step after the socket moves: what the peer still sends is dropped (unread bytes
// would turn our close into a reset that can destroy what we sent), records go out, then a
// close_notify, which joins the staged answer in one write. 0: go on moving bytes; -1: done;
// otherwise the interest to wait for.
int64_t drain_step(brssl_adapter *a, bool full) {
  br_ssl_engine_context *eng = a->eng;
  unsigned st = br_ssl_engine_current_state(eng);
  while (st & BR_SSL_RECVAPP) {
    size_t len = 0;
    (void)br_ssl_engine_recvapp_buf(eng, &len);
    br_ssl_engine_recvapp_ack(eng, len);
    st = br_ssl_engine_current_state(eng);
  }
  if (st != BR_SSL_CLOSED && !(st & BR_SSL_SENDREC) && !a->close_sent) {
    a->close_sent = true;
    br_ssl_engine_close(eng);
    return 0;
  }
  if ((st & BR_SSL_SENDREC) && !full) return 0;  // into the stage first
  if (!full && !stage_flush(a, &full)) return -1;
  if (full) return EPOLLOUT | ((st & BR_SSL_RECVREC) ? (uint32_t)EPOLLIN : 0u);
  return (st & BR_SSL_SENDREC) ? 0 : -1;
}

// One pass: records both ways, then the owner, round after round while either side moves; what
// the pass staged leaves in one write at its end. The result is the next interest, -1 closes.
int64_t pump_pass(brssl_adapter *a) {
  br_ssl_engine_context *eng = a->eng;
  bool drained = false;  // the socket had nothing more to read in this pass
  for (;;) {
    unsigned st = br_ssl_engine_current_state(eng);
    if (st == BR_SSL_CLOSED) {
      bool full = false;
      (void)stage_flush(a, &full);  // an alert or close_notify already taken from the engine
      log_closed(a);
      return -1;
    }
    if (a->drain_deadline && now_ms() >= a->drain_deadline) return -1;
    bool full = false;
    if (!send_records(a, &full)) return -1;
    const bool wanted = (br_ssl_engine_current_state(eng) & BR_SSL_RECVREC) != 0;
    if (!recv_records(a, &drained)) return -1;
    if (a->drain_deadline) {
      int64_t r = drain_step(a, full);
      if (r) return r;
      continue;
    }
    st = br_ssl_engine_current_state(eng);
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
    if (st == BR_SSL_CLOSED) continue;  // writes what is staged, then closes
    // Records the owner just queued, or the engine asks for input it did not ask for before
    // (the owner took its application data) while the socket or the stage may hold some.
    if ((st & BR_SSL_SENDREC) && !full) continue;
    if ((st & BR_SSL_RECVREC) && (a->in_off < a->in_len || (!wanted && !drained))) continue;
    if (!full && !stage_flush(a, &full)) return -1;
    int64_t result = 0;
    if (st & BR_SSL_RECVREC) result |= EPOLLIN;
    if ((st & BR_SSL_SENDREC) || a->out_len > a->out_off) result |= EPOLLOUT;
    if (!result) {
      // Unread application data and nothing to move: wait for the owner instead of spinning on a
      // readable socket the engine cannot take in.
      result = (st & BR_SSL_RECVAPP) ? EPOLLERR : EPOLLIN;
    }
    return result;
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
  adapter_block_release(a);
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
  brssl_adapter *a = adapter_block();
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

// The record-layer code of the suites we offer, picked once: BearSSL's own pick asks the
// processor (cpuid, slow under a hypervisor) for every connection.
struct record_impls {
  const br_block_ctr_class *aes_ctr;
  br_ghash ghash;
  br_chacha20_run chacha20;
  br_poly1305_run poly1305;
};

const record_impls &impls() {
  static const record_impls v = [] {
    record_impls r{};
    r.aes_ctr = br_aes_x86ni_ctr_get_vtable();
    if (!r.aes_ctr) r.aes_ctr = &br_aes_ct64_ctr_vtable;
    r.ghash = br_ghash_pclmul_get();
    if (!r.ghash) r.ghash = br_ghash_ctmul64;
    r.chacha20 = br_chacha20_sse2_get();
    if (!r.chacha20) r.chacha20 = br_chacha20_ct_run;
    r.poly1305 = br_poly1305_ctmulq_get();
    if (!r.poly1305) r.poly1305 = br_poly1305_ctmul_run;
    return r;
  }();
  return v;
}

// A server engine for the material: TLS 1.2 and SUITES only, so only their record code, the PRFs
// of TLS 1.2, and the hashes of TLS 1.2 signatures (SHA-1 for a client that names none); every
// hash set here runs over the whole handshake. The curve work (key exchange, signature) runs on
// our 64-bit code, the SHA-256 work on the processor's SHA instructions where it has them.
void server_init(br_ssl_server_context *sc, const rv_brssl_material *m) {
  br_ssl_server_zero(sc);
  br_ssl_engine_context *eng = &sc->eng;
  br_ssl_engine_set_versions(eng, BR_TLS12, BR_TLS12);
  br_ssl_engine_set_suites(eng, SUITES, sizeof(SUITES) / sizeof(SUITES[0]));
  br_ssl_engine_set_hash(eng, br_sha1_ID, &br_sha1_vtable);
  const br_hash_class *sha256 = brs_sha256_impl();
  br_ssl_engine_set_hash(eng, br_sha256_ID, sha256);
  br_ssl_engine_set_hash(eng, br_sha384_ID, &br_sha384_vtable);
  br_ssl_engine_set_hash(eng, br_sha512_ID, &br_sha512_vtable);
  br_ssl_engine_set_prf_sha256(eng, brs_tls12_sha256_prf_impl());
  br_ssl_engine_set_prf_sha384(eng, &br_tls12_sha384_prf);
  const record_impls &ri = impls();
  br_ssl_engine_set_gcm(eng, &br_sslrec_in_gcm_vtable, &br_sslrec_out_gcm_vtable);
  br_ssl_engine_set_aes_ctr(eng, ri.aes_ctr);
  br_ssl_engine_set_ghash(eng, ri.ghash);
  br_ssl_engine_set_chapol(eng, &br_sslrec_in_chapol_vtable, &br_sslrec_out_chapol_vtable);
  br_ssl_engine_set_chacha20(eng, ri.chacha20);
  br_ssl_engine_set_poly1305(eng, ri.poly1305);
  br_ssl_engine_set_ec(eng, &brs_ec_m64);
  if (m->key->key_type == BR_KEYTYPE_EC) {
    br_ssl_server_set_single_ec(sc, m->chain, m->chain_len, &m->key->key.ec, BR_KEYTYPE_KEYX | BR_KEYTYPE_SIGN,
                                (unsigned)m->issuer_key_type, &brs_ec_m64, brs_ecdsa_sign_asn1);
  } else {
    br_ssl_server_set_single_rsa(sc, m->chain, m->chain_len, &m->key->key.rsa, BR_KEYTYPE_KEYX | BR_KEYTYPE_SIGN,
                                 br_rsa_private_get_default(), br_rsa_pkcs1_sign_get_default());
  }
  // A client asking for handshake after handshake costs us a private-key operation each time.
  br_ssl_engine_add_flags(eng, BR_OPT_NO_RENEGOTIATION | BR_OPT_ENFORCE_SERVER_PREFERENCES);
  // The engine's HMAC_DRBG set up as BearSSL does it, on the same SHA-256; the reset still seeds
  // it from the system.
  br_hmac_drbg_init(&eng->rng, sha256, nullptr, 0);
  eng->rng_init_done = 1;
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
    *out_rc = zvrc_alloc_error();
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
    return zvrc_alloc_error();
  }
  a->material = m;

  server_init(&a->sc, m);
  a->eng = &a->sc.eng;
  br_ssl_engine_set_buffer(a->eng, a->iobuf, sizeof(a->iobuf), 1);
  if (shared) {
    if (const br_ssl_session_cache_class **cache = cache_of(m)) br_ssl_server_set_cache(&a->sc, cache);
  }
  br_ssl_server_reset(&a->sc);

  rv_poller_slot t{fd, a, brssl_pump, brssl_on_dispose, spec->events, EPOLLET, spec->timeout, spec->poller};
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
    return zvrc_alloc_error();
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
  rv_poller_slot t{fd, a, brssl_pump, brssl_on_dispose, spec->events, EPOLLET, spec->timeout, spec->poller};
  rc = rv_poller_add(&t);
  if (rc) {
    if ((uint32_t)rc != ZV_ERROR_IO_ERRNO && rc != ZV_ERROR_INVALID_STATE && fd >= 0) close(fd);
    adapter_free(a);
  }
  return rc;
}
