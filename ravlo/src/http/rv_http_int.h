// Private to the HTTP server's files: the server record and the steps shared by the connection
// half (rv_http_server.cpp) and the response half (rv_http_response.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <string>
#include <unordered_map>

#include "rv_http_server.h"

struct zvxstr;

struct rv_http_server_impl {
  rv_http_server pub;  // first: on_server_dispose gets &pub
  uint32_t magic;
  rv_http_server_spec spec;  // defaults applied
  char *certs;               // NUL-terminated copies of the TLS material texts
  char *private_key;
  rv_brssl_material *material;  // decoded once per configuration
  int32_t listen_fd;
  int32_t backoff_fd;  // timer that re-enables accepting after running out of descriptors
  char backoff_tag;    // its slot's user data (the listener's is the server itself)
  int32_t refs;
  pthread_mutex_t mtx;  // refs, TLS material, conns_by_address
  zvpool *pool;
  bool tls;
  std::unordered_map<std::string, int32_t> *conns_by_address;  // when capped
};

enum : uint8_t {
  RV_HTTP_ST_NEW = 0,
  RV_HTTP_ST_READING = 1,
  RV_HTTP_ST_WRITING = 2,
  RV_HTTP_ST_HANDLING = 3,
  RV_HTTP_ST_CLOSING = 4,
};

// The state and the in-event flag are the hand-off point between the connection's event and a
// thread that answers a request later: each side stores its own, then reads the other's
// (sequentially consistent), so one of them always arms the connection.
inline uint8_t rv_http_state(rv_http_request *req) {
  return std::atomic_ref<uint8_t>(req->state).load();
}
inline void rv_http_state_set(rv_http_request *req, uint8_t st) {
  std::atomic_ref<uint8_t>(req->state).store(st);
}
// True on the thread that runs the connection's event right now.
bool rv_http_in_event_thread(const rv_http_request *req);
// After output was queued: writes at once inside the connection's event, else has the poller
// run the event (which writes).
void rv_http_write_or_defer(rv_http_request *req);

// Asks for the connection to be closed: from inside its event the handler answers -1, from
// elsewhere a writable event is armed so that the handler runs and does so.
void rv_http_conn_close(rv_http_request *req);
// Pushes queued output; on completion continues with on_chunk, the hand-over, keep-alive or close.
void rv_http_write(rv_http_request *req);
// Ends the current request (hooks, read buffer unless a pipelined request waits, tokens, response).
void rv_http_request_reset(rv_http_request *req, bool disposing);
// Gives the read buffer up at the end of a response; bytes of a following request are kept.
void rv_http_request_buf_release(rv_http_request *req);
// Resets the response state (headers, body, status) after its bytes were built.
void rv_http_response_state_reset(rv_http_request *req);
void rv_http_set_timeout(rv_http_request *req, int64_t secs);
// Turns Nagle off on a TCP connection where it is still on (once per connection).
void rv_http_nodelay(rv_http_request *req);
// Writes what is left of the interim "100 Continue"; false while bytes remain (the caller arms
// for writing) or when the connection was closed.
bool rv_http_interim_flush(rv_http_request *req);
// Answers a request the server refuses itself (malformed, too large, unsupported) and closes
// the connection after the answer.
void rv_http_answer_error(rv_http_request *req, int status);

// The most body bytes read and dropped to keep a connection whose handler answered without
// reading the request body; a longer body closes the connection instead.
constexpr uint64_t RV_HTTP_DISCARD_MAX = 64 * 1024;
// Below this many unwritten bytes of a chunked answer its producer is asked for the next chunk
// before they are written.
constexpr size_t RV_HTTP_GATHER_MAX = 16 * 1024;
