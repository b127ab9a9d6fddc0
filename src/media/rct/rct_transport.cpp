// Transports: the creation steps the three kinds share, connecting, transport-level
// requests, MIDs and SCTP stream ids, the close cascade and disposal, and the handler that
// closes a transport whose DTLS state became "closed" or "failed"; that handler and a
// member's clean-up may both ask, and the close request goes to the worker once. WebRTC and
// plain specifics (options, request data, DTLS parameters) live in rct_transport_webrtc.cpp
// and rct_transport_plain.cpp.
// A transport is linked into its router's list and holds a reference on the router from its
// registration to its disposal.
#include "media/rct/rct_transport.h"

#include <cstring>

#include "kul.h"
#include "kul_json.h"
#include "kul_ptr.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport_int.h"
#include "media/wrc/wrc.h"

namespace {

// Runs a transport from its creation request to its disposal. Creation links it into its router
// and sends the request; the worker's reply is then stored as the transport's data and sizes its
// SCTP stream table. Connecting and ICE restarts update parts of that data, and closing is claimed
// once under the registry lock before the worker is told. Functions ending in _lk expect the
// registry lock to be held, while worker commands are sent without it. The event handler
// subscribed by rct_transport_init feeds DTLS failures into the same close path.
uint32_t g_handler_id;

// Walks the links rather than the nodes, so removing the head needs no special case. It reads
// t->router and therefore has to run before that field is cleared; without a router it does
// nothing.
void list_unlink_lk(rct_transport *t) {
  rct_router *router = t->router;
  if (!router) return;
  for (rct_transport **p = &router->transports; *p; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      break;
    }
  }
  t->next = nullptr;
}

zvrc on_event(uint32_t code, int32_t resource_id, KUL *data, void *) {
  // Other events are ignored, and so are state changes that carry no data.
  if (code != WRC_EVT_TRANSPORT_DTLS_STATE_CHANGE || !data) return 0;
  KUL inner{};
  const char *state = nullptr;
  // A failed handshake never starts again on that transport: closing it tells its member,
  // who makes a new one.
  if (kul_object_get_kul(data, "data", &inner) || kul_object_get_str(&inner, "dtlsState", &state) || !state ||
      (strcmp(state, "closed") && strcmp(state, "failed")))
    return 0;
  // The transport may already be gone when the event arrives, so "not found" is not worth a
  // warning.
  zvrc rc = rct_transport_close_async(resource_id);
  if (rc && rc != PD_ERROR_RESOURCE_NOT_FOUND) ZVL_WARN(rc, "RCT transport %d: close after DTLS %s", resource_id, state);
  return 0;
}

// Replaces (or, with a null member, nulls) key of the stored "data" by the reply's.
zvrc data_member_replace_lk(rct_transport *t, KUL_NODE *reply_data, const char *key) {
  // The stored tree is the worker's whole reply; its "data" object holds what readers see. Without
  // one there is nothing to update, and 0 is returned.
  KUL_NODE *data = rct_node_member(t->data, "data");
  if (!data) return 0;
  KUL_NODE *old = rct_node_member(data, key);
  // Removed before the new value is added, so the key does not appear twice. If the clone below
  // then fails, the key is missing from the stored data.
  if (old) kul_node_remove(data, old);
  KUL_NODE *src = rct_node_member(reply_data, key), *copy = nullptr;
  if (!src) return kul_node_add_null(data, key, t->data_pool);
  // The clone must come from data_pool: reply_data lives in a temporary pool that the callers
  // destroy right after.
  zvrc rc = kul_node_clone(src, &copy, t->data_pool);
  if (rc) return rc;
  // The clone gets its own key text and length from the same pool, so it does not depend on the
  // caller's string.
  copy->key = zvpool_strdup_simple(t->data_pool, key);
  if (!copy->key) return ZV_ERROR_ALLOC;
  copy->klidx = (int)strlen(key);
  kul_node_add(data, copy);
  return 0;
}

// The "iceParameters" of an ICE restart's reply become the transport's stored ones, which
// later readers of its data see. PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED (logged) for a reply
// without them.
zvrc ice_parameters_keep(int32_t transport_id, const KUL *reply) {
  zvpool *tmp = zvpool_create(0);
  if (!tmp) return ZV_ERROR_ALLOC;
  KUL_NODE *tree = nullptr;
  // No reply at all is treated like a reply without the parameters, though only the latter is
  // logged here.
  zvrc rc = reply ? kul_to_node(reply, &tree, true, tmp) : (zvrc)PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
  KUL_NODE *rd = rc ? nullptr : rct_node_member(tree, "data");
  KUL_NODE *ice = rct_node_member(rd, "iceParameters");
  if (!rc && (!ice || ice->type != KUL_TYPE_OBJECT)) {
    ZVL_ERROR(PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED, "RCT transport %d: ICE restart without ICE parameters",
              transport_id);
    rc = PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
  }
  if (!rc) {
    // The parsing above is done before the registry lock is taken, so the lock covers just the
    // swap.
    rct_resource *r = rct_resource_acquire(transport_id, RCT_TYPE_TRANSPORT_WEBRTC, __func__);
    auto *t = (rct_transport *)r;
    // The transport may have gone while the worker answered; rc then stays 0 and the caller still
    // gets its reply.
    if (t && t->data_pool) rc = data_member_replace_lk(t, rd, "iceParameters");
    rct_resource_release(r, __func__);
  }
  zvpool_destroy(tmp);
  return rc;
}

// Takes the one close of a transport under the lock: false when it is unknown (*rc
// PD_ERROR_RESOURCE_NOT_FOUND), closed or being closed already (*rc 0).
bool close_claim(int32_t transport_id, zvrc *rc) {
  rct_lock();
  auto *t = (rct_transport *)rct_resource_find_lk(transport_id, RCT_TYPE_TRANSPORT_ANY);
  // Test and mark happen under one lock, so of two callers asking at the same time exactly one
  // gets true.
  bool mine = t && !t->hdr.closed && !t->close_sent;
  if (mine) t->close_sent = true;
  *rc = t ? 0 : (zvrc)PD_ERROR_RESOURCE_NOT_FOUND;
  rct_unlock();
  return mine;
}

zvrc close_once(int32_t transport_id, bool async) {
  zvrc rc = 0;
  // A caller that lost the claim returns 0 if the transport exists, since somebody else is closing
  // it.
  if (!close_claim(transport_id, &rc)) return rc;
  rc = async ? rct_resource_command_async(transport_id, WRC_TRANSPORT_CLOSE, RCT_TYPE_TRANSPORT_ANY, nullptr)
             : rct_resource_command(transport_id, WRC_TRANSPORT_CLOSE, RCT_TYPE_TRANSPORT_ANY, nullptr, nullptr);
  // Posted even when the worker request failed: close_sent stays set, so no later call would do
  // it. The request's own code is what the caller receives.
  if (zvrc erc = wrc_event_post(WRC_EVT_TRANSPORT_CLOSED, transport_id, nullptr)) {
    ZVL_ERROR(erc, "RCT transport %d: close event not posted", transport_id);
    // Without the event nobody would be told to close the resource, so it is closed directly.
    rct_resource_close(transport_id);
  }
  return rc;
}

// The creation's reply: what the transport learns of itself from the worker.
zvrc on_created(const KUL *reply, void *ctx) {
  return rct_transport_complete_registration(reply, (rct_transport *)ctx);
}

}  // namespace

// Takes over both t and data: they are destroyed here when the router is missing, and handed to
// the creation request otherwise. Callers must not touch either after a failure.
zvrc rct_transport_create_common(rct_transport *t, int32_t router_id, int32_t method, KUL *data, int32_t *out_id) {
  rct_resource *r = &t->hdr;
  rct_resource *router = rct_resource_acquire(router_id, RCT_TYPE_ROUTER, __func__);
  // A closed router would never cascade to a transport linked now.
  if (!router || router->closed) {
    rct_resource_release(router, __func__);
    kul_destroy(&data);
    // The transport is not linked yet, so destroying its pool is enough to undo it.
    zvpool_destroy(r->pool);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  r->refs = 1000;
  router->refs++;  // the transport's own, dropped at its disposal
  t->router = (rct_router *)router;
  // Pushed at the head of the router's list; next is set before the head moves, or the remaining
  // transports would be lost.
  t->next = t->router->transports;
  t->router->transports = t;
  // A failure is not returned from here, because the transport is already linked and holds a
  // router reference. The code goes into the creation request along with the resource.
  zvrc rc = kul_from_json_printf(&r->internal, "{\"routerId\":\"%s\",\"transportId\":\"%s\"}", router->uuid, r->uuid);
  const rct_creation_req creation = {
      .parent = router,
      .worker = ((rct_router *)router)->worker_id,
      .method = method,
      .data = data,
      .on_reply = on_created,
      .ctx = t,
      .event_code = WRC_EVT_TRANSPORT_CREATED,
      .close_method = WRC_TRANSPORT_CLOSE,
  };
  return rct_resource_creation_request_lk(r, rc, &creation, out_id);
}

zvrc rct_transport_complete_registration(const KUL *reply, rct_transport *t) {
  // Without a reply nothing is stored, and that is no error.
  if (!reply) return 0;
  zvpool *pool = zvpool_create(0);
  if (!pool) return ZV_ERROR_ALLOC;
  KUL_NODE *tree = nullptr;
  zvrc rc = kul_to_node(reply, &tree, true, pool);
  // -1 stands for a reply without SCTP parameters and leaves the stream table alone, whereas an
  // explicit 0 sets the stream count to 0.
  int64_t mis = rct_node_i64(rct_node_member(rct_node_member(tree, "data"), "sctpParameters"), "MIS", -1);
  rct_resource_lock_ref(&t->hdr, 1);
  // The count comes from the worker and sizes an allocation, so it is bounded first.
  if (!rc && mis > RCT_TRANSPORT_SCTP_STREAMS_MAX) {
    ZVL_ERROR(PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED, "RCT transport %d: %lld SCTP streams", t->hdr.id,
              (long long)mis);
    rc = PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
  }
  uint8_t *slots = nullptr;
  // Allocated before anything is replaced, so running out of memory leaves the old data and slots
  // in place. A MIS of 1024 on a transport with none yet gives 1024 zeroed bytes, one per stream,
  // all free. An unchanged count keeps the table and the ids in use.
  if (!rc && mis > 0 && mis != t->sctp_streams &&
      !(slots = (uint8_t *)zvpool_calloc((size_t)mis, t->hdr.pool)))
    rc = ZV_ERROR_ALLOC;
  if (!rc) {
    // The old tree lives in the old pool, so t->data must be replaced in the same locked step.
    zvpool_destroy(t->data_pool);
    t->data_pool = pool;
    t->data = tree;
    // The transport owns the pool now; clearing the local pointer keeps the destroy at the end for
    // the failure paths.
    pool = nullptr;
    if (mis >= 0 && mis != t->sctp_streams) {
      t->sctp_streams = (int32_t)mis;
      t->sctp_slots = slots;
      t->sctp_next = 0;
    }
  }
  rct_resource_refs_adjust(&t->hdr, true, -1);
  zvpool_destroy(pool);
  return rc;
}

namespace {

// FNV-1a over the fingerprints (algorithm and value) and the role; never 0.
uint64_t fingerprints_digest(const rct_transport_connect_spec *spec) {
  // The terminator is mixed in with each value to mark where it ends. The order of the
  // fingerprints matters: the same ones in another order give another digest. 0 is kept free to
  // mean "no digest".
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](const void *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ ((const unsigned char *)p)[i]) * 1099511628211ULL;
  };
  for (const rct_transport_fingerprint *f = spec->fingerprints; f; f = f->next) {
    mix(&f->algorithm, sizeof f->algorithm);
    if (f->value) mix(f->value, strlen(f->value) + 1);
  }
  if (spec->dtls_role) mix(spec->dtls_role, strlen(spec->dtls_role));
  return h ? h : 1;
}

}  // namespace

// Takes over spec and destroys it on each path once it is non-null. The lock is dropped before the
// worker is asked; the reference from the acquire keeps r valid until the end.
zvrc rct_transport_connect(int32_t transport_id, rct_transport_connect_spec *spec) {
  if (!spec) return ZV_ERROR_INVALID_ARGS;
  rct_resource *r = rct_resource_acquire(transport_id, RCT_TYPE_TRANSPORT_ANY, __func__);
  if (!r) {
    rct_resource_release(r, __func__);
    rct_transport_connect_spec_destroy(spec);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  uint32_t type = r->type;
  // Only a WebRTC transport with a matching spec gets a digest. For the other cases it is 0, which
  // turns off both the repeat test and the record of it.
  uint64_t digest = type == RCT_TYPE_TRANSPORT_WEBRTC && spec->type == type ? fingerprints_digest(spec) : 0;
  bool repeat = digest && ((rct_transport *)r)->connected_with == digest;
  rct_unlock();  // the reference stays until the end
  zvrc rc = 0;
  KUL *data = nullptr, *reply = nullptr;
  if (repeat) {
    // The worker connected it with these already; it would refuse a second connect.
  } else if (spec->type != type || (type != RCT_TYPE_TRANSPORT_WEBRTC && type != RCT_TYPE_TRANSPORT_PLAIN)) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "RCT transport %d of type %u cannot take a connect request for type %u",
              transport_id, type, spec->type);
    rc = ZV_ERROR_INVALID_ARGS;
  } else if (type == RCT_TYPE_TRANSPORT_WEBRTC) {
    rc = rct_transport_webrtc_connect_data(spec, &data);
  } else {
    rc = rct_transport_plain_connect_data(spec, &data);
  }
  // A repeated connect skips the request and returns 0, as if it had just succeeded.
  if (!rc && !repeat) rc = rct_resource_command(transport_id, WRC_TRANSPORT_CONNECT, RCT_TYPE_TRANSPORT_ANY, data, &reply);
  // Recorded only after the worker accepted, so a failed attempt can be made again with the same
  // fingerprints.
  if (!rc && digest && !repeat) {
    rct_lock();
    ((rct_transport *)r)->connected_with = digest;
    rct_unlock();
  }
  // A plain transport's reply carries its "srtpParameters" and "tuple", which replace the stored
  // ones. One that is missing from the reply is stored as null.
  if (!rc && type == RCT_TYPE_TRANSPORT_PLAIN) {
    zvpool *tmp = zvpool_create(0);
    KUL_NODE *tree = nullptr;
    if (!reply) {
      rc = PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
    } else if (!tmp) {
      rc = ZV_ERROR_ALLOC;
    } else if (!(rc = kul_to_node(reply, &tree, true, tmp))) {
      rct_lock();
      auto *t = (rct_transport *)r;
      KUL_NODE *rd = rct_node_member(tree, "data");
      if (t->data_pool && !(rc = data_member_replace_lk(t, rd, "srtpParameters")))
        rc = data_member_replace_lk(t, rd, "tuple");
      rct_unlock();
    }
    zvpool_destroy(tmp);
  }
  kul_destroy(&reply);
  // The command does not take over data, unlike the creation request, so it is freed here.
  kul_destroy(&data);
  rct_resource_refs_add(r, false, -1);
  rct_transport_connect_spec_destroy(spec);
  return rc;
}

zvrc rct_transport_direct_create(int32_t router_id, int32_t max_message_size, int32_t *out_id) {
  if (!out_id) return ZV_ERROR_INVALID_ARGS;
  *out_id = 0;
  // Zero or less selects the default of 262144 bytes, which is 256 KiB.
  if (max_message_size <= 0) max_message_size = 262144;
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(RCT_TYPE_TRANSPORT_DIRECT, sizeof(rct_transport), nullptr, 512, nullptr, &r);
  if (rc) return rc;
  ((rct_transport *)r)->max_message_size = max_message_size;
  KUL *data = nullptr;
  if ((rc = kul_from_json_printf(&data, "{\"direct\":true,\"maxMessageSize\":%d}", max_message_size))) {
    // Not yet handed over, so the pool is destroyed here; after the call below this would be
    // wrong.
    zvpool_destroy(r->pool);
    return rc;
  }
  return rct_transport_create_common((rct_transport *)r, router_id, WRC_ROUTER_CREATE_DIRECT_TRANSPORT, data, out_id);
}

// --- Requests ------------------------------------------------------------------------------------

zvrc rct_transport_webrtc_restart_ice(int32_t transport_id, KUL **out_reply) {
  if (out_reply) *out_reply = nullptr;
  KUL *reply = nullptr;
  zvrc rc = rct_resource_command(transport_id, WRC_TRANSPORT_RESTART_ICE, RCT_TYPE_TRANSPORT_WEBRTC, nullptr, &reply);
  // The new parameters are stored before the caller sees the reply. If that fails, the caller gets
  // the code and a null reply, although the worker has restarted ICE.
  if (!rc) rc = ice_parameters_keep(transport_id, reply);
  if (!rc && out_reply)
    *out_reply = reply;
  else
    kul_destroy(&reply);
  return rc;
}

zvrc rct_transport_direct_send_rtcp(int32_t transport_id, const void *bytes, size_t len) {
  // The predicate limits sending to direct transports; the acquire type itself admits the other
  // kinds.
  auto direct_lk = [](const rct_resource *r) { return r->type == RCT_TYPE_TRANSPORT_DIRECT; };
  return rct_direct_send(transport_id, RCT_TYPE_TRANSPORT_ANY, direct_lk, WRC_PAYLOAD_TRANSPORT_SEND_RTCP, nullptr,
                         bytes, len);
}

zvrc rct_transport_close(int32_t transport_id) { return close_once(transport_id, false); }

zvrc rct_transport_close_async(int32_t transport_id) { return close_once(transport_id, true); }

zvrc rct_transport_dump(int32_t transport_id, KUL **out_reply) {
  return rct_resource_command(transport_id, WRC_TRANSPORT_DUMP, RCT_TYPE_TRANSPORT_ANY, nullptr, out_reply);
}

zvrc rct_transport_get_stats(int32_t transport_id, KUL **out_reply) {
  return rct_resource_command(transport_id, WRC_TRANSPORT_GET_STATS, RCT_TYPE_TRANSPORT_ANY, nullptr, out_reply);
}

zvrc rct_transport_set_max_incoming_bitrate(int32_t transport_id, int32_t bitrate) {
  KUL *data = nullptr;
  zvrc rc = kul_from_json_printf(&data, "{\"bitrate\":%d}", bitrate);
  if (rc) return rc;
  rc = rct_resource_command(transport_id, WRC_TRANSPORT_SET_MAX_INCOMING_BITRATE, RCT_TYPE_TRANSPORT_ANY, data,
                            nullptr);
  kul_destroy(&data);
  if (!rc) {
    zvrc erc = wrc_event_post(WRC_EVT_TRANSPORT_UPDATED, transport_id, nullptr);
    // The worker has already applied the bitrate, so a lost event is only logged and the call
    // still succeeds.
    if (erc) ZVL_WARN(erc, "RCT transport %d: update event not posted", transport_id);
  }
  return rc;
}

zvrc rct_transport_enable_trace_event(int32_t transport_id, uint32_t bits) {
  // Bit 1 selects "probation" and bit 2 "bwe"; higher bits are ignored, so 5 gives just
  // "probation". With neither bit set an empty list is sent.
  const char *types = (bits & 3) == 3 ? "[\"probation\",\"bwe\"]"
                      : (bits & 1)    ? "[\"probation\"]"
                      : (bits & 2)    ? "[\"bwe\"]"
                                      : "[]";
  KUL *data = nullptr;
  zvrc rc = kul_from_json_printf(&data, "{\"types\":%s}", types);
  if (rc) return rc;
  rc = rct_resource_command(transport_id, WRC_TRANSPORT_ENABLE_TRACE_EVENT, RCT_TYPE_TRANSPORT_ANY, data, nullptr);
  kul_destroy(&data);
  return rc;
}

zvrc rct_transport_data_get(int32_t transport_id, KUL **out) {
  *out = nullptr;
  rct_resource *r = rct_resource_acquire(transport_id, RCT_TYPE_TRANSPORT_ANY, __func__);
  zvrc rc = PD_ERROR_RESOURCE_NOT_FOUND;
  // The conversion happens before the release, because a restart or a connect may replace members
  // of the stored tree. A transport whose data has not arrived yet is reported as not found.
  KUL_NODE *data = r ? rct_node_member(((rct_transport *)r)->data, "data") : nullptr;
  if (data && data->type == KUL_TYPE_OBJECT) rc = kul_from_node(out, data);
  rct_resource_release(r, __func__);
  return rc;
}

// --- Under the registry lock -------------------------------------------------------------------

int32_t rct_transport_mid_next(rct_transport *t) {
  RCT_ASSERT_LOCKED();
  // Tested before handing out, so RCT_TRANSPORT_MID_MAX itself is not returned: after MAX - 1 the
  // next MID is 0.
  if (t->mid_next >= RCT_TRANSPORT_MID_MAX) {
    ZVL_ERROR(0, "RTC transport: reaching max MID value: %d", t->mid_next);
    t->mid_next = 0;
  }
  return t->mid_next++;
}

int32_t rct_transport_sctp_stream_id_next(rct_transport *t) {
  RCT_ASSERT_LOCKED();
  // Without SCTP streams the answer is 0; -1 is kept for a table with no free slot.
  if (t->sctp_streams <= 0 || !t->sctp_slots) return 0;
  for (int32_t i = 0; i < t->sctp_streams; ++i) {
    // Searches round the ring from the slot after the last one given. With 4 streams, sctp_next 3
    // and slot 3 taken, it tries 3, then (3 + 1) % 4 = 0, returns 0 and sets sctp_next to 1.
    int32_t slot = (t->sctp_next + i) % t->sctp_streams;
    if (!t->sctp_slots[slot]) {
      t->sctp_slots[slot] = 1;
      t->sctp_next = (slot + 1) % t->sctp_streams;
      return slot;
    }
  }
  return -1;
}

// Closes what hangs on the transport, not the transport's own record; that is left to the
// disposal.
void rct_transport_close_lk(rct_transport *t) {
  RCT_ASSERT_LOCKED();
  rct_producer_close_all_lk(t);
  rct_consumer_close_all_lk(t);
}

void rct_transport_dispose_lk(rct_transport *t) {
  RCT_ASSERT_LOCKED();
  rct_router *router = t->router;
  // Must come before t->router is cleared, as the unlinking finds the list through it. The local
  // copy keeps the router for the last step.
  list_unlink_lk(t);
  t->router = nullptr;
  zvpool_destroy(t->data_pool);
  t->data_pool = nullptr;
  // The tree lived in the pool just destroyed, so the pointer must not outlast it.
  t->data = nullptr;
  // Gives back the reference taken at creation. It comes last, once the transport is out of the
  // router's list and no longer needs the router.
  if (router) (void)rct_resource_refs_add_lk(&router->hdr, -1);
}

zvrc rct_transport_init() {
  // The id is kept for rct_transport_dispose, which needs it to unsubscribe.
  return wrc_event_handler_add(on_event, nullptr, &g_handler_id);
}

void rct_transport_dispose() {
  (void)wrc_event_handler_remove(g_handler_id);  // 0 also when not subscribed
  g_handler_id = 0;
}
