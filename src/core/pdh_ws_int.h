// What the signalling channel's two files share: the channel's state (the session registry, the
// command table, the command pool) and the session steps each calls in the other. pdh_ws.cpp
// holds the framing, tickets, registry and session records; pdh_ws_cmd.cpp the commands, their
// queues and the pool. Private to these two files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/pdh_ws.h"
#include "zvlog.h"

struct zvtp;

struct pdh_ws_state {
  std::shared_mutex reg_mtx;
  std::unordered_map<uint64_t, pdh_ws_sess *> by_id;
  std::unordered_map<std::string_view, pdh_ws_sess *> by_uuid;  // views of the records' uuids
  std::mutex cmd_mtx;
  std::unordered_map<std::string, pdh_ws_handler *> commands;
  std::shared_mutex pool_mtx;  // shared to queue, unique to start and stop
  zvtp *pool = nullptr;        // started at the first command
  bool pool_stopped = false;   // by pdh_ws_commands_stop: nothing starts it again
};

// The channel's state, made at the first call; lives until the process ends (connections
// closed late in the shutdown still unregister). Null when memory ran out.
pdh_ws_state *pdh_ws_state_get();

// pdh_ws_init at the first call (from a connection or a registration), 0 after.
[[nodiscard]] zvrc pdh_ws_init_first();

// Drops one hold of s; the last frees the record with whatever it still holds.
void pdh_ws_session_release(pdh_ws_sess *s);

// Runs the close hooks (taken from s under its mutex) and frees them. Hooks take their own
// locks (a room's, the media registry's): call with none held.
void pdh_ws_hooks_run(pdh_ws_sess *s, pdh_ws_close_hook *hooks);

// Frees a list of queued commands.
void pdh_ws_queued_free(pdh_ws_queued *q);

// Queues the message behind the session's commands, starting its drain task when none runs
// (a plain "ping" is answered at once). False when the session stopped taking commands (a
// failed one closes it).
bool pdh_ws_enqueue(pdh_ws_sess *s, const char *msg, size_t len);

// The channel's own "ping": an empty reply on its hook.
[[nodiscard]] zvrc pdh_ws_ping_handler(pdh_ws_cmd_ctx *ctx, void *);
