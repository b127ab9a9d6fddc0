// Rooms and members in the registry: creation, joining, the close and dispose hooks, the idle
// close, the owner and session maps, delivery to members, and the room documents.
// Lock order: the registry lock, then (inside pdh_ws and ravlo) a connection's list lock;
// docs_mtx is never taken with the registry lock held. Hooks run with the registry lock held,
// queue the room's changes for its document (rct_room_change_post) and make no worker
// request: transports of a disposed member and the router of an idle room are closed later
// from the thread pool or the poller.
#include "room/rct_room.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/pdh_ws.h"
#include "kelu.h"
#include "kul.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_observer.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "qul.h"
#include "room/pdh_ws_user.h"
#include "room/rct_room_int.h"
#include "room/rct_room_recording.h"
#include "rv_schedule.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvtp.h"
#include "zvu.h"
#include "zvulist.h"
#include "zvutf8.h"

// Shared by the whole module. Under the registry lock: sessions maps a connection id to its member
// id, owners a resource id to the member holding it, routers a router id to its room id. Under
// docs_mtx instead: event_counts, the cached length of each room document's "events" array.
rct_room_state g_room;

namespace {

// One instance behind the three settings sections below. upload_max_size has no row in them;
// rct_room_init sets it.
rct_room_conf conf;

const pd_settings_key k_room_keys[] = {
    PD_ROW(rct_room_conf, "idle_timeout_sec", INT, idle_timeout_sec, .min = 1, .max = INT32_MAX, .def = "60",
           .doc = "An empty room closes after this."),
    PD_ROW(rct_room_conf, "max_history_sessions", INT, max_history_sessions, .min = 1, .max = 1024, .def = "16",
           .doc = "Past sessions shown of a room."),
    PD_ROW(rct_room_conf, "max_history_rooms", INT, max_history_rooms, .min = 1, .max = 1024, .def = "255",
           .doc = "Rooms a user's history keeps."),
    PD_ROW(rct_room_conf, "max_rooms_per_user", INT, max_rooms_per_user, .min = 1, .max = INT32_MAX, .def = "10",
           .doc = "Live rooms one user may own at once."),
    PD_ROW(rct_room_conf, "unsaved_entries_max", INT, unsaved_entries_max, .min = 0, .max = INT32_MAX, .def = "100000",
           .doc = "Entries of room documents (joins, leaves, recording, closing) a full disk refused that are kept in "
                  "memory and written when space returns."),
};
// The keys are bare while the fields carry a prefix, because this section and the next both have
// interval_ms and disabled and write into the same struct.
const pd_settings_key k_alo_keys[] = {
    PD_ROW(rct_room_conf, "max_entries", INT, alo_max_entries, .min = 1, .max = INT32_MAX, .def = "16",
           .doc = "Loudest producers the audio-level observer reports."),
    PD_ROW(rct_room_conf, "threshold", INT, alo_threshold, .min = -127, .max = -1, .def = "-55",
           .doc = "Audio level, in dB, below which a producer is silent."),
    PD_ROW(rct_room_conf, "interval_ms", INT, alo_interval_ms, .min = 101, .max = INT32_MAX, .def = "800",
           .doc = "How often the audio levels are reported."),
    PD_ROW(rct_room_conf, "disabled", BOOL, alo_disabled, .def = "false",
           .doc = "Meetings run without the audio-level observer."),
};
const pd_settings_key k_aso_keys[] = {
    PD_ROW(rct_room_conf, "interval_ms", INT, aso_interval_ms, .min = 1, .max = INT32_MAX, .def = "300",
           .doc = "How often the active speaker is decided."),
    PD_ROW(rct_room_conf, "disabled", BOOL, aso_disabled, .def = "false",
           .doc = "Rooms run without the active-speaker observer."),
};

}  // namespace

const pd_settings_section rct_room_conf_sections[3] = {
    pd_settings_section_of("room", k_room_keys, &conf),
    pd_settings_section_of("alo", k_alo_keys, &conf),
    pd_settings_section_of("aso", k_aso_keys, &conf),
};

// Hands out the live struct, not a copy, so a caller reads the values as they stand at that
// moment.
const rct_room_conf *rct_room_conf_get() {
  return &conf;
}

namespace {

// A null stays null, so a caller that needs the text must check the result. The copy is released
// with free, as the dispose hooks do.
char *heap_strdup(const char *s) {
  return s ? strdup(s) : nullptr;
}

// The member link on a connection (kind 3): only the member id.
struct member_link {
  rvx_data head;
  // An id and not a pointer: the link takes no reference on the member, and whoever follows it has
  // to look the member up in the registry.
  int32_t member_id;
};

// ---- Delivery ----

struct send_task {
  // One destination applies, tried in this order: member_id, then room_id (minus excluded), then
  // the explicit sessions. The text is printed before the task is queued, so the task needs
  // nothing of the sender's pool or tree.
  int32_t member_id;
  int32_t room_id;
  int32_t excluded;
  std::vector<uint64_t> sessions;
  std::string text;
  const char *tag;
};

// Runs on the thread pool and owns its argument. A member or room target is resolved to
// connections here, not when the message was queued, so a member who joined the room in between is
// also reached.
void send_run(void *arg) {
  auto *t = (send_task *)arg;
  std::vector<uint64_t> to;
  if (t->member_id) {
    rct_resource *r = rct_resource_acquire(t->member_id, RCT_TYPE_ROOM_MEMBER, "send_task");
    // A member that closed between queuing and running gets nothing. Messages meant for closed
    // members therefore go by session id.
    if (r && !r->closed) to.push_back(((rct_room_member *)r)->session_id);
    rct_resource_release(r, "send_task");
  } else if (t->room_id) {
    rct_resource *r = rct_resource_acquire(t->room_id, RCT_TYPE_ROOM, "send_task");
    if (r) {
      for (rct_room_member *m = ((rct_room *)r)->members; m; m = m->next) {
        if (m->hdr.id != t->excluded) to.push_back(m->session_id);
      }
    }
    rct_resource_release(r, "send_task");
  } else {
    // Connections fixed by the sender. Used by room_close_lk and displaced_tell_lk, whose members
    // are already closed or gone from the room's list when this runs.
    to.swap(t->sessions);
  }
  // Sending starts after the release above, from copied ids, so no room or member is held while
  // the connections are written to.
  for (uint64_t id : to) pdh_ws_send(id, t->text.data(), (int64_t)t->text.size());
  delete t;
}

// ---- Schedules without the lock ----

void transports_close_run(void *arg) {
  auto *ids = (std::vector<int32_t> *)arg;
  // member_dispose_lk collected the ids back to front, and walking them backwards restores the
  // order of the member's list. For transports A, B, C the vector holds C, B, A and this loop
  // closes A, B, C.
  for (size_t i = ids->size(); i-- > 0;) {
    zvrc rc = rct_transport_close((*ids)[i]);
    // Gone already, or with its lost worker (logged once where that is seen).
    if (rc && (uint32_t)(rc) != PD_ERROR_RESOURCE_NOT_FOUND && (uint32_t)(rc) != PD_ERROR_WORKER_EXIT)
      ZVL_WARN(rc, "Transport %d not closed", (*ids)[i]);
  }
  delete ids;
}

// Runs once the idle timeout has passed since it was armed by member_close_lk. The argument is the
// room's id packed into the pointer, so a room disposed in the meantime is simply not found.
void idle_close_run(void *arg) {
  int32_t room_id = (int32_t)(intptr_t)arg;
  rct_resource *r = rct_resource_acquire(room_id, RCT_TYPE_ROOM, "_room_close_if_no_members_task");
  if (!r) {
    // The release is paired with the acquire even when nothing was found, as in send_run.
    rct_resource_release(r, "_room_close_if_no_members_task");
    return;
  }
  auto *room = (rct_room *)r;
  // Cleared whatever the outcome: if someone is in the room now, the next time it empties must be
  // able to arm a new timer.
  room->close_pending = false;
  bool empty = room->members == nullptr && !r->closed;
  int32_t router_id = room->router_id;
  rct_resource_release(r, "_room_close_if_no_members_task");
  if (!empty) return;
  // A worker request, so it is made after the release, with the router id copied beforehand.
  zvrc rc = rct_router_close(router_id);
  if (rc && (uint32_t)(rc) != PD_ERROR_RESOURCE_NOT_FOUND && (uint32_t)(rc) != PD_ERROR_WORKER_EXIT)
    ZVL_ERROR(rc, "_room_close_if_no_members_task");
  // Whatever the worker answered, the room goes: the router's close event closes it, and a
  // router that is already gone leaves nothing that would.
  rct_lock();
  // Looked up again by id because nothing held the room during the request: it may have been
  // closed by the router's event or disposed, and the member list has to be read afresh.
  rct_resource *again = rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
  if (again && !again->closed && !((rct_room *)again)->members) (void)rct_resource_close_lk(again);
  rct_unlock();
}

// ---- Hooks ----

KUL *left_event_kul(const rct_room_member *m) {
  KUL *k = nullptr;
  zvrc rc = kul_create_object(&k);
  if (!rc) rc = kul_set_str(k, "event", "ROOM_MEMBER_LEFT");
  if (!rc) rc = kul_set_str(k, "room", m->room->hdr.uuid);
  if (!rc) rc = kul_set_str(k, "member", m->hdr.uuid);
  if (!rc) rc = kul_set_str(k, "member_name", m->name ? m->name : "");
  if (!rc) rc = kul_set_i64(k, "user_id", m->user_id);
  // A half-built event is dropped whole. member_close_lk then skips the document entry but still
  // tells the others and unlinks the member.
  if (rc) kul_destroy(&k);
  return k;
}

// Runs under the registry lock, in this order: queue the document entry, tell the others, unlink
// from the connection, unlink from the room, arm the idle timer. The room pointer holds
// throughout, since the member keeps its reference on the room until member_dispose_lk.
void member_close_lk(rct_resource *r) {
  auto *m = (rct_room_member *)r;
  rct_room *room = m->room;
  if (!room) return;
  if (KUL *k = left_event_kul(m)) {
    if (zvrc rc = rct_room_change_post(RCT_ROOM_EVT_MEMBER_LEFT, r->id, k, false)) ZVL_ERROR(rc, "_member_close_lk");
  }
  // The message to the others.
  zvpool *pool = zvpool_create(512);
  KUL_NODE *msg = pool ? rct_room_new_object(pool) : nullptr;
  zvrc rc = msg ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "event", "ROOM_MEMBER_LEFT", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(msg, "room", room->hdr.uuid, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(msg, "member", r->uuid, -1, nullptr, pool);
  if (!rc) {
    // Webinar attendees are not shown to each other, so one leaving is reported to the owner's
    // member alone. With owner 7, user 9 leaving tells 7 and nobody else; 7 leaving takes the
    // other branch and tells everyone who remains.
    if ((room->flags & RCT_ROOM_WEBINAR) && m->user_id != room->owner) {
      rct_room_member *o = rct_room_owner_member_lk(room);
      if (o && o != m) rc = rct_room_send_to_member(o->hdr.id, msg, "_member_close_lk");
    } else {
      rc = rct_room_send_to_room(room->hdr.id, r->id, msg, "_member_close_lk");
    }
  }
  if (rc) ZVL_ERROR(rc, "_member_close_lk");
  // The tree can go at once: rct_room_send has printed it to text before returning.
  zvpool_destroy(pool);
  // The connection's link: only while the connection stands (its close hook detaches first,
  // so the record list being walked at connection close is left alone).
  auto it = g_room.sessions.find(m->session_id);
  if (it != g_room.sessions.end() && it->second == r->id) {
    g_room.sessions.erase(it);
    if (m->session) pdh_ws_session_data_remove(m->session, RCT_ROOM_RVX_KIND_MEMBER);
  }
  m->session = nullptr;
  // Walks the links themselves, so removing the head needs no special case. A member whose join
  // failed before it was appended is not in the list, and the loop then ends without a change.
  for (rct_room_member **pp = &room->members; *pp; pp = &(*pp)->next) {
    if (*pp == m) {
      *pp = m->next;
      break;
    }
  }
  m->next = nullptr;
  if (room->active_speaker == r->id) room->active_speaker = 0;
  // close_pending keeps at most one timer outstanding per room. A room that is itself closing arms
  // none, as it has no need of an idle close.
  if (!room->members && !room->close_pending && !room->hdr.closed) {
    room->close_pending = true;
    rv_schedule_task t{};
    t.run = idle_close_run;
    t.user_data = (void *)(intptr_t)room->hdr.id;
    t.poller = pd_env_get()->poller;
    // Seconds to milliseconds: the default of 60 gives 60000. A value not above zero counts as one
    // second.
    t.timeout_ms = (uint32_t)(conf.idle_timeout_sec > 0 ? conf.idle_timeout_sec : 1) * 1000u;
    if ((rc = rv_schedule(&t))) {
      // No timer is running after a failure, so the flag is taken back; left set, it would stop
      // later departures from arming one.
      room->close_pending = false;
      ZVL_ERROR(rc, "_member_close_lk");
    }
  }
}

// Releases what the member held: its owner entries, one reference for each listed resource, and
// its reference on the room. Transports are handed to the thread pool, because closing one is a
// worker request and the registry lock is held here.
void member_dispose_lk(rct_resource *r) {
  auto *m = (rct_room_member *)r;
  auto *ids = new (std::nothrow) std::vector<int32_t>();
  if (m->resources) {
    size_t n = zvulist_length(m->resources);
    // Owner entries go first, while the list's references still keep every e->r readable. An entry
    // that names another member by now is left alone.
    for (size_t i = n; i-- > 0;) {
      auto *e = (rct_member_res *)zvulist_get(m->resources, i);
      auto it = g_room.owners.find(e->r->id);
      if (it != g_room.owners.end() && it->second == r->id) g_room.owners.erase(it);
    }
    for (size_t i = n; i-- > 0;) {
      auto *e = (rct_member_res *)zvulist_get(m->resources, i);
      if ((e->r->type & RCT_TYPE_TRANSPORT_ANY) && ids) {
        try {
          // Running out of memory here costs only the explicit close of this transport. The
          // exception is swallowed so that the reference below is still dropped for each resource.
          ids->push_back(e->r->id);
        } catch (...) {
        }
      }
      (void)rct_resource_refs_add_lk(e->r, -1);
    }
    zvulist_destroy(&m->resources);
  }
  // On success the task owns the vector and deletes it. With no pool, an empty list or a failed
  // schedule it is deleted here.
  if (ids && !ids->empty() && pd_env_get()->tp) {
    if (zvrc rc = zvtp_schedule(pd_env_get()->tp, transports_close_run, ids)) {
      ZVL_ERROR(rc, "_member_dispose_lk");
      delete ids;
    }
  } else {
    delete ids;
  }
  // Matches the reference taken in rct_room_join_lk. The room may be disposed by this call if it
  // was the last one.
  if (m->room) (void)rct_resource_refs_add_lk(&m->room->hdr, -1);
  m->room = nullptr;
  free(m->name);
  m->name = nullptr;
}

void room_close_lk(rct_resource *r) {
  auto *room = (rct_room *)r;
  // From here on the room no longer counts against its owner's limit, since owned_rooms_lk walks
  // this map.
  g_room.routers.erase(room->router_id);
  KUL *k = nullptr;
  zvrc rc = kul_create_object(&k);
  if (!rc) rc = kul_set_str(k, "event", "ROOM_CLOSED");
  if (!rc) rc = kul_set_str(k, "room", r->uuid);
  if (!rc) rc = kul_set_str(k, "cid", room->cid);
  if (!rc) rc = kul_set_i64(k, "nrs", room->nrs);
  if (rc)
    kul_destroy(&k);
  else
    rc = rct_room_change_post(RCT_ROOM_EVT_CLOSED, r->id, k, true);
  if (rc) ZVL_ERROR(rc, "_rct_room_close_lk");
  // An empty room has nobody to tell or close; its document entry is already queued above.
  if (!room->members) return;
  // Both lists are copied up front. Closing a member unlinks it and clears its next pointer, so
  // the room's own list cannot be walked while closing, and the ROOM_CLOSED message has to go by
  // session because the members are gone from the list when it is sent.
  std::vector<uint64_t> sessions;
  std::vector<rct_room_member *> members;
  for (rct_room_member *m = room->members; m; m = m->next) {
    sessions.push_back(m->session_id);
    members.push_back(m);
  }
  zvpool *pool = zvpool_create(256);
  KUL_NODE *msg = pool ? rct_room_new_object(pool) : nullptr;
  rc = msg ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "event", "ROOM_CLOSED", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(msg, "room", r->uuid, -1, nullptr, pool);
  rct_room_target to{};
  to.sessions = sessions.data();
  to.nsessions = (uint32_t)sessions.size();
  if (!rc) rc = rct_room_send(&to, msg, "_rct_room_close_lk");
  if (rc) ZVL_ERROR(rc, "_rct_room_close_lk");
  zvpool_destroy(pool);
  for (rct_room_member *m : members) (void)rct_resource_close_lk(&m->hdr);
}

// Runs when the last reference goes. The router reference dropped here is the one rct_room_create
// took when it set room->router.
void room_dispose_lk(rct_resource *r) {
  auto *room = (rct_room *)r;
  free(room->name);
  free(room->whiteboard);
  room->name = room->whiteboard = nullptr;
  if (room->router) (void)rct_resource_refs_add_lk(&room->router->hdr, -1);
  room->router = nullptr;
}

// ---- Documents ----

zvrc doc_read_q(const char *text, const char *uuid, zvpool *pool, KUL_NODE **out) {
  *out = nullptr;
  // The query text must have the uuid as its one positional parameter. The resulting tree lives in
  // the caller's pool, and a missing document leaves *out null, so callers test the node as well
  // as the code.
  QUL *q = nullptr;
  KELU_DOC *docs = nullptr;
  zvrc rc = qul_create(&q, "rooms", text);
  if (!rc) rc = qul_set_str(q, nullptr, 0, uuid);
  if (!rc) rc = kelu_list(rct_room_db(), q, &docs, 1, pool);
  if (!rc && docs) {
    // The database returns either a ready tree or the raw form; the raw one is decoded into the
    // same pool, so callers see no difference.
    if (docs->node) {
      *out = docs->node;
    } else if (docs->raw) {
      rc = kul_to_node(docs->raw, out, true, pool);
    }
  }
  qul_destroy(&q);
  return rc;
}

// The lock meant by the suffix is docs_mtx, not the registry lock. The first call for a room reads
// the stored array; later calls use the cached number, which rct_room_event_append and
// rct_room_doc_open keep in step with their writes.
int32_t events_count_lk(const char *uuid) {
  auto it = g_room.event_counts.find(uuid);
  if (it != g_room.event_counts.end()) return it->second;
  zvpool *pool = zvpool_create(4096);
  KUL_NODE *doc = nullptr;
  int32_t n = 0;
  if (pool && !doc_read_q("/[uuid = :?] | /{events}", uuid, pool, &doc) && doc) {
    KUL_NODE *ev = rct_room_get(doc, "events");
    if (ev && ev->type == KUL_TYPE_ARRAY) n = kul_node_children_count(ev);
  }
  zvpool_destroy(pool);
  try {
    // Failing to cache is harmless to the result: the next call just reads the document again.
    g_room.event_counts[uuid] = n;
  } catch (...) {
  }
  return n;
}

}  // namespace

// ---- Helpers shared by the module ----

KUL_NODE *rct_room_get(const KUL_NODE *obj, const char *key) { return kul_node_member(obj, key); }

// Gives null both for a missing key and for a value that is not a string, and leaves out_len
// untouched in those cases. The pointer refers to the node's own text, so it lives as long as the
// node's pool.
const char *rct_room_get_str(const KUL_NODE *obj, const char *key, size_t *out_len) {
  KUL_NODE *n = rct_room_get(obj, key);
  if (!n || n->type != KUL_TYPE_STR) return nullptr;
  if (out_len) *out_len = (size_t)n->vsize;
  return n->value.str;
}

// Returns null on failure; callers report that as an allocation error. Nothing is freed singly, as
// the node belongs to the pool.
KUL_NODE *rct_room_new_object(zvpool *pool) {
  KUL_NODE *n = nullptr;
  return kul_node_from_json("{}", &n, pool) ? nullptr : n;
}

KUL_NODE *rct_room_new_array(zvpool *pool) {
  KUL_NODE *n = nullptr;
  return kul_node_from_json("[]", &n, pool) ? nullptr : n;
}

static zvrc string_printer(const char *data, int size, char ch, int count, void *opaque) {
  auto *s = (std::string *)opaque;
  try {
    // The printer calls in two ways: with a piece of text and its size, or with null data and a
    // character to repeat. Null data with ' ' and count 4 appends four spaces.
    if (data) s->append(data, (size_t)size);
    else s->append((size_t)count, ch);
  } catch (...) {
    // The exception is turned into a code here so that it does not unwind through the printer that
    // called back.
    return zvrc_alloc_error();
  }
  return 0;
}

zvrc rct_room_print(const KUL_NODE *tree, std::string *out) {
  // Earlier content is discarded, so a string can be reused between calls.
  out->clear();
  return kul_node_as_json(tree, string_printer, out, 0);
}

KELU *rct_room_db() { return pd_env_get()->db; }

// Accepts just the canonical lower-case form, groups of 8-4-4-4-12 with dashes at 8, 13, 18 and
// 23. Upper-case hex is refused, which keeps one spelling per uuid for the exact string
// comparisons made elsewhere. Version and variant digits are not checked.
bool rct_room_uuid_valid(const char *text, size_t len) {
  if (!text || len != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The length is in bytes, not characters: a two-byte letter such as é counts twice towards
// RCT_ROOM_NAME_MAX. The empty name is refused.
bool rct_room_name_valid(const char *text, size_t len) {
  return text && len >= 1 && len <= RCT_ROOM_NAME_MAX && zvutf8_valid_text(text, len);
}

zvrc rct_room_doc_read(const char *uuid, zvpool *pool, KUL_NODE **out) {
  return doc_read_q("/[uuid = :?]", uuid, pool, out);
}

zvrc rct_room_event_append(const char *uuid, const KUL_NODE *entry, const char *new_name) {
  if (!uuid || !entry) return ZV_ERROR_INVALID_ARGS;
  // Held from reading the count to storing the new one, so two appends cannot both compute their
  // trimming from the same length. The registry lock must not be held by the caller.
  std::lock_guard lk(g_room.docs_mtx);
  int32_t n = events_count_lk(uuid);
  zvpool *pool = zvpool_create(1024);
  if (!pool) return zvrc_alloc_error();
  KUL_NODE *patch = rct_room_new_array(pool), *op = nullptr, *val = nullptr;
  zvrc rc = patch ? 0 : zvrc_alloc_error();
  // A rename travels in the same patch as the event that reports it, so both are applied by one
  // update of the document.
  if (!rc && new_name) {
    rc = kul_node_add_object(patch, nullptr, &op, pool);
    if (!rc) rc = kul_node_add_str(op, "op", "replace", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(op, "path", "/name", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(op, "value", new_name, -1, nullptr, pool);
  }
  if (!rc) rc = kul_node_add_object(patch, nullptr, &op, pool);
  if (!rc) rc = kul_node_add_str(op, "op", "add", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(op, "path", "/events/-", -1, nullptr, pool);
  // Cloned because adding a node to a tree sets its key and links, which would alter the caller's
  // const entry.
  if (!rc) rc = kul_node_clone(entry, &val, pool);
  if (!rc) {
    // Static, since the node keeps the pointer and not a copy. The key length excludes the
    // terminator: sizeof is 6, so klidx is 5.
    static constexpr char key[] = "value";
    val->key = key;
    val->klidx = sizeof key - 1;
    kul_node_add(op, val);
  }
  // The log keeps its newest entries: each append past the cap drops the oldest ones.
  int32_t cap = g_room.events_max;
  // With a cap of 100: 40 stored entries drop none, 100 drop one, and 103 (after the cap was
  // lowered) drop four, leaving 100 each time the cap applies. The removals follow the add and all
  // name index 0, because the array shifts down after each one.
  int32_t drop = n + 1 > cap ? n + 1 - cap : 0;
  for (int32_t i = 0; !rc && i < drop; i++) {
    rc = kul_node_add_object(patch, nullptr, &op, pool);
    if (!rc) rc = kul_node_add_str(op, "op", "remove", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(op, "path", "/events/0", -1, nullptr, pool);
  }
  QUL *q = nullptr;
  if (!rc) rc = qul_create(&q, "rooms", "/[uuid = :?] | apply :?");
  if (!rc) rc = qul_set_str(q, nullptr, 0, uuid);
  if (!rc) rc = qul_set_json(q, nullptr, 1, patch);
  KELU_EXEC ex{};
  ex.db = rct_room_db();
  ex.q = q;
  ex.limit = 1;
  if (!rc) rc = kelu_exec(&ex);
  qul_destroy(&q);
  zvpool_destroy(pool);
  // Updated only when a document matched. For an unknown uuid the update changes nothing and the
  // call still returns 0, so the cached count must stay as it was.
  if (!rc && ex.cnt > 0) g_room.event_counts[uuid] = n + 1 - drop;
  return rc;
}

zvrc rct_room_uuid_is_session(const char *uuid, bool *out) {
  *out = false;
  // Both queries under the documents' lock: a reopen's rct_room_doc_open archives one document
  // and replaces the other, and a check between its two writes would match neither.
  std::lock_guard lk(g_room.docs_mtx);
  // An archived session document has that uuid with "session" true; a current document has
  // it as its cid (archived ones hold the room uuid there).
  const char *texts[] = {"/[uuid = :?] and /[session = true]", "/[cid = :?] and /[session = false]"};
  zvrc rc = 0;
  // Stops at the first match or the first failure; the second query runs only when the first one
  // found nothing.
  for (const char *text : texts) {
    QUL *q = nullptr;
    int64_t n = 0;
    rc = qul_create(&q, "rooms", text);
    if (!rc) rc = qul_set_str(q, nullptr, 0, uuid);
    if (!rc) rc = kelu_count(rct_room_db(), q, &n, 1);
    qul_destroy(&q);
    if (rc || n > 0) {
      *out = n > 0;
      break;
    }
  }
  return rc;
}

zvrc rct_room_doc_owner(const char *uuid, bool *out_found, int64_t *out_owner) {
  *out_found = false;
  *out_owner = 0;
  zvpool *pool = zvpool_create(512);
  if (!pool) return zvrc_alloc_error();
  KUL_NODE *doc = nullptr;
  zvrc rc = doc_read_q("/[uuid = :?] | /{owner,session}", uuid, pool, &doc);
  if (!rc && doc) {
    *out_found = true;
    // An owner field that is absent or not an integer leaves the owner at 0 while found is still
    // true, so callers can tell an ownerless document from a missing one.
    KUL_NODE *o = rct_room_get(doc, "owner");
    if (o && o->type == KUL_TYPE_I64) *out_owner = o->value.i64;
  }
  zvpool_destroy(pool);
  return rc;
}

zvrc rct_room_doc_stored(const char *uuid, rct_room_stored *out) {
  *out = rct_room_stored{};
  zvpool *pool = zvpool_create(1024);
  if (!pool) return zvrc_alloc_error();
  KUL_NODE *doc = nullptr;
  zvrc rc = doc_read_q("/[uuid = :?] | /{owner,name,flags,session,cid}", uuid, pool, &doc);
  if (!rc && doc) {
    out->found = true;
    KUL_NODE *o = rct_room_get(doc, "owner"), *n = rct_room_get(doc, "name"), *f = rct_room_get(doc, "flags");
    KUL_NODE *c = rct_room_get(doc, "cid");
    if (o && o->type == KUL_TYPE_I64) out->owner = o->value.i64;
    if (f && f->type == KUL_TYPE_I64) out->flags = f->value.i64;
    try {
      // Copied into the caller's strings because the nodes go with the local pool at the end.
      if (n && n->type == KUL_TYPE_STR) out->name.assign(n->value.str, (size_t)n->vsize);
      if (c && c->type == KUL_TYPE_STR) out->cid.assign(c->value.str, (size_t)c->vsize);
    } catch (...) {
      rc = zvrc_alloc_error();
    }
  }
  zvpool_destroy(pool);
  return rc;
}

zvrc rct_room_doc_open(const char *uuid, const KUL_NODE *doc) {
  // Covers the read, the archive write and the replacement, so no append can land in the old
  // document after it was copied to the archive.
  std::lock_guard lk(g_room.docs_mtx);
  zvpool *pool = zvpool_create(4096);
  if (!pool) return zvrc_alloc_error();
  KUL_NODE *old = nullptr;
  zvrc rc = rct_room_doc_read(uuid, pool, &old);
  if (!rc && old) {
    KUL_NODE *u = rct_room_get(old, "uuid"), *c = rct_room_get(old, "cid"), *s = rct_room_get(old, "session");
    // Only a current document is archived; an archived session is never archived again nor
    // replaced by a room opened under its id.
    if (s && s->type == KUL_TYPE_BOOL && s->value.vbool) {
      rc = ZV_ERROR_INVALID_STATE;
    } else if (u && c && s && u->type == KUL_TYPE_STR && c->type == KUL_TYPE_STR && u->vsize == 36 &&
               c->vsize == 36 && s->type == KUL_TYPE_BOOL) {
      // The archive is the old document with its two ids exchanged. {uuid R, cid C1, session
      // false} is stored anew as {uuid C1, cid R, session true}, and R is then free to hold the
      // new session. Only the text pointers are swapped, not the sizes, which is why both must be
      // 36 long.
      s->value.vbool = true;
      const char *t = u->value.str;
      u->value.str = c->value.str;
      c->value.str = t;
      rc = kelu_put_new_node(rct_room_db(), "rooms", old, nullptr);
    }
  }
  QUL *q = nullptr;
  // An upsert, so a room's first opening and a reopening take the same path. It is skipped when
  // archiving failed, which keeps the old session from being overwritten without a copy.
  if (!rc) rc = qul_create(&q, "rooms", "/[uuid = :?] | upsert :?");
  if (!rc) rc = qul_set_str(q, nullptr, 0, uuid);
  if (!rc) rc = qul_set_json(q, nullptr, 1, (KUL_NODE *)doc);
  if (!rc) rc = kelu_update(rct_room_db(), q);
  qul_destroy(&q);
  zvpool_destroy(pool);
  if (!rc) {
    KUL_NODE *ev = rct_room_get(doc, "events");
    try {
      // The new document may come with events already in it, so the count starts from those and
      // not from zero.
      g_room.event_counts[uuid] = ev ? kul_node_children_count(ev) : 0;
    } catch (...) {
    }
  } else {
    // After a failure it is unclear which document is stored, so the cached count is dropped and
    // the next append reads it again.
    g_room.event_counts.erase(uuid);
  }
  return rc;
}

// ---- Delivery ----

zvrc rct_room_send(const rct_room_target *to, const KUL_NODE *tree, const char *tag) {
  // Prints the tree now and sends later from the thread pool. That lets the hooks call it with the
  // registry lock held and destroy their pool right afterwards.
  if (!to || !tree) return ZV_ERROR_INVALID_ARGS;
  auto *t = new (std::nothrow) send_task();
  if (!t) return zvrc_alloc_error();
  t->member_id = to->member_id;
  t->room_id = to->room_id;
  t->excluded = to->excluded_member_id;
  t->tag = tag ? tag : "none";
  zvrc rc = rct_room_print(tree, &t->text);
  if (!rc && !t->member_id && !t->room_id) {
    try {
      // The ids are copied, so the caller's array may be a local one, as in displaced_tell_lk.
      t->sessions.assign(to->sessions, to->sessions + to->nsessions);
    } catch (...) {
      rc = zvrc_alloc_error();
    }
  }
  zvtp *tp = pd_env_get()->tp;
  if (!rc && !tp) rc = ZV_ERROR_INVALID_STATE;
  if (!rc) rc = zvtp_schedule(tp, send_run, t);
  if (rc) {
    ZVL_ERROR(rc, "Send failed, tag: %s", t->tag);
    // The pool did not take the task, so it is still owned here.
    delete t;
  }
  return rc;
}

zvrc rct_room_send_to_member(int32_t member_id, const KUL_NODE *tree, const char *tag) {
  rct_room_target to{};
  to.member_id = member_id;
  // Id 0 is refused because a target without member and room would be read as a list of sessions,
  // here an empty one, and the message would vanish with a success code.
  return member_id ? rct_room_send(&to, tree, tag) : (zvrc)ZV_ERROR_INVALID_ARGS;
}

zvrc rct_room_send_to_room(int32_t room_id, int32_t excluded_member_id, const KUL_NODE *tree, const char *tag) {
  rct_room_target to{};
  to.room_id = room_id;
  to.excluded_member_id = excluded_member_id;
  return room_id ? rct_room_send(&to, tree, tag) : (zvrc)ZV_ERROR_INVALID_ARGS;
}

zvrc rct_room_reply_logged(pdh_ws_cmd_ctx *ctx, zvrc rc) {
  // A full disk is told once by the database's watch, and to the client by its own word.
  if (pd_db_rc_disk_full(rc)) return pdh_ws_reply_result(ctx, nullptr, PD_DISK_FULL_WORD);
  // A resource gone under the command (a leave closed it, or its worker was lost, which is
  // logged once where it is seen) is a race of the client's, nothing for the operator.
  if (rc == PD_ERROR_RESOURCE_NOT_FOUND || rc == PD_ERROR_WORKER_EXIT) {
    if (pd_env_get()->log_verbose) ZVL_INFO("%s: its resource is gone", ctx->command ? ctx->command : "command");
    return pdh_ws_reply_error_code(ctx, "error.unspecified", rc);
  }
  if (pdh_ws_cmd_log_pass(ctx)) ZVL_ERROR(rc, "Handler error: error.unspecified");
  return pdh_ws_reply_error_code(ctx, "error.unspecified", rc);
}

// ---- Members and owners ----

rct_room_member *rct_room_member_of_lk(const pdh_ws_sess *sess) {
  RCT_ASSERT_LOCKED();
  if (!sess) return nullptr;
  // Two steps: connection to member id, then id to member in the registry. A closed member counts
  // as none. The result is valid while the caller keeps the lock.
  auto it = g_room.sessions.find(sess->id);
  if (it == g_room.sessions.end()) return nullptr;
  rct_resource *r = rct_resource_find_lk(it->second, RCT_TYPE_ROOM_MEMBER);
  return r && !r->closed ? (rct_room_member *)r : nullptr;
}

// In a webinar only the owner may send; in other rooms each member may. A null member or one
// detached from its room may not.
bool rct_room_member_may_send_lk(const rct_room_member *m) {
  return m && m->room && (!(m->room->flags & RCT_ROOM_WEBINAR) || m->user_id == m->room->owner);
}

zvrc rct_room_member_resource_add_lk(rct_room_member *m, rct_resource *r, uint32_t flags) {
  RCT_ASSERT_LOCKED();
  if (!m || !r || !m->resources) return ZV_ERROR_INVALID_ARGS;
  rct_member_res e{r, flags};
  try {
    // The map is written before the list because it is the step easily undone: if the list refuses
    // the entry, the owner entry is erased again and no reference has been taken yet.
    g_room.owners[r->id] = m->hdr.id;
  } catch (...) {
    return zvrc_alloc_error();
  }
  // Flagged resources go to the front and plain ones to the end. The list entry holds one
  // reference on the resource, which member_dispose_lk drops.
  zvrc rc = flags ? zvulist_unshift(m->resources, &e) : zvulist_push(m->resources, &e);
  if (rc) {
    g_room.owners.erase(r->id);
    return rc;
  }
  (void)rct_resource_refs_add_lk(r, 1);
  return 0;
}

// A type_mask of 0 accepts any type. The entry returned belongs to the member's list, so it should
// be used under the lock and before the list changes.
rct_member_res *rct_room_member_resource_by_uuid_lk(rct_room_member *m, const char *uuid, uint32_t type_mask) {
  if (!m || !uuid || !m->resources) return nullptr;
  size_t n = zvulist_length(m->resources);
  for (size_t i = 0; i < n; i++) {
    auto *e = (rct_member_res *)zvulist_get(m->resources, i);
    if (strcmp(e->r->uuid, uuid) == 0 && (!type_mask || (e->r->type & type_mask))) return e;
  }
  return nullptr;
}

// 0 means that no member holds the resource.
int32_t rct_room_owner_get_lk(int32_t resource_id) {
  auto it = g_room.owners.find(resource_id);
  return it == g_room.owners.end() ? 0 : it->second;
}

// Only the map entry goes. The member's list keeps its entry and its reference until the member is
// disposed.
void rct_room_owner_remove_lk(int32_t resource_id) { g_room.owners.erase(resource_id); }

// Null when the owner is not in the room at the moment.
rct_room_member *rct_room_owner_member_lk(const rct_room *room) {
  for (rct_room_member *m = room->members; m; m = m->next) {
    if (m->user_id == room->owner) return m;
  }
  return nullptr;
}

// Appends the ids of everything below the resource, without its own id; an unknown id adds nothing
// and succeeds. A transport with producer P (consumers C1, C2) and its own consumer C3 gives P,
// C1, C2, C3.
zvrc rct_room_resource_ids_collect_lk(int32_t id, zvulist *out) {
  rct_resource *r = rct_resource_find_lk(id, 0);
  if (!r) return 0;
  auto add = [&](rct_resource *c) -> zvrc {
    zvrc rc = zvulist_push(out, &c->id);
    return rc ? rc : rct_room_resource_ids_collect_lk(c->id, out);
  };
  zvrc rc = 0;
  if (r->type & RCT_TYPE_TRANSPORT_ANY) {
    auto *t = (rct_transport *)r;
    for (rct_resource *c = t->producers; c && !rc;) {
      // Each kind keeps its list link in a different field, so the type is checked before the
      // cast; an unexpected type ends the walk.
      rct_resource *next = c->type == RCT_TYPE_PRODUCER ? ((rct_producer *)c)->next : nullptr;
      rc = add(c);
      c = next;
    }
    for (rct_resource *c = t->consumers; c && !rc;) {
      rct_resource *next = c->type == RCT_TYPE_CONSUMER ? ((rct_consumer *)c)->next_of_transport : nullptr;
      if (!rc) rc = zvulist_push(out, &c->id);
      c = next;
    }
  } else if (r->type == RCT_TYPE_PRODUCER) {
    for (rct_resource *c = ((rct_producer *)r)->consumers; c && !rc;) {
      rct_resource *next = c->type == RCT_TYPE_CONSUMER ? ((rct_consumer *)c)->next_of_producer : nullptr;
      rc = zvulist_push(out, &c->id);
      c = next;
    }
  }
  return rc;
}

zvrc rct_room_members_json_add_lk(KUL_NODE *array, const rct_room_member *m, zvpool *pool) {
  const rct_room *room = m->room;
  if (!room) return 0;
  bool webinar = room->flags & RCT_ROOM_WEBINAR;
  // Adds one array [uuid, name, is owner] for each other member that m may see. A failure leaves
  // the entries added so far in the array.
  for (rct_room_member *o = room->members; o; o = o->next) {
    if (o == m) continue;
    // In a webinar a pair is skipped when neither side is the owner: an attendee sees the owner
    // alone, and the owner sees everybody.
    if (webinar && o->user_id != room->owner && m->user_id != room->owner) continue;
    KUL_NODE *e = nullptr;
    zvrc rc = kul_node_add_array(array, nullptr, &e, pool);
    if (!rc) rc = kul_node_add_str(e, nullptr, o->hdr.uuid, -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(e, nullptr, o->name ? o->name : "", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_bool(e, nullptr, o->user_id == room->owner, nullptr, pool);
    if (rc) {
      ZVL_ERROR(rc, "rct_room_members_json_add");
      return rc;
    }
  }
  return 0;
}

// ---- Joining ----

// Tells a member's own connection that the same user joined from elsewhere and replaces it,
// before the member goes: the connection stays open, but its member is closed.
static void displaced_tell_lk(rct_room_member *o) {
  if (!o->room || !o->session) return;
  zvpool *pool = zvpool_create(512);
  KUL_NODE *msg = pool ? rct_room_new_object(pool) : nullptr;
  zvrc rc = msg ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "event", "ROOM_MEMBER_DISPLACED", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(msg, "room", o->room->hdr.uuid, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(msg, "member", o->hdr.uuid, -1, nullptr, pool);
  // By session, not by member: the member is closed before the send runs.
  rct_room_target to{};
  uint64_t sid = o->session_id;
  to.sessions = &sid;
  to.nsessions = 1;
  if (!rc) rc = rct_room_send(&to, msg, "_displaced_tell_lk");
  if (rc) ZVL_ERROR(rc, "_displaced_tell_lk");
  zvpool_destroy(pool);
}

// The part of a join that reads the database and may wait, so it must run before the registry lock
// is taken for rct_room_join_lk. The join keeps the name's pointer and not a copy, so the caller's
// text has to outlive the join.
zvrc rct_room_join_prepare(const char *room_uuid, pdh_ws_sess *sess, const char *name, rct_room_join *join) {
  *join = rct_room_join{};
  if (!name || !rct_room_name_valid(name, strlen(name))) return PD_ERROR_COMMAND_INVALID_INPUT;
  join->name = name;
  join->session = sess;
  // A user id of 0 or a missing room uuid leaves member_uuid empty, and the member will get a
  // fresh uuid.
  if (!room_uuid || !sess || sess->user_id == 0) return 0;
  zvpool *pool = zvpool_create(4096);
  if (!pool) return zvrc_alloc_error();
  KUL_NODE *doc = nullptr;
  zvrc rc = doc_read_q("/[uuid = :?] | /{events}", room_uuid, pool, &doc);
  KUL_NODE *ev = rc ? nullptr : rct_room_get(doc, "events");
  for (KUL_NODE *e = ev && ev->type == KUL_TYPE_ARRAY ? ev->child : nullptr; e; e = e->next) {
    KUL_NODE *k = e->type == KUL_TYPE_ARRAY ? e->child : nullptr;
    if (!k || k->type != KUL_TYPE_STR || k->vsize != 6 || memcmp(k->value.str, "joined", 6) != 0) continue;
    // The walk below follows three next pointers, so at least four slots must exist. In ["joined",
    // x, 7, "<uuid>"] the third slot is the user id and the fourth the member uuid.
    if (kul_node_children_count(e) < 4) continue;
    KUL_NODE *uid = k->next->next, *mu = uid->next;
    if (uid->type != KUL_TYPE_I64 || mu->type != KUL_TYPE_STR || mu->vsize != 36) {
      ZVL_WARN(0, "Invalid room join event data slot! Room: %s", room_uuid);
      break;
    }
    // The first matching entry decides, so a returning user gets the uuid of the oldest join still
    // kept in the log.
    if (uid->value.i64 == sess->user_id) {
      memcpy(join->member_uuid, mu->value.str, 36);
      join->member_uuid[36] = 0;
      break;
    }
  }
  zvpool_destroy(pool);
  // The member of an earlier join may still be closing (a leave just before): its uuid is
  // free once it is gone, so the returning user keeps it.
  if (join->member_uuid[0]) rct_resource_wait_closing(join->member_uuid, RCT_ROOM_MEMBER_GONE_WAIT_MS);
  // A missing document only means a fresh member uuid.
  return rc == ZV_ERROR_NOT_EXISTS ? 0 : rc;
}

zvrc rct_room_join_lk(const rct_room_join *join, int32_t room_id, int32_t *out_member_id) {
  RCT_ASSERT_LOCKED();
  if (!join || !join->session || !out_member_id) return ZV_ERROR_INVALID_ARGS;
  pdh_ws_sess *sess = join->session;
  const char *uuid = join->member_uuid[0] ? join->member_uuid : nullptr;
  // An old member is looked for first by connection, as a connection has one member at a time, and
  // then by the uuid of the user's earlier join, which finds a member on another connection.
  rct_room_member *om = rct_room_member_of_lk(sess);
  rct_resource *old = om ? &om->hdr : nullptr;
  if (!old && uuid) {
    old = rct_resource_by_uuid_lk(uuid, RCT_TYPE_ROOM_MEMBER);
    if (old && old->closed) old = nullptr;
  }
  if (old) {
    ZVL_WARN(0, "Member %s already joined, unlinking...", old->uuid);
    if (!om) displaced_tell_lk((rct_room_member *)old);
    (void)rct_resource_close_lk(old);
    // The member just closed may still be registered under that uuid, so the new one takes a fresh
    // uuid and not a clashing one.
    uuid = nullptr;
  } else if (uuid && rct_resource_by_uuid_lk(uuid, 0)) {
    uuid = nullptr;  // taken by a resource of another kind, or one closing
  }
  // Taken after the old member was closed, and held to the end: each way out below drops this
  // temporary reference.
  rct_resource *room_r = rct_resource_acquire_lk(room_id, RCT_TYPE_ROOM);
  auto *room = (rct_room *)room_r;
  // A closed room, or one whose router is going, takes no one.
  if (!room || room_r->closed || !room->router || room->router->hdr.closed || room->router->closing) {
    if (room_r) (void)rct_resource_refs_add_lk(room_r, -1);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(RCT_TYPE_ROOM_MEMBER, sizeof(rct_room_member), nullptr, 1024, uuid, &r);
  auto *m = (rct_room_member *)r;
  if (!rc) {
    r->close_hook = member_close_lk;
    r->dispose_hook = member_dispose_lk;
    m->user_id = sess->user_id;
    m->session_id = sess->id;
    m->session = sess;
    m->name = heap_strdup(join->name);
    m->resources = zvulist_create(64, sizeof(rct_member_res));
    if (!m->name || !m->resources) rc = zvrc_alloc_error();
  }
  if (rc) {
    // Not registered and not yet attached to the room, so its parts are freed by hand here and the
    // hooks play no part.
    if (r) {
      free(m->name);
      zvulist_destroy(&m->resources);
      zvpool_destroy(r->pool);
    }
    (void)rct_resource_refs_add_lk(room_r, -1);
    return rc;
  }
  // The first member to join a room without an owner becomes its owner; for a new room that is the
  // creator.
  if (!room->owner) room->owner = m->user_id;
  (void)rct_resource_refs_add_lk(r, 1000);
  (void)rct_resource_refs_add_lk(room_r, 1);
  // The room's extra reference belongs to the member and is dropped by member_dispose_lk. The 1000
  // on the member keeps it from being disposed by any step below; the end takes back 999 on
  // success, leaving one, or all 1000 on failure.
  m->room = room;
  // The same user joining again replaces the old member.
  for (rct_room_member *o = room->members; o; o = o->next) {
    if (o->user_id == m->user_id) {
      ZVL_WARN(0, "Member %s already joined, unlinking...", o->hdr.uuid);
      if (o->session != sess) displaced_tell_lk(o);
      (void)rct_resource_close_lk(&o->hdr);
      // The walk must stop here: closing has unlinked this member and cleared its next pointer.
      break;
    }
  }
  r->id = rct_resource_id_next();
  rc = rct_resource_register(r);
  auto *link = rc ? nullptr : (member_link *)calloc(1, sizeof(member_link));
  if (!rc && !link) rc = zvrc_alloc_error();
  if (!rc) {
    try {
      g_room.sessions[sess->id] = r->id;
    } catch (...) {
      rc = zvrc_alloc_error();
    }
  }
  if (!rc) {
    link->head.kind = RCT_ROOM_RVX_KIND_MEMBER;
    link->member_id = r->id;
    pdh_ws_session_data_set(sess, &link->head);
    // The connection has the link now, so the pointer is cleared and the free below does nothing.
    // On a failed join the link was not attached and is freed.
    link = nullptr;
    // Appending comes after every step that can fail, so a half-joined member is not seen in the
    // list. Members stay in the order they joined.
    rct_room_member **pp = &room->members;
    while (*pp) pp = &(*pp)->next;
    *pp = m;
    *out_member_id = r->id;
  }
  free(link);
  if (rc) {
    // The link was not attached to the connection, so the pointer is cleared first;
    // member_close_lk then leaves the connection's records alone.
    m->session = nullptr;
    if (r->registered) (void)rct_resource_close_lk(r);
  }
  (void)rct_resource_refs_add_lk(r, rc ? -1000 : -999);
  (void)rct_resource_refs_add_lk(room_r, -1);
  return rc;
}

namespace {

struct owner_gone_arg {
  // Plain values and no pointers, because the member, and perhaps the room, may be gone when the
  // task runs.
  int32_t room_id;
  int64_t owner;
};

// The owner's connection closed while the room records: when that was its account's removal,
// the recording stops with it (nobody left could stop it otherwise).
void owner_gone_run(void *arg) {
  owner_gone_arg a = *(owner_gone_arg *)arg;
  delete (owner_gone_arg *)arg;
  // An account that still exists has merely lost its connection, and its recording goes on.
  if (pdh_user_active(a.owner)) return;
  ZVL_INFO("The owner of room %d was removed: its recording stops", (int)a.room_id);
  if (zvrc rc = rct_room_recording_stop(a.room_id)) ZVL_ERROR(rc, "Recording of room %d not stopped", (int)a.room_id);
}

}  // namespace

void rct_room_on_ws_close(int event, pdh_ws_sess *sess, void *) {
  if (event != PDH_WS_EVENT_CLOSE) return;
  owner_gone_arg *gone = nullptr;
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(sess);
  if (m) {
    if (m->room && m->room->recording && m->user_id == m->room->owner)
      gone = new (std::nothrow) owner_gone_arg{m->room->hdr.id, m->user_id};
    // The connection is being torn down: its record list is not touched from here.
    g_room.sessions.erase(sess->id);
    m->session = nullptr;
    (void)rct_resource_close_lk(&m->hdr);
  }
  rct_unlock();
  // Asking for the account and stopping the recording happen on the thread pool, after the lock is
  // released. If there is no pool or it refuses the task, the argument is freed here.
  if (gone && (!pd_env_get()->tp || zvtp_schedule(pd_env_get()->tp, owner_gone_run, gone))) delete gone;
}

// ---- Creation ----

namespace {

// Live rooms whose owner is the user (lock held): one user's rooms, each with its router and
// board, are bounded.
int32_t owned_rooms_lk(int64_t user_id) {
  // The routers map has one entry for each live room, added at creation and erased by
  // room_close_lk, so walking it covers them all.
  int32_t n = 0;
  for (auto &kv : g_room.routers) {
    auto *room = (rct_room *)rct_resource_find_lk(kv.second, RCT_TYPE_ROOM);
    if (room && !room->hdr.closed && room->owner == user_id) ++n;
  }
  return n;
}

}  // namespace

zvrc rct_room_create(const char *uuid, const char *name, uint32_t flags, const rct_room_join *join,
                     int32_t *out_room_id, int32_t *out_member_id) {
  // The router comes first, as a worker request made without the lock. The room is then registered
  // and joined in one locked step, its document changes are queued, and the observers are added
  // last. A failure at any later point closes the router again.
  int32_t router_id = 0;
  zvrc rc = rct_router_create(nullptr, 0, &router_id);
  if (rc) return rc;
  rct_resource *r = nullptr;
  rc = rct_resource_new(RCT_TYPE_ROOM, sizeof(rct_room), nullptr, 1024, uuid, &r);
  auto *room = (rct_room *)r;
  if (!rc) {
    r->close_hook = room_close_lk;
    r->dispose_hook = room_dispose_lk;
    room->flags = flags;
    rc = zvu_uuid4_secure_fill(room->cid);  // the cid opens the room: never guessable
    room->ctime = pd_now_ms();
    room->router_id = router_id;
    room->name = heap_strdup(name);
    char wb[64];
    // The path is 13 characters and the cid 36, so with the terminator 50 of the 64 bytes are
    // used.
    snprintf(wb, sizeof wb, "/whiteboard/#%s", room->cid);
    room->whiteboard = heap_strdup(wb);
    if (!rc && (!room->name || !room->whiteboard)) rc = zvrc_alloc_error();
    if (rc) {
      // Still unregistered, so it is freed by hand; the router is closed at the end of the
      // function.
      free(room->name);
      free(room->whiteboard);
      zvpool_destroy(r->pool);
      r = nullptr;
    }
  }
  int32_t room_id = 0, member_id = 0;
  if (!rc) {
    rct_lock();
    rct_resource *router = rct_resource_find_lk(router_id, RCT_TYPE_ROUTER);
    (void)rct_resource_refs_add_lk(r, 1000);
    // The router was created before the lock was taken and may have been lost since.
    if (!router || router->closed) {
      rc = PD_ERROR_RESOURCE_NOT_FOUND;
    } else if (join && join->session &&
               owned_rooms_lk(join->session->user_id) >= conf.max_rooms_per_user) {
      rc = ZV_ERROR_NOT_ALLOWED;
    } else if (rct_resource *live = rct_resource_by_uuid_lk(r->uuid, 0); live) {
      rc = PD_ERROR_RESOURCE_NOT_FOUND;  // opened meanwhile by another creator: join that one
      (void)live;
    } else {
      (void)rct_resource_refs_add_lk(router, 1);
      room->router = (rct_router *)router;
      r->id = rct_resource_id_next();
      rc = rct_resource_register(r);
      if (!rc) {
        room_id = r->id;
        try {
          g_room.routers[router_id] = room_id;
        } catch (...) {
          rc = zvrc_alloc_error();
        }
      }
      // Joined under the same lock that registered the room, so no other thread finds it without
      // its creator. If the join fails, the room is closed before the lock is let go.
      if (!rc) rc = rct_room_join_lk(join, room_id, &member_id);
      if (rc && r->registered) (void)rct_resource_close_lk(r);
    }
    (void)rct_resource_refs_add_lk(r, rc ? -1000 : -999);
    rct_unlock();
  }
  if (!rc) {
    // Queued ahead of the creator's join. A failure is logged and the live room stands.
    if (zvrc prc = rct_room_change_post(RCT_ROOM_EVT_CREATED, room_id, nullptr, false)) ZVL_ERROR(prc, "room created");
    (void)rct_room_join_record_store(member_id);  // logged there; the join itself stands
    (void)rct_room_member_join_post(member_id);  // logged there
  }
  if (!rc && (flags & RCT_ROOM_ALO)) {
    
    int32_t id = 0;
    // Another worker request, so it is made after the unlock. When an observer cannot be created,
    // the whole creation fails, although the member has already joined.
    rc = rct_observer_al_create(router_id, conf.alo_max_entries, conf.alo_threshold, conf.alo_interval_ms, &id);
  }
  if (!rc && (flags & RCT_ROOM_ASO)) {
    int32_t id = 0;
    rc = rct_observer_as_create(router_id, conf.aso_interval_ms, &id);
  }
  if (rc) {
    // Closing the router is the common cleanup for every failure after its creation, and a router
    // that is already gone is no cause for a warning. The output ids are left unset.
    if (zvrc crc = rct_router_close(router_id); crc && (uint32_t)(crc) != PD_ERROR_RESOURCE_NOT_FOUND)
      ZVL_WARN(crc, "Router %d not closed", router_id);
    return rc;
  }
  *out_room_id = room_id;
  *out_member_id = member_id;
  return 0;
}

// ---- Live rooms ----

int rct_room_live_lookup(const char *uuid, char **out_name) {
  if (out_name) *out_name = nullptr;
  if (!uuid) return PDH_ROOM_NONE;
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid, RCT_TYPE_ROOM);
  int st = PDH_ROOM_NONE;
  if (r) {
    auto *room = (rct_room *)r;
    // CLOSED means that the room is still registered but on its way out, including while just its
    // router is closing; NONE means no such room. The name is a heap copy the caller frees, and it
    // is set for an open room only.
    st = r->closed || !room->router || room->router->closing ? PDH_ROOM_CLOSED : PDH_ROOM_OPEN;
    if (st == PDH_ROOM_OPEN && out_name) *out_name = heap_strdup(room->name);
  }
  rct_unlock();
  return st;
}

bool rct_room_owner_at(const char *uuid, const char *addr) {
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid, RCT_TYPE_ROOM);
  bool at = false;
  if (r && !r->closed) {
    // True when one of the owner's members is connected from addr. A room with owner 0 matches
    // nobody, so members without an account are not taken for its owner. The session pointers are
    // read under the lock because a closing connection clears them there.
    auto *room = (rct_room *)r;
    for (rct_room_member *m = room->members; m && !at; m = m->next)
      at = room->owner && m->user_id == room->owner && m->session && !strcmp(m->session->addr, addr);
  }
  rct_unlock();
  return at;
}

// ---- Module ----

zvrc rct_room_init(int64_t upload_max_size) {
  if (g_room.ready) return ZV_ERROR_INVALID_STATE;
  conf.upload_max_size = upload_max_size;
  zvrc rc = wrc_event_handler_add(rct_room_on_event, nullptr, &g_room.handler_id);
  if (rc) return rc;
  // Set before the remaining steps because rct_room_dispose returns at once when it is not set,
  // and the failure path below relies on it to remove the event handler.
  g_room.ready = true;
  if (!(rc = pdh_ws_user_init())) rc = rct_room_cmds_register();
  if (rc) {
    rct_room_dispose();
    return rc;
  }
  // The lookups are installed last, once everything they depend on is in place.
  pdh_room_live_lookup_set(rct_room_live_lookup);
  pdh_room_owner_at_set(rct_room_owner_at);
  return 0;
}

void rct_room_dispose() {
  if (!g_room.ready) return;
  // Entry points are withdrawn first: the lookups, the history module, then the event handler. The
  // maps are emptied after that, so that no late event fills them again.
  pdh_room_live_lookup_set(nullptr);
  pdh_room_owner_at_set(nullptr);
  pdh_ws_user_dispose();
  (void)wrc_event_handler_remove(g_room.handler_id);
  g_room.handler_id = 0;
  rct_lock();
  g_room.owners.clear();
  g_room.sessions.clear();
  g_room.routers.clear();
  rct_unlock();
  {
    // Taken after the registry lock was released, in keeping with the rule that the two are not
    // nested this way.
    std::lock_guard lk(g_room.docs_mtx);
    g_room.event_counts.clear();
  }
  g_room.ready = false;
}
