// The media resource registry: every router, transport, producer, consumer, observer, room
// and member of the server under one lock, by numeric id and by the uuid the worker knows it
// by; references and disposal, the close cascade, the load score of the hosting worker, the
// requests about a resource, the error family 171001-171010 and the layer's start and stop.
// Lock protocol: an acquire returns with the registry lock held (also when it found nothing)
// and the resource referenced; the caller ends it with the matching release, which drops the
// reference and the lock in one call and takes the caller's name as a tag. Functions ending
// in _lk need the lock. Nothing waits for a worker while holding it.
// Lock order: the registry lock, then worker control's module mutex.
#pragma once

#include <cassert>
#include <cstdint>

#include "zvlog.h"
#include "zvpool.h"

struct KUL;
struct KUL_NODE;

#define RCT_ERROR_LIST(X)                                                                                       \
  X(171001, RCT_ERROR_TOO_MANY_DYNAMIC_PAYLOADS,                                                               \
    "Too many dynamic payload types (RCT_ERROR_TOO_MANY_DYNAMIC_PAYLOADS)")                                    \
  X(171002, RCT_ERROR_INVALID_RTP_PARAMETERS, "Invalid RTP parameters (RCT_ERROR_INVALID_RTP_PARAMETERS)")     \
  X(171003, RCT_ERROR_INVALID_PROFILE_LEVEL_ID,                                                                \
    "Invalid H264 profile level ID (RCT_ERROR_INVALID_PROFILE_LEVEL_ID)")                                      \
  X(171004, RCT_ERROR_PROFILE_LEVEL_ID_MISMATCH,                                                               \
    "H264 profile level ID mismatch (RCT_ERROR_PROFILE_LEVEL_ID_MISMATCH)")                                    \
  X(171005, RCT_ERROR_UNSUPPORTED_CODEC, "Unsupported codec (RCT_ERROR_UNSUPPORTED_CODEC)")                    \
  X(171006, RCT_ERROR_NO_RTX_ASSOCIATED_CODEC,                                                                 \
    "Cannot find assiciated media codec for given RTX payload type (RCT_ERROR_NO_RTX_ASSOCIATED_CODEC)")       \
  X(171007, RCT_ERROR_INVALID_SCTP_STREAM_PARAMETERS,                                                          \
    "Invalid SCTP Stream parameters (RCT_ERROR_INVALID_SCTP_STREAM_PARAMETERS)")                               \
  X(171008, RCT_ERROR_UNBALANCED_REFS, "Unbalanced resource refs (RCT_ERROR_UNBALANCED_REFS)")                 \
  X(171009, RCT_ERROR_INVALID_RESOURCE_CONFIGURATION,                                                          \
    "Invalid resource configuration (RCT_ERROR_INVALID_RESOURCE_CONFIGURATION)")                               \
  X(171010, RCT_ERROR_REQUIRED_DIRECT_TRANSPORT,                                                               \
    "Transport must be of RCT_TYPE_TRANSPORT_DIRECT type to perform operation "                                \
    "(RCT_ERROR_REQUIRED_DIRECT_TRANSPORT)")

enum rct_error : uint32_t {
#define RCT_X(code, name, text) name = code,
  RCT_ERROR_LIST(RCT_X)
#undef RCT_X
};

// Texts of 171001..171010, null for any other code.
const char *rct_ecode_explain(locale_t locale, uint32_t code);

// Resource types (one bit each) and their 20-character names.
#define RCT_TYPE_LIST(X)                                        \
  X(1, RCT_TYPE_ROUTER, "ROUTER              ")                 \
  X(2, RCT_TYPE_TRANSPORT_WEBRTC, "TRANSPORT_WEBRTC    ")       \
  X(4, RCT_TYPE_TRANSPORT_PLAIN, "TRANSPORT_PLAIN     ")        \
  X(8, RCT_TYPE_TRANSPORT_DIRECT, "TRANSPORT_DIRECT    ")       \
  X(16, RCT_TYPE_TRANSPORT_PIPE, "TRANSPORT_PIPE      ")        \
  X(32, RCT_TYPE_PRODUCER, "PRODUCER            ")              \
  X(64, RCT_TYPE_PRODUCER_DATA, "PRODUCER_DATA       ")         \
  X(128, RCT_TYPE_CONSUMER, "CONSUMER            ")             \
  X(256, RCT_TYPE_CONSUMER_DATA, "CONSUMER_DATA       ")        \
  X(512, RCT_TYPE_OBSERVER_AL, "RCT_TYPE_OBSERVER_AL")          \
  X(1024, RCT_TYPE_OBSERVER_AS, "RCT_TYPE_OBSERVER_AS")         \
  X(2048, RCT_TYPE_ROOM, "ROOM                ")                \
  X(4096, RCT_TYPE_ROOM_MEMBER, "ROOM_MEMBER         ")         \
  X(8192, RCT_TYPE_PRODUCER_EX, "RCT_TYPE_PRODUCER_EX")

enum rct_type : uint32_t {
#define RCT_X(bit, name, text) name = bit,
  RCT_TYPE_LIST(RCT_X)
#undef RCT_X
  RCT_TYPE_TRANSPORT_ANY = 30,
  RCT_TYPE_PRODUCER_ANY = 96,
  RCT_TYPE_CONSUMER_ANY = 384,
  RCT_TYPE_OBSERVER_ANY = 1536,
};
#define RCT_TYPE_COUNT 14

// The header every resource record starts with; the record lives in `pool`. Fields change
// only under the registry lock.
struct rct_resource {
  uint32_t type;     // one RCT_TYPE_* bit
  int32_t id;        // 1..2147483647 once registered
  char uuid[37];     // what the worker knows it by
  zvpool *pool;      // owns the record; destroyed at disposal
  KUL *internal;     // the "internal" object of every request about it (owned)
  int64_t refs;      // disposed at 0 or below
  char *text;        // an attached heap text, or null
  void (*dispose_hook)(rct_resource *r);  // types without a dispose step of their own
  void (*close_hook)(rct_resource *r);    // types without a close cascade of their own
  int32_t worker_id;  // the worker whose load it counts toward; 0: none
  bool closed;
  bool registered;  // in both maps
};

// One request about a resource. data and extra_internal are lent.
struct rct_command {
  int32_t resource_id;
  int32_t method;         // wrc_method
  KUL *data;              // or null
  KUL **out_reply;        // set to the reply on success when given (the caller destroys it)
  KUL *extra_internal;    // members added to (or replacing) the internal object, or null
  uint32_t type_mask;     // 0: any type
  bool async;             // sent without waiting for the reply
};

// --- Module ----------------------------------------------------------------------------------

// After wrc_init: the explainer, the maps, the supported RTP capabilities, the uuid resolver
// of worker events, the routers' and transports' event handlers, then the layer's own one.
// A failure undoes what was set up. 70014 when started already.
[[nodiscard]] zvrc rct_init();
// Part of the server's shutdown; nothing to do yet.
void rct_shutdown();
// After the poller was destroyed, before wrc_dispose: unsubscribes, removes the resolver,
// drops the maps and the pool. Resources still registered are not disposed one by one.
void rct_dispose();

// --- Lock and lookups --------------------------------------------------------------------------

void rct_lock();
void rct_unlock();
// True on the thread that holds the lock (for assertions).
bool rct_lock_held();
#define RCT_ASSERT_LOCKED() assert(rct_lock_held())

// Locks and finds by id; a non-zero mask must share a bit with the type; referenced. The lock
// stays held also when nothing is found. End with rct_resource_release.
rct_resource *rct_resource_acquire(int32_t id, uint32_t type_mask, const char *tag);
// Drops the reference (when r is not null) and the lock.
void rct_resource_release(rct_resource *r, const char *tag);
// As acquire, but the lock is released when nothing is found; end with rct_resource_try_release.
rct_resource *rct_resource_try_acquire(int32_t id, uint32_t type_mask);
// Null: nothing; else drops the reference and the lock.
void rct_resource_try_release(rct_resource *r);
// Locks (held afterwards) and finds by uuid with an exact type (0: any); referenced. A type
// mismatch is logged and gives null.
rct_resource *rct_resource_acquire_by_uuid(const char *uuid, uint32_t type);
rct_resource *rct_resource_acquire_lk(int32_t id, uint32_t type_mask);
// Without a reference.
rct_resource *rct_resource_find_lk(int32_t id, uint32_t type_mask);
rct_resource *rct_resource_by_uuid_lk(const char *uuid, uint32_t type);
// Waits (at most timeout_ms) while the resource with uuid is closing but not yet disposed, so
// that the uuid can be taken again; returns at once when none has it or it is open. Takes the
// lock: not with it held.
void rct_resource_wait_closing(const char *uuid, int timeout_ms);

// --- References --------------------------------------------------------------------------------

// Locks and adds delta; the lock stays held.
rct_resource *rct_resource_lock_ref(rct_resource *r, int64_t delta);
// Adds delta; at 0 or below disposes of r and returns null. Null is passed through.
rct_resource *rct_resource_refs_add_lk(rct_resource *r, int64_t delta);
// Adds delta (locking unless lock_held) and releases the lock in either case.
void rct_resource_refs_adjust(rct_resource *r, bool lock_held, int64_t delta);
// Adds delta; locks and unlocks only when the caller does not hold the lock.
void rct_resource_refs_add(rct_resource *r, bool lock_held, int64_t delta);

// --- Registration and closing --------------------------------------------------------------

// A record of size bytes (at least the header) zeroed in pool, which it takes over also on
// failure (null: a new pool of chunk bytes, 0 the default), with its type and the given uuid
// (36 characters) or a random one. Not registered, no references yet. 70013; 70017.
[[nodiscard]] zvrc rct_resource_new(uint32_t type, size_t size, zvpool *pool, size_t chunk, const char *uuid,
                                    rct_resource **out);
// Enters r in both maps (a uuid registered already is logged and replaced) and counts it
// toward its worker's load. 70017 for null; the maps' failures.
[[nodiscard]] zvrc rct_resource_register(rct_resource *r);
// The next id: 1 after 2147483647.
int32_t rct_resource_id_next();
// Closes once (mark, cascade of children, then drops the registry's reference); returns r,
// or null when that disposed of it. Sends nothing to the worker.
rct_resource *rct_resource_close_lk(rct_resource *r);
// Locks, references, closes as above, releases. Unknown ids are ignored.
void rct_resource_close(int32_t id);

// Ends a creation that holds 1000 references since rct_resource_lock_ref (lock not held):
// with rc 0 and r still open posts event_code for it, stores its id and leaves it on the
// registry's reference. Otherwise drops what the creator holds, which disposes of r. A
// resource closed while its creation waited is not reported as created: the result is then
// PD_ERROR_RESOURCE_NOT_FOUND, and when the worker did create it, close_method is sent for it
// without waiting.
[[nodiscard]] zvrc rct_resource_creation_end(rct_resource *r, zvrc rc, int32_t event_code, int32_t close_method,
                                             int32_t *out_id);

// --- Information -------------------------------------------------------------------------------

// A copy of the header (the pointers in it are borrowed and only valid under the lock).
// 70004 (copy zeroed) for an unknown id; 70017 without out.
[[nodiscard]] zvrc rct_resource_info(int32_t id, rct_resource *out);
[[nodiscard]] zvrc rct_resource_info_by_uuid(const char *uuid, rct_resource *out);
// The hosting worker through the parent chain; 0 (logged) for types without one.
int32_t rct_resource_worker_id_lk(const rct_resource *r);
// The 20-character name of a type; "????????????????" (logged) for others.
const char *rct_resource_type_name(uint32_t type);
// Registered resources whose type shares a bit with mask (kept as counters, no walk).
int32_t rct_resource_count_lk(uint32_t type_mask);
// Calls fn for every registered resource whose type shares a bit with type_mask.
void rct_resource_each_lk(uint32_t type_mask, void (*fn)(rct_resource *r, void *arg), void *arg);
// Replaces the attached text with a heap copy (null clears); 70013; PD_ERROR_RESOURCE_NOT_FOUND
// unknown id.
[[nodiscard]] zvrc rct_resource_text_set(int32_t id, const char *text);
// A heap copy of the attached text (free()d by the caller), or null.
char *rct_resource_text_get(int32_t id);
// The id of the resource with that uuid, 0 when none (the resolver of worker events).
int32_t rct_resource_id_by_uuid(const char *uuid);

// --- Requests ------------------------------------------------------------------------------------

// A heap copy of the internal object (kul_destroy) and the worker of the resource.
// PD_ERROR_RESOURCE_NOT_FOUND when not found.
[[nodiscard]] zvrc rct_resource_internal_get(int32_t id, uint32_t type_mask, KUL **out_internal,
                                             int32_t *out_worker_id);
// Sends the request to the resource's worker, waiting with the configured timeout unless
// async. PD_ERROR_RESOURCE_NOT_FOUND unknown resource; the codes of wrc_msg_send /
// wrc_msg_send_wait.
[[nodiscard]] zvrc rct_resource_command_exec(const rct_command *cmd);
[[nodiscard]] zvrc rct_resource_command(int32_t id, int32_t method, uint32_t type_mask, KUL *data, KUL **out_reply);
[[nodiscard]] zvrc rct_resource_command_async(int32_t id, int32_t method, uint32_t type_mask, KUL *data);
