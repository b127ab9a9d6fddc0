// The shared drawing board of a room session: a WebSocket endpoint under "/whiteboard" (outside
// the sign-in gate) at "/whiteboard/ws/<cid>", one board in memory per cid while a connection is
// open, loaded from and saved to the collection "whiteboards". Elements merge by their version
// numbers; collaborator states (pointer, user name) are relayed to the other connections.
// Expiry of saved boards is the periodic pass's ([whiteboard] room_data_ttl_sec, by "ctime").
// Threads: connection callbacks on the poller's pool, loads and saves on "pdtp-".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pd_settings.h"
#include "rv_wf.h"
#include "zvlog.h"

// The kind of a whiteboard client's record on its connection (see rvx_data).
#define WB_RVX_KIND_CLIENT 2

// Limits on what one client may put on a board. An element (its id and its compact JSON) over
// WB_MAX_ELEMENT_BYTES, a new element past WB_MAX_ELEMENTS or past WB_MAX_BOARD_BYTES of the
// board's elements, and a state over WB_MAX_STATE_BYTES are refused; a message over
// WB_MAX_MESSAGE_BYTES closes the connection (1009). Beyond these, growth past [whiteboard]
// max_total_mb over every open board, past max_owner_total_mb over the open boards of one
// room owner, or past max_user_mb over what one user's elements take on every board, open or
// stored, is refused like a full board. A guest's elements count for the room's owner (the
// guest is the owner's invitee, not an account of its own).
#define WB_MAX_MESSAGE_BYTES (1u << 20)
#define WB_MAX_ELEMENT_BYTES (256u * 1024u)
#define WB_MAX_ELEMENTS 10000u
#define WB_MAX_BOARD_BYTES (16u * 1024u * 1024u)
#define WB_MAX_STATE_BYTES 4096u
#define WB_MAX_ELEMENT_ID 128u

// The whiteboard's settings ([whiteboard]); their defaults are the key table's (wb.cpp).
struct wb_conf {
  int32_t room_data_ttl_sec;  // stored boards older than this expire; 0: never
  bool public_available;      // guests who are not members of the room may draw
  int64_t max_user_bytes;     // the elements one user wrote last, on boards stored or open
  int64_t max_total_bytes;    // every board in memory
  int64_t max_owner_total_bytes;  // the boards in memory of one room owner
};
// The whiteboard's record; start-up hands its lifetime to the periodic pass.
const wb_conf *wb_conf_get();
// The key table of [whiteboard] over the whiteboard's record.
extern const pd_settings_section wb_conf_section;

// Adds "/whiteboard" under parent and the WebSocket endpoint below it. Upgrades whose Origin
// (else Referer) names another site are answered 403. The web framework's codes, 70013.
[[nodiscard]] zvrc wb_routes_init(rv_wf_route *parent);
