// Producers: one audio or video stream a party sends into a transport. Checks and normalises
// the RTP parameters a browser offers, creates the producer in the worker that hosts the
// transport, maps the browser's payload types and SSRCs onto the router's, derives the
// consumable parameters every consumer is built from, and pauses, resumes and closes it.
// Also the direct RTP send of producers on direct transports.
// Threads: any; creation and the waited requests block on the worker without the registry
// lock; the paused flag changes under it. Events go to the bus, never to the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/rct/rct.h"

struct KUL;
struct KUL_NODE;
struct rct_transport;

#define RCT_KIND_VIDEO 1
#define RCT_KIND_AUDIO 2

// "video" / "audio"; null for other kinds.
const char *rct_kind_text(int32_t kind);

// What a producer is made from. Its pool (first chunk 1024 bytes) holds the trees and, once
// created, the producer record itself.
struct rct_producer_spec {
  zvpool *pool;
  char uuid[37];             // becomes the producer's
  KUL_NODE *rtp_parameters;  // checked and normalised
  KUL_NODE *consumable;      // filled in by creation
  int32_t kind;              // RCT_KIND_*
  int32_t key_frame_request_delay;  // handed to the worker as it is
  bool paused;                      // the caller's: start paused
};

enum rct_producer_type : int32_t {
  RCT_PRODUCER_SIMPLE = 0,
  RCT_PRODUCER_SIMULCAST = 1,
  RCT_PRODUCER_SVC = 2,
};

// A producer (RCT_TYPE_PRODUCER). Fields change under the registry lock; spec's trees are
// read-only once the producer is registered.
struct rct_producer {
  rct_resource hdr;          // internal: the transport's with "producerId"
  rct_transport *transport;  // parent; one reference held
  rct_resource *next;        // in the transport's producer list (data producers share it)
  rct_resource *consumers;   // its consumers, newest first
  bool paused;
  bool close_sent;           // its close went to the worker: gone for its member's commands
  rct_producer_spec *spec;
  const char *type_text;     // "simple", "simulcast", "svc" as the worker answered
  int32_t type;              // rct_producer_type
  rct_resource *export_rec;  // its export for recording, or null
};

// --- RTP parameters --------------------------------------------------------------------------

// Checks and normalises RTP parameters (JSON text, or a tree that is cloned) of a kind into a
// new spec with a fresh uuid. 70017 bad kind or neither input; 171002 (logged with the rule
// that failed); 170015 over the size limits; the parser's codes.
[[nodiscard]] zvrc rct_rtp_parameters_validate(int32_t kind, const char *text, const KUL_NODE *tree,
                                               rct_producer_spec **out);
[[nodiscard]] zvrc rct_rtp_parameters_validate_text(int32_t kind, const char *text, rct_producer_spec **out);
[[nodiscard]] zvrc rct_rtp_parameters_validate_node(int32_t kind, const KUL_NODE *tree, rct_producer_spec **out);
// Frees a spec that was not handed to rct_producer_create. Null is ignored.
void rct_producer_spec_destroy(rct_producer_spec *spec);

// --- Producers -----------------------------------------------------------------------------

// Creates the producer on a transport and stores its id; spec is taken (also on failure).
// 70017; PD_ERROR_RESOURCE_NOT_FOUND unknown or closed transport, or closed while its creation
// waited; 171005 a codec the router lacks; 171006 an RTX codec without its media codec; 171002;
// PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED a reply without document; 70009 a reply "type" other
// than simple, simulcast, svc; the worker's failures.
[[nodiscard]] zvrc rct_producer_create(int32_t transport_id, rct_producer_spec *spec, int32_t *out_id);
// "producer.close" (any resource type), then WRC_EVT_PRODUCER_CLOSED whatever its result.
[[nodiscard]] zvrc rct_producer_close(int32_t producer_id);
// Whether the producer is gone for its member's commands: unknown, closed, or its close sent
// to the worker (the registry lets it go at the worker's close event).
bool rct_producer_closing(int32_t producer_id);
// "producer.pause" / "producer.resume", waited for; on success the flag and
// WRC_EVT_PRODUCER_PAUSE / WRC_EVT_PRODUCER_RESUME. PD_ERROR_RESOURCE_NOT_FOUND unknown producer.
[[nodiscard]] zvrc rct_producer_pause(int32_t producer_id);
[[nodiscard]] zvrc rct_producer_resume(int32_t producer_id);
// The same after a successful send, without waiting for the answer.
[[nodiscard]] zvrc rct_producer_pause_async(int32_t producer_id);
[[nodiscard]] zvrc rct_producer_resume_async(int32_t producer_id);
// "producer.dump"; the reply (kul_destroy).
[[nodiscard]] zvrc rct_producer_dump(int32_t producer_id, KUL **out_reply);
// "producer.getStats" or "dataProducer.getStats" by type. 70004 unknown id,
// PD_ERROR_RESOURCE_NOT_FOUND other types.
[[nodiscard]] zvrc rct_producer_get_stats(int32_t id, KUL **out_reply);
// Bits 1 "rtp", 2 "keyframe", 4 "nack", 8 "pli", 16 "fir".
[[nodiscard]] zvrc rct_producer_enable_trace_event(int32_t producer_id, uint32_t bits);
// A packet (borrowed; copied when queued) to a producer on a direct transport, not waited
// for. PD_ERROR_RESOURCE_NOT_FOUND; 171010 other transports.
[[nodiscard]] zvrc rct_producer_direct_send_rtp_packet(int32_t producer_id, const void *packet, size_t len);

// --- Under the registry lock -------------------------------------------------------------------

// The first capability codec (in the list starting at caps) that matches a consumable codec
// strictly, without rewriting; null when none. Matcher errors are logged and skipped.
KUL_NODE *rct_producer_can_consume_lk(KUL_NODE *codec, KUL_NODE *caps, zvpool *pool);
// The registry's close and dispose steps of producers and data producers: close closes the
// consumers (and a producer's export); dispose unlinks from the transport and drops its
// reference.
void rct_producer_close_lk(rct_resource *r);
void rct_producer_dispose_lk(rct_resource *r);
// The transport's cascade: closes every producer and data producer on it.
void rct_producer_close_all_lk(rct_transport *t);
