// The task runner and the periodic pass. A run collects the pending tasks by their status (not
// by position: a pending task older than a finished one is still found), runs them oldest
// first, and scans again for tasks created meanwhile; each task is tried at most once per run,
// so one whose document cannot be read or whose status cannot be stored waits for the next run
// instead of spinning. g_mtx guards the executor pointer between the stop and the threads that
// queue runs; zvstw calls never call back into this module.
#include "core/pd_task_worker.h"

#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/acme/acme.h"
#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pd_gauges.h"
#include "core/pd_log_limit.h"
#include "core/pdh_conns.h"
#include "kelu.h"
#include "qul.h"
#include "rv_schedule.h"
#include "zvp.h"
#include "zvstw.h"

namespace {

pd_periodic_conf conf;

const pd_settings_key k_periodic_keys[] = {
    PD_ROW(pd_periodic_conf, "check_timeout_sec", INT, check_timeout_sec, .min = 1, .def = "240",
           .doc = "Time between two maintenance passes."),
    PD_ROW(pd_periodic_conf, "expire_session_timeout_sec", INT, expire_session_timeout_sec, .min = 1, .def = "2592000",
           .doc = "A signed-in session unused this long is deleted."),
    PD_ROW(pd_periodic_conf, "expire_guest_session_timeout_sec", INT, expire_guest_session_timeout_sec, .min = 1,
           .def = "86400", .doc = "A guest's session and account unused this long are deleted."),
    PD_ROW(pd_periodic_conf, "expire_ws_ticket_timeout_sec", INT, expire_ws_ticket_timeout_sec, .min = 1, .def = "300",
           .doc = "A signalling ticket not used within this time is refused and deleted."),
    PD_ROW(pd_periodic_conf, "dispose_gauges_older_than_sec", INT, dispose_gauges_older_than_sec, .min = 1,
           .def = "2678400", .doc = "Gauge samples older than this are deleted."),
};

}  // namespace

const pd_settings_section pd_periodic_conf_section = pd_settings_section_of("periodic_worker", k_periodic_keys, &conf);

const pd_periodic_conf *pd_periodic_conf_get() {
  return &conf;
}

namespace {

std::mutex g_mtx;
zvstw *g_tw = nullptr;  // "pdtw", under g_mtx
bool g_hook_added = false;

std::atomic<pd_task_handler_fn> g_handlers[PD_TASK_TYPES_MAX];

// Task documents a full disk kept out of the database, oldest first (under g_unstored_mtx).
std::mutex g_unstored_mtx;
std::vector<KUL *> g_unstored;

bool shutting_down() { return pd_env_get()->shutdown.load() != 0; }

// Queues a run when none waits.
void runner_wake() {
  if (shutting_down()) return;
  std::lock_guard<std::mutex> lk(g_mtx);
  if (!g_tw) return;
  bool queued = false;
  zvrc rc = zvstw_schedule_if_idle(g_tw, pd_tasks_process, nullptr, &queued);
  if (rc) ZVL_ERROR(rc, "Failed to queue the task runner");
}

void on_stop_hook(void *) { pd_task_worker_stop(); }

// The wake-up of tasks waiting for their "after": the earliest one armed (0: none).
std::mutex g_timer_mtx;
int64_t g_timer_at = 0;

int64_t now_ms() {
  uint64_t t = 0;
  return zvp_time_ms(&t, false) ? 0 : (int64_t)t;
}

void on_timer(void *) {
  {
    std::lock_guard<std::mutex> lk(g_timer_mtx);
    if (g_timer_at && g_timer_at <= now_ms() + 5) g_timer_at = 0;
  }
  runner_wake();
}

// Arms a wake-up at the wall-clock time at (unless an earlier one is armed).
void timer_arm(int64_t at) {
  pd_env *env = pd_env_get();
  if (shutting_down() || !env->poller) return;
  std::lock_guard<std::mutex> lk(g_timer_mtx);
  int64_t now = now_ms();
  if (g_timer_at && g_timer_at > now && g_timer_at <= at) return;
  rv_schedule_task task{};
  task.run = on_timer;
  task.poller = env->poller;
  int64_t ms = at > now ? at - now : 1;
  task.timeout_ms = ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
  zvrc rc = rv_schedule(&task);
  if (rc) {
    ZVL_ERROR(rc, "Failed to schedule the next run of the tasks");
    return;
  }
  g_timer_at = at;
}

// ---- Running ----

zvrc on_pending(KELU_EXEC *ex, KELU_DOC *doc, int64_t *step) {
  static_cast<std::vector<int64_t> *>(ex->opaque)->push_back(doc->id);
  *step = 1;
  return 0;
}

// Ids of pending tasks, newest first.
zvrc pending_collect(std::vector<int64_t> *out) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "tasks", "/[status = :?]");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, 0);
  if (!rc) {
    KELU_EXEC ex{};
    ex.db = pd_env_get()->db;
    ex.q = q;
    ex.visitor = on_pending;
    ex.opaque = out;
    rc = kelu_exec(&ex);
  }
  qul_destroy(&q);
  return rc;
}

void status_store(int64_t id, int64_t status, const char *log, zvrc code) {
  zvrc rc = pd_task_status_set(id, status, log, code);
  if (rc) ZVL_ERROR(rc, "Failed to store the status of task %" PRId64, id);
}

// Runs one task; false when its handler postponed it (the run ends). A task whose "after" has
// not come is left for later: the earliest such time goes into *later (0: none yet).
bool task_run(int64_t id, int64_t *later) {
  KUL *doc = nullptr;
  zvrc rc = kelu_get(pd_env_get()->db, "tasks", id, &doc);
  if (rc) {
    ZVL_ERROR(rc, "Failed to read task %" PRId64, id);
    return true;
  }
  int64_t after = 0;
  if (kul_object_get_type(doc, "after") == KUL_TYPE_I64 && !kul_object_get_i64(doc, "after", &after) &&
      after > now_ms()) {
    if (!*later || after < *later) *later = after;
    kul_destroy(&doc);
    return true;
  }
  int64_t type = 0;
  rc = kul_object_get_type(doc, "type") == KUL_TYPE_I64 ? kul_object_get_i64(doc, "type", &type)
                                                         : (zvrc)ZV_ERROR_INVALID_VALUE;
  bool go_on = true;
  if (rc) {
    ZVL_ERROR(rc, "Task %" PRId64 " has no integer type", id);
    status_store(id, -1, nullptr, rc);
  } else {
    pd_task_handler_fn fn = type > 0 && type < PD_TASK_TYPES_MAX ? g_handlers[type].load() : nullptr;
    if (!fn) {
      ZVL_WARN(0, "Unsupported/disabled task of type %" PRId64 " task: %" PRId64, type, id);
      status_store(id, -1, "Unsupported task type", 0);
    } else {
      int result = fn(id, doc);
      if (result == 0) {
        ZVL_WARN(0, "Tasks processing postponed by handler, task id: %" PRId64, id);
        go_on = false;
      } else if (result == PD_TASK_LATER) {
        // The handler stored when; the document tells the next runs.
        KUL *now = nullptr;
        if (!kelu_get(pd_env_get()->db, "tasks", id, &now) && kul_object_get_type(now, "after") == KUL_TYPE_I64 &&
            !kul_object_get_i64(now, "after", &after) && (!*later || after < *later))
          *later = after;
        kul_destroy(&now);
      } else {
        status_store(id, result, nullptr, 0);
      }
    }
  }
  kul_destroy(&doc);
  return go_on;
}

// ---- Periodic pass ----

struct expiry {
  const char *coll;
  const char *text;
  int64_t cut;
  const char *str;  // second placeholder: a text
  bool flag;        // second placeholder: true
};

// Builds and runs one delete. false when the query could not be built or bound.
bool expiry_run(const expiry &e) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, e.coll, e.text);
  if (!rc) rc = qul_set_i64(q, nullptr, 0, e.cut);
  if (!rc && e.str) rc = qul_set_str(q, nullptr, 1, e.str);
  if (!rc && e.flag) rc = qul_set_bool(q, nullptr, 1, true);
  if (rc) {
    ZVL_ERROR(rc, "Failed to build the expiry query of %s", e.coll);
    qul_destroy(&q);
    return false;
  }
  rc = kelu_update(pd_env_get()->db, q);
  // A collection that was never written has nothing to expire.
  if (rc && rc != ZV_ERROR_NOT_EXISTS) ZVL_ERROR(rc, "Failed to expire documents of %s", e.coll);
  qul_destroy(&q);
  return true;
}

// An open channel is a use of its session, as a request is: a guest in a meeting that only
// speaks over its channel keeps its session.
void sessions_in_use(int64_t now) {
  KELU *db = pd_env_get()->db;
  for (const std::string &sid : pdh_conns_sessions()) {
    QUL *q = nullptr;
    zvrc rc = qul_create(&q, "sessions", "/[__id__ = :?] | apply :?");
    KUL *patch = nullptr;
    if (!rc) rc = kul_create_object(&patch);
    if (!rc) rc = kul_set_i64(patch, "__ts__", now);
    if (!rc) rc = qul_set_str(q, nullptr, 0, sid.c_str());
    if (!rc) rc = qul_set_kul(q, nullptr, 1, patch);
    if (!rc) rc = kelu_update(db, q);
    kul_destroy(&patch);
    qul_destroy(&q);
    if (rc && rc != ZV_ERROR_NOT_EXISTS) {
      ZVL_ERROR(rc, "Failed to mark the sessions with open channels as used");
      return;
    }
  }
}

// Guest accounts made before cut whose sessions are all gone: a guest's session expires once
// unused for the guest lifetime (its "__ts__" moves on use), and the account goes with it, so a
// guest still in a meeting keeps both however long ago it was made.
void guests_expire(int64_t cut) {
  KELU *db = pd_env_get()->db;
  std::unordered_set<std::string> live;
  KELU_LIST *l = nullptr;
  zvrc rc = kelu_list_text(db, "sessions", "/[__perms__ = \"guest\"]", 0, &l);
  for (KELU_DOC *d = !rc && l ? l->first : nullptr; d; d = d->next) {
    const char *uid = nullptr;
    if (!kul_object_get_str(d->raw, "__userid__", &uid) && uid) live.insert(uid);
  }
  kelu_list_destroy(&l);
  if (rc && rc != ZV_ERROR_NOT_EXISTS) {
    ZVL_ERROR(rc, "Failed to read the guests' sessions");
    return;  // nothing is removed on a guess
  }
  QUL *q = nullptr;
  rc = qul_create(&q, "users", "/[ctime <= :?] and /[guest = :?]");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, cut);
  if (!rc) rc = qul_set_bool(q, nullptr, 1, true);
  if (!rc) rc = kelu_list_query(db, q, 0, nullptr, &l);
  std::vector<int64_t> gone;
  for (KELU_DOC *d = !rc && l ? l->first : nullptr; d; d = d->next)
    if (!live.count(std::to_string(d->id))) gone.push_back(d->id);
  kelu_list_destroy(&l);
  qul_destroy(&q);
  if (rc && rc != ZV_ERROR_NOT_EXISTS) ZVL_ERROR(rc, "Failed to expire documents of users");
  for (int64_t id : gone) {
    zvrc drc = kelu_del(db, "users", id);
    if (drc && drc != ZVKV_ERROR_NOTFOUND) ZVL_ERROR(drc, "Failed to expire the guest account %" PRId64, id);
  }
}

}  // namespace

zvrc pd_task_handler_register(int32_t type, pd_task_handler_fn fn) {
  if (type <= 0 || type >= PD_TASK_TYPES_MAX) return ZV_ERROR_INVALID_ARGS;
  g_handlers[type].store(fn);
  return 0;
}

zvrc pd_task_create(int32_t type, const char *hook, const KUL *spec) {
  if (!spec) return ZV_ERROR_INVALID_ARGS;
  if (type <= 0 || type >= PD_TASK_TYPES_MAX || !g_handlers[type].load()) {
    ZVL_WARN(0, "Unsupported task of type %d", type);
    return 0;
  }
  uint64_t now = 0;
  KUL *doc = nullptr;
  zvrc rc = zvp_time_ms(&now, false);
  if (!rc) rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_i64(doc, "ts", (int64_t)now);
  if (!rc) rc = kul_set_i64(doc, "status", 0);
  if (!rc) rc = kul_set_i64(doc, "type", type);
  if (!rc) rc = kul_set_str(doc, "hook", hook ? hook : "");
  if (!rc) rc = kul_set_nested(doc, "spec", spec);
  if (!rc) rc = kelu_put_new(pd_env_get()->db, "tasks", doc, nullptr);
  if (rc && pd_db_rc_disk_full(rc)) {
    // Kept until the disk has room again (pd_task_store_unstored).
    try {
      std::lock_guard<std::mutex> lk(g_unstored_mtx);
      g_unstored.push_back(doc);
      doc = nullptr;
      ZVL_WARN(rc, "A task of type %d is kept in memory until the disk has room for it", type);
      return 0;
    } catch (const std::bad_alloc &) {
    }
  }
  kul_destroy(&doc);
  if (rc) {
    ZVL_ERROR(rc, "Failed to store a task of type %d", type);
    return rc;
  }
  runner_wake();
  return 0;
}

void pd_task_store_unstored() {
  std::vector<KUL *> docs;
  {
    std::lock_guard<std::mutex> lk(g_unstored_mtx);
    docs.swap(g_unstored);
  }
  size_t i = 0, stored = 0;
  for (; i < docs.size(); ++i) {
    zvrc rc = kelu_put_new(pd_env_get()->db, "tasks", docs[i], nullptr);
    if (rc) {
      ZVL_ERROR(rc, "A task kept in memory could not be stored yet");
      break;
    }
    kul_destroy(&docs[i]);
    ++stored;
  }
  if (i < docs.size()) {
    // The rest waits for the next return of space, ahead of any kept since.
    std::lock_guard<std::mutex> lk(g_unstored_mtx);
    g_unstored.insert(g_unstored.begin(), docs.begin() + (long)i, docs.end());
  }
  if (stored) {
    ZVL_INFO("%d tasks kept in memory while the disk was full are stored", (int)stored);
    runner_wake();
  }
}

zvrc pd_task_status_set(int64_t task_id, int64_t status, const char *log, zvrc code) {
  const char *text = log;
  char buf[64];
  if (code) {
    text = zvlog_explain(code);
    if (!text) {
      snprintf(buf, sizeof buf, "Error %u", (unsigned)(uint32_t)code);
      text = buf;
    }
  }
  KUL *patch = nullptr;
  zvrc rc = kul_create_object(&patch);
  if (!rc) rc = kul_set_i64(patch, "status", status);
  if (!rc && text) rc = kul_set_str(patch, "log", text);
  if (!rc) rc = kelu_patch_kul(pd_env_get()->db, "tasks", patch, task_id);
  kul_destroy(&patch);
  return rc;
}

zvrc pd_task_later(int64_t task_id, int64_t after_ms, const char *wait, const char *why, const char *counter,
                   int64_t count) {
  KUL *patch = nullptr;
  zvrc rc = kul_create_object(&patch);
  if (!rc) rc = kul_set_i64(patch, "status", 0);
  if (!rc) rc = kul_set_i64(patch, "after", after_ms);
  if (!rc && counter) rc = kul_set_i64(patch, counter, count);
  if (!rc) rc = wait ? kul_set_str(patch, "wait", wait) : kul_set_null(patch, "wait");
  if (!rc && why) rc = kul_set_str(patch, "log", why);
  if (!rc) rc = kelu_patch_kul(pd_env_get()->db, "tasks", patch, task_id);
  kul_destroy(&patch);
  return rc;
}

void pd_tasks_space_returned() {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "tasks", "/[status = :?] and /[wait = :?] | apply {\"after\": 0}");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, 0);
  if (!rc) rc = qul_set_str(q, nullptr, 1, "space");
  if (!rc) rc = kelu_update(pd_env_get()->db, q);
  qul_destroy(&q);
  if (rc && rc != ZV_ERROR_NOT_EXISTS) ZVL_ERROR(rc, "Tasks waiting for space not made due");
  runner_wake();
}

void pd_tasks_process(void *) {
  std::unordered_set<int64_t> tried;
  std::vector<int64_t> ids;
  int64_t later = 0;
  zvrc rc = 0;
  for (;;) {
    ids.clear();
    if ((rc = pending_collect(&ids))) break;
    bool any = false;
    // Oldest first: the scan ran from the newest task down.
    for (size_t i = ids.size(); i-- > 0;) {
      if (shutting_down()) return;
      int64_t id = ids[i];
      if (!tried.insert(id).second) continue;
      any = true;
      if (!task_run(id, &later)) return;
    }
    if (!any) break;
  }
  if (rc && rc != ZV_ERROR_NOT_EXISTS) ZVL_ERROR(rc, "Tasks processing failed");
  if (later) timer_arm(later);
}

void pd_periodic_board_ttl_set(int32_t sec) { conf.board_ttl_sec = sec; }

zvrc pd_task_worker_start() {
  zvstw *w = nullptr;
  zvrc rc = zvstw_start("pdtw", 10000, false, &w);
  if (rc) {
    ZVL_ERROR(rc, "Failed to start the task worker");
    return rc;
  }
  {
    std::lock_guard<std::mutex> lk(g_mtx);
    g_tw = w;
  }
  if (!g_hook_added) {
    pd_shutdown_hook_add(on_stop_hook, nullptr);
    g_hook_added = true;
  }
  pd_periodic_run(nullptr);
  return 0;
}

void pd_task_worker_stop() {
  zvstw *w;
  {
    std::lock_guard<std::mutex> lk(g_mtx);
    w = g_tw;
    g_tw = nullptr;
  }
  if (!w) return;
  zvrc rc = zvstw_shutdown(&w, true);
  if (rc) ZVL_ERROR(rc, "Task worker shutdown failed");
}

void pd_periodic_pass() {
  pd_log_limit_flush();  // a client flood that stopped is still told
  const pd_periodic_conf *c = &conf;
  uint64_t t = 0;
  if (zvp_time_ms(&t, false)) return;
  const int64_t now = (int64_t)t;
  const int64_t guest_ms = (int64_t)c->expire_guest_session_timeout_sec * 1000;
  const int64_t session_ms = (int64_t)c->expire_session_timeout_sec * 1000;
  const int64_t ticket_ms = (int64_t)c->expire_ws_ticket_timeout_sec * 1000;
  const int64_t wb_ms = (int64_t)c->board_ttl_sec * 1000;
  sessions_in_use(now);
  if (guest_ms > 0 && now > guest_ms) {
    if (!expiry_run({"sessions", "/[__ts__ <= :?] and /[__perms__ = :?] | del", now - guest_ms, "guest", false}))
      return;
    guests_expire(now - guest_ms);
  }
  if (session_ms > 0 && now > session_ms && !expiry_run({"sessions", "/[__ts__ <= :?] | del", now - session_ms, nullptr, false}))
    return;
  if (ticket_ms > 0 && now > ticket_ms && !expiry_run({"tickets", "/[ts <= :?] | del", now - ticket_ms, nullptr, false})) return;
  // Gauge times are seconds, and the cut-off itself is kept.
  if (c->dispose_gauges_older_than_sec > 0 &&
      !expiry_run({"gauges", "/[t < :?] | del", now / 1000 - c->dispose_gauges_older_than_sec, nullptr, false}))
    return;
  if (wb_ms > 0 && now > wb_ms && !expiry_run({"whiteboards", "/[ctime <= :?] | del", now - wb_ms, nullptr, false})) return;
  // The steps below run only when the gauges' re-stamp succeeds.
  zvrc rc = pd_gauges_restamp();
  if (rc) {
    ZVL_ERROR(rc, "Gauges re-stamp failed");
    return;
  }
  acme_check();
  runner_wake();
}

void pd_periodic_run(void *) {
  pd_periodic_pass();
  pd_env *env = pd_env_get();
  if (shutting_down()) return;
  rv_schedule_task task{};
  task.run = pd_periodic_run;
  task.poller = env->poller;
  int64_t ms = (int64_t)conf.check_timeout_sec * 1000;
  task.timeout_ms = ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
  zvrc rc = rv_schedule(&task);
  if (rc) {
    ZVL_ERROR(rc, "Failed to schedule the periodic pass");
    pd_failure_stop("the periodic pass could not be scheduled again");
  }
}
