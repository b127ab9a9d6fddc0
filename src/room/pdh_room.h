// "/room/info": the summary of one room session for its members (and administrators): its
// name, what happened in it, its chat, its recording and the asking user's other sessions of
// the room, read from the room documents. Nothing is built for anybody else: 403.
// Threads: poller pool threads; storage queries only.
#pragma once

#include "rv_wf.h"
#include "zvlog.h"

// Adds "/room/info" (GET) under parent (the gate's route).
[[nodiscard]] zvrc pdh_room_routes_init(rv_wf_route *parent);
// GET "/room/info?ref=<room uuid or session cid>": 400 without a valid ref, 404 for an unknown
// room, 403 for a user who is neither a member nor an administrator, 500 without a user or when
// storage fails.
int pdh_room_info_handler(rv_wf_req *req, void *user_data);
