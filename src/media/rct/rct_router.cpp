// Routers and the worker glue. A router is created with 1000 creator references, registered
// (counting toward its worker's load), then asked of the worker; it lives on the registry's
// reference until closed. Its transports hold a reference on it, so it is disposed after
// the last of them.
// Threads: creation and closing on the callers' threads; the worker-exit handler on "wrc_stw".
#include "media/rct/rct_router.h"

#include <cstring>

#include "kul.h"
#include "kul_json.h"
#include "kul_ptr.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_observer.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "zvutf8.h"

namespace {

// Zero while nothing is subscribed; rct_worker_init fills it and rct_worker_dispose resets it.
uint32_t g_worker_handler_id;

// 100..127, then 96..99, in the order they are handed out.
struct payload_types {
  // The two ranges give 28 + 4 = 32 numbers and fill the array exactly, so a wider range needs a
  // larger array.
  int32_t free[32];
  int n = 0;
  // Numbers already given to a codec, whether taken from the free list or preferred. Preferred
  // ones may lie outside both ranges, so the free list alone could not reveal a duplicate.
  int32_t used[256];
  int nused = 0;

  payload_types() {
    for (int32_t pt = 100; pt <= 127; ++pt) free[n++] = pt;
    for (int32_t pt = 96; pt <= 99; ++pt) free[n++] = pt;
  }
  // Takes the number off the free list but does not record it as used; the caller must follow with
  // use(). Returns -1 when the list is empty.
  int32_t take() {
    if (!n) return -1;
    int32_t pt = free[0];
    // n drops before the size is computed: with 32 entries, 31 are moved down.
    memmove(free, free + 1, sizeof(int32_t) * (size_t)--n);
    return pt;
  }
  // Keeps a preferred number from being handed out later by take(). A number that is not in the
  // list, such as 8, changes nothing.
  void remove(int64_t pt) {
    for (int i = 0; i < n; ++i)
      if (free[i] == pt) {
        memmove(free + i, free + i + 1, sizeof(int32_t) * (size_t)(n - i - 1));
        --n;
        return;
      }
  }
  // False when pt is taken already.
  bool use(int64_t pt) {
    for (int i = 0; i < nused; ++i)
      if (used[i] == pt) return false;
    if (nused < 256) used[nused++] = (int32_t)pt;
    return true;
  }
};

// Case is ignored. Equal lengths are required first, so a prefix does not match, and a missing
// mimeType on either side means no match.
bool same_mime(const KUL_NODE *a, const KUL_NODE *b) {
  int al = 0, bl = 0;
  const char *am = rct_node_str(a, "mimeType", &al), *bm = rct_node_str(b, "mimeType", &bl);
  return am && bm && al == bl && zvutf8_ncasecmp(am, bm, (size_t)al) == 0;
}

bool is_h264(const KUL_NODE *codec) {
  int len = 0;
  const char *m = rct_node_str(codec, "mimeType", &len);
  return m && len == 10 && zvutf8_ncasecmp(m, "video/h264", 10) == 0;
}

// The first supported codec the options entry names.
KUL_NODE *supported_find(const KUL_NODE *scodecs, const KUL_NODE *entry) {
  // An entry without an integer clockRate matches no codec, so the builder skips it without an
  // error.
  KUL_NODE *rate = rct_node_member(entry, "clockRate");
  if (!rate || rate->type != KUL_TYPE_I64) return nullptr;
  // A missing channel count is 1 on both sides. Video entries therefore match without one, while
  // an audio entry must say 2 to match a stereo codec.
  int64_t channels = rct_node_i64(entry, "channels", 1);
  for (KUL_NODE *s = scodecs->child; s; s = s->next) {
    if (s->type != KUL_TYPE_OBJECT || !same_mime(s, entry)) continue;
    KUL_NODE *srate = rct_node_member(s, "clockRate");
    if (!srate || srate->type != KUL_TYPE_I64 || srate->value.i64 != rate->value.i64) continue;
    if (rct_node_i64(s, "channels", 1) != channels) continue;
    // For H.264 the packetization mode is part of the match, and a missing mode counts as 0. The
    // profile is not compared, so entries with profiles 4d0032 and 42e01f can both match one
    // supported codec, each then getting its own clone.
    if (is_h264(s) && rct_node_i64(rct_node_member(s, "parameters"), "packetization-mode", 0) !=
                          rct_node_i64(rct_node_member(entry, "parameters"), "packetization-mode", 0))
      continue;
    return s;
  }
  return nullptr;
}

// Overwrites an existing member in place, whatever its type, so the key never appears twice in the
// object.
zvrc i64_set(KUL_NODE *obj, const char *key, int64_t v, zvpool *pool) {
  KUL_NODE *m = rct_node_member(obj, key);
  if (!m) return kul_node_add_i64(obj, key, v, nullptr, pool);
  kul_node_clear_value(m);
  m->type = KUL_TYPE_I64;
  m->value.i64 = v;
  return 0;
}

zvrc pt_twice(int64_t pt) {
  ZVL_ERROR(RCT_ERROR_INVALID_RESOURCE_CONFIGURATION, "Router options: payload type %lld is used twice",
            (long long)pt);
  return RCT_ERROR_INVALID_RESOURCE_CONFIGURATION;
}

// Each router is closed through a posted event, not here, so this loop does not itself remove
// entries from the map it is walking.
zvrc on_worker_event(uint32_t code, int32_t resource_id, KUL *, void *) {
  if (code != WRC_EVT_WORKER_SHUTDOWN) return 0;
  rct_lock();
  zvhmap_iter it;
  // Without a map the iterator stays uninitialised, which is why the loop condition tests the map
  // again before using it.
  if (g_rct.by_id) zvhmap_iter_init(g_rct.by_id, &it);
  while (g_rct.by_id && zvhmap_iter_next(&it)) {
    auto *r = (rct_resource *)it.val;
    if (r->type != RCT_TYPE_ROUTER) continue;
    if (resource_id != -1 && ((rct_router *)r)->worker_id != resource_id) continue;
    // A failed post is only logged, so the remaining routers still get their event.
    zvrc rc = wrc_event_post(WRC_EVT_ROUTER_CLOSED, r->id, nullptr);
    if (rc) ZVL_ERROR(rc, "RCT router %d of a gone worker not closed", r->id);
  }
  rct_unlock();
  return 0;
}

}  // namespace

// On failure *out stays null and the partly built tree is left to the pool. If neither the options
// nor the supported codecs name payload types, one audio entry followed by two video entries get
// 100, then 101 with RTX 102, then 103 with RTX 104.
zvrc rct_router_rtp_capabilities_build(const KUL_NODE *options, const KUL_NODE *supported, zvpool *pool,
                                       KUL_NODE **out) {
  *out = nullptr;
  KUL_NODE *ocodecs = rct_node_member(options, "codecs"), *scodecs = rct_node_member(supported, "codecs");
  if (!ocodecs || ocodecs->type != KUL_TYPE_ARRAY || !scodecs || scodecs->type != KUL_TYPE_ARRAY)
    return KUL_ERROR_PATH_NOTFOUND;
  KUL_NODE *caps = nullptr, *codecs = nullptr;
  zvrc rc = kul_node_from_json("{\"codecs\":[]}", &caps, pool);
  if (rc) return rc;
  codecs = rct_node_member(caps, "codecs");
  payload_types pts;
  for (KUL_NODE *entry = ocodecs->child; entry; entry = entry->next) {
    if (entry->type != KUL_TYPE_OBJECT) continue;
    KUL_NODE *sc = supported_find(scodecs, entry);
    if (!sc) continue;
    KUL_NODE *codec = nullptr, *patch = nullptr;
    // Both sides are cloned before the merge, so neither the options nor the supported set, which
    // all router creations share, is modified.
    if ((rc = kul_node_clone(sc, &codec, pool)) || (rc = kul_node_clone(entry, &patch, pool)) ||
        (rc = kul_node_merge(codec, patch, pool)))
      return rc;
    // Zero stands for no preference, so an explicit 0 acts like a missing member. The order is the
    // entry's number, the supported codec's number, then the free list.
    int64_t pt = rct_node_i64(entry, "preferredPayloadType", 0);
    if (pt) {
      pts.remove(pt);
    } else if ((pt = rct_node_i64(sc, "preferredPayloadType", 0)) == 0) {
      if ((pt = pts.take()) < 0) return RCT_ERROR_TOO_MANY_DYNAMIC_PAYLOADS;
    }
    // Written after the merge, so the codec carries the chosen number whichever source it came
    // from.
    if ((rc = i64_set(codec, "preferredPayloadType", pt, pool))) return rc;
    // Entries are handled in order, so a clash can also come from an automatic number: if the
    // first entry was given 100 and a later one prefers 100, the build fails.
    if (!pts.use(pt)) return pt_twice(pt);
    kul_node_add(codecs, codec);
    int klen = 0;
    const char *kind = rct_node_str(codec, "kind", &klen);
    if (kind && klen == 5 && !memcmp(kind, "video", 5)) {
      // The RTX number comes from the free list even when the video codec has a preferred one. Its
      // "apt" parameter points back to the video codec's number, so each video entry uses up to
      // two dynamic numbers.
      int32_t rtx_pt = pts.take();
      if (rtx_pt < 0) return RCT_ERROR_TOO_MANY_DYNAMIC_PAYLOADS;
      if (!pts.use(rtx_pt)) return pt_twice(rtx_pt);
      KUL_NODE *rtx = nullptr;
      if ((rc = kul_node_from_json_printf(&rtx, pool,
                                          "{\"kind\":\"video\",\"mimeType\":\"video/rtx\",\"preferredPayloadType\":%d,"
                                          "\"clockRate\":%lld,\"parameters\":{\"apt\":%lld},\"rtcpFeedback\":[]}",
                                          rtx_pt, (long long)rct_node_i64(codec, "clockRate", 0), (long long)pt)))
        return rc;
      kul_node_add(codecs, rtx);
    }
  }
  // Header extensions come from the supported set alone; the options cannot change them. Without
  // any, the capabilities still carry an empty array.
  KUL_NODE *hdr = rct_node_member(supported, "headerExtensions"), *copy = nullptr;
  if (hdr) {
    if ((rc = kul_node_clone(hdr, &copy, pool))) return rc;
  } else if ((rc = kul_node_from_json("[]", &copy, pool))) {
    return rc;
  }
  // The node keeps a pointer to the key text, not a copy, so the text needs static storage. Its
  // length excludes the terminating NUL.
  static constexpr char key[] = "headerExtensions";
  copy->key = key;
  copy->klidx = sizeof key - 1;
  kul_node_add(caps, copy);
  *out = caps;
  return 0;
}

namespace {

// The built-in router options: Opus, VP8 and two H.264 profiles.
const char *const k_default_router_options =
    "{\"codecs\":["
    "{\"kind\":\"audio\",\"mimeType\":\"audio/opus\",\"clockRate\":48000,\"channels\":2,"
    "\"parameters\":{\"minptime\":10,\"usedtx\":1,\"useinbandfec\":1}},"
    "{\"kind\":\"video\",\"mimeType\":\"video/VP8\",\"clockRate\":90000,"
    "\"parameters\":{\"x-google-start-bitrate\":1000}},"
    "{\"kind\":\"video\",\"mimeType\":\"video/h264\",\"clockRate\":90000,"
    "\"parameters\":{\"packetization-mode\":1,\"profile-level-id\":\"4d0032\",\"level-asymmetry-allowed\":1,"
    "\"x-google-start-bitrate\":1000}},"
    "{\"kind\":\"video\",\"mimeType\":\"video/h264\",\"clockRate\":90000,"
    "\"parameters\":{\"packetization-mode\":1,\"profile-level-id\":\"42e01f\",\"level-asymmetry-allowed\":1,"
    "\"x-google-start-bitrate\":1000}}]}";

}  // namespace

const char *rct_router_options_default() {
  return k_default_router_options;
}

// A dry run of the derivation done at router creation, in a pool of its own that is destroyed at
// the end. Entries matching no supported codec pass, and so does an empty "codecs" array.
zvrc rct_router_options_check(const char *json) {
  zvpool *pool = zvpool_create(0);
  if (!pool) return ZV_ERROR_ALLOC;
  KUL_NODE *options = nullptr, *supported = nullptr, *caps = nullptr;
  zvrc rc = kul_node_from_json(json, &options, pool);
  const char *why = nullptr;
  if (rc) {
    why = "not valid JSON";
  } else if (options->type != KUL_TYPE_OBJECT) {
    why = "not a JSON object";
  } else if (KUL_NODE *codecs = rct_node_member(options, "codecs"); !codecs || codecs->type != KUL_TYPE_ARRAY) {
    why = "no \"codecs\" array";
  } else {
    for (KUL_NODE *c = codecs->child; c && !why; c = c->next)
      if (c->type != KUL_TYPE_OBJECT) why = "a codec that is not an object";
  }
  // A parser failure keeps its own code; only the shape errors, which leave rc at 0, get the
  // configuration error.
  if (why && !rc) rc = RCT_ERROR_INVALID_RESOURCE_CONFIGURATION;
  if (!why) {
    // The supported set is parsed afresh, so the check does not depend on g_rct.supported being
    // filled.
    if ((rc = rct_rtp_supported_capabilities_parse(pool, &supported)) ||
        (rc = rct_router_rtp_capabilities_build(options, supported, pool, &caps)))
      why = rc == RCT_ERROR_TOO_MANY_DYNAMIC_PAYLOADS ? "more codecs than dynamic payload types"
                                                       : "no router capabilities can be derived";
  }
  if (why) ZVL_ERROR(rc, "Invalid router options: %s", why);
  zvpool_destroy(pool);
  return rc;
}

zvrc rct_router_create(const char *uuid, int32_t worker_id, int32_t *out_id) {
  if (!out_id || (uuid && strlen(uuid) != 36)) return ZV_ERROR_INVALID_ARGS;
  *out_id = 0;
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(RCT_TYPE_ROUTER, sizeof(rct_router), nullptr, 512, uuid, &r);
  if (rc) return rc;
  auto *router = (rct_router *)r;
  const char *text = wrc_config_get()->router_options ? wrc_config_get()->router_options : rct_router_options_default();
  KUL_NODE *options = nullptr;
  KUL *internal = nullptr;
  // Acquiring a worker comes last in the chain, so bad options fail before one is picked or
  // started. The message gets its own clone of the internal data because the record keeps the
  // original.
  if ((rc = kul_node_from_json(text, &options, r->pool)) ||
      (rc = rct_router_rtp_capabilities_build(options, g_rct.supported, r->pool, &router->rtp_capabilities)) ||
      (rc = kul_from_json_printf(&r->internal, "{\"routerId\":\"%s\"}", r->uuid)) ||
      (rc = kul_clone(r->internal, &internal)) || (!worker_id && (rc = rct_worker_acquire(&worker_id)))) {
    kul_destroy(&internal);
    // The record was never registered, so the creator references are taken and given back at once
    // to send it through the usual reference-counted disposal.
    rct_resource_refs_adjust(rct_resource_lock_ref(r, 1000), true, -1000);
    return rc;
  }
  // Must be set before registration, which counts the router toward this worker's load.
  router->worker_id = worker_id;
  // The creator references keep the record alive after the unlock below, even if another thread
  // closes the router while this one waits for the worker.
  rct_resource_lock_ref(r, 1000);
  r->id = rct_resource_id_next();
  rc = rct_resource_register(r);
  int32_t id = r->id;
  if (rc) {
    kul_destroy(&internal);
    rct_resource_refs_adjust(r, true, -1000);
    return rc;
  }
  rct_unlock();
  if (wrc_config_get()->log_verbose) ZVL_INFO("RCT Creating router: id=%u uuid=%s\n", (uint32_t)id, r->uuid);
  wrc_msg t{};
  t.kind = WRC_MSG_COMMAND;
  t.worker_id = worker_id;
  t.number = WRC_WORKER_CREATE_ROUTER;
  t.internal = internal;
  wrc_msg *m = wrc_msg_create(&t);
  if (!m) {
    // No message took over the clone, so it is freed here; otherwise it belongs to the message.
    kul_destroy(&internal);
    rc = ZV_ERROR_ALLOC;
  } else {
    rc = wrc_msg_send_wait(m, 0);
    wrc_msg_destroy(m);
  }
  // Runs after success and failure alike, since by now the router is registered and may have been
  // closed during the wait.
  return rct_resource_creation_end(r, rc, WRC_EVT_ROUTER_CREATED, WRC_ROUTER_CLOSE, out_id);
}

// The event is posted even when the worker's request fails, so a router the worker no longer
// answers for does not linger in the registry. The caller gets the request's result, not that of
// the post.
zvrc rct_router_close(int32_t router_id) {
  rct_resource *r = rct_resource_acquire(router_id, RCT_TYPE_ROUTER, __func__);
  if (r) ((rct_router *)r)->closing = true;
  // Also reached with a null resource, so the release has to accept one.
  rct_resource_release(r, __func__);
  if (!r) return PD_ERROR_RESOURCE_NOT_FOUND;
  zvrc rc = rct_resource_command(router_id, WRC_ROUTER_CLOSE, RCT_TYPE_ROUTER, nullptr, nullptr);
  if (zvrc erc = wrc_event_post(WRC_EVT_ROUTER_CLOSED, router_id, nullptr)) {
    ZVL_ERROR(erc, "RCT router %d closed by the worker but not here", router_id);
    // Without the event no handler would close the router, so it is closed directly.
    rct_resource_close(router_id);
  }
  return rc;
}

void rct_router_close_lk(rct_router *router) {
  RCT_ASSERT_LOCKED();
  // Set here as well because a worker's exit or a direct registry close does not pass through
  // rct_router_close.
  router->closing = true;
  // Closing a transport may dispose of it, which unlinks it: step on before.
  for (rct_transport *t = router->transports, *next; t; t = next) {
    next = t->next;
    (void)rct_resource_close_lk(&t->hdr);
  }
  rct_observer_close_all_lk(router);
}

zvrc rct_router_dump(int32_t router_id, KUL **out_reply) {
  return rct_resource_command(router_id, WRC_ROUTER_DUMP, RCT_TYPE_ROUTER, nullptr, out_reply);
}

zvrc rct_router_rtp_capabilities_get(int32_t router_id, KUL **out) {
  *out = nullptr;
  rct_resource *r = rct_resource_acquire(router_id, RCT_TYPE_ROUTER, __func__);
  zvrc rc = PD_ERROR_RESOURCE_NOT_FOUND;
  // Copied before the release, because the original lies in the router's pool and goes away with
  // the router.
  if (r) rc = kul_from_node(out, ((rct_router *)r)->rtp_capabilities);
  rct_resource_release(r, __func__);
  return rc;
}

// --- Worker glue -------------------------------------------------------------------------------

zvrc rct_worker_acquire(int32_t *out_worker_id) {
  return wrc_worker_acquire(out_worker_id);
}

zvrc rct_worker_command(int32_t worker_id, KUL **out_reply) {
  *out_reply = nullptr;
  wrc_msg t{};
  t.kind = WRC_MSG_COMMAND;
  t.worker_id = worker_id;
  t.number = WRC_WORKER_DUMP;
  wrc_msg *m = wrc_msg_create(&t);
  if (!m) return ZV_ERROR_ALLOC;
  zvrc rc = wrc_msg_send_wait(m, 0);
  if (!rc) {
    *out_reply = m->reply;
    // Ownership of the reply has moved to the caller; clearing the pointer keeps the message's
    // destruction from freeing it too.
    m->reply = nullptr;
  }
  wrc_msg_destroy(m);
  return rc;
}

// Does not touch the registry. The worker's routers are closed once its shutdown event reaches
// on_worker_event.
zvrc rct_worker_shutdown(int32_t worker_id) {
  wrc_worker_shutdown(worker_id);
  return 0;
}

zvrc rct_worker_init() {
  return wrc_event_handler_add(on_worker_event, nullptr, &g_worker_handler_id);
}

void rct_worker_dispose() {
  (void)wrc_event_handler_remove(g_worker_handler_id);  // 0 also when not subscribed
  // Cleared so that a second dispose does not try to remove a stale id.
  g_worker_handler_id = 0;
}
