// The signed-in user's room history ("rooms" in the user's document, newest first, each room
// uuid once, at most [room] max_history_rooms entries): a room is added when the user joins
// it (the media layer's join event) and removed by the command "history_rooms_remove".
// Every change of a history is one read-modify-write under this module's mutex, so joins,
// removals and renames never lose each other's changes. Also "/users/init".
// Threads: the join handler runs on "wrc_stw", the command on the signalling channel's
// command pool ("pdws-").
#pragma once

#include <cstdint>

#include "rv_wf.h"
#include "zvlog.h"

// Subscribes the join handler. 0 when done already.
[[nodiscard]] zvrc pdh_ws_user_init();
void pdh_ws_user_dispose();

struct pdh_ws_cmd_ctx;
// The handler of "history_rooms_remove" {room}, in the room wing's command table.
[[nodiscard]] zvrc pdh_ws_user_history_rooms_remove(pdh_ws_cmd_ctx *ctx, void *user_data);

// Puts {uuid, cid, ts, name} at the front of the user's history, removing an older entry of
// the same uuid and cutting the list to max_history_rooms. Nothing for an unknown user.
[[nodiscard]] zvrc pdh_ws_user_history_add(int64_t user_id, const char *uuid, const char *cid, int64_t ts,
                                           const char *name);
// Removes every entry of the room uuid. Nothing for an unknown user or list.
[[nodiscard]] zvrc pdh_ws_user_history_remove(int64_t user_id, const char *uuid);
// Sets the name of the first entry with that cid when it differs.
[[nodiscard]] zvrc pdh_ws_user_history_rename(int64_t user_id, const char *cid, const char *name);

// Adds "/init" (GET) under parent ("/users").
[[nodiscard]] zvrc pdh_users_routes_init(rv_wf_route *parent);
// The current user: {"name", "perms", "rooms", "system"}; 401 when the session has no user.
int pdh_users_init_handler(rv_wf_req *req, void *user_data);
