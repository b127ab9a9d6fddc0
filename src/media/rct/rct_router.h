// Routers: one room's media inside one worker. Their RTP capabilities are derived from
// [worker] router_options and the supported capabilities; creation picks (or starts) a worker;
// closing cascades to the router's transports. Also the glue between the registry and worker
// control: acquiring a worker, worker-level requests, and closing a worker's routers when it
// exits. Threads: any; creation and closing wait for the worker without the registry lock.
#pragma once

#include <cstdint>

#include "media/rct/rct.h"

struct KUL;
struct KUL_NODE;
struct rct_transport;

struct rct_router {
  rct_resource hdr;            // internal {"routerId"}
  int32_t worker_id;           // the hosting worker
  rct_transport *transports;   // newest first, linked through rct_transport::next
  KUL_NODE *rtp_capabilities;  // {"codecs", "headerExtensions"} in the router's pool
  bool closing;
  rct_resource *observers;     // audio-level and active-speaker observers, newest first
};

// Creates a router with the given 36-character uuid (null: random) on the given worker (0:
// rct_worker_acquire's choice) and stores its id. 70017; 171001 out of dynamic payload types;
// 171009 a payload type given twice; the node-tree errors of bad router options; 70000 no
// worker; the worker's failures (the router is then gone); PD_ERROR_RESOURCE_NOT_FOUND when it was
// closed while its creation waited.
[[nodiscard]] zvrc rct_router_create(const char *uuid, int32_t worker_id, int32_t *out_id);
// "router.close" to the worker, then WRC_EVT_ROUTER_CLOSED whatever its result (the layer's
// handler closes it here). PD_ERROR_RESOURCE_NOT_FOUND unknown router (nothing sent); the request's
// result.
[[nodiscard]] zvrc rct_router_close(int32_t router_id);
// The registry's cascade: closes the router's transports. Lock held.
void rct_router_close_lk(rct_router *router);
// "router.dump"; the reply (kul_destroy) in *out_reply.
[[nodiscard]] zvrc rct_router_dump(int32_t router_id, KUL **out_reply);
// A heap copy of the router's RTP capabilities (kul_destroy). PD_ERROR_RESOURCE_NOT_FOUND unknown
// router.
[[nodiscard]] zvrc rct_router_rtp_capabilities_get(int32_t router_id, KUL **out);

// Derives router capabilities from router options ({"codecs": [...]}) and the supported
// capabilities into pool: supported codecs merged with each matching entry, payload types as
// preferred or from 100..127, 96..99, an RTX codec after each video codec, and every
// supported header extension. Entries without a supported codec are skipped. 171001, 171009
// (logged) for a payload type used twice, 86009 without "codecs".
[[nodiscard]] zvrc rct_router_rtp_capabilities_build(const KUL_NODE *options, const KUL_NODE *supported,
                                                     zvpool *pool, KUL_NODE **out);
// The configuration's check of router options text: an object whose "codecs" is an array of
// objects from which capabilities can be derived. Logs the reason at ERROR; 171009, 171001 or
// the parser's code.
[[nodiscard]] zvrc rct_router_options_check(const char *json);
// The built-in router options (JSON text), used when none are configured.
const char *rct_router_options_default();

// --- Worker glue -------------------------------------------------------------------------------

[[nodiscard]] zvrc rct_worker_acquire(int32_t *out_worker_id);
// "worker.dump" to that worker; the reply (kul_destroy) in *out_reply.
[[nodiscard]] zvrc rct_worker_command(int32_t worker_id, KUL **out_reply);
[[nodiscard]] zvrc rct_worker_shutdown(int32_t worker_id);
// Subscribe / unsubscribe the handler that turns a worker's exit into WRC_EVT_ROUTER_CLOSED
// for each of its routers (all routers for worker id -1).
[[nodiscard]] zvrc rct_worker_init();
void rct_worker_dispose();
