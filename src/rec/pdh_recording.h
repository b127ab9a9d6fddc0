// The download of a room's composed recording: "/rec/<cid>" under the sign-in gate serves the
// file that post-processing named in the room document's "recf", from the room's recording
// directory, to users who joined that room session. Ranges, entity tags and conditional
// requests come from the web framework's file response.
// Threads: any poller pool thread; no state of its own.
#pragma once

#include "rv_wf.h"
#include "zvlog.h"

// Adds "/rec" (GET, HEAD) with the lower-case UUID route under parent (the gate). The web
// framework's codes.
[[nodiscard]] zvrc pdh_recording_routes_init(rv_wf_route *parent);

// GET/HEAD "/rec/<cid>": 400 without '/', 403 for strangers, unknown rooms and users who never
// joined it, 404 while there is no composed file, 500 (logged) for storage errors and a stored
// file name that is not a plain name; else the file response (video/webm).
int pdh_recording_handler(rv_wf_req *req, void *user_data);

// Whether name is a plain file name that may be joined to a directory: letters, digits, '.',
// '_' and '-', not starting with '.'.
bool pdh_recording_file_name_ok(const char *name);
