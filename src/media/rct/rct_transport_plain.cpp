// Plain RTP transports: their options, the creation request, and the connect request (remote
// address and ports, optional SRTP parameters).
#include <cstring>

#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_transport.h"
#include "media/rct/rct_transport_int.h"
#include "media/wrc/wrc.h"

namespace {

// Serves both the creation and the connect request: 1 gives the _32 name, while 0 and every other
// number give the _80 one, so an unset field in either record ends up as _80.
const char *suite_name(int32_t suite) {
  return suite == 1 ? "AES_CM_128_HMAC_SHA1_32" : "AES_CM_128_HMAC_SHA1_80";
}

// Builds the document in a scratch pool that is freed before returning, so *out has to stand on
// its own. The first failure makes each later step a no-op, and the pool is released in one place
// whatever happened.
zvrc create_data(const rct_transport_plain_opts *o, KUL **out) {
  zvpool *pool = zvpool_create(0);
  if (!pool) return ZV_ERROR_ALLOC;
  KUL_NODE *root = nullptr, *ip = nullptr, *streams = nullptr;
  zvrc rc = kul_node_from_json("{}", &root, pool);
  if (!rc) rc = kul_node_add_object(root, "listenIp", &ip, pool);
  if (!rc) rc = kul_node_add_str(ip, "ip", o->listen_ip, -1, nullptr, pool);
  if (!rc && o->announced_ip) rc = kul_node_add_str(ip, "announcedIp", o->announced_ip, -1, nullptr, pool);
  // Inverted on purpose: the option is the negative one, so a record left at zero asks for RTCP
  // multiplexing.
  if (!rc) rc = kul_node_add_bool(root, "rtcpMux", !o->no_rtcp_mux, nullptr, pool);
  if (!rc) rc = kul_node_add_bool(root, "comedia", o->comedia, nullptr, pool);
  if (!rc) rc = kul_node_add_bool(root, "enableSctp", o->enable_sctp, nullptr, pool);
  // The stream counts and the message size go out even when enableSctp is false; the flag alone
  // tells whether SCTP is wanted.
  if (!rc) rc = kul_node_add_object(root, "numSctpStreams", &streams, pool);
  if (!rc) rc = kul_node_add_i64(streams, "OS", o->sctp_os, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(streams, "MIS", o->sctp_mis, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(root, "maxSctpMessageSize", o->max_sctp_message_size, nullptr, pool);
  if (!rc) rc = kul_node_add_bool(root, "isDataChannel", false, nullptr, pool);
  if (!rc) rc = kul_node_add_bool(root, "enableSrtp", o->enable_srtp, nullptr, pool);
  if (!rc) rc = kul_node_add_str(root, "srtpCryptoSuite", suite_name(o->srtp_crypto_suite), -1, nullptr, pool);
  if (!rc) rc = kul_from_node(out, root);
  zvpool_destroy(pool);
  return rc;
}

}  // namespace

zvrc rct_transport_plain_options_create(const char *listen_ip, const char *announced_ip,
                                        rct_transport_plain_opts **out) {
  *out = nullptr;
  if (!listen_ip) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "listen_ip is not set");
    return ZV_ERROR_INVALID_ARGS;
  }
  zvpool *pool = zvpool_create(512);
  auto *o = pool ? zvpool_new<rct_transport_plain_opts>(pool) : nullptr;
  // Each copy is checked as it is made. A null announced_ip skips its copy and leaves the field
  // null, which create_data takes as "send no announcedIp".
  if (!o || !(o->listen_ip = zvpool_strdup_simple(pool, listen_ip)) ||
      (announced_ip && !(o->announced_ip = zvpool_strdup_simple(pool, announced_ip)))) {
    zvpool_destroy(pool);
    return ZV_ERROR_ALLOC;
  }
  o->pool = pool;
  *out = o;
  return 0;
}

// The record lives in the pool it points to, so this one call frees the strings and opts itself;
// nothing of it may be read afterwards.
void rct_transport_plain_opts_destroy(rct_transport_plain_opts *opts) {
  if (opts) zvpool_destroy(opts->pool);
}

zvrc rct_transport_plain_create(rct_transport_plain_opts *opts, int32_t router_id, int32_t *out_id) {
  // The options count as consumed even for a missing out_id, so a caller never has to free them
  // after this call.
  if (!opts || !out_id) {
    rct_transport_plain_opts_destroy(opts);
    return ZV_ERROR_INVALID_ARGS;
  }
  *out_id = 0;
  // Defaults are filled in before create_data reads the fields, each on its own: sctp_os 16 with
  // sctp_mis 0 is sent as OS 16, MIS 1024.
  if (!opts->max_sctp_message_size) opts->max_sctp_message_size = 262144;
  if (!opts->sctp_os) opts->sctp_os = 1024;
  if (!opts->sctp_mis) opts->sctp_mis = 1024;
  KUL *data = nullptr;
  zvrc rc = create_data(opts, &data);
  if (rc) {
    rct_transport_plain_opts_destroy(opts);
    return rc;
  }
  rct_resource *r = nullptr;
  // The transport record takes over the pool of the options, so opts is not freed separately from
  // here on. The request data is a separate document and is still ours to destroy on failure.
  if ((rc = rct_resource_new(RCT_TYPE_TRANSPORT_PLAIN, sizeof(rct_transport), opts->pool, 0, nullptr, &r))) {
    kul_destroy(&data);
    return rc;
  }
  // The cast relies on hdr being the first member of rct_transport and on the size passed to
  // rct_resource_new.
  return rct_transport_create_common((rct_transport *)r, router_id, WRC_ROUTER_CREATE_PLAIN_TRANSPORT, data, out_id);
}

zvrc rct_transport_plain_connect_spec_create(const char *remote_ip, const char *srtp_key,
                                             rct_transport_connect_spec **out) {
  *out = nullptr;
  zvpool *pool = zvpool_create(512);
  auto *spec = pool ? zvpool_new<rct_transport_connect_spec>(pool) : nullptr;
  // Unlike the listen address of the options, both texts may be null; a null one is simply left
  // out of the request later.
  if (!spec || (remote_ip && !(spec->remote_ip = zvpool_strdup_simple(pool, remote_ip))) ||
      (srtp_key && !(spec->srtp_key = zvpool_strdup_simple(pool, srtp_key)))) {
    zvpool_destroy(pool);
    return ZV_ERROR_ALLOC;
  }
  spec->pool = pool;
  spec->type = RCT_TYPE_TRANSPORT_PLAIN;
  *out = spec;
  return 0;
}

zvrc rct_transport_plain_connect_data(const rct_transport_connect_spec *spec, KUL **out) {
  *out = nullptr;
  zvpool *pool = zvpool_create(0);
  if (!pool) return ZV_ERROR_ALLOC;
  KUL_NODE *root = nullptr, *srtp = nullptr;
  zvrc rc = kul_node_from_json("{}", &root, pool);
  if (!rc && spec->remote_ip) rc = kul_node_add_str(root, "ip", spec->remote_ip, -1, nullptr, pool);
  // Only positive ports are written: port 5004 with rtcp_port 0 yields "port" and no "rtcpPort"
  // key at all, rather than a zero.
  if (!rc && spec->port > 0) rc = kul_node_add_i64(root, "port", spec->port, nullptr, pool);
  if (!rc && spec->rtcp_port > 0) rc = kul_node_add_i64(root, "rtcpPort", spec->rtcp_port, nullptr, pool);
  // The key decides whether SRTP parameters are sent; without it the suite number is ignored.
  if (!rc && spec->srtp_key) {
    if (!(rc = kul_node_add_object(root, "srtpParameters", &srtp, pool)) &&
        !(rc = kul_node_add_str(srtp, "cryptoSuite", suite_name(spec->srtp_crypto_suite), -1, nullptr, pool)))
      rc = kul_node_add_str(srtp, "keyBase64", spec->srtp_key, -1, nullptr, pool);
  }
  if (!rc) rc = kul_from_node(out, root);
  zvpool_destroy(pool);
  return rc;
}
