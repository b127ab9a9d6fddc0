// Producers: parameter checks, creation with the RTP mapping and the consumable parameters,
// pause, resume, close and the direct RTP send. A producer is created with 1000 creator
// references, linked first into its transport's list and registered under the lock, then
// asked of the worker; it lives on the registry's reference until closed, and holds one on
// its transport until disposed. Its record, its parameter record and trees share that record's pool.
#include "media/rct/rct_producer.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_media_int.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "zvu.h"

namespace {

// Logs and returns the same code, so that a check can refuse its input in a single return
// statement.
zvrc invalid(const char *msg) {
  ZVL_ERROR(RCT_ERROR_INVALID_RTP_PARAMETERS, "%s", msg);
  return RCT_ERROR_INVALID_RTP_PARAMETERS;
}

// The prefix must be exactly 6 characters long, as "video/" and "audio/" are. Case is ignored, so
// "Video/VP8" counts as video; a missing or shorter text such as "audio" is refused before the
// comparison.
bool mime_prefix(const KUL_NODE *codec, const char *prefix) {
  int len = 0;
  const char *m = rct_node_str(codec, "mimeType", &len);
  return m && len >= 6 && !strncasecmp(m, prefix, 6);
}

// "parameters" of codecs and header extensions: an object whose nulls become "", and whose
// values are integers, numbers or texts.
zvrc parameters_check(KUL_NODE *owner, bool codec, zvpool *pool) {
  KUL_NODE *p = rct_node_member(owner, "parameters");
  if (!p) return kul_node_add_object(owner, "parameters", nullptr, pool);
  // A value of another type is replaced by an empty object rather than refused.
  if (p->type != KUL_TYPE_OBJECT) {
    kul_node_clear_value(p);
    p->type = KUL_TYPE_OBJECT;
    return 0;
  }
  for (KUL_NODE *v = p->child; v; v = v->next) {
    // Nulls are converted first so that they pass the type test below as texts. An "apt" of null
    // therefore becomes "" and is then refused by the integer rule for codecs.
    if (v->type == KUL_TYPE_NULL) rct_node_make_str(v, "");
    if (v->type != KUL_TYPE_I64 && v->type != KUL_TYPE_F64 && v->type != KUL_TYPE_STR) {
      if (!codec) return invalid("invalid header extension parameter");
      ZVL_ERROR(RCT_ERROR_INVALID_RTP_PARAMETERS, "invalid codec parameter type: %d", (int)v->type);
      return RCT_ERROR_INVALID_RTP_PARAMETERS;
    }
    // "apt" ties an RTX codec to the payload type it repairs, and mapping_build reads it as an
    // integer: 96 passes, the text "96" does not. Header extensions are exempt.
    if (codec && v->klidx == 3 && !memcmp(v->key, "apt", 3) && v->type != KUL_TYPE_I64)
      return invalid("invalid codec apt parameter");
  }
  return 0;
}

// A missing or non-array member becomes an empty array.
zvrc array_default(KUL_NODE *owner, const char *key, zvpool *pool, KUL_NODE **out) {
  KUL_NODE *a = rct_node_member(owner, key);
  if (!a) return kul_node_add_array(owner, key, out, pool);
  if (a->type != KUL_TYPE_ARRAY) {
    kul_node_clear_value(a);
    a->type = KUL_TYPE_ARRAY;
  }
  *out = a;
  return 0;
}

// A missing or non-boolean member becomes def.
zvrc bool_default(KUL_NODE *owner, const char *key, bool missing, bool wrong, zvpool *pool) {
  KUL_NODE *b = rct_node_member(owner, key);
  // An absent member and one of the wrong type can get different values: for "reducedSize" absence
  // gives true, while a text in its place gives false.
  if (!b) return kul_node_add_bool(owner, key, missing, nullptr, pool);
  if (b->type != KUL_TYPE_BOOL) rct_node_make_bool(b, wrong);
  return 0;
}

// Checks one codec and completes it in place. What identifies the codec (mimeType, payloadType,
// clockRate) must be there with the right type; the other members are filled in or repaired, so
// later steps find "parameters" as an object and "rtcpFeedback" as an array.
zvrc codec_check(KUL_NODE *c, zvpool *pool) {
  if (c->type != KUL_TYPE_OBJECT) return invalid("codec is not an object");
  if (!rct_node_str(c, "mimeType", nullptr)) return invalid("missing codec.mimeType");
  bool video = mime_prefix(c, "video/"), audio = mime_prefix(c, "audio/");
  if (!video && !audio) return invalid("invalid codec.mimeType");
  KUL_NODE *n = rct_node_member(c, "payloadType");
  if (!n || n->type != KUL_TYPE_I64) return invalid("missing codec.payloadType");
  n = rct_node_member(c, "clockRate");
  if (!n || n->type != KUL_TYPE_I64) return invalid("missing codec.clockRate");
  zvrc rc;
  KUL_NODE *ch = rct_node_member(c, "channels");
  // An audio codec ends up with an integer channel count, 1 if it was absent or of another type.
  // For video the count has no meaning, so a stray one is dropped instead of failing the request.
  if (audio) {
    if (!ch && (rc = kul_node_add_i64(c, "channels", 1, nullptr, pool))) return rc;
    if (ch && ch->type != KUL_TYPE_I64) rct_node_make_i64(ch, 1);
  } else if (ch) {
    kul_node_remove(c, ch);
  }
  if ((rc = parameters_check(c, true, pool))) return rc;
  KUL_NODE *fbs = nullptr;
  if ((rc = array_default(c, "rtcpFeedback", pool, &fbs))) return rc;
  for (KUL_NODE *fb = fbs->child; fb; fb = fb->next)
    if ((rc = rct_rtcp_feedback_validate(fb, pool))) return rc;
  return 0;
}

// "uri" and "id" are required, while "encrypt" falls back to false whether it is absent or
// mistyped. The false passed to parameters_check leaves out the codec-only rule on "apt".
zvrc ext_check(KUL_NODE *e, zvpool *pool) {
  if (e->type != KUL_TYPE_OBJECT) return invalid("ext is not an object");
  if (!rct_node_str(e, "uri", nullptr)) return invalid("missing ext.uri");
  KUL_NODE *id = rct_node_member(e, "id");
  if (!id || id->type != KUL_TYPE_I64) return invalid("missing ext.id");
  zvrc rc = bool_default(e, "encrypt", false, false, pool);
  return rc ? rc : parameters_check(e, false, pool);
}

// The identifying members are optional, but one of the wrong type is refused; only "dtx" is
// repaired, to false. An "rtx" object without an "ssrc" passes.
zvrc encoding_check(KUL_NODE *e, zvpool *pool) {
  if (e->type != KUL_TYPE_OBJECT) return invalid("encoding is not an object");
  KUL_NODE *n = rct_node_member(e, "ssrc");
  if (n && n->type != KUL_TYPE_I64) return invalid("invalid encoding.ssrc");
  n = rct_node_member(e, "rid");
  if (n && n->type != KUL_TYPE_STR) return invalid("invalid encoding.rid");
  n = rct_node_member(e, "rtx");
  if (n) {
    if (n->type != KUL_TYPE_OBJECT) return invalid("invalid encoding.rtx");
    KUL_NODE *s = rct_node_member(n, "ssrc");
    if (s && s->type != KUL_TYPE_I64) return invalid("invalid encoding.rtx.ssrc");
  }
  zvrc rc = bool_default(e, "dtx", false, false, pool);
  if (rc) return rc;
  n = rct_node_member(e, "scalabilityMode");
  if (n && n->type != KUL_TYPE_STR) return invalid("invalid encoding.scalabilityMode");
  return 0;
}

// Checks the whole tree and completes it in place. On success "headerExtensions" and "encodings"
// are arrays and "rtcp" is an object, and "encodings" holds at least one entry. mapping_build,
// consumable_build and rct_producer_create rely on this and follow those members without testing
// them for null.
zvrc params_check(KUL_NODE *p, zvpool *pool) {
  if (p->type != KUL_TYPE_OBJECT) return invalid("params is not an object");
  // The size check comes before the loops, so that oversized input is turned away before its
  // entries are walked and extended.
  zvrc rc = rct_rtp_input_size_check(p);
  if (rc) return rc;
  KUL_NODE *n = rct_node_member(p, "mid");
  if (n && n->type != KUL_TYPE_STR) return invalid("params.mid is not a string");
  KUL_NODE *codecs = rct_node_member(p, "codecs");
  if (!codecs || codecs->type != KUL_TYPE_ARRAY) return invalid("missing params.codecs");
  for (KUL_NODE *c = codecs->child; c; c = c->next)
    if ((rc = codec_check(c, pool))) return rc;

  KUL_NODE *exts = rct_node_member(p, "headerExtensions");
  // The add stores the new array in exts, so the type test that follows works for a member just
  // created as well as for one that was given. "rtcp" and "encodings" follow the same pattern.
  if (!exts && (rc = kul_node_add_array(p, "headerExtensions", &exts, pool))) return rc;
  if (exts->type != KUL_TYPE_ARRAY) return invalid("params.headerExtensions is not an array");
  for (KUL_NODE *e = exts->child; e; e = e->next)
    if ((rc = ext_check(e, pool))) return rc;

  KUL_NODE *rtcp = rct_node_member(p, "rtcp");
  if (!rtcp && (rc = kul_node_add_object(p, "rtcp", &rtcp, pool))) return rc;
  if (rtcp->type != KUL_TYPE_OBJECT) return invalid("params.rtcp is not an object");
  n = rct_node_member(rtcp, "cname");
  if (n && n->type != KUL_TYPE_STR) return invalid("invalid rtcp.cname");
  if ((rc = bool_default(rtcp, "reducedSize", true, false, pool))) return rc;

  KUL_NODE *encs = rct_node_member(p, "encodings");
  if (!encs && (rc = kul_node_add_array(p, "encodings", &encs, pool))) return rc;
  if (encs->type != KUL_TYPE_ARRAY) return invalid("params.encodings is not an array");
  // An empty list gets one empty encoding, so that the producer still receives one mapped SSRC and
  // its consumers one encoding to build from.
  if (!encs->child && (rc = kul_node_add_object(encs, nullptr, nullptr, pool))) return rc;
  for (KUL_NODE *e = encs->child; e; e = e->next)
    if ((rc = encoding_check(e, pool))) return rc;
  return 0;
}

// Returns the first entry whose integer member equals v and whose RTX nature is the one wanted, or
// null, also for a null list. It serves the producer's codecs, the mapping's entries and the
// router's capabilities, which differ in the key that holds the payload type.
KUL_NODE *find_by_i64(KUL_NODE *list, const char *key, int64_t v, bool want_rtx) {
  for (KUL_NODE *c = list ? list->child : nullptr; c; c = c->next) {
    KUL_NODE *m = rct_node_member(c, key);
    if (m && m->type == KUL_TYPE_I64 && m->value.i64 == v && rct_codec_is_rtx(c) == want_rtx) return c;
  }
  return nullptr;
}

// Finds the RTX entry that repairs payload type apt: asked for 100, it returns the RTX entry whose
// parameters hold "apt" 100. Null when there is none.
KUL_NODE *find_rtx_for(KUL_NODE *list, int64_t apt) {
  for (KUL_NODE *c = list ? list->child : nullptr; c; c = c->next)
    if (rct_codec_is_rtx(c) && rct_node_i64(rct_node_member(c, "parameters"), "apt", -1) == apt) return c;
  return nullptr;
}

// One codec of the producer and the router capability it was matched to. The nodes are borrowed
// from their trees.
struct codec_pair {
  KUL_NODE *codec;
  KUL_NODE *cap;
};

// The RTP mapping of the producer's parameters onto the router's capabilities.
zvrc mapping_build(KUL_NODE *params, KUL_NODE *caps, zvpool *pool, KUL_NODE **out) {
  // Works in two passes, media codecs first, because an RTX codec is resolved through the pair of
  // the codec it repairs. With a producer's VP8 at 96 and its RTX at 97 (apt 96), and a router's
  // VP8 at 100 and RTX at 101 (apt 100), the pairs map 96 to 100 and 97 to 101.
  KUL_NODE *codecs = rct_node_member(params, "codecs");
  KUL_NODE *cap_codecs = rct_node_member(caps, "codecs");
  codec_pair pairs[RCT_RTP_MAX_CODECS];
  int n = 0;
  // n counts the pairs of both passes, and both loops test it, which keeps the writes inside the
  // fixed array.
  for (KUL_NODE *c = codecs->child; c && n < RCT_RTP_MAX_CODECS; c = c->next) {
    if (rct_codec_is_rtx(c)) continue;
    KUL_NODE *found = nullptr;
    for (KUL_NODE *cap = cap_codecs ? cap_codecs->child : nullptr; cap && !found; cap = cap->next) {
      bool matched = false;
      zvrc rc = rct_codecs_match(c, cap, true, true, pool, &matched);
      // An error while comparing one capability counts as no match, and the search goes on with
      // the next. The first match wins, so the order of the router's capabilities matters.
      if (rc) ZVL_WARN(rc, "RCT codec matching failed");
      else if (matched) found = cap;
    }
    // One codec without a counterpart fails the whole producer; it is not left out of the mapping.
    if (!found) {
      const char *mime = rct_node_str(c, "mimeType", nullptr);
      ZVL_ERROR(RCT_ERROR_UNSUPPORTED_CODEC, "RCT unsupported codec %.64s", mime ? mime : "?");
      return RCT_ERROR_UNSUPPORTED_CODEC;
    }
    pairs[n++] = {c, found};
  }
  for (KUL_NODE *c = codecs->child; c && n < RCT_RTP_MAX_CODECS; c = c->next) {
    if (!rct_codec_is_rtx(c)) continue;
    int64_t apt = rct_node_i64(rct_node_member(c, "parameters"), "apt", -1);
    // The search asks for a non-RTX codec, so an RTX codec cannot be tied to another RTX codec. A
    // missing "apt" is looked up as -1.
    KUL_NODE *media = find_by_i64(codecs, "payloadType", apt, false);
    if (!media) {
      ZVL_ERROR(RCT_ERROR_NO_RTX_ASSOCIATED_CODEC, "RCT no media codec for RTX apt %lld", (long long)apt);
      return RCT_ERROR_NO_RTX_ASSOCIATED_CODEC;
    }
    KUL_NODE *media_cap = nullptr;
    for (int i = 0; i < n; ++i)
      if (pairs[i].codec == media) media_cap = pairs[i].cap;
    // Each media codec the first pass reached has a pair or has ended the call, so this happens
    // only when that pass stopped at the array's limit.
    if (!media_cap) return ZV_ERROR_ASSERTION;
    // The lookup uses the router's number for the media codec, not the producer's: in the example
    // above it searches for apt 100, not 96.
    KUL_NODE *rtx_cap = find_rtx_for(cap_codecs, rct_node_i64(media_cap, "preferredPayloadType", -1));
    if (!rtx_cap) {
      ZVL_ERROR(RCT_ERROR_NO_RTX_ASSOCIATED_CODEC, "RCT the router has no RTX for payload type %lld",
                (long long)apt);
      return RCT_ERROR_NO_RTX_ASSOCIATED_CODEC;
    }
    pairs[n++] = {c, rtx_cap};
  }

  KUL_NODE *map = nullptr, *mcodecs = nullptr, *mencs = nullptr;
  zvrc rc = kul_node_from_json("{}", &map, pool);
  if (!rc) rc = kul_node_add_array(map, "codecs", &mcodecs, pool);
  for (int i = 0; !rc && i < n; ++i) {
    KUL_NODE *pt = rct_node_member(pairs[i].codec, "payloadType");
    KUL_NODE *mpt = rct_node_member(pairs[i].cap, "preferredPayloadType");
    // Both numbers must be integers before value.i64 is read. Returning halfway leaks nothing,
    // since the nodes built so far belong to the pool.
    if (!pt || pt->type != KUL_TYPE_I64 || !mpt || mpt->type != KUL_TYPE_I64)
      return invalid("codec payload types are not integers");
    KUL_NODE *e = nullptr;
    if (!(rc = kul_node_add_object(mcodecs, nullptr, &e, pool)) &&
        !(rc = kul_node_add_i64(e, "payloadType", pt->value.i64, nullptr, pool)))
      rc = kul_node_add_i64(e, "mappedPayloadType", mpt->value.i64, nullptr, pool);
  }
  if (!rc) rc = kul_node_add_array(map, "encodings", &mencs, pool);
  // The base lies between 100000000 and 999999999, and encodings get consecutive numbers from it:
  // a remainder of 5 with three encodings gives 100000005, 100000006 and 100000007. The values
  // stay within the 32 bits of an SSRC.
  int64_t base = (int64_t)(zvu_rand_u32() % 900000000u) + 100000000;
  int64_t idx = 0;
  // One entry is made per encoding and in the same order, which consumable_build depends on when
  // it walks both lists side by side.
  for (KUL_NODE *e = rct_node_member(params, "encodings")->child; !rc && e; e = e->next, ++idx) {
    KUL_NODE *me = nullptr;
    if ((rc = kul_node_add_object(mencs, nullptr, &me, pool))) break;
    if ((rc = kul_node_add_i64(me, "mappedSsrc", base + idx, nullptr, pool))) break;
    KUL_NODE *m;
    // "rid", "ssrc" and "scalabilityMode" are copied only when present with the expected type. In
    // each condition the clone runs last and its error alone leaves the loop.
    if ((m = rct_node_member(e, "rid")) && m->type == KUL_TYPE_STR && (rc = rct_node_add_clone(me, "rid", m, pool)))
      break;
    if ((m = rct_node_member(e, "ssrc")) && m->type == KUL_TYPE_I64 && (rc = rct_node_add_clone(me, "ssrc", m, pool)))
      break;
    if ((m = rct_node_member(e, "scalabilityMode")) && m->type == KUL_TYPE_STR &&
        (rc = rct_node_add_clone(me, "scalabilityMode", m, pool)))
      break;
  }
  if (!rc) *out = map;
  return rc;
}

// Adds a codec numbered and described as the router's capability. For a media codec params holds
// the producer's own parameters and replaces the capability's; for RTX it is null, and the
// capability's are kept because their "apt" already refers to the router's numbering.
zvrc consumable_codec_add(KUL_NODE *list, const KUL_NODE *cap, const KUL_NODE *params, zvpool *pool) {
  KUL_NODE *c = nullptr;
  zvrc rc = kul_node_add_object(list, nullptr, &c, pool);
  if (!rc) rc = rct_node_copy_member(c, cap, "mimeType", pool);
  if (!rc) rc = rct_node_add_clone(c, "payloadType", rct_node_member(cap, "preferredPayloadType"), pool);
  if (!rc) rc = rct_node_copy_member(c, cap, "clockRate", pool);
  if (!rc) rc = rct_node_copy_member(c, cap, "channels", pool);
  if (!rc) rc = params ? rct_node_add_clone(c, "parameters", params, pool) : rct_node_copy_member(c, cap, "parameters", pool);
  if (!rc) rc = rct_node_copy_member(c, cap, "rtcpFeedback", pool);
  return rc;
}

// The parameters every consumer of the producer is built from.
zvrc consumable_build(KUL_NODE *params, KUL_NODE *mapping, KUL_NODE *caps, int32_t kind, const char *cname,
                      zvpool *pool, KUL_NODE **out) {
  KUL_NODE *cons = nullptr, *codecs = nullptr, *exts = nullptr, *encs = nullptr, *rtcp = nullptr;
  // The skeleton fixes the four members at once, so the lookups below find them.
  zvrc rc = kul_node_from_json("{\"codecs\":[],\"headerExtensions\":[],\"encodings\":[],\"rtcp\":{}}", &cons, pool);
  if (rc) return rc;
  codecs = rct_node_member(cons, "codecs");
  exts = rct_node_member(cons, "headerExtensions");
  encs = rct_node_member(cons, "encodings");
  rtcp = rct_node_member(cons, "rtcp");
  KUL_NODE *cap_codecs = rct_node_member(caps, "codecs");
  KUL_NODE *mcodecs = rct_node_member(mapping, "codecs");
  for (KUL_NODE *c = rct_node_member(params, "codecs")->child; c; c = c->next) {
    // The producer's RTX codecs are skipped: RTX is added below from the router's capabilities,
    // whether or not the producer sends any itself.
    if (rct_codec_is_rtx(c)) continue;
    KUL_NODE *entry = find_by_i64(mcodecs, "payloadType", rct_node_i64(c, "payloadType", -1), false);
    // mapping_build has already paired this codec with a capability, so a failed lookup here or
    // below means that the mapping and its sources disagree.
    if (!entry) return ZV_ERROR_ASSERTION;
    int64_t mapped = rct_node_i64(entry, "mappedPayloadType", -1);
    KUL_NODE *cap = find_by_i64(cap_codecs, "preferredPayloadType", mapped, false);
    if (!cap) return ZV_ERROR_ASSERTION;
    if ((rc = consumable_codec_add(codecs, cap, rct_node_member(c, "parameters"), pool))) return rc;
    // Adds each RTX capability tied to the mapped payload type right behind its media codec. A
    // producer's VP8 at 96 mapped to 100 yields VP8 at 100, followed by RTX at 101 with apt 100.
    for (KUL_NODE *rtx = cap_codecs->child; rtx; rtx = rtx->next)
      if (rct_codec_is_rtx(rtx) && rct_node_i64(rct_node_member(rtx, "parameters"), "apt", -1) == mapped &&
          (rc = consumable_codec_add(codecs, rtx, nullptr, pool)))
        return rc;
  }
  const char *kind_text = rct_kind_text(kind);
  KUL_NODE *cap_exts = rct_node_member(caps, "headerExtensions");
  for (KUL_NODE *x = cap_exts ? cap_exts->child : nullptr; x; x = x->next) {
    const char *xk = rct_node_str(x, "kind", nullptr), *dir = rct_node_str(x, "direction", nullptr);
    if (!xk || !dir) {
      ZVL_ERROR(ZV_ERROR_ASSERTION, "RCT router header extension without kind or direction");
      return ZV_ERROR_ASSERTION;
    }
    // Keeps extensions of the producer's kind that the router may send, so "recvonly" and
    // "inactive" are left out. The comparison needs a kind that rct_kind_text knows, which
    // rct_rtp_parameters_validate ensures.
    if (strcmp(xk, kind_text) || (strcmp(dir, "sendrecv") && strcmp(dir, "sendonly"))) continue;
    KUL_NODE *e = nullptr;
    if ((rc = kul_node_add_object(exts, nullptr, &e, pool)) || (rc = rct_node_copy_member(e, x, "uri", pool)) ||
        (rc = rct_node_add_clone(e, "id", rct_node_member(x, "preferredId"), pool)) ||
        (rc = rct_node_add_clone(e, "encrypt", rct_node_member(x, "preferredEncrypt"), pool)) ||
        (rc = kul_node_add_object(e, "parameters", nullptr, pool)))
      return rc;
  }
  KUL_NODE *menc = rct_node_member(mapping, "encodings")->child;
  // Encodings and mapping entries advance together. If the mapping runs out first, the missing
  // entry shows up as a null ssrc and ends the build.
  for (KUL_NODE *e = rct_node_member(params, "encodings")->child; e; e = e->next, menc = menc ? menc->next : nullptr) {
    KUL_NODE *ssrc = menc ? rct_node_member(menc, "mappedSsrc") : nullptr;
    if (!ssrc || ssrc->type != KUL_TYPE_I64) return ZV_ERROR_ASSERTION;
    KUL_NODE *ce = nullptr;
    if ((rc = rct_node_add_clone(encs, nullptr, e, pool, &ce))) return rc;
    // The clone keeps settings such as "dtx" but loses what identifies the producer's own streams.
    // An encoding with ssrc 1111, rid "h" and dtx false becomes one with dtx false and the mapped
    // SSRC, the number assigned in mapping_build.
    for (const char *k : {"rid", "rtx", "ssrc", "codecPayloadType"}) rct_node_remove_member(ce, k);
    if ((rc = kul_node_add_i64(ce, "ssrc", ssrc->value.i64, nullptr, pool))) return rc;
  }
  // cname may be null, and the member is then left out. The two flags below are set to true
  // whatever the producer's own "rtcp" said.
  if (cname && (rc = kul_node_add_str(rtcp, "cname", cname, -1, nullptr, pool))) return rc;
  if ((rc = kul_node_add_bool(rtcp, "reducedSize", true, nullptr, pool))) return rc;
  if ((rc = kul_node_add_bool(rtcp, "mux", true, nullptr, pool))) return rc;
  *out = cons;
  return 0;
}

void close_hook(rct_resource *r) {
  rct_producer_close_lk(r);
}
void dispose_hook(rct_resource *r) {
  rct_producer_dispose_lk(r);
}

// Sends the command first and changes the flag only if that succeeded. A producer whose close is
// under way is refused up front, as if it were already gone.
zvrc pause_resume(int32_t id, bool pause, bool async) {
  if (rct_producer_closing(id)) return PD_ERROR_RESOURCE_NOT_FOUND;
  int32_t method = pause ? WRC_PRODUCER_PAUSE : WRC_PRODUCER_RESUME;
  zvrc rc = async ? rct_resource_command_async(id, method, RCT_TYPE_PRODUCER, nullptr)
                  : rct_resource_command(id, method, RCT_TYPE_PRODUCER, nullptr, nullptr);
  if (rc) return rc;
  rct_lock();
  // The command runs without the lock, so the producer may have gone meanwhile and is looked up
  // afresh. If it is gone, no event follows and the result is still 0.
  auto *p = (rct_producer *)rct_resource_find_lk(id, RCT_TYPE_PRODUCER);
  if (p) p->paused = pause;
  rct_unlock();
  // Outside the lock p is only tested for null, not followed. The event is posted even when the
  // flag already had this value.
  if (p) {
    zvrc erc = wrc_event_post(pause ? WRC_EVT_PRODUCER_PAUSE : WRC_EVT_PRODUCER_RESUME, id, nullptr);
    if (erc) ZVL_WARN(erc, "RCT producer %d: pause/resume event not posted", id);
  }
  return 0;
}

zvrc trace_types_data(uint32_t bits, KUL **out) {
  static const char *const names[] = {"rtp", "keyframe", "nack", "pli", "fir"};
  char buf[96] = "{\"types\":[";
  size_t len = strlen(buf);
  // The opening text is 10 characters long, so a greater length means that a name has been written
  // and a comma is due. Bits 5 give {"types":["rtp","nack"]}, and 0 gives an empty list; bits
  // above the fifth are ignored. All five names need 47 characters, well inside the buffer.
  for (int i = 0; i < 5; ++i)
    if (bits & (1u << i))
      len += (size_t)snprintf(buf + len, sizeof buf - len, "%s\"%s\"", len > 10 ? "," : "", names[i]);
  snprintf(buf + len, sizeof buf - len, "]}");
  return kul_from_json(out, buf);
}

// The creation's reply: the producer's type.
zvrc on_created(const KUL *reply, void *ctx) {
  // Runs on the worker's reply and takes the lock itself for the two writes. A reply without a
  // type, or with one that is not in the list, is returned as an error and leaves the record
  // unchanged.
  auto *p = (rct_producer *)ctx;
  KUL rdata{};
  const char *type = nullptr;
  if (kul_object_get_kul(reply, "data", &rdata) || kul_object_get_str(&rdata, "type", &type) || !type) {
    ZVL_ERROR(PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED, "RCT producer reply without a type");
    return PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
  }
  int32_t n = !strcmp(type, "simple") ? 0 : !strcmp(type, "simulcast") ? 1 : !strcmp(type, "svc") ? 2 : -1;
  if (n < 0) {
    ZVL_ERROR(ZV_ERROR_ASSERTION, "RCT Invalid producer type received: %s", type);
    return ZV_ERROR_ASSERTION;
  }
  // The stored text points at these constants rather than into the reply, so it stays valid after
  // the reply is freed. The order must follow the numbers assigned above.
  static const char *const texts[] = {"simple", "simulcast", "svc"};
  rct_lock();
  p->type = n;
  p->type_text = texts[n];
  rct_unlock();
  return 0;
}

}  // namespace

// Shared with consumers (same bits and names).
zvrc rct_trace_types_data(uint32_t bits, KUL **out) {
  return trace_types_data(bits, out);
}

// Any other kind gives null, so a caller that compares or copies the text must have checked the
// kind first.
const char *rct_kind_text(int32_t kind) {
  return kind == RCT_KIND_VIDEO ? "video" : kind == RCT_KIND_AUDIO ? "audio" : nullptr;
}

// --- RTP parameters --------------------------------------------------------------------------

zvrc rct_rtp_parameters_validate(int32_t kind, const char *text, const KUL_NODE *tree, rct_producer_spec **out) {
  // Takes the parameters as text or as a tree, with text winning if both are given. The result
  // owns a pool that holds the spec and its tree, so every later failure is undone by destroying
  // that pool.
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  if ((kind != RCT_KIND_VIDEO && kind != RCT_KIND_AUDIO) || (!text && !tree)) return ZV_ERROR_INVALID_ARGS;
  zvpool *pool = zvpool_create(1024);
  if (!pool) return ZV_ERROR_ALLOC;
  auto *spec = (rct_producer_spec *)zvpool_calloc(sizeof(rct_producer_spec), pool);
  if (!spec) {
    zvpool_destroy(pool);
    return ZV_ERROR_ALLOC;
  }
  spec->pool = pool;
  spec->kind = kind;
  zvrc rc = zvu_uuid4_secure_fill(spec->uuid);
  // The caller's tree is cloned because params_check edits what it is given.
  if (!rc) rc = text ? kul_node_from_json(text, &spec->rtp_parameters, pool) : kul_node_clone(tree, &spec->rtp_parameters, pool);
  if (!rc) rc = params_check(spec->rtp_parameters, pool);
  // Every codec of the producer's own kind: the streams of an audio producer are sound (its
  // recording is a sound file, and packets of a picture codec would be written into it).
  KUL_NODE *codecs = rc ? nullptr : rct_node_member(spec->rtp_parameters, "codecs");
  // The loop is skipped when an earlier step failed, since codecs is then null. RTX entries are
  // held to the same rule: a video producer's must read "video/rtx".
  for (KUL_NODE *c = codecs ? codecs->child : nullptr; c && !rc; c = c->next)
    if (!mime_prefix(c, kind == RCT_KIND_VIDEO ? "video/" : "audio/")) rc = invalid("codec.mimeType of another kind");
  if (rc) {
    zvpool_destroy(pool);
    return rc;
  }
  *out = spec;
  return 0;
}

zvrc rct_rtp_parameters_validate_text(int32_t kind, const char *text, rct_producer_spec **out) {
  return rct_rtp_parameters_validate(kind, text, nullptr, out);
}

zvrc rct_rtp_parameters_validate_node(int32_t kind, const KUL_NODE *tree, rct_producer_spec **out) {
  return rct_rtp_parameters_validate(kind, nullptr, tree, out);
}

// Frees the spec together with its trees; null is accepted. It is for a spec that was not passed
// to rct_producer_create, which takes ownership even when it fails.
void rct_producer_spec_destroy(rct_producer_spec *spec) {
  if (spec) zvpool_destroy(spec->pool);
}

// --- Producers -----------------------------------------------------------------------------

zvrc rct_producer_create(int32_t transport_id, rct_producer_spec *spec, int32_t *out_id) {
  // The spec is consumed on every path: destroyed on an early failure, otherwise kept as part of
  // the producer. The caller must not touch it afterwards.
  if (!spec || !out_id || !spec->rtp_parameters) {
    rct_producer_spec_destroy(spec);
    return ZV_ERROR_INVALID_ARGS;
  }
  *out_id = 0;
  zvpool *pool = spec->pool;
  rct_resource *r = nullptr;
  // The record is placed in the spec's pool and takes over its uuid, so producer, spec and trees
  // are freed together.
  zvrc rc = rct_resource_new(RCT_TYPE_PRODUCER, sizeof(rct_producer), pool, 0, spec->uuid, &r);
  if (rc) return rc;  // the pool went with it
  auto *p = (rct_producer *)r;
  p->spec = spec;
  p->paused = spec->paused;
  r->close_hook = close_hook;
  r->dispose_hook = dispose_hook;

  rct_resource *tr = rct_resource_acquire(transport_id, RCT_TYPE_TRANSPORT_ANY, __func__);
  if (!tr || tr->closed) {
    // Nothing refers to the producer yet, so destroying the pool is a complete undo. Once it is
    // linked below, errors are collected in rc instead of returning.
    rct_resource_release(tr, __func__);
    zvpool_destroy(pool);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  auto *t = (rct_transport *)tr;
  r->refs = 1000;
  tr->refs++;  // the producer's own, dropped at its disposal
  p->transport = t;
  p->next = t->producers;
  t->producers = r;

  KUL_NODE *params = spec->rtp_parameters;
  KUL_NODE *rtcp = rct_node_member(params, "rtcp");
  // The first producer on a transport that is not a pipe settles the transport's cname: its own if
  // it has one, otherwise a fresh uuid. Later producers leave it as it is.
  if (tr->type != RCT_TYPE_TRANSPORT_PIPE && !t->producers_cname) {
    const char *cname = rct_node_str(rtcp, "cname", nullptr);
    if (cname) {
      // Copied into the transport's pool because the name must outlive this producer, whose pool
      // goes away with it.
      t->producers_cname = zvpool_strdup_simple(tr->pool, cname);
    } else {
      char uuid[37];
      rc = zvu_uuid4_secure_fill(uuid);
      t->producers_cname = rc ? nullptr : zvpool_strdup_simple(tr->pool, uuid);
      // The generated name is also written into the producer's parameters, before they are cloned
      // into the request below. 36 is the length of the uuid text without its terminator.
      if (t->producers_cname) rc = kul_node_add_str(rtcp, "cname", t->producers_cname, 36, nullptr, pool);
    }
    if (!t->producers_cname && !rc) rc = ZV_ERROR_ALLOC;
  }
  const char *cname = rct_node_str(rtcp, "cname", nullptr);
  // A later producer without a cname borrows the transport's for its consumable parameters. On a
  // pipe transport this can stay null, and consumable_build then omits it.
  if (!cname) cname = t->producers_cname;

  KUL *data = nullptr;
  KUL_NODE *mapping = nullptr, *req = nullptr;
  KUL_NODE *caps = t->router ? t->router->rtp_capabilities : nullptr;
  int32_t worker = t->router ? t->router->worker_id : 0;
  // A transport that has lost its router is reported like an unknown one, but through rc, because
  // the producer is already in the transport's list.
  if (!rc && !caps) rc = PD_ERROR_RESOURCE_NOT_FOUND;
  // The producer's "internal" is the transport's identifiers plus its own "producerId"; cloning
  // keeps the transport's copy unchanged.
  if (!rc) rc = kul_clone(tr->internal, &r->internal);
  if (!rc) rc = kul_set_str(r->internal, "producerId", r->uuid);
  if (!rc) rc = mapping_build(params, caps, pool, &mapping);
  // Needs the finished mapping, from which it takes the payload types and SSRCs. The result is
  // kept in the spec for building consumers.
  if (!rc) rc = consumable_build(params, mapping, caps, spec->kind, cname, pool, &spec->consumable);
  if (!rc) rc = kul_node_from_json("{}", &req, pool);
  if (!rc) rc = kul_node_add_str(req, "kind", rct_kind_text(spec->kind), -1, nullptr, pool);
  if (!rc) rc = rct_node_add_clone(req, "rtpParameters", params, pool);
  if (!rc) {
    static constexpr char key[] = "rtpMapping";
    // The mapping was parsed as a root and has no key, so it is given one by hand and attached
    // without a copy. The node keeps a pointer to the key, which is why the text is static.
    mapping->key = key;
    mapping->klidx = sizeof key - 1;
    kul_node_add(req, mapping);
  }
  if (!rc) rc = kul_node_add_i64(req, "keyFrameRequestDelay", spec->key_frame_request_delay, nullptr, pool);
  if (!rc) rc = kul_node_add_bool(req, "paused", spec->paused, nullptr, pool);
  if (!rc) rc = rct_node_to_kul(req, &data);
  const rct_creation_req creation = {
      .parent = tr,
      .worker = worker,
      .method = WRC_TRANSPORT_PRODUCE,
      .data = data,
      .on_reply = on_created,
      .ctx = p,
      .event_code = WRC_EVT_PRODUCER_CREATED,
      .close_method = WRC_PRODUCER_CLOSE,
  };
  // Also called when rc already holds an error, since the linked and referenced producer has to be
  // taken back through the registry.
  return rct_resource_creation_request_lk(r, rc, &creation, out_id);
}

namespace {

// The registry lets the producer go when the worker's close event comes; its member's next
// command may come first, and must find it gone as the close's reply said.
void close_sent_mark(int32_t producer_id) {
  rct_lock();
  if (auto *p = (rct_producer *)rct_resource_find_lk(producer_id, RCT_TYPE_PRODUCER)) p->close_sent = true;
  rct_unlock();
}

// False for an unknown id, so rct_producer_close goes on and reports the command's error for it.
// rct_producer_closing answers true in that case.
bool close_sent(int32_t producer_id) {
  rct_lock();
  auto *p = (rct_producer *)rct_resource_find_lk(producer_id, RCT_TYPE_PRODUCER);
  bool sent = p && p->close_sent;
  rct_unlock();
  return sent;
}

}  // namespace

// True for a producer that is unknown, closed in the registry or marked by rct_producer_close, so
// callers can treat all three as gone.
bool rct_producer_closing(int32_t producer_id) {
  rct_lock();
  auto *p = (rct_producer *)rct_resource_find_lk(producer_id, RCT_TYPE_PRODUCER);
  bool closing = !p || p->hdr.closed || p->close_sent;
  rct_unlock();
  return closing;
}

zvrc rct_producer_close(int32_t producer_id) {
  // A repeated close succeeds without sending a second request or posting a second event.
  if (close_sent(producer_id)) return 0;  // the worker has closed it: its event is on the way
  // Marked before it goes: a request about one of its consumers queued after the close would
  // find nothing in the worker.
  close_sent_mark(producer_id);
  zvrc rc = rct_resource_command(producer_id, WRC_PRODUCER_CLOSE, 0, nullptr, nullptr);
  // The event is posted whatever the command returned, since it is what makes the registry let the
  // producer go. If it cannot be posted, the registry entry is closed directly so that it does not
  // stay behind.
  if (zvrc erc = wrc_event_post(WRC_EVT_PRODUCER_CLOSED, producer_id, nullptr)) {
    ZVL_ERROR(erc, "RCT producer %d: close event not posted", producer_id);
    rct_resource_close(producer_id);
  }
  return rc;
}

zvrc rct_producer_pause(int32_t producer_id) {
  return pause_resume(producer_id, true, false);
}
zvrc rct_producer_resume(int32_t producer_id) {
  return pause_resume(producer_id, false, false);
}
zvrc rct_producer_pause_async(int32_t producer_id) {
  return pause_resume(producer_id, true, true);
}
zvrc rct_producer_resume_async(int32_t producer_id) {
  return pause_resume(producer_id, false, true);
}

zvrc rct_producer_dump(int32_t producer_id, KUL **out_reply) {
  return rct_resource_command(producer_id, WRC_PRODUCER_DUMP, RCT_TYPE_PRODUCER, nullptr, out_reply);
}

// Serves media and data producers alike: the registry's type selects the worker method. An id of
// any other type is reported as not found, and nothing is sent.
zvrc rct_producer_get_stats(int32_t id, KUL **out_reply) {
  rct_resource info{};
  zvrc rc = rct_resource_info(id, &info);
  if (rc) return rc;
  if (info.type == RCT_TYPE_PRODUCER)
    return rct_resource_command(id, WRC_PRODUCER_GET_STATS, RCT_TYPE_PRODUCER, nullptr, out_reply);
  if (info.type == RCT_TYPE_PRODUCER_DATA)
    return rct_resource_command(id, WRC_DATA_PRODUCER_GET_STATS, RCT_TYPE_PRODUCER_DATA, nullptr, out_reply);
  return PD_ERROR_RESOURCE_NOT_FOUND;
}

// The request data stays owned by this function and is freed after the command, whether that
// succeeded or not.
zvrc rct_producer_enable_trace_event(int32_t producer_id, uint32_t bits) {
  KUL *data = nullptr;
  zvrc rc = trace_types_data(bits, &data);
  if (rc) return rc;
  rc = rct_resource_command(producer_id, WRC_PRODUCER_ENABLE_TRACE_EVENT, 0, data, nullptr);
  kul_destroy(&data);
  return rc;
}

zvrc rct_producer_direct_send_rtp_packet(int32_t producer_id, const void *packet, size_t len) {
  // The test accepts only a producer on a direct transport. The transport pointer is null once the
  // producer has been disposed, hence the check before its type is read.
  auto direct_lk = [](const rct_resource *r) {
    const rct_transport *tr = ((const rct_producer *)r)->transport;
    return tr && tr->hdr.type == RCT_TYPE_TRANSPORT_DIRECT;
  };
  return rct_direct_send(producer_id, RCT_TYPE_PRODUCER, direct_lk, WRC_PAYLOAD_PRODUCER_SEND, nullptr, packet, len);
}

// --- Under the registry lock -------------------------------------------------------------------

KUL_NODE *rct_producer_can_consume_lk(KUL_NODE *codec, KUL_NODE *caps, zvpool *pool) {
  // caps is the first capability itself, not the array that holds it, and the walk follows its
  // siblings; null gives null. The first match is returned as a borrowed node, and a comparison
  // that fails is logged and passed over.
  for (KUL_NODE *cap = caps; cap; cap = cap->next) {
    bool matched = false;
    zvrc rc = rct_codecs_match(codec, cap, true, false, pool, &matched);
    if (rc) ZVL_WARN(rc, "RCT codec matching failed");
    else if (matched) return cap;
  }
  return nullptr;
}

// Closes what depends on the producer: its consumers, then its export if there is one. The list is
// reached through the shared leading fields, so data producers can use this too; the export field
// belongs to rct_producer alone, hence the type check before the cast.
void rct_producer_close_lk(rct_resource *r) {
  RCT_ASSERT_LOCKED();
  auto *l = (rct_producer_link *)r;
  rct_list_close_lk(l->consumers, offsetof(rct_consumer_link, next_of_producer));
  if (r->type == RCT_TYPE_PRODUCER) {
    auto *p = (rct_producer *)r;
    if (p->export_rec) (void)rct_resource_close_lk(p->export_rec);
  }
}

// Undoes what creation did to the transport. The cleared pointer makes a second call harmless, and
// unlinking precedes the reference drop because the drop may dispose of the transport that holds
// the list head.
void rct_producer_dispose_lk(rct_resource *r) {
  RCT_ASSERT_LOCKED();
  auto *l = (rct_producer_link *)r;
  rct_transport *t = l->transport;
  if (!t) return;
  rct_list_unlink_lk(&t->producers, r, offsetof(rct_producer_link, next));
  l->transport = nullptr;
  (void)rct_resource_refs_add_lk(&t->hdr, -1);
}

// Media and data producers share this list, so the step to the next item uses the offset in their
// common leading fields.
void rct_producer_close_all_lk(rct_transport *t) {
  RCT_ASSERT_LOCKED();
  rct_list_close_lk(t->producers, offsetof(rct_producer_link, next));
}

// The functions above cast rct_producer to rct_producer_link. If one of these fields moved in only
// one of the two, they would follow the wrong pointer, so the build stops instead.
static_assert(offsetof(rct_producer, transport) == offsetof(rct_producer_link, transport));
static_assert(offsetof(rct_producer, next) == offsetof(rct_producer_link, next));
static_assert(offsetof(rct_producer, consumers) == offsetof(rct_producer_link, consumers));
