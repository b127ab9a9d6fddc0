// HTTP/1.1 server on the event poller: listening, accepting (plain or TLS adapter per connection),
// reading and tokenising requests, keep-alive, time-outs, 400 answers, and the responses (whole,
// chunked, streamed). Handlers run on the poller's pool, one thread at a time per connection;
// the server mutex guards only its reference count, TLS material and date cache.
// Connection states: new -> reading -> handling -> writing -> new (keep-alive) | closed.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>

#include "rv_http_parse.h"
#include "rv_poller.h"
#include "rv_poller_adapter.h"
#include "rv_val.h"
#include "zvlog.h"

struct zvpool;
struct rv_http_request;
struct rv_brssl_material;

// A body piece is ready (request) or the last piece is written (response). False closes the
// connection; *again = true asks the server to continue at once.
typedef bool (*rv_http_on_chunk)(rv_http_request *req, bool *again);

struct rv_http_server_ssl_spec {
  const char *certs;        // a file name, or PEM/DER data when certs_in_buffer
  const char *private_key;  // a file name, or PEM/DER data when private_key_in_buffer
  int64_t certs_len;        // < 0: the text's length; 0 is refused (both names null: no TLS)
  int64_t private_key_len;
  bool private_key_in_buffer;
  bool certs_in_buffer;
};

// Public part of the server record (filled once the socket is bound).
struct rv_http_server {
  const char *listen;
  void *user_data;
  int32_t fd;
  int32_t port;
};

// The most a request's buffer grows past its head while a body with a length is streamed: the
// body goes on in pieces of at most this.
#define RV_HTTP_STREAM_PIECE_MAX (256u * 1024u)

struct rv_http_server_spec {
  bool (*request_handler)(rv_http_request *req);  // required
  rv_poller *poller;                               // required
  const char *listen;                              // null: "localhost"
  void *user_data;
  void (*on_server_dispose)(const rv_http_server *server);
  rv_http_server_ssl_spec ssl;
  int32_t port;                           // 0: 8443 with TLS, else 8080
  int32_t listen_backlog;                 // <= 0: 64
  int32_t request_buf_max_size;           // <= 0xFFFFF: 0x800000
  int32_t request_buf_size;               // <= 1022: 1023
  int32_t request_timeout_keepalive_sec;  // 0: 120
  int32_t request_timeout_sec;            // 0: 20
  int32_t request_token_max_len;          // <= 8190: 8191
  int32_t request_max_headers_count;      // <= 0: 127
  // The strict-transport-security value every answer on TLS carries, the server's own
  // refusals included (null: none is added; a handler's own header is kept). Borrowed.
  const char *tls_sts;
  int64_t request_chunk_max;              // a larger chunk size is refused with 413 at once; <= 0: request_buf_max_size
  // Open connections allowed per peer address (<= 0: no cap); beyond it a new one is closed at
  // once. conn_uncapped (may be null) exempts addresses, such as a proxy's.
  int32_t conns_per_address_max;
  bool (*conn_uncapped)(const char *peer_ip, void *user_data);
};

struct rv_http_header;

// One per connection, reused for each request on it, in the connection's pool.
struct rv_http_request {
  // Public: the application reads and writes these.
  void *user_data;    // cleared at every request start
  uint64_t user_slot;
  pthread_mutex_t mtx;  // recursive; never taken by the server
  uint64_t user_flags;  // cleared at every request start
  void *server_user_data;
  const char *session_cookie_params;
  void (*on_request_dispose)(rv_http_request *req);
  void (*on_response_headers_write)(rv_http_request *req);
  bool (*on_response_completed)(rv_http_request *req);
  rv_poller_adapter *poller_adapter;
  int32_t session_cookie_max_age_sec;
  rv_http_on_chunk on_chunk;

  // Private to the server.
  zvpool *pool;
  rv_poller_adapter_on_event on_event_override;
  struct rv_http_server_impl *server;
  rv_http_token *tokens;
  uint32_t tokens_cap;
  uint32_t tokens_num;
  char *buf;
  uint32_t buf_cap;
  bool buf_keep;  // bytes of a pipelined request wait in buf
  bool buf_reuse; // buf stays allocated (empty) for the next request
  bool nul_set;   // the body's terminator replaced nul_saved at nul_at
  char nul_saved;
  uint32_t nul_at;
  uint64_t io_count;
  rv_http_parser parser;
  rv_http_header *headers;
  zvpool *headers_pool;
  const char *body;
  int64_t body_len;
  void (*body_free)(void *);
  int32_t status;
  char *out;
  void (*out_free)(void *);
  size_t out_len;
  size_t out_written;
  struct sockaddr_storage peer;
  char peer_ip[46];
  void *wf;
  void (*wf_dispose)(rv_http_request *req);
  void (*wf_before_head)(rv_http_request *req);
  void *ws;
  int32_t fd;
  uint8_t state;
  uint8_t flags;
  bool in_event;        // atomic_ref: the connection's event is running
  bool write_deferred;  // atomic_ref: output queued from another thread during the event
  bool force_close;
  bool is_head;
  bool head_checked;  // the head's checks (version, host, expectation) have run
  bool expect_100;    // a 100-continue expectation not answered yet
  bool discard;       // the rest of the body is read and dropped before the next request
  uint8_t interim_left;  // bytes of the interim "100 Continue" still to write
  uint32_t discarded;
  bool secure;
  bool nodelay_due;  // TCP with Nagle still on
  bool wrote;        // something was written on the connection
  bool gathering;    // on_chunk runs before the chunks waiting are written
  bool read_short;   // the last read gave less than asked, and no read since found "again"
  int64_t head_deadline;
  int64_t timeout_set;  // the slot's idle time-out as last set
  // Answers finished on another thread (rv_http_request_hold / rv_http_request_resume).
  pthread_mutex_t hold_mtx;  // holds, gone, resume_fn and resume_arg
  int32_t holds;
  bool gone;        // the connection has been disposed; the record waits for the last hold
  bool counted;     // the peer address counts toward conns_per_address_max
  bool (*resume_fn)(rv_http_request *req, void *arg);
  void *resume_arg;
};

enum : uint8_t {
  RV_HTTP_CONN_KEEP = 1,
  RV_HTTP_CONN_STREAMED = 2,
  RV_HTTP_CONN_CLOSE = 4,
  RV_HTTP_CONN_AUTO = 8,
  RV_HTTP_CONN_CHUNKED_OUT = 16,
  RV_HTTP_CONN_STREAMED_OUT = 32,
  RV_HTTP_CONN_UPGRADE = 64,
  RV_HTTP_CONN_HAS_LENGTH = 128,
};

// ---- Server ----

// Creates the server and registers its listening socket (*out_fd, when given: -1 first, then the
// socket). 70017 without handler or poller; 70013; 70000 unresolvable address; 70001 bind, listen
// or non-blocking failure; codes of rv_poller_add.
[[nodiscard]] zvrc rv_http_server_create(const rv_http_server_spec *spec, int *out_fd);

// Replaces the TLS material of the server listening on fd (decoded once here); connections
// accepted afterwards use it. False when the poller has no such server or the material is unreadable.
bool rv_http_server_ssl_set(rv_poller *poller, int fd, const rv_http_server_ssl_spec *ssl);

// ---- Request accessors (valid until the response is ended; values point into the read buffer) ----

rv_val rv_http_request_method(rv_http_request *req);
rv_val rv_http_request_target(rv_http_request *req);
rv_val rv_http_request_body(rv_http_request *req);  // a non-empty in-memory body is NUL-terminated
// Value of the first header whose name equals name ignoring ASCII case (name_len < 0: text length).
rv_val rv_http_request_header_get(rv_http_request *req, const char *name, int64_t name_len);
// Iterates the headers; *iter starts at 0. False when exhausted.
bool rv_http_request_headers_iterate(rv_http_request *req, rv_val *out_name, rv_val *out_value, int *iter);
bool rv_http_request_target_is(rv_http_request *req, const char *text, int64_t len);
bool rv_http_request_is_secure(rv_http_request *req);
const char *rv_http_request_remote_ip(rv_http_request *req);
bool rv_http_request_is_streamed(rv_http_request *req);
// Stores on_chunk and reads the next body piece now, in the caller's thread. The first call
// answers a pending "Expect: 100-continue" (a handler that answers without it gets its final
// status out at once, and the connection closes after it).
void rv_http_request_chunk_next(rv_http_request *req, rv_http_on_chunk on_chunk);
// The current body piece inside on_chunk (length 0: the body has ended).
rv_val rv_http_request_chunk_get(rv_http_request *req);

// Answering later from another thread. In the handler, before handing the request over, call
// rv_http_request_hold and leave the request unanswered (the wf handler returns RV_WF_PROCESSED).
// The other thread then calls rv_http_request_resume exactly once: fn(req, arg) runs on the
// connection's event thread as a handler would (it answers; false closes the connection), or
// fn(nullptr, arg) runs, on any thread, when the connection has ended meanwhile (arg is to be
// freed). The record lives until the resume even if the connection ends first.
typedef bool (*rv_http_resume_fn)(rv_http_request *req, void *arg);
void rv_http_request_hold(rv_http_request *req);
void rv_http_request_resume(rv_http_request *req, rv_http_resume_fn fn, void *arg);
// Ends a hold in the handler itself when the hand-over failed (the handler then answers).
void rv_http_request_unhold(rv_http_request *req);

void rv_http_request_wf_set(rv_http_request *req, void *data, void (*on_dispose)(rv_http_request *),
                            void (*before_head)(rv_http_request *));
void *rv_http_request_wf(rv_http_request *req);
void rv_http_request_ws_set(rv_http_request *req, void *data);
void *rv_http_request_ws(rv_http_request *req);
// From the next event on, every readiness of the connection goes to handler(adapter, req, events).
void rv_http_request_on_event_set(rv_http_request *req, rv_poller_adapter_on_event handler);

// ---- Responses ----

int rv_http_response_code_get(rv_http_request *req);
// 70017 for a code above 599 (or negative); 0 sets 200.
[[nodiscard]] zvrc rv_http_response_code_set(rv_http_request *req, int code);
// Adds a header (name lower-cased; value_len < 0: text length). 70017 when the name or the value
// holds CR, LF or NUL, or the name is empty; 70013.
[[nodiscard]] zvrc rv_http_response_header_add(rv_http_request *req, const char *name, const char *value,
                                               int64_t value_len);
// Replaces the value of an existing header of that name (keeping its place), else adds it.
[[nodiscard]] zvrc rv_http_response_header_set(rv_http_request *req, const char *name, const char *value,
                                               int64_t value_len);
[[nodiscard]] zvrc rv_http_response_header_i64_set(rv_http_request *req, const char *name, int64_t value);
// 70000 when formatting fails.
[[nodiscard]] zvrc rv_http_response_header_printf(rv_http_request *req, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] zvrc rv_http_response_header_printf_va(rv_http_request *req, const char *name, const char *fmt,
                                                     va_list va) __attribute__((format(printf, 3, 0)));
rv_val rv_http_response_header_get(rv_http_request *req, const char *name);

// Stores the body (body_free may be null: the caller keeps it alive until the response ends).
// A null body or zero length releases the current one.
void rv_http_response_body_set(rv_http_request *req, const char *body, int64_t body_len, void (*body_free)(void *));
void rv_http_response_body_clear(rv_http_request *req);

// Writes head and body and starts sending. 70013; the head writer's codes.
[[nodiscard]] zvrc rv_http_response_end(rv_http_request *req);
// One-call answer (content_type null: "text/plain"; "": no content-type). Failures are logged.
bool rv_http_response_write(rv_http_request *req, int status, const char *content_type, const char *body,
                            int64_t body_len);
// Answer with the reason phrase as a text body (304: head only). A body the handler left unread
// is read and dropped after the answer when at most 64 KiB remain; a longer one closes.
bool rv_http_response_write_code(rv_http_request *req, int status);
bool rv_http_response_printf(rv_http_request *req, int status, const char *content_type, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool rv_http_response_printf_va(rv_http_request *req, int status, const char *content_type, const char *fmt,
                                va_list va) __attribute__((format(printf, 4, 0)));

// Sends one chunk (the head first); on_chunk is called once it is written, and also before that
// while less than 16 KiB wait, so that small chunks leave in one write (what on_chunk sends then
// joins them; with nothing sent it is called again once they are written). It runs on the
// connection's thread: a producer that waits for data arms the connection instead of writing
// from another thread. Pass the callback's again flag when calling from inside on_chunk. 70013.
[[nodiscard]] zvrc rv_http_response_chunk_write(rv_http_request *req, const char *data, int64_t data_len,
                                                rv_http_on_chunk on_chunk, bool *again);
// Sends the last chunk with the headers set since as trailers (the head too when no chunk went).
[[nodiscard]] zvrc rv_http_response_chunk_end(rv_http_request *req);

// Streamed body without chunking: without a content-length header the connection closes at the end.
[[nodiscard]] zvrc rv_http_response_stream_start(rv_http_request *req, rv_http_on_chunk on_chunk);
// Sends data without copying (data_free releases it once written); a null on_chunk ends the body.
void rv_http_response_stream_write(rv_http_request *req, const char *data, int64_t data_len,
                                   void (*data_free)(void *), rv_http_on_chunk on_chunk, bool *again);
void rv_http_response_stream_end(rv_http_request *req);

// Mode: 8 automatic (default), 1 keep the connection, 0 close it after the response.
void rv_http_connection_set(rv_http_request *req, uint8_t mode);
void rv_http_connection_auto(rv_http_request *req);
void rv_http_connection_set_upgrade(rv_http_request *req);
bool rv_http_connection_is_upgrade(rv_http_request *req);

// The reason phrase of a status ("" when none).
const char *rv_http_status_text(int status);
