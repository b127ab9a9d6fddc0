// Producer exports: the plain transport on 127.0.0.1 connected to a free local port pair, the
// paused single-codec consumer on it, the SDP, registration, the hooks, and the close that
// hands the owner's stop and the transport's close to the thread pool "pdtp-".
// Reference protocol: 1000 creator references while the export is built (the registry's one
// among them); the export holds one reference on its producer, transport and consumer from
// the moment it links them, and drops them at disposal. A close before registration (its
// producer closing) takes the registry's reference as usual and the creation then fails.
#include "media/rct/rct_producer_export.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>

#include "kul_json.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_media_int.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "utils/network.h"
#include "zvtp.h"

namespace {

uint32_t g_handler_id = 0;

// Export ports: held ones map to 0, kept-back ones to the monotonic ms their quarantine ends.
std::mutex g_ports_mtx;
std::map<int32_t, int64_t> g_ports;
int32_t g_range_lo = 0, g_range_hi = 0;  // under g_ports_mtx
std::minstd_rand g_port_rng{std::random_device{}()};

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the pair at port overlaps a held or kept-back one (g_ports_mtx held); drops ended
// quarantines on the way.
bool port_taken_lk(int32_t port, int64_t now) {
  for (int32_t q = port - 1; q <= port + 1; ++q) {
    auto it = g_ports.find(q);
    if (it == g_ports.end()) continue;
    if (it->second && it->second <= now) {
      g_ports.erase(it);
      continue;
    }
    return true;
  }
  return false;
}

const char *const k_loopback = "127.0.0.1";

void export_close_task(void *arg) {
  auto *ex = (rct_producer_ex *)arg;
  if (ex->hooks.on_close) ex->hooks.on_close(ex);
  rct_lock();
  int32_t transport_id = ex->transport ? ex->transport->hdr.id : 0;
  rct_unlock();
  // Not waited for: the close event that follows the request closes it in the registry.
  if (transport_id) {
    zvrc rc = rct_transport_close_async(transport_id);
    if (rc && (uint32_t)rc != PD_ERROR_RESOURCE_NOT_FOUND) ZVL_WARN(rc, "Export transport %d not closed", transport_id);
  }
  rct_resource_refs_adjust(&ex->hdr, false, -1);
}

void export_close_lk(rct_resource *r) {
  RCT_ASSERT_LOCKED();
  auto *ex = (rct_producer_ex *)r;
  if (ex->producer && ex->producer->export_rec == r) ex->producer->export_rec = nullptr;
  if (ex->consumer && ex->consumer->export_rec == r) ex->consumer->export_rec = nullptr;
  if (!ex->hooks.on_close) return;
  zvtp *tp = wrc_config_get()->tp;
  r->refs++;
  zvrc rc = tp ? zvtp_schedule(tp, export_close_task, ex) : (zvrc)ZV_ERROR_INVALID_STATE;
  if (rc) {
    r->refs--;  // the close's own reference is still held: this does not dispose
    ZVL_ERROR(rc, "Export %d: close task not queued", r->id);
  }
}

void export_dispose_lk(rct_resource *r) {
  RCT_ASSERT_LOCKED();
  auto *ex = (rct_producer_ex *)r;
  if (ex->port) rct_export_port_release(ex->port);
  ex->port = 0;
  // Links of an export undone before it closed.
  if (ex->producer && ex->producer->export_rec == r) ex->producer->export_rec = nullptr;
  if (ex->consumer && ex->consumer->export_rec == r) ex->consumer->export_rec = nullptr;
  if (ex->consumer) (void)rct_resource_refs_add_lk(&ex->consumer->hdr, -1);
  if (ex->transport) (void)rct_resource_refs_add_lk(&ex->transport->hdr, -1);
  if (ex->producer) (void)rct_resource_refs_add_lk(&ex->producer->hdr, -1);
  ex->consumer = nullptr;
  ex->transport = nullptr;
  ex->producer = nullptr;
}

// The first consumable codec of the producer's kind that is not RTX, cloned into pool; 171005
// when there is none. The stream sent is that codec's: a codec of the other kind would put
// pictures into a sound file.
zvrc codec_pick_lk(const rct_producer *p, zvpool *pool, KUL_NODE **out) {
  *out = nullptr;
  KUL_NODE *codecs = p->spec ? rct_node_member(p->spec->consumable, "codecs") : nullptr;
  const char *kind = p->spec && p->spec->kind == RCT_KIND_VIDEO ? "video/" : "audio/";
  for (KUL_NODE *c = codecs ? codecs->child : nullptr; c; c = c->next) {
    if (c->type != KUL_TYPE_OBJECT || rct_codec_is_rtx(c)) continue;
    int len = 0;
    const char *mime = rct_node_str(c, "mimeType", &len);
    if (!mime || len < 6 || strncasecmp(mime, kind, 6) != 0) continue;
    return kul_node_clone(c, out, pool);
  }
  ZVL_ERROR(RCT_ERROR_UNSUPPORTED_CODEC, "Producer %s has no codec to export", p->hdr.uuid);
  return RCT_ERROR_UNSUPPORTED_CODEC;
}

// Undoes a creation that failed: with the owner's on-close hook dropped (the owner never
// took the export), closes it, drops the creator's references and closes in the worker what
// was made for it (the consumer goes with the transport).
zvrc creation_fail(rct_producer_ex *ex, zvrc rc) {
  rct_lock();
  ex->hooks.on_close = nullptr;
  int32_t transport_id = ex->transport ? ex->transport->hdr.id : 0;
  rct_resource *r = &ex->hdr;
  bool was_closed = r->closed;
  if (r->registered && !r->closed) {
    (void)rct_resource_close_lk(r);  // clears the links, drops the registry's reference
    was_closed = true;
  }
  if (!was_closed) {
    if (ex->producer && ex->producer->export_rec == r) ex->producer->export_rec = nullptr;
    if (ex->consumer && ex->consumer->export_rec == r) ex->consumer->export_rec = nullptr;
  }
  (void)rct_resource_refs_add_lk(r, was_closed ? -999 : -1000);
  rct_unlock();
  if (transport_id) {
    zvrc crc = rct_transport_close_async(transport_id);
    if (crc && (uint32_t)crc != PD_ERROR_RESOURCE_NOT_FOUND) ZVL_WARN(crc, "Export transport %d not closed", transport_id);
  }
  return rc;
}

zvrc on_event(uint32_t code, int32_t resource_id, KUL *, void *) {
  if (code != WRC_EVT_CONSUMER_PAUSE && code != WRC_EVT_CONSUMER_RESUME) return 0;
  rct_resource *r = rct_resource_acquire(resource_id, RCT_TYPE_CONSUMER, "_rct_event_handler");
  rct_resource *exr = r ? ((rct_consumer *)r)->export_rec : nullptr;
  if (!exr) {
    rct_resource_release(r, "_rct_event_handler");
    return 0;
  }
  auto *ex = (rct_producer_ex *)exr;
  void (*hook)(rct_producer_ex *) = nullptr;
  if (code == WRC_EVT_CONSUMER_PAUSE && ex->hooks.close_on_pause) {
    (void)rct_resource_close_lk(exr);
  } else {
    hook = code == WRC_EVT_CONSUMER_PAUSE ? ex->hooks.on_pause : ex->hooks.on_resume;
    if (hook) exr->refs++;
  }
  rct_resource_release(r, "_rct_event_handler");
  if (hook) {
    hook(ex);
    rct_resource_refs_adjust(exr, false, -1);
  }
  return 0;
}

zvrc consumer_toggle(int32_t export_id, bool pause) {
  rct_lock();
  rct_resource *r = rct_resource_find_lk(export_id, RCT_TYPE_PRODUCER_EX);
  auto *ex = (rct_producer_ex *)r;
  int32_t consumer_id = ex && ex->consumer && !ex->consumer->hdr.closed ? ex->consumer->hdr.id : 0;
  rct_unlock();
  if (!consumer_id) return 0;
  zvrc rc = pause ? rct_consumer_pause(consumer_id) : rct_consumer_resume(consumer_id);
  return (uint32_t)rc == PD_ERROR_RESOURCE_NOT_FOUND ? (zvrc)0 : rc;
}

// A key or value that is one plain token: parameters come from the client and the SDP is
// read line by line, so nothing else may reach it.
bool fmtp_token(const char *s, int len, bool value) {
  if (!s || len <= 0) return false;
  for (int i = 0; i < len; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || (value && (c == '+' || c == '/' || c == '=' || c == ','));
    if (!ok) return false;
  }
  return true;
}

// "a=fmtp:<pt> k=v;..." of the codec's integer and text parameters, or empty when none.
// For H.264 only: announced sprop-parameter-sets give FFmpeg SPS and PPS before the first
// key frame arrives.
std::string fmtp_line(const KUL_NODE *codec, int64_t pt) {
  std::string out;
  KUL_NODE *params = rct_node_member(codec, "parameters");
  if (!params || params->type != KUL_TYPE_OBJECT) return out;
  for (KUL_NODE *m = params->child; m; m = m->next) {
    char num[24];
    const char *v = nullptr;
    int vlen = 0;
    if (m->type == KUL_TYPE_I64) {
      vlen = snprintf(num, sizeof num, "%lld", (long long)m->value.i64);
      v = num;
    } else if (m->type == KUL_TYPE_STR) {
      v = m->value.str;
      vlen = m->vsize;
    } else {
      continue;
    }
    if (!fmtp_token(m->key, m->klidx, false) || !fmtp_token(v, vlen, true)) {
      ZVL_WARN(ZV_ERROR_INVALID_VALUE, "Codec parameter left out of the recording's SDP");
      continue;
    }
    out += out.empty() ? "a=fmtp:" + std::to_string(pt) + " " : ";";
    out.append(m->key, (size_t)m->klidx).append("=").append(v, (size_t)vlen);
  }
  if (!out.empty()) out += "\r\n";
  return out;
}

}  // namespace

zvrc rct_producer_export_sdp(int32_t kind, const KUL_NODE *codec, uint16_t port, zvpool *pool, char **out) {
  *out = nullptr;
  KUL_NODE *pt = rct_node_member(codec, "payloadType"), *clock = rct_node_member(codec, "clockRate");
  int mime_len = 0;
  const char *mime = rct_node_str(codec, "mimeType", &mime_len);
  const char *slash = mime ? (const char *)memchr(mime, '/', (size_t)mime_len) : nullptr;
  if (!pt || pt->type != KUL_TYPE_I64 || !clock || clock->type != KUL_TYPE_I64 || !slash ||
      slash + 1 >= mime + mime_len) {
    ZVL_ERROR(ZV_ERROR_INVALID_VALUE, "Export codec cannot be described in SDP");
    return ZV_ERROR_INVALID_VALUE;
  }
  int sub_len = (int)(mime + mime_len - slash - 1);
  bool audio = kind != RCT_KIND_VIDEO;
  int64_t channels = 2;
  if (audio) {
    KUL_NODE *ch = rct_node_member(codec, "channels");
    if (ch && ch->type == KUL_TYPE_I64) channels = ch->value.i64;
  }
  char rtpmap[160];
  if (audio)
    snprintf(rtpmap, sizeof rtpmap, "a=rtpmap:%lld %.*s/%lld/%lld", (long long)pt->value.i64, sub_len, slash + 1,
             (long long)clock->value.i64, (long long)channels);
  else
    snprintf(rtpmap, sizeof rtpmap, "a=rtpmap:%lld %.*s/%lld", (long long)pt->value.i64, sub_len, slash + 1,
             (long long)clock->value.i64);
  bool h264 = !audio && sub_len == 4 && !strncasecmp(slash + 1, "H264", 4);
  std::string fmtp;
  try {
    if (h264) fmtp = fmtp_line(codec, pt->value.i64);
  } catch (const std::bad_alloc &) {
    return ZV_ERROR_ALLOC;
  }
  *out = zvpool_printf(pool,
                       "v=0\r\n"
                       "o=- 0 0 IN IP4 127.0.0.1\r\n"
                       "s=Velmo\r\n"
                       "c=IN IP4 127.0.0.1\r\n"
                       "t=0 0\r\n"
                       "m=%s %d RTP/AVP %lld\r\n"
                       "%s\r\n"
                       "%s"
                       "a=sendonly\r\n",
                       audio ? "audio" : "video", (int)port, (long long)pt->value.i64, rtpmap, fmtp.c_str());
  return *out ? (zvrc)0 : (zvrc)ZV_ERROR_ALLOC;
}

zvrc rct_producer_export(int32_t producer_id, const rct_producer_export_hooks *hooks, int32_t *out_export_id) {
  if (out_export_id) *out_export_id = 0;
  if (!hooks) return ZV_ERROR_INVALID_ARGS;
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(RCT_TYPE_PRODUCER_EX, sizeof(rct_producer_ex), nullptr, 2048, nullptr, &r);
  if (rc) return rc;
  auto *ex = (rct_producer_ex *)r;
  r->close_hook = export_close_lk;
  r->dispose_hook = export_dispose_lk;

  // The producer: an older export goes first; the new one links itself.
  (void)rct_resource_lock_ref(r, 1000);
  rct_resource *pr = rct_resource_acquire_lk(producer_id, RCT_TYPE_PRODUCER);
  auto *p = (rct_producer *)pr;
  int32_t router_id = 0;
  if (!p || pr->closed || !p->transport || !p->transport->router) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else {
    if (p->export_rec) (void)rct_resource_close_lk(p->export_rec);
    pr->refs++;
    ex->producer = p;
    p->export_rec = r;
    ex->kind = p->spec ? p->spec->kind : 0;
    router_id = p->transport->router->hdr.id;
    rc = codec_pick_lk(p, r->pool, &ex->codec);
  }
  if (pr) (void)rct_resource_refs_add_lk(pr, -1);  // the export holds its own
  rct_unlock();
  if (rc) return creation_fail(ex, rc);

  // The plain transport on loopback, sending to a port pair nobody holds.
  rct_transport_plain_opts *opts = nullptr;
  int32_t transport_id = 0;
  if (!(rc = rct_transport_plain_options_create(k_loopback, nullptr, &opts))) {
    opts->no_rtcp_mux = false;
    opts->comedia = false;
    rc = rct_transport_plain_create(opts, router_id, &transport_id);
  }
  if (!rc) {
    rct_lock();
    rct_resource *t = rct_resource_find_lk(transport_id, RCT_TYPE_TRANSPORT_PLAIN);
    if (!t || t->closed) {
      rc = PD_ERROR_RESOURCE_NOT_FOUND;
    } else {
      t->refs++;
      ex->transport = (rct_transport *)t;
    }
    rct_unlock();
  }
  if (rc) return creation_fail(ex, rc);
  int32_t port = rct_export_port_pick();
  if (!port) {
    ZVL_ERROR(ZV_ERROR_FAIL, "Failed to get unused port for 127.0.0.1");
    return creation_fail(ex, ZV_ERROR_FAIL);
  }
  ex->port = (uint16_t)port;  // only this thread reads it before registration
  rct_transport_connect_spec *cs = nullptr;
  if (!(rc = rct_transport_plain_connect_spec_create(k_loopback, nullptr, &cs))) {
    cs->type = RCT_TYPE_TRANSPORT_PLAIN;
    cs->port = port;
    rc = rct_transport_connect(transport_id, cs);
  }
  if (rc) return creation_fail(ex, rc);

  // The consumer: paused, with that one codec only.
  zvpool *tmp = zvpool_create(1024);
  KUL_NODE *caps = nullptr, *list = nullptr;
  rc = tmp ? kul_node_from_json("{}", &caps, tmp) : (zvrc)ZV_ERROR_ALLOC;
  if (!rc) rc = kul_node_add_array(caps, "codecs", &list, tmp);
  if (!rc) rc = rct_node_add_clone(list, nullptr, ex->codec, tmp);
  if (!rc) rc = kul_node_add_array(caps, "rtcpFeedback", nullptr, tmp);
  int32_t consumer_id = 0;
  if (!rc) rc = rct_consumer_create_node(transport_id, producer_id, caps, true, nullptr, &consumer_id);
  zvpool_destroy(tmp);
  if (!rc) {
    rct_lock();
    rct_resource *c = rct_resource_find_lk(consumer_id, RCT_TYPE_CONSUMER);
    if (!c || c->closed || r->closed) {
      rc = PD_ERROR_RESOURCE_NOT_FOUND;
    } else {
      c->refs++;
      ex->consumer = (rct_consumer *)c;
      ex->consumer->resume_with_producer = true;
      ex->consumer->export_rec = r;
    }
    rct_unlock();
  }
  // A recording takes the top layer of a simulcast or SVC producer, whatever the members'
  // consumers ask for (nothing to choose for a simple one).
  if (!rc) rc = rct_consumer_set_preferred_layers(consumer_id, RCT_LAYERS_NONE);
  if (!rc) rc = rct_producer_export_sdp(ex->kind, ex->codec, ex->port, r->pool, &ex->sdp);
  if (rc) return creation_fail(ex, rc);

  rct_lock();
  if (r->closed) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else {
    r->id = rct_resource_id_next();
    rc = rct_resource_register(r);
    if (!rc) ex->hooks = *hooks;
  }
  rct_unlock();
  if (rc) return creation_fail(ex, rc);

  if (ex->hooks.on_exported) {
    rc = ex->hooks.on_exported(ex);
  } else {
    rc = rct_consumer_resume(consumer_id);
  }
  if (rc) return creation_fail(ex, rc);
  rct_lock();
  int32_t id = r->id;
  bool closed = r->closed;
  (void)rct_resource_refs_add_lk(r, -999);
  rct_unlock();
  // Closed meanwhile (its producer went): the close hook has run; the id is still its.
  if (out_export_id) *out_export_id = id;
  return closed ? (zvrc)PD_ERROR_RESOURCE_NOT_FOUND : (zvrc)0;
}

void rct_export_port_range_set(int32_t lowest, int32_t highest) {
  std::lock_guard lk(g_ports_mtx);
  bool ok = lowest > 0 && highest < 65536 && lowest < highest;
  g_range_lo = ok ? lowest : 0;
  g_range_hi = ok ? highest : 0;
}

int32_t rct_export_port_pick() {
  {
    // Probed and marked under the lock: two exports of this process never pick one pair.
    std::lock_guard lk(g_ports_mtx);
    if (g_range_lo > 0) {
      int32_t pairs = (g_range_hi - g_range_lo + 1) / 2;
      int32_t first = (int32_t)(g_port_rng() % (uint32_t)pairs);
      int64_t now = mono_ms();
      for (int32_t i = 0; i < pairs; ++i) {
        int32_t port = g_range_lo + 2 * ((first + i) % pairs);
        if (port_taken_lk(port, now) || !net_udp_port_pair_free(k_loopback, port)) continue;
        g_ports[port] = 0;
        return port;
      }
      return 0;
    }
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    int32_t port = net_udp_port_pair_unused(k_loopback);
    if (!port) return 0;
    std::lock_guard lk(g_ports_mtx);
    if (port_taken_lk(port, mono_ms())) continue;
    g_ports[port] = 0;
    return port;
  }
  return 0;
}

void rct_export_port_release(int32_t port) {
  std::lock_guard lk(g_ports_mtx);
  auto it = g_ports.find(port);
  if (it != g_ports.end() && it->second == 0) it->second = mono_ms() + RCT_EXPORT_PORT_QUARANTINE_MS;
}

bool rct_export_port_held(int32_t port) {
  std::lock_guard lk(g_ports_mtx);
  return port_taken_lk(port, mono_ms());
}

void rct_producer_export_close(int32_t export_id) {
  rct_lock();
  rct_resource *r = rct_resource_acquire_lk(export_id, RCT_TYPE_PRODUCER_EX);
  if (r) r = rct_resource_close_lk(r);
  rct_resource_release(r, __func__);
}

zvrc rct_export_consumer_pause(int32_t export_id) { return consumer_toggle(export_id, true); }

zvrc rct_export_consumer_resume(int32_t export_id) { return consumer_toggle(export_id, false); }

zvrc rct_producer_export_init() {
  if (g_handler_id) return 0;
  return wrc_event_handler_add(on_event, nullptr, &g_handler_id);
}

void rct_producer_export_dispose() {
  if (!g_handler_id) return;
  (void)wrc_event_handler_remove(g_handler_id);  // 0 also when gone already
  g_handler_id = 0;
}
