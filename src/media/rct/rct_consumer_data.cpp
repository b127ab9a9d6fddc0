// Data consumers: the SCTP stream parameters (the producer's, with the next free stream id of
// the transport) or a direct consumer, creation with 1000 creator references, linked into the
// data producer's and the transport's lists.
#include "media/rct/rct_consumer_data.h"

#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_media_int.h"
#include "media/rct/rct_producer_data.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"

namespace {

void dispose_hook(rct_resource *r) {
  rct_consumer_dispose_lk(r);
}

// Sets key to v, replacing what the copied parameters had.
zvrc put_i64(KUL_NODE *obj, const char *key, int64_t v, zvpool *pool) {
  // The old member goes first because the cloned parameters may already hold the key. If the add
  // then fails, the object is left without it, and the caller's rc ends the creation.
  rct_node_remove_member(obj, key);
  return kul_node_add_i64(obj, key, v, nullptr, pool);
}

// The creation's reply: the stream parameters, label and protocol as the worker took them.
zvrc on_created(const KUL *reply, void *ctx) {
  auto *c = (rct_consumer_data *)ctx;
  return rct_data_reply_read(reply, c->hdr.pool, &c->sctp_stream_parameters, &c->label, &c->protocol);
}

}  // namespace

// Works in three stages: look up both ends under the registry lock, link the new consumer to them,
// then build the request and hand everything to rct_resource_creation_request_lk, which sends and
// waits without the lock. Until the links are made a failure only destroys the pool; afterwards it
// has to travel on in rc.
zvrc rct_consumer_data_create(int32_t transport_id, int32_t data_producer_id, int32_t ordered,
                              int32_t max_packet_life_time, int32_t max_retransmits, int32_t *out_id) {
  if (!out_id) return ZV_ERROR_INVALID_ARGS;
  *out_id = 0;
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(RCT_TYPE_CONSUMER_DATA, sizeof(rct_consumer_data), nullptr, 512, nullptr, &r);
  if (rc) return rc;
  auto *c = (rct_consumer_data *)r;
  zvpool *pool = r->pool;
  r->dispose_hook = dispose_hook;
  // Texts from the start, so that neither is null before the worker's reply fills them in.
  c->label = c->protocol = "";

  rct_resource *pr = rct_resource_acquire(data_producer_id, RCT_TYPE_PRODUCER_DATA, __func__);
  // The transport is looked up under the lock that the producer's lookup took, so neither can
  // close between the check below and the linking.
  rct_resource *tr = pr ? rct_resource_find_lk(transport_id, RCT_TYPE_TRANSPORT_ANY) : nullptr;
  if (!pr || !tr || pr->closed || tr->closed) {
    rct_resource_release(pr, __func__);
    zvpool_destroy(pool);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  auto *p = (rct_producer_data *)pr;
  auto *t = (rct_transport *)tr;
  bool direct = tr->type == RCT_TYPE_TRANSPORT_DIRECT;
  if (!direct && !p->sctp_stream_parameters) {
    ZVL_ERROR(RCT_ERROR_INVALID_RESOURCE_CONFIGURATION, "RCT Producer does't have sctp_stream_parameters");
    rct_resource_release(pr, __func__);
    zvpool_destroy(pool);
    return RCT_ERROR_INVALID_RESOURCE_CONFIGURATION;
  }
  // The creator's references keep the consumer in existence while its creation waits without the
  // lock.
  r->refs = 1000;
  // The consumer's own reference on its parent, apart from the lookup's, which the creation
  // request drops.
  pr->refs++;
  tr->refs++;
  c->producer = p;
  c->next_of_producer = p->consumers;
  p->consumers = r;
  c->transport = t;
  c->next_of_transport = t->consumers;
  t->consumers = r;
  c->type = direct ? RCT_DATA_DIRECT : RCT_DATA_SCTP;
  // Read while the lock is held, since the request is sent after its release; 0 when the transport
  // has no router.
  int32_t worker = t->router ? t->router->worker_id : 0;

  KUL *data = nullptr;
  KUL_NODE *req = nullptr, *ssp = nullptr;
  rc = kul_node_from_json("{}", &req, pool);
  if (!rc) rc = kul_node_add_str(req, "type", direct ? "direct" : "sctp", -1, nullptr, pool);
  if (!rc && !direct) {
    // A clone, so that the changes below leave the data producer's own parameters as they are.
    // With ordered -1 and max_retransmits 3, for example, the copy gets "ordered" false and
    // "maxRetransmits" 3, and keeps the producer's "maxPacketLifeTime" if there is one.
    rc = rct_node_add_clone(req, "sctpStreamParameters", p->sctp_stream_parameters, pool, &ssp);
    if (!rc && ordered) {
      rct_node_remove_member(ssp, "ordered");
      rc = kul_node_add_bool(ssp, "ordered", ordered > 0, nullptr, pool);
    }
    if (!rc && max_packet_life_time > 0) rc = put_i64(ssp, "maxPacketLifeTime", max_packet_life_time, pool);
    if (!rc && max_retransmits > 0) rc = put_i64(ssp, "maxRetransmits", max_retransmits, pool);
    // Replaced in every case: the copied id belongs to the producer's stream, while this one must
    // be free on the receiving transport.
    if (!rc) rc = put_i64(ssp, "streamId", rct_transport_sctp_stream_id_next(t), pool);
  }
  if (!rc && p->label[0]) rc = kul_node_add_str(req, "label", p->label, -1, nullptr, pool);
  if (!rc && p->protocol[0]) rc = kul_node_add_str(req, "protocol", p->protocol, -1, nullptr, pool);
  if (!rc) rc = rct_node_to_kul(req, &data);
  if (!rc) rc = kul_clone(tr->internal, &r->internal);
  if (!rc) rc = kul_set_str(r->internal, "dataProducerId", pr->uuid);
  if (!rc) rc = kul_set_str(r->internal, "dataConsumerId", r->uuid);
  const rct_creation_req creation = {
      .parent = pr,
      .worker = worker,
      .method = WRC_TRANSPORT_CONSUME_DATA,
      .data = data,
      .on_reply = on_created,
      .ctx = c,
      .event_code = WRC_EVT_CONSUMER_CREATED,
      .close_method = WRC_DATA_CONSUMER_CLOSE,
  };
  // Called even when rc is already a failure: it then disposes of the consumer, whose hook undoes
  // the list links and both references. Returning early instead would leave a dead entry in the
  // two lists.
  return rct_resource_creation_request_lk(r, rc, &creation, out_id);
}

// The dispose hook hands data consumers to the routine that also serves plain consumers, so the
// parent and link fields must sit at the same offsets in both. Moving one of them breaks the build
// here instead of corrupting the lists.
static_assert(offsetof(rct_consumer_data, producer) == offsetof(rct_consumer_link, producer));
static_assert(offsetof(rct_consumer_data, next_of_producer) == offsetof(rct_consumer_link, next_of_producer));
static_assert(offsetof(rct_consumer_data, transport) == offsetof(rct_consumer_link, transport));
static_assert(offsetof(rct_consumer_data, next_of_transport) == offsetof(rct_consumer_link, next_of_transport));
