// Producer export for recording: one producer's RTP sent unencrypted by the media worker to a
// UDP port on 127.0.0.1, through a plain transport and a single-codec consumer made for it,
// with the SDP text that describes the stream to a local receiver. The export is a registry
// resource (RCT_TYPE_PRODUCER_EX); its owner passes hooks for ready, pause, resume and close
// and keeps its processes to itself. A producer has at most one export.
// States: creating -> registered -> closed (by rct_producer_export_close, its producer's close,
// a second export of the producer, or a pause with close-on-pause) -> disposed.
// Threads: creation on the caller's thread, waiting on the worker without the registry lock;
// the event handler on "wrc_stw"; the on-close hook and the transport's close on "pdtp-".
// Hooks are never called with the registry lock held.
#pragma once

#include <cstdint>

#include "media/rct/rct.h"

struct KUL_NODE;
struct rct_consumer;
struct rct_producer;
struct rct_producer_ex;
struct rct_transport;

// Copied into the export. Every function may be null.
struct rct_producer_export_hooks {
  // Once, on the creating thread, right after registration; non-zero undoes the export and
  // becomes the export's result. Without it the export's consumer is resumed at once.
  zvrc (*on_exported)(rct_producer_ex *ex);
  void (*on_pause)(rct_producer_ex *ex);   // its consumer paused (without close_on_pause)
  void (*on_resume)(rct_producer_ex *ex);  // its consumer resumed
  void (*on_close)(rct_producer_ex *ex);   // once, on "pdtp-", after the close
  void *user_data;
  bool close_on_pause;  // a pause of its consumer closes the export instead of on_pause
};

// The export record, zero-filled in its own pool. Fields change under the registry lock;
// codec and sdp are fixed once registered.
struct rct_producer_ex {
  rct_resource hdr;
  rct_producer_export_hooks hooks;
  rct_producer *producer;    // one reference held; producer->export_rec points back
  rct_transport *transport;  // the plain transport on 127.0.0.1; one reference held
  rct_consumer *consumer;    // one reference held; consumer->export_rec points back
  KUL_NODE *codec;           // the consumer's one codec, in hdr.pool
  char *sdp;                 // in hdr.pool
  uint16_t port;             // where the worker sends RTP (port + 1 was free too)
  int32_t kind;              // RCT_KIND_* of the producer
};

// The SDP of a stream of kind (RCT_KIND_*) with codec (its "payloadType", "mimeType",
// "clockRate", and for audio "channels", default 2) sent to 127.0.0.1:port; CR LF after every
// line; in pool. For H.264 an "a=fmtp" line carries the codec's integer and text "parameters"
// (a member that is not one plain token is left out, WARN). 70019 (logged) for a codec
// without those members in their types.
[[nodiscard]] zvrc rct_producer_export_sdp(int32_t kind, const KUL_NODE *codec, uint16_t port, zvpool *pool,
                                           char **out);

// Exports the producer with hooks (copied) and stores the new export's id; its codec is the
// producer's first of its own kind (an audio codec for an audio producer), never RTX. An
// export the producer has already is closed first. PD_ERROR_RESOURCE_NOT_FOUND unknown or
// closed producer or transport, or the export closed while it was built; 70000 no free port
// pair on 127.0.0.1; 171005 only RTX codecs; 70019 a codec the SDP cannot describe; the hook's
// result; the worker's failures.
// What was made for a failed export (transport, consumer) is closed.
[[nodiscard]] zvrc rct_producer_export(int32_t producer_id, const rct_producer_export_hooks *hooks,
                                       int32_t *out_export_id);
// The local port pairs of exports. A pair is held from its pick until its export is disposed
// and then kept back for RCT_EXPORT_PORT_QUARANTINE_MS (its transport may still be sending
// while it closes): no two exports ever share a port, nor does a new one get a port that an
// old one's stream still reaches (a recorder would write another member's packets into its
// file). rct_export_port_pick: a free pair (port and port + 1 on 127.0.0.1) that overlaps no
// held or kept one, 0 when none was found; rct_export_port_release starts its quarantine.
// Pairs come from the range set by rct_export_port_range_set (lowest..highest, both in it),
// from a random place in it: a range outside the kernel's ports for binds to port 0 is handed
// to no other socket between the pick and the recorder's bind. Without a range (0 0): any
// free pair the kernel hands out.
#define RCT_EXPORT_PORT_QUARANTINE_MS 30000
void rct_export_port_range_set(int32_t lowest, int32_t highest);
[[nodiscard]] int32_t rct_export_port_pick();
void rct_export_port_release(int32_t port);
// Whether the pair at port overlaps a held or kept-back one now (for the tests).
bool rct_export_port_held(int32_t port);

// Closes the export through the registry (cascade and on-close hook). Unknown ids are ignored.
void rct_producer_export_close(int32_t export_id);
// Pause / resume the export's consumer; 0 when the export or its consumer is gone.
[[nodiscard]] zvrc rct_export_consumer_pause(int32_t export_id);
[[nodiscard]] zvrc rct_export_consumer_resume(int32_t export_id);

// Subscribe / unsubscribe the export's event handler (its consumers' pause and resume).
[[nodiscard]] zvrc rct_producer_export_init();
void rct_producer_export_dispose();
