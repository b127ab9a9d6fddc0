// Shared by the rct module's own files: the registry's state and the layout rule that every
// child resource's first field after the header is its parent (a router's is its worker id).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <mutex>

#include "media/rct/rct.h"
#include "zvhmap.h"

struct rct_state {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t gone = PTHREAD_COND_INITIALIZER;  // a resource left the uuid map (with mtx)
  std::atomic<pthread_t> owner{0};  // the thread holding mtx, 0 when none (assertions only)
  bool ready;
  zvhmap *by_id;    // id -> resource (owns nothing)
  zvhmap *by_uuid;  // resource->uuid -> resource (owns nothing)
  int32_t last_id;
  int32_t counts[RCT_TYPE_COUNT];  // registered resources per type bit
  // Gauges of rooms, members and streams: values taken from the counters under mtx, reported
  // after it is released. gauge_mtx only orders the reports (never taken with mtx held).
  std::atomic<int64_t> gauge_now[3];
  std::atomic<bool> gauge_dirty;
  std::mutex gauge_mtx;
  int64_t gauge_sent[3];  // under gauge_mtx
  uint32_t handler_id;
  zvpool *pool;             // 512-byte chunks
  KUL_NODE *supported;      // the supported RTP capabilities
};

extern rct_state g_rct;

// A transport, producer, consumer or observer: the header, then its parent.
struct rct_child {
  rct_resource hdr;
  rct_resource *parent;
};

// The index of a single type bit (0 for bit 1), -1 for anything else.
int rct_type_index(uint32_t type);

// The worker's side of a creation: what to ask and how to read the answer.
struct rct_creation_req {
  rct_resource *parent;  // the lookup's reference on it is dropped once r is registered
  int32_t worker;        // the worker's pid
  int32_t method;        // the creating request
  KUL *data;             // the request's "data"; taken (null: none)
  // Reads the reply (never null) into ctx; takes the lock itself where it writes. Its
  // failure fails the creation. Null: the reply is neither required nor read.
  zvrc (*on_reply)(const KUL *reply, void *ctx);
  void *ctx;
  int32_t event_code;    // for rct_resource_creation_end
  int32_t close_method;
  // Set: the request is not waited for. done gets r's id and the creation's result once the
  // reply (or the failure) came, on the thread that completed it (a worker channel's reader,
  // or the caller's when the send fails at once). It must not wait for a worker.
  void (*done)(int32_t id, zvrc rc, void *done_ctx) = nullptr;
  void *done_ctx = nullptr;
};

// Finishes a creation begun under the lock with 1000 creator references on r, its internal set
// and rc the result of building it so far: registers r with a new id, drops the parent's
// lookup reference, releases the lock, sends req->method with a copy of r's internal and
// waits, then ends with rct_resource_creation_end. A failure before the send disposes of r
// and returns without a creation end; PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED for a missing reply
// when on_reply is set.
// With req->done the reply is not waited for: 0 and the id once the request is on its way,
// done following exactly once (never after a failure returned here).
[[nodiscard]] zvrc rct_resource_creation_request_lk(rct_resource *r, zvrc rc, const rct_creation_req *req,
                                                    int32_t *out_id);

// Sends payload (len bytes, borrowed: copied when queued) to the worker as notification name
// of resource id, without waiting, when id names a resource in type_mask for which direct_lk
// (called under the lock) holds. data (null: an empty object) is taken, also on failure.
// PD_ERROR_RESOURCE_NOT_FOUND, RCT_ERROR_REQUIRED_DIRECT_TRANSPORT, 70013 when no message
// could be made; the channel's send failures.
[[nodiscard]] zvrc rct_direct_send(int32_t id, uint32_t type_mask, bool (*direct_lk)(const rct_resource *r),
                                   int32_t name, KUL *data, const void *payload, size_t len);
