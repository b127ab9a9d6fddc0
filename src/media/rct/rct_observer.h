// Audio-level and active-speaker observers: RTP observers of a router's audio producers in
// the worker. Creation, pause and resume, close, adding and removing producers. Their reports
// ("volumes", "silence", "dominantspeaker") arrive as WRC_EVT_VOLUMES, WRC_EVT_SILENCE and
// WRC_EVT_ACTIVE_SPEAKER on the event bus.
// Threads: any; requests wait for the worker without the registry lock; the paused flag
// changes under it.
#pragma once

#include <cstdint>

#include "media/rct/rct.h"

struct rct_router;

// An observer (RCT_TYPE_OBSERVER_AL or RCT_TYPE_OBSERVER_AS), zero-filled in its own pool.
struct rct_observer {
  rct_resource hdr;      // internal {"routerId", "rtpObserverId"}
  rct_router *router;    // parent; one reference held
  rct_resource *next;    // in the router's observer list
  bool paused;
};

// Audio-level observer; 0 takes the defaults maxEntries 1, threshold -80, interval 1000 ms.
// 70017; PD_ERROR_RESOURCE_NOT_FOUND unknown or closed router, or closed while its creation waited;
// the worker's failures.
[[nodiscard]] zvrc rct_observer_al_create(int32_t router_id, int32_t max_entries, int32_t threshold,
                                          int32_t interval, int32_t *out_id);
// Active-speaker observer; interval 0: 300 ms. As above.
[[nodiscard]] zvrc rct_observer_as_create(int32_t router_id, int32_t interval, int32_t *out_id);
// "rtpObserver.close", waited for; on success WRC_EVT_OBSERVER_CLOSED. The observer leaves the
// registry whatever the worker answered. PD_ERROR_RESOURCE_NOT_FOUND unknown id; the request's
// result.
[[nodiscard]] zvrc rct_observer_close(int32_t observer_id);
// "rtpObserver.addProducer" / "removeProducer" with {"producerId"} in the data. 70004 unknown
// producer (nothing sent); PD_ERROR_RESOURCE_NOT_FOUND unknown observer.
[[nodiscard]] zvrc rct_observer_producer_add(int32_t observer_id, int32_t producer_id);
[[nodiscard]] zvrc rct_observer_producer_remove(int32_t observer_id, int32_t producer_id);
// "rtpObserver.pause" / "resume", waited for; WRC_EVT_OBSERVER_PAUSED / _RESUMED only when the
// state changed. PD_ERROR_RESOURCE_NOT_FOUND.
[[nodiscard]] zvrc rct_observer_pause(int32_t observer_id);
[[nodiscard]] zvrc rct_observer_resume(int32_t observer_id);

// Registry steps (lock held): unlinks from the router and drops its reference; the router's
// cascade closing every observer on it.
void rct_observer_dispose_lk(rct_resource *r);
void rct_observer_close_all_lk(rct_router *router);
