// Load gauges: samples {"t": seconds, "g": gauge id, "l": value} in the collection "gauges",
// stored only when a gauge's value changes, pushed to administrators over the signalling channel
// ({"event":"GAUGE","data":[t,g,l]}), re-stamped by the periodic pass so that the latest value
// always has a recent point, and served as JSON windows under the administrators' "/gauges".
// Threads: every write (store, re-stamp, reset) runs on the executor "pdstw", one at a time and
// in the order asked, so an older value is never stamped after a newer one; notifications run on
// "pdtp-"; windows on poller threads. Without pd_env's executor the writes run in the caller.
#pragma once

#include <cstdint>

#include "rv_wf.h"
#include "zvlog.h"

enum : int32_t {
  PD_GAUGE_ROOMS = 1,
  PD_GAUGE_MEMBERS = 2,
  PD_GAUGE_WORKERS = 4,
  PD_GAUGE_STREAMS = 8,
};

// Queues the value on "pdstw" (stored with the time it is taken there, and notified). 70013;
// the executor's code when it cannot queue.
[[nodiscard]] zvrc pd_gauge_set(int32_t gauge, int64_t value);
// Stores the sample unless the gauge's latest has the same value; with notify, queues the push
// to administrators on "pdtp-". Storage codes. Call on "pdstw" (or where no other writer runs).
[[nodiscard]] zvrc pd_gauge_store(int64_t time_ms, int32_t gauge, int64_t value, bool notify);
// Queues the re-stamp of gauges 1, 2, 4 and 8 at the current time on "pdstw" (errors there are
// logged). The executor's code when it cannot queue.
[[nodiscard]] zvrc pd_gauges_restamp();
// Stores 0 for each gauge whose latest value is not 0 (waiting for "pdstw"), then adds "/12h",
// "/24h", "/week" and "/month" (GET) under parent. The first storage error is returned and no
// route is added.
[[nodiscard]] zvrc pd_gauges_routes_init(rv_wf_route *parent);

// Window handlers: every sample newer than now - W, the first one at or before it, and per
// gauge met a point at the current time, as a JSON array of [t, g, l].
int pd_gauges_12h_handler(rv_wf_req *req, void *user_data);
int pd_gauges_24h_handler(rv_wf_req *req, void *user_data);
int pd_gauges_week_handler(rv_wf_req *req, void *user_data);
int pd_gauges_month_handler(rv_wf_req *req, void *user_data);
