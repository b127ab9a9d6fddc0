// Private to the web framework's files (routes and dispatch, sessions, request data, static
// files, WebSocket endpoints): route records, the matcher and the request's private part.
#pragma once

#include <pthread.h>

#include <atomic>

#include "rv_wf.h"

struct zvre;

#define RV_WF_MAX_NESTED 127

struct rv_wf_route_rec {
  rv_wf_route pub;  // first: a record is usable as a spec and as a parent
  rv_wf_route_rec *parent_rec;
  rv_wf_route_rec *child;
  rv_wf_route_rec *next;
  const char *re_text;  // the pattern without its leading '^', or null
  zvre *re_prefix;      // anchored at the current position
  zvre *re_exact;       // anchored at both ends (group 1 is the whole match)
  uint32_t pattern_len;
  int32_t level;
};

struct rv_wf_match_entry {
  rv_wf_route_rec *route;
  const char *pos;  // where the route is tested
  int32_t len;      // > 0 consumed, -1 matched without consuming, 0 no match
  bool skip;        // its subtree is not to be walked
};

struct rv_wf_matcher {
  int32_t depth;
  rv_wf_match_entry stack[RV_WF_MAX_NESTED];
};

// A session value the request has read: one heap block with its key, the value a heap copy
// from the store (both freed when the key is written or the request ends).
struct rv_wf_sess_val {
  rv_wf_sess_val *next;
  const char *key;
  char *value;
};

struct rv_wf_req_private {
  rv_wf_matcher matcher;  // not zeroed: every entry is written as the walk reaches it
  struct zvpool *pool;
  pthread_mutex_t mtx;  // the session id and cache
  rv_wf_sess_val *sess_cache;  // a few values per request: a list beats a table
  char sid[33];
  char *boundary;
  size_t boundary_len;
  int stream_fd;
  char *stream_path;  // heap (zvp_tmp_create)
  size_t streamed;
  size_t spool_reserved;  // bytes counted against the process-wide spool cap
  size_t map_len;
  bool body_mapped;
  bool answered;  // a response head has been written
  bool sink_route;  // a RV_WF_BODY_SINK route matches: handlers run at the head
  bool sink_set;
  bool sink_done;   // on_end or on_abort has run
  int sink_result;  // a callback's result that stopped the multipart parser
  rv_wf_body_sink sink;
  rv_multipart *mp;  // heap, for multipart bodies going to the sink
  size_t path_len;
};

// Dispatch after the body step (rv_wf.cpp); false closes the connection.
bool rv_wf_request_dispatch(rv_wf_req *req);
// True when a route with a handler and that flag (RV_WF_STREAM_BODY, RV_WF_BODY_SINK) matches
// the request (rv_wf.cpp).
bool rv_wf_request_wants(rv_wf_req *req, uint32_t flag);

// A handler's result carried out: answered (a status; 0 as 500), already answered (1), or false
// to close (negative) (rv_wf.cpp).
bool rv_wf_result_answer(rv_wf_req *req, int result);
// Refuses a request the client got wrong with status and a plain-text reason; the connection
// closes after it, as the rest of the body is not read. False when the answer fails.
bool rv_wf_refuse(rv_wf_req *req, int status, const char *reason);

// Sessions (rv_wf_session.cpp).
void rv_wf_session_from_cookie(rv_wf_req *req);
void rv_wf_before_head(rv_http_request *http);
void rv_wf_session_release(rv_wf_req *req);
// Fills 32 characters of the 62-character alphabet from the kernel's random source. 70002.
[[nodiscard]] zvrc rv_wf_random_id(char out[32]);

// Request data (rv_wf_data.cpp).
[[nodiscard]] zvrc rv_wf_form_kind(rv_wf_req *req);
[[nodiscard]] zvrc rv_wf_form_parse(rv_wf_req *req, bool *out_valid);
bool rv_wf_on_request_chunk(rv_http_request *http, bool *again);
// Dispatch on a RV_WF_BODY_SINK route: the handlers, then the body to the sink they set (fed
// whole when it is in memory, else as it arrives). False closes the connection.
bool rv_wf_sink_dispatch(rv_wf_req *req);
void rv_wf_data_release(rv_wf_req *req);

void rv_wf_errors_init();
