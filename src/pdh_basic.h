// The handlers every request of the main context meets and the origin check of WebSocket
// upgrades (see pdh_basic.cpp). No state; poller threads.
#pragma once

#include "rv_wf.h"
#include "zvlog.h"

// Runs first for every request of the main context: attached-record disposal, the session
// cookie's age and attributes, the per-request user cache, the configured extra headers, and
// the frame rules (X-Frame-Options DENY, frame-ancestors 'none'), and the cross-site check (a
// state-changing request whose Origin, or else Referer, names another scheme or host than the
// request's own and the configured domain's is answered 403).
int pdh_basic_handler(rv_wf_req *req, void *user_data);
// Runs when no route answered: 302 to "/login.html" after a 401/403, else 404.
int pdh_root_handler(rv_wf_req *req, void *user_data);
// Whether the request's Origin (else its Referer) names another site than the one it was sent
// to (scheme and host, a trusted proxy's forwarded ones counting) and than [main] domain (or
// the domain of -n); "null" and other schemes count as foreign; false when it carries neither.
bool pdh_request_foreign_origin(rv_wf_req *req);
// A WebSocket upgrade's check (a handler spec's on_http): 0 to let it through, 403 (logged as
// "<what> upgrade from a foreign origin refused") when a page of another site asks for it.
int pdh_upgrade_origin_check(rv_wf_req *req, const char *what);
