// Consumers: one producer's stream forwarded to a receiving transport in the form the
// receiver's RTP capabilities allow. Checks the capabilities, decides whether a producer can
// be consumed, builds the consumer's RTP parameters from the producer's consumable ones,
// creates it in the worker, then pauses and resumes it, sets priority and preferred layers,
// asks for key frames, and follows its score and layers from the worker's events.
// Threads: creation and requests on the callers' threads, without the registry lock while
// waiting; the event handler on "wrc_stw". Flags change under the lock.
#pragma once

#include <cstdint>

#include "media/rct/rct.h"

struct KUL;
struct KUL_NODE;
struct rct_producer;
struct rct_transport;

// Preferred layers packed in 64 bits: spatial in the low half, temporal in the high half;
// -1 means none.
#define RCT_LAYERS(spatial, temporal) \
  ((uint64_t)(uint32_t)(int32_t)(spatial) | ((uint64_t)(uint32_t)(int32_t)(temporal) << 32))
#define RCT_LAYERS_NONE RCT_LAYERS(-1, -1)
inline int32_t rct_layers_spatial(uint64_t l) { return (int32_t)(uint32_t)(l & 0xffffffffu); }
inline int32_t rct_layers_temporal(uint64_t l) { return (int32_t)(uint32_t)(l >> 32); }

// The priorities the worker takes (8 bits, 0 refused).
#define RCT_CONSUMER_PRIORITY_MIN 1
#define RCT_CONSUMER_PRIORITY_MAX 255

// A consumer (RCT_TYPE_CONSUMER), zero-filled in its own pool. Fields change under the lock.
struct rct_consumer {
  rct_resource hdr;                  // internal: the transport's with "producerId", "consumerId"
  rct_producer *producer;            // parent; one reference held
  rct_resource *next_of_producer;
  rct_transport *transport;          // the receiving transport; one reference held
  rct_resource *next_of_transport;
  KUL_NODE *capabilities;            // the receiver's, checked
  KUL_NODE *rtp_parameters;          // as sent to the worker
  KUL *producer_scores;              // array from the worker, or null (owned)
  int32_t preferred_spatial, preferred_temporal;  // -1 none
  int32_t current_spatial, current_temporal;      // -1 until reported
  int32_t score, producer_score;
  uint32_t priority;                 // 1 at creation
  bool paused;                       // by its own request
  bool resume_with_producer;         // set by the recording export
  rct_resource *export_rec;          // the export that owns it, or null
};

// Checks and normalises receiver capabilities in place (pool: the tree's). 171002 logged with
// the rule that failed; 170015 over the size limits.
[[nodiscard]] zvrc rct_rtp_capabilities_validate(KUL_NODE *caps, zvpool *pool);
[[nodiscard]] zvrc rct_rtp_codec_capability_validate(KUL_NODE *codec, zvpool *pool);

// Whether a producer's stream can be consumed with the capabilities (text, or a tree that is
// cloned). Neither: 0 and false. PD_ERROR_RESOURCE_NOT_FOUND unknown producer; 171002.
[[nodiscard]] zvrc _rct_producer_can_consume(int32_t producer_id, const char *text, const KUL_NODE *tree,
                                             bool *out);
[[nodiscard]] zvrc rct_producer_can_consume_text(int32_t producer_id, const char *text, bool *out);
[[nodiscard]] zvrc rct_producer_can_consume_node(int32_t producer_id, const KUL_NODE *tree, bool *out);

// Creates a consumer of the producer on the transport and stores its id. layers: null or a
// RCT_LAYERS value. 70017; PD_ERROR_RESOURCE_NOT_FOUND unknown or closed producer or transport, or
// closed while its creation waited; 171002 no compatible codecs or bad capabilities; 171009 a
// producer that is not RCT_TYPE_PRODUCER; PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED a reply without
// document; the worker's failures.
[[nodiscard]] zvrc _rct_consumer_create(int32_t transport_id, int32_t producer_id, const char *text,
                                        const KUL_NODE *tree, bool paused, const uint64_t *layers,
                                        int32_t *out_id);
[[nodiscard]] zvrc rct_consumer_create_text(int32_t transport_id, int32_t producer_id, const char *caps,
                                            bool paused, const uint64_t *layers, int32_t *out_id);
[[nodiscard]] zvrc rct_consumer_create_node(int32_t transport_id, int32_t producer_id, const KUL_NODE *caps,
                                            bool paused, const uint64_t *layers, int32_t *out_id);

// The same without waiting for the worker: 0 and the new consumer's id once its request is
// sent, then done(id, result, ctx) exactly once when the reply came or the creation failed,
// on the thread that completed it (a worker channel's reader; the caller's own when the send
// failed at once); done must not wait for a worker. A failure returned here calls no done.
[[nodiscard]] zvrc rct_consumer_create_async(int32_t transport_id, int32_t producer_id, const KUL_NODE *caps,
                                             bool paused, void (*done)(int32_t id, zvrc rc, void *ctx),
                                             void *done_ctx, int32_t *out_id);

// "consumer.close" ("dataConsumer.close" for a data consumer), then WRC_EVT_CONSUMER_CLOSED
// whatever its result; the request's result.
[[nodiscard]] zvrc rct_consumer_close(int32_t consumer_id);
// The same for a consumer without waiting for the worker's answer.
[[nodiscard]] zvrc rct_consumer_close_async(int32_t consumer_id);
// Consumers and data consumers. Pause sets the flag, sends without waiting and posts
// WRC_EVT_CONSUMER_PAUSE after a successful send; resume clears it and posts
// WRC_EVT_CONSUMER_RESUME when the send succeeded and the producer is there and not paused.
[[nodiscard]] zvrc rct_consumer_pause(int32_t consumer_id);
// Whether the consumer is closed or going: its producer, or a transport of either, closed or
// its close sent (the worker then closes the consumer itself). Pause and resume send nothing
// for it and answer PD_ERROR_RESOURCE_NOT_FOUND.
bool rct_consumer_going_lk(const rct_consumer *c);
[[nodiscard]] zvrc rct_consumer_resume(int32_t consumer_id);
// Paused itself, else its producer's flag. PD_ERROR_RESOURCE_NOT_FOUND (false) unknown id.
[[nodiscard]] zvrc rct_consumer_is_paused(int32_t consumer_id, bool *out);
// "consumer.setPreferredLayers", waited for; the answer's layers are stored. A spatial layer
// of -1 stands for the highest one the consumer has (the worker wants one for simulcast and
// SVC); a simple consumer then sends nothing. Temporal -1 is left out.
[[nodiscard]] zvrc rct_consumer_set_preferred_layers(int32_t consumer_id, uint64_t layers);
// "consumer.setPriority" with the priority brought into 1..255, waited for; the answer's
// "data"."priority" is stored (86002 when it has none).
[[nodiscard]] zvrc rct_consumer_set_priority(int32_t consumer_id, int64_t priority);
[[nodiscard]] zvrc rct_consumer_unset_priority(int32_t consumer_id);
// "consumer.requestKeyFrame", not waited for.
[[nodiscard]] zvrc rct_consumer_request_key_frame(int32_t consumer_id);
// By type: consumer.* or dataConsumer.*; the reply (kul_destroy). PD_ERROR_RESOURCE_NOT_FOUND other
// types.
[[nodiscard]] zvrc rct_consumer_get_stats(int32_t id, KUL **out_reply);
[[nodiscard]] zvrc rct_consumer_dump(int32_t id, KUL **out_reply);
// Bits 1 "rtp", 2 "keyframe", 4 "nack", 8 "pli", 16 "fir".
[[nodiscard]] zvrc rct_consumer_enable_trace_event(int32_t consumer_id, uint32_t bits);

// --- Under the registry lock -------------------------------------------------------------------

// The registry's dispose step of consumers and data consumers: unlinks from the producer's
// and the transport's lists, drops both references.
void rct_consumer_dispose_lk(rct_resource *r);
// The transport's cascade: closes every consumer and data consumer on it.
void rct_consumer_close_all_lk(rct_transport *t);

// Subscribe / unsubscribe the consumers' event handler (producer pause and resume, scores,
// layers).
[[nodiscard]] zvrc rct_consumer_init();
void rct_consumer_dispose();
