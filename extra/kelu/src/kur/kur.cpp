// The endpoint's life cycle and its REST side: start (address checks, web framework context,
// poller, HTTP server, loop thread), shutdown, the access token, and the document routes
// /{collection} and /{collection}/{id}, "POST /" (handed to kur_query.cpp) and "OPTIONS /".
// Document requests run on the endpoint poller's pool threads; they are short (one key).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "kur_int.h"
#include "zvpool.h"
#include "zvtp.h"
#include "zvxstr.h"

namespace {

// Runs a database's network endpoint from start to stop and answers its document requests.
// kur_start checks the address, then builds the routes, the query pool, the poller and the server,
// in that order; kur_shutdown ends the loop before anything it uses is freed. Each request passes
// http_handler, which parses the path, asks kur_access_check what the caller may do, and only then
// touches the database. Handlers share one result convention: 1 when the response was written
// here, -1 when writing it failed, otherwise a bare HTTP status for the caller. The KUR record is
// the shared state, while g_init guards a registration made once per process.
std::atomic<int> g_init{0};

const char k_methods_all[] = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
const char k_methods_read[] = "GET, HEAD, POST, OPTIONS";
// Browsers ask before they send the token header from another origin.
const char k_cors_headers[] = "X-Requested-With, Content-Type, Accept, Origin, Authorization, X-Access-Token";

// Every address the name resolves to is a loopback one.
bool is_loopback(const char *host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  // A name that does not resolve counts as not loopback, so kur_start then demands TLS and a token
  // for it.
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  bool all = true;
  for (addrinfo *a = res; a && all; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const uint32_t ip = ntohl(((sockaddr_in *)a->ai_addr)->sin_addr.s_addr);
      all = (ip >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const in6_addr *ip = &((sockaddr_in6 *)a->ai_addr)->sin6_addr;
      all = IN6_IS_ADDR_LOOPBACK(ip) || (IN6_IS_ADDR_V4MAPPED(ip) && ip->s6_addr[12] == 127);
    } else {
      all = false;
    }
  }
  freeaddrinfo(res);
  return all;
}

// Body of the loop thread: it stays in the poll call until kur_shutdown requests the poller's end,
// and kur_shutdown joins it before destroying the poller.
void *loop_main(void *arg) {
  KUR *kur = (KUR *)arg;
  rv_poller_poll(kur->poller);
  return nullptr;
}

int answer_rc(rv_wf_req *req, zvrc rc, int status) {
  const char *text = zvlog_explain(rc);
  return rv_http_response_write(req->http, status, "text/plain", text ? text : "unknown", -1) ? 1 : -1;
}

// The status for a failed storage call: 404 for a missing collection or document, 400 for a
// client's mistake, else 500 (logged).
int answer_storage_error(rv_wf_req *req, zvrc rc) {
  // Only the low 32 bits hold the error code being compared; the full rc is kept for the log and
  // the explanation.
  zvrc low = rc & 0xFFFFFFFFu;
  if (low == ZV_ERROR_NOT_EXISTS || low == ZVKV_ERROR_NOTFOUND) return 404;
  if (kur_is_client_error(rc)) return answer_rc(req, rc, 400);
  // Tested before the general case so that a full disk is answered with 507 and not reported as a
  // 500.
  if (zvrc_is_no_space(rc)) {
    return rv_http_response_write(req->http, 507, "text/plain", KUR_NO_SPACE_TEXT, -1) ? 1 : -1;
  }
  zvrc_report(rc);
  return answer_rc(req, rc, 500);
}

int answer_json(rv_wf_req *req, zvxstr *x) {
  return rv_http_response_write(req->http, 200, "application/json", zvxstr_data(x), (int64_t)zvxstr_length(x)) ? 1
                                                                                                                 : -1;
}

int doc_get(KUR *kur, rv_wf_req *req, const char *coll, int64_t id, bool read_only) {
  KUL *doc = nullptr;
  zvrc rc = kelu_get(kur->db, coll, id, &doc);
  if (rc) return answer_storage_error(req, rc);
  zvxstr *x = zvxstr_create();
  // From here each step runs only while rc is 0, so the first failure reaches the answer below and
  // both doc and x are still released on the way out.
  if (!x) rc = zvrc_alloc_error();
  if (!rc) rc = kur_doc_json(x, coll, doc, nullptr, read_only, KUL_PRINT_PRETTY);
  kul_destroy(&doc);
  // A HEAD request gets the same head (its length) without the body.
  int r = rc ? answer_storage_error(req, rc) : answer_json(req, x);
  zvxstr_destroy(x);
  return r;
}

int doc_put(KUR *kur, rv_wf_req *req, const char *coll, int64_t id, bool is_new) {
  KUL *doc = nullptr;
  zvrc rc = kul_from_json(&doc, req->body);
  // Any parse failure is blamed on the client, without going through answer_storage_error, because
  // nothing has been stored yet.
  if (rc) return answer_rc(req, rc, 400);  // not JSON of a document
  int64_t new_id = 0;
  rc = is_new ? kelu_put_new(kur->db, coll, doc, &new_id) : kelu_put(kur->db, coll, doc, id);
  kul_destroy(&doc);
  if (rc) return answer_storage_error(req, rc);
  if (!is_new) return 200;
  // The client cannot know the id chosen for a new document, so it is sent back as plain decimal
  // text; a put under a given id returns a bare 200.
  return rv_http_response_printf(req->http, 200, "text/plain", "%" PRId64, new_id) ? 1 : -1;
}

int db_meta(KUR *kur, rv_wf_req *req) {
  const char *allow = kur->opts->read_anon ? k_methods_read : k_methods_all;
  KUL *meta = nullptr;
  zvrc rc = kelu_get_meta(kur->db, &meta);
  // x stays null when reading the metadata failed, and the next line must not mistake that for an
  // allocation failure, hence its test of rc first.
  zvxstr *x = rc ? nullptr : zvxstr_create();
  if (!rc && !x) rc = zvrc_alloc_error();
  if (!rc) rc = kul_as_json(meta, kul_xstr_printer, x, KUL_PRINT_PRETTY);
  kul_destroy(&meta);
  rv_http_request *http = req->http;
  if (!rc) rc = rv_http_response_header_set(http, "allow", allow, -1);
  if (!rc && kur->opts->cors) {
    rc = rv_http_response_header_set(http, "access-control-allow-methods", allow, -1);
    if (!rc) rc = rv_http_response_header_set(http, "access-control-allow-headers", k_cors_headers, -1);
  }
  int r = rc ? answer_storage_error(req, rc) : answer_json(req, x);
  zvxstr_destroy(x);
  return r;
}

// A browser's preflight: answered for any path without the token, which it never carries.
int cors_preflight(KUR *kur, rv_wf_req *req) {
  const char *allow = kur->opts->read_anon ? k_methods_read : k_methods_all;
  rv_http_request *http = req->http;
  zvrc rc = rv_http_response_header_set(http, "access-control-allow-origin", "*", 1);
  if (!rc) rc = rv_http_response_header_set(http, "access-control-allow-methods", allow, -1);
  if (!rc) rc = rv_http_response_header_set(http, "access-control-allow-headers", k_cors_headers, -1);
  if (!rc) rc = rv_http_response_header_set(http, "allow", allow, -1);
  if (rc) return -1;
  return rv_http_response_write(http, 200, "", nullptr, 0) ? 1 : -1;
}

int http_handler(rv_wf_req *req, void *user_data) {
  KUR *kur = (KUR *)user_data;
  rv_http_request *http = req->http;
  const uint32_t method = req->flags & RV_WF_METHODS_ALL;
  // Only an OPTIONS request with access-control-request-method is a preflight. A plain OPTIONS
  // goes on through the access check and ends in db_meta.
  if (kur->opts->cors && method == RV_WF_OPTIONS &&
      rv_http_request_header_get(http, "access-control-request-method", -1).len) {
    return cors_preflight(kur, req);
  }
  const char *path = req->path ? req->path : "";
  // One leading slash is dropped, so "/users/42" becomes collection "users" and id 42, while "/"
  // leaves an empty path that stands for the whole database.
  if (*path == '/') path++;
  const size_t path_len = strlen(path);
  if (method == RV_WF_OPTIONS && path_len) return 400;
  const char *slash = strchr(path, '/');
  char coll[256];
  int64_t id = 0;
  if (slash) {
    const size_t clen = (size_t)(slash - path);
    // A POST never names an id, since the database picks it. The limit of 255 bytes leaves room in
    // coll for the terminator.
    if (method == RV_WF_POST || clen == 0 || clen > 255) return 400;
    // Everything after the first slash must be digits, so "users/42/x" is refused here rather than
    // read as 42.
    if (!kur_parse_id(slash + 1, strlen(slash + 1), &id)) return 400;
    memcpy(coll, path, clen);
    coll[clen] = 0;
  } else {
    // Without an id only POST and OPTIONS can go on; the other methods need a single document to
    // act on.
    if (method & (RV_WF_GET | RV_WF_HEAD | RV_WF_PUT | RV_WF_DELETE | RV_WF_PATCH)) return 400;
    if (path_len > 255) return 400;
    memcpy(coll, path, path_len + 1);
  }
  // A POST to the root counts as a read because it carries a query; whether that query changes
  // data is decided later by kur_query_allowed. A POST to a collection creates a document and is a
  // write.
  const bool is_read = method == RV_WF_GET || method == RV_WF_HEAD || (method == RV_WF_POST && !path_len);
  const kur_access access = kur_access_check(kur, http);
  // The two refusals have the values 401 and 403, so the access level itself serves as the HTTP
  // status.
  if (access != KUR_ACCESS_FULL && access != KUR_ACCESS_READ) return (int)access;
  const bool read_only = access == KUR_ACCESS_READ;
  // For a root POST coll is empty and passes this test; the collection named in the query text is
  // checked once it has been parsed.
  if (read_only && (!is_read || kur_anon_hidden_collection(coll))) return 403;
  if (kur->opts->cors && rv_http_response_header_set(http, "access-control-allow-origin", "*", 1)) return -1;
  // doc_put, the patch call and kur_http_query use the body without testing it, so a missing or
  // empty one has to stop here.
  if ((method & (RV_WF_PUT | RV_WF_POST | RV_WF_PATCH)) && (!req->body || !req->body_len)) return 400;

  if (slash) {
    switch (method) {
      case RV_WF_GET:
      case RV_WF_HEAD:
        return doc_get(kur, req, coll, id, read_only);
      case RV_WF_PUT:
        return doc_put(kur, req, coll, id, false);
      case RV_WF_DELETE: {
        zvrc rc = kelu_del(kur->db, coll, id);
        return rc ? answer_storage_error(req, rc) : 200;
      }
      case RV_WF_PATCH: {
        zvrc rc = kelu_patch(kur->db, coll, req->body, id);
        return rc ? answer_storage_error(req, rc) : 200;
      }
      default:
        return 400;
    }
  }
  // The same method means two things: with a collection in the path it stores a new document, on
  // the bare root it runs a query.
  if (method == RV_WF_POST) return path_len ? doc_put(kur, req, coll, 0, true) : kur_http_query(kur, req, read_only);
  if (method == RV_WF_OPTIONS) return db_meta(kur, req);
  return 400;
}

int root_handler(rv_wf_req *, void *) { return 400; }

void kur_free(KUR *kur) {
  // Null when kur_start failed before the pool was started. The pool is shut down before the
  // record is deleted, because its tasks update the counters in kur up to their end.
  if (kur->queries) {
    zvrc rc = zvtp_shutdown(&kur->queries, true);
    if (rc) zvrc_report(rc);
  }
  delete kur;
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------------

const char *kur_ecodefn(locale_t, uint32_t code) {
  // The list in kur.h expands to one case per error, so a new entry there is explained here too. A
  // code outside the list yields null.
  switch (code) {
#define KUR_X(c, name, text) \
  case c: return text;
    KUR_ERROR_LIST(KUR_X)
#undef KUR_X
  }
  return nullptr;
}

zvrc kur_init() {
  int expected = 0;
  // The exchange from 0 to 1 succeeds for a single caller, so starting several endpoints registers
  // the explainer once.
  if (!g_init.compare_exchange_strong(expected, 1)) return 0;
  return zvlog_add_explainer(kur_ecodefn);
}

kur_access kur_access_check(KUR *kur, rv_http_request *http) {
  const char *token = kur->opts->access_token;
  if (!token) return KUR_ACCESS_FULL;  // loopback only: kur_start saw to it
  const size_t tlen = strlen(token);
  rv_val given = rv_http_request_header_get(http, "x-access-token", -1);
  // An empty header value is treated as no token. A wrong token gets 403 even when anonymous
  // reading is on; it does not fall back to read-only access.
  if (given.len) {
    // Constant time over the token: no early exit on the first differing byte.
    unsigned diff = given.len != tlen;
    // The loop runs over the length of the real token, padding a shorter input with zeros. With
    // token "abc", an input of "abcd" matches in all three bytes but is still refused, because the
    // length difference already set diff to 1.
    for (size_t i = 0; i < tlen; ++i) diff |= (unsigned char)token[i] ^ (unsigned char)(i < given.len ? given.buf[i] : 0);
    return diff ? KUR_ACCESS_NONE_403 : KUR_ACCESS_FULL;
  }
  // Anonymous readers get a read-only session: its changes are refused with 403, not 401.
  return kur->opts->read_anon ? KUR_ACCESS_READ : KUR_ACCESS_NONE_401;
}

bool kur_anon_hidden_collection(const char *coll) {
  static const char *const hidden[] = {"sessions", "tickets", "acme"};
  for (const char *h : hidden) {
    if (!strcmp(coll, h)) return true;
  }
  return false;
}

void kur_anon_strip(const char *coll, KUL_NODE *node) {
  if (strcmp(coll, "users") != 0 || !node || node->type != KUL_TYPE_OBJECT) return;
  static const char *const fields[] = {"pwh", "salt"};
  KUL_NODE *n = node->child;
  while (n) {
    // The next sibling is taken first, since n may be unlinked from the list in the loop below.
    KUL_NODE *next = n->next;
    for (const char *f : fields) {
      // The key is compared by its stored length, so "salt" matches only itself and not a longer
      // key such as "salty".
      if (n->key && n->klidx == (int)strlen(f) && !memcmp(n->key, f, (size_t)n->klidx)) {
        kul_node_remove(node, n);
        break;
      }
    }
    n = next;
  }
}

zvrc kur_query_allowed(const QUL *q, bool read_only) {
  // Full access skips every check below; the rest applies to anonymous sessions, over HTTP and
  // WebSocket alike.
  if (!read_only) return 0;
  if (qul_has_apply(q) || qul_is_upsert(q) || qul_is_del(q)) return KUR_ERROR_WS_ACCESS_DENIED;
  const char *coll = qul_collection(q);
  // A filter on the hashes would tell them bit by bit: anonymous readers query no users.
  if (!coll || kur_anon_hidden_collection(coll) || !strcmp(coll, "users")) return KUR_ERROR_WS_ACCESS_DENIED;
  // A join could reach any collection.
  for (QUPX_PROJECTION *p = q->ctx ? q->ctx->projection : nullptr; p; p = p->next) {
    if (p->flags & QUPX_PROJ_JOINS) return KUR_ERROR_WS_ACCESS_DENIED;
  }
  return 0;
}

bool kur_is_client_error(zvrc rc) {
  // The upper half of an rc may hold more than the code, so it is cut off before the comparison.
  const uint32_t c = (uint32_t)(rc & 0xFFFFFFFFu);
  switch (c) {
    case KELU_ERROR_INVALID_COLLECTION_NAME:
    case KELU_ERROR_INVALID_INDEX_MODE:
    case KELU_ERROR_MISMATCHED_INDEX_UNIQUENESS_MODE:
    case KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED:
    case KELU_ERROR_PATCH_JSON_NOT_OBJECT:
    case ZV_ERROR_INVALID_ARGS:
      return true;
    default:
      break;
  }
  if (c >= 87001 && c <= 87009) return true;  // the query text
  return c >= KUL_ERROR_PARSE_JSON && c <= KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;  // JSON, pointer, patch
}

bool kur_parse_id(const char *s, size_t len, int64_t *out) {
  // Length counts leading zeros: "007" is read as 7, but twenty digits are refused whatever their
  // value.
  if (!len || len > 19) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (uint64_t)(s[i] - '0');  // 19 digits never wrap 64 bits
  }
  // Nineteen digits can still exceed the signed range: 9999999999999999999 fits in 64 unsigned
  // bits but is above 9223372036854775807 and is refused. Zero is refused too, as ids start at 1.
  if (v < 1 || v > (uint64_t)INT64_MAX) return false;
  *out = (int64_t)v;
  return true;
}

zvrc kur_doc_json(zvxstr *out, const char *coll, const KUL *raw, const KUL_NODE *node, bool read_only,
                  unsigned flags) {
  // Only anonymous reads of "users" need a changed document; all others are printed straight from
  // the tree or the stored form, without a copy.
  if (!read_only || strcmp(coll, "users") != 0) {
    return node ? kul_node_as_json(node, kul_xstr_printer, out, flags) : kul_as_json(raw, kul_xstr_printer, out, flags);
  }
  zvpool *pool = zvpool_create(0);
  if (!pool) return zvrc_alloc_error();
  KUL_NODE *copy = nullptr;
  // Fields are removed from a private copy in a temporary pool, so the caller's document keeps
  // them. The pool owns the copy and is destroyed only after printing.
  zvrc rc = node ? kul_node_clone(node, &copy, pool) : kul_to_node(raw, &copy, true, pool);
  if (!rc) {
    kur_anon_strip(coll, copy);
    rc = kul_node_as_json(copy, kul_xstr_printer, out, flags);
  }
  zvpool_destroy(pool);
  return rc;
}

// ---- Life cycle -----------------------------------------------------------------------------------

zvrc kur_start(KELU *db, const KELU_HTTP *opts, KUR **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  // A disabled endpoint is a success with *out null, tested before db so that no database is
  // needed in that case.
  if (!opts || !opts->enabled) return 0;
  if (!db) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = kur_init();
  if (rc) return rc;
  const char *bind = opts->bind && *opts->bind ? opts->bind : "localhost";
  const int port = opts->port > 0 ? opts->port : 9292;
  // Both the key and the certificates must be present; one without the other counts as no TLS,
  // which is refused on an address that is not loopback.
  const bool tls = opts->ssl_private_key && *opts->ssl_private_key && opts->ssl_certs && *opts->ssl_certs;
  if (opts->access_token && !*opts->access_token) {
    ZVL_ERROR(ZV_ERROR_NOT_ALLOWED, "Database endpoint: the access token is empty");
    return ZV_ERROR_NOT_ALLOWED;
  }
  // This check is what allows kur_access_check to grant full access when no token is set: without
  // a token, only a loopback address gets past it.
  if (!is_loopback(bind)) {
    if (!tls) {
      ZVL_ERROR(ZV_ERROR_NOT_ALLOWED,
                "Database endpoint: %s is not a loopback address and the endpoint has no TLS; bind it to "
                "127.0.0.1 or localhost",
                bind);
      return ZV_ERROR_NOT_ALLOWED;
    }
    if (!opts->access_token) {
      ZVL_ERROR(ZV_ERROR_NOT_ALLOWED, "Database endpoint: an access token is required on %s", bind);
      return ZV_ERROR_NOT_ALLOWED;
    }
  }

  KUR *kur = new (std::nothrow) KUR();
  if (!kur) return zvrc_alloc_error();
  kur->opts = opts;
  kur->db = db;
  kur->port = port;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // One processor is left free, with a floor of two threads: 8 processors give 7 threads and 3 for
  // events, 2 give 2 and 1. A failed sysconf returns -1 and also ends at the floor.
  const int threads = cpus - 1 > 2 ? (int)(cpus - 1) : 2;
  const int events = threads / 2 > 1 ? threads / 2 : 1;

  rv_wf_route root{};
  root.handler = root_handler;
  root.tag = "kur";
  rc = rv_wf_create(&root, &kur->wf);
  if (!rc) {
    kur->wf->root->user_data = kur;
    rv_ws_handler_spec ws{};
    ws.on_message_op = kur_ws_on_message;
    ws.on_http = kur_ws_on_connect;
    ws.on_session_init = kur_ws_on_session_init;
    ws.on_session_dispose = kur_ws_on_session_dispose;
    ws.user_data = kur;
    ws.max_message_size = opts->max_body_size;
    // What a query keeps for its reader, and one more result: the reader's hold, not the
    // session's own bound, decides when a reader that is behind is dropped.
    ws.max_queued_size = opts->reader_buffer_size + opts->max_body_size + 65536;
    rv_wf_route wr{kur->wf, nullptr, "/", RV_WF_GET, nullptr, nullptr, nullptr, "kur_ws"};
    if (!rv_ws_server_route_attach(&wr, &ws)) rc = zvrc_alloc_error();
    if (!rc) rc = rv_wf_route_add(&wr, nullptr);
  }
  if (!rc) {
    // The prefix flag sends every path below "/" to http_handler, which splits it into collection
    // and id itself.
    rv_wf_route hr{kur->wf, nullptr, "/", RV_WF_METHODS_ALL | RV_WF_MATCH_PREFIX, http_handler, nullptr, kur, "kur_http"};
    rc = rv_wf_route_add(&hr, nullptr);
  }
  // The query pool has at least 4 threads even where the poller has 2, and at most 1024 queries
  // wait in its queue; beyond that kur_http_query answers 503.
  if (!rc) rc = zvtp_start("kur-q-", threads > 4 ? threads : 4, 1024, &kur->queries);
  if (!rc) rc = rv_poller_create(threads, events, &kur->poller);
  if (!rc) {
    rv_wf_server_spec ss{};
    ss.poller = kur->poller;
    ss.listen = bind;
    ss.port = port;
    size_t max = opts->max_body_size ? opts->max_body_size : 67108864;
    // The buffer gets 65536 bytes on top of the largest body, capped at what an int32_t can hold.
    // With no limit set this is 67108864 + 65536 = 67174400.
    ss.request_buf_max_size = max + 65536 < (size_t)INT32_MAX ? (int32_t)(max + 65536) : INT32_MAX;
    ss.request_file_max_size = -1;  // bodies are read whole, up to the limit
    if (tls) {
      ss.ssl.private_key = opts->ssl_private_key;
      ss.ssl.private_key_len = -1;
      ss.ssl.private_key_in_buffer = true;
      ss.ssl.certs = opts->ssl_certs;
      ss.ssl.certs_len = -1;
      ss.ssl.certs_in_buffer = true;
    }
    rc = rv_wf_server_create(&ss, kur->wf);
    if (rc) {
      rv_wf_destroy(kur->wf);
    }
    // Cleared on success and on failure: the server now owns the context, or it was destroyed just
    // above. Either way the cleanup below must not free it a second time.
    kur->wf = nullptr;  // from here on it goes with the server
  }
  if (rc) {
    // A poller exists only once server creation has been tried, so the context is no longer ours
    // then. Without a poller the failure came earlier and the context still has to be destroyed
    // here.
    if (kur->poller) rv_poller_destroy(&kur->poller);
    else rv_wf_destroy(kur->wf);
    kur_free(kur);
    return rc;
  }
  // The caller gets no handle in this mode, so everything is torn down here when the loop ends, in
  // the same order as in kur_shutdown.
  if (opts->blocking) {
    rv_poller_poll(kur->poller);
    rv_poller_destroy(&kur->poller);
    kur_free(kur);
    return 0;
  }
  int err = pthread_create(&kur->thread, nullptr, loop_main, kur);
  if (err) {
    rv_poller_destroy(&kur->poller);
    kur_free(kur);
    // pthread_create returns its error number and does not set errno, so err is passed on
    // explicitly.
    return zvrc_with_errno(ZV_ERROR_ERRNO, err);
  }
  pthread_setname_np(kur->thread, "kur-loop");
  kur->has_thread = true;
  *out = kur;
  return 0;
}

void kur_shutdown(KUR *kur) {
  if (!kur) return;
  rv_poller_shutdown_request(kur->poller);
  // A thread cannot join itself, so the join is skipped on the loop thread. Otherwise the loop
  // must have ended before its poller is destroyed.
  if (kur->has_thread && !pthread_equal(kur->thread, pthread_self())) pthread_join(kur->thread, nullptr);
  // Disposing the connections marks their queries gone; the pool then drains quickly.
  rv_poller_destroy(&kur->poller);
  kur_free(kur);
}

void kur_stats_get(KUR *kur, kur_stats *out) {
  *out = {};
  if (!kur) return;
  // Each counter is read on its own while queries go on, so the figures need not belong to one
  // exact moment.
  out->queue_peak = kur->queue_peak.load();
  out->queries_started = kur->started.load();
  out->queries_cancelled = kur->cancelled.load();
  out->queries_running = kur->running.load();
}

// This is the port chosen at start, 9292 when the options give none or a negative one; 0 comes
// back only for a null endpoint.
int kur_port(KUR *kur) { return kur ? kur->port : 0; }
