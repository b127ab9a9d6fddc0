// Gauge samples: change detection, re-stamping, the push to administrators and the windows.
// The latest sample of a gauge is the first match of "/[g = :?]" in the collection's default
// order (newest document first). A run of equal values is kept as its first sample plus one
// that the re-stamp moves to the time of the latest pass.
#include "core/pd_gauges.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/pdh_ws.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "qul.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvstw.h"
#include "zvtp.h"

namespace {

const int32_t k_gauges[] = {PD_GAUGE_ROOMS, PD_GAUGE_MEMBERS, PD_GAUGE_WORKERS, PD_GAUGE_STREAMS};

struct sample {
  int64_t id;
  bool has_t, has_l;
  int64_t t, g, l;
};

zvrc read_i64(const KUL *doc, const char *key, int64_t *out, bool *has) {
  *has = kul_object_get_type(doc, key) == KUL_TYPE_I64;
  return *has ? kul_object_get_i64(doc, key, out) : 0;
}

// Up to max latest samples of the gauge, newest first.
zvrc latest(int32_t gauge, int64_t max, std::vector<sample> *out) {
  out->clear();
  KELU_LIST *list = nullptr;
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "gauges", "/[g = :?]");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, gauge);
  if (!rc) rc = kelu_list_query(pd_env_get()->db, q, max, nullptr, &list);
  for (KELU_DOC *d = list && !rc ? list->first : nullptr; d && !rc; d = d->next) {
    sample s{d->id, false, false, 0, gauge, 0};
    rc = read_i64(d->raw, "t", &s.t, &s.has_t);
    if (!rc) rc = read_i64(d->raw, "l", &s.l, &s.has_l);
    if (!rc) {
      try {
        out->push_back(s);
      } catch (...) {
        rc = zvrc_alloc_error();
      }
    }
  }
  if (list) list->q = nullptr;  // the query stays ours
  kelu_list_destroy(&list);
  qul_destroy(&q);
  return rc;
}

zvrc put_sample(int64_t id, int64_t t, int64_t g, int64_t l, int64_t *out_id) {
  KUL *doc = nullptr;
  zvrc rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_i64(doc, "t", t);
  if (!rc) rc = kul_set_i64(doc, "g", g);
  if (!rc) rc = kul_set_i64(doc, "l", l);
  if (!rc) rc = id ? kelu_put(pd_env_get()->db, "gauges", doc, id) : kelu_put_new(pd_env_get()->db, "gauges", doc, out_id);
  kul_destroy(&doc);
  return rc;
}

// ---- Notification ----

bool send_to_admin(pdh_ws_sess *s, void *arg) {
  // Rights as cached at authentication: no storage query under the registry lock.
  if (s->perms & PDH_PERM_ADMIN) pdh_ws_send(s->id, (const char *)arg, -1);
  return true;
}

void notify_admins(int64_t t, int32_t gauge, int64_t value) {
  char text[128];
  snprintf(text, sizeof text, "{\"event\":\"GAUGE\",\"data\":[%" PRId64 ",%" PRId32 ",%" PRId64 "]}", t, gauge, value);
  pdh_ws_sessions_foreach(send_to_admin, text);
}

// ---- Executor tasks ----

struct set_task {
  int32_t gauge;
  int64_t value;
};

void set_run(void *arg) {
  auto *t = (set_task *)arg;
  zvrc rc = pd_gauge_store(pd_now_ms(), t->gauge, t->value, true);
  if (rc) ZVL_ERROR(rc, "Gauge %d not stored", t->gauge);
  free(t);
}

zvrc restamp_one(int32_t gauge, int64_t now_s) {
  std::vector<sample> two;
  zvrc rc = latest(gauge, 2, &two);
  if (rc || two.empty() || !two[0].has_t || !two[0].has_l) return rc;
  const sample last = two[0];  // a copy: the list is read again below
  if (two.size() == 2 && last.has_l && two[1].has_l && last.l == two[1].l) {
    return put_sample(last.id, now_s, gauge, last.l, nullptr);
  }
  int64_t fresh = 0;
  rc = put_sample(0, now_s, gauge, last.l, &fresh);
  if (rc) return rc;
  // Another writer is not expected on this executor; should one have stored meanwhile, the copy
  // would stand between two of its samples: take it out again.
  rc = latest(gauge, 2, &two);
  if (!rc && (two.size() < 2 || two[0].id != fresh || two[1].id != last.id)) rc = kelu_del(pd_env_get()->db, "gauges", fresh);
  return rc;
}

zvrc restamp_all() {
  int64_t now_s = pd_now_ms() / 1000;
  for (int32_t g : k_gauges) {
    zvrc rc = restamp_one(g, now_s);
    if (rc) return rc;
  }
  return 0;
}

void restamp_run(void *) {
  zvrc rc = restamp_all();
  if (rc) ZVL_ERROR(rc, "Gauges not re-stamped");
}

zvrc reset_all() {
  int64_t now = pd_now_ms();
  zvrc first = 0;
  for (int32_t g : k_gauges) {
    zvrc rc = pd_gauge_store(now, g, 0, false);
    if (rc && !first) {
      first = rc;
    } else if (rc) {
      ZVL_ERROR(rc, "Gauge %d not reset", g);
    }
  }
  return first;
}

struct reset_job {
  std::promise<zvrc> done;
};

void reset_run(void *arg) { ((reset_job *)arg)->done.set_value(reset_all()); }

// ---- Windows ----

struct window_scan {
  int64_t now_s;
  int64_t since;
  uint32_t met;
  std::string now_points;  // one point at the current time per gauge, latest met first
  std::string samples;
};

zvrc on_window_doc(KELU_EXEC *ex, KELU_DOC *doc, int64_t *step) {
  auto *w = (window_scan *)ex->opaque;
  int64_t t = 0, g = 0, l = 0;
  zvrc rc = kul_object_get_i64(doc->raw, "t", &t);
  if (!rc) rc = kul_object_get_i64(doc->raw, "g", &g);
  if (!rc) rc = kul_object_get_i64(doc->raw, "l", &l);
  if (rc) return rc;
  char pt[96];
  try {
    if (g >= 0 && g < 32 && !(w->met & (1u << g))) {
      w->met |= 1u << g;
      snprintf(pt, sizeof pt, "[%" PRId64 ",%" PRId64 ",%" PRId64 "]", w->now_s, g, l);
      w->now_points = w->now_points.empty() ? std::string(pt) : std::string(pt) + "," + w->now_points;
    }
    snprintf(pt, sizeof pt, "[%" PRId64 ",%" PRId64 ",%" PRId64 "]", t, g, l);
    if (!w->samples.empty()) w->samples += ',';
    w->samples += pt;
  } catch (...) {
    return zvrc_alloc_error();
  }
  *step = t <= w->since ? 0 : 1;  // the sample at the window's start is the last one
  return 0;
}

int window(rv_wf_req *req, int64_t seconds) {
  window_scan w{};
  w.now_s = pd_now_ms() / 1000;
  w.since = w.now_s - seconds;
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "gauges", "/*");
  if (!rc) {
    KELU_EXEC ex{};
    ex.db = pd_env_get()->db;
    ex.q = q;
    ex.visitor = on_window_doc;
    ex.opaque = &w;
    rc = kelu_exec(&ex);
  }
  qul_destroy(&q);
  std::string body;
  if (!rc) {
    try {
      body = "[" + w.now_points + (!w.now_points.empty() && !w.samples.empty() ? "," : "") + w.samples + "]";
    } catch (...) {
      rc = zvrc_alloc_error();
    }
  }
  if (rc) {
    ZVL_ERROR(rc, "Gauge window not read");
    return 500;
  }
  return rvx_response_send(req, "application/json", body.data(), body.size(), true);
}

}  // namespace

zvrc pd_gauge_set(int32_t gauge, int64_t value) {
  zvstw *stw = pd_env_get()->stw;
  if (!stw) return pd_gauge_store(pd_now_ms(), gauge, value, true);
  auto *t = (set_task *)malloc(sizeof(set_task));
  if (!t) return zvrc_alloc_error();
  *t = set_task{gauge, value};
  zvrc rc = zvstw_schedule(stw, set_run, t);
  if (rc) free(t);
  return rc;
}

zvrc pd_gauge_store(int64_t time_ms, int32_t gauge, int64_t value, bool notify) {
  std::vector<sample> last;
  zvrc rc = latest(gauge, 1, &last);
  if (rc) return rc;
  if (!last.empty() && last[0].has_l && last[0].l == value) return 0;
  int64_t t = time_ms / 1000;
  if ((rc = put_sample(0, t, gauge, value, nullptr))) return rc;
  // Pushed from here: the sends only queue, and the pool may already be gone at shutdown.
  if (notify) notify_admins(t, gauge, value);
  return 0;
}

zvrc pd_gauges_restamp() {
  zvstw *stw = pd_env_get()->stw;
  if (!stw) return restamp_all();
  return zvstw_schedule(stw, restamp_run, nullptr);
}

zvrc pd_gauges_routes_init(rv_wf_route *parent) {
  zvrc rc;
  zvstw *stw = pd_env_get()->stw;
  if (stw) {
    reset_job job;
    std::future<zvrc> f = job.done.get_future();
    rc = zvstw_schedule(stw, reset_run, &job);
    if (!rc) rc = f.get();
  } else {
    rc = reset_all();
  }
  if (rc) {
    ZVL_ERROR(rc, "Gauges not reset");
    return rc;
  }
  const struct {
    const char *pattern;
    rv_wf_handler handler;
  } routes[] = {
      {"/12h", pd_gauges_12h_handler},
      {"/24h", pd_gauges_24h_handler},
      {"/week", pd_gauges_week_handler},
      {"/month", pd_gauges_month_handler},
  };
  for (auto &r : routes) {
    if ((rc = rvx_route_add(parent, r.pattern, RV_WF_GET, r.handler, nullptr, nullptr))) return rc;
  }
  return 0;
}

int pd_gauges_12h_handler(rv_wf_req *req, void *) { return window(req, 43200); }
int pd_gauges_24h_handler(rv_wf_req *req, void *) { return window(req, 86400); }
int pd_gauges_week_handler(rv_wf_req *req, void *) { return window(req, 604800); }
// 210 days: the longest view of the administration pages.
int pd_gauges_month_handler(rv_wf_req *req, void *) { return window(req, 18144000); }
