// Rooms and members. A room (RCT_TYPE_ROOM) owns one router and, on meetings, an audio-level
// and an active-speaker observer; a member (RCT_TYPE_ROOM_MEMBER) ties one signed-in user's
// WebSocket session to one room and owns that user's transports, producers and consumers.
// Also: the room documents ("rooms", with their "events" log) and "joins" records, the map
// resource id -> owning member id, the delivery of messages to members, the room commands
// (create, join, leave, chat, information, recording, whiteboard), the reactions to worker
// and room events, and the workers' memory account that admits joins and video producers
// (rct_room_mem.cpp).
// Room: created (registered, creator joined) -> live -> empty with an idle close pending ->
// live again or closed (its router closed) -> disposed at its last reference. A closed room
// is never joined. Member: joined (registered, linked to its session and room) -> closed by
// "room_leave", its connection closing, a later join of its session or user, or the room
// closing -> disposed at its last reference (its transports are then closed from the pool).
// Every record, list and map here is guarded by the registry lock (rct_lock); worker
// requests, storage queries and sends happen without it.
#pragma once

#include <cstdint>

#include "core/pd_settings.h"
#include "core/pdh_ws.h"
#include "media/rct/rct.h"
#include "media/wrc/wrc.h"

struct KUL_NODE;
struct rct_router;
struct zvulist;

// The rooms' settings: [room], [alo] (the audio-level observer of meetings) and [aso] (the
// active-speaker observer); their defaults are the key tables' (rct_room.cpp).
struct rct_room_conf {
  int32_t idle_timeout_sec;      // an empty room closes after this
  int32_t max_history_sessions;
  int32_t max_history_rooms;
  int32_t max_rooms_per_user;    // live rooms one user may own at once
  int32_t unsaved_entries_max;   // room document entries kept while the disk is full
  int32_t alo_max_entries;
  int32_t alo_threshold;         // dB
  int32_t alo_interval_ms;
  bool alo_disabled;
  int32_t aso_interval_ms;
  bool aso_disabled;
  int64_t upload_max_size;  // handed at rct_room_init: [uploads] max_size, told to members
};
// The room wing's record (read by the wing's own files).
const rct_room_conf *rct_room_conf_get();
// The key tables of [room], [alo] and [aso] over the room wing's record.
extern const pd_settings_section rct_room_conf_sections[3];

// The kind of a member's link record on its connection (see rvx_data).
#define RCT_ROOM_RVX_KIND_MEMBER 3

// The rooms' events on the worker event bus (after the media wing's own codes; the recording
// post-processing posts 45).
#define RCT_ROOM_EVT_LIST(X)      \
  X(37, RCT_ROOM_EVT_CREATED)     \
  X(38, RCT_ROOM_EVT_CLOSED)      \
  X(39, RCT_ROOM_EVT_MEMBER_JOIN) \
  X(40, RCT_ROOM_EVT_MEMBER_LEFT) \
  X(41, RCT_ROOM_EVT_MEMBER_MUTE) \
  X(42, RCT_ROOM_EVT_MEMBER_MSG)  \
  X(43, RCT_ROOM_EVT_RECORDING_ON) \
  X(44, RCT_ROOM_EVT_RECORDING_OFF)

enum rct_room_evt : int32_t {
#define RCT_ROOM_X(code, name) name = code,
  RCT_ROOM_EVT_LIST(RCT_ROOM_X)
#undef RCT_ROOM_X
};
static_assert((int)RCT_ROOM_EVT_CREATED >= (int)WRC_EVT_WING_FIRST, "the media wing's codes come first");

// Room flags (the room document's "flags").
#define RCT_ROOM_MEETING 0x1u
#define RCT_ROOM_WEBINAR 0x2u
#define RCT_ROOM_ALO 0x8u
#define RCT_ROOM_ASO 0x10u

// Names (rooms and members) are 1..255 bytes of valid UTF-8.
#define RCT_ROOM_NAME_MAX 255
// A chat message's rendered HTML, at most.
#define RCT_ROOM_MESSAGE_MAX 16384
// Chat messages a member may send within RCT_ROOM_MESSAGE_WINDOW_MS; beyond that the reply is
// "error.rate_limited".
#define RCT_ROOM_MESSAGE_BURST 20
// How long a join waits for the user's earlier member to finish closing, to take its uuid.
#define RCT_ROOM_MEMBER_GONE_WAIT_MS 5000
#define RCT_ROOM_MESSAGE_WINDOW_MS 10000
// The event log of a room document keeps the newest entries up to this many.
#define RCT_ROOM_EVENTS_MAX 2000

// Flags of a member's resource entry.
#define RCT_MEMBER_RES_SEND 0x1u  // the send transport
#define RCT_MEMBER_RES_RECV 0x2u  // the receive transport (0: a producer or consumer)

struct rct_room_member;

// Closed consumers a member remembers.
#define RCT_MEMBER_CLOSED_CONSUMERS 32

struct rct_room {
  rct_resource hdr;             // type RCT_TYPE_ROOM
  char cid[37];                 // this session's id, fresh at creation
  int64_t ctime;                // creation, ms since the epoch
  rct_router *router;           // one reference held
  int32_t router_id;
  char *name;                   // heap, owned
  rct_room_member *members;     // in order of joining
  int64_t owner;                // user id of the first member; 0 until then
  int32_t active_speaker;       // member id, 0 for none
  uint32_t flags;               // RCT_ROOM_*
  int32_t nrs;                  // recordings started in this session
  bool recording;
  bool close_pending;           // an idle close is scheduled
  char *whiteboard;             // "/whiteboard/#<cid>", heap, owned
  uint32_t whiteboard_opens;
};

struct rct_member_res {
  rct_resource *r;  // one reference held
  uint32_t flags;   // RCT_MEMBER_RES_*
};

struct rct_room_member {
  rct_resource hdr;             // type RCT_TYPE_ROOM_MEMBER
  int64_t user_id;
  uint64_t session_id;          // messages to the member go to this pdh_ws_sess id
  char *name;                   // heap, owned
  rct_room *room;               // one reference held
  pdh_ws_sess *session;         // null once detached (closed or its connection closing)
  rct_room_member *next;        // in the room's list
  zvulist *resources;           // rct_member_res: transports first, then producers/consumers
  KUL_NODE *rtp_capabilities;   // in hdr.pool, stored by the first "transports_init"; or null
  int64_t msg_window_start;     // chat rate limit (monotonic ms)
  int32_t msg_count;
  // The uuids of its latest consumers that closed (a ring): a command the browser sent for
  // one before it heard of the close answers empty, as a leave racing a consume is normal.
  char closed_consumers[RCT_MEMBER_CLOSED_CONSUMERS][37];
  uint32_t closed_next;
};

// --- Module ----------------------------------------------------------------------------------

// Called by start-up (pd_init) after rct_init, once the registry is up: the event subscriber,
// the users' room histories (pdh_ws_user_init), the room wing's command words (one table in
// rct_room_cmd.cpp, each word beside its handler) and the gate's live-room and owner lookups.
// upload_max_size ([uploads] max_size) is told to the members. 70014 when started already.
[[nodiscard]] zvrc rct_room_init(int64_t upload_max_size);
void rct_room_dispose();
// Space is back on the disk: the entries of room documents a full disk refused (joins,
// leaves, recording, closing) are written, oldest first, into their sessions' documents. Any
// thread.
void rct_room_docs_space_returned();

// --- Members and owners (lock held) ------------------------------------------------------

// The sender's member: registered and not closed, or null. No reference taken.
rct_room_member *rct_room_member_of_lk(const pdh_ws_sess *sess);
// Whether the member may send media: a meeting, or the member is the room's owner.
bool rct_room_member_may_send_lk(const rct_room_member *m);
// Appends (flags 0) or puts in front (transports) an entry taking one reference on r, and
// maps r's id to the member. 70013.
[[nodiscard]] zvrc rct_room_member_resource_add_lk(rct_room_member *m, rct_resource *r, uint32_t flags);
// The member entry whose resource has that uuid (and, when type_mask is not 0, a type in
// it), or null.
rct_member_res *rct_room_member_resource_by_uuid_lk(rct_room_member *m, const char *uuid, uint32_t type_mask);
// The owner map: resource id -> member id (0: none).
int32_t rct_room_owner_get_lk(int32_t resource_id);
void rct_room_owner_remove_lk(int32_t resource_id);

// --- Delivery ----------------------------------------------------------------------------

// Exactly one target: a member, a room (minus an excluded member) or a list of session ids.
struct rct_room_target {
  int32_t member_id;
  int32_t room_id;
  int32_t excluded_member_id;
  const uint64_t *sessions;  // copied
  uint32_t nsessions;
};
// Prints the tree now and sends it from the thread pool "pdtp-" to the target's sessions as
// they are when the send runs. The tree stays the caller's. Safe with or without the lock
// (it takes none). 70013; 70017 without a target or tree; 70014 without the pool; the pool's
// queue errors (all logged with tag).
[[nodiscard]] zvrc rct_room_send(const rct_room_target *to, const KUL_NODE *tree, const char *tag);
[[nodiscard]] zvrc rct_room_send_to_member(int32_t member_id, const KUL_NODE *tree, const char *tag);
[[nodiscard]] zvrc rct_room_send_to_room(int32_t room_id, int32_t excluded_member_id, const KUL_NODE *tree,
                                         const char *tag);

// --- Replies -------------------------------------------------------------------------------

// Logs rc with "Handler error: error.unspecified" and replies "error.unspecified" with the
// code's text as "reason"; returns the reply's code.
[[nodiscard]] zvrc rct_room_reply_logged(pdh_ws_cmd_ctx *ctx, zvrc rc);

// --- Information ---------------------------------------------------------------------------

// Whether a room with that uuid is live: PDH_ROOM_OPEN / PDH_ROOM_CLOSED / PDH_ROOM_NONE; for
// an open room *out_name (may be null) gets a heap copy of its name.
int rct_room_live_lookup(const char *uuid, char **out_name);
// pdh_room_owner_at_fn: whether the room's owner is in it over a channel from addr. Takes the
// registry lock.
bool rct_room_owner_at(const char *uuid, const char *addr);
// Whether text is a lower-case 36-character UUID.
bool rct_room_uuid_valid(const char *text, size_t len);
// Whether text is 1..RCT_ROOM_NAME_MAX bytes of valid UTF-8 without NUL.
bool rct_room_name_valid(const char *text, size_t len);

// Ids of the resources below id in the registry, depth first (a transport's producers and
// consumers, a producer's consumers), appended to out (int32_t items). 70013.
[[nodiscard]] zvrc rct_room_resource_ids_collect_lk(int32_t id, zvulist *out);
