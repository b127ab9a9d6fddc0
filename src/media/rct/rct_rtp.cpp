// RTP parameter helpers: the built-in supported capabilities (every router's capabilities are
// derived from them), codec comparison with its H.264 and VP9 rules, the RTX test, feedback
// normalisation, scalability modes, fingerprint algorithm names and input size limits.
#include "media/rct/rct_rtp.h"

#include <strings.h>

#include <cstring>

#include "kul_json.h"
#include "kul_ptr.h"
#include "media/rct/rct.h"
#include "media/rct/rct_h264.h"
#include "media/wrc/wrc.h"
#include "zvre.h"
#include "zvutf8.h"

namespace {

// Keeps the supported RTP capabilities as one JSON text and offers the checks that compare, tidy
// and bound RTP parameter trees. Nothing is remembered between calls: each function works on the
// nodes it is given, and those that add nodes take the pool to allocate from, which must live as
// long as the tree. Members are read through rct_node_member, rct_node_str and rct_node_i64, so a
// missing or wrongly typed member turns into null or a default instead of an error. Codec matching
// reports a difference through its output flag and keeps the return code for failures while
// changing a codec.
#define RCT_FB_VIDEO                                                                                        \
  "[{\"type\":\"nack\",\"parameter\":\"\"},{\"type\":\"nack\",\"parameter\":\"pli\"},"                     \
  "{\"type\":\"ccm\",\"parameter\":\"fir\"},{\"type\":\"goog-remb\",\"parameter\":\"\"},"                  \
  "{\"type\":\"transport-cc\",\"parameter\":\"\"}]"
// Feedback list of the audio codecs that carry media; CN and telephone-event pass "[]" instead.
#define RCT_FB_TCC "[{\"type\":\"transport-cc\",\"parameter\":\"\"}]"
// The pt argument is either empty or a whole member with its own trailing comma. The expansion
// also ends in a comma, so another codec entry must follow it in k_supported; a video entry
// follows the last one.
#define RCT_AUDIO(mime, pt, rate, fb) \
  "{\"kind\":\"audio\",\"mimeType\":\"audio/" mime "\"," pt "\"clockRate\":" #rate ",\"channels\":1,\"rtcpFeedback\":" fb "},"
// Adds no trailing comma, unlike RCT_AUDIO: the list writes "," between entries and nothing after
// the last one.
#define RCT_HDR(kind, uri, id, dir)                                                                   \
  "{\"kind\":\"" kind "\",\"uri\":\"" uri "\",\"preferredId\":" #id ",\"preferredEncrypt\":false," \
  "\"direction\":\"" dir "\"}"

// Opus is spelled out because RCT_AUDIO fixes channels at 1. H264 is listed once per
// packetization-mode, since rct_codecs_match takes different modes for different codecs. A
// misplaced comma here still compiles and shows up only when the text is parsed.
const char *const k_supported =
    "{\"codecs\":["
    "{\"kind\":\"audio\",\"mimeType\":\"audio/opus\",\"clockRate\":48000,\"channels\":2,\"rtcpFeedback\":" RCT_FB_TCC
    "},"
    RCT_AUDIO("PCMU", "\"preferredPayloadType\":0,", 8000, RCT_FB_TCC)
    RCT_AUDIO("PCMA", "\"preferredPayloadType\":8,", 8000, RCT_FB_TCC)
    RCT_AUDIO("ISAC", "", 32000, RCT_FB_TCC)
    RCT_AUDIO("ISAC", "", 16000, RCT_FB_TCC)
    RCT_AUDIO("G722", "\"preferredPayloadType\":9,", 8000, RCT_FB_TCC)
    RCT_AUDIO("iLBC", "", 8000, RCT_FB_TCC)
    RCT_AUDIO("SILK", "", 24000, RCT_FB_TCC)
    RCT_AUDIO("SILK", "", 16000, RCT_FB_TCC)
    RCT_AUDIO("SILK", "", 12000, RCT_FB_TCC)
    RCT_AUDIO("SILK", "", 8000, RCT_FB_TCC)
    RCT_AUDIO("CN", "\"preferredPayloadType\":13,", 32000, "[]")
    RCT_AUDIO("CN", "\"preferredPayloadType\":13,", 16000, "[]")
    RCT_AUDIO("CN", "\"preferredPayloadType\":13,", 8000, "[]")
    RCT_AUDIO("telephone-event", "", 48000, "[]")
    RCT_AUDIO("telephone-event", "", 32000, "[]")
    RCT_AUDIO("telephone-event", "", 16000, "[]")
    RCT_AUDIO("telephone-event", "", 8000, "[]")
    "{\"kind\":\"video\",\"mimeType\":\"video/VP8\",\"clockRate\":90000,\"rtcpFeedback\":" RCT_FB_VIDEO "},"
    "{\"kind\":\"video\",\"mimeType\":\"video/VP9\",\"clockRate\":90000,\"rtcpFeedback\":" RCT_FB_VIDEO "},"
    "{\"kind\":\"video\",\"mimeType\":\"video/H264\",\"clockRate\":90000,"
    "\"parameters\":{\"packetization-mode\":1,\"level-asymmetry-allowed\":1},\"rtcpFeedback\":" RCT_FB_VIDEO "},"
    "{\"kind\":\"video\",\"mimeType\":\"video/H264\",\"clockRate\":90000,"
    "\"parameters\":{\"packetization-mode\":0,\"level-asymmetry-allowed\":1},\"rtcpFeedback\":" RCT_FB_VIDEO "},"
    "{\"kind\":\"video\",\"mimeType\":\"video/H265\",\"clockRate\":90000,"
    "\"parameters\":{\"packetization-mode\":1,\"level-asymmetry-allowed\":1},\"rtcpFeedback\":" RCT_FB_VIDEO "},"
    "{\"kind\":\"video\",\"mimeType\":\"video/H265\",\"clockRate\":90000,"
    "\"parameters\":{\"packetization-mode\":0,\"level-asymmetry-allowed\":1},\"rtcpFeedback\":" RCT_FB_VIDEO "}"
    "],\"headerExtensions\":["
    RCT_HDR("audio", "urn:ietf:params:rtp-hdrext:sdes:mid", 1, "sendrecv") ","
    RCT_HDR("video", "urn:ietf:params:rtp-hdrext:sdes:mid", 1, "sendrecv") ","
    RCT_HDR("video", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", 2, "recvonly") ","
    RCT_HDR("video", "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", 3, "recvonly") ","
    RCT_HDR("audio", "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", 4, "sendrecv") ","
    RCT_HDR("video", "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", 4, "sendrecv") ","
    RCT_HDR("audio", "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", 5, "recvonly") ","
    RCT_HDR("video", "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", 5, "sendrecv") ","
    RCT_HDR("video", "http://tools.ietf.org/html/draft-ietf-avtext-framemarking-07", 6, "sendrecv") ","
    RCT_HDR("video", "urn:ietf:params:rtp-hdrext:framemarking", 7, "sendrecv") ","
    RCT_HDR("audio", "urn:ietf:params:rtp-hdrext:ssrc-audio-level", 10, "sendrecv") ","
    RCT_HDR("video", "urn:3gpp:video-orientation", 11, "sendrecv") ","
    RCT_HDR("video", "urn:ietf:params:rtp-hdrext:toffset", 12, "sendrecv")
    "]}";

// The algorithm number is the index plus 1, so "sha-256" at index 4 is number 5. The order and the
// count of 7 are relied on by both the name and the parse function.
const char *const k_fingerprint_names[] = {"md2", "md5", "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"};

// Same length and equal ignoring case, code point by code point.
bool mime_equal(const char *a, int alen, const char *b, int blen) {
  // A null text on either side is a mismatch, so two codecs that both lack a mimeType do not match
  // each other.
  return a && b && alen == blen && zvutf8_ncasecmp(a, b, (size_t)alen) == 0;
}

bool mime_is(const KUL_NODE *codec, const char *mime) {
  int len = 0;
  const char *m = rct_node_str(codec, "mimeType", &len);
  // The length is compared first, which rules out prefixes and bounds the comparison by the node's
  // own length.
  return m && len == (int)strlen(mime) && !strncasecmp(m, mime, (size_t)len);
}

int64_t param_i64(const KUL_NODE *codec, const char *key) {
  // A missing or non-integer parameter reads as 0, so a codec without packetization-mode equals
  // one that states 0.
  return rct_node_i64(rct_node_member(codec, "parameters"), key, 0);
}

// Removes a member when present.
void member_remove(KUL_NODE *obj, const char *key) {
  KUL_NODE *m = rct_node_member(obj, key);
  if (m) kul_node_remove(obj, m);
}

// Logs and returns the code in one step, so that callers can return its result directly. The
// number logged is the size found, not the limit.
zvrc size_fail(const char *what, int n) {
  ZVL_WARN(WRC_ERROR_INVALID_INPUT, "RTP parameters refused: %s (%d) over its limit", what, n);
  return WRC_ERROR_INVALID_INPUT;
}

zvrc list_check(const KUL_NODE *params, const char *key, int limit) {
  KUL_NODE *l = rct_node_member(params, key);
  // A missing list or a member that is no array passes here; only length is judged. With a limit
  // of 128, 128 entries are accepted and 129 are refused.
  if (l && l->type == KUL_TYPE_ARRAY && kul_node_children_count(l) > limit)
    return size_fail(key, kul_node_children_count(l));
  return 0;
}

// Every text member named like an identifier, at any depth below n.
zvrc ids_check(const KUL_NODE *n, int depth) {
  static const char *const ids[] = {"mid", "rid", "cname", "mimeType", "uri", "scalabilityMode"};
  // Bounds the recursion on nested input. The root is depth 0, its "codecs" array 1, a codec 2 and
  // that codec's "parameters" 3; a container at depth 9 is refused.
  if (depth > 8) return size_fail("nesting", depth);
  for (KUL_NODE *c = n->child; c; c = c->next) {
    // Only texts already over the limit have their key looked up. Array elements are left out
    // because the name of an identifier comes from an object's key. A text of 255 bytes passes,
    // one of 256 does not.
    if (c->type == KUL_TYPE_STR && n->type == KUL_TYPE_OBJECT && c->vsize > RCT_RTP_MAX_ID_LEN) {
      // The stored key length must equal the name's before the bytes are compared, so "middle" is
      // not taken for "mid".
      for (const char *id : ids)
        if ((int)strlen(id) == c->klidx && !memcmp(c->key, id, (size_t)c->klidx)) return size_fail(id, c->vsize);
    }
    if (c->type == KUL_TYPE_OBJECT || c->type == KUL_TYPE_ARRAY) {
      // The first refusal found ends the walk and is passed up unchanged.
      zvrc rc = ids_check(c, depth + 1);
      if (rc) return rc;
    }
  }
  return 0;
}

}  // namespace

// --- Node helpers --------------------------------------------------------------------------

KUL_NODE *rct_node_member(const KUL_NODE *n, const char *key) { return kul_node_member(n, key); }

// The copy is linked into parent last, so a failed clone or key allocation leaves parent as it
// was; the unlinked copy stays in the pool.
zvrc rct_node_add_clone(KUL_NODE *parent, const char *key, const KUL_NODE *src, zvpool *pool, KUL_NODE **out) {
  KUL_NODE *copy = nullptr;
  zvrc rc = kul_node_clone(src, &copy, pool);
  if (rc) return rc;
  if (key) {
    // The copy needs its own key, as src may have been stored under another name or under none.
    // Key and klidx must be set together, because lookups such as the one in ids_check use the
    // length.
    copy->key = zvpool_strdup_simple(pool, key);
    if (!copy->key) return ZV_ERROR_ALLOC;
    copy->klidx = (int)strlen(key);
  } else {
    // Drops a key that came along with the source, for a copy that goes into an array.
    copy->key = nullptr;
  }
  kul_node_add(parent, copy);
  if (out) *out = copy;
  return 0;
}

int64_t rct_node_i64(const KUL_NODE *n, const char *key, int64_t def) {
  KUL_NODE *m = rct_node_member(n, key);
  // Only KUL_TYPE_I64 counts: a number sent as the text "1" gives def.
  return m && m->type == KUL_TYPE_I64 ? m->value.i64 : def;
}

const char *rct_node_str(const KUL_NODE *n, const char *key, int *out_len) {
  KUL_NODE *m = rct_node_member(n, key);
  if (!m || m->type != KUL_TYPE_STR || !m->value.str) return nullptr;
  // Written only on success, so callers preset their length to 0.
  if (out_len) *out_len = m->vsize;
  return m->value.str;
}

// --- Helpers ---------------------------------------------------------------------------------

zvrc rct_rtp_supported_capabilities_parse(zvpool *pool, KUL_NODE **out) {
  return kul_node_from_json(k_supported, out, pool);
}

bool rct_codec_is_rtx(const KUL_NODE *codec) {
  int len = 0;
  const char *m = rct_node_str(codec, "mimeType", &len);
  // The minimum of 5 demands at least one byte before the four of "/rtx": "a/rtx" passes, a bare
  // "/rtx" does not.
  return m && len >= 5 && !strncasecmp(m + len - 4, "/rtx", 4);
}

zvrc rct_rtcp_feedback_validate(KUL_NODE *fb, zvpool *pool) {
  if (!fb || fb->type != KUL_TYPE_OBJECT) {
    ZVL_ERROR(RCT_ERROR_INVALID_RTP_PARAMETERS, "fb is not an object");
    return RCT_ERROR_INVALID_RTP_PARAMETERS;
  }
  if (!rct_node_str(fb, "type", nullptr)) {
    ZVL_ERROR(RCT_ERROR_INVALID_RTP_PARAMETERS, "missing fb.type");
    return RCT_ERROR_INVALID_RTP_PARAMETERS;
  }
  KUL_NODE *p = rct_node_member(fb, "parameter");
  // Filling in "" gives later readers a text "parameter" to compare, whether the sender left it
  // out or not.
  if (!p) return kul_node_add_str(fb, "parameter", "", 0, nullptr, pool);
  if (p->type != KUL_TYPE_STR || !p->value.str) {
    // The old value is cleared while the node still has its old type; type, text and length are
    // then changed together.
    kul_node_clear_value(p);
    p->type = KUL_TYPE_STR;
    p->value.str = "";
    p->vsize = 0;
  }
  return 0;
}

zvrc rct_codecs_match(KUL_NODE *a, KUL_NODE *b, bool strict, bool modify, zvpool *pool, bool *out_matched) {
  *out_matched = false;
  int alen = 0, blen = 0;
  const char *am = rct_node_str(a, "mimeType", &alen);
  const char *bm = rct_node_str(b, "mimeType", &blen);
  // Not matching is an ordinary result: 0 is returned and *out_matched stays false. From here on
  // both mime types are equal, so testing that of a is enough.
  if (!mime_equal(am, alen, bm, blen)) return 0;
  zvrc rc = 0;
  // An error from the comparison counts as no match and is not returned to the caller.
  if (kul_node_compare_path(a, b, "/clockRate", KUL_TYPE_NONE, &rc) != 0 || rc) return 0;
  if (kul_node_compare_path(a, b, "/channels", KUL_TYPE_NONE, &rc) != 0 || rc) return 0;
  if (mime_is(a, "video/h264")) {
    // Checked even without strict, so H264 with mode 0 and H264 with mode 1 stay two codecs.
    if (param_i64(a, "packetization-mode") != param_i64(b, "packetization-mode")) return 0;
    if (strict) {
      KUL_NODE *ap = rct_node_member(a, "parameters"), *bp = rct_node_member(b, "parameters");
      int al = 0, bl = 0;
      const char *ai = rct_node_str(ap, "profile-level-id", &al);
      const char *bi = rct_node_str(bp, "profile-level-id", &bl);
      // A codec without a profile-level-id passes null with length 0 and leaves the verdict to the
      // H.264 rules.
      if (!rct_h264_is_same_profile(ai, ai ? (size_t)al : 0, bi, bi ? (size_t)bl : 0)) return 0;
      rct_h264_plid answer{};
      // Both codecs need "parameters" for a strict match, and a failure to work out an answer is
      // again no match.
      if (!ap || !bp || rct_h264_profile_level_id_match(ap, bp, &answer)) return 0;
      // Changes a alone; b stays as it was. Callers that only want to compare pass modify as
      // false.
      if (modify) {
        if (answer.profile) {
          // Six characters and the terminator.
          char text[7];
          if ((rc = rct_h264_profile_level_id_to_str(answer, text))) return rc;
          // The old member goes first, so that a does not end up with two under the same key.
          member_remove(ap, "profile-level-id");
          if ((rc = kul_node_add_str(ap, "profile-level-id", text, 6, nullptr, pool))) return rc;
        } else {
          // Without a profile in the answer there is no value to write, so a must not keep its
          // former one.
          member_remove(ap, "profile-level-id");
        }
      }
    }
  } else if (strict && mime_is(a, "video/vp9")) {
    if (param_i64(a, "profile-id") != param_i64(b, "profile-id")) return 0;
  }
  *out_matched = true;
  return 0;
}

void rct_scalability_mode_parse(const char *text, int32_t *out_spatial, int32_t *out_temporal, bool *out_ksvc) {
  // The defaults are written before anything can fail, so each early return below leaves a valid
  // 1, 1, false.
  if (out_spatial) *out_spatial = 1;
  if (out_temporal) *out_temporal = 1;
  if (out_ksvc) *out_ksvc = false;
  if (!text) return;
  // Anchored: "xL1T3" or "L1T3junk" are no modes.
  zvre *re = zvre_compile("^[LS]([1-9][0-9]?)T([1-9][0-9]?)(_KEY)?$");
  if (!re) return;
  // Start and end pointers in pairs: the whole match at 0 and 1, spatial at 2 and 3, temporal at 4
  // and 5, "_KEY" at 6 and 7.
  const char *mp[8] = {};
  int n = zvre_match(re, text, mp, 8);
  zvre_destroy(re);
  if (n < 3) return;
  auto group = [&](int g) {
    int32_t v = 0;
    // The pattern admits one or two digits, so v cannot overflow: "12" goes 0, 1, 12.
    for (const char *p = mp[2 * g]; p < mp[2 * g + 1]; ++p) v = v * 10 + (*p - '0');
    return v;
  };
  if (out_spatial) *out_spatial = group(1);
  if (out_temporal) *out_temporal = group(2);
  // The suffix is optional, so its group may be absent or empty; "L3T3_KEY" gives true and "L3T3"
  // false.
  if (out_ksvc) *out_ksvc = n >= 4 && mp[6] && mp[7] > mp[6];
}

const char *rct_dtls_fingerprint_algorithm_name(int32_t algorithm) {
  // Checked before indexing, as number 0, the parse function's "no such name", would otherwise
  // read before the table.
  if (algorithm < 1 || algorithm > 7) return "unknown";
  return k_fingerprint_names[algorithm - 1];
}

int32_t rct_dtls_fingerprint_algorithm_parse(const char *text) {
  if (!text) return 0;
  for (int32_t i = 0; i < 7; ++i)
    if (!strcmp(text, k_fingerprint_names[i])) return i + 1;
  return 0;
}

zvrc rct_rtp_input_size_check(const KUL_NODE *params) {
  if (!params) return 0;
  zvrc rc;
  // The list lengths come first, so an overlong top-level list is refused before its entries are
  // walked.
  if ((rc = list_check(params, "codecs", RCT_RTP_MAX_CODECS)) ||
      (rc = list_check(params, "encodings", RCT_RTP_MAX_ENCODINGS)) ||
      (rc = list_check(params, "headerExtensions", RCT_RTP_MAX_HEADER_EXTENSIONS)))
    return rc;
  KUL_NODE *codecs = rct_node_member(params, "codecs");
  if (codecs && codecs->type == KUL_TYPE_ARRAY)
    for (KUL_NODE *c = codecs->child; c; c = c->next)
      if ((rc = list_check(c, "rtcpFeedback", RCT_RTP_MAX_FEEDBACK))) return rc;
  // Runs over the whole tree, so identifiers inside codecs, encodings and extensions are covered
  // too.
  return ids_check(params, 0);
}
