// Transports between a router and one party: WebRTC (browsers), plain RTP (local exports)
// and direct (fed by the server). Option records they are made from, creation on the router's
// worker, connecting (DTLS parameters, or a plain remote address with optional SRTP), ICE
// restart, RTCP on direct transports, transport-level requests, the MIDs and SCTP stream ids
// of what is produced and consumed on them, and the close cascade.
// Threads: any; creation and connecting wait for the worker without the registry lock; the
// counters and slots change only under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/rct/rct.h"

struct KUL;
struct KUL_NODE;
struct rct_router;

// WebRTC option flags; 0 stands for UDP | PREFER_UDP | TCP | DATA_CHANNEL.
#define RCT_TRANSPORT_UDP 0x1u
#define RCT_TRANSPORT_PREFER_UDP 0x2u
#define RCT_TRANSPORT_TCP 0x4u
#define RCT_TRANSPORT_PREFER_TCP 0x8u
#define RCT_TRANSPORT_SCTP 0x10u
#define RCT_TRANSPORT_DATA_CHANNEL 0x20u
#define RCT_TRANSPORT_FLAGS_DEFAULT 0x27u

// The most SCTP streams a worker may report.
#define RCT_TRANSPORT_SCTP_STREAMS_MAX 4096
// Where MIDs start over.
#define RCT_TRANSPORT_MID_MAX 100000000

struct rct_transport_listen_ip {
  const char *ip;
  const char *announced_ip;  // or null
  rct_transport_listen_ip *next;
};

// In their own pool, which becomes the transport's: creation consumes them.
struct rct_transport_webrtc_opts {
  zvpool *pool;
  rct_transport_listen_ip *listen;  // newest first
  uint32_t flags;                   // RCT_TRANSPORT_*; 0: the default
  int32_t initial_available_outgoing_bitrate;  // 0: 600000
  int32_t max_sctp_message_size;               // 0: 262144
  int32_t sctp_os;                             // 0: 1024
  int32_t sctp_mis;                            // 0: 1024
};

struct rct_transport_plain_opts {
  zvpool *pool;
  const char *listen_ip;
  const char *announced_ip;  // or null
  bool no_rtcp_mux;
  bool comedia;
  bool enable_sctp;
  bool enable_srtp;
  int32_t srtp_crypto_suite;  // 1 "AES_CM_128_HMAC_SHA1_32", else "AES_CM_128_HMAC_SHA1_80"
  int32_t max_sctp_message_size;  // 0: 262144
  int32_t sctp_os;                // 0: 1024
  int32_t sctp_mis;               // 0: 1024
};

struct rct_transport_fingerprint {
  int32_t algorithm;  // rct_dtls_fingerprint_algorithm_parse
  const char *value;
  rct_transport_fingerprint *next;
};

// In its own pool, consumed by rct_transport_connect.
struct rct_transport_connect_spec {
  zvpool *pool;
  uint32_t type;  // RCT_TYPE_TRANSPORT_WEBRTC or RCT_TYPE_TRANSPORT_PLAIN
  // WebRTC
  const char *dtls_role;  // or null
  rct_transport_fingerprint *fingerprints;
  // Plain
  const char *remote_ip;  // or null
  const char *srtp_key;   // Base64, or null
  int32_t port;           // 0: none
  int32_t rtcp_port;      // 0: none
  int32_t srtp_crypto_suite;  // 0 "AES_CM_128_HMAC_SHA1_80", 1 "AES_CM_128_HMAC_SHA1_32"
};

struct rct_transport {
  rct_resource hdr;        // internal {"routerId", "transportId"}
  rct_router *router;      // parent; the transport holds a reference on it
  rct_transport *next;     // in the router's list
  KUL_NODE *data;          // the worker's reply to the creation (its "data" goes to clients)
  zvpool *data_pool;       // holds data; replaced with it
  int32_t sctp_streams;    // "MIS" as reported
  int32_t sctp_next;       // where the next stream id search starts
  int32_t mid_next;
  uint8_t *sctp_slots;     // one per stream, 1 when taken
  int32_t max_message_size;  // direct transports
  rct_resource *producers;   // producers and data producers on it, newest first
  rct_resource *consumers;   // consumers and data consumers on it, newest first
  const char *producers_cname;  // the RTCP CNAME its producers share, in its pool; null until set
  bool close_sent;  // "transport.close" went (or goes) to the worker: it is never sent twice
  // A WebRTC transport's connect that the worker took: a digest of the peer's fingerprints
  // (0 before), so that the peer's repeat of it, sent when its wait ran out, is not refused.
  uint64_t connected_with;
};

// --- Options -----------------------------------------------------------------------------------

// New WebRTC options (pool of 512-byte blocks), with a listen address when listen_ip is given.
// 70013; the codes of rct_transport_webrtc_opts_listen_ip_set.
[[nodiscard]] zvrc rct_transport_webrtc_opts_create(uint32_t flags, const char *listen_ip, const char *announced_ip,
                                                    rct_transport_webrtc_opts **out);
[[nodiscard]] zvrc rct_transport_webrtc_opts_create_flags(uint32_t flags, rct_transport_webrtc_opts **out);
// Puts {ip, announced} (copied) at the head of the list unless the same listen and announced
// address (announced: the listen one when null) is listed already; "auto" is the detected
// address and adds nothing (logged, 0) without one. 70017 without ip or options.
[[nodiscard]] zvrc rct_transport_webrtc_opts_listen_ip_set(rct_transport_webrtc_opts *opts, const char *ip,
                                                           const char *announced_ip);
// Frees options that were not handed to a creation. Null is ignored.
void rct_transport_webrtc_opts_destroy(rct_transport_webrtc_opts *opts);
// New plain options; 70017 (logged) without listen_ip; 70013.
[[nodiscard]] zvrc rct_transport_plain_options_create(const char *listen_ip, const char *announced_ip,
                                                      rct_transport_plain_opts **out);
void rct_transport_plain_opts_destroy(rct_transport_plain_opts *opts);

// --- Creation ------------------------------------------------------------------------------------
// Each consumes its options, on success or failure, and stores the new id. 70017;
// PD_ERROR_RESOURCE_NOT_FOUND unknown router; PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED a reply
// without document or over 4096 SCTP streams; the worker's failures; PD_ERROR_RESOURCE_NOT_FOUND
// also when the transport was closed while its creation waited.

[[nodiscard]] zvrc rct_transport_webrtc_create(rct_transport_webrtc_opts *opts, int32_t router_id, int32_t *out_id);
[[nodiscard]] zvrc rct_transport_plain_create(rct_transport_plain_opts *opts, int32_t router_id, int32_t *out_id);
// max_message_size 0: 262144.
[[nodiscard]] zvrc rct_transport_direct_create(int32_t router_id, int32_t max_message_size, int32_t *out_id);

// --- Connecting ------------------------------------------------------------------------------------

// A WebRTC connect request from a "dtlsParameters" node: 70012 (logged) without
// "fingerprints"; WRC_ERROR_INVALID_DATA_RECEIVED (logged) for fingerprints that are not a list
// of at most 8 objects with a known "algorithm" and an ASCII "value" of at most 256 bytes, or a
// "role" that is not ASCII of at most 16 bytes (the worker judges its word); 70013.
[[nodiscard]] zvrc rct_transport_dtls_parameters_parse(const KUL_NODE *dtls, rct_transport_connect_spec **out);
// An empty plain connect request (texts copied); the caller sets type 4, ports and suite.
[[nodiscard]] zvrc rct_transport_plain_connect_spec_create(const char *remote_ip, const char *srtp_key,
                                                           rct_transport_connect_spec **out);
void rct_transport_connect_spec_destroy(rct_transport_connect_spec *spec);
// "transport.connect" for the kind its parameter record names, which must be the transport's (70017 logged);
// a plain transport's stored "tuple" and "srtpParameters" are updated from the reply. Frees
// spec. PD_ERROR_RESOURCE_NOT_FOUND unknown transport; PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED a
// plain reply without document.
[[nodiscard]] zvrc rct_transport_connect(int32_t transport_id, rct_transport_connect_spec *spec);

// --- Requests ------------------------------------------------------------------------------------

// "transport.restartIce" (WebRTC only): the worker's new "iceParameters" become the stored
// ones, and the reply (kul_destroy) goes to *out_reply (may be null).
// PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED for a reply without them.
[[nodiscard]] zvrc rct_transport_webrtc_restart_ice(int32_t transport_id, KUL **out_reply);
// RTCP bytes (borrowed) to a direct transport without waiting. PD_ERROR_RESOURCE_NOT_FOUND; 171010
// other kinds.
[[nodiscard]] zvrc rct_transport_direct_send_rtcp(int32_t transport_id, const void *bytes, size_t len);
// "transport.close", then WRC_EVT_TRANSPORT_CLOSED whatever its result; once per transport
// (the member's clean-up and a DTLS close may both ask): a transport closed or being closed
// already gives 0 and sends nothing. PD_ERROR_RESOURCE_NOT_FOUND unknown transport.
[[nodiscard]] zvrc rct_transport_close(int32_t transport_id);
[[nodiscard]] zvrc rct_transport_close_async(int32_t transport_id);
[[nodiscard]] zvrc rct_transport_dump(int32_t transport_id, KUL **out_reply);
[[nodiscard]] zvrc rct_transport_get_stats(int32_t transport_id, KUL **out_reply);
// {"bitrate": n}; WRC_EVT_TRANSPORT_UPDATED on success.
[[nodiscard]] zvrc rct_transport_set_max_incoming_bitrate(int32_t transport_id, int32_t bitrate);
// Bit 1 "probation", bit 2 "bwe".
[[nodiscard]] zvrc rct_transport_enable_trace_event(int32_t transport_id, uint32_t bits);
// A heap copy (kul_destroy) of the "data" member of the worker's creation reply.
// PD_ERROR_RESOURCE_NOT_FOUND.
[[nodiscard]] zvrc rct_transport_data_get(int32_t transport_id, KUL **out);

// --- Under the registry lock -------------------------------------------------------------------

// 0, 1, 2, ... starting over after RCT_TRANSPORT_MID_MAX (logged).
int32_t rct_transport_mid_next(rct_transport *t);
// The next free SCTP stream id from the search position, wrapping; 0 without streams; -1
// when all are taken.
int32_t rct_transport_sctp_stream_id_next(rct_transport *t);
// The registry's cascade and disposal steps.
void rct_transport_close_lk(rct_transport *t);
void rct_transport_dispose_lk(rct_transport *t);

// Stores the worker's creation reply as the transport's data (lock not held); the SCTP stream
// count from "data"/"sctpParameters"/"MIS". PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED above 4096
// streams. Null reply: 0.
[[nodiscard]] zvrc rct_transport_complete_registration(const KUL *reply, rct_transport *t);

// Subscribe / unsubscribe the handler that closes a transport whose DTLS state became "closed"
// or "failed".
[[nodiscard]] zvrc rct_transport_init();
void rct_transport_dispose();
