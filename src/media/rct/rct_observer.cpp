// Observers: created with 1000 creator references, linked first into the router's observer
// list and registered under the lock, then asked of the worker; each holds a reference on its
// router until disposed. Closing sends the worker's close and then closes the observer in the
// registry, so a closed observer never lingers there.
#include "media/rct/rct_observer.h"

#include <cstdio>

#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_media_int.h"
#include "media/rct/rct_router.h"
#include "media/wrc/wrc.h"

namespace {

// The hook does nothing because an observer has no dependants to close; its unlinking and the
// router's reference are handled at disposal.
void close_hook(rct_resource *) {}

void dispose_hook(rct_resource *r) {
  rct_observer_dispose_lk(r);
}

// Builds the record, links it and hands the rest to the shared creation step. Until the record is
// linked to the router, a failure is undone by destroying its pool, which frees the record with
// it; after that point errors travel on in rc instead.
zvrc create(uint32_t type, int32_t router_id, int32_t method, const char *data_json, int32_t *out_id) {
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(type, sizeof(rct_observer), nullptr, 512, nullptr, &r);
  if (rc) return rc;
  auto *o = (rct_observer *)r;
  r->close_hook = close_hook;
  r->dispose_hook = dispose_hook;
  KUL *data = nullptr;
  if ((rc = kul_from_json(&data, data_json))) {
    zvpool_destroy(r->pool);
    return rc;
  }
  rct_resource *rr = rct_resource_acquire(router_id, RCT_TYPE_ROUTER, __func__);
  if (!rr || rr->closed) {
    // The release runs for a null result as well as for a closed router, as it does after the
    // other acquires here.
    rct_resource_release(rr, __func__);
    kul_destroy(&data);
    zvpool_destroy(r->pool);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  auto *router = (rct_router *)rr;
  r->refs = 1000;
  // This is the observer's own reference on the router, given back by rct_observer_dispose_lk.
  rr->refs++;
  o->router = router;
  o->next = router->observers;
  router->observers = r;
  int32_t worker = router->worker_id;
  // A failure here is not returned at once: the router's list already points at the record, so
  // freeing its pool would leave a dangling entry. rc goes into the creation request instead.
  rc = kul_from_json_printf(&r->internal, "{\"routerId\":\"%s\",\"rtpObserverId\":\"%s\"}", rr->uuid, r->uuid);
  const rct_creation_req creation = {
      .parent = rr,
      .worker = worker,
      .method = method,
      .data = data,
      .on_reply = nullptr,
      .ctx = nullptr,
      .event_code = WRC_EVT_OBSERVER_CREATED,
      .close_method = WRC_RTP_OBSERVER_CLOSE,
  };
  return rct_resource_creation_request_lk(r, rc, &creation, out_id);
}

// Turns the producer's registry id into the uuid sent to the worker. An unknown id and an id of
// another type give the same error, before anything is sent; the observer's own type is checked by
// the command.
zvrc producer_request(int32_t observer_id, int32_t producer_id, int32_t method) {
  rct_resource info{};
  if (rct_resource_info(producer_id, &info) || info.type != RCT_TYPE_PRODUCER) return ZV_ERROR_NOT_EXISTS;
  KUL *data = nullptr;
  zvrc rc = kul_from_json_printf(&data, "{\"producerId\":\"%s\"}", info.uuid);
  if (rc) return rc;
  rc = rct_resource_command(observer_id, method, RCT_TYPE_OBSERVER_ANY, data, nullptr);
  kul_destroy(&data);
  return rc;
}

zvrc pause_resume(int32_t observer_id, bool pause) {
  // This first lookup only tests existence. After the release the pointer is compared with null
  // and not followed.
  rct_resource *r = rct_resource_acquire(observer_id, RCT_TYPE_OBSERVER_ANY, __func__);
  rct_resource_release(r, __func__);
  if (!r) return PD_ERROR_RESOURCE_NOT_FOUND;
  zvrc rc = rct_resource_command(observer_id, pause ? WRC_RTP_OBSERVER_PAUSE : WRC_RTP_OBSERVER_RESUME,
                                 RCT_TYPE_OBSERVER_ANY, nullptr, nullptr);
  if (rc) return rc;
  // The flag is compared and set in one step, so that of two racing calls only the one that
  // changed the state announces it.
  r = rct_resource_acquire(observer_id, RCT_TYPE_OBSERVER_ANY, __func__);
  // The record is looked up again because it may have gone while the request ran. In that case
  // changed stays false, no event is posted and the call still returns 0.
  auto *o = (rct_observer *)r;
  bool changed = o && o->paused != pause;
  if (o) o->paused = pause;
  rct_resource_release(r, __func__);
  if (changed) {
    zvrc erc = wrc_event_post(pause ? WRC_EVT_OBSERVER_PAUSED : WRC_EVT_OBSERVER_RESUMED, observer_id, nullptr);
    if (erc) ZVL_WARN(erc, "RCT observer %d: pause/resume event not posted", observer_id);
  }
  return 0;
}

}  // namespace

// Zero means "use the default" for each number, so a threshold of exactly 0 cannot be asked for.
// For example 0, -60, 0 gives maxEntries 1, threshold -60, interval 1000.
zvrc rct_observer_al_create(int32_t router_id, int32_t max_entries, int32_t threshold, int32_t interval,
                            int32_t *out_id) {
  if (!out_id) return ZV_ERROR_INVALID_ARGS;
  *out_id = 0;
  // The fixed text takes 40 characters and three ints at most 11 each, so 73 plus the terminator
  // fit.
  char buf[128];
  snprintf(buf, sizeof buf, "{\"maxEntries\":%d,\"threshold\":%d,\"interval\":%d}", max_entries ? max_entries : 1,
           threshold ? threshold : -80, interval ? interval : 1000);
  return create(RCT_TYPE_OBSERVER_AL, router_id, WRC_ROUTER_CREATE_AUDIO_LEVEL_OBSERVER, buf, out_id);
}

zvrc rct_observer_as_create(int32_t router_id, int32_t interval, int32_t *out_id) {
  if (!out_id) return ZV_ERROR_INVALID_ARGS;
  *out_id = 0;
  char buf[64];
  snprintf(buf, sizeof buf, "{\"interval\":%d}", interval ? interval : 300);
  return create(RCT_TYPE_OBSERVER_AS, router_id, WRC_ROUTER_CREATE_ACTIVE_SPEAKER_OBSERVER, buf, out_id);
}

zvrc rct_observer_close(int32_t observer_id) {
  zvrc rc = rct_resource_command(observer_id, WRC_RTP_OBSERVER_CLOSE, 0, nullptr, nullptr);
  // The closed event is posted only when the command succeeded, and before the registry entry is
  // closed. A failed post is logged and does not change the result.
  if (!rc) {
    zvrc erc = wrc_event_post(WRC_EVT_OBSERVER_CLOSED, observer_id, nullptr);
    if (erc) ZVL_WARN(erc, "RCT observer %d: close event not posted", observer_id);
  }
  // The layer's handler closes routers, transports, producers and consumers on their close
  // events; an observer leaves the registry here, also when the worker no longer knew it.
  if (rc != PD_ERROR_RESOURCE_NOT_FOUND) rct_resource_close(observer_id);
  return rc;
}

zvrc rct_observer_producer_add(int32_t observer_id, int32_t producer_id) {
  return producer_request(observer_id, producer_id, WRC_RTP_OBSERVER_ADD_PRODUCER);
}

zvrc rct_observer_producer_remove(int32_t observer_id, int32_t producer_id) {
  return producer_request(observer_id, producer_id, WRC_RTP_OBSERVER_REMOVE_PRODUCER);
}

zvrc rct_observer_pause(int32_t observer_id) {
  return pause_resume(observer_id, true);
}

zvrc rct_observer_resume(int32_t observer_id) {
  return pause_resume(observer_id, false);
}

void rct_observer_dispose_lk(rct_resource *r) {
  RCT_ASSERT_LOCKED();
  auto *o = (rct_observer *)r;
  rct_router *router = o->router;
  // A null router means the observer was never linked or has been disposed already, so a second
  // call cannot drop the router's reference twice.
  if (!router) return;
  // Unlinking comes before the reference is dropped, since that drop may be the router's last and
  // the list head lives in the router.
  rct_list_unlink_lk(&router->observers, r, offsetof(rct_observer, next));
  o->router = nullptr;
  (void)rct_resource_refs_add_lk(&router->hdr, -1);
}

void rct_observer_close_all_lk(rct_router *router) {
  RCT_ASSERT_LOCKED();
  rct_list_close_lk(router->observers, offsetof(rct_observer, next));
}
