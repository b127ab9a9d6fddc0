// Data producers: browser texts checked into a spec, creation on the transport (linked into
// its producer list, 1000 creator references while the worker is asked), close, and the
// message send, which the worker takes on direct transports only.
#include "media/rct/rct_producer_data.h"

#include <cstring>

#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_media_int.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "zvu.h"

namespace {

zvrc sctp_invalid(const char *what) {
  ZVL_ERROR(RCT_ERROR_INVALID_SCTP_STREAM_PARAMETERS, "RCT sctpStreamParameters: %s", what);
  return RCT_ERROR_INVALID_SCTP_STREAM_PARAMETERS;
}

// Runs on the untrusted tree before anything is copied from it. Only "streamId" is required; the
// other known members may be absent but must have the right type when present. Numbers must be
// integers: 65535 passes, while 65536, -1 and a quoted "5" are refused.
zvrc sctp_check(const KUL_NODE *p) {
  if (p->type != KUL_TYPE_OBJECT) return sctp_invalid("not an object");
  KUL_NODE *id = rct_node_member(p, "streamId");
  if (!id || id->type != KUL_TYPE_I64 || id->value.i64 < 0 || id->value.i64 > 65535)
    return sctp_invalid("streamId missing or out of range");
  KUL_NODE *o = rct_node_member(p, "ordered");
  if (o && o->type != KUL_TYPE_BOOL) return sctp_invalid("ordered is not a boolean");
  for (const char *k : {"maxPacketLifeTime", "maxRetransmits"}) {
    KUL_NODE *v = rct_node_member(p, k);
    if (v && (v->type != KUL_TYPE_I64 || v->value.i64 < 0 || v->value.i64 > 65535))
      return sctp_invalid("maxPacketLifeTime or maxRetransmits out of range");
  }
  // Members with unknown names are not refused, so this bounds how much unchecked content can
  // travel on into the worker's request: eight members in all pass, nine do not.
  if (kul_node_children_count(p) > 8) return sctp_invalid("too many members");
  return 0;
}

// rc is both input and output: after an earlier failure nothing is copied. A null result is an
// error only when *rc is set, since a null text also gives null.
const char *text_copy(zvpool *pool, const char *text, zvrc *rc) {
  if (!text || *rc) return nullptr;
  if ((*rc = wrc_text_check(text, strlen(text), WRC_TEXT_UTF8, RCT_DATA_TEXT_MAX))) {
    ZVL_WARN(*rc, "RCT data producer label or protocol refused");
    return nullptr;
  }
  const char *copy = zvpool_strdup_simple(pool, text);
  if (!copy) *rc = ZV_ERROR_ALLOC;
  return copy;
}

// Producers and data producers share these steps, which works because both records begin with the
// same link fields.
void close_hook(rct_resource *r) {
  rct_producer_close_lk(r);
}
void dispose_hook(rct_resource *r) {
  rct_producer_dispose_lk(r);
}

// The creation's reply: the stream parameters, label and protocol as the worker took them.
zvrc on_created(const KUL *reply, void *ctx) {
  auto *d = (rct_producer_data *)ctx;
  return rct_data_reply_read(reply, d->hdr.pool, &d->sctp_stream_parameters, &d->label, &d->protocol);
}

}  // namespace

zvrc rct_producer_data_spec_create(const char *sctp_json, const char *label, const char *protocol,
                                   rct_producer_data_spec **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  zvpool *pool = zvpool_create(255);
  if (!pool) return ZV_ERROR_ALLOC;
  auto *spec = (rct_producer_data_spec *)zvpool_calloc(sizeof(rct_producer_data_spec), pool);
  zvrc rc = spec ? 0 : (zvrc)ZV_ERROR_ALLOC;
  // Without JSON the pointer stays null from the calloc. The tree is parsed into the spec's pool,
  // so one zvpool_destroy undoes a failure at any step.
  if (!rc && sctp_json && !(rc = kul_node_from_json(sctp_json, &spec->sctp_stream_parameters, pool)))
    rc = sctp_check(spec->sctp_stream_parameters);
  if (!rc) spec->label = text_copy(pool, label, &rc);
  if (!rc) spec->protocol = text_copy(pool, protocol, &rc);
  if (rc) {
    zvpool_destroy(pool);
    return rc;
  }
  spec->pool = pool;
  *out = spec;
  return 0;
}

void rct_producer_data_spec_destroy(rct_producer_data_spec *spec) {
  if (spec) zvpool_destroy(spec->pool);
}

// The spec's pool becomes the record's, so label and protocol are taken over as pointers without
// copying.
zvrc rct_producer_data_create(int32_t transport_id, rct_producer_data_spec *spec, int32_t *out_id) {
  if (!spec || !out_id || (spec->uuid[0] && !zvu_uuid_valid(spec->uuid))) {
    rct_producer_data_spec_destroy(spec);
    return ZV_ERROR_INVALID_ARGS;
  }
  *out_id = 0;
  zvpool *pool = spec->pool;
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(RCT_TYPE_PRODUCER_DATA, sizeof(rct_producer_data), pool, 0,
                             spec->uuid[0] ? spec->uuid : nullptr, &r);
  if (rc) return rc;
  auto *d = (rct_producer_data *)r;
  d->label = spec->label ? spec->label : "";
  d->protocol = spec->protocol ? spec->protocol : "";
  r->close_hook = close_hook;
  r->dispose_hook = dispose_hook;

  // Success leaves the registry lock held and a reference taken; both are still held when
  // rct_resource_creation_request_lk is called at the end. The failure branch must release even a
  // null result, because the release also unlocks.
  rct_resource *tr = rct_resource_acquire(transport_id, RCT_TYPE_TRANSPORT_ANY, __func__);
  if (!tr || tr->closed) {
    rct_resource_release(tr, __func__);
    zvpool_destroy(pool);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  auto *t = (rct_transport *)tr;
  // Linked before the worker is asked, so a transport that closes during the wait finds this
  // record in its list. The creator's references keep the record alive through such a close.
  r->refs = 1000;
  // The reference behind d->transport, separate from the acquired one; rct_producer_dispose_lk
  // drops it.
  tr->refs++;
  d->transport = t;
  d->next = t->producers;
  t->producers = r;
  int32_t worker = t->router ? t->router->worker_id : 0;
  bool direct = tr->type == RCT_TYPE_TRANSPORT_DIRECT;
  d->type = direct ? RCT_DATA_DIRECT : RCT_DATA_SCTP;
  if (direct && spec->sctp_stream_parameters)
    ZVL_WARN(0, "sctpStreamParameters are ignored when producing data on a DirectTransport");

  KUL *data = nullptr;
  KUL_NODE *req = nullptr;
  // The record is now linked and the lock held, so a failure must not return early. Each step is
  // skipped once rc is set, and rc goes to rct_resource_creation_request_lk.
  rc = kul_node_from_json("{}", &req, pool);
  if (!rc) rc = kul_node_add_str(req, "type", direct ? "direct" : "sctp", -1, nullptr, pool);
  if (!rc && !direct && spec->sctp_stream_parameters)
    rc = rct_node_add_clone(req, "sctpStreamParameters", spec->sctp_stream_parameters, pool);
  if (!rc) rc = kul_node_add_str(req, "label", d->label, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(req, "protocol", d->protocol, -1, nullptr, pool);
  if (!rc) rc = rct_node_to_kul(req, &data);
  // Cloned, because the added "dataProducerId" must not appear in the transport's own identifiers.
  if (!rc) rc = kul_clone(tr->internal, &r->internal);
  if (!rc) rc = kul_set_str(r->internal, "dataProducerId", r->uuid);
  const rct_creation_req creation = {
      .parent = tr,
      .worker = worker,
      .method = WRC_TRANSPORT_PRODUCE_DATA,
      .data = data,
      .on_reply = on_created,
      .ctx = d,
      .event_code = WRC_EVT_PRODUCER_CREATED,
      .close_method = WRC_DATA_PRODUCER_CLOSE,
  };
  return rct_resource_creation_request_lk(r, rc, &creation, out_id);
}

zvrc rct_producer_data_close(int32_t data_producer_id) {
  zvrc rc = rct_resource_command(data_producer_id, WRC_DATA_PRODUCER_CLOSE, 0, nullptr, nullptr);
  if (rc) return rc;
  // The worker has already closed it, so a failed post is not reported to the caller. The registry
  // entry is closed directly instead, as no event will arrive to do it.
  if (zvrc erc = wrc_event_post(WRC_EVT_PRODUCER_CLOSED, data_producer_id, nullptr)) {
    ZVL_ERROR(erc, "RCT data producer %d: close event not posted", data_producer_id);
    rct_resource_close(data_producer_id);
  }
  return 0;
}

zvrc rct_producer_data_send(int32_t data_producer_id, const void *payload, size_t len, bool binary, uint32_t ppid) {
  static const char space = ' ', zero = 0;
  // SCTP cannot carry an empty message, so emptiness is told by the ppid and one filler byte is
  // sent. Empty text with ppid 0 becomes 56 and a single space. The replacement depends on the
  // ppid alone, so a caller's explicit 56 or 57 also has its payload replaced.
  if (!ppid) ppid = binary ? (len ? 53 : 57) : (len ? 51 : 56);
  if (ppid == 56) payload = &space, len = 1;
  if (ppid == 57) payload = &zero, len = 1;
  KUL *data = nullptr;
  zvrc rc = kul_from_json_printf(&data, "{\"ppid\":%u}", ppid);
  if (rc) return rc;
  auto direct_lk = [](const rct_resource *r) { return ((const rct_producer_data *)r)->type == RCT_DATA_DIRECT; };
  return rct_direct_send(data_producer_id, RCT_TYPE_PRODUCER_DATA, direct_lk, WRC_PAYLOAD_DATA_PRODUCER_SEND, data,
                         payload, len);
}

zvrc rct_data_reply_read(const KUL *reply, zvpool *pool, KUL_NODE **sctp, const char **label,
                         const char **protocol) {
  KUL_NODE *tree = nullptr;
  // The reply is parsed into a temporary pool outside the lock; whatever is kept must be copied
  // into pool before that one is destroyed.
  zvpool *tmp = zvpool_create(0);
  zvrc rc = 0;
  if (!tmp || kul_to_node(reply, &tree, true, tmp)) rc = PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
  if (!rc) {
    KUL_NODE *rd = rct_node_member(tree, "data");
    // The record can already be reached through its transport, so its fields change under the
    // lock.
    rct_lock();
    KUL_NODE *ssp = rct_node_member(rd, "sctpStreamParameters");
    if (ssp && ssp->type == KUL_TYPE_OBJECT) (void)kul_node_clone(ssp, sctp, pool);
    const char *l = rct_node_str(rd, "label", nullptr), *p = rct_node_str(rd, "protocol", nullptr);
    // A text that is missing or cannot be copied becomes "", so label and protocol are not null
    // afterwards, and the call still succeeds.
    const char *lc = l ? zvpool_strdup_simple(pool, l) : nullptr;
    const char *pc = p ? zvpool_strdup_simple(pool, p) : nullptr;
    *label = lc ? lc : "";
    *protocol = pc ? pc : "";
    rct_unlock();
  }
  zvpool_destroy(tmp);
  return rc;
}

// The transport's list mixes both record types, and shared code reaches them through
// rct_producer_link. Moving one of these three fields must fail the build rather than make that
// code read the wrong memory.
static_assert(offsetof(rct_producer_data, transport) == offsetof(rct_producer_link, transport));
static_assert(offsetof(rct_producer_data, next) == offsetof(rct_producer_link, next));
static_assert(offsetof(rct_producer_data, consumers) == offsetof(rct_producer_link, consumers));
