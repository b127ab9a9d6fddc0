// Queries off the poller: a job carries one query to the query pool and its results back.
// The query holds its collection while it runs, so it must never wait on a reader's socket:
// results are kept for the reader, up to reader_buffer_size bytes, and the query ends and frees
// the collection at its own pace. HTTP: results are appended to the job's queue, the first
// starts the chunked answer from the pool thread, and the connection's next-chunk callback takes
// at most KUR_QUEUE_MAX bytes of it at a time or, finding it empty, parks until the query arms
// the connection again. WebSocket: one message per result, queued on the session. A reader that
// is that far behind keeps the query waiting at most reader_hold_ms in all, then is dropped (its
// query stops, its connection closes). A connection that goes marks its job gone; the query
// stops at its next result.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "kur_int.h"
#include "zvtp.h"
#include "zvxstr.h"

namespace {

constexpr zvrc k_stopped = ZV_ERROR_FALSE;  // a visitor's "the client is gone"
constexpr int64_t k_wait_step_ms = 5;
const char k_dashes[] = "--------------------";

void peak_note(KUR *kur, uint64_t n) {
  uint64_t cur = kur->queue_peak.load();
  while (n > cur && !kur->queue_peak.compare_exchange_weak(cur, n)) {
  }
}

void http_dispose(rv_http_request *http) {
  kur_job *job = (kur_job *)http->user_data;
  if (!job) return;
  {
    std::lock_guard lk(job->mtx);
    job->gone = true;
    job->http = nullptr;
    job->queued.clear();
    job->queued_off = 0;
  }
  job->cv.notify_all();
  kur_job_unref(job);
}

size_t pending_lk(const kur_job *job) { return job->queued.size() - job->queued_off; }

// A reader that kept its query waiting too long: stopped, and told in the log once.
zvrc reader_drop_lk(kur_job *job, uint64_t behind) {
  job->dropped = true;
  ZVL_WARN(0, "Database endpoint: a reader stayed %" PRIu64 " bytes behind for %d ms; its query is stopped and its "
              "connection closed",
           behind, job->kur->opts->reader_hold_ms);
  return k_stopped;
}

// Arms the connection for writing so that its next-chunk callback runs. Under the job's mutex:
// the connection cannot be disposed meanwhile (its disposal takes that mutex first).
void wake_lk(kur_job *job) {
  job->parked = false;
  rv_poller_adapter *pa = job->http->poller_adapter;
  zvrc rc = pa->arm(pa, EPOLLOUT);
  if (rc) zvrc_report(rc);
}

bool http_on_chunk(rv_http_request *http, bool *again) {
  kur_job *job = (kur_job *)http->user_data;
  if (!job) return false;
  std::unique_lock lk(job->mtx);
  if (pending_lk(job)) {
    const size_t n = std::min(pending_lk(job), KUR_QUEUE_MAX);
    std::string out(job->queued, job->queued_off, n);
    job->queued_off += n;
    if (job->queued_off == job->queued.size()) {
      job->queued.clear();
      job->queued_off = 0;
    } else if (job->queued_off >= job->queued.size() / 2) {
      job->queued.erase(0, job->queued_off);
      job->queued_off = 0;
    }
    lk.unlock();
    job->cv.notify_all();
    zvrc rc = rv_http_response_chunk_write(http, out.data(), (int64_t)out.size(), http_on_chunk, again);
    if (rc) zvrc_report(rc);
    return rc == 0;
  }
  if (job->finished) {
    const zvrc qrc = job->rc;
    lk.unlock();
    // An answer cut short by a failure: only the closed connection can tell the client.
    if (qrc) return false;
    zvrc rc = rv_http_response_chunk_end(http);
    if (rc) zvrc_report(rc);
    return rc == 0;
  }
  job->parked = true;
  return true;
}

// Queues bytes for the client; while the queue is full, waits for it (the reader's hold).
// k_stopped once it is gone or has used up its hold.
zvrc http_push(kur_job *job, const char *data, size_t n) {
  const KELU_HTTP *o = job->kur->opts;
  std::unique_lock lk(job->mtx);
  while (!job->gone && pending_lk(job) && pending_lk(job) + n > o->reader_buffer_size) {
    if (job->held_ms >= o->reader_hold_ms) {
      job->queued.clear();
      job->queued_off = 0;
      return reader_drop_lk(job, o->reader_buffer_size);
    }
    job->cv.wait_for(lk, std::chrono::milliseconds(k_wait_step_ms));
    job->held_ms += k_wait_step_ms;
  }
  if (job->gone) return k_stopped;
  job->queued.append(data, n);
  peak_note(job->kur, pending_lk(job));
  if (!job->started) {
    job->started = true;
    std::string out;
    out.swap(job->queued);
    job->queued_off = 0;
    zvrc rc = rv_http_response_chunk_write(job->http, out.data(), (int64_t)out.size(), http_on_chunk, nullptr);
    if (rc) return zvrc_report(rc);
  } else if (job->parked) {
    wake_lk(job);
  }
  return 0;
}

struct visit_ctx {
  kur_job *job;
  zvxstr *log;
  zvxstr *buf;
  bool any;
};

zvrc http_visitor(KELU_EXEC *ctx, KELU_DOC *doc, int64_t *) {
  visit_ctx *v = (visit_ctx *)ctx->opaque;
  kur_job *job = v->job;
  zvxstr_clear(v->buf);
  zvrc rc = 0;
  if (!v->any && job->explain) {
    rc = zvxstr_cat(v->buf, zvxstr_data(v->log), zvxstr_length(v->log));
    if (!rc) rc = zvxstr_cat_str(v->buf, k_dashes);
  }
  v->any = true;
  if (!rc) rc = zvxstr_printf(v->buf, "\r\n%" PRId64 "\t", doc->id);
  if (!rc) rc = kur_doc_json(v->buf, qul_collection(ctx->q), doc->raw, doc->node, job->read_only, 0);
  if (!rc) rc = http_push(job, zvxstr_data(v->buf), zvxstr_length(v->buf));
  return rc;
}

// The answer when no result was streamed: the count, the explain log, or a failure.
void http_plain_answer_lk(kur_job *job, zvrc rc, zvxstr *log, int64_t cnt) {
  rv_http_request *http = job->http;
  if (rc) {
    if (zvrc_is_no_space(rc)) {
      (void)rv_http_response_write(http, 507, "text/plain", KUR_NO_SPACE_TEXT, -1);
      return;
    }
    const char *text = zvlog_explain(rc);
    const int status = kur_is_client_error(rc) ? 400 : 500;
    if (status == 500) zvrc_report(rc);
    (void)rv_http_response_write(http, status, "text/plain", text ? text : "unknown", -1);
    return;
  }
  zvxstr *x = zvxstr_create();
  zvrc xrc = x ? 0 : zvrc_alloc_error();
  if (!xrc && job->explain) {
    xrc = zvxstr_cat(x, zvxstr_data(log), zvxstr_length(log));
    if (!xrc) xrc = zvxstr_cat_str(x, k_dashes);
    if (!xrc && job->count) xrc = zvxstr_printf(x, "\n%" PRId64, cnt);
  } else if (!xrc && job->count) {
    xrc = zvxstr_printf(x, "%" PRId64, cnt);
  }
  if (xrc) {
    zvrc_report(xrc);
    (void)rv_http_response_write_code(http, 500);
  } else {
    (void)rv_http_response_write(http, 200, "text/plain", zvxstr_data(x), (int64_t)zvxstr_length(x));
  }
  zvxstr_destroy(x);
}

struct http_task {
  kur_job *job;
  QUL *q;
};

void http_run(kur_job *job, QUL *q) {
  {
    std::lock_guard lk(job->mtx);
    if (job->gone) {
      job->kur->cancelled++;
      return;
    }
  }
  visit_ctx v{job, zvxstr_create(), zvxstr_create(), false};
  KELU_EXEC ctx{};
  ctx.db = job->kur->db;
  ctx.q = q;
  ctx.visitor = http_visitor;
  ctx.opaque = &v;
  ctx.log = job->explain ? v.log : nullptr;
  zvrc rc = (v.log && v.buf) ? kelu_exec(&ctx) : zvrc_alloc_error();
  std::unique_lock lk(job->mtx);
  job->finished = true;
  job->rc = rc;
  if (job->gone || rc == k_stopped) job->kur->cancelled++;
  if (!job->gone) {
    if (!job->started) {
      job->started = true;
      http_plain_answer_lk(job, rc, v.log, ctx.cnt);
    } else {
      // A failure after the first result (or a reader that stalled) ends in a closed connection.
      if (rc && rc != k_stopped) zvrc_report(rc);
      if (job->parked) wake_lk(job);
    }
  }
  lk.unlock();
  zvxstr_destroy(v.log);
  zvxstr_destroy(v.buf);
}

void task_run(void *arg) {
  http_task *t = (http_task *)arg;
  kur_job *job = t->job;
  KUR *kur = job->kur;
  kur->running++;
  if (job->kind == KUR_JOB_HTTP) {
    http_run(job, t->q);
    qul_destroy(&t->q);
  } else {
    kur_ws_query_run(job);
    kur_ws_job_done(job);
  }
  kur->running--;
  delete t;
  kur_job_unref(job);
}

}  // namespace

kur_job *kur_job_new(KUR *kur, kur_job_kind kind) {
  kur_job *job = new (std::nothrow) kur_job();
  if (!job) return nullptr;
  job->kur = kur;
  job->kind = kind;
  return job;
}

void kur_job_unref(kur_job *job) {
  if (job && job->refs.fetch_sub(1) == 1) {
    if (job->ws) rv_ws_sess_unref(job->ws);
    if (job->conn) kur_ws_conn_unref(job->conn);
    delete job;
  }
}

namespace {

zvrc submit(kur_job *job, QUL *q) {
  http_task *t = new (std::nothrow) http_task{job, q};
  if (!t) return zvrc_alloc_error();
  job->refs++;
  zvrc rc = zvtp_schedule(job->kur->queries, task_run, t);
  if (rc) {
    job->refs--;
    delete t;
    return rc;
  }
  job->kur->started++;
  return 0;
}

}  // namespace

zvrc kur_job_submit(kur_job *job) { return submit(job, nullptr); }

int kur_http_query(KUR *kur, rv_wf_req *req, bool read_only) {
  rv_http_request *http = req->http;
  kur_job *job = kur_job_new(kur, KUR_JOB_HTTP);
  if (!job) return 500;
  job->text.assign(req->body, req->body_len);
  job->read_only = read_only;
  rv_val hints = rv_http_request_header_get(http, "x-hints", -1);
  job->explain = hints.len && memmem(hints.buf, hints.len, "explain", 7);
  QUL *q = nullptr;
  zvrc rc = qul_create_ex(&q, nullptr, job->text.c_str(), QUPX_MODE_KEEP_ON_ERROR);
  int result = 0;
  if (rc) {
    // A parse error is told with the parser's own message.
    const char *text = (rc & 0xFFFFFFFFu) == QUL_ERROR_QUERY_PARSE && q ? qul_error_text(q) : zvlog_explain(rc);
    const int status = kur_is_client_error(rc) ? 400 : 500;
    if (status == 500) zvrc_report(rc);
    result = rv_http_response_write(http, status, "text/plain", text && *text ? text : "unknown", -1) ? 1 : -1;
  } else if (kur_query_allowed(q, read_only)) {
    result = 403;
  }
  if (result) {
    qul_destroy(&q);
    kur_job_unref(job);
    return result;
  }
  job->count = qul_is_count(q);
  job->http = http;
  http->user_data = job;  // the connection's reference
  http->on_request_dispose = http_dispose;
  job->refs++;
  rc = submit(job, q);
  if (rc) {
    qul_destroy(&q);
    http->user_data = nullptr;
    http->on_request_dispose = nullptr;
    kur_job_unref(job);  // the connection's
    kur_job_unref(job);  // the creation's
    if ((rc & 0xFFFFFFFFu) != ZV_ERROR_OVERFLOW) zvrc_report(rc);
    return 503;  // the query pool is full or stopping
  }
  kur_job_unref(job);  // the creation's reference: the connection and the task hold theirs
  return 1;
}

// ---- WebSocket queries -----------------------------------------------------------------------------

namespace {

// Waits while the session has reader_buffer_size bytes or more unsent (the reader's hold).
// k_stopped once it is gone or has used up its hold.
zvrc ws_room(kur_job *job) {
  const KELU_HTTP *o = job->kur->opts;
  std::unique_lock lk(job->mtx);
  for (;;) {
    if (job->gone) return k_stopped;
    lk.unlock();
    const uint64_t q = rv_ws_queued_size(job->ws);
    lk.lock();
    peak_note(job->kur, q);
    if (q < o->reader_buffer_size) return 0;
    if (job->held_ms >= o->reader_hold_ms) return reader_drop_lk(job, q);
    job->cv.wait_for(lk, std::chrono::milliseconds(k_wait_step_ms));
    job->held_ms += k_wait_step_ms;
  }
}

zvrc ws_send(kur_job *job, const char *data, size_t n) {
  zvrc rc = ws_room(job);
  if (rc) return rc;
  return rv_ws_write_text(job->ws, data, (int64_t)n) ? 0 : k_stopped;
}

zvrc ws_send_explain(kur_job *job, zvxstr *buf, zvxstr *log) {
  zvxstr_clear(buf);
  zvrc rc = zvxstr_printf(buf, "%s\texplain\t", job->key.c_str());
  if (!rc) rc = zvxstr_cat(buf, zvxstr_data(log), zvxstr_length(log));
  if (!rc) rc = ws_send(job, zvxstr_data(buf), zvxstr_length(buf));
  return rc;
}

zvrc ws_visitor(KELU_EXEC *ctx, KELU_DOC *doc, int64_t *) {
  visit_ctx *v = (visit_ctx *)ctx->opaque;
  kur_job *job = v->job;
  zvrc rc = 0;
  if (!v->any && job->explain) rc = ws_send_explain(job, v->buf, v->log);
  v->any = true;
  zvxstr_clear(v->buf);
  if (!rc) rc = zvxstr_printf(v->buf, "%s\t%" PRId64 "\t", job->key.c_str(), doc->id);
  if (!rc) rc = kur_doc_json(v->buf, qul_collection(ctx->q), doc->raw, doc->node, job->read_only, 0);
  if (!rc) rc = ws_send(job, zvxstr_data(v->buf), zvxstr_length(v->buf));
  return rc;
}

}  // namespace

void kur_ws_query_run(kur_job *job) {
  {
    std::lock_guard lk(job->mtx);
    if (job->gone) {
      job->kur->cancelled++;
      return;
    }
  }
  visit_ctx v{job, zvxstr_create(), zvxstr_create(), false};
  QUL *q = nullptr;
  zvrc rc = (v.log && v.buf) ? 0 : zvrc_alloc_error();
  if (!rc) rc = qul_create(&q, job->coll.empty() ? nullptr : job->coll.c_str(), job->text.c_str());
  if (!rc) rc = kur_query_allowed(q, job->read_only);
  KELU_EXEC ctx{};
  if (!rc) {
    ctx.db = job->kur->db;
    ctx.q = q;
    ctx.visitor = ws_visitor;
    ctx.opaque = &v;
    ctx.log = job->explain ? v.log : nullptr;
    rc = kelu_exec(&ctx);
  }
  if (rc == k_stopped) {
    job->kur->cancelled++;
    if (job->dropped) rv_ws_drop(job->ws);
  } else {
    if (rc && !kur_is_client_error(rc) && (rc & 0xFFFFFFFFu) != KUR_ERROR_WS_ACCESS_DENIED) zvrc_report(rc);
    if (!rc && job->explain && !v.any) rc = ws_send_explain(job, v.buf, v.log);
    if (rc != k_stopped) {
      zvxstr_clear(v.buf);
      zvrc xrc = 0;
      if (rc) {
        const char *text = zvlog_explain(rc);
        xrc = zvxstr_printf(v.buf, "%s ERROR: %s", job->key.c_str(), text ? text : "unknown");
      } else if (qul_is_count(q)) {
        xrc = zvxstr_printf(v.buf, "%s\t%" PRId64, job->key.c_str(), ctx.cnt);
      } else {
        xrc = zvxstr_cat_str(v.buf, job->key.c_str());
      }
      if (!xrc) (void)ws_send(job, zvxstr_data(v.buf), zvxstr_length(v.buf));  // a failed send: the session goes
    }
  }
  qul_destroy(&q);
  zvxstr_destroy(v.log);
  zvxstr_destroy(v.buf);
}
