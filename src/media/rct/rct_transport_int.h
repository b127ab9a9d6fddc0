// Shared by the transport sources: the creation steps every kind runs, and the request data
// of each kind's connect.
#pragma once

#include "media/rct/rct_transport.h"

struct KUL;

// Registers t (allocated, not registered, its pool its own) on the router, sends method with
// data (taken) to the router's worker and waits, stores the reply, and ends the creation.
// t and data are consumed whatever happens.
[[nodiscard]] zvrc rct_transport_create_common(rct_transport *t, int32_t router_id, int32_t method, KUL *data,
                                               int32_t *out_id);

// The "transport.connect" data of a WebRTC / plain connect request (a new document).
[[nodiscard]] zvrc rct_transport_webrtc_connect_data(const rct_transport_connect_spec *spec, KUL **out);
[[nodiscard]] zvrc rct_transport_plain_connect_data(const rct_transport_connect_spec *spec, KUL **out);
