// The gate and the permission helpers. States of a session: signed out -> signed in (user or
// guest, by the login form; the session gets a fresh id at that moment) -> signed out by a POST
// of "/logout", when the session expires, or when the user document is removed. Rights are
// loaded once per request from the user document that "__userid__" names (a thread's copy of
// it while no user document has been written since it was read). A user's sign-in is
// answered in two steps: the request thread looks the user up and hands the check to the
// hashing pool; the pool resumes the request on its connection's thread with the verdict. The
// rate limiter is a small table under its own mutex; nothing is called while it is held.
#include "core/pdh_auth.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/assets/pd_assets.h"
#include "core/pd_db_init.h"
#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pd_log_limit.h"
#include "core/pdh_basic.h"
#include "core/pdh_hash_pool.h"
#include "core/pdh_proxy.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "qul.h"
#include "utils/pd_log.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvu.h"

namespace {

std::atomic<pdh_room_live_lookup_fn> g_room_lookup{nullptr};
std::atomic<pdh_room_owner_at_fn> g_room_owner_at{nullptr};

// Upgrades pass the gate unauthenticated only on these paths; their own handlers check tickets.
const char *const k_ws_paths[] = {"/ws/channel"};

bool http_is_ws_upgrade(rv_wf_req *req) {
  bool path_ok = false;
  for (const char *p : k_ws_paths) path_ok = path_ok || strcmp(req->path, p) == 0;
  if (!path_ok || !(req->flags & RV_WF_GET)) return false;
  rv_val up = rv_http_request_header_get(req->http, "upgrade", 7);
  if (up.len != 9 || strncasecmp(up.buf, "websocket", 9) != 0) return false;
  // "Connection" must list the token "upgrade".
  rv_val c = rv_http_request_header_get(req->http, "connection", 10);
  const char *p = c.buf, *end = c.buf + c.len;
  while (p && p < end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
    const char *s = p;
    while (p < end && *p != ',') ++p;
    const char *e = p;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
    if (e - s == 7 && strncasecmp(s, "upgrade", 7) == 0) return true;
  }
  return false;
}

// ---- Rate limits ----

// Keys: "a:<address>" failed sign-ins of an address, "u:<name>\n<address>" failures of a name
// from an address, "n:<name>" failures of a name from anywhere (they slow it down, never
// refuse it), "s:<address>" /status probes, "g:<address>" and "r:<room>" guest accounts created.
struct limit_rec {
  int64_t window_start;
  int64_t window_ms;
  int32_t count;
};

struct limiter {
  std::mutex mtx;
  std::unordered_map<std::string, limit_rec> recs;
};

limiter &g_limits() {
  static limiter l;
  return l;
}

const size_t k_limit_max_recs = 20000;
const int64_t k_auth_window_ms = PDH_AUTH_WINDOW_SEC * 1000LL;

bool rec_expired(const limit_rec &r, int64_t now) { return now - r.window_start > r.window_ms; }

void limits_make_room_lk(limiter &l, int64_t now) {
  if (l.recs.size() < k_limit_max_recs) return;
  for (auto it = l.recs.begin(); it != l.recs.end();) {
    it = rec_expired(it->second, now) ? l.recs.erase(it) : std::next(it);
  }
  while (l.recs.size() >= k_limit_max_recs) {
    auto oldest = l.recs.begin();
    for (auto it = l.recs.begin(); it != l.recs.end(); ++it) {
      if (it->second.window_start < oldest->second.window_start) oldest = it;
    }
    l.recs.erase(oldest);
  }
}

// The key's count in its current window (0 when none).
int32_t limit_value(const std::string &key) {
  limiter &l = g_limits();
  std::lock_guard lk(l.mtx);
  auto it = l.recs.find(key);
  if (it == l.recs.end()) return 0;
  if (rec_expired(it->second, pd_now_ms())) {
    l.recs.erase(it);
    return 0;
  }
  return it->second.count;
}

// Whether the key has used up its allowance in the current window.
bool limit_exceeded(const std::string &key, int32_t allowed) { return limit_value(key) >= allowed; }

// Checks and counts in one hold of the lock, so that parallel attempts cannot all pass one
// check before any is counted: false (nothing counted) when the key has used up its allowance.
bool limit_take(const std::string &key, int32_t allowed, int64_t window_ms = k_auth_window_ms) {
  limiter &l = g_limits();
  std::lock_guard lk(l.mtx);
  int64_t now = pd_now_ms();
  auto it = l.recs.find(key);
  if (it != l.recs.end() && rec_expired(it->second, now)) {
    l.recs.erase(it);
    it = l.recs.end();
  }
  if (it != l.recs.end()) {
    if (it->second.count >= allowed) return false;
    ++it->second.count;
    return true;
  }
  if (allowed <= 0) return false;
  limits_make_room_lk(l, now);
  try {
    l.recs.emplace(key, limit_rec{now, window_ms, 1});
  } catch (...) {
    // Out of memory: this attempt goes uncounted.
  }
  return true;
}

// Gives back what limit_take counted for an attempt that turned out not to count.
void limit_untake(const std::string &key) {
  limiter &l = g_limits();
  std::lock_guard lk(l.mtx);
  auto it = l.recs.find(key);
  if (it != l.recs.end() && it->second.count > 0) --it->second.count;
}

void limit_count(const std::string &key, int64_t window_ms = k_auth_window_ms) {
  limit_take(key, INT32_MAX, window_ms);
}

void limit_forget(const std::string &key) {
  limiter &l = g_limits();
  std::lock_guard lk(l.mtx);
  l.recs.erase(key);
}

// Refusals go on for as long as a client tries: their lines are bounded per address.
const pd_log_limit k_refusal_lines{"refused sign-ins from address"};

int answer_too_many(rv_wf_req *req, const char *what, const char *text, size_t len, int64_t retry_sec = PDH_AUTH_WINDOW_SEC) {
  char lt[PD_LOG_TEXT_SIZE];
  if (pd_log_limit_pass(&k_refusal_lines, pdh_request_client_address(req).c_str()))
    zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Sign-in rate limit reached for %s: %s", what,
          pd_log_text(lt, sizeof(lt), text, len));
  (void)rv_http_response_header_i64_set(req->http, "retry-after", retry_sec);
  static const char k_body[] = "Too many sign-in attempts. Please try again later.\n";
  return rv_http_response_write(req->http, 429, "text/plain; charset=utf-8", k_body, sizeof(k_body) - 1) ? 1 : -1;
}

// The delay before a name's next check: none for its first failures, then doubling up to 8 s.
int64_t name_delay_ms(int32_t fails) {
  if (fails < PDH_AUTH_NAME_FAILS) return 0;
  int32_t steps = fails - PDH_AUTH_NAME_FAILS;
  return steps >= 5 ? 8000 : 250LL << steps;
}

// ---- Login page ----

int answer_page(rv_wf_req *req, bool failed) {
  const pd_asset *a = pd_asset_find(&pd_assets_login, "/login.html");
  if (!a) return 500;
  if (rv_http_response_header_set(req->http, "content-security-policy", PDH_LOGIN_CSP, -1) ||
      rv_http_response_header_set(req->http, "cache-control", "no-store", -1))
    return -1;
  if (!failed) {
    return rv_http_response_write(req->http, 200, a->content_type, (const char *)a->plain, (int64_t)a->plain_len) ? 1 : -1;
  }
  char *page = strndup((const char *)a->plain, a->plain_len);
  if (!page) {
    zvrc_report(zvrc_alloc_error());
    return 500;
  }
  char *mark = strstr(page, "b082c6");
  if (mark) memcpy(mark, "failed", 6);
  bool ok = rv_http_response_write(req->http, 200, a->content_type, page, (int64_t)a->plain_len);
  free(page);
  return ok ? 1 : -1;
}

int answer_redirect(rv_wf_req *req, const char *to) {
  if (rv_http_response_header_set(req->http, "location", to, -1)) return -1;
  return 302;
}

// A sign-in or a session the full disk keeps from being stored or read: the client is told
// why, and nobody is sent to sign in again (it could not be stored either).
int answer_disk_full(rv_wf_req *req) {
  return rv_http_response_write(req->http, 507, "text/plain", PD_DISK_FULL_TEXT, -1) ? 1 : -1;
}

bool has_session_cookie(rv_wf_req *req) {
  rv_val c = rv_http_request_header_get(req->http, "cookie", 6);
  return c.buf && memmem(c.buf, c.len, "sessionid=", 10);
}

// ---- Status ----

struct room_doc_ctx {
  bool found;
  bool hidden;
  std::string name;
};

zvrc on_room_doc(void *opaque, const KELU_DOC *doc) {
  auto *r = (room_doc_ctx *)opaque;
  r->found = true;
  int64_t flags = 0;
  if (kul_object_get_type(doc->raw, "flags") == KUL_TYPE_I64) (void)kul_object_get_i64(doc->raw, "flags", &flags);
  r->hidden = (flags & 4) != 0;
  const char *name = nullptr;
  if (!kul_object_get_str(doc->raw, "name", &name) && name) r->name = name;
  return 0;
}

int answer_status(rv_wf_req *req) {
  std::string probe_key = "s:" + pdh_request_client_address(req);
  if (!limit_take(probe_key, PDH_STATUS_PROBES, PDH_STATUS_WINDOW_SEC * 1000LL)) {
    (void)rv_http_response_header_i64_set(req->http, "retry-after", PDH_STATUS_WINDOW_SEC);
    return 429;
  }
  rv_val ref = rv_pair_find_val(&req->query_params, "ref", 3);
  if (ref.len != 36) return 400;
  std::string uuid(ref.buf, 36);
  KUL *out = nullptr;
  zvrc rc = kul_create_object(&out);
  char *live_name = nullptr;
  // Visitors without a session learn only whether the room is live, not its name.
  bool signed_in = pdh_request_user(req) != nullptr;
  int live = pdh_room_live_lookup(uuid.c_str(), signed_in ? &live_name : nullptr);
  if (!rc && live == PDH_ROOM_OPEN) {
    if (signed_in) rc = kul_set_str(out, "name", live_name ? live_name : "");
    if (!rc) rc = kul_set_bool(out, "active", true);
  } else if (!rc && live == PDH_ROOM_CLOSED) {
    rc = kul_set_bool(out, "active", false);
  } else if (!rc) {
    room_doc_ctx r{};
    QUL *q = nullptr;
    rc = qul_create(&q, "rooms", "/[uuid = :?]");
    if (!rc) rc = qul_set_str(q, nullptr, 0, uuid.c_str());
    if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_room_doc, &r);
    qul_destroy(&q);
    if (!rc && signed_in && r.found && !r.hidden) rc = kul_set_str(out, "name", r.name.c_str());
    if (!rc) rc = kul_set_bool(out, "active", false);
  }
  free(live_name);
  int ret = rc ? (zvrc_report(rc), 500) : rvx_response_json(req, out, 200, false);
  kul_destroy(&out);
  return ret;
}

// ---- Sign-in ----

struct user_row {
  bool found;
  int64_t id;
  bool removed;
  std::string salt_text;
  bool salt_is_text;
  int64_t legacy_salt;
  std::string pwh;
  std::string perms;
};

zvrc on_user_doc(void *opaque, const KELU_DOC *doc) {
  auto *u = (user_row *)opaque;
  u->found = true;
  u->id = doc->id;
  bool removed = false;
  if (kul_object_get_type(doc->raw, "removed") == KUL_TYPE_BOOL) (void)kul_object_get_bool(doc->raw, "removed", &removed);
  u->removed = removed;
  const char *s = nullptr;
  KUL_TYPE st = kul_object_get_type(doc->raw, "salt");
  if (st == KUL_TYPE_STR && !kul_object_get_str(doc->raw, "salt", &s) && s) {
    u->salt_text = s;
    u->salt_is_text = true;
  } else if (st == KUL_TYPE_I64) {
    (void)kul_object_get_i64(doc->raw, "salt", &u->legacy_salt);
  }
  if (!kul_object_get_str(doc->raw, "pwh", &s) && s) u->pwh = s;
  if (!kul_object_get_str(doc->raw, "perms", &s) && s) u->perms = s;
  return 0;
}

zvrc find_user(const char *name, user_row *u) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "users", "/[name = :?]");
  if (!rc) rc = qul_set_str(q, nullptr, 0, name);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_user_doc, u);
  qul_destroy(&q);
  return rc;
}

// A fresh session id, then the identity values.
zvrc session_sign_in(rv_wf_req *req, const char *user, int64_t id, const char *perms, const char *room) {
  zvrc rc = rv_wf_session_id_renew(req);
  if (!rc) rc = rv_wf_session_put(req, "__user__", user);
  if (!rc) rc = rv_wf_session_printf(req, "__userid__", "%" PRId64, id);
  if (!rc) rc = rv_wf_session_put(req, "__perms__", perms);
  if (!rc && room) rc = rv_wf_session_put(req, "__room__", room);
  return rc;
}

// A password check handed to the hashing pool; what the answer needs is copied in.
struct signin_job {
  rv_http_request *http;
  std::string name, password, addr;
  user_row user;
  bool ok, legacy;
};

void signin_job_free(signin_job *j) {
  explicit_bzero(j->password.data(), j->password.size());
  delete j;
}

std::string name_addr_key(const std::string &name, const std::string &addr) { return "u:" + name + "\n" + addr; }

// A check that does not count as a failure gives back what it was counted for at its start.
void signin_untake(const signin_job *j) {
  limit_untake("a:" + j->addr);
  limit_untake(name_addr_key(j->name, j->addr));
}

// The connection's thread: the session, the counts and the answer.
bool on_signin_checked(rv_http_request *http, void *arg) {
  auto *j = (signin_job *)arg;
  if (!http) {
    if (j->ok) signin_untake(j);
    signin_job_free(j);
    return false;
  }
  auto *req = (rv_wf_req *)rv_http_request_wf(http);
  char lt[PD_LOG_TEXT_SIZE];
  pd_log_text(lt, sizeof(lt), j->name.data(), j->name.size());
  bool ok = j->ok && req, full = false;
  if (ok) {
    zvrc rc = session_sign_in(req, j->name.c_str(), j->user.id, j->user.perms.c_str(), nullptr);
    if (rc) {
      zvrc_report(rc);
      ok = false;
      full = pd_db_rc_disk_full(rc);
    }
  }
  int r;
  if (full) {
    // The password was right: nothing counts against the name or the address.
    signin_untake(j);
    zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Sign-in of %s not stored: the disk is full", lt);
    r = answer_disk_full(req);
  } else if (!ok) {
    // The address and the name from it were counted when the check was taken on.
    limit_count("n:" + j->name);
    zvlog(ZVLOG_INFO, 0, __FILE__, __LINE__, "Authentication failed: %s", lt);
    r = req ? answer_page(req, true) : -1;
  } else {
    limit_untake("a:" + j->addr);
    limit_forget(name_addr_key(j->name, j->addr));
    zvlog(ZVLOG_INFO, 0, __FILE__, __LINE__, "Authentication success: %s", lt);
    r = answer_redirect(req, "/");
  }
  signin_job_free(j);
  if (r >= 2) return rv_http_response_write_code(http, r);
  return r == 1;
}

// A pool thread: the hashing (the same work for unknown names, so that the answer time does not
// tell which names exist) and the rewrite of a legacy hash.
void signin_check(void *arg) {
  auto *j = (signin_job *)arg;
  const user_row &u = j->user;
  if (u.found && !u.removed) {
    j->ok = pd_password_verify(j->password.data(), j->password.size(), u.salt_is_text ? u.salt_text.c_str() : nullptr,
                               u.legacy_salt, u.pwh.c_str(), &j->legacy);
  } else {
    char s[PD_SALT_TEXT_MAX], h[PD_PWH_TEXT_MAX];
    (void)pd_password_hash(j->password.data(), j->password.size(), "p2$210000$00000000000000000000000000000000", s, h);
  }
  // Logged inside; the old hash still works.
  if (j->ok && j->legacy) (void)pd_user_password_rehash(u.id, j->password.data(), j->password.size());
  explicit_bzero(j->password.data(), j->password.size());
  rv_http_request_resume(j->http, on_signin_checked, j);
}

int sign_in_user(rv_wf_req *req, rv_val name, rv_val password) {
  std::string addr = pdh_request_client_address(req);
  std::string n(name.buf ? name.buf : "", name.len);
  // An address that guessed too much is refused; a name guessed at from everywhere is slowed.
  // Each check counts as a failure from its start (given back when it is none), so checks
  // running in parallel never pass the bounds.
  const std::string addr_key = "a:" + addr, name_key = name_addr_key(n, addr);
  if (!limit_take(addr_key, PDH_AUTH_ADDR_FAILS)) return answer_too_many(req, "address", addr.data(), addr.size());
  if (!limit_take(name_key, PDH_AUTH_NAME_ADDR_FAILS)) {
    limit_untake(addr_key);
    return answer_too_many(req, "user", n.data(), n.size());
  }
  int64_t delay = name_delay_ms(limit_value("n:" + n));
  auto untaken = [&](int answer) {
    limit_untake(addr_key);
    limit_untake(name_key);
    return answer;
  };

  auto *j = new (std::nothrow) signin_job();
  if (!j) {
    zvrc_report(zvrc_alloc_error());
    return untaken(500);
  }
  j->http = req->http;
  j->addr = addr;
  if (name.len && password.len && !memchr(name.buf, 0, name.len)) {
    zvrc rc = find_user(n.c_str(), &j->user);
    if (rc) {
      zvrc_report(rc);
      if (pd_db_rc_disk_full(rc)) {
        signin_job_free(j);
        return untaken(answer_disk_full(req));
      }
      j->user = user_row{};
    }
  }
  try {
    j->name = n;
    j->password.assign(password.buf ? password.buf : "", password.len);
  } catch (...) {
    signin_job_free(j);
    return untaken(500);
  }
  rv_http_request_hold(req->http);
  if (!pdh_hash_pool_submit(signin_check, j, delay)) {
    rv_http_request_unhold(req->http);
    signin_job_free(j);
    (void)untaken(0);
    ZVL_WARN(0, "Sign-in refused for now: the hashing queue is full");
    (void)rv_http_response_header_i64_set(req->http, "retry-after", 2);
    return 503;
  }
  return RV_WF_PROCESSED;  // answered by on_signin_checked
}

const pd_log_limit k_guest_again_lines{"repeated guest sign-ins from address"};

int sign_in_guest(rv_wf_req *req, rv_val ref) {
  std::string addr = pdh_request_client_address(req);
  std::string addr_key = "a:" + addr;
  if (limit_exceeded(addr_key, PDH_AUTH_ADDR_FAILS)) return answer_too_many(req, "address", addr_key.c_str() + 2, addr_key.size() - 2);
  char lt[PD_LOG_TEXT_SIZE];
  pd_log_text(lt, sizeof(lt), ref.buf, ref.len);
  std::string room(ref.buf, ref.len);
  if (ref.len != 36 || memchr(ref.buf, 0, ref.len) || pdh_room_live_lookup(room.c_str(), nullptr) != PDH_ROOM_OPEN) {
    // A link probe: only these count, never the guests who got in.
    if (!limit_take(addr_key, PDH_AUTH_ADDR_FAILS)) return answer_too_many(req, "address", addr.data(), addr.size());
    zvlog(ZVLOG_INFO, 0, __FILE__, __LINE__, "Guest sign-in refused, no live room: %s", lt);
    return answer_redirect(req, "/");
  }
  // The browser's own guest of this room (a reload, a second tab) is kept: nothing is made.
  const char *mine = pdh_request_guest_room(req);
  if (mine && room == mine) {
    if (pd_log_limit_pass(&k_guest_again_lines, addr.c_str()))
      zvlog(ZVLOG_INFO, 0, __FILE__, __LINE__, "Guest signed in again for room %s", lt);
    return answer_redirect(req, "/");
  }
  // Creations are bounded, failures apart, and counted as they are taken on: parallel entries
  // never pass a bound. The owner's own address (a meeting behind the owner's NAT) has a bound
  // of its own, a generous one, and leaves the room's alone.
  const bool owners = pdh_room_owner_at(room.c_str(), addr.c_str());
  const int64_t window_ms = PDH_GUEST_WINDOW_SEC * 1000LL;
  const std::string made_key = (owners ? "o:" : "g:") + addr, room_key = "r:" + room;
  if (!limit_take(made_key, owners ? pdh_conf_get()->guests_per_owner_address : PDH_GUEST_ADDR_CREATIONS, window_ms))
    return answer_too_many(req, owners ? "guests of the owner's address" : "guests of address", addr.data(), addr.size(),
                           PDH_GUEST_WINDOW_SEC);
  if (!owners && !limit_take(room_key, PDH_GUEST_ROOM_CREATIONS, window_ms)) {
    limit_untake(made_key);
    return answer_too_many(req, "guests of room", room.data(), room.size(), PDH_GUEST_WINDOW_SEC);
  }
  char uuid[37];
  int64_t id = 0;
  KUL *doc = nullptr;
  zvrc rc = zvu_uuid4_secure_fill(uuid);
  if (!rc) rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_str(doc, "name", uuid);
  if (!rc) rc = kul_set_str(doc, "uuid", uuid);
  if (!rc) rc = kul_set_i64(doc, "ctime", pd_now_ms());
  if (!rc) rc = kul_set_bool(doc, "guest", true);
  if (!rc) rc = kul_set_str(doc, "perms", "guest");
  if (!rc) rc = kul_set_str(doc, "room", room.c_str());
  if (!rc) rc = kelu_put_new(pd_env_get()->db, "users", doc, &id);
  kul_destroy(&doc);
  if (!rc) rc = session_sign_in(req, uuid, id, "guest", room.c_str());
  if (rc) {
    zvrc_report(rc);
    limit_untake(made_key);
    if (!owners) limit_untake(room_key);
    if (pd_db_rc_disk_full(rc)) return answer_disk_full(req);
  } else {
    zvlog(ZVLOG_INFO, 0, __FILE__, __LINE__, "Guest signed in for room %s", lt);
  }
  return answer_redirect(req, "/");
}

// ---- Per-request rights ----

struct user_doc_state {
  bool ok;
  bool guest;
  std::string perms;
  std::string room;
};

// The user documents this thread read last, each with the version of "users" read before
// it: while that version stands no user document has changed, so a request needs no read.
struct user_copy {
  int64_t id;        // 0: a free slot
  uint64_t version;
  bool found;
  user_doc_state st;
};
struct user_copies {
  user_copy e[8];
  unsigned next;
};
thread_local user_copies tl_users;

// Reads the user document of id: present, not removed, and its current rights.
bool read_user_state(int64_t id, user_doc_state *st) {
  KELU *db = pd_env_get()->db;
  const uint64_t version = kelu_collection_version(db, "users");
  user_copies &t = tl_users;
  for (const user_copy &c : t.e) {
    if (c.id == id && c.version == version) {
      *st = c.st;
      return c.found && st->ok;
    }
  }
  KUL *doc = nullptr;
  zvrc rc = kelu_get(db, "users", id, &doc);
  bool found = !rc;
  if (rc) {
    if (rc != ZVKV_ERROR_NOTFOUND && rc != ZV_ERROR_NOT_EXISTS) {
      zvrc_report(rc);
      return false;
    }
  } else {
    bool removed = false, guest = false;
    if (kul_object_get_type(doc, "removed") == KUL_TYPE_BOOL) (void)kul_object_get_bool(doc, "removed", &removed);
    if (kul_object_get_type(doc, "guest") == KUL_TYPE_BOOL) (void)kul_object_get_bool(doc, "guest", &guest);
    const char *s = nullptr;
    if (!kul_object_get_str(doc, "perms", &s) && s) st->perms = s;
    if (!kul_object_get_str(doc, "room", &s) && s) st->room = s;
    kul_destroy(&doc);
    st->guest = guest;
    st->ok = !removed;
  }
  user_copy *slot = nullptr;
  for (user_copy &c : t.e) {
    if (c.id == id) slot = &c;
  }
  if (!slot) slot = &t.e[t.next++ % (sizeof t.e / sizeof t.e[0])];
  try {
    slot->st = *st;
    slot->id = id;
    slot->version = version;
    slot->found = found;
  } catch (...) {
    slot->id = 0;  // out of memory: the next request reads again
  }
  return found && st->ok;
}

bool parse_id(const char *s, int64_t *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno || *end || v <= 0) return false;
  *out = v;
  return true;
}

// Calls fn on each comma-separated part of text, trimmed; stops when fn returns true.
template <class F>
bool any_part(const char *text, F fn) {
  const char *p = text;
  while (p && *p) {
    const char *s = p;
    while (*p && *p != ',') ++p;
    const char *e = p;
    while (s < e && (*s == ' ' || *s == '\t')) ++s;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
    if (e > s && fn(s, (size_t)(e - s))) return true;
    if (*p == ',') ++p;
  }
  return false;
}

bool part_is(const char *s, size_t n, const char *word) { return strlen(word) == n && memcmp(s, word, n) == 0; }

}  // namespace

void pdh_room_live_lookup_set(pdh_room_live_lookup_fn fn) { g_room_lookup.store(fn); }

void pdh_room_owner_at_set(pdh_room_owner_at_fn fn) { g_room_owner_at.store(fn); }

bool pdh_room_owner_at(const char *uuid, const char *addr) {
  pdh_room_owner_at_fn fn = g_room_owner_at.load();
  return fn && uuid && addr && *addr && fn(uuid, addr);
}

int pdh_room_live_lookup(const char *uuid, char **out_name) {
  if (out_name) *out_name = nullptr;
  pdh_room_live_lookup_fn fn = g_room_lookup.load();
  if (!fn || !uuid) return PDH_ROOM_NONE;
  char *name = nullptr;
  int st = fn(uuid, &name);
  if (out_name && st == PDH_ROOM_OPEN) {
    *out_name = name;
  } else {
    free(name);
  }
  return st;
}

void pdh_auth_limits_reset() {
  limiter &l = g_limits();
  std::lock_guard lk(l.mtx);
  l.recs.clear();
}

const char *pdh_request_user(rv_wf_req *req) { return rv_wf_session_id(req) ? rv_wf_session_get(req, "__user__") : nullptr; }

bool pdh_request_perms_load(rv_wf_req *req) {
  rv_http_request *http = req->http;
  if (http->user_flags & PDH_PERM_LOADED) return true;
  if (!rv_wf_session_id(req)) return false;
  if (!rv_wf_session_get(req, "__user__") || !rv_wf_session_get(req, "__perms__")) return false;
  int64_t id = 0;
  if (!parse_id(rv_wf_session_get(req, "__userid__"), &id)) return false;
  user_doc_state st{};
  if (!read_user_state(id, &st)) return false;  // removed or gone: the cookie opens nothing
  uint64_t flags = PDH_PERM_LOADED;
  if (st.guest) {
    flags |= PDH_PERM_GUEST;
  } else {
    any_part(st.perms.c_str(), [&](const char *s, size_t n) {
      if (part_is(s, n, "admin")) flags |= PDH_PERM_ADMIN;
      if (part_is(s, n, "user")) flags |= PDH_PERM_USER;
      return false;
    });
  }
  http->user_slot = (uint64_t)id;
  http->user_flags = flags;
  return true;
}

bool pdh_request_perms_reset(rv_wf_req *req) {
  req->http->user_slot = 0;
  req->http->user_flags = 0;
  return pdh_request_perms_load(req);
}

int64_t pdh_request_user_id(rv_wf_req *req) {
  return pdh_request_perms_load(req) ? (int64_t)req->http->user_slot : 0;
}

bool pdh_request_has_perm(rv_wf_req *req, const char *perm) {
  if (!perm || !*perm || !pdh_request_perms_load(req)) return false;
  uint64_t flags = req->http->user_flags;
  std::string others;  // names that need the user document
  bool hit = any_part(perm, [&](const char *s, size_t n) {
    if (part_is(s, n, "admin")) return (flags & PDH_PERM_ADMIN) != 0;
    if (part_is(s, n, "user")) return (flags & PDH_PERM_USER) != 0;
    if (part_is(s, n, "guest")) return (flags & PDH_PERM_GUEST) != 0;
    others.append(s, n).push_back(',');
    return false;
  });
  if (hit || others.empty() || (flags & PDH_PERM_GUEST)) return hit;
  user_doc_state st{};
  if (!read_user_state((int64_t)req->http->user_slot, &st)) return false;
  return any_part(others.c_str(), [&](const char *s, size_t n) {
    return any_part(st.perms.c_str(), [&](const char *p, size_t m) { return m == n && memcmp(p, s, n) == 0; });
  });
}

const char *pdh_request_guest_room(rv_wf_req *req) {
  if (!pdh_request_perms_load(req) || !(req->http->user_flags & PDH_PERM_GUEST)) return nullptr;
  return rv_wf_session_get(req, "__room__");
}

bool pdh_request_room_allowed(rv_wf_req *req, const char *room_uuid) {
  if (!room_uuid || !pdh_request_perms_load(req)) return false;
  uint64_t flags = req->http->user_flags;
  if (flags & (PDH_PERM_USER | PDH_PERM_ADMIN)) return true;
  if (!(flags & PDH_PERM_GUEST)) return false;
  const char *room = rv_wf_session_get(req, "__room__");
  return room && strcmp(room, room_uuid) == 0;
}

bool pdh_request_can_create_room(rv_wf_req *req) {
  return pdh_request_perms_load(req) && (req->http->user_flags & (PDH_PERM_USER | PDH_PERM_ADMIN)) != 0;
}

bool pdh_user_active(int64_t user_id) {
  user_doc_state st{};
  return user_id > 0 && read_user_state(user_id, &st);
}

namespace {

struct join_row {
  bool found;
  bool has_o;
  bool o;
};

zvrc on_join_doc(void *opaque, const KELU_DOC *doc) {
  auto *j = (join_row *)opaque;
  j->found = true;
  j->has_o = !kul_object_get_bool(doc->raw, "o", &j->o);
  return 0;
}

}  // namespace

bool pdh_room_member_check(const char *cid, int64_t user_id, bool *out_owner) {
  if (out_owner) *out_owner = false;
  if (!cid) return false;
  char key[128];
  int n = snprintf(key, sizeof(key), "%" PRId64 ":%s", user_id, cid);
  if (n < 0 || n >= (int)sizeof(key)) return false;
  QUL *q = nullptr;
  join_row j{};
  zvrc rc = qul_create(&q, "joins", "/[k = :?]");
  if (!rc) rc = qul_set_str(q, nullptr, 0, key);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_join_doc, &j);
  qul_destroy(&q);
  if (rc) {
    zvrc_report(rc);
    return false;
  }
  if (j.found && !j.has_o) {
    zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Join record without \"o\": %s", key);
  } else if (j.found && out_owner) {
    *out_owner = j.o;
  }
  return j.found;
}

int pdh_auth_handler(rv_wf_req *req, void *user_data) {
  (void)user_data;
  const char *path = req->path;
  if ((req->flags & RV_WF_GET) && strcmp(path, "/status") == 0) return answer_status(req);
  if ((req->flags & RV_WF_POST) && strcmp(path, "/logout") == 0) {
    // A POST, so that the cross-site check stands before it: a link on another site cannot sign
    // anyone out.
    if (rv_wf_session_id(req)) rv_wf_session_clear(req);
    req->http->user_flags = 0;
    req->http->user_slot = 0;
    return answer_redirect(req, "/login.html");
  }
  if (strcmp(path, "/login.html") != 0) {
    if (pdh_request_user(req) && pdh_request_perms_load(req)) return RV_WF_NOT_PROCESSED;
    if (http_is_ws_upgrade(req)) return RV_WF_NOT_PROCESSED;  // the channel checks its ticket
    // The session may be there, unreadable while the store is down for the full disk.
    if (pd_db_disk_full() && has_session_cookie(req)) return answer_disk_full(req);
    return answer_redirect(req, "/login.html");
  }
  if (req->flags & RV_WF_POST) {
    rv_val ref = rv_pair_find_val(&req->form_params, "__ref__", 7);
    if (ref.len) return sign_in_guest(req, ref);
    rv_val name = rv_pair_find_val(&req->form_params, "__username__", 12);
    rv_val password = rv_pair_find_val(&req->form_params, "__password__", 12);
    return sign_in_user(req, name, password);
  }
  return answer_page(req, false);
}

zvrc pdh_auth_routes_init(rv_wf_route *parent, rv_wf_route **out) {
  return rvx_route_add(parent, nullptr, RV_WF_METHODS_ALL, pdh_auth_handler, "auth", out);
}
