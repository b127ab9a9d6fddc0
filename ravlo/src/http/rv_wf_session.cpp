// Cookies and sessions of the web framework: the "sessionid" cookie (32 characters of a
// 62-character alphabet from the kernel's random source), a per-request cache of the values
// read, and the in-memory store (bounded, idle sessions expire). Lock order: the request's
// mutex, then the store's; the store never calls back into a request.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rv_wf_int.h"
#include "zvu.h"

namespace {

// Ties a session id carried in a cookie to string values held in a pluggable store, with a small
// cache on the request in between. An incoming id is adopted from the cookie if the store accepts
// it; reads then go through the cache to the store, while writes drop the cached copy and go
// straight to the store. The first write without an id draws a new one, and the hook that runs
// before the response head sends the current id back, so a session must start before that point
// for the client to learn its id. The store is a table of function pointers, and the last part
// implements it with a mutex-guarded map.
const char k_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool sid_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The exact length matters beyond the format: callers copy 32 bytes from the text once this
// returns true.
bool sid_valid(const char *s, size_t len) {
  if (len != 32) {
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    if (!sid_char(s[i])) {
      return false;
    }
  }
  return true;
}

// Refuses what could end the header or start another attribute.
bool cookie_text_ok(const char *s, bool is_value) {
  // Read as unsigned, so bytes from 0x80 up (UTF-8 text) are not taken for negative numbers below
  // 0x20 and pass.
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == ';') {
      return false;
    }
    if (is_value && (*p == '"' || *p == ',' || *p == '\\' || *p == ' ')) {
      return false;
    }
  }
  return true;
}

// Stricter than the check for values: an empty name, blanks, separators and every byte from 0x7F
// up are refused.
bool cookie_name_ok(const char *s) {
  if (!*s) {
    return false;
  }
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    if (*p <= 0x20 || *p >= 0x7F || strchr("()<>@,;:\\\"/[]?={}", *p)) {
      return false;
    }
  }
  return true;
}

// Walks the links rather than the entries, so the head and a middle entry unlink the same way.
// Stopping at the first match is enough, since a key is added only after a lookup missed it. Frees
// the value, so a pointer that rv_wf_session_get returned for this key dies here.
void cache_drop_lk(rv_wf_req_private *p, const char *key) {
  for (rv_wf_sess_val **pp = &p->sess_cache; *pp; pp = &(*pp)->next) {
    rv_wf_sess_val *v = *pp;
    if (strcmp(v->key, key) == 0) {
      *pp = v->next;
      free(v->value);
      free(v);
      return;
    }
  }
}

void cache_clear_lk(rv_wf_req_private *p) {
  for (rv_wf_sess_val *v = p->sess_cache, *next; v; v = next) {
    next = v->next;
    free(v->value);
    free(v);
  }
  // An empty list afterwards makes a second clear harmless.
  p->sess_cache = nullptr;
}

const char *cache_get_lk(rv_wf_req_private *p, const char *key) {
  for (rv_wf_sess_val *v = p->sess_cache; v; v = v->next) {
    if (strcmp(v->key, key) == 0) return v->value;
  }
  return nullptr;
}

// Keeps value (taken: freed here when it cannot be kept) under key; null when not kept. The
// heap, not the request's pool: the request's own thread may be allocating from that.
const char *cache_put_lk(rv_wf_req_private *p, const char *key, char *value) {
  const size_t klen = strlen(key);
  // The key's text sits right behind the record in the same block, so one free releases both; only
  // the value is freed separately.
  auto *v = (rv_wf_sess_val *)malloc(sizeof(rv_wf_sess_val) + klen + 1);
  if (!v) {
    free(value);
    return nullptr;
  }
  char *k = (char *)(v + 1);
  memcpy(k, key, klen + 1);
  *v = rv_wf_sess_val{p->sess_cache, k, value};
  p->sess_cache = v;
  return value;
}

}  // namespace

// Writes no terminator: a caller that wants a C string needs a 33rd byte and sets it itself.
zvrc rv_wf_random_id(char out[32]) {
  unsigned char bytes[32];
  zvrc rc = zvu_secure_random(bytes, sizeof(bytes));
  if (rc) {
    int e = zvrc_take_errno(&rc);
    return zvrc_with_errno(ZV_ERROR_IO_ERRNO, e ? e : EIO);
  }
  for (int i = 0; i < 32; ++i) {
    unsigned b = bytes[i];
    // Bytes below 128 are reduced directly: 100 gives 38, 'M'. Higher ones are sign-extended to 64
    // bits first: 200 becomes 2^64 - 56, which leaves 22, 'w'. Either way the index stays below
    // 62, inside the alphabet.
    out[i] = k_alphabet[b < 128 ? b % 62 : (uint64_t)(int64_t)(int8_t)b % 62];
  }
  return 0;
}

zvrc rv_wf_cookie_add(rv_wf_req *req, const char *name, const char *value, rv_wf_cookie_opts opts) {
  if (!req || !name || !value || !cookie_name_ok(name) || !cookie_text_ok(value, true) ||
      (opts.path && !cookie_text_ok(opts.path, false)) || (opts.domain && !cookie_text_ok(opts.domain, false))) {
    return ZV_ERROR_INVALID_ARGS;
  }
  // extra carries its own "; attr" separators: only line breaks and control bytes are refused.
  if (opts.extra) {
    for (const unsigned char *p = (const unsigned char *)opts.extra; *p; ++p) {
      if (*p < 0x20 || *p == 0x7F) {
        return ZV_ERROR_INVALID_ARGS;
      }
    }
  }
  std::string c;
  try {
    c.reserve(160);  // the session cookie with its attributes: one allocation
    c.append(name).append("=\"").append(value).append("\"");
    // Negative means delete now (Max-Age=0), positive is a lifetime in seconds, and zero writes no
    // attribute, which leaves a cookie that lasts for the browser session.
    if (opts.max_age_sec < 0) {
      c.append("; Max-Age=0");
    } else if (opts.max_age_sec > 0) {
      c.append("; Max-Age=").append(std::to_string(opts.max_age_sec));
    }
    if (opts.path) {
      c.append("; Path=").append(opts.path);
    }
    if (opts.domain) {
      c.append("; Domain=").append(opts.domain);
    }
    if (opts.httponly) {
      c.append("; Httponly");
    }
    if (opts.secure || rv_http_request_is_secure(req->http)) {
      c.append("; Secure");
    }
    if (opts.extra) {
      c.append(opts.extra);
    }
  } catch (...) {
    // String growth can throw; the exception is turned into a return code here.
    return zvrc_alloc_error();
  }
  return rv_http_response_header_add(req->http, "Set-Cookie", c.data(), (int64_t)c.size());
}

void rv_wf_session_from_cookie(rv_wf_req *req) {
  rv_val v = rv_http_request_header_get(req->http, "cookie", 6);
  const char *p = v.buf, *end = v.buf + v.len;
  while (p && p < end) {
    const char *semi = (const char *)memchr(p, ';', (size_t)(end - p));
    const char *item_end = semi ? semi : end;
    while (p < item_end && (*p == ' ' || *p == '\t')) {
      ++p;
    }
    // The search stops at the item's end, so an item without '=' does not borrow one from the
    // next. Such a sessionid item gets an empty value, which sid_valid refuses.
    const char *eq = (const char *)memchr(p, '=', (size_t)(item_end - p));
    const char *name_end = eq ? eq : item_end;
    while (name_end > p && (name_end[-1] == ' ' || name_end[-1] == '\t')) {
      --name_end;
    }
    if ((size_t)(name_end - p) == 9 && memcmp(p, "sessionid", 9) == 0) {
      const char *vs = eq ? eq + 1 : item_end;
      const char *ve = item_end;
      while (vs < ve && (*vs == ' ' || *vs == '\t')) ++vs;
      while (ve > vs && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
      // Undoes the quotes that rv_wf_cookie_add writes. The length test keeps a lone quote from
      // counting as both ends.
      if (ve - vs >= 2 && *vs == '"' && ve[-1] == '"') {
        ++vs;
        --ve;
      }
      if (sid_valid(vs, (size_t)(ve - vs))) {
        char sid[33];
        memcpy(sid, vs, 32);
        sid[32] = 0;
        rv_wf_session_store *st = &req->ctx->sess_store;
        // An id the store does not know is not adopted: the request starts without a session and a
        // later put draws a fresh id. A store without this callback accepts any well-formed id.
        if (!st->exists || st->exists(st, sid)) {
          memcpy(req->priv->sid, sid, 33);
        }
      }
      return;  // the first sessionid item decides
    }
    p = semi ? semi + 1 : end;
  }
}

void rv_wf_before_head(rv_http_request *http) {
  auto *req = (rv_wf_req *)rv_http_request_wf(http);
  if (!req) {
    return;
  }
  req->priv->answered = true;
  if (rv_http_connection_is_upgrade(http)) {
    return;
  }
  char sid[33];
  {
    // Copied under the mutex and used after it is released, so the header work runs without the
    // lock.
    pthread_mutex_lock(&req->priv->mtx);
    memcpy(sid, req->priv->sid, sizeof(sid));
    pthread_mutex_unlock(&req->priv->mtx);
  }
  if (!sid[0]) {
    return;
  }
  rv_wf_cookie_opts o{};
  o.path = "/";
  // Appended verbatim by rv_wf_cookie_add, so the text has to bring its own leading "; ".
  o.extra = http->session_cookie_params ? http->session_cookie_params : "; samesite=lax";
  o.max_age_sec = http->session_cookie_max_age_sec;
  o.httponly = true;
  (void)rv_wf_cookie_add(req, "sessionid", sid, o);  // a cookie that cannot be added is left out
}

void rv_wf_session_release(rv_wf_req *req) { cache_clear_lk(req->priv); }

// Points into the request itself, so a later set, renew or clear changes the text behind the
// pointer.
const char *rv_wf_session_id(rv_wf_req *req) { return req->priv->sid[0] ? req->priv->sid : nullptr; }

zvrc rv_wf_session_id_set(rv_wf_req *req, const char *sid) {
  // Looks at no more than 33 bytes: a longer string yields 33 and fails the length check.
  if (!sid || !sid_valid(sid, strnlen(sid, 33))) {
    return ZV_ERROR_INVALID_ARGS;
  }
  pthread_mutex_lock(&req->priv->mtx);
  memcpy(req->priv->sid, sid, 32);
  req->priv->sid[32] = 0;
  cache_clear_lk(req->priv);
  pthread_mutex_unlock(&req->priv->mtx);
  return 0;
}

// Values are not carried over: the old session is cleared in the store and the new id starts
// empty. If no id can be drawn, the request is left without a session instead of keeping the old
// id.
zvrc rv_wf_session_id_renew(rv_wf_req *req) {
  char old[33];
  pthread_mutex_lock(&req->priv->mtx);
  memcpy(old, req->priv->sid, sizeof(old));
  pthread_mutex_unlock(&req->priv->mtx);
  rv_wf_session_store *st = &req->ctx->sess_store;
  if (old[0]) {
    st->clear(st, old);
  }
  char fresh[32];
  zvrc rc = rv_wf_random_id(fresh);
  pthread_mutex_lock(&req->priv->mtx);
  if (rc == 0) {
    memcpy(req->priv->sid, fresh, 32);
    req->priv->sid[32] = 0;
  } else {
    req->priv->sid[0] = 0;
  }
  cache_clear_lk(req->priv);
  pthread_mutex_unlock(&req->priv->mtx);
  return rc;
}

// The result belongs to the request's cache: it stays valid until the key is written or deleted,
// the id changes, or the request's session data is released.
const char *rv_wf_session_get(rv_wf_req *req, const char *key) {
  rv_wf_req_private *p = req->priv;
  if (!key) {
    return nullptr;
  }
  pthread_mutex_lock(&p->mtx);
  const char *result = nullptr;
  // Only hits are cached, so a key the store lacks is asked for again on each call.
  if (p->sid[0] && !(result = cache_get_lk(p, key))) {
    rv_wf_session_store *st = &req->ctx->sess_store;
    char *val = st->get(st, p->sid, key);
    if (val) result = cache_put_lk(p, key, val);
  }
  pthread_mutex_unlock(&p->mtx);
  return result;
}

zvrc rv_wf_session_put(rv_wf_req *req, const char *key, const char *value) {
  if (!key) {
    return ZV_ERROR_INVALID_ARGS;
  }
  if (!value) {
    // Deleting needs no session, so a null value does not cause an id to be drawn.
    rv_wf_session_del(req, key);
    return 0;
  }
  rv_wf_req_private *p = req->priv;
  pthread_mutex_lock(&p->mtx);
  if (!p->sid[0]) {
    zvrc rc = rv_wf_random_id(p->sid);
    if (rc) {
      p->sid[0] = 0;
      pthread_mutex_unlock(&p->mtx);
      return rc;
    }
    p->sid[32] = 0;
  }
  // The new value is not cached; the next get reads it back, so the cache cannot disagree with the
  // store even when the put fails.
  cache_drop_lk(p, key);
  rv_wf_session_store *st = &req->ctx->sess_store;
  zvrc rc = st->put(st, p->sid, key, value);
  pthread_mutex_unlock(&p->mtx);
  return rc;
}

zvrc rv_wf_session_printf_va(rv_wf_req *req, const char *key, const char *fmt, va_list va) {
  char buf[1024];
  va_list cp;
  // The first vsnprintf uses up its argument list; the copy keeps va intact for a second pass on
  // the heap. A result of 1023 characters still fits the stack buffer with its terminator, 1024
  // does not.
  va_copy(cp, va);
  int n = vsnprintf(buf, sizeof(buf), fmt, cp);
  va_end(cp);
  if (n < 0) {
    return ZV_ERROR_FAIL;
  }
  if ((size_t)n < sizeof(buf)) {
    return rv_wf_session_put(req, key, buf);
  }
  char *heap = (char *)malloc((size_t)n + 1);
  if (!heap) {
    return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  }
  vsnprintf(heap, (size_t)n + 1, fmt, va);
  zvrc rc = rv_wf_session_put(req, key, heap);
  free(heap);
  return rc;
}

zvrc rv_wf_session_printf(rv_wf_req *req, const char *key, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  zvrc rc = rv_wf_session_printf_va(req, key, fmt, va);
  va_end(va);
  return rc;
}

void rv_wf_session_del(rv_wf_req *req, const char *key) {
  rv_wf_req_private *p = req->priv;
  pthread_mutex_lock(&p->mtx);
  if (p->sid[0] && key) {
    cache_drop_lk(p, key);
    rv_wf_session_store *st = &req->ctx->sess_store;
    st->del(st, p->sid, key);
  }
  pthread_mutex_unlock(&p->mtx);
}

// With the id emptied, rv_wf_before_head adds no session cookie, and a later put starts a new
// session under a new id.
void rv_wf_session_clear(rv_wf_req *req) {
  rv_wf_req_private *p = req->priv;
  char sid[33];
  pthread_mutex_lock(&p->mtx);
  memcpy(sid, p->sid, sizeof(sid));
  pthread_mutex_unlock(&p->mtx);
  if (!sid[0]) {
    return;
  }
  rv_wf_session_store *st = &req->ctx->sess_store;
  st->clear(st, sid);
  pthread_mutex_lock(&p->mtx);
  p->sid[0] = 0;
  cache_clear_lk(p);
  pthread_mutex_unlock(&p->mtx);
}

// ---- In-memory store ----

namespace {

struct mem_session {
  std::unordered_map<std::string, std::string> values;
  int64_t last_used_ms;
};

struct mem_store {
  std::mutex mtx;
  std::unordered_map<std::string, mem_session> sessions;
  uint32_t max_sessions;
  int64_t idle_ms;
  uint32_t since_sweep;
};

// A steady clock, so setting the system time neither expires sessions nor prolongs them.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

mem_store *ms(rv_wf_session_store *st) { return (mem_store *)st->user_data; }

// The live session of sid (touched), or null; an expired one is dropped.
mem_session *find_lk(mem_store *m, const char *sid, int64_t now) {
  auto it = m->sessions.find(sid);
  if (it == m->sessions.end()) {
    return nullptr;
  }
  // A session idle for exactly the limit still lives; one millisecond more drops it.
  if (now - it->second.last_used_ms > m->idle_ms) {
    m->sessions.erase(it);
    return nullptr;
  }
  it->second.last_used_ms = now;
  return &it->second;
}

// Call before inserting a new session. Returns at once while there is room, except that each
// 4096th such call sweeps out expired sessions, so they do not pile up below the cap.
void make_room_lk(mem_store *m, int64_t now) {
  if (m->sessions.size() < m->max_sessions && ++m->since_sweep < 4096) {
    return;
  }
  m->since_sweep = 0;
  for (auto it = m->sessions.begin(); it != m->sessions.end();) {
    it = now - it->second.last_used_ms > m->idle_ms ? m->sessions.erase(it) : std::next(it);
  }
  // Still full after the sweep: the least recently used session goes, found by a full scan. The
  // cap is at least 1, so the map is not empty when begin() is dereferenced.
  while (m->sessions.size() >= m->max_sessions) {
    auto oldest = m->sessions.begin();
    for (auto it = m->sessions.begin(); it != m->sessions.end(); ++it) {
      if (it->second.last_used_ms < oldest->second.last_used_ms) {
        oldest = it;
      }
    }
    m->sessions.erase(oldest);
  }
}

char *mem_get(rv_wf_session_store *st, const char *sid, const char *key) {
  mem_store *m = ms(st);
  std::lock_guard lk(m->mtx);
  mem_session *s = find_lk(m, sid, now_ms());
  if (!s) {
    return nullptr;
  }
  auto it = s->values.find(key);
  // A heap copy the caller must free, as the stored string may change once the lock is released.
  return it == s->values.end() ? nullptr : strdup(it->second.c_str());
}

zvrc mem_put(rv_wf_session_store *st, const char *sid, const char *key, const char *value) {
  mem_store *m = ms(st);
  std::lock_guard lk(m->mtx);
  int64_t now = now_ms();
  try {
    mem_session *s = find_lk(m, sid, now);
    if (!s) {
      make_room_lk(m, now);
      s = &m->sessions[sid];
      s->last_used_ms = now;
    }
    s->values[key] = value;
  } catch (...) {
    return zvrc_alloc_error();
  }
  return 0;
}

void mem_del(rv_wf_session_store *st, const char *sid, const char *key) {
  mem_store *m = ms(st);
  std::lock_guard lk(m->mtx);
  auto it = m->sessions.find(sid);
  if (it == m->sessions.end()) {
    return;
  }
  it->second.values.erase(key);
  // A session without values is dropped, so mem_exists then refuses its id.
  if (it->second.values.empty()) {
    m->sessions.erase(it);
  }
}

void mem_clear(rv_wf_session_store *st, const char *sid) {
  mem_store *m = ms(st);
  std::lock_guard lk(m->mtx);
  m->sessions.erase(sid);
}

bool mem_exists(rv_wf_session_store *st, const char *sid) {
  mem_store *m = ms(st);
  std::lock_guard lk(m->mtx);
  // Counts as use: merely presenting the cookie restarts the idle time.
  return find_lk(m, sid, now_ms()) != nullptr;
}

// Takes no lock, because the mutex is destroyed along with the store; no other call may be
// running. A second dispose deletes null, which does nothing.
void mem_dispose(rv_wf_session_store *st) {
  mem_store *m = ms(st);
  st->user_data = nullptr;
  delete m;
}

}  // namespace

zvrc rv_wf_session_store_memory_init_limits(rv_wf_session_store *store, uint32_t max_sessions, uint32_t idle_sec) {
  if (!store) {
    return ZV_ERROR_INVALID_ARGS;
  }
  *store = rv_wf_session_store{};
  auto *m = new (std::nothrow) mem_store();
  if (!m) {
    return zvrc_alloc_error();
  }
  m->max_sessions = max_sessions ? max_sessions : 100000;
  // Zero selects the default, 86400 s or 86,400,000 ms. Widened before multiplying, as 5,000,000 s
  // would already overflow 32 bits in milliseconds.
  m->idle_ms = (int64_t)(idle_sec ? idle_sec : 86400) * 1000;
  m->since_sweep = 0;
  store->get = mem_get;
  store->put = mem_put;
  store->del = mem_del;
  store->clear = mem_clear;
  store->dispose = mem_dispose;
  store->user_data = m;
  store->exists = mem_exists;
  return 0;
}

zvrc rv_wf_session_store_memory_init(rv_wf_session_store *store) {
  return rv_wf_session_store_memory_init_limits(store, 0, 0);
}
