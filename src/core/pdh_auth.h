// The sign-in gate of the main web context and the request permission helpers. The gate
// ("auth", all methods) answers "/status", the login page and its form (users by name and
// password, guests by a room link; the password check runs on the hashing pool and the answer
// follows when it is done), signs out on a POST of "/logout", and lets signed-in requests
// through to the routes below it. Identity lives in the HTTP session
// ("__user__", "__userid__", "__perms__", and "__room__" for guests); rights are read from the
// user document on every request, so removing or demoting a user takes effect at once.
// Failed sign-ins are limited per client address and per name and address; "/status" probes
// per address; guest accounts created per address and per room.
// Threads: any pool thread; each request has its own cache (the request's user slot and flags).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rv_wf.h"
#include "zvlog.h"

// Request permission flags (rv_http_request.user_flags).
#define PDH_PERM_USER 0x1u
#define PDH_PERM_ADMIN 0x2u
#define PDH_PERM_LOADED 0x4u
#define PDH_PERM_GUEST 0x8u

// Within the window: failed sign-ins (wrong passwords, guest links to no live room) allowed per
// client address, and failed sign-ins of one name from one address; beyond them the answer is
// 429. Failures of a name from everywhere never refuse it: past PDH_AUTH_NAME_FAILS each
// further check of that name waits longer (up to 8 s).
#define PDH_AUTH_ADDR_FAILS 30
#define PDH_AUTH_NAME_ADDR_FAILS 10
#define PDH_AUTH_NAME_FAILS 10
#define PDH_AUTH_WINDOW_SEC 600
// Guest accounts a room link may create within the window, from one client address and for one
// room; guests from an address the room's owner is in the room from (a meeting behind the
// owner's own NAT) have the bound [main] guests_per_owner_address instead, and the room's
// bound leaves them alone. Past a bound the answer is 429. Every bound is checked and counted
// in one step, so parallel attempts cannot pass it.
#define PDH_GUEST_ADDR_CREATIONS 50
#define PDH_GUEST_ROOM_CREATIONS 200
#define PDH_GUEST_WINDOW_SEC 600
// "/status" probes allowed per client address within their window.
#define PDH_STATUS_PROBES 120
#define PDH_STATUS_WINDOW_SEC 60
// The login page's policy: its own files only, never inside a frame, forms only back here.
#define PDH_LOGIN_CSP                                                                                       \
  "default-src 'self'; script-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; " \
  "form-action 'self'; frame-ancestors 'none'"

// Adds "auth" (all methods, no pattern, pdh_auth_handler) under parent; *out is the route the
// protected routes hang from. The web framework's codes.
[[nodiscard]] zvrc pdh_auth_routes_init(rv_wf_route *parent, rv_wf_route **out);
int pdh_auth_handler(rv_wf_req *req, void *user_data);

// The signed-in user's document id (0 when not signed in), cached for the request.
int64_t pdh_request_user_id(rv_wf_req *req);
// The session's "__user__" (owned by the request), or null.
const char *pdh_request_user(rv_wf_req *req);
// True when the request's user is signed in and its flags are loaded (loads them once per
// request from the session and the current user document).
bool pdh_request_perms_load(rv_wf_req *req);
// Clears the cached user id and flags and loads them again.
bool pdh_request_perms_reset(rv_wf_req *req);
// Whether the user holds the permission, or any of a comma-separated list ("admin", "user",
// "guest", or another name of the user document's "perms").
bool pdh_request_has_perm(rv_wf_req *req, const char *perm);
// The room uuid a guest is bound to (owned by the request), or null for users and strangers.
const char *pdh_request_guest_room(rv_wf_req *req);
// Whether the request may enter the room: signed-in users any, guests only their own.
bool pdh_request_room_allowed(rv_wf_req *req, const char *room_uuid);
// Whether the request may create rooms: users and administrators, never guests.
bool pdh_request_can_create_room(rv_wf_req *req);
// Whether the account exists and is not removed (false too when it cannot be read).
bool pdh_user_active(int64_t user_id);
// Whether the user joined the room with that cid ("joins" record "<user id>:<cid>"); *out_owner
// (may be null) from its "o".
bool pdh_room_member_check(const char *cid, int64_t user_id, bool *out_owner);

// ---- Live rooms, provided by the room layer ----

enum : int {
  PDH_ROOM_NONE = 0,    // no live room with that uuid
  PDH_ROOM_OPEN = 1,    // live and not closed
  PDH_ROOM_CLOSED = 2,  // live but closed
};
// Looks a live room up by uuid; for an open room *out_name may receive a heap copy of its
// name (free()). Must not call back into this module.
typedef int (*pdh_room_live_lookup_fn)(const char *uuid, char **out_name);
// Installs the lookup (null: every room counts as not live). Any thread.
void pdh_room_live_lookup_set(pdh_room_live_lookup_fn fn);
int pdh_room_live_lookup(const char *uuid, char **out_name);
// Whether the owner of the live room is a member of it over a channel opened from the client
// address addr. Must not call back into this module.
typedef bool (*pdh_room_owner_at_fn)(const char *uuid, const char *addr);
// Installs it (null: never). Any thread.
void pdh_room_owner_at_set(pdh_room_owner_at_fn fn);
bool pdh_room_owner_at(const char *uuid, const char *addr);

// Forgets every rate-limit record (tests).
void pdh_auth_limits_reset();
