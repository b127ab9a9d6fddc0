// Room information. Membership is decided before anything of the room is read into the
// answer: a "joined" entry of the user in the document, or a join record of the session.
// The recording link names the session by its cid.
#include "room/pdh_room.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "kul_json.h"
#include "qul.h"
#include "room/rct_room.h"

namespace {

// Turns one stored room document into the JSON summary that its members ask for. The handler finds
// the document by the given reference, decides who may see it, then has walk_events sort the
// stored event arrays into the activity and chat lists. The marks left by that walk decide whether
// a recording is reported and whether recording_status looks for its task. add_history adds the
// user's sessions from the join records. The answer tree is built in one request pool, so the
// response has to be produced before that pool is destroyed.
KUL_NODE *get(const KUL_NODE *obj, const char *key) { return kul_node_member(obj, key); }

bool is_str(const KUL_NODE *n) { return n && n->type == KUL_TYPE_STR; }
bool is_int(const KUL_NODE *n) { return n && n->type == KUL_TYPE_I64; }

// The lengths are compared first, so a mere prefix such as "join" never equals "joined", and
// memcmp never reads past the node's bytes.
bool kind_is(const KUL_NODE *n, const char *s) {
  return is_str(n) && (size_t)n->vsize == strlen(s) && memcmp(n->value.str, s, n->vsize) == 0;
}

// Counts from 0 and gives null when the array is shorter. Callers pass that null straight to
// is_str or is_int, which reject it. The array itself must not be null.
KUL_NODE *item(KUL_NODE *arr, int i) {
  KUL_NODE *c = arr->child;
  while (c && i-- > 0) c = c->next;
  return c;
}

// What walk_events learns on the way: recorded decides whether the answer describes a recording at
// all, and closed is handed to recording_status.
struct walk_marks {
  bool member, recorded, closed;
};

// Whether the user has a "joined" entry in the events.
bool joined_in(const KUL_NODE *events, int64_t user_id) {
  for (KUL_NODE *e = events ? events->child : nullptr; e; e = e->next) {
    if (e->type != KUL_TYPE_ARRAY || !kind_is(e->child, "joined")) continue;
    // The user id sits at index 2, after the kind and the timestamp.
    KUL_NODE *u = item(e, 2);
    if (is_int(u) && u->value.i64 == user_id) return true;
  }
  return false;
}

// v must already have passed is_str, since its string value is read unchecked.
zvrc add_str(KUL_NODE *o, const char *k, const KUL_NODE *v, zvpool *pool) {
  return kul_node_add_str(o, k, v->value.str, v->vsize, nullptr, pool);
}

// Events of an unexpected shape are skipped and do not fail the request; only an error while
// building the answer ends the walk. Null events leave both lists empty.
zvrc walk_events(const KUL_NODE *events, int64_t user_id, KUL_NODE *activity, KUL_NODE *chat, walk_marks *mk,
                 zvpool *pool) {
  zvrc rc = 0;
  for (KUL_NODE *e = events ? events->child : nullptr; e && !rc; e = e->next) {
    if (e->type != KUL_TYPE_ARRAY) continue;
    KUL_NODE *kind = item(e, 0), *ts = item(e, 1);
    if (!is_str(kind) || !is_int(ts)) continue;
    KUL_NODE *a = item(e, 2), *b = item(e, 3), *c = item(e, 4), *d = item(e, 5);
    KUL_NODE *o = nullptr;
    // Opens the entry in the given list and leaves it in o for the branch to extend, which is
    // valid only while rc is 0. Chat entries carry no "event" key, as their list holds a single
    // kind.
    auto start = [&](KUL_NODE *list, bool with_event) -> zvrc {
      zvrc r = kul_node_add_object(list, nullptr, &o, pool);
      if (!r && with_event) r = add_str(o, "event", kind, pool);
      if (!r) r = kul_node_add_i64(o, "ts", ts->value.i64, nullptr, pool);
      return r;
    };
    if (kind_is(kind, "created") || kind_is(kind, "closed") || kind_is(kind, "recstart") ||
        kind_is(kind, "recstop")) {
      rc = start(activity, true);
      if (kind_is(kind, "closed")) mk->closed = true;
      if (kind_is(kind, "recstart") || kind_is(kind, "recstop")) mk->recorded = true;
    } else if (kind_is(kind, "renamed")) {
      rc = start(activity, true);
      // The names are optional here: an entry lacking them is still listed, unlike a "joined" or
      // "left" entry without its member name.
      if (!rc && is_str(a)) rc = add_str(o, "old_name", a, pool);
      if (!rc && is_str(b)) rc = add_str(o, "new_name", b, pool);
    } else if (kind_is(kind, "joined")) {
      // Checked before start, so that a malformed event leaves no half-filled entry in the list.
      if (!is_int(a) || !is_str(c)) continue;
      rc = start(activity, true);
      if (!rc) rc = add_str(o, "member", c, pool);
      if (a->value.i64 == user_id) mk->member = true;
    } else if (kind_is(kind, "left")) {
      // The member name is at index 3 here, but at index 4 in "joined".
      if (!is_int(a) || !is_str(b)) continue;
      rc = start(activity, true);
      if (!rc) rc = add_str(o, "member", b, pool);
    } else if (kind_is(kind, "message")) {
      if (!is_int(a) || !is_str(b) || !is_int(c) || !is_str(d)) continue;
      // Index 4 is the recipient, 0 meaning everybody. For user 7, a message from 5 to 9 is
      // skipped, while 5 to 7 and 7 to 9 are shown. Administrators pass the same test, so they get
      // no private messages between others.
      if (c->value.i64 != 0 && c->value.i64 != user_id && a->value.i64 != user_id) continue;
      rc = start(chat, false);
      if (!rc) rc = kul_node_add_bool(o, "own", a->value.i64 == user_id, nullptr, pool);
      if (!rc) rc = add_str(o, "member", b, pool);
      if (!rc) rc = add_str(o, "message", d, pool);
    } else if (kind_is(kind, "whiteboard")) {
      rc = start(activity, true);
      if (!rc && is_str(a)) rc = add_str(o, "member", a, pool);
      if (!rc && is_str(b)) rc = add_str(o, "link", b, pool);
    }
  }
  return rc;
}

zvrc add_history(KUL_NODE *history, int64_t user_id, const char *room_uuid, zvpool *pool) {
  char prefix[32];
  // The colon belongs to the prefix: without it user 12 would also match the keys of user 123. The
  // longest int64 takes 20 characters, so 32 bytes suffice.
  snprintf(prefix, sizeof prefix, "%" PRId64 ":", user_id);
  QUL *q = nullptr;
  KELU_DOC *docs = nullptr;
  zvrc rc = qul_create(&q, "joins", "/[k ~ :?] and /[u = :?] | desc /t");
  if (!rc) rc = qul_set_str(q, nullptr, 0, prefix);  // "~" is a prefix match
  if (!rc) rc = qul_set_str(q, nullptr, 1, room_uuid);
  if (!rc) rc = kelu_list(pd_env_get()->db, q, &docs, rct_room_conf_get()->max_history_sessions, pool);
  size_t plen = strlen(prefix);
  for (KELU_DOC *d = rc ? nullptr : docs; d && !rc; d = d->next) {
    KUL_NODE *n = d->node;
    if (!n && d->raw && kul_to_node(d->raw, &n, true, pool)) continue;
    KUL_NODE *k = get(n, "k"), *t = get(n, "t");
    // The key must be longer than the prefix and start with it. As the prefix ends in a colon, the
    // memrchr below always finds one.
    if (!is_str(k) || !is_int(t) || (size_t)k->vsize <= plen || memcmp(k->value.str, prefix, plen) != 0) continue;
    const char *colon = (const char *)memrchr(k->value.str, ':', (size_t)k->vsize);
    KUL_NODE *e = nullptr;
    rc = kul_node_add_array(history, nullptr, &e, pool);
    // The part after the last colon is listed with its time as a two-element array. For "12:abc"
    // the colon is at 2, off is 3 and "abc" remains.
    size_t off = (size_t)(colon - k->value.str) + 1;
    if (!rc) rc = kul_node_add_str(e, nullptr, k->value.str + off, (int)((size_t)k->vsize - off), nullptr, pool);
    if (!rc) rc = kul_node_add_i64(e, nullptr, t->value.i64, nullptr, pool);
  }
  qul_destroy(&q);
  return rc;
}

// "pending", "success", "failed" or null (no status); a failure's reason (the task's log) into
// *why; *space set while a pending composition waits for disk space.
const char *recording_status(const KUL_NODE *room, bool closed, const char *cid, std::string *why, bool *space) {
  if (!closed) return "pending";
  // A stored "recf" settles the matter before any task is queried.
  if (is_str(get(room, "recf"))) return "success";
  // This pool is gone before the return, so the reason is copied into *why and the status is a
  // string literal.
  zvpool *pool = zvpool_create(512);
  if (!pool) return "pending";
  QUL *q = nullptr;
  KELU_DOC *docs = nullptr;
  // Only the newest composition task of this session counts, so an older failure does not hide a
  // later attempt.
  zvrc rc = qul_create(&q, "tasks", "/[type = :?] and /[hook = :?] | desc /ts");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, 1);
  if (!rc) rc = qul_set_str(q, nullptr, 1, cid);
  if (!rc) rc = kelu_list(pd_env_get()->db, q, &docs, 1, pool);
  qul_destroy(&q);
  // Stays in force when the query fails, no task exists yet or its status is not an integer.
  const char *st = "pending";
  if (!rc && docs) {
    KUL_NODE *n = docs->node;
    if (!n && docs->raw) (void)kul_to_node(docs->raw, &n, true, pool);
    KUL_NODE *s = get(n, "status");
    // -1 is failed and 0 is pending; any other number gives null, and the handler then leaves
    // "status" out.
    if (is_int(s)) st = s->value.i64 == -1 ? "failed" : s->value.i64 == 0 ? "pending" : nullptr;
    KUL_NODE *log = get(n, "log");
    if (st && !strcmp(st, "failed") && is_str(log)) why->assign(log->value.str, (size_t)log->vsize);
    KUL_NODE *wait = get(n, "wait");
    *space = st && !strcmp(st, "pending") && is_str(wait) && wait->vsize == 5 && !memcmp(wait->value.str, "space", 5);
  }
  if (rc) zvrc_report(rc);
  zvpool_destroy(pool);
  return st;
}

}  // namespace

int pdh_room_info_handler(rv_wf_req *req, void *) {
  rv_val ref_v = rv_pair_find_val(&req->query_params, "ref", 3);
  if (!ref_v.buf || !rct_room_uuid_valid(ref_v.buf, ref_v.len)) return 400;
  std::string ref(ref_v.buf, ref_v.len);
  int64_t user_id = pdh_request_user_id(req);
  if (user_id <= 0) return 500;
  zvpool *pool = zvpool_create(8192);
  if (!pool) return 500;
  int ret = 500;
  QUL *q = nullptr;
  KELU_DOC *docs = nullptr;
  zvrc rc = qul_create(&q, "rooms", "/[uuid = :?] or /[cid = :?] | /{name,uuid,cid,session,events,recf}");
  if (!rc) rc = qul_set_str(q, nullptr, 0, ref.c_str());
  if (!rc) rc = qul_set_str(q, nullptr, 1, ref.c_str());
  if (!rc) rc = kelu_list(pd_env_get()->db, q, &docs, 1, pool);
  qul_destroy(&q);
  KUL_NODE *room = !rc && docs ? docs->node : nullptr;
  if (rc) {
    zvrc_report(rc);
  } else if (!room) {
    ZVL_WARN(0, "Unable to find room by cid: %s", ref.c_str());
    ret = 404;
  } else {
    KUL_NODE *uuid = get(room, "uuid"), *cid = get(room, "cid"), *session = get(room, "session");
    KUL_NODE *events = get(room, "events");
    // Both joined_in and walk_events accept null, so a wrongly typed value acts like a room
    // without events.
    if (events && events->type != KUL_TYPE_ARRAY) events = nullptr;
    bool archived = session && session->type == KUL_TYPE_BOOL && session->value.vbool;
    // The session this document stands for, and the room it belongs to.
    std::string sess_cid, room_uuid;
    if (is_str(uuid) && is_str(cid)) {
      // An archived document holds the two ids swapped: its uuid is the session's cid and its cid
      // is the room's uuid. With room R and session S, a live document has uuid R and cid S, an
      // archived one uuid S and cid R; both give sess_cid S and room_uuid R. If either is not a
      // string, both stay empty, which turns off history and recording.
      sess_cid.assign(archived ? uuid->value.str : cid->value.str, (size_t)(archived ? uuid : cid)->vsize);
      room_uuid.assign(archived ? cid->value.str : uuid->value.str, (size_t)(archived ? cid : uuid)->vsize);
    }
    // The reference may be the room's uuid, so the join record is also looked up under the
    // session's own cid.
    bool allowed = joined_in(events, user_id) || pdh_room_member_check(ref.c_str(), user_id, nullptr) ||
                   (!sess_cid.empty() && pdh_room_member_check(sess_cid.c_str(), user_id, nullptr)) ||
                   pdh_request_has_perm(req, "admin");
    if (!allowed) {
      ret = 403;
    } else {
      KUL_NODE *out = nullptr, *activity = nullptr, *chat = nullptr, *rec = nullptr, *history = nullptr;
      rc = kul_node_from_json("{}", &out, pool);
      KUL_NODE *name = get(room, "name");
      if (!rc) rc = kul_node_add_str(out, "name", is_str(name) ? name->value.str : "", is_str(name) ? name->vsize : 0,
                                     nullptr, pool);
      if (!rc) rc = kul_node_add_array(out, "activity", &activity, pool);
      if (!rc) rc = kul_node_add_array(out, "chat", &chat, pool);
      if (!rc) rc = kul_node_add_object(out, "recording", &rec, pool);
      if (!rc) rc = kul_node_add_array(out, "history", &history, pool);
      walk_marks mk{};
      if (!rc) rc = walk_events(events, user_id, activity, chat, &mk, pool);
      if (!rc && !room_uuid.empty() && ref != room_uuid) {
        // A failed history is only reported: it keeps its own error code, so the rest of the
        // summary is still sent.
        if (zvrc hrc = add_history(history, user_id, room_uuid.c_str(), pool)) zvrc_report(hrc);
      }
      // Without a "recstart" or "recstop" event the recording object stays empty.
      if (!rc && mk.recorded && !sess_cid.empty()) {
        std::string url = "/rec/" + sess_cid;
        rc = kul_node_add_str(rec, "url", url.c_str(), -1, nullptr, pool);
        std::string why;
        bool space = false;
        const char *st = rc ? nullptr : recording_status(room, mk.closed, sess_cid.c_str(), &why, &space);
        if (st) rc = kul_node_add_str(rec, "status", st, -1, nullptr, pool);
        if (!rc && space) rc = kul_node_add_str(rec, "wait", "space", -1, nullptr, pool);
        if (!rc && !why.empty()) rc = kul_node_add_str(rec, "reason", why.c_str(), (int)why.size(), nullptr, pool);
      }
      ret = rc ? (zvrc_report(rc), 500) : rvx_response_json_node(req, out, 200, true);
    }
  }
  zvpool_destroy(pool);
  return ret;
}

zvrc pdh_room_routes_init(rv_wf_route *parent) {
  return rvx_route_add(parent, "/room/info", RV_WF_GET, pdh_room_info_handler, nullptr, nullptr);
}
