// The media resource registry: one plain mutex over both maps, every resource record and the
// id counter. A resource is created (1000 creator references) -> registered -> live (the
// registry's one reference plus temporary ones) -> closed (cascade run, registry reference
// dropped) -> disposed (no references: out of both maps, its pool destroyed).
// Closing here sends nothing: a resource's own close request posts its close event and the
// layer's event handler (on "wrc_stw") then closes it in the registry.
// Lock order: the registry lock before worker control's module mutex (load scores move
// under it); requests copy what they need under the lock and wait without it.
#include "media/rct/rct.h"

#include <cerrno>
#include <ctime>

#include <cstdlib>
#include <cstring>
#include <new>

#include "kul.h"
#include "kul_json.h"
#include "kul_ptr.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_producer_export.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "zvu.h"

// rct_init fills the maps and teardown sets them back to null, which the lookups take as an empty
// registry.
rct_state g_rct;

namespace {

const char *const k_unknown_type = "????????????????";

const char *event_name(uint32_t code) {
  switch (code) {
#define RCT_X(num, name) \
  case num:              \
    return #name;
    WRC_EVT_LIST(RCT_X)
#undef RCT_X
  }
  return nullptr;
}

// The gauges kept from the counters (data producers and consumers count toward none).
struct gauge_def {
  int32_t gauge;
  // Types summed into the gauge: with 3 producers and 4 consumers WRC_GAUGE_STREAMS is 7.
  uint32_t types;
};
const gauge_def k_gauges[] = {
    {WRC_GAUGE_ROOMS, RCT_TYPE_ROOM},
    {WRC_GAUGE_MEMBERS, RCT_TYPE_ROOM_MEMBER},
    {WRC_GAUGE_STREAMS, RCT_TYPE_PRODUCER | RCT_TYPE_CONSUMER},
};
// Both arrays are indexed with the same g, so a new gauge needs its slot in the state too.
static_assert(sizeof k_gauges / sizeof k_gauges[0] == sizeof g_rct.gauge_sent / sizeof g_rct.gauge_sent[0]);

// Gauge-relevant counts move with registration and disposal, never by walking the maps; a
// gauge's new value is taken here and reported once the lock is released (rct_unlock).
void count_move_lk(uint32_t type, int32_t delta) {
  int i = rct_type_index(type);
  if (i < 0) return;
  g_rct.counts[i] += delta;
  for (size_t g = 0; g < sizeof k_gauges / sizeof k_gauges[0]; ++g) {
    if (!(k_gauges[g].types & type)) continue;
    g_rct.gauge_now[g].store(rct_resource_count_lk(k_gauges[g].types));
    g_rct.gauge_dirty.store(true);
  }
}

// Lock not held. Whoever reports reads the newest values under gauge_mtx, so the last report
// queued always carries the last change, whichever thread made it.
void gauges_report() {
  // Cleared before the values are read: a later change sets it again and is reported by the unlock
  // that follows it.
  if (!g_rct.gauge_dirty.exchange(false)) return;
  std::lock_guard lk(g_rct.gauge_mtx);
  for (size_t g = 0; g < sizeof k_gauges / sizeof k_gauges[0]; ++g) {
    int64_t v = g_rct.gauge_now[g].load();
    if (v == g_rct.gauge_sent[g]) continue;
    auto set = wrc_config_get()->gauge_set;
    zvrc rc = set ? set(k_gauges[g].gauge, v) : 0;
    // After an error gauge_sent keeps its old value, so the gauge is tried again at the next
    // report. Without a gauge_set function the value counts as sent.
    if (rc)
      ZVL_ERROR(rc, "RCT gauge %d not set to %lld", (int)k_gauges[g].gauge, (long long)v);
    else
      g_rct.gauge_sent[g] = v;
  }
}

// Called from rct_resource_close_lk, once per resource. Routers and transports have their own
// functions; other types use the hook, if one is set.
void close_cascade_lk(rct_resource *r) {
  switch (r->type) {
    case RCT_TYPE_ROUTER:
      rct_router_close_lk((rct_router *)r);
      break;
    case RCT_TYPE_TRANSPORT_WEBRTC:
    case RCT_TYPE_TRANSPORT_PLAIN:
    case RCT_TYPE_TRANSPORT_DIRECT:
    case RCT_TYPE_TRANSPORT_PIPE:
      rct_transport_close_lk((rct_transport *)r);
      break;
    default:
      if (r->close_hook) r->close_hook(r);
  }
}

// Reached when the last reference is dropped. The type's own part runs first, while the resource
// is still whole. One that was never registered skips the map, load and count steps.
void dispose_lk(rct_resource *r) {
  switch (r->type) {
    case RCT_TYPE_TRANSPORT_WEBRTC:
    case RCT_TYPE_TRANSPORT_PLAIN:
    case RCT_TYPE_TRANSPORT_DIRECT:
    case RCT_TYPE_TRANSPORT_PIPE:
      rct_transport_dispose_lk((rct_transport *)r);
      break;
    default:
      if (r->dispose_hook) r->dispose_hook(r);
  }
  free(r->text);
  r->text = nullptr;
  if (r->registered && zvhmap_get(g_rct.by_id, (void *)(uintptr_t)(uint32_t)r->id) == r) {
    zvhmap_remove(g_rct.by_id, (void *)(uintptr_t)(uint32_t)r->id);
    // A newer resource that took over the uuid keeps its entry.
    if (zvhmap_get(g_rct.by_uuid, r->uuid) == r) {
      zvhmap_remove(g_rct.by_uuid, r->uuid);
      // Wakes rct_resource_wait_closing; its waiters look the uuid up again once this thread has
      // released the lock.
      pthread_cond_broadcast(&g_rct.gone);
    }
    // Uses the worker noted at registration, so the load goes back to the worker it was added to.
    if (r->worker_id) wrc_worker_load_adjust(r->worker_id, -1);
    count_move_lk(r->type, -1);
  }
  r->registered = false;
  kul_destroy(&r->internal);
  // r itself lies in this pool and must not be touched afterwards.
  zvpool_destroy(r->pool);
}

zvrc on_wrc_event(uint32_t code, int32_t resource_id, KUL *, void *) {
  if (code >= WRC_EVT_WING_FIRST) return 0;  // the wings' own events
  if (code == WRC_EVT_TRACE || code > WRC_EVT_LAST) {
    ZVL_WARN(0, "RCT Unknown event: %d resource_id: %u", (int)code, (uint32_t)resource_id);
    return 0;
  }
  if (code == WRC_EVT_PAYLOAD || code == WRC_EVT_SILENCE || code == WRC_EVT_VOLUMES) return 0;
  if (wrc_config_get()->log_verbose) {
    if (code == WRC_EVT_STARTED || code == WRC_EVT_SHUTDOWN)
      ZVL_INFO("RCT %s", event_name(code));
    else
      ZVL_INFO("RCT %s: %u", event_name(code), (uint32_t)resource_id);
  }
  switch (code) {
    case WRC_EVT_ROUTER_CLOSED:
    case WRC_EVT_TRANSPORT_CLOSED:
    case WRC_EVT_PRODUCER_CLOSED:
    case WRC_EVT_CONSUMER_CLOSED:
      // Takes the registry lock itself, so the handler must run without it. An id that is unknown
      // or already closed changes nothing.
      rct_resource_close(resource_id);
      break;
    default:
      break;
  }
  return 0;
}

// Under the lock: a delivery that began before the handlers were removed may still look up.
void teardown() {
  // The resolver is rct_resource_id_by_uuid, which looks into the maps destroyed below, so it is
  // withdrawn first. A lookup already under way finds them null after the unlock and answers 0.
  wrc_resource_id_resolver_set(nullptr);
  rct_lock();
  zvhmap_destroy(g_rct.by_id);
  zvhmap_destroy(g_rct.by_uuid);
  g_rct.by_id = g_rct.by_uuid = nullptr;
  rct_unlock();
  zvpool_destroy(g_rct.pool);
  g_rct.pool = nullptr;
  g_rct.supported = nullptr;
  g_rct.ready = false;
}

// What rct_init sets up after the registry, in order; undone in reverse.
enum init_step {
  // The values are the start order and also the case labels in rct_init and undo_steps; a new step
  // needs a case in both and a place before STEP_COUNT.
  STEP_WORKER,
  STEP_TRANSPORT,
  STEP_CONSUMER,
  STEP_PRODUCER_EXPORT,
  STEP_HANDLER,
  STEP_COUNT
};

// Undoes the first `done` steps, last first, then the registry.
void undo_steps(int done) {
  // done is lowered before the body and so names the step to undo: when step 2 fails,
  // undo_steps(2) undoes 1, then 0, and leaves the failed step alone.
  while (done-- > 0) {
    switch (done) {
      case STEP_HANDLER:
        (void)wrc_event_handler_remove(g_rct.handler_id);
        g_rct.handler_id = 0;
        break;
      case STEP_PRODUCER_EXPORT: rct_producer_export_dispose(); break;
      case STEP_CONSUMER: rct_consumer_dispose(); break;
      case STEP_TRANSPORT: rct_transport_dispose(); break;
      case STEP_WORKER: rct_worker_dispose(); break;
    }
  }
  teardown();
}

}  // namespace

int rct_type_index(uint32_t type) {
  // x & (x - 1) is 0 for a single bit: 0x8 gives index 3, while for 0x6 it is 4 and the result -1.
  // Masks are therefore not counted.
  if (!type || (type & (type - 1)) || type > RCT_TYPE_PRODUCER_EX) return -1;
  return __builtin_ctz(type);
}

const char *rct_ecode_explain(locale_t, uint32_t code) {
  switch (code) {
#define RCT_X(num, name, text) \
  case num:                    \
    return text;
    RCT_ERROR_LIST(RCT_X)
#undef RCT_X
  }
  return nullptr;
}

// --- Module ----------------------------------------------------------------------------------

zvrc rct_init() {
  if (g_rct.ready) return ZV_ERROR_INVALID_STATE;
  // Static because rct_dispose does not take the explainer back; a second rct_init in the same
  // process must not add it again.
  static bool explainer_added = false;
  zvrc rc = 0;
  if (!explainer_added) {
    if ((rc = zvlog_add_explainer(rct_ecode_explain))) return rc;
    explainer_added = true;
  }
  g_rct.pool = zvpool_create(512);
  g_rct.by_id = zvhmap_create_u32(nullptr);
  g_rct.by_uuid = zvhmap_create_str(nullptr);
  g_rct.last_id = 0;
  memset(g_rct.counts, 0, sizeof g_rct.counts);
  {
    // The gauges start at 0 with the server; what a previous run left is not this layer's.
    std::lock_guard lk(g_rct.gauge_mtx);
    for (size_t g = 0; g < sizeof k_gauges / sizeof k_gauges[0]; ++g) {
      g_rct.gauge_now[g].store(0);
      g_rct.gauge_sent[g] = 0;
    }
    g_rct.gauge_dirty.store(false);
  }
  g_rct.ready = true;
  if (!g_rct.pool || !g_rct.by_id || !g_rct.by_uuid) {
    teardown();
    return ZV_ERROR_ALLOC;
  }
  if ((rc = rct_rtp_supported_capabilities_parse(g_rct.pool, &g_rct.supported))) {
    teardown();
    return rc;
  }
  wrc_resource_id_resolver_set(rct_resource_id_by_uuid);
  // The wings above subscribe after the layer's own handler (start-up starts the rooms once
  // this returns): a closed router is out of the registry before its room is closed.
  int done = 0;
  while (done < STEP_COUNT) {
    switch (done) {
      case STEP_WORKER: rc = rct_worker_init(); break;
      case STEP_TRANSPORT: rc = rct_transport_init(); break;
      case STEP_CONSUMER: rc = rct_consumer_init(); break;
      case STEP_PRODUCER_EXPORT: rc = rct_producer_export_init(); break;
      case STEP_HANDLER: rc = wrc_event_handler_add(on_wrc_event, nullptr, &g_rct.handler_id); break;
    }
    if (rc) {
      undo_steps(done);
      return rc;
    }
    ++done;
  }
  return 0;
}

void rct_shutdown() {}

void rct_dispose() {
  // Makes a repeated call, or one after a failed rct_init, do nothing.
  if (!g_rct.ready) return;
  undo_steps(STEP_COUNT);
}

// --- Lock and lookups --------------------------------------------------------------------------

void rct_lock() {
  pthread_mutex_lock(&g_rct.mtx);
  g_rct.owner.store(pthread_self(), std::memory_order_relaxed);
}

void rct_unlock() {
  RCT_ASSERT_LOCKED();
  // Cleared while the mutex is still held; later it could wipe the mark of the next owner.
  g_rct.owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_rct.mtx);
  // After the release, because the report takes gauge_mtx and calls the configured function, which
  // must not hold up the registry.
  gauges_report();
}

bool rct_lock_held() {
  // Answers for the calling thread. Relaxed order is enough: a thread sees its own store, and no
  // other thread stores its id.
  return g_rct.owner.load(std::memory_order_relaxed) == pthread_self();
}

rct_resource *rct_resource_find_lk(int32_t id, uint32_t type_mask) {
  RCT_ASSERT_LOCKED();
  // Ids start at 1, so 0 and negative numbers name no resource. A type_mask of 0 accepts every
  // type.
  if (!g_rct.by_id || id <= 0) return nullptr;
  auto *r = (rct_resource *)zvhmap_get(g_rct.by_id, (void *)(uintptr_t)(uint32_t)id);
  if (r && type_mask && !(r->type & type_mask)) return nullptr;
  return r;
}

rct_resource *rct_resource_acquire_lk(int32_t id, uint32_t type_mask) {
  rct_resource *r = rct_resource_find_lk(id, type_mask);
  if (r) r->refs++;
  return r;
}

// Returns with the registry locked even when the result is null, so rct_resource_release must
// follow in both cases. rct_resource_try_acquire differs: it keeps the lock only when it returns a
// resource.
rct_resource *rct_resource_acquire(int32_t id, uint32_t type_mask, const char *) {
  rct_lock();
  return rct_resource_acquire_lk(id, type_mask);
}

// Gives back the reference and the lock of rct_resource_acquire. If the resource was closed before
// and this was its last reference, it is disposed here.
void rct_resource_release(rct_resource *r, const char *) {
  RCT_ASSERT_LOCKED();
  if (r) (void)rct_resource_refs_add_lk(r, -1);
  rct_unlock();
}

rct_resource *rct_resource_try_acquire(int32_t id, uint32_t type_mask) {
  rct_lock();
  rct_resource *r = rct_resource_acquire_lk(id, type_mask);
  if (!r) rct_unlock();
  return r;
}

void rct_resource_try_release(rct_resource *r) {
  // With null there is no unlock, because rct_resource_try_acquire has released the lock already.
  if (!r) return;
  (void)rct_resource_refs_add_lk(r, -1);
  rct_unlock();
}

// Blocks while uuid names a closed resource that remaining references keep in the map. A live or
// unknown uuid returns at once; a timeout returns as well, without telling the caller.
void rct_resource_wait_closing(const char *uuid, int timeout_ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);  // the initializer's condition variable counts real time
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += (long)(timeout_ms % 1000) * 1000000;
  // Carries into the seconds: 10.7 s plus 1500 ms is first 11 s and 1200000000 ns, then 12.2 s.
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000;
  }
  rct_lock();
  for (;;) {
    rct_resource *r = rct_resource_by_uuid_lk(uuid, 0);
    if (!r || !r->closed) break;
    // The wait gives the mutex up, so the owner mark is removed and set again by hand. The
    // condition is shared by all uuids, hence the new lookup after each wake-up; the absolute
    // deadline keeps repeated waits from adding up.
    g_rct.owner.store(0, std::memory_order_relaxed);
    int e = pthread_cond_timedwait(&g_rct.gone, &g_rct.mtx, &ts);
    g_rct.owner.store(pthread_self(), std::memory_order_relaxed);
    if (e == ETIMEDOUT) break;
  }
  rct_unlock();
}

rct_resource *rct_resource_by_uuid_lk(const char *uuid, uint32_t type) {
  RCT_ASSERT_LOCKED();
  if (!uuid || !g_rct.by_uuid) return nullptr;  // disposed
  auto *r = (rct_resource *)zvhmap_get(g_rct.by_uuid, uuid);
  // An exact comparison, unlike the mask of rct_resource_find_lk; 0 accepts every type.
  if (r && type && r->type != type) {
    ZVL_ERROR(0, "RTC Type: %d of resource: %d,%s doesn't much required type: %d", (int)r->type, r->id, r->uuid,
              (int)type);
    return nullptr;
  }
  return r;
}

// As with rct_resource_acquire, the registry stays locked whether or not a resource was found.
rct_resource *rct_resource_acquire_by_uuid(const char *uuid, uint32_t type) {
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid, type);
  if (r) r->refs++;
  return r;
}

// --- References --------------------------------------------------------------------------------

rct_resource *rct_resource_lock_ref(rct_resource *r, int64_t delta) {
  // r is used without a lookup, so the caller must already hold a reference. The lock stays held
  // on return, and a count of 0 does not dispose here.
  rct_lock();
  r->refs += delta;
  return r;
}

// The one place that starts a disposal. Null means that r is gone, so callers must go on with the
// result and not with their old pointer.
rct_resource *rct_resource_refs_add_lk(rct_resource *r, int64_t delta) {
  RCT_ASSERT_LOCKED();
  if (!r) return nullptr;
  r->refs += delta;
  if (r->refs > 0) return r;
  dispose_lk(r);
  return nullptr;
}

// Ends unlocked whether or not the lock was held on entry; rct_resource_refs_add leaves the lock
// as it found it.
void rct_resource_refs_adjust(rct_resource *r, bool lock_held, int64_t delta) {
  if (!lock_held) rct_lock();
  (void)rct_resource_refs_add_lk(r, delta);
  rct_unlock();
}

void rct_resource_refs_add(rct_resource *r, bool lock_held, int64_t delta) {
  if (lock_held) {
    (void)rct_resource_refs_add_lk(r, delta);
    return;
  }
  rct_lock();
  (void)rct_resource_refs_add_lk(r, delta);
  rct_unlock();
}

// --- Registration and closing --------------------------------------------------------------

zvrc rct_resource_new(uint32_t type, size_t size, zvpool *pool, size_t chunk, const char *uuid,
                      rct_resource **out) {
  *out = nullptr;
  // A pool passed in is taken over from here on: destroyed on failure, otherwise owned by the
  // resource. The 36 characters of a uuid and its NUL fill the 37 bytes copied below.
  if (size < sizeof(rct_resource) || (uuid && strlen(uuid) != 36)) {
    zvpool_destroy(pool);
    return ZV_ERROR_INVALID_ARGS;
  }
  if (!pool) pool = zvpool_create(chunk);
  if (!pool) return ZV_ERROR_ALLOC;
  auto *r = (rct_resource *)zvpool_calloc(size, pool);
  if (!r) {
    zvpool_destroy(pool);
    return ZV_ERROR_ALLOC;
  }
  r->type = type;
  r->pool = pool;
  if (uuid) {
    memcpy(r->uuid, uuid, 37);
  } else if (zvrc rc = zvu_uuid4_secure_fill(r->uuid); rc) {
    zvpool_destroy(pool);
    return rc;
  }
  *out = r;
  return 0;
}

int32_t rct_resource_id_next() {
  RCT_ASSERT_LOCKED();
  // Wraps to 1, since rct_resource_find_lk refuses 0 and negative ids.
  g_rct.last_id = g_rct.last_id == INT32_MAX ? 1 : g_rct.last_id + 1;
  return g_rct.last_id;
}

// The id and the parent must be set before: the id is a map key, and the worker is found through
// the parents. A uuid already in use is logged and its entry passes to r.
zvrc rct_resource_register(rct_resource *r) {
  RCT_ASSERT_LOCKED();
  if (!r || !g_rct.by_id) return ZV_ERROR_INVALID_ARGS;
  if (auto *old = (rct_resource *)zvhmap_get(g_rct.by_uuid, r->uuid); old && old != r)
    ZVL_ERROR(0, "RCT Double registration of resource: %s type: 0x%x", r->uuid, old->type);
  zvrc rc = zvhmap_put(g_rct.by_uuid, r->uuid, r);
  if (rc) return rc;
  if ((rc = zvhmap_put(g_rct.by_id, (void *)(uintptr_t)(uint32_t)r->id, r))) {
    // dispose_lk would not remove this entry, because registered is still false, and it would
    // outlive the resource.
    zvhmap_remove(g_rct.by_uuid, r->uuid);
    return rc;
  }
  r->registered = true;
  count_move_lk(r->type, 1);
  if (r->type & (RCT_TYPE_ROUTER | RCT_TYPE_TRANSPORT_ANY | RCT_TYPE_PRODUCER_ANY | RCT_TYPE_CONSUMER_ANY)) {
    int32_t w = rct_resource_worker_id_lk(r);
    if (w) {
      r->worker_id = w;
      wrc_worker_load_adjust(w, 1);
    }
  }
  return 0;
}

rct_resource *rct_resource_close_lk(rct_resource *r) {
  RCT_ASSERT_LOCKED();
  if (!r || r->closed) return r;
  // Set before the cascade, so that a close coming back to r on the way returns at the test above
  // and the registry's reference is dropped once.
  r->closed = true;
  close_cascade_lk(r);
  return rct_resource_refs_add_lk(r, -1);
}

void rct_resource_close(int32_t id) {
  rct_lock();
  // The extra reference keeps r valid through its own close; the release then disposes it unless
  // others still hold it.
  rct_resource *r = rct_resource_acquire_lk(id, 0);
  if (r) r = rct_resource_close_lk(r);
  rct_resource_release(r, __func__);
}

// Trades the 1000 creator references for the registry's single one: success takes off 999 and
// leaves 1. After a failure all 1000 go, or 999 if a close has taken one already, so the count
// reaches 0. The id is read first because r may be disposed here.
zvrc rct_resource_creation_end(rct_resource *r, zvrc rc, int32_t event_code, int32_t close_method,
                               int32_t *out_id) {
  KUL *internal = nullptr;
  int32_t worker = 0, id;
  bool late_close = false;
  rct_lock();
  id = r->id;
  if (!rc && r->closed) {
    // The worker has built the resource, but a close came before the creation ended, so the worker
    // is told to close it too. internal is cloned because r may be gone by the time the message is
    // built.
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
    late_close = true;
    worker = rct_resource_worker_id_lk(r);
    if (r->internal && kul_clone(r->internal, &internal)) internal = nullptr;
  }
  if (!rc) {
    // Posted under the lock, so no other thread can close the resource between the test and the
    // event.
    zvrc erc = wrc_event_post(event_code, id, nullptr);
    if (erc) ZVL_WARN(erc, "RCT creation event %d of resource %d not posted", event_code, id);
    if (out_id) *out_id = id;
    (void)rct_resource_refs_add_lk(r, -999);
  } else {
    // A close meanwhile has taken the registry's reference already.
    (void)rct_resource_refs_add_lk(r, r->closed ? -999 : -1000);
  }
  rct_unlock();
  if (late_close) {
    ZVL_INFO("RCT resource %d was closed while being created", id);
    if (internal && worker) {
      wrc_msg t{};
      t.kind = WRC_MSG_COMMAND;
      t.worker_id = worker;
      t.number = close_method;
      t.internal = internal;
      wrc_msg *m = wrc_msg_create(&t);
      if (!m) {
        kul_destroy(&internal);
      } else if (zvrc src = wrc_msg_send(m)) {
        ZVL_WARN(src, "RCT close of resource %d not sent", id);
        if (src == PD_ERROR_WORKER_EXIT) wrc_msg_destroy(m);  // untouched after shutdown
      }
    } else {
      kul_destroy(&internal);
    }
  }
  return rc;
}

namespace {

// A creation whose reply nobody waits for: what its completion needs.
struct creation_async {
  rct_resource *r;  // holds the 1000 creator references until the creation ends
  // May be null, and then a missing reply is no error. A failure it returns makes the whole
  // creation fail.
  zvrc (*on_reply)(const KUL *reply, void *ctx);
  void *ctx;
  int32_t event_code;
  int32_t close_method;
  void (*done)(int32_t id, zvrc rc, void *done_ctx);
  void *done_ctx;
};

// Ends an asynchronous creation. The reply belongs to m, so on_reply reads it before m is
// destroyed. done gets the final result after the registry lock has been released.
void creation_completed(wrc_msg *m) {
  auto *a = (creation_async *)m->user_data;
  zvrc rc = m->result;
  if (a->on_reply) {
    if (!rc && !m->reply) rc = PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
    if (!rc) rc = a->on_reply(m->reply, a->ctx);
  }
  wrc_msg_destroy(m);
  int32_t id = a->r->id;  // fixed at registration
  rc = rct_resource_creation_end(a->r, rc, a->event_code, a->close_method, nullptr);
  a->done(id, rc, a->done_ctx);
  delete a;
}

}  // namespace

// Entered with the lock held, left with it released. rc carries an earlier failure of the caller,
// so the clean-up stands in one place: the parent's reference, the 1000 of r, and req->data, which
// is taken over in either case.
zvrc rct_resource_creation_request_lk(rct_resource *r, zvrc rc, const rct_creation_req *req, int32_t *out_id) {
  RCT_ASSERT_LOCKED();
  KUL *internal = nullptr, *data = req->data;
  // The message gets its own copy, since r->internal may be destroyed with r while the request is
  // under way.
  if (!rc) rc = kul_clone(r->internal, &internal);
  if (!rc) {
    r->id = rct_resource_id_next();
    rc = rct_resource_register(r);
  }
  (void)rct_resource_refs_add_lk(req->parent, -1);  // the lookup's; r holds its own
  if (rc) {
    (void)rct_resource_refs_add_lk(r, -1000);
    rct_unlock();
    kul_destroy(&internal);
    kul_destroy(&data);
    return rc;
  }
  rct_unlock();

  wrc_msg tmpl{};
  tmpl.kind = WRC_MSG_COMMAND;
  tmpl.worker_id = req->worker;
  tmpl.number = req->method;
  tmpl.internal = internal;
  tmpl.data = data;
  creation_async *a = nullptr;
  if (req->done) {
    // If this allocation fails, no message is made and the call ends like a synchronous failure:
    // the error is returned and done is not called.
    a = new (std::nothrow) creation_async{r, req->on_reply, req->ctx, req->event_code, req->close_method, req->done,
                                          req->done_ctx};
    tmpl.completion = creation_completed;
    tmpl.user_data = a;
  }
  wrc_msg *m = req->done && !a ? nullptr : wrc_msg_create(&tmpl);
  if (!m) {
    delete a;
    kul_destroy(&internal);
    kul_destroy(&data);
    rc = ZV_ERROR_ALLOC;
  } else if (a) {
    // Many such requests are in flight at once; each ends in its completion. A refusal after
    // shutdown leaves m untouched: it is completed here.
    int32_t id = r->id;
    // The completion may run and dispose r before this call returns, which is why the id was read
    // above.
    if (wrc_msg_send(m) == PD_ERROR_WORKER_EXIT) {
      m->result = PD_ERROR_WORKER_EXIT;
      creation_completed(m);
    }
    if (out_id) *out_id = id;
    // 0 even when the request was refused: done has received that error already.
    return 0;
  } else {
    rc = wrc_msg_send_wait(m, 0);
    if (req->on_reply) {
      if (!rc && !m->reply) rc = PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
      if (!rc) rc = req->on_reply(m->reply, req->ctx);
    }
    wrc_msg_destroy(m);
  }
  return rct_resource_creation_end(r, rc, req->event_code, req->close_method, out_id);
}

// The checks and the cloning happen under the lock, the sending after it. data is taken over
// whatever the outcome, and null stands for an empty object.
zvrc rct_direct_send(int32_t id, uint32_t type_mask, bool (*direct_lk)(const rct_resource *r), int32_t name,
                     KUL *data, const void *payload, size_t len) {
  rct_resource *r = rct_resource_acquire(id, type_mask, __func__);
  zvrc rc = 0;
  KUL *internal = nullptr;
  wrc_msg t{};
  if (!r)
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  else if (!direct_lk(r))
    rc = RCT_ERROR_REQUIRED_DIRECT_TRANSPORT;
  else if (!(rc = kul_clone(r->internal, &internal)))
    t.worker_id = rct_resource_worker_id_lk(r);
  // Also needed when nothing was found, because rct_resource_acquire left the registry locked.
  rct_resource_release(r, __func__);
  if (!rc && !data) rc = kul_create_object(&data);
  if (rc) {
    kul_destroy(&internal);
    kul_destroy(&data);
    return rc;
  }
  t.kind = WRC_MSG_PAYLOAD;
  t.number = name;
  t.internal = internal;
  t.data = data;
  t.payload_borrowed = payload;
  t.payload_len = len;
  wrc_msg *m = wrc_msg_create(&t);
  if (!m) {
    kul_destroy(&internal);
    kul_destroy(&data);
    return ZV_ERROR_ALLOC;
  }
  // Payload notifications are never waited for: the channel frees m once it is queued.
  rc = wrc_msg_send(m);
  if (rc == PD_ERROR_WORKER_EXIT) wrc_msg_destroy(m);  // refused after shutdown: still ours
  return rc;
}

// --- Information -------------------------------------------------------------------------------

zvrc rct_resource_info(int32_t id, rct_resource *out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  // The record is copied flat: its pointers, such as text and internal, still belong to the
  // registry and are covered by no reference, so they must not be followed after the unlock.
  rct_lock();
  rct_resource *r = rct_resource_find_lk(id, 0);
  if (r)
    *out = *r;
  else
    memset(out, 0, sizeof *out);
  rct_unlock();
  return r ? 0 : (zvrc)ZV_ERROR_NOT_EXISTS;
}

zvrc rct_resource_info_by_uuid(const char *uuid, rct_resource *out) {
  if (!uuid || !out) return ZV_ERROR_INVALID_ARGS;
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid, 0);
  if (r)
    *out = *r;
  else
    memset(out, 0, sizeof *out);
  rct_unlock();
  return r ? 0 : (zvrc)ZV_ERROR_NOT_EXISTS;
}

// Climbs from r to its router, which knows the worker. A consumer on a transport takes three
// passes: consumer, transport, router. 0 means that no worker was found.
int32_t rct_resource_worker_id_lk(const rct_resource *r) {
  // Each child's first field is its parent; the chain ends at the router.
  for (int depth = 0; r && depth < 4; ++depth) {
    if (r->type == RCT_TYPE_ROUTER) return ((const rct_router *)r)->worker_id;
    if (!(r->type & (RCT_TYPE_TRANSPORT_ANY | RCT_TYPE_PRODUCER_ANY | RCT_TYPE_CONSUMER_ANY | RCT_TYPE_OBSERVER_ANY)))
      break;
    r = ((const rct_child *)r)->parent;
  }
  if (r && r->type != RCT_TYPE_ROUTER && !(r->type & (RCT_TYPE_TRANSPORT_ANY | RCT_TYPE_PRODUCER_ANY |
                                                       RCT_TYPE_CONSUMER_ANY | RCT_TYPE_OBSERVER_ANY)))
    ZVL_ERROR(0, "Failed find worker id for resource of type: %d", (int)r->type);
  return 0;
}

const char *rct_resource_type_name(uint32_t type) {
  switch (type) {
#define RCT_X(bit, name, text) \
  case bit:                    \
    return text;
    RCT_TYPE_LIST(RCT_X)
#undef RCT_X
  }
  ZVL_WARN(0, "Unknown resource type: %d", (int)type);
  return k_unknown_type;
}

int32_t rct_resource_count_lk(uint32_t type_mask) {
  RCT_ASSERT_LOCKED();
  int32_t n = 0;
  // Bit i of the mask selects counts[i]: 0x5 adds counts[0] and counts[2].
  for (int i = 0; i < RCT_TYPE_COUNT; ++i)
    if (type_mask & (1u << i)) n += g_rct.counts[i];
  return n;
}

// fn runs with the registry locked, so it must not call functions that take the lock, nor drop a
// last reference, which would remove an entry during the iteration.
void rct_resource_each_lk(uint32_t type_mask, void (*fn)(rct_resource *r, void *arg), void *arg) {
  RCT_ASSERT_LOCKED();
  if (!g_rct.by_id) return;
  zvhmap_iter it;
  zvhmap_iter_init(g_rct.by_id, &it);
  while (zvhmap_iter_next(&it)) {
    auto *r = (rct_resource *)it.val;
    if (r->type & type_mask) fn(r, arg);
  }
}

zvrc rct_resource_text_set(int32_t id, const char *text) {
  char *copy = nullptr;
  if (text && !(copy = strdup(text))) return ZV_ERROR_ALLOC;
  rct_lock();
  rct_resource *r = rct_resource_find_lk(id, 0);
  if (r) {
    free(r->text);
    r->text = copy;
    copy = nullptr;
  }
  rct_unlock();
  // Frees the copy when no resource took it over; after a success it is null. A null text has
  // removed the old one.
  free(copy);
  return r ? 0 : (zvrc)PD_ERROR_RESOURCE_NOT_FOUND;
}

// The caller frees the result. Null stands for an unknown id, no text or a failed allocation.
char *rct_resource_text_get(int32_t id) {
  rct_lock();
  rct_resource *r = rct_resource_find_lk(id, 0);
  char *copy = r && r->text ? strdup(r->text) : nullptr;
  rct_unlock();
  return copy;
}

int32_t rct_resource_id_by_uuid(const char *uuid) {
  if (!uuid) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "RCT resource lookup without uuid");
    return 0;
  }
  rct_lock();
  rct_resource *r = rct_resource_by_uuid_lk(uuid, 0);
  int32_t id = r ? r->id : 0;
  rct_unlock();
  return id;
}

// --- Requests ------------------------------------------------------------------------------------

zvrc rct_resource_internal_get(int32_t id, uint32_t type_mask, KUL **out_internal, int32_t *out_worker_id) {
  *out_internal = nullptr;
  *out_worker_id = 0;
  zvrc rc = 0;
  rct_resource *r = rct_resource_acquire(id, type_mask, __func__);
  if (!r) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else if (!r->internal) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else if (!(rc = kul_clone(r->internal, out_internal))) {
    *out_worker_id = rct_resource_worker_id_lk(r);
  }
  rct_resource_release(r, __func__);
  return rc;
}

// The synchronous form lends cmd->data to the message and waits. The asynchronous one returns
// after sending and clones the data, because the message may outlive the call. The caller keeps
// its data in both.
zvrc rct_resource_command_exec(const rct_command *cmd) {
  if (cmd->out_reply) *cmd->out_reply = nullptr;
  KUL *internal = nullptr;
  int32_t worker = 0;
  zvrc rc = rct_resource_internal_get(cmd->resource_id, cmd->type_mask, &internal, &worker);
  if (rc) return rc;
  // Merged into the clone, so the resource's own internal stays as it was.
  if (cmd->extra_internal && (rc = kul_merge_kul(internal, cmd->extra_internal))) {
    kul_destroy(&internal);
    return rc;
  }
  wrc_msg t{};
  t.kind = WRC_MSG_COMMAND;
  t.worker_id = worker;
  t.number = cmd->method;
  t.internal = internal;
  if (cmd->async) {
    if (cmd->data && (rc = kul_clone(cmd->data, &t.data))) {
      kul_destroy(&internal);
      return rc;
    }
    wrc_msg *m = wrc_msg_create(&t);
    if (!m) {
      kul_destroy(&t.internal);
      kul_destroy(&t.data);
      return ZV_ERROR_ALLOC;
    }
    rc = wrc_msg_send(m);
    if (rc == PD_ERROR_WORKER_EXIT) wrc_msg_destroy(m);  // refused after shutdown: still ours
    return rc;
  }
  t.data = cmd->data;
  wrc_msg *m = wrc_msg_create(&t);
  if (!m) {
    kul_destroy(&t.internal);
    return ZV_ERROR_ALLOC;
  }
  rc = wrc_msg_send_wait(m, 0);
  if (!rc && cmd->out_reply) {
    *cmd->out_reply = m->reply;
    // Detached, so that destroying the message does not free the reply the caller now owns.
    m->reply = nullptr;
  }
  m->data = nullptr;  // lent by the caller
  wrc_msg_destroy(m);
  return rc;
}

zvrc rct_resource_command(int32_t id, int32_t method, uint32_t type_mask, KUL *data, KUL **out_reply) {
  rct_command c{id, method, data, out_reply, nullptr, type_mask, false};
  return rct_resource_command_exec(&c);
}

// The result tells whether the command was sent, not whether the worker carried it out.
zvrc rct_resource_command_async(int32_t id, int32_t method, uint32_t type_mask, KUL *data) {
  rct_command c{id, method, data, nullptr, nullptr, type_mask, true};
  return rct_resource_command_exec(&c);
}
