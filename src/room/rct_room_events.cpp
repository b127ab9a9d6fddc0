// Worker events turned into messages to members, and the room's own changes (opened, closed,
// joined, left, recording) into writes of the room documents and messages. The room code
// queues each change on "wrc_stw" where it happens, so changes and worker events are handled
// one at a time in the order they came; a failure is logged and drops that one, except an entry
// of a room document that a full disk refused: it is kept, in order, and written when space
// returns (or before the next entry). The registry lock is taken around lookups only; storage
// and sends happen without it. Lock order: the kept entries' mutex, then the documents' lock.
#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "kelu.h"
#include "kul.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_observer.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/wrc/wrc.h"
#include "room/rct_room_int.h"
#include "utils/pd_time.h"
#include "zvulist.h"

namespace {

// Nodes built from the pool end with the scope that declares it, so a value needed longer is
// copied out first. p is null when creation failed, and the functions here test it before they
// build anything.
struct tmp_pool {
  zvpool *p;
  explicit tmp_pool(size_t n) : p(zvpool_create(n)) {}
  ~tmp_pool() { zvpool_destroy(p); }
};

// ---- Entries a full disk refused ----

// One entry for the document of session cid of room ruuid (cid "": the current one).
struct unsaved_entry {
  // The entry is kept as JSON text because its nodes belong to the caller's pool, which may be
  // destroyed long before the disk has room.
  std::string ruuid, cid, json;
};

std::mutex g_unsaved_mtx;
std::deque<unsaved_entry> g_unsaved;  // oldest first, under g_unsaved_mtx

// The live room's session cid; "" once it is gone.
std::string cid_of(const char *ruuid) {
  // Copied into a string under the lock, because the room may go as soon as the lock is released.
  std::string cid;
  rct_lock();
  if (rct_resource *r = rct_resource_by_uuid_lk(ruuid, RCT_TYPE_ROOM)) cid = ((rct_room *)r)->cid;
  rct_unlock();
  return cid;
}

// The uuid of the session's document: the room's current one while it still holds that
// session, else the archived one (whose uuid is the cid).
std::string session_doc_uuid(const unsaved_entry &u) {
  tmp_pool pool(1024);
  KUL_NODE *doc = nullptr;
  // With no cid, no pool, a failed read or no document, the answer falls back to the room's uuid.
  if (u.cid.empty() || !pool.p || rct_room_doc_read(u.ruuid.c_str(), pool.p, &doc) || !doc) return u.ruuid;
  const char *cid = rct_room_get_str(doc, "cid");
  // For an entry kept in session "s1": if the room's document still has cid "s1", the room's uuid
  // is returned; if a new session has made it "s2", the answer is "s1", the archived document.
  return cid && u.cid == cid ? u.ruuid : u.cid;
}

// Writes the kept entries, oldest first; false when the disk refuses one again (it and those
// after it stay). Under g_unsaved_mtx.
bool unsaved_flush_lk() {
  size_t written = 0;
  while (!g_unsaved.empty()) {
    const unsaved_entry &u = g_unsaved.front();
    tmp_pool pool(1024);
    KUL_NODE *e = nullptr;
    zvrc rc = pool.p ? kul_node_from_json(u.json.c_str(), &e, pool.p) : zvrc_alloc_error();
    // The target document is worked out now and not when the entry was kept, since the room may
    // have started another session while the entry waited.
    if (!rc) rc = rct_room_event_append(session_doc_uuid(u).c_str(), e, nullptr);
    // Returning before the pop leaves this entry at the front, so the next flush starts with it
    // and the order holds.
    if (rc && pd_db_rc_disk_full(rc)) return false;
    // Other failures fall through to the pop. An entry that cannot be parsed or appended would
    // otherwise block those behind it for good.
    if (rc) ZVL_ERROR(rc, "An entry of room %s kept while the disk was full is dropped", u.ruuid.c_str());
    written += !rc;
    g_unsaved.pop_front();
  }
  if (written) ZVL_INFO("%zu entries of room documents kept while the disk was full are written", written);
  return true;
}

}  // namespace

// A result of 0 means written or kept, so a caller cannot take it as proof that the entry is on
// disk. The cid matters when the entry is kept; a direct write goes to the document found by
// ruuid.
zvrc rct_room_entry_store(const char *ruuid, const char *cid, const KUL_NODE *entry) {
  // Held from the flush to the push, so that no other thread can put an entry in between and break
  // the order.
  std::lock_guard lk(g_unsaved_mtx);
  // Behind what is kept: refused as the disk refused those.
  zvrc rc = unsaved_flush_lk() ? rct_room_event_append(ruuid, entry, nullptr)
                               : zvrc_with_errno(ZV_ERROR_IO_ERRNO, ENOSPC);
  // A full disk is the one failure that leads to keeping. Others go back to the caller, as waiting
  // would not cure them.
  if (!rc || !pd_db_rc_disk_full(rc)) return rc;
  std::string json;
  // The caller gets the disk's error here, not the printing one, as the disk is why the entry was
  // not stored.
  if (rct_room_print(entry, &json)) return rc;
  size_t max = (size_t)rct_room_conf_get()->unsaved_entries_max;
  // At the limit the new entry is refused and the older ones stay. With a limit of 3 and three
  // waiting, the fourth is dropped; a limit of 0 keeps none.
  if (g_unsaved.size() >= max) {
    ZVL_ERROR(rc, "Room %s: %zu entries wait for disk space already; this one is dropped", ruuid, max);
    return rc;
  }
  // Building the strings or growing the deque can throw when memory runs out. That must not leave
  // this function, so the entry counts as not stored and the disk's error is returned.
  try {
    g_unsaved.push_back({ruuid, cid ? cid : "", std::move(json)});
  } catch (...) {
    return rc;
  }
  ZVL_WARN(rc, "Room %s: an entry of its document is kept until the disk has room", ruuid);
  return 0;
}

namespace {

// Builds a two-element array such as ["closed", 1700000000000] and stores it. The pool can end
// here because the entry is written or turned into text before the store returns.
zvrc append_simple(const char *uuid, const std::string &cid, const char *kind, int64_t ts) {
  tmp_pool pool(256);
  KUL_NODE *e = pool.p ? rct_room_new_array(pool.p) : nullptr;
  zvrc rc = e ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(e, nullptr, kind, -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_i64(e, nullptr, ts, nullptr, pool.p);
  if (!rc) rc = rct_room_entry_store(uuid, cid.c_str(), e);
  return rc;
}

// ---- Resources closed ----

void on_resource_closed(int32_t id) {
  zvulist *ids = zvulist_create(64, sizeof(int32_t));
  if (!ids) return;
  // The closed resource comes first in the list, then the ids collected for it, so one event also
  // settles those that depend on it.
  zvrc rc = zvulist_push(ids, &id);
  rct_lock();
  if (!rc) rc = rct_room_resource_ids_collect_lk(id, ids);
  rct_unlock();
  // A failed collection is logged but does not stop the work: the ids gathered so far are still
  // handled.
  if (rc) ZVL_ERROR(rc, "_on_resource_closed");
  tmp_pool pool(512);
  size_t n = zvulist_length(ids);
  for (size_t i = 0; i < n && pool.p; i++) {
    int32_t rid = *(int32_t *)zvulist_get(ids, i);
    // The lock is taken anew for each id, so other threads get a turn during a long list.
    // Everything about the id is therefore looked up again inside the loop.
    rct_lock();
    int32_t mid = rct_room_owner_get_lk(rid);
    if (mid) {
      // Removing the owner record makes a repeated close harmless: if the same id comes again, no
      // owner is found and the member gets no second message.
      rct_room_owner_remove_lk(rid);
      auto *m = (rct_room_member *)rct_resource_find_lk(mid, RCT_TYPE_ROOM_MEMBER);
      // The walk goes backwards because entries are removed on the way: taking out entry k leaves
      // the lower indexes, which are still to be visited, as they were.
      for (size_t k = m && m->resources ? zvulist_length(m->resources) : 0; k-- > 0;) {
        auto *e = (rct_member_res *)zvulist_get(m->resources, k);
        if (e->r->id != rid) continue;
        KUL_NODE *msg = rct_room_new_object(pool.p);
        zvrc mrc = msg ? 0 : zvrc_alloc_error();
        if (!mrc) mrc = kul_node_add_str(msg, "event", "RESOURCE_CLOSED", -1, nullptr, pool.p);
        if (!mrc) mrc = kul_node_add_i64(msg, "type", e->r->type, nullptr, pool.p);
        if (!mrc) mrc = kul_node_add_str(msg, "id", e->r->uuid, -1, nullptr, pool.p);
        if (!mrc) mrc = rct_room_send_to_member(mid, msg, "_on_resource_closed");
        // A failed message is logged and the resource is still detached, so the member's list does
        // not keep a closed resource.
        if (mrc) ZVL_ERROR(mrc, "_on_resource_closed");
        // The pointer is taken out of the entry before the entry is removed, since e points into
        // the list. The reference is dropped last, after the type and uuid have been read.
        rct_resource *r = e->r;
        // The member's latest closed consumers are remembered in a ring, where the counter's
        // remainder picks the slot. If the ring held 8, counter 9 would write slot 1 and overwrite
        // the oldest there.
        if (r->type == RCT_TYPE_CONSUMER)
          memcpy(m->closed_consumers[m->closed_next++ % RCT_MEMBER_CLOSED_CONSUMERS], r->uuid, sizeof r->uuid);
        (void)zvulist_remove(m->resources, k);
        (void)rct_resource_refs_add_lk(r, -1);
      }
    }
    rct_unlock();
  }
  zvulist_destroy(&ids);
}

// ---- Per-resource notices to the owning member ----

void notify_owner(int32_t id, uint32_t type_mask, const char *event, const KUL_NODE *extra, bool score) {
  // The message takes one of three shapes: id and event alone; a copy of extra followed by id and
  // event; or, for a score, id, event and a "score" member holding extra.
  tmp_pool pool(1024);
  if (!pool.p) return;
  int32_t mid = 0;
  std::string uuid;
  uint32_t type = 0;
  rct_lock();
  // The owner, uuid and type are copied under the lock, because the resource may be gone by the
  // time the message is built.
  if (rct_resource *r = rct_resource_find_lk(id, type_mask)) {
    mid = rct_room_owner_get_lk(id);
    uuid = r->uuid;
    type = r->type;
  }
  rct_unlock();
  // A resource that is gone or has no owning member has nobody to tell.
  if (!mid) return;
  KUL_NODE *msg = nullptr;
  zvrc rc = 0;
  if (extra && !score) {
    // Cloned because id and event are added to it, while extra is part of the caller's tree.
    rc = kul_node_clone(extra, &msg, pool.p);  // the layers object's members first
  } else {
    msg = rct_room_new_object(pool.p);
    if (!msg) rc = zvrc_alloc_error();
  }
  if (!rc) rc = kul_node_add_str(msg, "id", uuid.c_str(), -1, nullptr, pool.p);
  if (!rc && score) {
    // A score names its event after the resource's type; the event argument then serves as the
    // label for sending and logging. A type that is neither producer nor consumer sends nothing.
    const char *name = (type & RCT_TYPE_PRODUCER_ANY) ? "PRODUCER_SCORE" : (type & RCT_TYPE_CONSUMER_ANY) ? "CONSUMER_SCORE" : nullptr;
    if (!name) return;
    rc = kul_node_add_str(msg, "event", name, -1, nullptr, pool.p);
    KUL_NODE *s = nullptr;
    if (!rc && extra) {
      rc = kul_node_clone(extra, &s, pool.p);
      if (!rc) {
        // Static because the node stores the pointer, not a copy of the text. The length leaves
        // out the closing zero byte: sizeof gives 6 for "score", so klidx is 5.
        static constexpr char key[] = "score";
        s->key = key;
        s->klidx = sizeof key - 1;
        kul_node_add(msg, s);
      }
    } else if (!rc) {
      // A score event without data still carries the member, as null, so the message has the same
      // shape in both cases.
      rc = kul_node_add_null(msg, "score", pool.p);
    }
  } else if (!rc) {
    rc = kul_node_add_str(msg, "event", event, -1, nullptr, pool.p);
  }
  if (!rc) rc = rct_room_send_to_member(mid, msg, event);
  if (rc) ZVL_ERROR(rc, "%s", event);
}

// The result points into the tree at *root, which lives in the given pool, so the pool must
// outlive its use. Null stands for no data, a failed conversion or no "data" member.
KUL_NODE *data_of(KUL *data, zvpool *pool, KUL_NODE **root) {
  *root = nullptr;
  if (!data || kul_to_node(data, root, true, pool)) return nullptr;
  return rct_room_get(*root, "data");
}

// ---- Volumes and active speaker ----

void on_volumes(int32_t observer_id, KUL *data) {
  tmp_pool pool(4096);
  KUL_NODE *root = nullptr;
  if (!pool.p || !data || kul_to_node(data, &root, true, pool.p) || !root || root->type != KUL_TYPE_OBJECT) return;
  if (KUL_NODE *t = rct_room_get(root, "targetId")) kul_node_remove(root, t);
  if (KUL_NODE *ev = rct_room_get(root, "event")) kul_node_remove(root, ev);
  KUL_NODE *list = rct_room_get(root, "data");
  if (!list || list->type != KUL_TYPE_ARRAY) {
    ZVL_ERROR(PD_ERROR_INVALID_DATA_RECEIVED, "_on_alo_volumes");
    return;
  }
  // "event" first, as the message reads.
  KUL_NODE *msg = rct_room_new_object(pool.p);
  zvrc rc = msg ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "event", "VOLUMES", -1, nullptr, pool.p);
  KUL_NODE *out = nullptr;
  if (!rc) rc = kul_node_add_array(msg, "data", &out, pool.p);
  // Stays 0 when the observer is gone or its router belongs to no room; the loop is then skipped
  // and nothing is sent.
  int32_t room_id = 0;
  rct_lock();
  auto *obs = (rct_observer *)rct_resource_find_lk(observer_id, RCT_TYPE_OBSERVER_AL);
  if (obs && obs->router) {
    // The routers map leads from a router's id to its room's id, which is how an observer's event
    // finds its room.
    auto it = g_room.routers.find(obs->router->hdr.id);
    if (it != g_room.routers.end()) room_id = it->second;
  }
  // The lock stays held over the whole loop, because each object entry needs a producer lookup and
  // then an owner lookup.
  for (KUL_NODE *e = room_id ? list->child : nullptr; e && !rc; e = e->next) {
    if (e->type != KUL_TYPE_OBJECT) {
      // Entries that are not objects pass through unchanged. They are cloned because linking e
      // itself into the output would disturb the next pointer that the loop follows.
      KUL_NODE *c = nullptr;
      rc = kul_node_clone(e, &c, pool.p);
      if (!rc) kul_node_add(out, c);
      continue;
    }
    const char *pid = rct_room_get_str(e, "producerId");
    KUL_NODE *vol = rct_room_get(e, "volume");
    if (!pid || !vol || vol->type != KUL_TYPE_I64) {
      // One malformed entry drops the whole message: rc ends the loop and also stops the send.
      rc = PD_ERROR_INVALID_DATA_RECEIVED;
      break;
    }
    // The member uuid stays "" when the producer or its member is not found, and the volume is
    // still reported. A producer of member "m1" at -40 becomes ["m1", -40]; an unknown one becomes
    // ["", -40].
    const char *mu = "";
    if (rct_resource *p = rct_resource_by_uuid_lk(pid, RCT_TYPE_PRODUCER)) {
      if (rct_resource *m = rct_resource_find_lk(rct_room_owner_get_lk(p->id), RCT_TYPE_ROOM_MEMBER)) mu = m->uuid;
    }
    KUL_NODE *pair = nullptr;
    rc = kul_node_add_array(out, nullptr, &pair, pool.p);
    if (!rc) rc = kul_node_add_str(pair, nullptr, mu, -1, nullptr, pool.p);
    if (!rc) rc = kul_node_add_i64(pair, nullptr, vol->value.i64, nullptr, pool.p);
  }
  rct_unlock();
  if (!rc && room_id) rc = rct_room_send_to_room(room_id, 0, msg, "_on_alo_volumes");
  if (rc) ZVL_ERROR(rc, "_on_alo_volumes");
}

void on_active_speaker(int32_t observer_id, KUL *data) {
  tmp_pool pool(1024);
  KUL_NODE *root = nullptr;
  KUL_NODE *d = pool.p ? data_of(data, pool.p, &root) : nullptr;
  const char *pid = rct_room_get_str(d, "producerId");
  // Without a producer id there is no speaker to look up, so the event is dropped without a log
  // line.
  if (!pid) return;
  KUL_NODE *msg = rct_room_new_object(pool.p);
  zvrc rc = msg ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "event", "ACTIVE_SPEAKER", -1, nullptr, pool.p);
  int32_t room_id = 0;
  rct_lock();
  auto *obs = (rct_observer *)rct_resource_find_lk(observer_id, RCT_TYPE_OBSERVER_AS);
  if (obs && obs->router) {
    auto it = g_room.routers.find(obs->router->hdr.id);
    if (it != g_room.routers.end()) room_id = it->second;
  }
  auto *room = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
  if (room) {
    // A producer no longer registered leaves active_speaker as it was, and the message goes out
    // without "member". This differs from a known producer whose member is gone, where nothing is
    // sent.
    if (rct_resource *p = rct_resource_by_uuid_lk(pid, RCT_TYPE_PRODUCER)) {
      rct_resource *m = rct_resource_find_lk(rct_room_owner_get_lk(p->id), RCT_TYPE_ROOM_MEMBER);
      if (!m || m->closed) {
        room = nullptr;  // its member is gone: nothing to tell
      } else {
        // Stored as an id, not a pointer, so a member that leaves later cannot leave a dangling
        // pointer in the room. It is set even if building the message failed.
        room->active_speaker = m->id;
        if (!rc) rc = kul_node_add_str(msg, "member", m->uuid, -1, nullptr, pool.p);
      }
    }
  }
  rct_unlock();
  if (!rc && room) rc = rct_room_send_to_room(room_id, 0, msg, "_on_active_speaker");
  if (rc) ZVL_ERROR(rc, "_on_active_speaker");
}

// ---- Room events ----

void on_room_created(int32_t room_id) {
  tmp_pool pool(2048);
  if (!pool.p) return;
  std::string uuid;
  KUL_NODE *doc = rct_room_new_object(pool.p), *events = nullptr, *created = nullptr;
  zvrc rc = doc ? 0 : zvrc_alloc_error();
  rct_lock();
  auto *room = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
  if (!room) {
    // The lock is released by hand on this path, as no guard does it. A room already gone gets no
    // document.
    rct_unlock();
    return;
  }
  // Copied because the document is opened after the unlock, when the room may no longer exist.
  uuid = room->hdr.uuid;
  if (!rc) rc = kul_node_add_str(doc, "uuid", room->hdr.uuid, -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_str(doc, "cid", room->cid, -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_bool(doc, "session", false, nullptr, pool.p);
  if (!rc) rc = kul_node_add_str(doc, "name", room->name ? room->name : "", -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_i64(doc, "flags", room->flags, nullptr, pool.p);
  if (!rc) rc = kul_node_add_i64(doc, "owner", room->owner, nullptr, pool.p);
  if (!rc) rc = kul_node_add_i64(doc, "ctime", room->ctime, nullptr, pool.p);
  if (!rc) rc = kul_node_add_null(doc, "recf", pool.p);
  if (!rc) rc = kul_node_add_array(doc, "events", &events, pool.p);
  if (!rc) rc = kul_node_add_array(events, nullptr, &created, pool.p);
  if (!rc) rc = kul_node_add_str(created, nullptr, "created", -1, nullptr, pool.p);
  // The first entry takes the room's own creation time, not the present time, so it equals the
  // document's "ctime" even when the event is handled late.
  if (!rc) rc = kul_node_add_i64(created, nullptr, room->ctime, nullptr, pool.p);
  rct_unlock();
  if (!rc) rc = rct_room_doc_open(uuid.c_str(), doc);
  if (rc) ZVL_ERROR(rc, "_on_room_created");
}

}  // namespace

zvrc rct_room_member_join_post(int32_t member_id) {
  // Taken when the join is posted, so the stored entry shows the time of joining even if the event
  // thread is behind.
  int64_t ts = pd_now_ms();
  KUL *d = nullptr;
  zvrc rc = kul_create_object(&d);
  rct_lock();
  auto *m = (rct_room_member *)rct_resource_find_lk(member_id, RCT_TYPE_ROOM_MEMBER);
  // This check guards the lines below: they read m and m->room while rc is 0, which cannot be the
  // case once either is missing.
  if (!rc && !(m && m->room)) rc = PD_ERROR_RESOURCE_NOT_FOUND;
  // on_member_join reads the snapshot back by these same key names and value types, so a change to
  // one here must be made there too.
  if (!rc) rc = kul_set_str(d, "member", m->hdr.uuid);
  if (!rc) rc = kul_set_str(d, "name", m->name ? m->name : "");
  if (!rc) rc = kul_set_str(d, "room", m->room->hdr.uuid);
  if (!rc) rc = kul_set_str(d, "cid", m->room->cid);
  if (!rc) rc = kul_set_str(d, "room_name", m->room->name ? m->room->name : "");
  if (!rc) rc = kul_set_i64(d, "ts", ts);
  if (!rc) rc = kul_set_i64(d, "user_id", m->user_id);
  // Ownership goes by user id, so a user who joins more than once is the owner in each of those
  // memberships.
  if (!rc) rc = kul_set_bool(d, "owner", m->user_id == m->room->owner);
  if (!rc) rc = kul_set_bool(d, "webinar", (m->room->flags & RCT_ROOM_WEBINAR) != 0);
  rct_unlock();
  if (rc) {
    kul_destroy(&d);
  } else {
    // From here d belongs to the post, which frees it on failure as well, so it is destroyed above
    // only when it was never handed over.
    rc = rct_room_change_post(RCT_ROOM_EVT_MEMBER_JOIN, member_id, d, true);
  }
  if (rc) ZVL_ERROR(rc, "Join of member %d not posted", (int)member_id);
  return rc;
}

zvrc rct_room_join_record_store(int32_t member_id) {
  int64_t ts = pd_now_ms();
  int64_t user_id = 0;
  std::string ruuid, cid;
  bool owner = false;
  rct_lock();
  auto *m = (rct_room_member *)rct_resource_find_lk(member_id, RCT_TYPE_ROOM_MEMBER);
  if (m && m->room) {
    user_id = m->user_id;
    ruuid = m->room->hdr.uuid;
    cid = m->room->cid;
    owner = m->user_id == m->room->owner;
  }
  rct_unlock();
  // An empty uuid means the member or its room is gone. That counts as success with nothing
  // stored.
  if (ruuid.empty()) return 0;
  KUL *j = nullptr;
  char k[102];
  // User 42 in session "abc" gives "42:abc", so the same user and session always give the same
  // key, and a second join meets the first record. The number takes up to 20 characters, which
  // leaves 80 for the cid before the text is cut.
  snprintf(k, sizeof k, "%ld:%s", (long)user_id, cid.c_str());
  zvrc rc = kul_create_object(&j);
  if (!rc) rc = kul_set_str(j, "k", k);
  if (!rc) rc = kul_set_str(j, "u", ruuid.c_str());
  if (!rc) rc = kul_set_i64(j, "t", ts);
  if (!rc) rc = kul_set_bool(j, "o", owner);
  if (!rc) rc = kelu_put_new(rct_room_db(), "joins", j, nullptr);
  kul_destroy(&j);
  if ((uint32_t)rc == 85006) rc = 0;  // joined this session before: the first record stays
  if (rc) ZVL_ERROR(rc, "Join record of member %d not stored", (int)member_id);
  return rc;
}

namespace {

// The "joined" entry comes from the join's own snapshot: a member that leaves before the
// event is handled (a slow event thread) still has its entry, which gives a returning user
// its member uuid. Only the others' notice needs the member to be there still.
void on_member_join(int32_t member_id, KUL *data) {
  tmp_pool pool(1024);
  KUL_NODE *root = nullptr;
  if (!pool.p || !data || kul_to_node(data, &root, true, pool.p)) return;
  const char *muuid = rct_room_get_str(root, "member"), *mname = rct_room_get_str(root, "name");
  const char *ruuid = rct_room_get_str(root, "room");
  KUL_NODE *ts = rct_room_get(root, "ts"), *uid = rct_room_get(root, "user_id"), *own = rct_room_get(root, "owner");
  KUL_NODE *web = rct_room_get(root, "webinar");
  // The required fields are checked before anything is stored, so a malformed snapshot leaves
  // neither an entry nor a notice. The cid is not among them: without one, a kept entry goes to
  // the room's current document.
  if (!muuid || !mname || !ruuid || !ts || ts->type != KUL_TYPE_I64 || !uid || uid->type != KUL_TYPE_I64 || !own ||
      own->type != KUL_TYPE_BOOL || !web || web->type != KUL_TYPE_BOOL) {
    ZVL_ERROR(PD_ERROR_COMMAND_INVALID_INPUT, "_on_member_join");
    return;
  }
  bool owner = own->value.vbool, webinar = web->value.vbool;
  zvrc rc = 0;
  // In a webinar the owner's join is recorded and other members' joins are not; on_member_left
  // applies the same test by user id. In other rooms each join gets an entry.
  if (!webinar || owner) {
    KUL_NODE *e = rct_room_new_array(pool.p);
    rc = e ? 0 : zvrc_alloc_error();
    if (!rc) rc = kul_node_add_str(e, nullptr, "joined", -1, nullptr, pool.p);
    if (!rc) rc = kul_node_add_i64(e, nullptr, ts->value.i64, nullptr, pool.p);
    if (!rc) rc = kul_node_add_i64(e, nullptr, uid->value.i64, nullptr, pool.p);
    if (!rc) rc = kul_node_add_str(e, nullptr, muuid, -1, nullptr, pool.p);
    if (!rc) rc = kul_node_add_str(e, nullptr, mname, -1, nullptr, pool.p);
    const char *cid = rct_room_get_str(root, "cid");
    if (!rc) rc = rct_room_entry_store(ruuid, cid, e);
    // A failed store also suppresses the notice. An entry kept for a full disk returns 0, so the
    // others are still told.
    if (rc) {
      ZVL_ERROR(rc, "_on_member_join");
      return;
    }
  }
  int32_t room_id = 0, owner_member = 0;
  rct_lock();
  auto *m = (rct_room_member *)rct_resource_find_lk(member_id, RCT_TYPE_ROOM_MEMBER);
  if (m && !m->hdr.closed && m->room) {
    room_id = m->room->hdr.id;
    if (!owner) {
      rct_room_member *o = rct_room_owner_member_lk(m->room);
      // The id is carried past the unlock in place of the pointer, since the owner may leave
      // before the message is sent.
      owner_member = o ? o->hdr.id : 0;
    }
  }
  rct_unlock();
  if (!room_id) return;  // gone already: its leave was told instead
  KUL_NODE *msg = rct_room_new_object(pool.p);
  rc = msg ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "event", "ROOM_MEMBER_JOIN", -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_str(msg, "room", ruuid, -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_str(msg, "member", muuid, -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_str(msg, "name", mname, -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_bool(msg, "owner", owner, nullptr, pool.p);
  if (!rc) {
    // A webinar viewer's join is told to the owner's member alone, and to nobody when the owner is
    // not in the room. In the other cases the room is told, with the joiner's id passed along.
    if (webinar && !owner) {
      if (owner_member) rc = rct_room_send_to_member(owner_member, msg, "_on_member_join");
    } else {
      rc = rct_room_send_to_room(room_id, member_id, msg, "_on_member_join");
    }
  }
  if (rc) ZVL_ERROR(rc, "_on_member_join");
}

void on_member_left(KUL *data) {
  // This is the time of handling, unlike a join, whose time travels in its data.
  int64_t ts = pd_now_ms();
  tmp_pool pool(1024);
  KUL_NODE *root = nullptr;
  if (!pool.p || !data || kul_to_node(data, &root, true, pool.p)) return;
  const char *ruuid = rct_room_get_str(root, "room");
  if (!ruuid) {
    ZVL_ERROR(PD_ERROR_COMMAND_INVALID_INPUT, "_on_member_left");
    return;
  }
  bool webinar = false;
  int64_t owner = 0;
  rct_lock();
  if (rct_resource *r = rct_resource_by_uuid_lk(ruuid, RCT_TYPE_ROOM)) {
    webinar = ((rct_room *)r)->flags & RCT_ROOM_WEBINAR;
    owner = ((rct_room *)r)->owner;
  }
  rct_unlock();
  KUL_NODE *uid = rct_room_get(root, "user_id");
  const char *name = rct_room_get_str(root, "member_name");
  if (!uid || uid->type != KUL_TYPE_I64 || !name) return;
  if (webinar && uid->value.i64 != owner) return;
  KUL_NODE *e = rct_room_new_array(pool.p);
  zvrc rc = e ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(e, nullptr, "left", -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_i64(e, nullptr, ts, nullptr, pool.p);
  if (!rc) rc = kul_node_add_i64(e, nullptr, uid->value.i64, nullptr, pool.p);
  if (!rc) rc = kul_node_add_str(e, nullptr, name, -1, nullptr, pool.p);
  // The stored entry reads ["left", time, user id, name]. For a room no longer live cid_of gives
  // "", which makes a kept entry go to the room's current document.
  if (!rc) rc = rct_room_entry_store(ruuid, cid_of(ruuid).c_str(), e);
  if (rc) ZVL_ERROR(rc, "_on_member_left");
}

void on_room_closed(KUL *data) {
  tmp_pool pool(256);
  KUL_NODE *root = nullptr;
  if (!pool.p || !data || kul_to_node(data, &root, true, pool.p)) return;
  const char *ruuid = rct_room_get_str(root, "room");
  if (!ruuid) return;
  // The session comes from the event's data because cid_of can answer for a live room only.
  const char *cid = rct_room_get_str(root, "cid");
  if (zvrc rc = append_simple(ruuid, cid ? cid : "", "closed", pd_now_ms())) ZVL_ERROR(rc, "room closed");
  // The room's members, consumers and documents were small blocks spread over every thread's
  // heap: give the free pages back, or the server stays at its peak.
  (void)malloc_trim(0);
}

void on_router_closed(int32_t router_id) {
  rct_lock();
  auto it = g_room.routers.find(router_id);
  int32_t room_id = it == g_room.routers.end() ? 0 : it->second;
  rct_resource *r = room_id ? rct_resource_find_lk(room_id, RCT_TYPE_ROOM) : nullptr;
  // The closed test makes this a no-op when the room's own closing took the router down, so the
  // room is closed once.
  if (r && !r->closed) (void)rct_resource_close_lk(r);
  rct_unlock();
}

void on_recording(int32_t room_id, bool on) {
  int64_t ts = pd_now_ms();
  rct_resource info{};
  // Info is a copy, so no lock is needed to read it. For a room already gone the change leaves no
  // entry and no message.
  if (rct_resource_info(room_id, &info)) return;
  std::string uuid = info.uuid;
  zvrc rc = append_simple(uuid.c_str(), cid_of(uuid.c_str()), on ? "recstart" : "recstop", ts);
  tmp_pool pool(256);
  // The message is built after the entry was accepted, so members are not told of a recording
  // change that the document lacks.
  KUL_NODE *msg = !rc && pool.p ? rct_room_new_object(pool.p) : nullptr;
  if (!rc && !msg) rc = zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "event", on ? "ROOM_RECORDING_ON" : "ROOM_RECORDING_OFF", -1, nullptr, pool.p);
  if (!rc) rc = kul_node_add_str(msg, "room", uuid.c_str(), -1, nullptr, pool.p);
  if (!rc) rc = rct_room_send_to_room(room_id, 0, msg, "_on_recording");
  if (rc) ZVL_ERROR(rc, "_on_recording");
}

// Owns data without a destructor: room_change_run frees both parts once the change is queued, and
// the poster does so when queueing fails.
struct room_change {
  uint32_t code;
  int32_t id;
  KUL *data;
};

// A change that comes to run after the rooms stopped is dropped, as their events were.
void room_change_run(void *arg) {
  auto *c = (room_change *)arg;
  // When the rooms have stopped, code 0 stands in and leads to the default branch. The change is
  // skipped, but its memory is still freed below.
  switch (g_room.ready ? c->code : 0) {
    case RCT_ROOM_EVT_CREATED:
      on_room_created(c->id);
      break;
    case RCT_ROOM_EVT_CLOSED:
      on_room_closed(c->data);
      break;
    case RCT_ROOM_EVT_MEMBER_JOIN:
      on_member_join(c->id, c->data);
      break;
    case RCT_ROOM_EVT_MEMBER_LEFT:
      on_member_left(c->data);
      break;
    case RCT_ROOM_EVT_RECORDING_ON:
    case RCT_ROOM_EVT_RECORDING_OFF:
      on_recording(c->id, c->code == RCT_ROOM_EVT_RECORDING_ON);
      break;
    default:
      break;
  }
  kul_destroy(&c->data);
  delete c;
}

// A waiter's mark behind the changes queued before it; shared with the waiter, which may
// have given up.
struct change_mark {
  std::mutex mtx;
  std::condition_variable cv;
  // The waiter tests this flag before it sleeps, so a mark that runs before the wait begins is not
  // missed.
  bool reached = false;
};

void change_mark_run(void *arg) {
  // The argument is a heap copy of the shared pointer, which gives the event thread its own hold
  // on the mark. It is deleted last, as the notify still goes through it.
  auto *m = (std::shared_ptr<change_mark> *)arg;
  {
    std::lock_guard lk((*m)->mtx);
    (*m)->reached = true;
  }
  (*m)->cv.notify_all();
  delete m;
}

}  // namespace

void rct_room_docs_space_returned() {
  // The result can be ignored: entries the disk refuses again stay in the queue for the next
  // attempt.
  std::lock_guard lk(g_unsaved_mtx);
  (void)unsaved_flush_lk();
}

// Success means the changes queued before this call have run; later ones may still be waiting.
// Called on the event thread it would hold up its own mark until the timeout.
zvrc rct_room_changes_wait(int timeout_ms) {
  std::shared_ptr<change_mark> mark;
  try {
    mark = std::make_shared<change_mark>();
  } catch (...) {
    return zvrc_alloc_error();
  }
  auto *arg = new (std::nothrow) std::shared_ptr<change_mark>(mark);
  if (!arg) return zvrc_alloc_error();
  if (zvrc rc = wrc_event_thread_run(change_mark_run, arg)) {
    // The mark was not queued, so nobody else will free the argument.
    delete arg;
    return rc;
  }
  std::unique_lock lk(mark->mtx);
  // On a timeout the mark stays queued and runs later, which is harmless because the event thread
  // shares ownership of it.
  return mark->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return mark->reached; })
             ? (zvrc)0
             : (zvrc)ZV_ERROR_TRY_AGAIN;
}

// Takes over data whatever the outcome: it is freed by the queued change after running, or here
// when queueing fails.
zvrc rct_room_change_post(uint32_t code, int32_t id, KUL *data, bool announce) {
  KUL *copy = nullptr;
  // The copy must be made before queueing, because once the change is queued the event thread may
  // run it and free data at any moment.
  zvrc rc = announce && data ? kul_clone(data, &copy) : 0;
  auto *c = rc ? nullptr : new (std::nothrow) room_change{code, id, data};
  if (!rc && !c) rc = zvrc_alloc_error();
  // Deleting the change leaves data alone, so the failure branch below can free it without a
  // double free.
  if (!rc && (rc = wrc_event_thread_run(room_change_run, c))) delete c;
  if (rc) {
    kul_destroy(&data);
    kul_destroy(&copy);
    return rc;
  }
  // An error from this step concerns the announcement alone: the change is already queued and will
  // run, so just the copy is freed.
  if (announce && (rc = wrc_event_post((int32_t)code, id, copy))) kul_destroy(&copy);
  return rc;
}

// Returns 0 for every event, as the handlers log their own failures and a failed notice should not
// look like a failed event.
zvrc rct_room_on_event(uint32_t code, int32_t id, KUL *data, void *) {
  switch (code) {
    case WRC_EVT_ROUTER_CLOSED:
      on_router_closed(id);
      break;
    case WRC_EVT_TRANSPORT_CLOSED:
    case WRC_EVT_PRODUCER_CLOSED:
    case WRC_EVT_CONSUMER_CLOSED:
      on_resource_closed(id);
      break;
    case WRC_EVT_CONSUMER_PAUSE:
    case WRC_EVT_CONSUMER_RESUME:
      notify_owner(id, RCT_TYPE_CONSUMER_ANY, code == WRC_EVT_CONSUMER_PAUSE ? "CONSUMER_PAUSED" : "CONSUMER_RESUMED",
                   nullptr, false);
      break;
    case WRC_EVT_RESOURCE_SCORE: {
      // The pool is declared in the case's own block so that the tree d points into lives until
      // notify_owner has returned.
      tmp_pool pool(1024);
      KUL_NODE *root = nullptr;
      KUL_NODE *d = pool.p ? data_of(data, pool.p, &root) : nullptr;
      // Null data is passed on deliberately: the score is then sent as null.
      notify_owner(id, 0, "SCORE", d, true);
      break;
    }
    case WRC_EVT_CONSUMER_LAYERSCHANGE: {
      tmp_pool pool(1024);
      KUL_NODE *root = nullptr;
      KUL_NODE *d = pool.p ? data_of(data, pool.p, &root) : nullptr;
      // The layers must be an object, because id and event are added to a copy of it as named
      // members. Anything else is dropped.
      if (d && d->type == KUL_TYPE_OBJECT) notify_owner(id, 0, "CONSUMER_LAYERS_CHANGED", d, false);
      break;
    }
    case WRC_EVT_VOLUMES:
      on_volumes(id, data);
      break;
    case WRC_EVT_ACTIVE_SPEAKER:
      on_active_speaker(id, data);
      break;
    default:
      break;
  }
  return 0;
}
