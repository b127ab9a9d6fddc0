// Private to the endpoint's files: the endpoint record, access levels, the query job that
// carries one query from a connection to the query pool and its results back, and the steps
// the REST side (kur.cpp), the WebSocket side (kur_ws.cpp) and the query side (kur_query.cpp)
// share. Lock order: a job's mutex, then the poller's (arming a connection); nothing else is
// called under a job's mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "kelu.h"
#include "kur.h"
#include "qul.h"
#include "rv_wf.h"
#include "rv_ws_server.h"

struct zvtp;
struct kur_ws_conn;

struct KUR {
  rv_poller *poller = nullptr;
  pthread_t thread{};
  bool has_thread = false;
  const KELU_HTTP *opts = nullptr;
  rv_wf_ctx *wf = nullptr;
  KELU *db = nullptr;
  zvtp *queries = nullptr;
  int port = 0;
  std::atomic<uint64_t> queue_peak{0};
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> cancelled{0};
  std::atomic<uint64_t> running{0};
};

// What a request may do.
enum kur_access : int {
  KUR_ACCESS_NONE_401 = 401,  // no token given and anonymous reading is off
  KUR_ACCESS_NONE_403 = 403,  // a wrong token
  KUR_ACCESS_FULL = 1,
  KUR_ACCESS_READ = 2,  // anonymous: reads only, and not of the hidden collections
};

// The access of a request that carries (or not) the "x-access-token" header. The token is
// compared in constant time.
kur_access kur_access_check(KUR *kur, rv_http_request *http);

// Collections an anonymous reader never sees, and fields removed from the documents it gets.
bool kur_anon_hidden_collection(const char *coll);
// Removes the fields that anonymous readers must not see from a tree of collection coll.
void kur_anon_strip(const char *coll, KUL_NODE *node);
// 0, or 88002 when a read-only session may not run q (it changes data, joins other
// collections, or reads a collection hidden from anonymous readers).
[[nodiscard]] zvrc kur_query_allowed(const QUL *q, bool read_only);

// Client errors (bad input, limits) as opposed to failures of the server.
bool kur_is_client_error(zvrc rc);
// The text of 507 answers: a write failed because the disk is full.
#define KUR_NO_SPACE_TEXT "Insufficient Storage: the disk is full; nothing can be saved until space is freed"

// Parses a positive document id of at most 19 digits that fits in 64 bits; false otherwise.
bool kur_parse_id(const char *s, size_t len, int64_t *out);

// Appends the document (its tree when given, else the stored form) as JSON; anonymous readers
// get it without the hidden fields. flags as kul_as_json.
[[nodiscard]] zvrc kur_doc_json(zvxstr *out, const char *coll, const KUL *raw, const KUL_NODE *node,
                                bool read_only, unsigned flags);

// ---- Query jobs -----------------------------------------------------------------------------
// States: queued -> running -> finished; the connection may go at any time ("gone"), which
// makes the running query stop at its next result. Referenced by the connection and by the
// pool task; the last unref frees it.

enum kur_job_kind : uint8_t { KUR_JOB_HTTP = 1, KUR_JOB_WS = 2 };

struct kur_job {
  KUR *kur = nullptr;
  kur_job_kind kind = KUR_JOB_HTTP;
  std::atomic<int> refs{1};
  std::mutex mtx;
  std::condition_variable cv;
  // Under mtx.
  rv_http_request *http = nullptr;  // HTTP: the connection while not gone
  rv_ws_sess *ws = nullptr;         // WS: referenced while the job lives
  kur_ws_conn *conn = nullptr;      // WS: referenced while the job lives
  std::string queued;               // HTTP: output not yet handed to the connection, from queued_off
  size_t queued_off = 0;
  int64_t held_ms = 0;   // how long the reader has kept the query waiting
  bool dropped = false;  // the reader used up its hold
  bool gone = false;
  bool started = false;   // HTTP: the chunked answer has begun
  bool finished = false;  // the query has ended (rc holds its result)
  bool parked = false;    // HTTP: the connection waits for output
  zvrc rc = 0;
  // Set before the job is queued, read by the pool thread.
  bool read_only = false;
  bool explain = false;
  bool count = false;
  std::string key;   // WS: the client's key
  std::string coll;  // the collection named by the command (WS)
  std::string text;  // the query text
  std::string log;   // explain log
  int64_t cnt = 0;
};

kur_job *kur_job_new(KUR *kur, kur_job_kind kind);
void kur_job_unref(kur_job *job);
// Queues the job on the query pool (taking a reference for the task). 70014 when stopping,
// 70018 when the pool's queue is full.
[[nodiscard]] zvrc kur_job_submit(kur_job *job);

// HTTP: answers a "POST /" query on the query pool; the handler's result.
int kur_http_query(KUR *kur, rv_wf_req *req, bool read_only);

// The WebSocket route handlers.
int kur_ws_on_connect(rv_wf_req *req, rv_ws_handler_spec *spec);
bool kur_ws_on_message(rv_ws_sess *sess, rv_ws_opcode op, const char *msg, size_t len);
bool kur_ws_on_session_init(rv_ws_sess *sess);
void kur_ws_on_session_dispose(rv_ws_sess *sess);
// Runs a WebSocket query job on the pool thread.
void kur_ws_query_run(kur_job *job);
// After a WebSocket job: starts the connection's next queued query, if any.
void kur_ws_job_done(kur_job *job);
// Drops the job's reference on its connection record.
void kur_ws_conn_unref(kur_ws_conn *conn);
