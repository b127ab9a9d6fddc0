// Data consumers: a data producer's messages forwarded to a transport, over SCTP with its own
// stream id, or through a direct transport. Closing, stats and dumps are those of
// rct_consumer.h, which accept data consumers.
// Threads: any; creation waits for the worker without the registry lock.
#pragma once

#include <cstdint>

#include "media/rct/rct.h"

struct KUL_NODE;
struct rct_producer_data;
struct rct_transport;

// A data consumer (RCT_TYPE_CONSUMER_DATA); begins like rct_consumer. It sits in its
// transport's consumer list too, so that closing the transport closes it.
struct rct_consumer_data {
  rct_resource hdr;              // internal: the transport's with "dataProducerId", "dataConsumerId"
  rct_producer_data *producer;   // parent; one reference held
  rct_resource *next_of_producer;
  rct_transport *transport;      // one reference held
  rct_resource *next_of_transport;
  int32_t type;                  // rct_producer_data_type
  KUL_NODE *sctp_stream_parameters;  // from the worker's reply, or null
  const char *label;
  const char *protocol;
};

// Creates a data consumer of the data producer on the transport and stores its id. ordered:
// 0 keep the producer's, positive true, negative false; max_packet_life_time and
// max_retransmits are set when positive. 70017; PD_ERROR_RESOURCE_NOT_FOUND unknown or closed data
// producer or transport, or closed while its creation waited; 171009 an SCTP data consumer of a
// data producer without stream parameters; PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED; the worker's
// failures.
[[nodiscard]] zvrc rct_consumer_data_create(int32_t transport_id, int32_t data_producer_id, int32_t ordered,
                                            int32_t max_packet_life_time, int32_t max_retransmits,
                                            int32_t *out_id);
