// Web framework over the HTTP server: a context with a tree of routes (literal path prefixes or
// regular expressions, method flags, handlers), a request record per HTTP request (decoded path,
// method, query, form and multipart values, body, captures, session), depth-first dispatch,
// cookies and pluggable sessions, and static files with entity tags and byte ranges.
// Routes are built before the server starts and read-only afterwards; requests are handled on
// the poller's pool threads, one thread at a time per request. Lock order: a request's mutex,
// then the session store's.
#pragma once

#include <locale.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "rv_http_server.h"
#include "rv_val.h"
#include "zvlog.h"

#define RV_WF_GET 0x01u
#define RV_WF_PUT 0x02u
#define RV_WF_POST 0x04u
#define RV_WF_DELETE 0x08u
#define RV_WF_HEAD 0x10u
#define RV_WF_OPTIONS 0x20u
#define RV_WF_PATCH 0x40u
#define RV_WF_METHODS_ALL 0x7Fu
#define RV_WF_MATCH_PREFIX 0x100u   // route: the pattern may match a prefix of the rest
#define RV_WF_FORM_MULTIPART 0x200u  // request: multipart/form-data body
#define RV_WF_FORM_URLENCODED 0x400u  // request: application/x-www-form-urlencoded body
#define RV_WF_STREAM_BODY 0x800u     // route: accepts large or chunked bodies (spooled to a file)
#define RV_WF_BODY_SINK 0x1000u      // route: its handlers run at the head and take the body as it arrives

// Handler results; 2..599 answer with that status, other negatives close the connection.
#define RV_WF_NOT_PROCESSED 0
#define RV_WF_PROCESSED 1
#define RV_WF_SKIP_CHILDREN (-2)

#define WF_ERROR_LIST(X)                                                                              \
  X(275001, WF_ERROR_INVALID_FORM_DATA, "Invalid (unparseable) form data (WF_ERROR_INVALID_FORM_DATA)") \
  X(275002, WF_ERROR_PARENT_ROUTER_FROM_DIFFERENT_CONTEXT,                                            \
    "Parent router from different context (WF_ERROR_PARENT_ROUTER_FROM_DIFFERENT_CONTEXT)")           \
  X(275003, WF_ERROR_REGEXP_INVALID, "Invalid regular expression (WF_ERROR_REGEXP_INVALID)")          \
  X(275004, WF_ERROR_UNSUPPORTED_HTTP_METHOD, "Unsupported HTTP method (WF_ERROR_UNSUPPORTED_HTTP_METHOD)") \
  X(275005, WF_ERROR_MAX_NESTED_ROUTES,                                                               \
    "Reached the maximum number of nested routes: 127 (WF_ERROR_MAX_NESTED_ROUTES)")                  \
  X(275006, WF_ERROR_CURL_API, "CUrl API call error (WF_ERROR_CURL_API)")

enum wf_error : uint32_t {
#define WF_X(code, name, text) name = code,
  WF_ERROR_LIST(WF_X)
#undef WF_X
};

// The module's explainer (registered by the first rv_wf_create).
const char *rv_wf_ecodefn(locale_t locale, uint32_t code);

struct rv_wf_ctx;
struct rv_wf_req;

typedef int (*rv_wf_handler)(rv_wf_req *req, void *user_data);
typedef void (*rv_wf_handler_dispose)(rv_wf_ctx *ctx, void *user_data);

// A route spec; the record returned by rv_wf_route_add begins with a copy of it.
struct rv_wf_route {
  rv_wf_ctx *ctx;       // may be null when parent is given
  rv_wf_route *parent;  // a record from rv_wf_route_add or ctx->root; null: the root
  const char *pattern;  // null/empty: matches without consuming; "^...": regular expression
  uint32_t flags;       // method bits (none: GET), RV_WF_MATCH_PREFIX, RV_WF_STREAM_BODY
  rv_wf_handler handler;
  rv_wf_handler_dispose handler_dispose;  // once, when the route is disposed
  void *user_data;
  const char *tag;  // shown by the route dump
};

// The pluggable session store; every operation gets the context's copy as its first argument.
struct rv_wf_session_store {
  char *(*get)(rv_wf_session_store *store, const char *sid, const char *key);  // heap copy or null
  zvrc (*put)(rv_wf_session_store *store, const char *sid, const char *key, const char *value);
  void (*del)(rv_wf_session_store *store, const char *sid, const char *key);
  void (*clear)(rv_wf_session_store *store, const char *sid);
  void (*dispose)(rv_wf_session_store *store);
  void *user_data;
  // Optional: whether the store holds the session. When set, a cookie naming an unknown session
  // is ignored (the client gets a fresh id on the first put instead of choosing one).
  bool (*exists)(rv_wf_session_store *store, const char *sid);
};

struct rv_wf_ctx {
  rv_wf_route *root;
  rv_wf_session_store sess_store;
  rv_poller *poller;
  struct zvpool *pool;
  int32_t server_fd;              // -1 until a server listens
  int32_t request_file_max_size;  // streamed bodies: the limit in bytes, negative: refused
  // Sees each server-error status (500 and up) a handler returns before it is answered with
  // its bare text: returns the status to answer, or RV_WF_PROCESSED when it answered itself.
  // None: the status is answered as it is.
  int (*status_filter)(rv_wf_req *req, int status);
  uint32_t route_flags;  // every flag that some route has (rv_wf_route_add)
};

struct rv_wf_server_spec {
  rv_poller *poller;
  rv_http_server_ssl_spec ssl;
  rv_wf_session_store session_store;  // all null: the in-memory store
  const char *listen;
  int32_t port;
  int32_t listen_backlog;
  int32_t request_buf_max_size;
  int32_t request_buf_size;
  int32_t request_file_max_size;  // 0: 50 MiB; negative forbids streamed bodies
  int32_t request_max_headers_count;
  int32_t request_timeout_keepalive_sec;
  int32_t request_timeout_sec;
  int32_t request_token_max_len;
  int32_t conns_per_address_max;  // see rv_http_server_spec
  const char *tls_sts;            // see rv_http_server_spec
  bool (*conn_uncapped)(const char *peer_ip, void *user_data);  // user_data: the context
};

struct rv_wf_route_match {
  const char *input;  // where the route's match began
  const char *sp;     // capture group start
  const char *ep;     // end (exclusive)
  rv_wf_route *route;
  rv_wf_route_match *next;
};

struct rv_wf_req_private;

struct rv_wf_req {
  rv_wf_ctx *ctx;
  rv_http_request *http;
  char *path;                  // decoded, NUL-terminated
  const char *path_unmatched;  // not yet consumed by the matched routes
  const char *path_matched;    // where the route under test began to match
  char *body;
  size_t body_len;
  rv_wf_route_match *first_match;
  rv_wf_route_match *last_match;
  rv_wf_route *route;  // the route whose handler runs
  rv_pairs query_params;
  rv_pairs form_params;
  uint32_t flags;  // method flag | RV_WF_FORM_*
  rv_wf_req_private *priv;
};

// ---- Contexts and routes ----

// Creates a context whose root route comes from root_spec (null: tag "root"); the root's handler
// is the fallback for requests no other route takes. 70017 null out; 70013.
[[nodiscard]] zvrc rv_wf_create(const rv_wf_route *root_spec, rv_wf_ctx **out);
// Adds a route (out may be null). 70017 null spec or no context; 275002 parent of another
// context; 275005 parent deeper than 124 levels; 275003 bad expression; 70013. A parent that
// gets a child becomes a prefix route.
[[nodiscard]] zvrc rv_wf_route_add(const rv_wf_route *spec, rv_wf_route **out);
// Starts the HTTP server for the context (its socket in ctx->server_fd). 70017 for a partial
// session store; the HTTP server's codes. On failure the context stays with the caller.
[[nodiscard]] zvrc rv_wf_server_create(const rv_wf_server_spec *spec, rv_wf_ctx *ctx);
// Disposes the context, or with a running server removes its listener (the context goes with the
// server's last connection). Null is ignored.
void rv_wf_destroy(rv_wf_ctx *ctx);
rv_poller *rv_wf_poller(rv_wf_ctx *ctx);
int rv_wf_server_fd(rv_wf_ctx *ctx);

// Capture groups of the running route's regular expression (sp to ep), or null.
rv_wf_route_match *rv_wf_request_match_first(rv_wf_req *req);
rv_wf_route_match *rv_wf_request_match_last(rv_wf_req *req);

// Writes the route's subtree, one line per route, depth first.
void rv_wf_route_print(rv_wf_route *route, FILE *out);

// ---- Cookies and sessions ----

struct rv_wf_cookie_opts {
  const char *path;
  const char *domain;
  const char *extra;    // appended as is
  int32_t max_age_sec;  // negative: expire now; 0: no Max-Age
  bool httponly;
  bool secure;  // also set on TLS connections
};

// Adds a "set-cookie" header. 70017 when the name, value or an attribute holds CR, LF, ';' or a
// control byte (the name also '=' or a blank, the value also '"', ',' or '\'); 70013.
[[nodiscard]] zvrc rv_wf_cookie_add(rv_wf_req *req, const char *name, const char *value, rv_wf_cookie_opts opts);

// The request's session id, or null.
const char *rv_wf_session_id(rv_wf_req *req);
// Sets the session id: exactly 32 characters of [a-zA-Z0-9], else 70017. Clears the cache.
[[nodiscard]] zvrc rv_wf_session_id_set(rv_wf_req *req, const char *sid);
// Gives the session a fresh id, moving nothing: the old session is cleared in the store first
// (call before writing the values that belong to the new one). 70002 when random bytes fail.
[[nodiscard]] zvrc rv_wf_session_id_renew(rv_wf_req *req);
// A value of the session (owned by the request: valid until the key is put or deleted through
// this request, the id changes, or the request ends), or null.
const char *rv_wf_session_get(rv_wf_req *req, const char *key);
// Stores a value (null deletes); makes a session id when there is none. The store's codes;
// 70002 when random bytes fail.
[[nodiscard]] zvrc rv_wf_session_put(rv_wf_req *req, const char *key, const char *value);
[[nodiscard]] zvrc rv_wf_session_printf(rv_wf_req *req, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] zvrc rv_wf_session_printf_va(rv_wf_req *req, const char *key, const char *fmt, va_list va)
    __attribute__((format(printf, 3, 0)));
void rv_wf_session_del(rv_wf_req *req, const char *key);
// Removes the whole session; no session cookie is sent afterwards.
void rv_wf_session_clear(rv_wf_req *req);

// The in-memory store: at most max_sessions sessions (0: 100000), each dropped after idle_sec
// seconds without use (0: 86400). 70013.
[[nodiscard]] zvrc rv_wf_session_store_memory_init(rv_wf_session_store *store);
[[nodiscard]] zvrc rv_wf_session_store_memory_init_limits(rv_wf_session_store *store, uint32_t max_sessions,
                                                          uint32_t idle_sec);

// ---- Request data ----

// Parses "name=value&..." in place (URL-decoded, NUL-terminated) into list; text[length] must be
// writable (it becomes the last terminator). 70013.
[[nodiscard]] zvrc rv_wf_params_parse(struct zvpool *pool, rv_pairs *list, char *text, size_t length);
// The item named param of the request header's parameter list, or all zero.
rv_http_header_param *rv_wf_header_param_find(rv_http_header_param *out, rv_wf_req *req, const char *header,
                                              const char *param);

// ---- Bodies as they arrive ----

// One part's head of a multipart body; the texts are valid during the call only.
struct rv_wf_part {
  const char *name;
  size_t name_len;
  const char *filename;  // null when the part has none
  size_t filename_len;
  const char *ctype;  // null when the part has none
  size_t ctype_len;
};

// Push parser of multipart/form-data bodies: fed pieces of any size, it reports each part's head
// and then its data in pieces, holding no more than one part's header block (RV_MULTIPART_HEAD_MAX)
// and never a byte of data: a delimiter that a piece cuts off is kept as a count of its bytes.
#define RV_MULTIPART_HEAD_MAX 8192
struct rv_multipart {
  // Each returns 0 to go on; any other code stops the parse and is returned by the feed.
  zvrc (*on_part)(void *user, const rv_wf_part *part);
  zvrc (*on_data)(void *user, const char *data, size_t len);
  void *user;
  // The parser's own state (rv_multipart_init).
  char delim[76];  // CRLF "--" boundary
  size_t delim_len;
  size_t matched;  // delimiter bytes seen; in the head and data states, from delim[0]
  char tail[2];    // what follows a whole delimiter
  size_t tail_len;
  int state;
  size_t head_len;
  char head[RV_MULTIPART_HEAD_MAX];
  struct zvpool *pool;  // the current head's unquoted values
  const char *why;      // once malformed (or finished early): what is wrong, for the client
};
// Starts a parse with a boundary of 1 to 70 bytes (copied). 70017; 70013.
[[nodiscard]] zvrc rv_multipart_init(rv_multipart *mp, const char *boundary, size_t boundary_len);
// Feeds the next piece. 275001 when the body is malformed (then for every later call too), a
// callback's code as it returned it.
[[nodiscard]] zvrc rv_multipart_feed(rv_multipart *mp, const char *data, size_t len);
// The body has ended: 0 after the closing delimiter, else 275001.
[[nodiscard]] zvrc rv_multipart_finish(rv_multipart *mp);
void rv_multipart_dispose(rv_multipart *mp);

// What a RV_WF_BODY_SINK route's handler hands the body to. Each callback returns 0 to go on or
// a handler result (a status to answer, -1 to close), which ends the request.
struct rv_wf_body_sink {
  int (*on_part)(rv_wf_req *req, const rv_wf_part *part);  // multipart bodies only
  int (*on_data)(rv_wf_req *req, const char *data, size_t len);
  int (*on_end)(rv_wf_req *req);     // the whole body arrived: answers as a handler does
  void (*on_abort)(rv_wf_req *req);  // it will not (malformed, a callback's result, the connection ended)
  void *user_data;
};
// From the handler of a RV_WF_BODY_SINK route, before the body is read: the body goes to sink
// (copied) as it arrives, and the handler returns RV_WF_PROCESSED without answering. Exactly one of
// on_end and on_abort follows. 70017 when the request is not on such a route or a sink is set; 70013.
[[nodiscard]] zvrc rv_wf_body_sink_set(rv_wf_req *req, const rv_wf_body_sink *sink);
// The user_data of the request's sink, or null.
void *rv_wf_body_sink_data(rv_wf_req *req);
// The body's declared length, or -1 when it is chunked.
int64_t rv_wf_body_length(rv_wf_req *req);

// ---- Static files ----

// Answers with the file (HEAD: the same head without the body): 0 when it is not a readable
// regular file, 1 when the response started, 304 (412 for other methods) when If-None-Match
// holds the quoted entity tag, a weak one or "*", 416 for the dispatcher, -1 on failures.
// Content type null/empty: application/octet-stream.
int rv_wf_file_serve(rv_wf_req *req, const char *content_type, const char *path);
// The same for a file the caller opened for reading (for callers that check where it lies);
// takes fd, closed in every case.
int rv_wf_file_serve_fd(rv_wf_req *req, const char *content_type, int fd);
// Makes spec a directory route over dir (no trailing '/'): the rest of the path names the file.
// The route serves HEAD wherever it serves GET (GET when no method is set).
// Null when spec or dir is null or empty, or out of memory.
rv_wf_route *rv_wf_route_dir_attach(rv_wf_route *spec, const char *dir);
