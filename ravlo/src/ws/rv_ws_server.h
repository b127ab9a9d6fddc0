// WebSocket endpoints (RFC 6455, version 13) on web framework routes: the route's handler checks
// the upgrade and answers 101; once that answer is written the connection's events go to the
// wslay frame engine over the connection's adapter (plain or TLS). Received messages (empty ones
// included) are queued and delivered outside the session lock; text and binary messages may be
// sent from any thread.
// States: upgrade answered -> handed over -> closing (a close frame queued; 5 idle seconds to get
// it out) -> closed -> disposed (on_session_dispose) -> freed (last reference dropped).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "rv_wf.h"

struct rv_ws_sess;

// The kind of a data message (its frame opcode).
enum rv_ws_opcode : uint8_t {
  RV_WS_OP_TEXT = 1,
  RV_WS_OP_BINARY = 2,
};

struct rv_ws_handler_spec {
  // A text or binary message (NUL-terminated copy, length without it, possibly 0); false closes
  // the session with 1008. Null: messages are dropped. Not called when on_message_op is set.
  bool (*on_message)(rv_ws_sess *sess, const char *msg, size_t len);
  void *user_data;
  // Before the upgrade (the request's "origin" header is there to check, rv_ws_origin); a
  // non-zero result is the route handler's result and no upgrade happens.
  int (*on_http)(rv_wf_req *req, rv_ws_handler_spec *spec);
  // Once the connection is handed over; false closes it with 1000.
  bool (*on_session_init)(rv_ws_sess *sess);
  void (*on_session_dispose)(rv_ws_sess *sess);  // once, when the connection ends
  void (*on_handler_dispose)(rv_wf_ctx *ctx, void *user_data);
  uint64_t max_message_size;  // 0: 1 MiB; larger messages are answered with 1009
  uint64_t max_queued_size;   // 0: 16 MiB of unsent frames; past it the session is closed
  const char *protocols;      // comma-separated subprotocols to accept; null: the first offered
  // As on_message, with the message's kind; used instead of on_message when set.
  bool (*on_message_op)(rv_ws_sess *sess, rv_ws_opcode opcode, const char *msg, size_t len);
};

struct rv_ws_sess_private;

struct rv_ws_sess {
  rv_wf_req *req;  // the upgrade request: valid until on_session_dispose returns
  rv_ws_handler_spec *spec;
  rv_http_request *http;
  rv_ws_sess_private *priv;
};

// Makes route_spec a WebSocket endpoint with a heap copy of handler_spec (freed with the route).
// Null when either is null or memory runs out.
rv_wf_route *rv_ws_server_route_attach(rv_wf_route *route_spec, const rv_ws_handler_spec *handler_spec);

// The "origin" header of the upgrade request.
rv_val rv_ws_origin(rv_wf_req *req);

// Queues a text message (len < 0: strlen; 0: an empty message) from any thread; true when
// queued. False for a null session or text, a closed session, or when the unsent frames would
// pass max_queued_size (the session is then closed).
bool rv_ws_write_text(rv_ws_sess *sess, const char *text, int64_t len);
// Queues a binary message of len bytes (data may be null when len is 0); as rv_ws_write_text.
bool rv_ws_write_binary(rv_ws_sess *sess, const void *data, size_t len);
// Bytes of messages queued and not yet written (0 once the session is closed). Writers on other
// threads use it to hold back instead of passing max_queued_size.
uint64_t rv_ws_queued_size(rv_ws_sess *sess);
bool rv_ws_write_text_fmt(rv_ws_sess *sess, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool rv_ws_write_text_va(rv_ws_sess *sess, const char *fmt, va_list va) __attribute__((format(printf, 2, 0)));

// References for threads that keep a session pointer past on_session_dispose's reach: take one
// while the session is known to be alive (e.g. under the registry lock that on_session_dispose
// also takes), write, then drop it. The memory goes with the last reference.
void rv_ws_sess_ref(rv_ws_sess *sess);
void rv_ws_sess_unref(rv_ws_sess *sess);

// Keep-alive for callers that look after idle peers: rv_ws_ping queues a ping frame (any thread;
// false when the session is closing or closed); rv_ws_idle_ms is the time since the peer last
// sent any bytes (a pong included); rv_ws_drop ends the connection without a closing handshake
// (a dead peer would never take one). Each needs the session alive (see rv_ws_sess_ref).
bool rv_ws_ping(rv_ws_sess *sess);
int64_t rv_ws_idle_ms(rv_ws_sess *sess);
// What the peer did that idle time does not show: true when bytes it sent wait unread on the
// socket (the session's thread was busy); *out_acked, the bytes of ours it has acknowledged so
// far, and *out_unacked, those sent and not yet acknowledged (0 where the socket does not tell).
bool rv_ws_peer_progress(rv_ws_sess *sess, uint64_t *out_acked, uint64_t *out_unacked);
void rv_ws_drop(rv_ws_sess *sess);
// Closes the session with code from any thread, as a false on_message does: the close frame
// follows the frames queued before it. Needs the session alive (see rv_ws_sess_ref).
void rv_ws_close(rv_ws_sess *sess, uint16_t code);
