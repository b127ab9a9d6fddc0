// The WebSocket line protocol: each text message is "<key> <command> <arguments>", tokens
// separated by white space; every reply line starts with the key. Document, index and
// collection commands run on the poller thread that received the message; queries go to the
// query pool, one at a time per connection in the order they came (kur_query.cpp).
// Lock order: a connection record's mutex, then a job's.
#include <cinttypes>
#include <cstring>
#include <deque>
#include <string_view>

#include "kur_int.h"
#include "zvxstr.h"

// Turns each incoming text message into one command and answers it on the spot or through a query
// job. kur_ws_on_connect settles access before this record exists, kur_ws_on_session_init creates
// it, and kur_ws_on_message splits the text with a cursor and dispatches it. The session owns the
// first reference and each job made by query_start takes another, so the record can outlive its
// session. current and pending form the query queue: query_start fills it, kur_ws_job_done moves
// it forward and kur_ws_on_session_dispose empties it.
struct kur_ws_conn {
  KUR *kur = nullptr;
  bool read_only = false;
  std::atomic<int> refs{1};
  std::mutex mtx;
  // Under mtx.
  kur_job *current = nullptr;
  std::deque<kur_job *> pending;
  bool gone = false;
};

namespace {

// Carries the access decision in the request's user_flags from kur_ws_on_connect to
// kur_ws_on_session_init.
constexpr uint64_t k_flag_read_only = 1;

const char k_help[] =
    "<key> info\n"
    "<key> get     <collection> <id>\n"
    "<key> set     <collection> <id> <document json>\n"
    "<key> add     <collection> <document json>\n"
    "<key> del     <collection> <id>\n"
    "<key> patch   <collection> <id> <patch json>\n"
    "<key> idx     <collection> <mode> <path>\n"
    "<key> rmi     <collection> <mode> <path>\n"
    "<key> rmc     <collection>\n"
    "<key> query   <collection> <query>\n"
    "<key> explain <collection> <query>\n"
    "<key> <query>";

// The values index k_words and C_NONE doubles as the word count, so a new command must take the
// same place in both lists.
enum cmd : int { C_GET, C_ADD, C_SET, C_QUERY, C_DEL, C_PATCH, C_EXPLAIN, C_INFO, C_IDX, C_RMI, C_RMC, C_NONE };
// In the order a prefix is tried.
const char *const k_words[] = {"get", "add", "set", "query", "del", "patch", "explain", "info", "idx", "rmi", "rmc"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Hands out views into the message buffer. They have no terminating NUL and die with the message,
// so text meant for a C-string call or a job is copied first.
struct cursor {
  const char *p;
  const char *end;
  void skip() {
    while (p < end && is_space(*p)) p++;
  }
  // The next token, or an empty one at the end.
  std::string_view token() {
    skip();
    const char *s = p;
    while (p < end && !is_space(*p)) p++;
    return {s, (size_t)(p - s)};
  }
  std::string_view rest() {
    skip();
    return {p, (size_t)(end - p)};
  }
};

// Accepts a prefix and takes the first hit in table order: "i" gives info, "id" gives idx, "rm"
// gives rmi. A longer token such as "gets" fits nothing. An empty token would match get, so the
// caller must rule it out.
cmd command_of(std::string_view t) {
  for (int i = 0; i < C_NONE; ++i) {
    if (t.size() <= strlen(k_words[i]) && !memcmp(k_words[i], t.data(), t.size())) return (cmd)i;
  }
  return C_NONE;
}

bool send_error(rv_ws_sess *s, const std::string &key, zvrc rc) {
  const char *text = zvlog_explain(rc);
  return rv_ws_write_text_fmt(s, "%s ERROR: %s", key.c_str(), text ? text : "unknown");
}

bool send_invalid(rv_ws_sess *s, const std::string &key, const char *why) {
  return rv_ws_write_text_fmt(s, "%s ERROR: %s %s", key.c_str(), zvlog_explain(KUR_ERROR_WS_INVALID_MESSAGE), why);
}

bool send_xstr(rv_ws_sess *s, zvxstr *x) { return rv_ws_write_text(s, zvxstr_data(x), (int64_t)zvxstr_length(x)); }

void conn_ref(kur_ws_conn *c) { c->refs++; }

kur_ws_conn *conn_of(rv_ws_sess *s) { return (kur_ws_conn *)s->http->user_data; }

// Queues a query; it starts now when the connection has none running.
bool query_start(rv_ws_sess *s, kur_ws_conn *c, const std::string &key, std::string_view coll,
                 std::string_view text, bool explain) {
  kur_job *job = kur_job_new(c->kur, KUR_JOB_WS);
  if (!job) return send_error(s, key, ZV_ERROR_ALLOC);
  job->key = key;
  job->coll.assign(coll);
  job->text.assign(text);
  job->explain = explain;
  job->read_only = c->read_only;
  // The job references both the session and the connection record, since it may reply after this
  // handler has returned.
  rv_ws_sess_ref(s);
  job->ws = s;
  conn_ref(c);
  job->conn = c;
  zvrc rc = 0;
  {
    std::lock_guard lk(c->mtx);
    if (c->current) {
      // The queue takes over the creation reference, so this path returns before the unref below.
      c->pending.push_back(job);
      return true;
    }
    c->current = job;
    // Submitted under the mutex so that a job ending at once finds current already set when
    // kur_ws_job_done gets the lock. After a refusal current is cleared, or later queries would
    // wait behind a job that never runs.
    rc = kur_job_submit(job);
    if (rc) c->current = nullptr;
  }
  kur_job_unref(job);  // the task holds its own
  if (rc) {
    if ((rc & 0xFFFFFFFFu) != ZV_ERROR_OVERFLOW) zvrc_report(rc);
    return send_error(s, key, rc);
  }
  return true;
}

bool cmd_info(rv_ws_sess *s, KUR *kur, const std::string &key) {
  KUL *meta = nullptr;
  zvrc rc = kelu_get_meta(kur->db, &meta);
  zvxstr *x = rc ? nullptr : zvxstr_create();
  if (!rc && !x) rc = ZV_ERROR_ALLOC;
  if (!rc) rc = zvxstr_printf(x, "%s\t", key.c_str());
  if (!rc) rc = kul_as_json(meta, kul_xstr_printer, x, KUL_PRINT_PRETTY);
  kul_destroy(&meta);
  bool ok = rc ? send_error(s, key, rc) : send_xstr(s, x);
  zvxstr_destroy(x);
  return ok;
}

bool cmd_get(rv_ws_sess *s, kur_ws_conn *c, const std::string &key, const char *coll, int64_t id) {
  KUL *doc = nullptr;
  zvrc rc = kelu_get(c->kur->db, coll, id, &doc);
  zvxstr *x = rc ? nullptr : zvxstr_create();
  if (!rc && !x) rc = ZV_ERROR_ALLOC;
  if (!rc) rc = zvxstr_printf(x, "%s\t%" PRId64 "\t", key.c_str(), id);
  if (!rc) rc = kur_doc_json(x, coll, doc, nullptr, c->read_only, KUL_PRINT_PRETTY);
  kul_destroy(&doc);
  bool ok = rc ? send_error(s, key, rc) : send_xstr(s, x);
  zvxstr_destroy(x);
  return ok;
}

bool cmd_put(rv_ws_sess *s, KUR *kur, const std::string &key, const char *coll, int64_t id, std::string_view json) {
  std::string text(json);
  KUL *doc = nullptr;
  zvrc rc = kul_from_json(&doc, text.c_str());
  int64_t new_id = 0;
  // Id 0 stands for a new document: kelu_put_new fills new_id and the reply reports that one.
  if (!rc) rc = id ? kelu_put(kur->db, coll, doc, id) : kelu_put_new(kur->db, coll, doc, &new_id);
  kul_destroy(&doc);
  if (rc) return send_error(s, key, rc);
  return rv_ws_write_text_fmt(s, "%s\t%" PRId64, key.c_str(), id ? id : new_id);
}

}  // namespace

void kur_ws_conn_unref(kur_ws_conn *c) {
  if (c && c->refs.fetch_sub(1) == 1) delete c;
}

// Passes the turn to the next waiting query once job has ended. The caller must keep job alive
// throughout, as its reference keeps c valid while refused jobs are released in the loop.
void kur_ws_job_done(kur_job *job) {
  kur_ws_conn *c = job->conn;
  if (!c) return;
  for (;;) {
    kur_job *next = nullptr;
    zvrc rc = 0;
    {
      std::lock_guard lk(c->mtx);
      if (c->current == job) c->current = nullptr;
      if (c->gone || c->pending.empty()) return;
      next = c->pending.front();
      c->pending.pop_front();
      c->current = next;
      rc = kur_job_submit(next);
      if (rc) c->current = nullptr;
    }
    if (!rc) {
      kur_job_unref(next);  // the task holds its own
      return;
    }
    // The pool refused it (stopping): tell the client and try the one after.
    (void)send_error(next->ws, next->key, rc);
    job = next;
    kur_job_unref(next);
  }
}

// Returns 0 to let the connection in; an access result other than read or full goes back as the
// return code.
int kur_ws_on_connect(rv_wf_req *req, rv_ws_handler_spec *spec) {
  KUR *kur = (KUR *)spec->user_data;
  const kur_access a = kur_access_check(kur, req->http);
  if (a == KUR_ACCESS_READ) req->http->user_flags |= k_flag_read_only;
  else if (a != KUR_ACCESS_FULL) return (int)a;
  return 0;
}

bool kur_ws_on_session_init(rv_ws_sess *s) {
  // The record starts with one reference, the session's, which kur_ws_on_session_dispose gives
  // back.
  kur_ws_conn *c = new (std::nothrow) kur_ws_conn();
  if (!c) return false;
  c->kur = (KUR *)s->spec->user_data;
  c->read_only = (s->http->user_flags & k_flag_read_only) != 0;
  s->http->user_data = c;
  return true;
}

void kur_ws_on_session_dispose(rv_ws_sess *s) {
  kur_ws_conn *c = conn_of(s);
  if (!c) return;
  std::deque<kur_job *> dropped;
  {
    std::lock_guard lk(c->mtx);
    c->gone = true;
    // Moved out so that the jobs are released after the mutex is unlocked.
    dropped.swap(c->pending);
    // The running job is not withdrawn, only told: the flag is set under its own mutex and the
    // notify wakes a thread waiting on cv.
    if (kur_job *j = c->current) {
      std::lock_guard jl(j->mtx);
      j->gone = true;
      j->cv.notify_all();
    }
  }
  for (kur_job *j : dropped) kur_job_unref(j);
  // From here on conn_of gives null, so a late message is refused and a second dispose does
  // nothing.
  s->http->user_data = nullptr;
  kur_ws_conn_unref(c);
}

bool kur_ws_on_message(rv_ws_sess *s, rv_ws_opcode op, const char *msg, size_t len) {
  (void)op;
  kur_ws_conn *c = conn_of(s);
  if (!c) return false;
  KUR *kur = c->kur;
  cursor cur{msg, msg + len};
  while (cur.end > cur.p && is_space(cur.end[-1])) cur.end--;
  cur.skip();
  if (cur.p == cur.end) return true;  // blank: ignored
  if (cur.end - cur.p == 1 && *cur.p == '?') return rv_ws_write_text(s, k_help, (int64_t)sizeof(k_help) - 1);
  std::string_view key_tok = cur.token();
  if (key_tok.size() > 36) return false;
  const std::string key(key_tok);
  cursor body = cur;
  std::string_view word = cur.token();
  if (word.empty()) return false;  // a key alone
  cmd cm = command_of(word);
  if (cm == C_NONE) return query_start(s, c, key, {}, body.rest(), false);

  // Info counts as a change here, so a read-only client is denied it along with the writing
  // commands.
  const bool change = cm != C_GET && cm != C_QUERY && cm != C_EXPLAIN;
  if (c->read_only && change) return send_error(s, key, KUR_ERROR_WS_ACCESS_DENIED);
  if (cm == C_INFO) return cmd_info(s, kur, key);

  std::string_view coll_tok = cur.token();
  if (coll_tok.empty()) return send_invalid(s, key, "Premature end of message");
  if (coll_tok.size() > 255) return false;
  const std::string coll(coll_tok);
  if (c->read_only && kur_anon_hidden_collection(coll.c_str())) return send_error(s, key, KUR_ERROR_WS_ACCESS_DENIED);

  if (cm == C_QUERY || cm == C_EXPLAIN) {
    std::string_view text = cur.rest();
    if (text.empty()) return send_invalid(s, key, "Premature end of message");
    return query_start(s, c, key, coll, text, cm == C_EXPLAIN);
  }
  if (cm == C_RMC) {
    zvrc rc = kelu_remove_collection(kur->db, coll.c_str());
    return rc ? send_error(s, key, rc) : rv_ws_write_text(s, key.c_str(), (int64_t)key.size());
  }
  // Holds a document id for get, set, del and patch, but an index mode for idx and rmi. For add it
  // stays 0, which makes cmd_put create a document.
  int64_t num = 0;
  if (cm != C_ADD) {
    std::string_view n = cur.token();
    if (n.empty()) return send_invalid(s, key, "Premature end of message");
    if (!kur_parse_id(n.data(), n.size(), &num)) return send_invalid(s, key, "Invalid document id specified");
  }
  switch (cm) {
    case C_GET:
      return cmd_get(s, c, key, coll.c_str(), num);
    case C_DEL: {
      zvrc rc = kelu_del(kur->db, coll.c_str(), num);
      return rc ? send_error(s, key, rc) : rv_ws_write_text_fmt(s, "%s\t%" PRId64, key.c_str(), num);
    }
    case C_SET:
    case C_ADD:
    case C_PATCH: {
      std::string_view json = cur.rest();
      if (json.empty()) return send_invalid(s, key, "Premature end of message");
      if (cm != C_PATCH) return cmd_put(s, kur, key, coll.c_str(), num, json);
      zvrc rc = kelu_patch(kur->db, coll.c_str(), std::string(json).c_str(), num);
      return rc ? send_error(s, key, rc) : rv_ws_write_text_fmt(s, "%s\t%" PRId64, key.c_str(), num);
    }
    case C_IDX:
    case C_RMI: {
      std::string_view path = cur.token();
      if (path.empty()) return send_invalid(s, key, "Premature end of message");
      // Checked before the cast to uint8_t, where 256 would turn into mode 0.
      if (num > 0xFF) return send_error(s, key, KELU_ERROR_INVALID_INDEX_MODE);
      const std::string ptr(path);
      zvrc rc = cm == C_IDX ? kelu_ensure_index(kur->db, coll.c_str(), ptr.c_str(), (uint8_t)num)
                            : kelu_remove_index(kur->db, coll.c_str(), ptr.c_str(), (uint8_t)num);
      return rc ? send_error(s, key, rc) : rv_ws_write_text(s, key.c_str(), (int64_t)key.size());
    }
    default:
      return false;
  }
}
