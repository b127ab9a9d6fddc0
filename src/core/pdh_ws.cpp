// Tickets, the signalling endpoint, the session registry and records, keep-alive and sends;
// the command table, the sessions' command queues and the command pool are pdh_ws_cmd.cpp's.
// A connection's session: opened (attached to the connection, not registered) -> authenticated
// (ticket taken, registered by id and uuid) -> closed (close hooks run) -> disposed
// (unregistered, the connection's hold dropped) -> freed by the last holder. Ids come from a
// counter, so a late send to a closed session's id finds nothing instead of the next connection
// on a reused descriptor.
// Commands: the poller thread checks the ticket, then queues each message on its session; one
// drain task at a time per session runs them on the command pool in arrival order (a plain
// "ping" is answered on arrival, ahead of them). A close while a command runs leaves the close
// hooks to that task, which runs them once the command returns and drops the commands still
// waiting; an idle session's close runs them inline. The pool's queue and each session's are
// bounded: a refused command is answered on its hook.
// Locks: the registry's read-write lock (write only to register and unregister), the command
// table's mutex (lookup and append only), the pool's read-write lock (write only to start and
// stop it), and per session its mutex for its queue, hooks and connection pointer (taken
// before the connection's request mutex). Close hooks, handlers and storage queries run with
// none of ours held.
// Keep-alive: a timed task pings sessions idle for half of [ws] idle_timeout_sec and drops those
// silent for all of it; a connection that never authenticates is ended by the poller's idle
// time-out.
#include "core/pdh_ws.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pd_log_limit.h"
#include "core/pd_task_worker.h"
#include "core/pdh_auth.h"
#include "core/pdh_basic.h"
#include "core/pdh_proxy.h"
#include "core/pdh_ws_int.h"
#include "kelu.h"
#include "kul_ptr.h"
#include "qul.h"
#include "rv_schedule.h"
#include "utils/pd_log.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvtp.h"
#include "zvu.h"
#include "zvxstr.h"

namespace {

pdh_ws_conf conf;

const pd_settings_key k_ws_keys[] = {
    PD_ROW(pdh_ws_conf, "idle_timeout_sec", INT, idle_timeout_sec, .min = 1, .def = "60",
           .doc = "A signalling connection that stays silent this long is closed."),
    PD_ROW(pdh_ws_conf, "command_threads", INT, command_threads, .min = 1, .max = 1023, .def = "16",
           .doc = "Threads that run the signalling commands."),
};

}  // namespace

const pd_settings_section pdh_ws_conf_section = pd_settings_section_of("ws", k_ws_keys, &conf);

const pdh_ws_conf *pdh_ws_conf_get() {
  return &conf;
}

namespace {

constexpr size_t k_max_message = 1 << 20;

// Lives until the process ends: connections closed late in the shutdown still unregister.
pdh_ws_state *g_state = nullptr;
std::once_flag g_state_once;
std::atomic<uint8_t> g_initialised{0};
std::atomic<uint8_t> g_init_tried{0};
std::atomic<uint64_t> g_next_id{1};
std::atomic<uint8_t> g_keepalive_on{0};

}  // namespace

pdh_ws_state *pdh_ws_state_get() {
  std::call_once(g_state_once, [] { g_state = new (std::nothrow) pdh_ws_state(); });
  return g_state;
}

zvrc pdh_ws_init_first() {
  uint8_t expected = 0;
  return g_init_tried.compare_exchange_strong(expected, 1) ? pdh_ws_init() : 0;
}

namespace {

// Equal texts of len bytes, in time independent of where they differ.
bool secret_equal(const char *a, const char *b, size_t len) {
  unsigned char d = 0;
  for (size_t i = 0; i < len; ++i) d |= (unsigned char)(a[i] ^ b[i]);
  return d == 0;
}

int32_t idle_timeout_sec() {
  return conf.idle_timeout_sec;
}

// ---- Registry ----

pdh_ws_sess *find_lk(pdh_ws_state *st, uint64_t id) {
  auto it = st->by_id.find(id);
  return it == st->by_id.end() ? nullptr : it->second;
}

pdh_ws_sess *find_uuid_lk(pdh_ws_state *st, const char *uuid) {
  if (!uuid) return nullptr;
  auto it = st->by_uuid.find(std::string_view(uuid, strnlen(uuid, 37)));
  return it == st->by_uuid.end() ? nullptr : it->second;
}

void send_lk(pdh_ws_sess *s, const char *text, size_t len) {
  (void)rv_ws_write_text(s->ws, text, (int64_t)len);  // a closing peer just misses it
}

zvrc register_session(pdh_ws_sess *s) {
  pdh_ws_state *st = pdh_ws_state_get();
  std::unique_lock lk(st->reg_mtx);
  try {
    st->by_id.emplace(s->id, s);
    try {
      st->by_uuid.emplace(std::string_view(s->uuid, 36), s);
    } catch (...) {
      st->by_id.erase(s->id);
      throw;
    }
  } catch (...) {
    return zvrc_alloc_error();
  }
  s->registered = true;
  return 0;
}

void unregister_session(pdh_ws_sess *s) {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st) return;
  std::unique_lock lk(st->reg_mtx);
  if (!s->registered) return;
  // Only entries that still point to this record: never another session's.
  auto it = st->by_id.find(s->id);
  if (it != st->by_id.end() && it->second == s) st->by_id.erase(it);
  auto ut = st->by_uuid.find(std::string_view(s->uuid, 36));
  if (ut != st->by_uuid.end() && ut->second == s) st->by_uuid.erase(ut);
  s->registered = false;
}

// Ids of the registered sessions that pass keep (all when null).
std::vector<uint64_t> collect_ids(bool (*keep)(pdh_ws_sess *, void *), void *arg) {
  std::vector<uint64_t> ids;
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st) return ids;
  std::shared_lock lk(st->reg_mtx);
  try {
    ids.reserve(st->by_id.size());
    for (auto &kv : st->by_id) {
      if (!keep || keep(kv.second, arg)) ids.push_back(kv.first);
    }
  } catch (...) {
    zvrc_report(zvrc_alloc_error());
  }
  return ids;
}

void send_each(const std::vector<uint64_t> &ids, const char *text, int64_t len) {
  for (uint64_t id : ids) pdh_ws_send(id, text, len);
}

// ---- Session records ----

void hooks_free(pdh_ws_close_hook *hooks) {
  while (hooks) {
    pdh_ws_close_hook *n = hooks->next;
    free(hooks);
    hooks = n;
  }
}

}  // namespace

void pdh_ws_hooks_run(pdh_ws_sess *s, pdh_ws_close_hook *hooks) {
  for (pdh_ws_close_hook *h = hooks; h; h = h->next) h->fn(PDH_WS_EVENT_CLOSE, s, h->user_data);
  hooks_free(hooks);
}

void pdh_ws_session_release(pdh_ws_sess *s) {
  pthread_mutex_lock(&s->mtx);
  bool last = --s->refs == 0;
  pthread_mutex_unlock(&s->mtx);
  if (!last) return;
  pdh_ws_queued_free(s->queue_head);
  hooks_free(s->close_hooks);  // hooks added after the close had run them
  pthread_mutex_destroy(&s->mtx);
  free(s);
}

namespace {

void session_on_close(rvx_data *d) {
  auto *s = (pdh_ws_sess *)d;
  pdh_ws_close_hook *hooks = nullptr;
  pdh_ws_queued *dropped = nullptr;
  pthread_mutex_lock(&s->mtx);
  s->closed = true;
  if (s->draining) {
    // The running command may still add a hook: its task runs them all when it returns.
    s->hooks_pending = true;
  } else {
    hooks = s->close_hooks;
    s->close_hooks = nullptr;
    dropped = s->queue_head;
    s->queue_head = s->queue_tail = nullptr;
    s->queued = 0;
    s->queued_bytes = 0;
  }
  pthread_mutex_unlock(&s->mtx);
  pdh_ws_queued_free(dropped);
  pdh_ws_hooks_run(s, hooks);
}

void session_dispose(rvx_data *d) {
  auto *s = (pdh_ws_sess *)d;
  pdh_conn_remove(&s->conn);
  unregister_session(s);
  pthread_mutex_lock(&s->mtx);
  s->ws = nullptr;  // the connection goes after this returns
  pthread_mutex_unlock(&s->mtx);
  pdh_ws_session_release(s);
}

// ---- Keep-alive ----

void keepalive_run(void *);

void keepalive_cancel(void *) { g_keepalive_on.store(0); }

zvrc keepalive_schedule(rv_poller *poller) {
  int32_t t = idle_timeout_sec();
  rv_schedule_task task{};
  task.run = keepalive_run;
  task.on_cancel = keepalive_cancel;
  task.user_data = poller;
  task.poller = poller;
  task.timeout_ms = (uint32_t)(t >= 4 ? t / 4 : 1) * 1000u;
  return rv_schedule(&task);
}

void keepalive_start(rv_poller *poller) {
  uint8_t expected = 0;
  if (!g_keepalive_on.compare_exchange_strong(expected, 1)) return;
  zvrc rc = keepalive_schedule(poller);
  if (rc) {
    g_keepalive_on.store(0);
    ZVL_ERROR(rc, "WebSocket keep-alive not scheduled");
  }
}

int64_t coarse_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct idle_scan {
  int64_t now;
  int64_t half;  // half of the idle time-out, ms
  std::vector<uint64_t> ping, drop;
};

// Idle for half the time-out: ping. Still silent half the time-out after that ping: drop. A
// late round only delays both; nobody is dropped without an unanswered ping. Only the peer's
// own silence counts: bytes it sent that wait unread (its thread was busy) are no silence, and
// a peer still taking our frames has not yet read the ping queued behind them (a backlog of
// announcements on a loaded machine): its wait starts again.
bool scan_idle(pdh_ws_sess *s, void *arg) {
  auto *sc = (idle_scan *)arg;
  int64_t idle = rv_ws_idle_ms(s->ws);
  if (idle < sc->half) return true;
  uint64_t acked = 0, unacked = 0;
  if (rv_ws_peer_progress(s->ws, &acked, &unacked)) return true;
  bool outstanding = s->pinged_at && s->pinged_at > sc->now - idle;  // sent after the last bytes came
  try {
    if (!outstanding) {
      s->pinged_at = sc->now;
      s->ping_acked = acked;
      s->ping_reach = acked + unacked + rv_ws_queued_size(s->ws);  // the frames ahead of the ping
      sc->ping.push_back(s->id);
    } else if (acked < s->ping_reach && acked != s->ping_acked) {
      s->pinged_at = sc->now;  // still taking the frames ahead of the ping
      s->ping_acked = acked;
    } else if (sc->now - s->pinged_at >= sc->half) {
      sc->drop.push_back(s->id);
    }
  } catch (...) {
    return false;  // no memory: the next round catches up
  }
  return true;
}

void keepalive_run(void *arg) {
  auto *poller = (rv_poller *)arg;
  idle_scan sc{coarse_ms(), (int64_t)idle_timeout_sec() * 500, {}, {}};
  pdh_ws_sessions_foreach(scan_idle, &sc);
  pdh_ws_state *st = pdh_ws_state_get();
  for (uint64_t id : sc.drop) {
    std::shared_lock lk(st->reg_mtx);
    if (pdh_ws_sess *s = find_lk(st, id)) {
      ZVL_INFO("WebSocket session %s silent for %d s: dropped", s->uuid, idle_timeout_sec());
      rv_ws_drop(s->ws);
    }
  }
  for (uint64_t id : sc.ping) {
    std::shared_lock lk(st->reg_mtx);
    if (pdh_ws_sess *s = find_lk(st, id)) (void)rv_ws_ping(s->ws);  // a closing session needs none
  }
  zvrc rc = keepalive_schedule(poller);
  if (rc) {
    g_keepalive_on.store(0);
    ZVL_ERROR(rc, "WebSocket keep-alive not re-armed");
  }
}

// ---- Ticket and authentication ----

struct ticket_row {
  bool found;
  char name[37];
  std::string session_id;
  int64_t ts;
};

zvrc on_ticket_doc(void *opaque, const KELU_DOC *doc) {
  auto *t = (ticket_row *)opaque;
  const char *name = nullptr, *sid = nullptr;
  if (kul_object_get_str(doc->raw, "name", &name) || !name || strlen(name) != 36) return PD_ERROR_UNKNOWN_TICKET_ID;
  memcpy(t->name, name, 37);
  if (kul_object_get_str(doc->raw, "session_id", &sid) || !sid) return PD_ERROR_UNKNOWN_TICKET_ID;
  t->session_id = sid;
  if (kul_object_get_type(doc->raw, "ts") == KUL_TYPE_I64) (void)kul_object_get_i64(doc->raw, "ts", &t->ts);
  t->found = true;
  return 0;
}

// Reads and deletes the ticket in one query, so a ticket works once.
zvrc ticket_take(const char *ticket, ticket_row *row) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "tickets", "/[name = :?] | del");
  if (!rc) rc = qul_set_str(q, nullptr, 0, ticket);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_ticket_doc, row);
  qul_destroy(&q);
  return rc;
}

const pd_log_limit k_ticket_lines{"refused tickets from address"};

bool authenticate(pdh_ws_sess *s, const char *msg, size_t len) {
  if (len != 36) return false;
  char ticket[37];
  memcpy(ticket, msg, 36);
  ticket[36] = 0;
  if (!zvu_uuid_valid(ticket)) return false;
  rv_wf_req *req = s->ws->req;
  // Anyone may send tickets: what they make the log say is bounded per address.
  auto refused = [&](zvrc why, const char *text) {
    if (pd_log_limit_pass(&k_ticket_lines, s->addr)) ZVL_ERROR(why, "%s (from %s)", text, s->addr);
    return false;
  };
  ticket_row row{};
  zvrc rc = ticket_take(ticket, &row);
  if (!rc && (!row.found || !secret_equal(row.name, ticket, 36))) rc = PD_ERROR_UNKNOWN_TICKET_ID;
  if (rc) return refused(rc, "WebSocket ticket refused");
  int64_t max_age = (int64_t)pd_periodic_conf_get()->expire_ws_ticket_timeout_sec * 1000;
  if (max_age > 0 && pd_now_ms() - row.ts > max_age) return refused(PD_ERROR_UNKNOWN_TICKET_ID, "WebSocket ticket expired");
  rc = rv_wf_session_id_set(req, row.session_id.c_str());
  if (rc) return refused(rc, "WebSocket ticket with a bad session id");
  // The session must still be signed in: a signed-out or expired one opens nothing.
  if (!pdh_request_perms_reset(req) || !pdh_request_user(req))
    return refused(PD_ERROR_UNKNOWN_TICKET_ID, "WebSocket ticket of a session that is no longer signed in");
  s->user_id = (int64_t)req->http->user_slot;
  s->perms = req->http->user_flags;
  // Commands run away from the connection's thread: they read the guest's room from here.
  const char *room = pdh_request_guest_room(req);
  if (room && strlen(room) < sizeof s->guest_room) memcpy(s->guest_room, room, strlen(room) + 1);
  if (!rv_ws_write_text(s->ws, "{}", 2)) return false;
  if ((rc = register_session(s))) {
    ZVL_ERROR(rc, "WebSocket session not registered");
    return false;
  }
  // Ending the session or the user's sign-in closes this channel; one that ended while this
  // check ran is caught by the second look.
  pdh_conn_add(&s->conn, s->ws, s->user_id, row.session_id.c_str());
  if (!pdh_request_perms_reset(req) || (int64_t)req->http->user_slot != s->user_id) {
    pdh_conn_remove(&s->conn);
    unregister_session(s);
    ZVL_ERROR(PD_ERROR_UNKNOWN_TICKET_ID, "WebSocket ticket of a session that ended meanwhile");
    return false;
  }
  s->authenticated = true;
  // From now on the keep-alive pings and drops; the poller's time-out stays only as a backstop.
  rv_poller_set_timeout(s->ws->http->poller_adapter->poller, s->ws->http->fd, 2 * (int64_t)idle_timeout_sec());
  return true;
}

// ---- Endpoint ----

// The client's address as the upgrade told it: its headers (a proxy's X-Forwarded-For) are gone
// once the connection speaks WebSocket.
struct ws_addr {
  rvx_data head;
  char addr[46];
};

int on_upgrade_check(rv_wf_req *req, rv_ws_handler_spec *) {
  // A page of another site must not open the channel with this browser's cookies.
  int r = pdh_upgrade_origin_check(req, "WebSocket");
  if (r) return r;
  std::string addr = pdh_request_client_address(req);
  auto *a = (ws_addr *)calloc(1, sizeof(ws_addr));
  if (!a) return 503;
  a->head.kind = RVX_KIND_WS_ADDR;
  if (addr.size() < sizeof a->addr) memcpy(a->addr, addr.c_str(), addr.size() + 1);
  rvx_data_set(req->http, &a->head);
  return 0;
}

bool on_connect(rv_ws_sess *ws) {
  zvrc irc = pdh_ws_init_first();
  if (irc) ZVL_ERROR(irc, "WebSocket module initialisation failed");
  if (!pdh_ws_state_get()) {
    zvrc_report(zvrc_alloc_error());
    return false;
  }
  auto *s = (pdh_ws_sess *)calloc(1, sizeof(pdh_ws_sess));
  zvrc rc = s ? zvu_uuid4_secure_fill(s->uuid) : zvrc_alloc_error();
  if (rc) {
    free(s);
    zvrc_report(rc);
    return false;
  }
  int err = pthread_mutex_init(&s->mtx, nullptr);
  if (err) {
    free(s);
    zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, err));
    return false;
  }
  s->refs = 1;  // the connection's
  s->head.kind = RVX_KIND_WS_SESS;
  s->head.close = session_on_close;
  s->head.dispose = session_dispose;
  s->ws = ws;
  s->id = g_next_id.fetch_add(1);
  if (auto *a = (ws_addr *)rvx_data_find(ws->http, RVX_KIND_WS_ADDR)) memcpy(s->addr, a->addr, sizeof s->addr);
  rvx_data_remove(ws->http, RVX_KIND_WS_ADDR);
  rvx_data_push(ws->http, &s->head);
  rv_poller *poller = ws->http->poller_adapter->poller;
  // Until the ticket comes, a silent connection is ended by the poller.
  rv_poller_set_timeout(poller, ws->http->fd, idle_timeout_sec());
  keepalive_start(poller);
  return true;
}

bool on_message(rv_ws_sess *ws, const char *msg, size_t len) {
  auto *s = (pdh_ws_sess *)rvx_data_find(ws->http, RVX_KIND_WS_SESS);
  if (!s) return false;
  // The ticket only reads the database: checked here, before any command can be queued.
  if (!s->authenticated) return authenticate(s, msg, len);
  return pdh_ws_enqueue(s, msg, len);
}

int ticket_handler(rv_wf_req *req, void *) {
  const char *sid = rv_wf_session_id(req);
  if (!sid || !pdh_request_user(req) || !pdh_request_perms_load(req)) return 403;
  char ticket[37];
  KUL *doc = nullptr;
  zvrc rc = zvu_uuid4_secure_fill(ticket);
  if (!rc) rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_str(doc, "name", ticket);
  if (!rc) rc = kul_set_str(doc, "session_id", sid);
  if (!rc) rc = kul_set_i64(doc, "ts", pd_now_ms());
  if (!rc) rc = kelu_put_new(pd_env_get()->db, "tickets", doc, nullptr);
  kul_destroy(&doc);
  if (!rc) rc = rv_http_response_header_set(req->http, "cache-control", "no-store, max-age=0", -1);
  if (rc) {
    ZVL_ERROR(rc, "Ticket not issued");
    return 500;
  }
  return rv_http_response_write(req->http, 200, "text/plain", ticket, 36) ? 1 : -1;
}

}  // namespace

zvrc pdh_ws_init() {
  uint8_t expected = 0;
  if (!g_initialised.compare_exchange_strong(expected, 1)) return 0;
  zvrc rc = pdh_ws_state_get() ? 0 : zvrc_alloc_error();
  if (!rc) rc = pdh_ws_handler_register("ping", "pdh_ws::ping", pdh_ws_ping_handler, nullptr, nullptr);
  // The wings above register their own words (the rooms' at rct_room_init).
  if (rc) g_initialised.store(0);
  return rc;
}

void pdh_ws_dispose() {
  uint8_t expected = 1;
  (void)g_initialised.compare_exchange_strong(expected, 0);
}

zvrc pdh_ws_routes_init(rv_wf_route *parent) {
  rv_wf_route *ws = nullptr;
  zvrc rc = rvx_route_add(parent, "/ws", RV_WF_GET, nullptr, nullptr, &ws);
  if (!rc) rc = rvx_route_add(ws, "/ticket", RV_WF_GET, ticket_handler, nullptr, nullptr);
  if (rc) return rc;
  // The gate lets exactly this path through unauthenticated when it is an upgrade.
  rv_ws_handler_spec hs{};
  hs.on_message = on_message;
  hs.on_http = on_upgrade_check;
  hs.on_session_init = on_connect;
  hs.max_message_size = k_max_message;
  return rvx_ws_route_add(ws, "/channel", "ws", &hs);
}

void pdh_ws_sessions_foreach(bool (*fn)(pdh_ws_sess *, void *), void *arg) {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st) return;
  std::shared_lock lk(st->reg_mtx);
  for (auto &kv : st->by_id) {
    if (!fn(kv.second, arg)) break;
  }
}

void pdh_ws_session_with(uint64_t id, void (*fn)(pdh_ws_sess *, void *), void *user_data) {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st) return;
  std::shared_lock lk(st->reg_mtx);
  if (pdh_ws_sess *s = find_lk(st, id)) fn(s, user_data);
}

void pdh_ws_session_with_uuid(const char *uuid, void (*fn)(pdh_ws_sess *, void *), void *user_data) {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st) return;
  std::shared_lock lk(st->reg_mtx);
  if (pdh_ws_sess *s = find_uuid_lk(st, uuid)) fn(s, user_data);
}

void pdh_ws_send(uint64_t id, const char *text, int64_t len) {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st || !text) return;
  size_t n = len < 0 ? strlen(text) : (size_t)len;
  std::shared_lock lk(st->reg_mtx);
  if (pdh_ws_sess *s = find_lk(st, id)) send_lk(s, text, n);
}

void pdh_ws_send_uuid(const char *uuid, const char *text, int64_t len) {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st || !text) return;
  size_t n = len < 0 ? strlen(text) : (size_t)len;
  std::shared_lock lk(st->reg_mtx);
  if (pdh_ws_sess *s = find_uuid_lk(st, uuid)) send_lk(s, text, n);
}

void pdh_ws_broadcast(const char *text, int64_t len) {
  if (!text) return;
  send_each(collect_ids(nullptr, nullptr), text, len < 0 ? (int64_t)strlen(text) : len);
}

namespace {

// Adds the users of the room document's "joined" events (the query's projection gives the tree).
zvrc on_joiners_doc(void *opaque, const KELU_DOC *doc) {
  auto *users = (std::unordered_set<int64_t> *)opaque;
  KUL_NODE *events = doc->node ? kul_node_member(doc->node, "events") : nullptr;
  for (KUL_NODE *e = events && events->type == KUL_TYPE_ARRAY ? events->child : nullptr; e; e = e->next) {
    KUL_NODE *kind = e->type == KUL_TYPE_ARRAY ? e->child : nullptr;
    KUL_NODE *third = kind && kind->next ? kind->next->next : nullptr;
    if (!kind || kind->type != KUL_TYPE_STR || kind->vsize != 6 || memcmp(kind->value.str, "joined", 6) != 0) continue;
    if (!third || third->type != KUL_TYPE_I64) continue;
    try {
      users->insert(third->value.i64);
    } catch (...) {
      return zvrc_alloc_error();
    }
  }
  return 0;
}

}  // namespace

zvrc pdh_ws_send_room_joiners(int64_t room_id, const char *text, int64_t len) {
  if (!text) return ZV_ERROR_INVALID_ARGS;
  QUL *q = nullptr;
  std::unordered_set<int64_t> users;
  zvrc rc = qul_create(&q, "rooms", "/= :? | /*");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, room_id);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_joiners_doc, &users);
  qul_destroy(&q);
  if (rc || users.empty()) return rc;
  // The user ids were cached at authentication: no storage query under the registry lock.
  std::vector<uint64_t> ids = collect_ids(
      [](pdh_ws_sess *s, void *arg) { return ((std::unordered_set<int64_t> *)arg)->count(s->user_id) != 0; }, &users);
  send_each(ids, text, len < 0 ? (int64_t)strlen(text) : len);
  return 0;
}

zvrc pdh_ws_session_close_hook_add(pdh_ws_sess *sess, void (*fn)(int, pdh_ws_sess *, void *), void *user_data) {
  if (!sess || !fn) return ZV_ERROR_INVALID_ARGS;
  pthread_mutex_lock(&sess->mtx);
  pdh_ws_close_hook **tail = &sess->close_hooks;
  for (; *tail; tail = &(*tail)->next) {
    if ((*tail)->fn == fn) {
      pthread_mutex_unlock(&sess->mtx);
      return 0;
    }
  }
  auto *h = (pdh_ws_close_hook *)malloc(sizeof(pdh_ws_close_hook));
  if (h) *h = pdh_ws_close_hook{fn, user_data, nullptr};
  *tail = h;
  pthread_mutex_unlock(&sess->mtx);
  return h ? 0 : zvrc_alloc_error();
}

// The session's mutex keeps the connection from being disposed while its list is used.
rvx_data *pdh_ws_session_data_find(pdh_ws_sess *sess, int32_t kind) {
  pthread_mutex_lock(&sess->mtx);
  rvx_data *d = sess->ws ? rvx_data_find(sess->ws->http, kind) : nullptr;
  pthread_mutex_unlock(&sess->mtx);
  return d;
}

void pdh_ws_session_data_set(pdh_ws_sess *sess, rvx_data *d) {
  pthread_mutex_lock(&sess->mtx);
  bool attached = sess->ws != nullptr;
  if (attached) rvx_data_set(sess->ws->http, d);
  pthread_mutex_unlock(&sess->mtx);
  if (attached) return;
  // A command that ran past its connection: the record ends as the connection's records did.
  if (d->close) d->close(d);
  if (d->dispose) {
    d->dispose(d);
  } else {
    free(d);
  }
}

void pdh_ws_session_data_remove(pdh_ws_sess *sess, int32_t kind) {
  pthread_mutex_lock(&sess->mtx);
  if (sess->ws) rvx_data_remove(sess->ws->http, kind);
  pthread_mutex_unlock(&sess->mtx);
}

size_t pdh_ws_sessions_count() {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st) return 0;
  std::shared_lock lk(st->reg_mtx);
  return st->by_id.size();
}

