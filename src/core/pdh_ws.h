// The signalling channel: one-time tickets ("/ws/ticket"), the WebSocket endpoint
// ("/ws/channel"), the table of command handlers and the registry of authenticated sessions by
// id and uuid, through which other modules send to browsers.
// Wire: the first message is a 36-byte ticket, answered "{}"; then each text message is a JSON
// object {"cmd": word, "hook"?: text, ...}; replies echo "hook"; events carry no hook. Every
// command with a hook is answered: an unknown word with "error.unknown_command", one without a
// usable "cmd" with "error.invalid_input" before the close.
// Threads: messages arrive on poller pool threads; the ticket is checked there, and every later
// command runs on the channel's own pool ("pdws-", [ws] command_threads), one at a time per
// connection in arrival order, so that no poller thread waits for what a command waits for.
// Lock order: the registry lock, then a session's mutex, then its connection's request mutex
// or WebSocket mutex; never the reverse. Nothing here runs a storage query, a callback or a close hook under the registry or
// command-table lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/pd_settings.h"
#include "core/pdh_conns.h"
#include "core/ravlo_extra.h"
#include "kul_json.h"
#include "zvlog.h"

struct pdh_ws_sess;

// The channel's settings ([ws]); their defaults are the key table's (pdh_ws.cpp).
struct pdh_ws_conf {
  int32_t idle_timeout_sec;
  int32_t command_threads;  // threads that run signalling commands
};
// The channel's record.
const pdh_ws_conf *pdh_ws_conf_get();
// The key table of [ws] over the channel's record.
extern const pd_settings_section pdh_ws_conf_section;

// Close hooks get this event value when the connection closes.
#define PDH_WS_EVENT_CLOSE 1

struct pdh_ws_close_hook {
  void (*fn)(int event, pdh_ws_sess *sess, void *user_data);
  void *user_data;
  pdh_ws_close_hook *next;
};

struct pdh_ws_queued;

// The user session of one connection, attached to it as its record of kind RVX_KIND_WS_SESS.
// id, uuid, user_id, perms and guest_room do not change once the session is registered. The
// record outlives its connection while a command of it runs: it is freed by its last holder.
struct pdh_ws_sess {
  rvx_data head;
  rv_ws_sess *ws;  // null once the connection is disposed (under mtx); commands must not use it
  pthread_mutex_t mtx;             // the fields below it marked so
  pdh_ws_close_hook *close_hooks;  // under mtx
  pdh_ws_queued *queue_head, *queue_tail;  // commands waiting for the running one (under mtx)
  uint32_t queued;                 // their number (under mtx)
  uint64_t queued_bytes;           // their size (under mtx)
  uint32_t refs;                   // the connection's, and one while a drain is queued or runs (under mtx)
  bool draining;                   // a task runs this session's commands (under mtx)
  bool closed;                     // the connection closed: no command starts any more (under mtx)
  bool hooks_pending;              // the close hooks are the drain task's to run (under mtx)
  bool failed;                     // a command failed: the connection is ending (under mtx)
  bool refusing;                   // a full queue's refusal was logged since it last took one (under mtx)
  uint64_t id;                     // from a process-wide counter: never reused
  char uuid[37];
  int64_t user_id;       // the signed-in user at authentication
  uint64_t perms;        // PDH_PERM_* at authentication
  char guest_room[37];   // a guest's room at authentication; "" for others
  char addr[46];         // the client's address at the upgrade (the proxy's client behind one)
  bool authenticated;    // touched only by the connection's own message handler
  bool registered;       // under the registry write lock
  int64_t pinged_at;     // keep-alive task only: when the unanswered ping went out (coarse ms)
  uint64_t ping_acked;    // keep-alive task only: bytes of ours the peer had acknowledged at the last look
  uint64_t ping_reach;    // ... and what it will have acknowledged once it has the ping
  pdh_conn conn;         // listed by user and HTTP session while authenticated
};

// What a command handler gets (on a thread of the command pool); valid during the call only. data is the whole message tree in
// pool; anything a handler allocates in pool lives until the message has been handled.
struct pdh_ws_cmd_ctx {
  pdh_ws_sess *session;
  const char *command;
  const char *hook;  // null without a string "hook"
  KUL_NODE *data;
  zvpool *pool;
  bool replied;  // a reply went out through pdh_ws_reply during the call
};

// 0 passes on to the next handler of the chain; any other code stops it and closes the
// connection (after an "error.unspecified" reply when there is a hook and none was sent). A
// handler that fails on the user's behalf replies with an error and returns 0.
typedef zvrc (*pdh_ws_handler_fn)(pdh_ws_cmd_ctx *ctx, void *user_data);

struct pdh_ws_handler {
  pdh_ws_handler_fn fn;
  const char *label;  // static text, kept by pointer
  void *user_data;
  void (*dispose)(void *user_data);  // may be null
  std::atomic<pdh_ws_handler *> next;  // chains are only appended to
};

// One-time set-up of the registries and the command table, with "ping"; 0 when done already.
// A failed attempt can be repeated.
[[nodiscard]] zvrc pdh_ws_init();
// Marks the module uninitialised; frees nothing, so connections closed later still unregister.
void pdh_ws_dispose();

// Runs the commands already queued, then stops the command pool: commands that arrive later
// are refused (answered "error.unspecified"). For the shutdown, once the poller takes no new
// connections and before the media layer goes. 0 when no pool ran.
[[nodiscard]] zvrc pdh_ws_commands_stop();

// Adds "/ws" with "/ticket" and "/channel" (tag "ws") under parent (the gate's route).
[[nodiscard]] zvrc pdh_ws_routes_init(rv_wf_route *parent);

// Appends a handler to the word's chain (creating it). 70017 without word, label or fn; 70013,
// after which dispose(user_data) has run. Initialises the module on first use.
[[nodiscard]] zvrc pdh_ws_handler_register(const char *word, const char *label, pdh_ws_handler_fn fn,
                                           void *user_data, void (*dispose)(void *user_data));

// Registry walks and lookups call fn under the registry read lock: fn may send to sessions and
// read their fields, and must not run storage queries, wait, or call back into the registry's
// writers. foreach stops when fn returns false.
void pdh_ws_sessions_foreach(bool (*fn)(pdh_ws_sess *sess, void *arg), void *arg);
void pdh_ws_session_with(uint64_t id, void (*fn)(pdh_ws_sess *sess, void *user_data), void *user_data);
void pdh_ws_session_with_uuid(const char *uuid, void (*fn)(pdh_ws_sess *sess, void *user_data), void *user_data);

// One text frame to a registered session (len < 0: NUL-terminated); nothing for an unknown one.
void pdh_ws_send(uint64_t id, const char *text, int64_t len);
void pdh_ws_send_uuid(const char *uuid, const char *text, int64_t len);
// One text frame to every session registered at the call and still registered at its send.
void pdh_ws_broadcast(const char *text, int64_t len);
// One text frame to each session whose user ever joined the room (its "joined" events).
// 70013; 0 for a room that does not exist.
[[nodiscard]] zvrc pdh_ws_send_room_joiners(int64_t room_id, const char *text, int64_t len);

// Replies to the sender: tree null means {}; an object gets the request's "hook" (replacing any
// "hook" it holds). Sent even without a hook. 70013, printing codes.
[[nodiscard]] zvrc pdh_ws_reply(pdh_ws_cmd_ctx *ctx, KUL_NODE *tree);
// Without a hook these send nothing and return 0. With error set the reply is {"error": error}.
[[nodiscard]] zvrc pdh_ws_reply_result(pdh_ws_cmd_ctx *ctx, KUL_NODE *tree, const char *error);
// Whether a handler may log a line about its command now: what one session's commands make the
// log say is bounded (core/pd_log_limit.h); false: the line is counted instead.
bool pdh_ws_cmd_log_pass(const pdh_ws_cmd_ctx *ctx);
[[nodiscard]] zvrc pdh_ws_reply_error(pdh_ws_cmd_ctx *ctx, const char *error);
// {"error": error, "reason": the text of code} (no "reason" for a code without text).
[[nodiscard]] zvrc pdh_ws_reply_error_code(pdh_ws_cmd_ctx *ctx, const char *error, zvrc code);
// The reason a reply may show for rc, into buf (always terminated): the code's registered
// static text without its constant's name, "Unsupported codec (RCT_ERROR_UNSUPPORTED_CODEC)"
// giving "unsupported codec". Never run-time data (paths, names, the worker's words). Its
// length; 0 for a code without text.
size_t pdh_ws_error_reason(zvrc rc, char *buf, size_t size);

// Appends a close hook unless fn is already in the list (then the first user data stays). 70013.
// Hooks run in order of addition, once, without any lock of this module: when the connection
// closes, or, if a command of the session runs then, as soon as that command returns (never
// while it runs). A hook added by a command running at or after the close still runs.
[[nodiscard]] zvrc pdh_ws_session_close_hook_add(pdh_ws_sess *sess,
                                                 void (*fn)(int event, pdh_ws_sess *sess, void *user_data),
                                                 void *user_data);

// The records attached to the session's connection (see rvx_data_*). Once the connection is
// gone: find gives null, set closes and disposes d at once, remove does nothing.
rvx_data *pdh_ws_session_data_find(pdh_ws_sess *sess, int32_t kind);
void pdh_ws_session_data_set(pdh_ws_sess *sess, rvx_data *d);
void pdh_ws_session_data_remove(pdh_ws_sess *sess, int32_t kind);

// The rights a session holds were read at authentication: ending its HTTP session or the
// user's sign-in closes it through pdh_conns.

// Number of registered sessions (tests, benchmarks).
size_t pdh_ws_sessions_count();
