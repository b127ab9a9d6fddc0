// WebRTC transports: their options (listen addresses, from the configuration when none are
// given, else 127.0.0.1), the creation request, the DTLS parameters a browser sends to
// connect (checked before they go into a request) and the connect request's data.
#include <cstring>

#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/rct/rct_transport_int.h"
#include "media/wrc/wrc.h"

namespace {

// The longest fingerprint value ("sha-512" as hex pairs with colons is 191 bytes) and role.
constexpr size_t k_fingerprint_max = 256;
constexpr size_t k_role_max = 16;

// An entry whose listen address and announced one (the listen address when none) are those of
// one already listed: the worker would open a second port set and every transport would offer
// each candidate twice.
bool listen_listed(const rct_transport_webrtc_opts *opts, const char *ip, const char *announced) {
  // Without an announced address an entry shows its listen address, so {A, null} and {A, A} count
  // as the same, while {A, B} is a separate entry. The comparison is of the exact text.
  const char *shown = announced ? announced : ip;
  for (const rct_transport_listen_ip *e = opts->listen; e; e = e->next)
    if (!strcmp(e->ip, ip) && !strcmp(e->announced_ip ? e->announced_ip : e->ip, shown)) return true;
  return false;
}

// A duplicate counts as success, so callers can't tell it from an added entry. Both texts are
// copied into the options' pool and live as long as it does.
zvrc listen_add(rct_transport_webrtc_opts *opts, const char *ip, const char *announced) {
  if (listen_listed(opts, ip, announced)) return 0;
  auto *e = zvpool_new<rct_transport_listen_ip>(opts->pool);
  if (!e || !(e->ip = zvpool_strdup_simple(opts->pool, ip)) ||
      (announced && !(e->announced_ip = zvpool_strdup_simple(opts->pool, announced))))
    return ZV_ERROR_ALLOC;
  // Linked only once its copies succeeded, so a failed allocation leaves the list as it was.
  // Adding at the head means that A, then B, is sent to the worker as B, A.
  e->next = opts->listen;
  opts->listen = e;
  return 0;
}

zvrc listen_from_config(rct_transport_webrtc_opts *opts) {
  // Goes through the public setter rather than listen_add so that a configured "auto" is resolved
  // as well.
  for (const wrc_listen *e = wrc_config_get()->listen; e; e = e->next) {
    if (zvrc rc = rct_transport_webrtc_opts_listen_ip_set(opts, e->ip, e->announced_ip)) return rc;
  }
  // Looks at the list and not at the configuration: a configuration holding just "auto" adds
  // nothing when no address was detected, and the loopback address must still step in, or the
  // request would carry an empty listenIps.
  return opts->listen ? 0 : listen_add(opts, "127.0.0.1", nullptr);
}

// Expects the defaults to be filled in already, since it writes the fields as they stand. Works in
// a scratch pool freed at the end, with each step skipped once rc is set.
zvrc create_data(rct_transport_webrtc_opts *o, KUL **out) {
  zvpool *pool = zvpool_create(0);
  if (!pool) return ZV_ERROR_ALLOC;
  KUL_NODE *root = nullptr, *ips = nullptr, *streams = nullptr;
  zvrc rc = kul_node_from_json("{}", &root, pool);
  if (!rc) rc = kul_node_add_array(root, "listenIps", &ips, pool);
  for (rct_transport_listen_ip *e = o->listen; e && !rc; e = e->next) {
    KUL_NODE *ip = nullptr;
    if (!(rc = kul_node_add_object(ips, nullptr, &ip, pool)) && !(rc = kul_node_add_str(ip, "ip", e->ip, -1, nullptr, pool)) &&
        e->announced_ip)
      rc = kul_node_add_str(ip, "announcedIp", e->announced_ip, -1, nullptr, pool);
  }
  // Every key is written, false ones too. The default 0x27 is 0x1 + 0x2 + 0x4 + 0x20, which gives
  // enableUdp, preferUdp, enableTcp and isDataChannel true, preferTcp and enableSctp false.
  struct {
    const char *key;
    uint32_t bit;
  } const flags[] = {{"enableUdp", RCT_TRANSPORT_UDP},       {"enableTcp", RCT_TRANSPORT_TCP},
                     {"preferUdp", RCT_TRANSPORT_PREFER_UDP}, {"preferTcp", RCT_TRANSPORT_PREFER_TCP},
                     {"enableSctp", RCT_TRANSPORT_SCTP},      {"isDataChannel", RCT_TRANSPORT_DATA_CHANNEL}};
  for (auto &f : flags)
    if (!rc) rc = kul_node_add_bool(root, f.key, (o->flags & f.bit) != 0, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(root, "initialAvailableOutgoingBitrate", o->initial_available_outgoing_bitrate, nullptr, pool);
  if (!rc) rc = kul_node_add_object(root, "numSctpStreams", &streams, pool);
  if (!rc) rc = kul_node_add_i64(streams, "OS", o->sctp_os, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(streams, "MIS", o->sctp_mis, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(root, "maxSctpMessageSize", o->max_sctp_message_size, nullptr, pool);
  if (!rc) rc = kul_from_node(out, root);
  zvpool_destroy(pool);
  return rc;
}

// Logs the reason and returns the code, so that each check below refuses in one statement. The
// text is a fixed one; the peer's own data is not put in the log.
zvrc invalid(const char *what) {
  ZVL_WARN(WRC_ERROR_INVALID_DATA_RECEIVED, "RCT dtlsParameters refused: %s", what);
  return WRC_ERROR_INVALID_DATA_RECEIVED;
}

}  // namespace

zvrc rct_transport_webrtc_opts_create_flags(uint32_t flags, rct_transport_webrtc_opts **out) {
  *out = nullptr;
  zvpool *pool = zvpool_create(512);
  if (!pool) return ZV_ERROR_ALLOC;
  auto *o = zvpool_new<rct_transport_webrtc_opts>(pool);
  if (!o) {
    zvpool_destroy(pool);
    return ZV_ERROR_ALLOC;
  }
  o->pool = pool;
  // Stored as given, 0 included; the default replaces it at creation. The fields not set here must
  // start as zero, because creation reads 0 as "not set".
  o->flags = flags;
  *out = o;
  return 0;
}

zvrc rct_transport_webrtc_opts_create(uint32_t flags, const char *listen_ip, const char *announced_ip,
                                      rct_transport_webrtc_opts **out) {
  zvrc rc = rct_transport_webrtc_opts_create_flags(flags, out);
  if (rc || !listen_ip) return rc;
  // A failed address takes the whole record with it and clears *out, so the caller gets either
  // usable options or null.
  if ((rc = rct_transport_webrtc_opts_listen_ip_set(*out, listen_ip, announced_ip))) {
    rct_transport_webrtc_opts_destroy(*out);
    *out = nullptr;
  }
  return rc;
}

zvrc rct_transport_webrtc_opts_listen_ip_set(rct_transport_webrtc_opts *opts, const char *ip,
                                             const char *announced_ip) {
  if (!ip || !opts || !opts->pool) return ZV_ERROR_INVALID_ARGS;
  // Only the listen address is replaced; announced_ip is kept as the caller gave it.
  if (!strcmp(ip, "auto")) {
    const wrc_config *cfg = wrc_config_get();
    if (!cfg->detected_ip) {
      ZVL_WARN(0, "Failed to detect host IP address");
      // Success with nothing added: if the list stays empty, rct_transport_webrtc_create turns to
      // the configured addresses and then to loopback.
      return 0;
    }
    ip = cfg->detected_ip;
    if (cfg->log_verbose) ZVL_INFO("Using auto detected host IP address: %s", ip);
  }
  return listen_add(opts, ip, announced_ip);
}

void rct_transport_webrtc_opts_destroy(rct_transport_webrtc_opts *opts) {
  if (opts) zvpool_destroy(opts->pool);
}

zvrc rct_transport_webrtc_create(rct_transport_webrtc_opts *opts, int32_t router_id, int32_t *out_id) {
  if (!opts || !out_id) {
    rct_transport_webrtc_opts_destroy(opts);
    return ZV_ERROR_INVALID_ARGS;
  }
  *out_id = 0;
  // The configuration is used only when the caller listed no address; the two are never merged. A
  // failure here is held in rc, passes over the defaults and skips create_data, so one branch
  // below frees the options.
  zvrc rc = opts->listen ? 0 : listen_from_config(opts);
  // Only a value of 0 gets the default set. Any other replaces it whole: 0x1 means UDP alone, with
  // no TCP and no data channel.
  if (!opts->flags) opts->flags = RCT_TRANSPORT_FLAGS_DEFAULT;
  if (!opts->initial_available_outgoing_bitrate) opts->initial_available_outgoing_bitrate = 600000;
  if (!opts->max_sctp_message_size) opts->max_sctp_message_size = 262144;
  if (!opts->sctp_os) opts->sctp_os = 1024;
  if (!opts->sctp_mis) opts->sctp_mis = 1024;
  KUL *data = nullptr;
  if (!rc) rc = create_data(opts, &data);
  if (rc) {
    rct_transport_webrtc_opts_destroy(opts);
    return rc;
  }
  rct_resource *r = nullptr;
  // From here the pool belongs to the transport being made, so this path destroys only the request
  // data, which is not in it.
  if ((rc = rct_resource_new(RCT_TYPE_TRANSPORT_WEBRTC, sizeof(rct_transport), opts->pool, 0, nullptr, &r))) {
    kul_destroy(&data);
    return rc;
  }
  return rct_transport_create_common((rct_transport *)r, router_id, WRC_ROUTER_CREATE_WEBRTC_TRANSPORT, data, out_id);
}

// Copies what it accepts into the spec's own pool, so the result doesn't depend on the life of the
// dtls document. Stops at the first fault, and *out stays null unless everything passed.
zvrc rct_transport_dtls_parameters_parse(const KUL_NODE *dtls, rct_transport_connect_spec **out) {
  *out = nullptr;
  zvpool *pool = zvpool_create(512);
  auto *spec = pool ? zvpool_new<rct_transport_connect_spec>(pool) : nullptr;
  if (!spec) {
    zvpool_destroy(pool);
    return ZV_ERROR_ALLOC;
  }
  spec->pool = pool;
  spec->type = RCT_TYPE_TRANSPORT_WEBRTC;
  zvrc rc = 0;
  KUL_NODE *fps = rct_node_member(dtls, "fingerprints");
  // Points at the link to fill next: first the head of the list, then the next field of the last
  // entry. This appends without walking the list, and needs a new entry's next to start as null.
  rct_transport_fingerprint **tail = &spec->fingerprints;
  if (!fps) {
    // A missing member gets its own code; a member that is there but malformed gets the invalid
    // data one.
    ZVL_ERROR(ZV_ERROR_NOT_IMPLEMENTED, "RCT dtlsParameters without fingerprints");
    rc = ZV_ERROR_NOT_IMPLEMENTED;
  } else if (fps->type != KUL_TYPE_ARRAY) {
    rc = invalid("fingerprints is not an array");
  } else if (kul_node_children_count(fps) > RCT_RTP_MAX_FINGERPRINTS) {
    rc = invalid("too many fingerprints");
  }
  // Starts only if the checks above passed, so fps is known to be an array within the limit here.
  for (KUL_NODE *f = fps && !rc ? fps->child : nullptr; f && !rc; f = f->next) {
    int vlen = 0;
    const char *alg = rct_node_str(f, "algorithm", nullptr), *value = rct_node_str(f, "value", &vlen);
    // 0 stands for an unknown name. Only the number is kept; rct_transport_webrtc_connect_data
    // turns it back into a name, so the peer's spelling never reaches the worker.
    int32_t n = rct_dtls_fingerprint_algorithm_parse(alg);
    if (!alg || !value || !n) {
      rc = invalid("a fingerprint without a known algorithm and a value");
    } else if (wrc_text_check(value, (size_t)vlen, WRC_TEXT_ASCII, k_fingerprint_max)) {
      rc = invalid("a fingerprint value that is not short ASCII");
    } else {
      auto *fp = zvpool_new<rct_transport_fingerprint>(pool);
      if (!fp || !(fp->value = zvpool_strndup_simple(pool, value, (size_t)vlen))) {
        rc = ZV_ERROR_ALLOC;
      } else {
        fp->algorithm = n;
        *tail = fp;  // kept in the browser's order: the worker uses the first
        tail = &fp->next;
      }
    }
  }
  int rlen = 0;
  // Not looked up after a failure, so the first error is the one returned. An absent role is no
  // error: dtls_role stays null and the request goes out without a "role".
  const char *role = rc ? nullptr : rct_node_str(dtls, "role", &rlen);
  if (role) {
    if (wrc_text_check(role, (size_t)rlen, WRC_TEXT_ASCII, k_role_max))
      rc = invalid("a role that is not short ASCII");
    else if (!(spec->dtls_role = zvpool_strndup_simple(pool, role, (size_t)rlen)))
      rc = ZV_ERROR_ALLOC;
  }
  // Freeing the pool drops the spec together with the entries accepted before the failure.
  if (rc) {
    zvpool_destroy(pool);
    return rc;
  }
  *out = spec;
  return 0;
}

void rct_transport_connect_spec_destroy(rct_transport_connect_spec *spec) {
  if (spec) zvpool_destroy(spec->pool);
}

// Reads the spec without changing or freeing it; it stays the caller's. The new document must not
// depend on the scratch pool, which is gone on return.
zvrc rct_transport_webrtc_connect_data(const rct_transport_connect_spec *spec, KUL **out) {
  *out = nullptr;
  zvpool *pool = zvpool_create(0);
  if (!pool) return ZV_ERROR_ALLOC;
  KUL_NODE *root = nullptr, *dtls = nullptr, *fps = nullptr;
  zvrc rc = kul_node_from_json("{}", &root, pool);
  if (!rc) rc = kul_node_add_object(root, "dtlsParameters", &dtls, pool);
  if (!rc && spec->dtls_role) rc = kul_node_add_str(dtls, "role", spec->dtls_role, -1, nullptr, pool);
  // Created before the loop and regardless of the list's length, so the key is present even
  // without entries. The loop keeps the order of the list, which is the order the peer sent.
  if (!rc) rc = kul_node_add_array(dtls, "fingerprints", &fps, pool);
  for (const rct_transport_fingerprint *f = spec->fingerprints; f && !rc; f = f->next) {
    KUL_NODE *o = nullptr;
    if (!(rc = kul_node_add_object(fps, nullptr, &o, pool)) &&
        !(rc = kul_node_add_str(o, "algorithm", rct_dtls_fingerprint_algorithm_name(f->algorithm), -1, nullptr, pool)))
      rc = kul_node_add_str(o, "value", f->value, -1, nullptr, pool);
  }
  if (!rc) rc = kul_from_node(out, root);
  zvpool_destroy(pool);
  return rc;
}
