// Data producers: a stream of messages a party sends over SCTP, or the server itself through
// a direct transport. Creation in the worker that hosts the transport, closing, and the
// message send (direct transports only: the worker takes "dataProducer.send" nowhere else).
// Threads: any; creation and closing wait for the worker without the registry lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/rct/rct.h"

struct KUL_NODE;
struct rct_transport;

// The longest label and protocol accepted from a browser.
#define RCT_DATA_TEXT_MAX 1024

// What a data producer is made from, in its own pool (first chunk 255 bytes).
struct rct_producer_data_spec {
  zvpool *pool;
  KUL_NODE *sctp_stream_parameters;  // or null
  const char *label;                 // or null
  const char *protocol;              // or null
  char uuid[37];                     // "" for a random one
};

enum rct_producer_data_type : int32_t { RCT_DATA_SCTP = 0, RCT_DATA_DIRECT = 1 };

// A data producer (RCT_TYPE_PRODUCER_DATA); begins like rct_producer.
struct rct_producer_data {
  rct_resource hdr;          // internal: the transport's with "dataProducerId"
  rct_transport *transport;  // parent; one reference held
  rct_resource *next;        // in the transport's producer list
  rct_resource *consumers;   // its data consumers, newest first
  int32_t type;              // rct_producer_data_type
  KUL_NODE *sctp_stream_parameters;  // from the worker's reply, or null
  const char *label;
  const char *protocol;
};

// A spec from browser texts: sctpStreamParameters JSON (an object with an integer "streamId"
// 0..65535 and, when given, boolean "ordered" and integer "maxPacketLifeTime",
// "maxRetransmits"), label and protocol (valid UTF-8, at most RCT_DATA_TEXT_MAX bytes). Each
// may be null. 171007 bad stream parameters; 170015 bad texts; the parser's codes; 70013.
[[nodiscard]] zvrc rct_producer_data_spec_create(const char *sctp_json, const char *label, const char *protocol,
                                                 rct_producer_data_spec **out);
void rct_producer_data_spec_destroy(rct_producer_data_spec *spec);

// Creates the data producer and stores its id; spec is taken (also on failure). 70017 (also a
// uuid that is not a uuid); PD_ERROR_RESOURCE_NOT_FOUND unknown or closed transport, or closed
// while its creation waited; PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED a reply without document; the
// worker's failures.
[[nodiscard]] zvrc rct_producer_data_create(int32_t transport_id, rct_producer_data_spec *spec, int32_t *out_id);
// "dataProducer.close", waited for; WRC_EVT_PRODUCER_CLOSED only on success.
[[nodiscard]] zvrc rct_producer_data_close(int32_t data_producer_id);
// One message (borrowed; copied when queued), not waited for. ppid 0 chooses: 51 text, 53
// binary, 56 / 57 for empty text / binary (sent as one byte). PD_ERROR_RESOURCE_NOT_FOUND; 171010 a
// data producer that is not on a direct transport.
[[nodiscard]] zvrc rct_producer_data_send(int32_t data_producer_id, const void *payload, size_t len, bool binary,
                                          uint32_t ppid);
