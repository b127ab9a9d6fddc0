// The room commands of the signalling channel: create or join, leave, chat and its history,
// room and member information, recording and the whiteboard; and the room wing's one command
// table, every word beside its handler.
// Rules a room is entered by: a room uuid from a client is a lower-case UUID; a live room is
// joined (never a closed one); a room that is not live is opened again only by its stored
// owner, and never under the uuid of an archived session or a cid; guests neither create nor
// reopen, and join only the room of their link.
// Threads: the signalling channel's command pool ("pdws-"); the registry lock only around
// lookups and linking.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/pdh_ws.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "media/rct/rct_router.h"
#include "media/wrc/wrc.h"
#include "qul.h"
#include "room/pdh_ws_user.h"
#include "room/rct_room_int.h"
#include "room/rct_room_media_cmd.h"
#include "room/rct_room_recording.h"
#include "utils/pd_time.h"

namespace {

// The value returned is the code of the reply itself, so a handler that refuses a command through
// this helper ends with success once the refusal is sent. Nothing is logged here; failures worth a
// log line go through rct_room_reply_logged instead.
zvrc reply_error(pdh_ws_cmd_ctx *ctx, const char *error) { return pdh_ws_reply_result(ctx, nullptr, error); }

zvrc reply_ok(pdh_ws_cmd_ctx *ctx) { return pdh_ws_reply_result(ctx, nullptr, nullptr); }

// Input refused here or by the media layer's text checks.
bool invalid_input(zvrc rc) { return rc == PD_ERROR_COMMAND_INVALID_INPUT || rc == WRC_ERROR_INVALID_INPUT; }

bool is_guest(const pdh_ws_sess *s) { return (s->perms & PDH_PERM_GUEST) != 0; }

// The room a guest's link names (read at authentication), or "".
std::string guest_room(pdh_ws_sess *s) { return s->guest_room; }

// ---- room_create ----

// The reply of a join or a creation (lock held).
zvrc state_reply_lk(pdh_ws_cmd_ctx *ctx, int32_t member_id, bool created, KUL_NODE **out) {
  zvpool *pool = ctx->pool;
  // The member is looked up again by id because a creation calls this after its own lock was
  // dropped: the member may have closed in between, and then the command fails with not found
  // instead of describing a room the sender has left.
  auto *m = (rct_room_member *)rct_resource_find_lk(member_id, RCT_TYPE_ROOM_MEMBER);
  if (!m || m->hdr.closed || !m->room) return PD_ERROR_RESOURCE_NOT_FOUND;
  rct_room *room = m->room;
  KUL_NODE *t = rct_room_new_object(pool), *caps = nullptr, *members = nullptr;
  zvrc rc = t ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(t, "room", room->hdr.uuid, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(t, "cid", room->cid, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(t, "ts", room->ctime, nullptr, pool);
  // The room's age is sent beside its creation time, so a client can show the duration without
  // comparing its own clock with the server's. A room created at 1000 and joined at 61000 gives a
  // "ts" of 1000 and a "tm" of 60000.
  if (!rc) rc = kul_node_add_i64(t, "tm", pd_now_ms() - room->ctime, nullptr, pool);
  if (!rc) rc = kul_node_add_str(t, "name", room->name ? room->name : "", -1, nullptr, pool);
  if (!rc && created) rc = kul_node_add_i64(t, "flags", room->flags, nullptr, pool);
  if (!rc) rc = kul_node_add_str(t, "member", m->hdr.uuid, -1, nullptr, pool);
  // The speaker is kept as an id, not a pointer, so the lookup may find nothing; the field is then
  // left out and the reply still succeeds. A creation skips this and carries the room's "flags"
  // instead.
  if (!rc && !created && room->active_speaker) {
    rct_resource *as = rct_resource_find_lk(room->active_speaker, RCT_TYPE_ROOM_MEMBER);
    if (as) rc = kul_node_add_str(t, "activeSpeaker", as->uuid, -1, nullptr, pool);
  }
  if (!rc) rc = kul_node_add_bool(t, "owner", m->user_id == room->owner, nullptr, pool);
  if (!rc) rc = kul_node_add_bool(t, "recording", room->recording, nullptr, pool);
  if (!rc) rc = kul_node_add_str(t, "whiteboard", room->whiteboard ? room->whiteboard : "", -1, nullptr, pool);
  if (!rc && room->router && room->router->rtp_capabilities) {
    // The capabilities belong to the router, so the reply gets its own copy in the command's pool:
    // linking the original into this tree would change a node that other joins read, and the reply
    // is used after the lock is gone.
    rc = kul_node_clone(room->router->rtp_capabilities, &caps, pool);
    if (!rc) {
      static constexpr char key[] = "rtpCapabilities";
      // The copy is renamed by hand. The key is static because the node keeps the bare pointer
      // beyond this block, and the length leaves out the closing NUL: 15 for this key.
      caps->key = key;
      caps->klidx = sizeof key - 1;
      kul_node_add(t, caps);
    }
  } else if (!rc) {
    rc = ZV_ERROR_FAIL;  // a room without its router's capabilities cannot be used
  }
  if (!rc) rc = kul_node_add_array(t, "members", &members, pool);
  if (!rc) rc = rct_room_members_json_add_lk(members, m, pool);
  if (!rc) *out = t;
  return rc;
}

// Joins the live room; PD_ERROR_RESOURCE_NOT_FOUND when it is gone or closed, ZV_ERROR_OVERFLOW
// when the workers' memory cannot hold the videos the newcomer would consume.
zvrc join_live(pdh_ws_cmd_ctx *ctx, const char *uuid, const char *member_name, KUL_NODE **out) {
  rct_room_join join{};
  // Preparation comes before the lock is taken, so the room may close while it runs. That is why
  // the room is looked up afresh under the lock below, and why a caller that has just seen the
  // room open can still get not found.
  zvrc rc = rct_room_join_prepare(uuid, ctx->session, member_name, &join);
  if (rc) return rc;
  int32_t member_id = 0;
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid, RCT_TYPE_ROOM);
  // The newcomer consumes every video of the room: refused when the workers cannot hold them.
  if (r && !rct_room_mem_fits_lk(rct_room_videos_lk((rct_room *)r), "a join")) {
    rct_unlock();
    return ZV_ERROR_OVERFLOW;
  }
  // Joining and describing the room share one hold of the lock, so the member list and active
  // speaker in the reply match the moment of joining. A client therefore starts from a consistent
  // state and applies later events to it.
  rc = r ? rct_room_join_lk(&join, r->id, &member_id) : (zvrc)PD_ERROR_RESOURCE_NOT_FOUND;
  if (!rc) rc = state_reply_lk(ctx, member_id, false, out);
  rct_unlock();
  // The test is on member_id, not on rc: when the join worked but the reply could not be built,
  // the member is in the room all the same, so its join record and event must still be made. Both
  // run after the unlock.
  if (member_id) {
    (void)rct_room_join_record_store(member_id);  // logged there; the join itself stands
    (void)rct_room_member_join_post(member_id);  // logged there
  }
  return rc;
}

// Creates, joins or reopens a room under one command. A live uuid leads to join_live; otherwise
// the sender's right to open the uuid is checked against the stored document and rct_room_create
// makes the room with the sender as its first member. Without a uuid the live lookup is skipped
// and a new room is made. Either way the reply is the tree from state_reply_lk.
zvrc on_room_create(pdh_ws_cmd_ctx *ctx, void *) {
  pdh_ws_sess *sess = ctx->session;
  // The close hook is added before the member exists, so a connection that drops right after the
  // join still has its member closed. If the hook cannot be added, nothing has been entered yet
  // and the command simply fails.
  zvrc rc = pdh_ws_session_close_hook_add(sess, rct_room_on_ws_close, nullptr);
  if (rc) return rc;
  if (!ctx->data || ctx->data->type != KUL_TYPE_OBJECT) return reply_error(ctx, "error.invalid_input");
  KUL_NODE *room = rct_room_get(ctx->data, "room"), *member = rct_room_get(ctx->data, "member");
  if (!room || !member) return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  if (room->type != KUL_TYPE_OBJECT || member->type != KUL_TYPE_OBJECT) return reply_error(ctx, "error.invalid_input");
  KUL_NODE *uuid_n = rct_room_get(room, "uuid");
  const char *uuid = nullptr;
  // An explicit null counts as no uuid, which asks for a new room; any other value that is not a
  // valid uuid string is refused, not replaced by a fresh one.
  if (uuid_n && uuid_n->type != KUL_TYPE_NULL) {
    if (uuid_n->type != KUL_TYPE_STR || !rct_room_uuid_valid(uuid_n->value.str, (size_t)uuid_n->vsize))
      return reply_error(ctx, "error.invalid_input");
    uuid = uuid_n->value.str;
  }
  KUL_NODE *mname = rct_room_get(member, "name");
  if (!mname) return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  if (mname->type != KUL_TYPE_STR || !rct_room_name_valid(mname->value.str, (size_t)mname->vsize))
    return reply_error(ctx, "error.invalid_input");
  bool guest = is_guest(sess);
  // A guest must name exactly the room of its link. Leaving the uuid out would mean creating a
  // room, so that is refused here too; a matching uuid still only lets the guest join, as the
  // check after the live lookup shows.
  if (guest && (!uuid || guest_room(sess) != uuid)) return reply_error(ctx, "error.insufficient_permissions");
  if (sess->user_id <= 0) return reply_error(ctx, "error.insufficient_permissions");

  KUL_NODE *reply = nullptr;
  // The second pass exists for one race: two people open the same inactive uuid and the other one
  // wins between the lookup and the creation. The loser goes round once more, finds the room open
  // and joins it. Any other result returns from within the pass.
  for (int attempt = 0; attempt < 2; attempt++) {
    int live = uuid ? rct_room_live_lookup(uuid, nullptr) : PDH_ROOM_NONE;
    // A room whose close is under way (its router going) already reads as inactive: wait a
    // little for it to be gone, so that reopening it right after works.
    for (int w = 0; live == PDH_ROOM_CLOSED && w < 200; w++) {
      // Up to 200 waits of 10 ms hold this command for about two seconds at most. The lookup is
      // repeated after each wait, so the loop ends as soon as the room is gone or open again; a
      // room still closing after that is reported as not found. No lock is held while sleeping.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      live = rct_room_live_lookup(uuid, nullptr);
    }
    if (live == PDH_ROOM_CLOSED) return reply_error(ctx, "error.room_not_found");
    if (live == PDH_ROOM_OPEN) {
      // The room was open at the lookup but may have closed since, so not found is an expected
      // outcome here and has its own answer. Full worker memory is also told apart, so the user
      // learns that the room exists but cannot take another member now.
      rc = join_live(ctx, uuid, mname->value.str, &reply);
      if (invalid_input(rc)) return reply_error(ctx, "error.invalid_input");
      if (rc == ZV_ERROR_OVERFLOW) return reply_error(ctx, RCT_ROOM_MEMORY_FULL);
      if (rc) return reply_error(ctx, rc == PD_ERROR_RESOURCE_NOT_FOUND ? "error.room_not_found" : "error.unspecified");
      return pdh_ws_reply_result(ctx, reply, nullptr);
    }
    // The room is not live at this point, so going on would create or reopen it, which a guest may
    // not do. The guest is told the room was not found.
    if (guest) return reply_error(ctx, "error.room_not_found");
    KUL_NODE *rname = rct_room_get(room, "name"), *type = rct_room_get(room, "type");
    if ((rname && (rname->type != KUL_TYPE_STR || !rct_room_name_valid(rname->value.str, (size_t)rname->vsize))) ||
        (type && type->type != KUL_TYPE_STR))
      return reply_error(ctx, "error.invalid_input");
    rct_room_stored stored{};
    if (uuid) {
      // Reopening: only the stored owner, and never under a session's id.
      bool session = false;
      rc = rct_room_uuid_is_session(uuid, &session);
      if (!rc) rc = rct_room_doc_stored(uuid, &stored);
      if (rc) return rct_room_reply_logged(ctx, rc);
      // The session check comes before the owner check, so a uuid that belongs to a session is
      // refused even to the owner of the room. A uuid with no stored document passes both checks
      // and is then treated as a new room under that uuid.
      if (session) return reply_error(ctx, "error.room_not_found");
      if (stored.found && stored.owner != sess->user_id) {
        // A member back before its owner (a lost worker closed it) is told to wait, not refused.
        bool member = !stored.cid.empty() && pdh_room_member_check(stored.cid.c_str(), sess->user_id, nullptr);
        return reply_error(ctx, member ? "error.room_waits_for_owner" : "error.insufficient_permissions");
      }
    }
    // The stored owner may reopen a room by its uuid alone: it gets its stored name and kind.
    std::string name = rname ? std::string(rname->value.str, (size_t)rname->vsize) : stored.name;
    // The length is compared first, so only the exact seven bytes "webinar" select a webinar and
    // any other type string gives a meeting. With no type sent, the stored flag decides: an owner
    // reopening a webinar by uuid alone gets a webinar again.
    bool webinar = type ? type->vsize == 7 && memcmp(type->value.str, "webinar", 7) == 0
                        : (stored.flags & RCT_ROOM_WEBINAR) != 0;
    // Without a stored document there is nothing to take defaults from, so both name and type must
    // be sent. With one, either may be missing: sending only a new name keeps the stored kind, and
    // sending only a type keeps the stored name.
    if ((!rname || !type) && !stored.found) return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
    // A name sent by the client has already passed this check; the second one is for the name
    // taken from the document, which must keep to the same 1 to 255 bytes of UTF-8.
    if (!rct_room_name_valid(name.c_str(), name.size())) return reply_error(ctx, "error.invalid_input");
    uint32_t flags;
    // A webinar gets neither observer. A meeting gets each one unless its setting disables it, so
    // the flags record which observers this session was opened with, using the settings at the
    // time of creation.
    if (webinar) {
      flags = RCT_ROOM_WEBINAR;
    } else {
      flags = RCT_ROOM_MEETING;
      if (!rct_room_conf_get()->alo_disabled) flags |= RCT_ROOM_ALO;
      if (!rct_room_conf_get()->aso_disabled) flags |= RCT_ROOM_ASO;
    }
    rct_room_join join{};
    rc = rct_room_join_prepare(uuid, sess, mname->value.str, &join);
    if (invalid_input(rc)) return reply_error(ctx, "error.invalid_input");
    if (rc) return rct_room_reply_logged(ctx, rc);
    int32_t room_id = 0, member_id = 0;
    rc = rct_room_create(uuid, name.c_str(), flags, &join, &room_id, &member_id);
    // Opened by someone else meanwhile: join it instead.
    if (rc == PD_ERROR_RESOURCE_NOT_FOUND && uuid && attempt == 0 &&
        rct_room_live_lookup(uuid, nullptr) == PDH_ROOM_OPEN)
      continue;
    if (invalid_input(rc)) return reply_error(ctx, "error.invalid_input");
    // This code stands for the limit on live rooms one user may own at once, so it gets an answer
    // the user can act on: close a room and try again. Remaining failures are logged and answered
    // as unspecified.
    if (rc == ZV_ERROR_NOT_ALLOWED) return reply_error(ctx, "error.too_many_rooms");
    if (rc) return rct_room_reply_logged(ctx, rc);
    rct_lock();
    rc = state_reply_lk(ctx, member_id, true, &reply);
    rct_unlock();
    if (rc) return rct_room_reply_logged(ctx, rc);
    return pdh_ws_reply_result(ctx, reply, nullptr);
  }
  return reply_error(ctx, "error.room_not_found");
}

// ---- room_leave ----

zvrc on_room_leave(pdh_ws_cmd_ctx *ctx, void *) {
  // The reply comes first and its code is the handler's result. Whatever goes wrong with the
  // farewell afterwards is only logged, so a leave is never reported as failed because of its
  // message, and a sender that is in no room gets the same empty reply.
  zvrc rc = reply_ok(ctx);
  size_t len = 0;
  const char *text = rct_room_get_str(ctx->data, "message", &len);
  // The farewell reaches the others as escaped text, like chat; one with control bytes is
  // dropped (the member still leaves).
  char *html = nullptr;
  if (text && len > 0 && len <= RCT_ROOM_MESSAGE_MAX) {
    zvrc hrc = rvx_text_to_html(text, len, &html);
    if (hrc && hrc != ZV_ERROR_INVALID_VALUE) ZVL_ERROR(hrc, "_room_leave");
  }
  size_t hlen = html ? strlen(html) : 0;
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  int32_t member_id = m ? m->hdr.id : 0;
  // The length is checked twice, on the raw text above and on the HTML here, because escaping can
  // make the text longer. The room flag keeps farewells out of webinars, where attendees do not
  // see each other.
  if (m && hlen > 0 && hlen <= RCT_ROOM_MESSAGE_MAX && !(m->room->flags & RCT_ROOM_WEBINAR)) {
    KUL_NODE *msg = rct_room_new_object(ctx->pool);
    zvrc src = msg ? 0 : zvrc_alloc_error();
    if (!src) src = kul_node_add_str(msg, "cmd", "broadcast_message", -1, nullptr, ctx->pool);
    if (!src) src = kul_node_add_str(msg, "message", html, (int)hlen, nullptr, ctx->pool);
    if (!src) src = kul_node_add_str(msg, "member", m->hdr.uuid, -1, nullptr, ctx->pool);
    if (!src) src = kul_node_add_str(msg, "member_name", m->name ? m->name : "", -1, nullptr, ctx->pool);
    // The farewell is handed over before the member is closed, while its uuid, name and room can
    // still be read under the lock. The tree is printed at the call, so it does not matter that
    // the member may be gone when the send runs.
    if (!src) src = rct_room_send_to_room(m->room->hdr.id, member_id, msg, "_room_leave");
    if (src) ZVL_ERROR(src, "_room_leave");
  }
  rct_unlock();
  free(html);
  // Closing is done by id after the unlock: the member pointer may no longer be valid once the
  // lock is released, and closing can lead to worker requests, which must not happen under the
  // lock.
  if (member_id) rct_resource_close(member_id);
  return rc;
}

// ---- room_message ----

zvrc on_room_message(pdh_ws_cmd_ctx *ctx, void *) {
  // Renders the message to HTML, takes what it needs about sender and recipient under one hold of
  // the lock, then logs the message and delivers it without the lock. Once the HTML exists, each
  // way out has to free it, the early refusals included.
  KUL_NODE *message = rct_room_get(ctx->data, "message");
  if (!message || message->type != KUL_TYPE_ARRAY) return reply_error(ctx, "error.invalid.input");
  char *html = nullptr;
  zvrc hrc = rvx_json_to_html(message, &html);
  if (hrc == ZV_ERROR_INVALID_VALUE) return reply_error(ctx, "error.invalid.input");  // control bytes
  if (hrc) return rct_room_reply_logged(ctx, hrc);
  size_t hlen = strlen(html);
  if (hlen == 0 || hlen > RCT_ROOM_MESSAGE_MAX) {
    free(html);
    return reply_error(ctx, "error.invalid.input");
  }
  const char *recipient = rct_room_get_str(ctx->data, "recipient");
  int64_t ts = pd_now_ms();
  int32_t room_id = 0, member_id = 0, rcpt_id = 0;
  int64_t user_id = 0, rcpt_user = 0;
  std::string room_uuid, member_uuid, member_name, rcpt_uuid;
  bool limited = false, bad_recipient = false;
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  if (m) {
    room_id = m->room->hdr.id;
    member_id = m->hdr.id;
    user_id = m->user_id;
    room_uuid = m->room->hdr.uuid;
    member_uuid = m->hdr.uuid;
    member_name = m->name ? m->name : "";
    int64_t now = (int64_t)pd_mono_ms();
    // The window is fixed, not sliding: it starts with the first message after the previous one
    // ran out. With a start at 50000, a message at 59999 still counts in it and one at 60000 opens
    // a new window with a count of zero. Monotonic time keeps clock changes from stretching or
    // cutting it.
    if (now - m->msg_window_start >= RCT_ROOM_MESSAGE_WINDOW_MS) {
      m->msg_window_start = now;
      m->msg_count = 0;
    }
    // The count goes up before the comparison, so messages 1 to 20 of a window pass and the 21st
    // is refused. Refused messages count as well, and so do those with a bad recipient, but text
    // rejected before the lock does not.
    limited = ++m->msg_count > RCT_ROOM_MESSAGE_BURST;
    if (recipient) {
      // Private messages reach members of the sender's own room only.
      rct_resource *r = rct_resource_by_uuid_lk(recipient, RCT_TYPE_ROOM_MEMBER);
      auto *rm = (rct_room_member *)r;
      // A closed member can still be found by uuid until it is disposed, hence the test of its
      // closed flag. A recipient in another room gets the same answer as an unknown one, so the
      // reply does not reveal that such a member exists.
      if (!rm || r->closed || rm->room != m->room) {
        bad_recipient = true;
      } else {
        rcpt_id = r->id;
        rcpt_uuid = r->uuid;
        rcpt_user = rm->user_id;
      }
    }
  }
  rct_unlock();
  zvrc rc = 0;
  if (!member_id) {
    free(html);
    return rct_room_reply_logged(ctx, PD_ERROR_RESOURCE_NOT_FOUND);
  }
  if (limited) {
    free(html);
    return reply_error(ctx, "error.rate_limited");
  }
  if (bad_recipient) {
    free(html);
    return reply_error(ctx, "error.invalid.input");
  }
  zvpool *pool = ctx->pool;
  KUL_NODE *entry = rct_room_new_array(pool);
  rc = entry ? 0 : zvrc_alloc_error();
  // The entry holds six items in a fixed order: the word "message", time, sender's user id,
  // sender's name, recipient's user id (0 for everyone) and HTML. on_room_messages reads them by
  // position, so both must change together. User ids are stored, not member uuids, because a
  // member's record ends when it leaves while the log goes on.
  if (!rc) rc = kul_node_add_str(entry, nullptr, "message", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(entry, nullptr, ts, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(entry, nullptr, user_id, nullptr, pool);
  if (!rc) rc = kul_node_add_str(entry, nullptr, member_name.c_str(), -1, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(entry, nullptr, rcpt_id ? rcpt_user : 0, nullptr, pool);
  if (!rc) rc = kul_node_add_str(entry, nullptr, html, (int)hlen, nullptr, pool);
  // Logging comes before delivery: if the entry cannot be appended, nobody receives the message
  // and the sender gets an error, so members do not see a message that the history lacks.
  if (!rc) rc = rct_room_event_append(room_uuid.c_str(), entry, nullptr);
  KUL_NODE *msg = rc ? nullptr : rct_room_new_object(pool), *arr = nullptr;
  if (!rc && !msg) rc = zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "cmd", "message", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_array(msg, "message", &arr, pool);
  if (!rc) rc = kul_node_add_i64(arr, nullptr, ts, nullptr, pool);
  if (!rc) rc = kul_node_add_str(arr, nullptr, member_uuid.c_str(), -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(arr, nullptr, member_name.c_str(), -1, nullptr, pool);
  // The live form names people by member uuid, unlike the logged entry, as clients know each other
  // by uuid. A null recipient marks a message for the whole room.
  if (!rc) rc = rcpt_id ? kul_node_add_str(arr, nullptr, rcpt_uuid.c_str(), -1, nullptr, pool)
                        : kul_node_add_null(arr, nullptr, pool);
  if (!rc) rc = kul_node_add_str(arr, nullptr, html, (int)hlen, nullptr, pool);
  free(html);
  if (!rc) rc = rcpt_id ? rct_room_send_to_member(rcpt_id, msg, "_room_message")
                        : rct_room_send_to_room(room_id, member_id, msg, "_room_message");
  if (rc) return rct_room_reply_logged(ctx, rc);
  // The room send leaves the sender out, so the reply carries the same tree and the sender sees
  // its message with the time and HTML that the others got.
  return pdh_ws_reply_result(ctx, msg, nullptr);
}

// ---- room_messages ----

// The uuid of the last current member with that user id, or null (lock held).
const char *member_uuid_of_user_lk(const rct_room *room, int64_t user_id) {
  const char *u = nullptr;
  for (rct_room_member *m = room->members; m; m = m->next) {
    // There is no early exit: the list is in order of joining, so the last match is the newest
    // member of that user.
    if (m->user_id == user_id) u = m->hdr.uuid;
  }
  return u;
}

// Reads the event log of the sender's room and returns the chat entries this user may see, turning
// stored user ids into the uuids of members present now. A document without events, or a room that
// has gone by the time it is acquired, gives an empty list.
zvrc on_room_messages(pdh_ws_cmd_ctx *ctx, void *) {
  int64_t user_id = 0;
  int32_t room_id = 0;
  std::string room_uuid;
  rct_lock();
  if (rct_room_member *m = rct_room_member_of_lk(ctx->session)) {
    user_id = m->user_id;
    room_id = m->room->hdr.id;
    room_uuid = m->room->hdr.uuid;
  }
  rct_unlock();
  if (!room_id) return rct_room_reply_logged(ctx, PD_ERROR_RESOURCE_NOT_FOUND);
  zvpool *pool = ctx->pool;
  KUL_NODE *reply = rct_room_new_object(pool), *list = nullptr;
  zvrc rc = reply ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_array(reply, "messages", &list, pool);
  KUL_NODE *doc = nullptr;
  if (!rc) rc = rct_room_doc_read(room_uuid.c_str(), pool, &doc);
  if (rc) return rct_room_reply_logged(ctx, rc);
  KUL_NODE *ev = rct_room_get(doc, "events");
  if (!ev || ev->type != KUL_TYPE_ARRAY) return pdh_ws_reply_result(ctx, reply, nullptr);
  rct_resource *r = rct_resource_acquire(room_id, RCT_TYPE_ROOM, "_room_messages");
  auto *room = (rct_room *)r;
  for (KUL_NODE *e = room ? ev->child : nullptr; e && !rc; e = e->next) {
    // The log also holds other kinds of entries, such as "renamed" with four items. The count has
    // to be checked before the next line, which follows five links in a row and would run off the
    // end of a shorter entry.
    if (e->type != KUL_TYPE_ARRAY || kul_node_children_count(e) < 6) continue;
    KUL_NODE *k = e->child, *ts = k->next, *snd = ts->next, *sname = snd->next, *rcp = sname->next, *html = rcp->next;
    if (k->type != KUL_TYPE_STR || k->vsize != 7 || memcmp(k->value.str, "message", 7) != 0) continue;
    if (ts->type != KUL_TYPE_I64 || snd->type != KUL_TYPE_I64 || sname->type != KUL_TYPE_STR ||
        rcp->type != KUL_TYPE_I64 || html->type != KUL_TYPE_STR)
      continue;
    // A private entry is shown only to its two ends. For a reader with user id 7, an entry from 3
    // to 9 is skipped, while 3 to 7, 7 to 9 and 3 to 0 (everyone) are kept.
    if (rcp->value.i64 != 0 && rcp->value.i64 != user_id && snd->value.i64 != user_id) continue;
    KUL_NODE *item = nullptr;
    rc = kul_node_add_array(list, nullptr, &item, pool);
    const char *su = member_uuid_of_user_lk(room, snd->value.i64);
    const char *ru = rcp->value.i64 && rcp->value.i64 != snd->value.i64 ? member_uuid_of_user_lk(room, rcp->value.i64)
                                                                        : nullptr;
    if (!rc) rc = kul_node_add_i64(item, nullptr, ts->value.i64, nullptr, pool);
    // A sender who is no longer in the room has no uuid to give and is sent as null; the name
    // stored with the entry still tells who wrote it.
    if (!rc) rc = su ? kul_node_add_str(item, nullptr, su, -1, nullptr, pool) : kul_node_add_null(item, nullptr, pool);
    if (!rc) rc = kul_node_add_str(item, nullptr, sname->value.str, sname->vsize, nullptr, pool);
    if (!rc) rc = ru ? kul_node_add_str(item, nullptr, ru, -1, nullptr, pool) : kul_node_add_null(item, nullptr, pool);
    if (!rc) rc = kul_node_add_str(item, nullptr, html->value.str, html->vsize, nullptr, pool);
  }
  rct_resource_release(r, "_room_messages");
  if (rc) return rct_room_reply_logged(ctx, rc);
  return pdh_ws_reply_result(ctx, reply, nullptr);
}

// ---- room_info_get ----

// Administrators, the room's stored owner, its present members and whoever joined its current
// session (doc holds "owner" and "cid").
bool room_info_allowed(const pdh_ws_sess *sess, KUL_NODE *doc, bool present) {
  // The checks run from cheap to costly: permission and presence need no lookup, the owner is in
  // the document already read, and only then are the join records asked about the current session.
  if ((sess->perms & PDH_PERM_ADMIN) || present) return true;
  if (sess->user_id <= 0) return false;
  KUL_NODE *o = rct_room_get(doc, "owner"), *cid = rct_room_get(doc, "cid");
  if (o && o->type == KUL_TYPE_I64 && o->value.i64 == sess->user_id) return true;
  if (!cid || cid->type != KUL_TYPE_STR) return false;
  std::string c(cid->value.str, (size_t)cid->vsize);
  return pdh_room_member_check(c.c_str(), sess->user_id, nullptr);
}

// Combines the stored document with the live state of the room. The document decides whether the
// room exists at all, so a room that is not live can still be described, with "alive" false.
zvrc on_room_info_get(pdh_ws_cmd_ctx *ctx, void *) {
  size_t len = 0;
  const char *uuid = rct_room_get_str(ctx->data, "uuid", &len);
  if (!uuid) return 0;
  if (!rct_room_uuid_valid(uuid, len)) return reply_ok(ctx);
  QUL *q = nullptr;
  KELU_DOC *docs = nullptr;
  zvrc rc = qul_create(&q, "rooms", "/[uuid = :?] | /{uuid,name,flags,owner,cid}");
  if (!rc) rc = qul_set_str(q, nullptr, 0, uuid);
  if (!rc) rc = kelu_list(rct_room_db(), q, &docs, 1, ctx->pool);
  qul_destroy(&q);
  if (rc) {
    zvrc_report(rc);
    return 0;
  }
  if (!docs || !docs->node) return reply_ok(ctx);
  KUL_NODE *t = docs->node;
  bool alive = false, owner = false, present = false;
  pdh_ws_sess *sess = ctx->session;
  rct_lock();
  if (rct_resource *r = rct_resource_by_uuid_lk(uuid, RCT_TYPE_ROOM); r && !r->closed) {
    alive = true;
    // This compares with the live room's owner, so "owner" in the reply is true only while the
    // room is open, even though the stored owner may read the information at other times.
    owner = ((rct_room *)r)->owner == sess->user_id;
  }
  rct_room_member *m = rct_room_member_of_lk(sess);
  present = m && m->room && strcmp(m->room->hdr.uuid, uuid) == 0;
  rct_unlock();
  // Only the room's people learn about it: a stranger gets the answer of an unknown room.
  if (!room_info_allowed(sess, t, present)) return reply_ok(ctx);
  for (const char *k : {"owner", "cid"}) {
    // Both fields were fetched for the permission check alone. They are removed so that the
    // owner's user id and the session id are not sent out, and so that the boolean "owner" added
    // below does not meet a second key of that name.
    if (KUL_NODE *n = rct_room_get(t, k)) kul_node_remove(t, n);
  }
  rc = kul_node_add_bool(t, "alive", alive, nullptr, ctx->pool);
  if (!rc) rc = kul_node_add_bool(t, "owner", owner, nullptr, ctx->pool);
  if (rc) {
    zvrc_report(rc);
    return 0;
  }
  return pdh_ws_reply_result(ctx, t, nullptr);
}

// ---- member_info_set ----

zvrc on_member_info_set(pdh_ws_cmd_ctx *ctx, void *) {
  size_t len = 0;
  const char *name = rct_room_get_str(ctx->data, "name", &len);
  if (!name || !rct_room_name_valid(name, len)) return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  char *copy = strndup(name, len);
  if (!copy) return rct_room_reply_logged(ctx, zvrc_alloc_error());
  KUL_NODE *msg = rct_room_new_object(ctx->pool);
  zvrc rc = msg ? 0 : zvrc_alloc_error();
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  if (m && !rc) {
    free(m->name);
    // The member takes over the copy, and clearing the local pointer keeps the free at the end
    // from releasing a name now in use. When the sender is in no room, the copy stays here and
    // that same free releases it.
    m->name = copy;
    copy = nullptr;
    rc = kul_node_add_str(msg, "cmd", "member_info", -1, nullptr, ctx->pool);
    if (!rc) rc = kul_node_add_str(msg, "member", m->hdr.uuid, -1, nullptr, ctx->pool);
    if (!rc) rc = kul_node_add_str(msg, "name", name, (int)len, nullptr, ctx->pool);
    // In a webinar attendees do not see each other: only the owner hears of an attendee.
    rct_room *room = m->room;
    // An owner's rename, in a webinar or not, goes to the whole room through the other branch. An
    // attendee's goes to the owner alone, and to nobody when the owner is not present; the rename
    // itself stands in each case.
    if (!rc && (room->flags & RCT_ROOM_WEBINAR) && m->user_id != room->owner) {
      rct_room_member *o = rct_room_owner_member_lk(room);
      if (o && o != m) rc = rct_room_send_to_member(o->hdr.id, msg, "_member_info_set");
    } else if (!rc) {
      rc = rct_room_send_to_room(room->hdr.id, m->hdr.id, msg, "_member_info_set");
    }
  }
  rct_unlock();
  free(copy);
  if (rc) return rct_room_reply_logged(ctx, rc);
  return reply_ok(ctx);
}

// ---- room_info_set ----

zvrc on_room_info_set(pdh_ws_cmd_ctx *ctx, void *) {
  size_t len = 0;
  const char *name = rct_room_get_str(ctx->data, "name", &len);
  if (!name || !rct_room_name_valid(name, len)) return PD_ERROR_COMMAND_INVALID_INPUT;
  char *copy = strndup(name, len);
  if (!copy) return rct_room_reply_logged(ctx, zvrc_alloc_error());
  char *old = nullptr;
  std::string room_uuid, cid;
  std::vector<int32_t> members;
  int32_t room_id = 0;
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  rct_room *room = m ? m->room : nullptr;
  // Only the owner changes the name, and only to a different one. In the other cases room_id stays
  // 0 and the command ends with an empty reply, without a log entry, history update or message.
  if (room && m->user_id == room->owner && strcmp(room->name ? room->name : "", copy) != 0) {
    old = room->name;
    room->name = copy;
    copy = nullptr;
    room_uuid = room->hdr.uuid;
    cid = room->cid;
    room_id = room->hdr.id;
    // Ids are collected, not pointers, because the history updates below run without the lock and
    // members may leave meanwhile. The loop there looks each id up again and skips those that are
    // gone.
    for (rct_room_member *o = room->members; o; o = o->next) members.push_back(o->hdr.id);
  }
  rct_unlock();
  free(copy);
  if (!room_id) return reply_ok(ctx);
  zvpool *pool = ctx->pool;
  KUL_NODE *entry = rct_room_new_array(pool);
  zvrc rc = entry ? 0 : zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(entry, nullptr, "renamed", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(entry, nullptr, pd_now_ms(), nullptr, pool);
  if (!rc) rc = kul_node_add_str(entry, nullptr, old ? old : "", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(entry, nullptr, name, (int)len, nullptr, pool);
  free(old);
  if (!rc) rc = rct_room_event_append(room_uuid.c_str(), entry, std::string(name, len).c_str());
  std::string new_name(name, len);
  // This runs even if the log entry failed, since the live room already has its new name and the
  // histories should agree with it. The histories are addressed by the session's cid, so earlier
  // sessions of the same room keep the name they had. One user's failure is logged and the rest go
  // on.
  for (int32_t id : members) {
    int64_t user_id = 0;
    rct_lock();
    if (rct_resource *r = rct_resource_find_lk(id, RCT_TYPE_ROOM_MEMBER)) user_id = ((rct_room_member *)r)->user_id;
    rct_unlock();
    if (!user_id) continue;
    if (zvrc hrc = pdh_ws_user_history_rename(user_id, cid.c_str(), new_name.c_str())) ZVL_ERROR(hrc, "_room_info_set");
  }
  KUL_NODE *msg = rc ? nullptr : rct_room_new_object(pool);
  if (!rc && !msg) rc = zvrc_alloc_error();
  if (!rc) rc = kul_node_add_str(msg, "cmd", "room_info", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(msg, "room", room_uuid.c_str(), -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(msg, "name", new_name.c_str(), -1, nullptr, pool);
  // Nobody is excluded, so the owner who renamed the room also gets the "room_info" message; the
  // command's own reply carries no data.
  if (!rc) rc = rct_room_send_to_room(room_id, 0, msg, "_room_info_set");
  if (rc) return rct_room_reply_logged(ctx, rc);
  return reply_ok(ctx);
}

// ---- recording ----

zvrc on_recording(pdh_ws_cmd_ctx *ctx, void *) {
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  bool member = m != nullptr, owner = m && m->user_id == m->room->owner;
  int32_t room_id = m ? m->room->hdr.id : 0;
  int64_t owner_id = m ? m->room->owner : 0;
  bool recording = m && m->room->recording;
  rct_unlock();
  if (!member) return reply_error(ctx, "error.not_a_room_member");
  // The owner's account gone, the members left may stop what it recorded (not start anew).
  if (!owner && !(recording && !pdh_user_active(owner_id))) return reply_error(ctx, "error.insufficient_permissions");
  // One command word serves as a toggle: the recording state read under the lock chooses between
  // stop and start. Both calls are made with the room's id after the unlock, since they may
  // involve worker requests.
  zvrc rc = recording ? rct_room_recording_stop(room_id) : rct_room_recording_start(room_id);
  if (rc == ZV_ERROR_NOT_ALLOWED) return reply_error(ctx, "error.recording_limit");
  if (rc) return rct_room_reply_logged(ctx, rc);
  return reply_ok(ctx);
}

// ---- whiteboard_open ----

zvrc on_whiteboard_open(pdh_ws_cmd_ctx *ctx, void *) {
  int64_t ts = pd_now_ms();
  zvpool *pool = ctx->pool;
  KUL_NODE *entry = rct_room_new_array(pool), *msg = rct_room_new_object(pool);
  if (!entry || !msg) return zvrc_alloc_error();
  std::string room_uuid;
  int32_t room_id = 0, member_id = 0;
  zvrc rc = 0;
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  if (!m) {
    rct_unlock();
    return ZV_ERROR_INVALID_STATE;
  }
  rct_room *room = m->room;
  bool allowed = !(room->flags & RCT_ROOM_WEBINAR) || m->user_id == room->owner;
  // The order of the two tests matters: an attendee of a webinar is stopped by the first, so its
  // attempt does not raise the counter and the owner's later opening still counts as the first.
  // Only that first opening is logged and announced; later ones return success and do nothing
  // more.
  if (allowed && room->whiteboard_opens++ == 0) {
    room_uuid = room->hdr.uuid;
    room_id = room->hdr.id;
    member_id = m->hdr.id;
    const char *mn = m->name ? m->name : "";
    rc = kul_node_add_str(entry, nullptr, "whiteboard", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_i64(entry, nullptr, ts, nullptr, pool);
    if (!rc) rc = kul_node_add_str(entry, nullptr, mn, -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(entry, nullptr, room->whiteboard ? room->whiteboard : "", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(msg, "event", "ROOM_WHITEBOARD_INIT", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(msg, "room", room->hdr.uuid, -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(msg, "member", m->hdr.uuid, -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(msg, "name", mn, -1, nullptr, pool);
  }
  rct_unlock();
  if (rc || !room_id) return rc;
  if ((rc = rct_room_event_append(room_uuid.c_str(), entry, nullptr))) return rc;
  // The opener is left out because its own client already has the whiteboard open. As with chat,
  // the log entry comes first, and the others are not told when it could not be written.
  return rct_room_send_to_room(room_id, member_id, msg, "_whiteboard_open");
}

// A reference, so a row cannot leave its handler out.
struct word {
  const char *word;
  const char *label;
  zvrc (&fn)(pdh_ws_cmd_ctx *ctx, void *user_data);
};

// Every command word of the room wing beside its handler, registered in this order; the media
// words' handlers are rct_room_media_cmd.cpp's, the history's pdh_ws_user.cpp's.
const word k_words[] = {
    {"history_rooms_remove", "pdh_ws_user::history_rooms_remove", pdh_ws_user_history_rooms_remove},
    {"room_create", "rct_room::room_create", on_room_create},
    {"room_leave", "rct_room::room_leave", on_room_leave},
    {"room_message", "rct_room::room_message", on_room_message},
    {"room_messages", "rct_room::room_messages", on_room_messages},
    {"room_info_get", "rct_room::room_info_get", on_room_info_get},
    {"rtp_capabilities", "rct_room::rtp_capabilities", rct_room_media_rtp_capabilities},
    {"transports_init", "rct_room::transports_init", rct_room_media_transports_init},
    {"transport_connect", "rct_room::transport_connect", rct_room_media_transport_connect},
    {"transport_produce", "rct_room::transport_produce", rct_room_media_transport_produce},
    {"consumer_resume", "rct_room::consumer_resume", rct_room_media_consumer_pause_resume},
    {"consumer_pause", "rct_room::consumer_pause", rct_room_media_consumer_pause_resume},
    {"consumer_created", "rct_room::consumer_resume", rct_room_media_consumer_pause_resume},
    {"consumer_set_priority", "rct_room::consumer_set_priority", rct_room_media_consumer_set_priority},
    {"consumer_set_preferred_layers", "rct_room::consumer_set_preferred_layers",
     rct_room_media_consumer_set_preferred_layers},
    {"acquire_room_streams", "rct_room::acquire_room_streams", rct_room_media_acquire_room_streams},
    {"producer_close", "rct_room::producer_close", rct_room_media_producer_op},
    {"producer_pause", "rct_room::producer_pause", rct_room_media_producer_op},
    {"producer_resume", "rct_room::producer_resume", rct_room_media_producer_op},
    {"transport_restart_ice", "rct_room::transport_restart_ice", rct_room_media_transport_restart_ice},
    {"member_info_set", "rct_room::member_info_set", on_member_info_set},
    {"room_info_set", "rct_room::room_info_set", on_room_info_set},
    {"recording", "rct_room::recording", on_recording},
    {"whiteboard_open", "rct_room::whiteboard_open", on_whiteboard_open},
};

}  // namespace

zvrc rct_room_cmds_register() {
  // The command table lives for the process: the words are registered once.
  static bool done = false;
  if (done) return 0;
  // Registration stops at the first word that fails and leaves the flag unset, so a later call
  // starts again from the top of the table. Several words share one handler, such as
  // "consumer_resume", "consumer_pause" and "consumer_created", so such a handler has to work out
  // from the command which word was sent.
  for (const word &w : k_words)
    if (zvrc rc = pdh_ws_handler_register(w.word, w.label, w.fn, nullptr, nullptr)) return rc;
  done = true;
  return 0;
}
