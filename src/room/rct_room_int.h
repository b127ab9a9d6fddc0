// Shared by the room module's files (rooms, commands, media commands, events, the memory
// account and the live recording's): its state, the small JSON and storage helpers and the
// steps the commands call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kul_json.h"
#include "room/rct_room.h"

struct KELU;

struct rct_room_state {
  // Under the registry lock.
  std::unordered_map<int32_t, int32_t> owners;     // resource id -> member id
  std::unordered_map<uint64_t, int32_t> sessions;  // pdh_ws_sess id -> member id
  std::unordered_map<int32_t, int32_t> routers;    // router id -> room id
  // Under docs_mtx: read-modify-write of room documents (users' room histories have
  // pdh_ws_user's own mutex).
  std::mutex docs_mtx;
  std::unordered_map<std::string, int32_t> event_counts;  // room uuid -> entries in "events"
  int32_t events_max = RCT_ROOM_EVENTS_MAX;                 // lowered by tests only
  uint32_t handler_id = 0;
  std::atomic<bool> ready{false};  // read by queued changes on "wrc_stw"
};

extern rct_room_state g_room;

// --- Small helpers ---------------------------------------------------------------------------

// The member of an object node by exact key, or null.
KUL_NODE *rct_room_get(const KUL_NODE *obj, const char *key);
// A string member's text (null when absent or not a string).
const char *rct_room_get_str(const KUL_NODE *obj, const char *key, size_t *out_len = nullptr);
// A new empty object or array in pool, or null.
KUL_NODE *rct_room_new_object(zvpool *pool);
KUL_NODE *rct_room_new_array(zvpool *pool);
// Compact JSON text of a tree; 70013 and the printer's codes.
[[nodiscard]] zvrc rct_room_print(const KUL_NODE *tree, std::string *out);
KELU *rct_room_db();
// Stores the member's "joins" record (user id and the session's cid) while the member is
// still there: called by the join paths before the join event is posted, so a member that
// leaves before the event is delivered still has its record. Storage codes (logged).
zvrc rct_room_join_record_store(int32_t member_id);
// Queues the join of the member as it is now (uuid, name, room, user, owner, webinar, time):
// the "joined" entry is written from it even after the member left, and
// RCT_ROOM_EVT_MEMBER_JOIN carries it to the users' history. PD_ERROR_RESOURCE_NOT_FOUND for a
// member that is gone; bus codes (logged).
zvrc rct_room_member_join_post(int32_t member_id);
// Queues the room's own handling of change code (an RCT_ROOM_EVT_* code: its document, its
// members' notices) on "wrc_stw" behind the events posted so far; with announce, code is
// then posted on the bus for the other wings' handlers (users' history, room recording, tests).
// Takes data (may be null), also on failure. Bus codes; 70013.
[[nodiscard]] zvrc rct_room_change_post(uint32_t code, int32_t id, KUL *data, bool announce);

// Waits until the changes queued so far have been handled (their documents written), at most
// timeout_ms. ZV_ERROR_TRY_AGAIN when the time ran out; bus codes.
[[nodiscard]] zvrc rct_room_changes_wait(int timeout_ms);

// --- Room documents -----------------------------------------------------------------------

// Appends an entry to the current document of the room uuid, dropping the oldest entries
// beyond RCT_ROOM_EVENTS_MAX; with new_name, "name" is replaced in the same write.
[[nodiscard]] zvrc rct_room_event_append(const char *uuid, const KUL_NODE *entry, const char *new_name);
// Appends entry to the document of session cid (null or "": the room's current one) of room
// ruuid, behind the entries kept before; an entry the disk refuses for space is kept (0) and
// written by rct_room_docs_space_returned, into the archived document once the room has
// opened another session. Other storage codes.
[[nodiscard]] zvrc rct_room_entry_store(const char *ruuid, const char *cid, const KUL_NODE *entry);
// The current document of a room uuid as a tree in pool (*out null when there is none).
[[nodiscard]] zvrc rct_room_doc_read(const char *uuid, zvpool *pool, KUL_NODE **out);
// Writes the document of a new session: archives the previous current document (when its
// "session" is false) and upserts the new one; resets the entry count.
[[nodiscard]] zvrc rct_room_doc_open(const char *uuid, const KUL_NODE *doc);
// Whether the uuid names an archived session or a session cid: such uuids are never opened
// as rooms.
[[nodiscard]] zvrc rct_room_uuid_is_session(const char *uuid, bool *out);
// The stored owner of a room uuid: *out_found false when no current document exists.
[[nodiscard]] zvrc rct_room_doc_owner(const char *uuid, bool *out_found, int64_t *out_owner);
// What a stored owner reopening a room without naming it again gets back: the current
// document's owner, name and flags (found false when there is no current document).
struct rct_room_stored {
  bool found;
  int64_t owner;
  int64_t flags;
  std::string name;
  std::string cid;  // its last session
};
[[nodiscard]] zvrc rct_room_doc_stored(const char *uuid, rct_room_stored *out);

// --- Rooms and members ------------------------------------------------------------------

struct rct_room_join {
  const char *name;  // the member's name (borrowed)
  char member_uuid[37];  // "" for a fresh one
  pdh_ws_sess *session;
};

// Fills join (the member uuid of a returning user from the room's document). 170015 for an
// invalid name.
[[nodiscard]] zvrc rct_room_join_prepare(const char *room_uuid, pdh_ws_sess *sess, const char *name,
                                         rct_room_join *join);
// Creates the member and links it into the room (lock held). PD_ERROR_RESOURCE_NOT_FOUND for a room
// that is gone or closed.
[[nodiscard]] zvrc rct_room_join_lk(const rct_room_join *join, int32_t room_id, int32_t *out_member_id);
// Creates a room with the creator as its first member, its observers and its events.
// PD_ERROR_RESOURCE_NOT_FOUND when the uuid was registered meanwhile (the caller joins instead);
// 70021 when the creator already owns [room] max_rooms_per_user live rooms.
[[nodiscard]] zvrc rct_room_create(const char *uuid, const char *name, uint32_t flags, const rct_room_join *join,
                                   int32_t *out_room_id, int32_t *out_member_id);
// Appends [uuid, name, owner] for every other member the member may see (lock held).
[[nodiscard]] zvrc rct_room_members_json_add_lk(KUL_NODE *array, const rct_room_member *m, zvpool *pool);
// The first member of the room whose user is its owner, or null (lock held).
rct_room_member *rct_room_owner_member_lk(const rct_room *room);
// Session close hook: closes the session's member without touching the connection's records.
void rct_room_on_ws_close(int event, pdh_ws_sess *sess, void *user_data);

// --- Commands and events -----------------------------------------------------------------

[[nodiscard]] zvrc rct_room_cmds_register();
zvrc rct_room_on_event(uint32_t code, int32_t resource_id, KUL *data, void *user_data);

// --- The workers' memory (rct_room_mem.cpp) -----------------------------------------------

// The reply to a join or producer the workers' memory has no room for.
#define RCT_ROOM_MEMORY_FULL "error.server_memory_full"
// Whether extra more video consumers fit in what the machine gives the workers, counting each
// open room's video producers once for every other member (the consumers it has or will
// have) and each worker's base (lock held). A refusal is logged with the figures and what.
bool rct_room_mem_fits_lk(int64_t extra, const char *what);
// Video producers of the member (lock held).
int64_t rct_room_member_videos_lk(const rct_room_member *m);
// Video producers of the room's members (lock held).
int64_t rct_room_videos_lk(const rct_room *room);

// ---- Live recording (rct_room_recording*.cpp) ----

// Queues the composition of the recorded session cid of the room room_uuid as a stored task
// (logged when it fails).
[[nodiscard]] zvrc rct_room_recording_compose_queue(const std::string &cid, const std::string &room_uuid);
