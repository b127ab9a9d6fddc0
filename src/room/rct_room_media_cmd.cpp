// Media signalling commands: transports_init and the transport, producer and consumer words.
// Each handler reads its fields and checks them, finds what it needs under the registry lock
// (member, owned resource, router, observers), releases it for the worker requests, and takes
// it again only to link the results to the member. Consumers are made paused; the browser
// resumes each once it has set it up ("consumer_created"). A member has at most two open
// producers of each kind (camera and screen, microphone and screen audio).
#include "room/rct_room_media_cmd.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pd_env.h"
#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_observer.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "room/rct_room.h"
#include "room/rct_room_int.h"
#include "zvu.h"
#include "zvulist.h"

namespace {

const char *const kUnspecified = "error.unspecified";
const char *const kNotMember = "error.not_a_room_member";

// Layers a browser may ask for: -1 (the highest) up to the most encodings a producer has, and
// the temporal layers of the scalability modes.
constexpr int64_t kSpatialMax = RCT_RTP_MAX_ENCODINGS - 1;
constexpr int64_t kTemporalMax = 15;

// What the client sends at most of each kind: camera and screen video, microphone and screen
// audio. Past that a member could make producers (and a consumer for every other member each)
// without end.
constexpr int kProducersPerKind = 2;
const char *const kTooManyProducers = "error.too_many_producers";

struct id_text {
  char s[37];
};

// A resource id from the message: a 36-byte text in the UUID layout. 170015 otherwise.
zvrc uuid_field(const KUL_NODE *data, const char *key, id_text *out) {
  int len = 0;
  const char *s = rct_node_str(data, key, &len);
  if (!s || len != 36 || wrc_text_check(s, (size_t)len, WRC_TEXT_ASCII, 36)) return PD_ERROR_COMMAND_INVALID_INPUT;
  memcpy(out->s, s, 36);
  out->s[36] = 0;
  return zvu_uuid_valid(out->s) ? 0 : (zvrc)PD_ERROR_COMMAND_INVALID_INPUT;
}

zvrc reply_ok(pdh_ws_cmd_ctx *ctx, KUL_NODE *tree) { return pdh_ws_reply_result(ctx, tree, nullptr); }

KUL_NODE *new_object(zvpool *pool) {
  KUL_NODE *n = nullptr;
  if (kul_node_from_json("{}", &n, pool)) return nullptr;
  return n;
}

// Clones src (when there is one) under key into obj.
zvrc clone_under(KUL_NODE *obj, const char *key, const KUL_NODE *src, zvpool *pool) {
  return src ? rct_node_add_clone(obj, key, src, pool) : 0;
}

// The sender's member as {id, room id, router id}, under the lock.
struct member_view {
  int32_t id;
  int32_t room_id;
  int32_t router_id;
  uint32_t room_flags;
  bool may_send;
};

bool member_view_lk(const pdh_ws_sess *sess, member_view *out) {
  rct_room_member *m = rct_room_member_of_lk(sess);
  if (!m || !m->room || m->room->hdr.closed) return false;
  out->id = m->hdr.id;
  out->room_id = m->room->hdr.id;
  out->router_id = m->room->router_id;
  out->room_flags = m->room->flags;
  out->may_send = rct_room_member_may_send_lk(m);
  return true;
}

// Collects int32 ids into a list of the given capacity.
struct id_list {
  zvulist *l = nullptr;
  explicit id_list(size_t cap) : l(zvulist_create(cap, sizeof(int32_t))) {}
  ~id_list() { zvulist_destroy(&l); }
  id_list(const id_list &) = delete;
  id_list &operator=(const id_list &) = delete;
  size_t size() const { return l ? zvulist_length(l) : 0; }
  int32_t at(size_t i) const { return *(int32_t *)zvulist_get(l, i); }
  zvrc push(int32_t id) { return l ? zvulist_push(l, &id) : (zvrc)ZV_ERROR_ALLOC; }
};

// --- Capabilities ------------------------------------------------------------------------------

}  // namespace

zvrc rct_room_media_rtp_capabilities(pdh_ws_cmd_ctx *ctx, void *) {
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  KUL_NODE *caps = nullptr;
  zvrc rc = 0;
  bool member = m && m->room && m->room->router;
  if (member) rc = m->room->router->rtp_capabilities ? kul_node_clone(m->room->router->rtp_capabilities, &caps, ctx->pool)
                                                     : (zvrc)PD_ERROR_RESOURCE_NOT_FOUND;
  rct_unlock();
  if (!member) return pdh_ws_reply_error(ctx, kNotMember);
  if (rc) return rct_room_reply_logged(ctx, rc);
  return reply_ok(ctx, caps);
}

namespace {

// A browser's RTP capabilities, checked and normalised in pool: an object within the size
// limits whose codecs and header extensions pass validation.
zvrc capabilities_checked(const KUL_NODE *caps, zvpool *pool, KUL_NODE **out) {
  *out = nullptr;
  if (!caps || caps->type != KUL_TYPE_OBJECT) return PD_ERROR_COMMAND_INVALID_INPUT;
  zvrc rc = rct_rtp_input_size_check(caps);
  KUL_NODE *copy = nullptr;
  if (!rc) rc = kul_node_clone(caps, &copy, pool);
  if (!rc) rc = rct_rtp_capabilities_validate(copy, pool);
  if (!rc) *out = copy;
  return rc;
}

// --- Transports ----------------------------------------------------------------------------

// "iceServers" of the configuration, in its order.
zvrc ice_servers_add(KUL_NODE *obj, zvpool *pool) {
  KUL_NODE *list = nullptr;
  zvrc rc = 0;
  for (const pd_list_entry *e = pd_env_get()->servers; e && !rc; e = e->next) {
    if (e->kind != PD_LIST_ICE_SERVER || !e->host) continue;
    if (!list && (rc = kul_node_add_array(obj, "iceServers", &list, pool))) break;
    KUL_NODE *s = nullptr;
    rc = kul_node_add_object(list, nullptr, &s, pool);
    if (!rc && e->user) rc = kul_node_add_str(s, "username", e->user, -1, nullptr, pool);
    if (!rc && e->password) rc = kul_node_add_str(s, "credential", e->password, -1, nullptr, pool);
    if (!rc && e->password) rc = kul_node_add_str(s, "credentialType", "password", -1, nullptr, pool);
    if (rc) break;
    const char *url = e->host;
    if (e->port) url = zvpool_printf(pool, "%s:%d", url, e->port);
    if (url && e->params) url = zvpool_printf(pool, "%s?%s", url, e->params);
    rc = url ? kul_node_add_str(s, "urls", url, -1, nullptr, pool) : (zvrc)ZV_ERROR_ALLOC;
  }
  return rc;
}

// {"id", "iceParameters", "iceCandidates", "dtlsParameters", "sctpParameters"[, "iceServers"]}
// of a transport just made, into pool.
zvrc transport_json_lk(const rct_transport *t, zvpool *pool, KUL_NODE **out) {
  KUL_NODE *o = new_object(pool);
  if (!o) return ZV_ERROR_ALLOC;
  zvrc rc = kul_node_add_str(o, "id", t->hdr.uuid, -1, nullptr, pool);
  const KUL_NODE *data = rct_node_member(t->data, "data");
  for (const char *key : {"iceParameters", "iceCandidates", "dtlsParameters", "sctpParameters"})
    if (!rc) rc = clone_under(o, key, rct_node_member(data, key), pool);
  if (!rc) rc = ice_servers_add(o, pool);
  *out = rc ? nullptr : o;
  return rc;
}

}  // namespace

zvrc rct_room_media_transports_init(pdh_ws_cmd_ctx *ctx, void *) {
  KUL_NODE *dir_node = rct_node_member(ctx->data, "direction");
  if (dir_node && dir_node->type != KUL_TYPE_I64) return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  int64_t direction = dir_node ? dir_node->value.i64 & 3 : 0;

  member_view mv{};
  rct_lock();
  bool member = member_view_lk(ctx->session, &mv);
  rct_room_member *m = member ? rct_room_member_of_lk(ctx->session) : nullptr;
  bool has_caps = m && m->rtp_capabilities;
  rct_unlock();
  if (!member) return pdh_ws_reply_error(ctx, kNotMember);

  zvrc rc = 0;
  if (!has_caps) {
    // The first capabilities stay the member's; they are checked before anything is made.
    KUL_NODE *caps = nullptr;
    zvpool *tmp = zvpool_create(0);
    rc = tmp ? capabilities_checked(rct_node_member(ctx->data, "rtpCapabilities"), tmp, &caps) : (zvrc)ZV_ERROR_ALLOC;
    if (!rc) {
      rct_lock();
      m = rct_room_member_of_lk(ctx->session);
      if (!m || m->hdr.id != mv.id)
        rc = PD_ERROR_RESOURCE_NOT_FOUND;
      else if (!m->rtp_capabilities)
        rc = kul_node_clone(caps, &m->rtp_capabilities, m->hdr.pool);
      rct_unlock();
    }
    zvpool_destroy(tmp);
    if (rc) return rct_room_reply_logged(ctx, rc);
  }

  bool make_recv = direction != 1;
  bool make_send = direction != 2 && mv.may_send;
  uint32_t kinds = (make_recv ? RCT_MEMBER_RES_RECV : 0) | (make_send ? RCT_MEMBER_RES_SEND : 0);

  // The member's previous transports of these kinds go.
  id_list old(8);
  rct_lock();
  m = rct_room_member_of_lk(ctx->session);
  if (m && m->resources) {
    for (size_t i = 0, n = zvulist_length(m->resources); i < n && !rc; i++) {
      auto *e = (rct_member_res *)zvulist_get(m->resources, i);
      if ((e->flags & kinds) && !e->r->closed) rc = old.push(e->r->id);
    }
  }
  rct_unlock();
  for (size_t i = 0; i < old.size(); i++) {
    zvrc crc = rct_transport_close_async(old.at(i));
    if (crc) ZVL_WARN(crc, "transports_init: closing transport %d", old.at(i));
  }

  int32_t made[2] = {0, 0};  // receive, send
  bool linked[2] = {false, false};
  for (int k = 0; k < 2 && !rc; k++) {
    if (!(k == 0 ? make_recv : make_send)) continue;
    rct_transport_webrtc_opts *opts = nullptr;
    rc = rct_transport_webrtc_opts_create_flags(RCT_TRANSPORT_UDP | RCT_TRANSPORT_PREFER_UDP | RCT_TRANSPORT_TCP, &opts);
    if (!rc) rc = rct_transport_webrtc_create(opts, mv.router_id, &made[k]);
  }

  KUL_NODE *reply = rc ? nullptr : new_object(ctx->pool);
  if (!rc && !reply) rc = ZV_ERROR_ALLOC;
  if (!rc) {
    rct_lock();
    m = rct_room_member_of_lk(ctx->session);
    if (!m || m->hdr.id != mv.id) rc = PD_ERROR_RESOURCE_NOT_FOUND;
    for (int k = 0; k < 2 && !rc; k++) {
      if (!made[k]) continue;
      auto *t = (rct_transport *)rct_resource_acquire_lk(made[k], RCT_TYPE_TRANSPORT_WEBRTC);
      KUL_NODE *tj = nullptr;
      rc = t && !t->hdr.closed ? transport_json_lk(t, ctx->pool, &tj) : (zvrc)PD_ERROR_RESOURCE_NOT_FOUND;
      if (!rc) rc = rct_node_add_clone(reply, k == 0 ? "recvTransport" : "sendTransport", tj, ctx->pool);
      if (!rc) {
        rc = rct_room_member_resource_add_lk(m, &t->hdr, k == 0 ? RCT_MEMBER_RES_RECV : RCT_MEMBER_RES_SEND);
        linked[k] = !rc;
      }
      if (t) (void)rct_resource_refs_add_lk(&t->hdr, -1);
    }
    rct_unlock();
  }
  if (rc) {
    for (int k = 0; k < 2; k++) {
      if (!made[k] || linked[k]) continue;
      zvrc crc = rct_transport_close(made[k]);
      if (crc) ZVL_WARN(crc, "transports_init: closing transport %d after a failure", made[k]);
    }
    return rct_room_reply_logged(ctx, rc);
  }
  return reply_ok(ctx, reply);
}

namespace {

// The id of the sender's resource named by the message's key (of a type in mask), with
// the entry's flags; 170015 for a bad id, PD_ERROR_RESOURCE_NOT_FOUND when the sender has no member
// or no such resource.
zvrc own_entry(pdh_ws_cmd_ctx *ctx, const char *key, uint32_t mask, int32_t *out_id, uint32_t *out_flags,
               member_view *out_member) {
  *out_id = 0;
  id_text uuid;
  zvrc rc = uuid_field(ctx->data, key, &uuid);
  if (rc) return rc;
  rct_lock();
  member_view mv{};
  rc = PD_ERROR_RESOURCE_NOT_FOUND;
  if (member_view_lk(ctx->session, &mv)) {
    rct_member_res *e = rct_room_member_resource_by_uuid_lk(rct_room_member_of_lk(ctx->session), uuid.s, mask);
    if (e && !e->r->closed) {
      *out_id = e->r->id;
      if (out_flags) *out_flags = e->flags;
      if (out_member) *out_member = mv;
      rc = 0;
    }
  }
  rct_unlock();
  return rc;
}

}  // namespace

zvrc rct_room_media_transport_connect(pdh_ws_cmd_ctx *ctx, void *) {
  KUL_NODE *dtls = rct_node_member(ctx->data, "dtlsParameters");
  id_text uuid;
  if (uuid_field(ctx->data, "uuid", &uuid) || !dtls || dtls->type != KUL_TYPE_OBJECT)
    return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  int32_t tid = 0;
  zvrc rc = own_entry(ctx, "uuid", RCT_TYPE_TRANSPORT_WEBRTC, &tid, nullptr, nullptr);
  rct_transport_connect_spec *spec = nullptr;
  if (!rc) rc = rct_transport_dtls_parameters_parse(dtls, &spec);
  if (!rc) rc = rct_transport_connect(tid, spec);
  return rc ? rct_room_reply_logged(ctx, rc) : reply_ok(ctx, nullptr);
}

namespace {

// {"iceParameters"}: the browser restarts ICE with these (its transport's restartIce).
}  // namespace

zvrc rct_room_media_transport_restart_ice(pdh_ws_cmd_ctx *ctx, void *) {
  int32_t tid = 0;
  zvrc rc = own_entry(ctx, "id", RCT_TYPE_TRANSPORT_WEBRTC, &tid, nullptr, nullptr);
  KUL *answer = nullptr;
  if (!rc) rc = rct_transport_webrtc_restart_ice(tid, &answer);
  KUL_NODE *tree = nullptr, *reply = nullptr;
  if (!rc) rc = kul_to_node(answer, &tree, true, ctx->pool);
  kul_destroy(&answer);
  if (!rc && !(reply = new_object(ctx->pool))) rc = ZV_ERROR_ALLOC;
  KUL_NODE *ice = rct_node_member(rct_node_member(tree, "data"), "iceParameters");
  if (!rc) rc = clone_under(reply, "iceParameters", ice, ctx->pool);
  return rc ? rct_room_reply_logged(ctx, rc) : reply_ok(ctx, reply);
}

namespace {

// --- Producers -----------------------------------------------------------------------------

// The member's producers of kind that are still open for its commands (lock held).
int producers_of_kind_lk(const rct_room_member *m, int32_t kind) {
  int n = 0;
  for (size_t i = 0, len = m && m->resources ? zvulist_length(m->resources) : 0; i < len; i++) {
    auto *e = (rct_member_res *)zvulist_get(m->resources, i);
    if (e->r->type != RCT_TYPE_PRODUCER || e->r->closed) continue;
    auto *p = (rct_producer *)e->r;
    if (!p->close_sent && p->spec && p->spec->kind == kind) n++;
  }
  return n;
}

// Open members of the member's room but itself (lock held).
int64_t others_in_lk(const rct_room_member *m) {
  int64_t n = 0;
  for (rct_room_member *o = m->room->members; o; o = o->next)
    if (o != m && !o->hdr.closed) n++;
  return n;
}

bool producers_full(pdh_ws_sess *sess, int32_t kind) {
  rct_lock();
  bool full = producers_of_kind_lk(rct_room_member_of_lk(sess), kind) >= kProducersPerKind;
  rct_unlock();
  return full;
}

}  // namespace

zvrc rct_room_media_transport_produce(pdh_ws_cmd_ctx *ctx, void *) {
  KUL_NODE *kind_n = rct_node_member(ctx->data, "kind");
  KUL_NODE *paused_n = rct_node_member(ctx->data, "paused");
  KUL_NODE *params = rct_node_member(ctx->data, "rtpParameters");
  id_text uuid;
  if (!kind_n || kind_n->type != KUL_TYPE_I64 ||
      (kind_n->value.i64 != RCT_KIND_VIDEO && kind_n->value.i64 != RCT_KIND_AUDIO) ||
      (paused_n && paused_n->type != KUL_TYPE_BOOL) || !params || params->type != KUL_TYPE_OBJECT ||
      uuid_field(ctx->data, "uuid", &uuid))
    return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  auto kind = (int32_t)kind_n->value.i64;

  int32_t tid = 0;
  uint32_t flags = 0;
  member_view mv{};
  zvrc rc = own_entry(ctx, "uuid", RCT_TYPE_TRANSPORT_WEBRTC, &tid, &flags, &mv);
  // Only the member's own send transport carries producers, and only for a member who may
  // send (a webinar's attendees get none, but a receive transport is refused here too).
  if (!rc && (!(flags & RCT_MEMBER_RES_SEND) || !mv.may_send)) rc = ZV_ERROR_INVALID_STATE;
  if (rc) return rct_room_reply_logged(ctx, rc);
  if (producers_full(ctx->session, kind)) return pdh_ws_reply_error(ctx, kTooManyProducers);

  int32_t alo = 0, aso = 0;
  if (kind == RCT_KIND_AUDIO && (mv.room_flags & (RCT_ROOM_ALO | RCT_ROOM_ASO))) {
    rct_lock();
    auto *router = (rct_router *)rct_resource_find_lk(mv.router_id, RCT_TYPE_ROUTER);
    for (rct_resource *o = router ? router->observers : nullptr; o; o = ((rct_observer *)o)->next) {
      if (o->closed) continue;
      if (o->type == RCT_TYPE_OBSERVER_AL && !alo) alo = o->id;
      if (o->type == RCT_TYPE_OBSERVER_AS && !aso) aso = o->id;
    }
    rct_unlock();
  }

  rct_producer_spec *spec = nullptr;
  rc = rct_rtp_parameters_validate_node(kind, params, &spec);
  if (rc) return rct_room_reply_logged(ctx, rc);
  spec->paused = paused_n && paused_n->value.vbool;
  int32_t pid = 0;
  if ((rc = rct_producer_create(tid, spec, &pid))) return rct_room_reply_logged(ctx, rc);

  id_text puuid{};
  id_list others(64);
  bool full = false, no_memory = false;
  rct_lock();
  rct_resource *p = rct_resource_acquire_lk(pid, RCT_TYPE_PRODUCER);
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  if (!p || p->closed || !m || m->hdr.id != mv.id || !m->room) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else if (producers_of_kind_lk(m, kind) >= kProducersPerKind) {
    full = true;  // another command of the member's filled the kind meanwhile
  } else if (kind == RCT_KIND_VIDEO && !rct_room_mem_fits_lk(others_in_lk(m), "a video producer")) {
    no_memory = true;  // every other member would consume it
  } else {
    memcpy(puuid.s, p->uuid, sizeof puuid.s);
    rc = rct_room_member_resource_add_lk(m, p, 0);
    for (rct_room_member *o = m->room->members; o && !rc; o = o->next)
      if (o != m && !o->hdr.closed) rc = others.push(o->hdr.id);
  }
  if (p) (void)rct_resource_refs_add_lk(p, -1);
  rct_unlock();
  if (full || no_memory) {
    if ((rc = rct_producer_close(pid))) ZVL_WARN(rc, "transport_produce: producer %d past the bound not closed", pid);
    return pdh_ws_reply_error(ctx, full ? kTooManyProducers : RCT_ROOM_MEMORY_FULL);
  }
  if (rc) return rct_room_reply_logged(ctx, rc);

  for (int32_t obs : {alo, aso}) {
    if (obs && (rc = rct_observer_producer_add(obs, pid))) return rct_room_reply_logged(ctx, rc);
  }
  KUL_NODE *reply = new_object(ctx->pool);
  if (!reply || kul_node_add_str(reply, "id", puuid.s, 36, nullptr, ctx->pool))
    return rct_room_reply_logged(ctx, ZV_ERROR_ALLOC);
  // The sender learns its producer first; the consumers are asked for without waiting and
  // reach the other members as "consumer" messages once the worker made them.
  if ((rc = reply_ok(ctx, reply))) return rc;
  for (size_t i = 0; i < others.size(); i++) {
    zvrc crc = rct_room_media_consumer_create(others.at(i), pid);
    if (crc) ZVL_WARN(crc, "transport_produce: consumer for member %d", others.at(i));
  }
  return 0;
}

namespace {

// True when no open producer has the message's id: one closed (or never made) already.
bool producer_gone(pdh_ws_cmd_ctx *ctx) {
  id_text uuid;
  if (uuid_field(ctx->data, "id", &uuid)) return false;
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid.s, 0);
  bool gone = !r || r->type != RCT_TYPE_PRODUCER || r->closed || ((rct_producer *)r)->close_sent;
  rct_unlock();
  return gone;
}

// "producer_close", "producer_pause", "producer_resume". A producer that is gone answers the
// three alike, empty: closed, it sends nothing, so every one of them holds. Another member's
// open producer is not the sender's to pause (an error), while closing it answers empty.
}  // namespace

zvrc rct_room_media_producer_op(pdh_ws_cmd_ctx *ctx, void *) {
  bool closing = !strcmp(ctx->command, "producer_close");
  int32_t pid = 0;
  zvrc rc = own_entry(ctx, "id", RCT_TYPE_PRODUCER, &pid, nullptr, nullptr);
  if (rc == PD_ERROR_RESOURCE_NOT_FOUND && (closing || producer_gone(ctx))) return reply_ok(ctx, nullptr);
  if (!rc) {
    if (closing)
      rc = rct_producer_close(pid);
    else if (!strcmp(ctx->command, "producer_pause"))
      rc = rct_producer_pause(pid);
    else
      rc = rct_producer_resume(pid);
    // Closed between the look-up and the worker's request.
    if (rc == PD_ERROR_RESOURCE_NOT_FOUND && producer_gone(ctx)) rc = 0;
  }
  return rc ? rct_room_reply_logged(ctx, rc) : reply_ok(ctx, nullptr);
}

namespace {

// --- Consumers -----------------------------------------------------------------------------

// True when the message's consumer is going (closed, or its producer or a transport of either
// closing) or is one of the sender's consumers that closed lately. A leave races such a
// consumer's commands.
bool consumer_gone(pdh_ws_cmd_ctx *ctx) {
  id_text uuid;
  if (uuid_field(ctx->data, "id", &uuid)) return false;
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid.s, 0);
  bool gone = r && r->type == RCT_TYPE_CONSUMER && rct_consumer_going_lk((rct_consumer *)r);
  const rct_room_member *m = gone || r ? nullptr : rct_room_member_of_lk(ctx->session);
  for (uint32_t i = 0; m && !gone && i < RCT_MEMBER_CLOSED_CONSUMERS; i++) gone = !memcmp(m->closed_consumers[i], uuid.s, 37);
  rct_unlock();
  return gone;
}

bool in_room(pdh_ws_cmd_ctx *ctx) {
  rct_lock();
  member_view mv{};
  bool in = member_view_lk(ctx->session, &mv);
  rct_unlock();
  return in;
}

// "consumer_resume", "consumer_created", "consumer_pause". A consumer whose producer has just
// left answers empty: there is nothing left to resume or pause.
}  // namespace

zvrc rct_room_media_consumer_pause_resume(pdh_ws_cmd_ctx *ctx, void *) {
  int32_t cid = 0;
  zvrc rc = own_entry(ctx, "id", RCT_TYPE_CONSUMER, &cid, nullptr, nullptr);
  if (!rc) rc = !strcmp(ctx->command, "consumer_pause") ? rct_consumer_pause(cid) : rct_consumer_resume(cid);
  if (rc == PD_ERROR_RESOURCE_NOT_FOUND && consumer_gone(ctx)) rc = 0;
  // The sender's own leave closed its consumers as the command came.
  if (rc == PD_ERROR_RESOURCE_NOT_FOUND && !in_room(ctx)) return pdh_ws_reply_error(ctx, kNotMember);
  return rc ? rct_room_reply_logged(ctx, rc) : reply_ok(ctx, nullptr);
}


zvrc rct_room_media_consumer_set_priority(pdh_ws_cmd_ctx *ctx, void *) {
  KUL_NODE *prio = rct_node_member(ctx->data, "priority");
  if (!prio || prio->type != KUL_TYPE_I64) return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  int32_t cid = 0;
  zvrc rc = own_entry(ctx, "id", RCT_TYPE_CONSUMER, &cid, nullptr, nullptr);
  if (!rc) rc = rct_consumer_set_priority(cid, prio->value.i64);
  return rc ? rct_room_reply_logged(ctx, rc) : reply_ok(ctx, nullptr);
}


zvrc rct_room_media_consumer_set_preferred_layers(pdh_ws_cmd_ctx *ctx, void *) {
  int64_t spatial = rct_node_i64(ctx->data, "spartial", 0);
  int64_t temporal = rct_node_i64(ctx->data, "temporal", 0);
  if (spatial < -1 || spatial > kSpatialMax || temporal < -1 || temporal > kTemporalMax)
    return rct_room_reply_logged(ctx, PD_ERROR_COMMAND_INVALID_INPUT);
  int32_t cid = 0;
  zvrc rc = own_entry(ctx, "id", RCT_TYPE_CONSUMER, &cid, nullptr, nullptr);
  if (!rc) rc = rct_consumer_set_preferred_layers(cid, RCT_LAYERS((int32_t)spatial, (int32_t)temporal));
  return rc ? rct_room_reply_logged(ctx, rc) : reply_ok(ctx, nullptr);
}


zvrc rct_room_media_acquire_room_streams(pdh_ws_cmd_ctx *ctx, void *) {
  id_list producers(128);
  int32_t member_id = 0;
  zvrc rc = 0;
  rct_lock();
  rct_room_member *m = rct_room_member_of_lk(ctx->session);
  if (!m || !m->room) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else {
    member_id = m->hdr.id;
    for (rct_room_member *o = m->room->members; o && !rc; o = o->next) {
      if (o == m || o->hdr.closed || !o->resources) continue;
      for (size_t i = 0, n = zvulist_length(o->resources); i < n && !rc; i++) {
        auto *e = (rct_member_res *)zvulist_get(o->resources, i);
        if (e->r->type == RCT_TYPE_PRODUCER && !e->r->closed) rc = producers.push(e->r->id);
      }
    }
  }
  rct_unlock();
  if (rc) return rct_room_reply_logged(ctx, rc);
  // Answered before the consumers are made, as transport_produce is. They reach the member as
  // "consumer" messages, in this order.
  if ((rc = reply_ok(ctx, nullptr))) return rc;
  for (size_t i = 0; i < producers.size(); i++) {
    zvrc crc = rct_room_media_consumer_create(member_id, producers.at(i));
    if (crc) ZVL_WARN(crc, "acquire_room_streams: consumer of producer %d", producers.at(i));
  }
  return 0;
}

namespace {

void node_dump(const char *title, const KUL_NODE *n) {
  if (!n) return;
  fputs(title, stderr);
  (void)kul_node_as_json(n, kul_fstream_printer, stderr, KUL_PRINT_PRETTY);  // diagnostics only
  fputc('\n', stderr);
}

// Why a producer cannot be consumed, on standard error beside the WARN line.
void cannot_consume_dump(int32_t producer_id, const KUL_NODE *caps) {
  node_dump("Member RTP caps:\n", caps);
  zvpool *pool = zvpool_create(0);
  if (!pool) return;
  KUL_NODE *params = nullptr, *consumable = nullptr;
  rct_lock();
  auto *p = (rct_producer *)rct_resource_find_lk(producer_id, RCT_TYPE_PRODUCER);
  if (p && p->spec) {
    if (p->spec->rtp_parameters) (void)kul_node_clone(p->spec->rtp_parameters, &params, pool);
    if (p->spec->consumable) (void)kul_node_clone(p->spec->consumable, &consumable, pool);
  }
  rct_unlock();
  node_dump("Producer RTP parameters:\n", params);
  node_dump("Producer consumable RTP parameters:\n", consumable);
  zvpool_destroy(pool);
}

// The "consumer" announcement of a consumer just made, into pool.
zvrc announcement_lk(const rct_consumer *c, const char *member_uuid, zvpool *pool, KUL_NODE **out) {
  KUL_NODE *o = new_object(pool);
  if (!o) return ZV_ERROR_ALLOC;
  const rct_producer *p = c->producer;
  zvrc rc = kul_node_add_str(o, "cmd", "consumer", -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(o, "id", c->hdr.uuid, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(o, "memberId", member_uuid, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(o, "producerId", p->hdr.uuid, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(o, "kind", p->spec ? p->spec->kind : 0, nullptr, pool);
  if (!rc) rc = kul_node_add_bool(o, "producerPaused", p->paused, nullptr, pool);
  if (!rc) rc = clone_under(o, "rtpParameters", c->rtp_parameters, pool);
  // The receive transport it is on: a member that replaced its transport can tell a late
  // announcement of the old one from one of the new.
  if (!rc) rc = kul_node_add_str(o, "transportId", c->transport->hdr.uuid, -1, nullptr, pool);
  *out = rc ? nullptr : o;
  return rc;
}

struct pool_guard {
  zvpool *p;
  ~pool_guard() { zvpool_destroy(p); }
};

// --- Consumers on their way ------------------------------------------------------------------
// A member's consumers are asked of the worker without waiting for each answer (a burst of
// joins makes thousands) and announced in the order they were asked for: one entry per
// creation, announced or dropped once it and every entry before it are settled. An entry
// also stands for its producer until then, so that a member never gets two consumers of one
// producer whatever the order of joins, produces and acquires.

enum pending_state { PENDING_WAITING, PENDING_MADE, PENDING_FAILED };

struct pending_consumer {
  uint64_t seq;
  int32_t producer_id;
  int32_t transport_id;  // the receive transport it goes to
  int32_t consumer_id;   // once made
  pending_state state;
  id_text producer_member;
};

struct member_consumers {
  std::deque<pending_consumer> queue;
  std::deque<std::string> outbox;  // announcements in order, sent by one thread at a time
  bool sending = false;
};

// Under the registry lock.
struct consumers_state {
  std::unordered_map<int32_t, member_consumers> members;  // member id -> its entries
  uint64_t seq = 0;
  std::mutex create_mtx;  // an entry and its request (taken before the registry lock)
};
consumers_state g_consumers;

struct made_ctx {
  int32_t member_id;
  uint64_t seq;
};

// Whether the member has, on that receive transport, an open consumer of the producer or one
// on its way.
bool consumed_lk(const rct_room_member *m, int32_t transport_id, int32_t producer_id) {
  for (size_t i = 0, n = m->resources ? zvulist_length(m->resources) : 0; i < n; i++) {
    auto *e = (rct_member_res *)zvulist_get(m->resources, i);
    if (e->r->type != RCT_TYPE_CONSUMER || e->r->closed) continue;
    auto *c = (const rct_consumer *)e->r;
    if (c->producer && c->producer->hdr.id == producer_id && c->transport && c->transport->hdr.id == transport_id)
      return true;
  }
  auto it = g_consumers.members.find(m->hdr.id);
  if (it == g_consumers.members.end()) return false;
  for (const pending_consumer &p : it->second.queue)
    if (p.producer_id == producer_id && p.transport_id == transport_id && p.state != PENDING_FAILED) return true;
  return false;
}

// Announces the member's settled entries at the head of its queue: each consumer made is
// linked to the member and its announcement queued; those of a member that left are closed.
// Then sends what is queued, unless another thread is at it.
void consumers_flush(int32_t member_id) {
  std::vector<int32_t> orphans;
  uint64_t session = 0;
  bool drain = false;
  zvpool *pool = zvpool_create(0);
  rct_lock();
  auto it = g_consumers.members.find(member_id);
  if (it == g_consumers.members.end()) {
    rct_unlock();
    zvpool_destroy(pool);
    return;
  }
  member_consumers &mc = it->second;
  auto *cm = (rct_room_member *)rct_resource_find_lk(member_id, RCT_TYPE_ROOM_MEMBER);
  bool live = cm && !cm->hdr.closed;
  while (!mc.queue.empty() && mc.queue.front().state != PENDING_WAITING) {
    pending_consumer e = mc.queue.front();
    mc.queue.pop_front();
    if (e.state == PENDING_FAILED) continue;
    auto *c = (rct_consumer *)rct_resource_find_lk(e.consumer_id, RCT_TYPE_CONSUMER);
    // Closed or going meanwhile (the worker closes it with its producer or transport), or not
    // a media producer's: nothing to announce.
    if (!c || rct_consumer_going_lk(c) || c->producer->hdr.type != RCT_TYPE_PRODUCER) continue;
    KUL_NODE *msg = nullptr;
    std::string text;
    zvrc rc = !live ? (zvrc)PD_ERROR_RESOURCE_NOT_FOUND : pool ? 0 : zvrc_alloc_error();
    if (!rc) rc = announcement_lk(c, e.producer_member.s, pool, &msg);
    if (!rc) rc = rct_room_print(msg, &text);
    if (!rc) {
      try {
        mc.outbox.push_back(std::move(text));
      } catch (...) {
        rc = zvrc_alloc_error();
      }
    }
    if (!rc && (rc = rct_room_member_resource_add_lk(cm, &c->hdr, 0))) mc.outbox.pop_back();
    if (rc) {
      // Nobody will ever resume or close it: it goes again.
      if (live) ZVL_WARN(rc, "Consumer %d for member %d not announced", e.consumer_id, member_id);
      try {
        orphans.push_back(e.consumer_id);
      } catch (...) {
        ZVL_WARN(zvrc_alloc_error(), "Consumer %d of a member that left stays until its transport closes",
                 e.consumer_id);
      }
    }
  }
  if (!live) mc.outbox.clear();
  if (live && !mc.sending && !mc.outbox.empty()) {
    mc.sending = drain = true;
    session = cm->session_id;
  }
  if (mc.queue.empty() && mc.outbox.empty() && !mc.sending) g_consumers.members.erase(it);
  rct_unlock();
  zvpool_destroy(pool);
  for (int32_t id : orphans) {
    zvrc crc = rct_consumer_close_async(id);
    if (crc && crc != PD_ERROR_RESOURCE_NOT_FOUND) ZVL_WARN(crc, "Closing consumer %d of a member that left", id);
  }
  while (drain) {
    std::string text;
    rct_lock();
    it = g_consumers.members.find(member_id);
    if (it == g_consumers.members.end() || it->second.outbox.empty()) {
      if (it != g_consumers.members.end()) {
        it->second.sending = false;
        if (it->second.queue.empty()) g_consumers.members.erase(it);
      }
      drain = false;
    } else {
      text.swap(it->second.outbox.front());
      it->second.outbox.pop_front();
    }
    rct_unlock();
    if (drain) pdh_ws_send(session, text.data(), (int64_t)text.size());
  }
}

// Settles the member's entry seq: made as consumer id, or failed with rc; then announces.
void consumer_settle(int32_t member_id, uint64_t seq, int32_t consumer_id, zvrc rc) {
  rct_lock();
  auto it = g_consumers.members.find(member_id);
  if (it != g_consumers.members.end()) {
    for (pending_consumer &p : it->second.queue) {
      if (p.seq != seq) continue;
      p.state = rc ? PENDING_FAILED : PENDING_MADE;
      p.consumer_id = consumer_id;
      break;
    }
  }
  rct_unlock();
  consumers_flush(member_id);
}

// The worker's answer to one creation (on its channel's reader thread).
void on_consumer_made(int32_t id, zvrc rc, void *arg) {
  auto *ctx = (made_ctx *)arg;
  // A producer or transport that closed while the consumer was made is a leave: no warning.
  if (rc && rc != PD_ERROR_RESOURCE_NOT_FOUND) ZVL_WARN(rc, "Consumer %d for member %d not made", id, ctx->member_id);
  consumer_settle(ctx->member_id, ctx->seq, id, rc);
  delete ctx;
}

}  // namespace

zvrc rct_room_media_consumer_create(int32_t member_id, int32_t producer_id) {
  pool_guard pool{zvpool_create(0)};
  if (!pool.p) return ZV_ERROR_ALLOC;
  int32_t recv_id = 0;
  pending_consumer entry{};
  KUL_NODE *caps = nullptr;
  zvrc rc = 0;
  bool consumed = false;
  rct_lock();
  auto *cm = (rct_room_member *)rct_resource_find_lk(member_id, RCT_TYPE_ROOM_MEMBER);
  auto *pm = (rct_room_member *)rct_resource_find_lk(rct_room_owner_get_lk(producer_id), RCT_TYPE_ROOM_MEMBER);
  if (!cm || cm->hdr.closed) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else {
    for (size_t i = 0, n = cm->resources ? zvulist_length(cm->resources) : 0; i < n; i++) {
      auto *e = (rct_member_res *)zvulist_get(cm->resources, i);
      // A transport being replaced (its close sent, its end not yet seen) takes no consumer:
      // it would go with it, and the new one stay empty.
      if ((e->flags & RCT_MEMBER_RES_RECV) && !e->r->closed && !((rct_transport *)e->r)->close_sent) {
        recv_id = e->r->id;
        break;
      }
    }
    if (pm) memcpy(entry.producer_member.s, pm->hdr.uuid, sizeof entry.producer_member.s);
    if (cm->rtp_capabilities) rc = kul_node_clone(cm->rtp_capabilities, &caps, pool.p);
    if (!rc && recv_id && pm && caps) consumed = consumed_lk(cm, recv_id, producer_id);
  }
  rct_unlock();
  // A member who left, one without its receive transport yet (it asks for the room's streams
  // once it has one) and a producer whose member left are the ordinary orders of joins and
  // leaves: nothing to make, nothing to tell.
  if (rc == PD_ERROR_RESOURCE_NOT_FOUND) {
    if (pd_env_get()->log_verbose) ZVL_INFO("Consumer member %d is gone", member_id);
    return 0;
  }
  if (rc) return rc;
  if (!recv_id || !pm || !caps) {
    if (pd_env_get()->log_verbose)
      ZVL_INFO("No recv transport or producer member for consumer member %u", (unsigned)member_id);
    return 0;
  }
  if (consumed) return 0;  // one consumer per member and producer: it has one, or it is coming

  bool ok = false;
  rc = rct_producer_can_consume_node(producer_id, caps, &ok);
  if (rc || !ok) {
    ZVL_WARN(rc, "Cannot consume producer %u member: %u", (unsigned)producer_id, (unsigned)member_id);
    cannot_consume_dump(producer_id, caps);
    return 0;
  }
  // The entry is taken, and the consumer asked for, in one step of all creations: a member's
  // entries then follow the order of its consumers' MIDs, which is the order the receiving
  // side takes them in.
  std::lock_guard order(g_consumers.create_mtx);
  rct_lock();
  cm = (rct_room_member *)rct_resource_find_lk(member_id, RCT_TYPE_ROOM_MEMBER);
  consumed = !cm || cm->hdr.closed || consumed_lk(cm, recv_id, producer_id);
  if (!consumed) {
    entry.seq = ++g_consumers.seq;
    entry.producer_id = producer_id;
    entry.transport_id = recv_id;
    try {
      g_consumers.members[member_id].queue.push_back(entry);
    } catch (...) {
      rc = zvrc_alloc_error();
    }
  }
  rct_unlock();
  if (rc || consumed) return rc;
  auto *ctx = new (std::nothrow) made_ctx{member_id, entry.seq};
  int32_t cid = 0;
  rc = ctx ? rct_consumer_create_async(recv_id, producer_id, caps, true, on_consumer_made, ctx, &cid)
           : zvrc_alloc_error();
  if (rc) {
    delete ctx;
    consumer_settle(member_id, entry.seq, 0, rc);
    // A producer or transport that closed meanwhile leaves nothing to consume.
    return rc == PD_ERROR_RESOURCE_NOT_FOUND ? 0 : rc;
  }
  return 0;
}
