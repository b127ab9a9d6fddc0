// Consumers: capability checks, the can-consume test, creation with the RTP parameters built
// from the producer's consumable ones, the requests on a consumer and the event handler that
// follows producer pauses, scores and layers. A consumer is created with 1000 creator
// references, linked first into its producer's and its transport's lists and registered
// under the lock, then asked of the worker; it holds one reference on each of the two.
#include "media/rct/rct_consumer.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "kul.h"
#include "kul_json.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_media_int.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "zvu.h"

namespace {

// These two URIs are compared with the negotiated header extensions in rtp_parameters_build; which
// of them survives decides which kind of bandwidth feedback the consumer's codecs keep.
const char *const k_uri_tcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
const char *const k_uri_abs = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

// Written by rct_consumer_init when on_event is subscribed, and set back to 0 once
// rct_consumer_dispose has removed the handler.
uint32_t g_handler_id;

// Logs msg and returns the one error code, so that a failed check in the builder or the validators
// can log and leave in a single statement.
zvrc invalid(const char *msg) {
  ZVL_ERROR(RCT_ERROR_INVALID_RTP_PARAMETERS, "%s", msg);
  return RCT_ERROR_INVALID_RTP_PARAMETERS;
}

// The remainder lies in 0 to 899999999, so the sum lies in 100000000 to 999999999: nine digits,
// never 0, and within 32 bits.
int64_t ssrc_draw() {
  return (int64_t)(zvu_rand_u32() % 900000000u) + 100000000;
}

// Removes the feedback entries of the given types from every codec.
void feedback_drop(KUL_NODE *codecs, const char *a, const char *b) {
  // A codec without a feedback array is passed over. The second type, b, may be null, in which
  // case one type is dropped.
  for (KUL_NODE *c = codecs->child; c; c = c->next) {
    KUL_NODE *fbs = rct_node_member(c, "rtcpFeedback");
    if (!fbs || fbs->type != KUL_TYPE_ARRAY) continue;
    for (KUL_NODE *fb = fbs->child, *next; fb; fb = next) {
      // The successor is read before a possible removal, because fb must not be followed once it
      // has left the list.
      next = fb->next;
      const char *type = rct_node_str(fb, "type", nullptr);
      // An entry whose "type" is missing or not a string matches nothing and stays.
      if (type && (!strcmp(type, a) || (b && !strcmp(type, b)))) kul_node_remove(fbs, fb);
    }
  }
}

// The consumer's RTP parameters from the producer's consumable ones and the capabilities.
zvrc rtp_parameters_build(const KUL_NODE *consumable, KUL_NODE *caps, int32_t mid, zvpool *pool, bool *out_rtx,
                          KUL_NODE **out) {
  KUL_NODE *params = nullptr;
  // The skeleton supplies the three arrays that the steps below look up and fill. Its nodes are
  // allocated from pool, so the early returns have nothing to free one by one.
  zvrc rc = kul_node_from_json("{\"codecs\":[],\"headerExtensions\":[],\"encodings\":[]}", &params, pool);
  if (rc) return rc;
  KUL_NODE *codecs = rct_node_member(params, "codecs");
  KUL_NODE *ccodecs = rct_node_member(consumable, "codecs");
  KUL_NODE *capcodecs = rct_node_member(caps, "codecs");
  // A producer whose consumable parameters hold no codec cannot be matched at all, so this is
  // refused before the loop.
  if (!ccodecs || !ccodecs->child) return invalid("no compatible media codecs");
  // Walking the producer's list rather than the capabilities keeps the producer's codec order, and
  // the copies keep the producer's payload types and parameters.
  for (KUL_NODE *c = ccodecs->child; c; c = c->next) {
    KUL_NODE *cap = rct_producer_can_consume_lk(c, capcodecs ? capcodecs->child : nullptr, pool);
    if (!cap) continue;
    KUL_NODE *copy = nullptr;
    if ((rc = rct_node_add_clone(codecs, nullptr, c, pool, &copy))) return rc;
    // Feedback is the one part taken from the capability instead of the producer: it must name
    // what the receiving side can send. A capability without feedback leaves an empty array, so
    // later passes still find the member.
    rct_node_remove_member(copy, "rtcpFeedback");
    KUL_NODE *fb = rct_node_member(cap, "rtcpFeedback");
    if ((rc = fb ? rct_node_add_clone(copy, "rtcpFeedback", fb, pool)
                 : kul_node_add_array(copy, "rtcpFeedback", nullptr, pool)))
      return rc;
  }
  bool rtx = false;
  // Second pass, possible only once the surviving media codecs are known: an rtx codec stays if
  // the payload type in its "apt" parameter is still in the list. For example, with payload type
  // 100 rejected above, an rtx codec with apt 100 is removed here; with 100 kept, it stays and rtx
  // becomes true.
  for (KUL_NODE *c = codecs->child, *next; c; c = next) {
    next = c->next;
    if (!rct_codec_is_rtx(c)) continue;
    // The two defaults differ on purpose: a missing apt reads as -1 and a missing payloadType as
    // -2, so two absent values cannot count as a match.
    int64_t apt = rct_node_i64(rct_node_member(c, "parameters"), "apt", -1);
    bool kept = false;
    for (KUL_NODE *m = codecs->child; m && !kept; m = m->next)
      kept = rct_node_i64(m, "payloadType", -2) == apt;
    if (kept)
      rtx = true;
    else
      kul_node_remove(codecs, c);
  }
  // The first codec left must be a media codec. An empty list, or one that starts with rtx, gives
  // the consumer nothing to receive.
  if (!codecs->child || rct_codec_is_rtx(codecs->child)) return invalid("no compatible media codecs");

  KUL_NODE *exts = rct_node_member(params, "headerExtensions");
  KUL_NODE *cexts = rct_node_member(consumable, "headerExtensions");
  KUL_NODE *capexts = rct_node_member(caps, "headerExtensions");
  bool tcc = false, abs = false;
  // An extension is kept when the capabilities list the same URI under the same id. A missing id
  // reads as -1 on this side and -2 on the other, so absent ids do not match. The break after the
  // first match keeps an entry repeated in the capabilities from adding the extension twice.
  for (KUL_NODE *e = cexts ? cexts->child : nullptr; e; e = e->next) {
    const char *uri = rct_node_str(e, "uri", nullptr);
    int64_t id = rct_node_i64(e, "id", -1);
    for (KUL_NODE *x = capexts ? capexts->child : nullptr; x; x = x->next) {
      const char *xuri = rct_node_str(x, "uri", nullptr);
      if (rct_node_i64(x, "preferredId", -2) != id || !uri || !xuri || strcmp(uri, xuri)) continue;
      if ((rc = rct_node_add_clone(exts, nullptr, e, pool))) return rc;
      tcc = tcc || !strcmp(uri, k_uri_tcc);
      abs = abs || !strcmp(uri, k_uri_abs);
      break;
    }
  }
  // At most one of the two feedback types remains, and it has to fit the extension that carries
  // its timing data: transport-cc with the transport-wide extension, goog-remb with abs-send-time.
  // If both extensions were negotiated, transport-cc wins; with neither, both types go.
  if (tcc)
    feedback_drop(codecs, "goog-remb", nullptr);
  else if (abs)
    feedback_drop(codecs, "transport-cc", nullptr);
  else
    feedback_drop(codecs, "transport-cc", "goog-remb");

  // However many encodings the producer has, the consumer gets exactly one, since it receives a
  // single stream. A second SSRC for retransmission is drawn only if an rtx codec survived the
  // pass above.
  KUL_NODE *enc = nullptr, *x = nullptr;
  if ((rc = kul_node_add_object(rct_node_member(params, "encodings"), nullptr, &enc, pool))) return rc;
  if ((rc = kul_node_add_i64(enc, "ssrc", ssrc_draw(), nullptr, pool))) return rc;
  if (rtx && ((rc = kul_node_add_object(enc, "rtx", &x, pool)) || (rc = kul_node_add_i64(x, "ssrc", ssrc_draw(), nullptr, pool))))
    return rc;
  // One pass collects the first scalability mode found, the number of encodings and the highest
  // bitrate; an encoding without maxBitrate counts as 0.
  KUL_NODE *cencs = rct_node_member(consumable, "encodings");
  const char *mode = nullptr;
  int nencs = 0;
  int64_t max_bitrate = 0;
  for (KUL_NODE *e = cencs ? cencs->child : nullptr; e; e = e->next, ++nencs) {
    if (!mode) mode = rct_node_str(e, "scalabilityMode", nullptr);
    int64_t b = rct_node_i64(e, "maxBitrate", 0);
    if (b > max_bitrate) max_bitrate = b;
  }
  // With several encodings, each becomes one spatial layer of the single outgoing stream. Three
  // encodings whose mode has 3 temporal layers give "S3T3". The temporal count starts at 1 for a
  // mode that does not supply one. A lone encoding passes its mode on unchanged.
  if (nencs > 1) {
    int32_t temporal = 1;
    rct_scalability_mode_parse(mode, nullptr, &temporal, nullptr);
    char text[32];
    snprintf(text, sizeof text, "S%dT%d", nencs, temporal);
    if ((rc = kul_node_add_str(enc, "scalabilityMode", text, -1, nullptr, pool))) return rc;
  } else if (mode && (rc = kul_node_add_str(enc, "scalabilityMode", mode, -1, nullptr, pool))) {
    return rc;
  }
  // A maximum of 0 means that no encoding stated a positive bitrate, so the member is left out
  // instead of being sent as a limit of 0.
  if (max_bitrate > 0 && (rc = kul_node_add_i64(enc, "maxBitrate", max_bitrate, nullptr, pool))) return rc;
  if ((rc = rct_node_copy_member(params, consumable, "rtcp", pool))) return rc;
  char midtext[16];
  // The mid travels as decimal text; a 32-bit number needs at most 11 characters and the
  // terminator, which fits in 16.
  snprintf(midtext, sizeof midtext, "%d", mid);
  if ((rc = kul_node_add_str(params, "mid", midtext, -1, nullptr, pool))) return rc;
  *out_rtx = rtx;
  *out = params;
  // Reached once every step has succeeded, so the caller's two outputs stay untouched on error.
  return 0;
}

// The request data of "transport.consume".
zvrc consume_data_build(rct_consumer *c, const rct_producer *p, zvpool *pool, KUL **out) {
  // Each step runs only while rc is 0, so the first error skips the rest and is returned. The tree
  // lives in pool, and *out is filled by the conversion at the end.
  KUL_NODE *req = nullptr, *pl = nullptr;
  zvrc rc = kul_node_from_json("{}", &req, pool);
  if (!rc) rc = kul_node_add_str(req, "kind", rct_kind_text(p->spec->kind), -1, nullptr, pool);
  if (!rc) rc = rct_node_add_clone(req, "rtpParameters", c->rtp_parameters, pool);
  if (!rc) rc = kul_node_add_str(req, "type", p->type_text ? p->type_text : "simple", -1, nullptr, pool);
  if (!rc) {
    // The worker is sent the producer's whole encoding list here, beside the consumer's single
    // encoding in rtpParameters. The member is present even when empty.
    KUL_NODE *encs = rct_node_member(p->spec->consumable, "encodings");
    rc = encs ? rct_node_add_clone(req, "consumableRtpEncodings", encs, pool)
              : kul_node_add_array(req, "consumableRtpEncodings", nullptr, pool);
  }
  if (!rc) rc = kul_node_add_bool(req, "paused", c->paused, nullptr, pool);
  // -1 stands for no preference and leaves the object out. A temporal layer is sent only along
  // with a spatial one: spatial 2 with temporal -1 becomes {"spatialLayer":2}.
  if (!rc && c->preferred_spatial != -1) {
    rc = kul_node_add_object(req, "preferredLayers", &pl, pool);
    if (!rc) rc = kul_node_add_i64(pl, "spatialLayer", c->preferred_spatial, nullptr, pool);
    if (!rc && c->preferred_temporal != -1)
      rc = kul_node_add_i64(pl, "temporalLayer", c->preferred_temporal, nullptr, pool);
  }
  return rc ? rc : rct_node_to_kul(req, out);
}

// Applies the creation reply (lock held).
void reply_apply_lk(rct_consumer *c, const KUL_NODE *reply) {
  // Each number is read with the field's present value as its default, so a reply that lacks a
  // member leaves that field as consumer_create set it.
  KUL_NODE *d = rct_node_member(reply, "data");
  KUL_NODE *paused = rct_node_member(d, "paused");
  if (paused && paused->type == KUL_TYPE_BOOL) c->paused = paused->value.vbool;
  KUL_NODE *score = rct_node_member(d, "score");
  c->score = (int32_t)rct_node_i64(score, "score", c->score);
  c->producer_score = (int32_t)rct_node_i64(score, "producerScore", c->producer_score);
  KUL_NODE *scores = rct_node_member(score, "producerScores");
  KUL *copy = nullptr;
  // The scores need a copy of their own because the reply tree belongs to a temporary pool. The
  // copy is made before the old value is destroyed, so a failed conversion keeps the old scores.
  if (scores && scores->type == KUL_TYPE_ARRAY && !kul_from_node(&copy, scores)) {
    kul_destroy(&c->producer_scores);
    c->producer_scores = copy;
  }
  KUL_NODE *pl = rct_node_member(d, "preferredLayers");
  c->preferred_spatial = (int32_t)rct_node_i64(pl, "spatialLayer", c->preferred_spatial);
  c->preferred_temporal = (int32_t)rct_node_i64(pl, "temporalLayer", c->preferred_temporal);
}

// Installed on the resource by consumer_create; the unlinking and the return of the references
// happen in rct_consumer_dispose_lk.
void dispose_hook(rct_resource *r) {
  rct_consumer_dispose_lk(r);
}

// Text takes precedence when both forms are given. A tree is cloned because validation fills in
// defaults and corrects types in place, which must not reach the caller's const tree.
zvrc caps_parse(const char *text, const KUL_NODE *tree, zvpool *pool, KUL_NODE **out) {
  zvrc rc = text ? kul_node_from_json(text, out, pool) : kul_node_clone(tree, out, pool);
  if (!rc) rc = rct_rtp_capabilities_validate(*out, pool);
  return rc;
}

// The reply of a waited request as a tree in pool (null without reply).
KUL_NODE *reply_tree(const KUL *reply, zvpool *pool) {
  KUL_NODE *tree = nullptr;
  // A reply that cannot be converted gives null just as a missing one does, so a null test is all
  // the caller needs.
  if (!reply || kul_to_node(reply, &tree, true, pool)) return nullptr;
  return tree;
}

// Handles worker and producer events for one consumer. The pause and resume cases decide what to
// do while holding the resource, release it, and only then post an event or send a request. A
// consumer that no longer exists yields null, and the event then changes nothing.
zvrc on_event(uint32_t code, int32_t resource_id, KUL *data, void *) {
  switch (code) {
    case WRC_EVT_CONSUMER_PRODUCER_RESUME: {
      rct_resource *r = rct_resource_acquire(resource_id, RCT_TYPE_CONSUMER, "consumer_event_handler:WRC_EVT_CONSUMER_PRODUCER_RESUME");
      auto *c = (rct_consumer *)r;
      // A consumer that is not paused itself starts flowing again with its producer, so this only
      // needs announcing. One that is paused is really resumed at the worker if
      // resume_with_producer is set, and rct_consumer_resume posts the event itself. The two flags
      // exclude each other; otherwise the consumer stays paused.
      bool announce = c && !c->paused, resume = c && c->paused && c->resume_with_producer;
      rct_resource_release(r, "consumer_event_handler:WRC_EVT_CONSUMER_PRODUCER_RESUME");
      if (announce) {
        zvrc erc = wrc_event_post(WRC_EVT_CONSUMER_RESUME, resource_id, nullptr);
        if (erc) ZVL_WARN(erc, "RCT consumer %d: resume event not posted", resource_id);
      } else if (resume) {
        zvrc rc = rct_consumer_resume(resource_id);
        if (rc) ZVL_WARN(rc, "RCT consumer %d: not resumed with its producer", resource_id);
      }
      break;
    }
    case WRC_EVT_CONSUMER_PRODUCER_PAUSE: {
      rct_resource *r = rct_resource_acquire(resource_id, RCT_TYPE_CONSUMER, "consumer_event_handler:WRC_EVT_CONSUMER_PRODUCER_PAUSE");
      // For a consumer that was already paused on its own, the producer's pause changes nothing
      // visible, so no event follows.
      bool announce = r && !((rct_consumer *)r)->paused;
      rct_resource_release(r, "consumer_event_handler:WRC_EVT_CONSUMER_PRODUCER_PAUSE");
      if (announce) {
        zvrc erc = wrc_event_post(WRC_EVT_CONSUMER_PAUSE, resource_id, nullptr);
        if (erc) ZVL_WARN(erc, "RCT consumer %d: pause event not posted", resource_id);
      }
      break;
    }
    case WRC_EVT_RESOURCE_SCORE:
    case WRC_EVT_CONSUMER_LAYERSCHANGE: {
      if (!data) break;
      // The fields of both events sit in a nested "data" object; without it, has is false and the
      // consumer is left as it was.
      KUL inner{}, scores{};
      bool has = !kul_object_get_kul(data, "data", &inner);
      KUL *copy = nullptr;
      // The scores are cloned before the consumer is acquired, so that only a pointer swap is left
      // to do while it is held. If cloning fails, copy is null and the previous scores remain.
      if (has && code == WRC_EVT_RESOURCE_SCORE && kul_object_get_type(&inner, "producerScores") == KUL_TYPE_ARRAY &&
          !kul_object_get_kul(&inner, "producerScores", &scores) && kul_clone(&scores, &copy))
        copy = nullptr;
      const char *tag = code == WRC_EVT_RESOURCE_SCORE ? "consumer_event_handler:WRC_EVT_RESOURCE_SCORE"
                                                       : "consumer_event_handler:WRC_EVT_CONSUMER_LAYERSCHANGE";
      rct_resource *r = rct_resource_acquire(resource_id, RCT_TYPE_CONSUMER, tag);
      auto *c = (rct_consumer *)r;
      if (c && has) {
        int64_t v;
        if (code == WRC_EVT_RESOURCE_SCORE) {
          // The type test limits updates to integers; a missing score or one of another type
          // leaves the last known value in place.
          if (!kul_object_get_i64(&inner, "score", &v) && kul_object_get_type(&inner, "score") == KUL_TYPE_I64)
            c->score = (int32_t)v;
          if (!kul_object_get_i64(&inner, "producerScore", &v) &&
              kul_object_get_type(&inner, "producerScore") == KUL_TYPE_I64)
            c->producer_score = (int32_t)v;
          // Ownership moves to the consumer. Clearing copy keeps the kul_destroy at the end of
          // this case from freeing what the consumer now holds.
          if (copy) {
            kul_destroy(&c->producer_scores);
            c->producer_scores = copy;
            copy = nullptr;
          }
        } else {
          // Unlike the scores, a layer that is absent or not an integer resets the field to -1,
          // the value it also has before the first event. The type is tested first, and v is used
          // only after a successful read.
          c->current_spatial = kul_object_get_type(&inner, "spatialLayer") == KUL_TYPE_I64 &&
                                       !kul_object_get_i64(&inner, "spatialLayer", &v)
                                   ? (int32_t)v
                                   : -1;
          c->current_temporal = kul_object_get_type(&inner, "temporalLayer") == KUL_TYPE_I64 &&
                                        !kul_object_get_i64(&inner, "temporalLayer", &v)
                                    ? (int32_t)v
                                    : -1;
        }
      }
      rct_resource_release(r, tag);
      // Frees the scores that found no owner, as when the consumer has gone in the meantime.
      kul_destroy(&copy);
      break;
    }
    default:
      break;
  }
  return 0;
}

// The creation's reply, applied as far as it reads; an unreadable one is passed over.
zvrc on_created(const KUL *reply, void *ctx) {
  // ctx is the consumer that consumer_create placed in the creation request. The reply is
  // converted in a temporary pool before the lock is taken, so only the assignments run under it.
  // If the pool cannot be created, the fields keep their initial values and the creation still
  // goes on.
  auto *c = (rct_consumer *)ctx;
  zvpool *tmp = zvpool_create(0);
  KUL_NODE *tree_reply = tmp ? reply_tree(reply, tmp) : nullptr;
  rct_lock();
  if (tree_reply) reply_apply_lk(c, tree_reply);
  rct_unlock();
  zvpool_destroy(tmp);
  return 0;
}

}  // namespace

// --- Capabilities ------------------------------------------------------------------------------

zvrc rct_rtp_codec_capability_validate(KUL_NODE *c, zvpool *pool) {
  // Normalises the codec in place so that later code can rely on its shape. For example,
  // {"mimeType":"audio/opus","clockRate":48000} gains kind "audio", channels 1, an empty
  // parameters object and an empty rtcpFeedback array. Some wrong types are corrected, others
  // refused, and an error may leave the tree partly changed.
  if (!c || c->type != KUL_TYPE_OBJECT) return invalid("codec is not an object");
  int len = 0;
  const char *mime = rct_node_str(c, "mimeType", &len);
  if (!mime) return invalid("missing codec.mimeType");
  // The length test comes first so that a short string fails without a comparison; the prefix
  // match ignores case.
  bool video = len >= 6 && !strncasecmp(mime, "video/", 6), audio = len >= 6 && !strncasecmp(mime, "audio/", 6);
  if (!video && !audio) return invalid("invalid codec.mimeType");
  zvrc rc;
  KUL_NODE *kind = rct_node_member(c, "kind");
  // The kind is derived from the MIME type and overwrites a given one, so the two cannot disagree.
  if (kind)
    rct_node_make_str(kind, video ? "video" : "audio");
  else if ((rc = kul_node_add_str(c, "kind", video ? "video" : "audio", -1, nullptr, pool)))
    return rc;
  // The payload type may be absent but must be an integer if given, whereas the clock rate is
  // mandatory.
  KUL_NODE *n = rct_node_member(c, "preferredPayloadType");
  if (n && n->type != KUL_TYPE_I64) return invalid("invalid codec.preferredPayloadType");
  n = rct_node_member(c, "clockRate");
  if (!n || n->type != KUL_TYPE_I64) return invalid("missing codec.clockRate");
  KUL_NODE *ch = rct_node_member(c, "channels");
  // Channels make sense for audio alone: missing or non-integer becomes 1, and video loses the
  // member. ch stays null after the add, so the second test looks only at a node that came with
  // the input.
  if (audio) {
    if (!ch && (rc = kul_node_add_i64(c, "channels", 1, nullptr, pool))) return rc;
    if (ch && ch->type != KUL_TYPE_I64) rct_node_make_i64(ch, 1);
  } else if (ch) {
    kul_node_remove(c, ch);
  }
  KUL_NODE *p = rct_node_member(c, "parameters");
  if (!p) {
    if ((rc = kul_node_add_object(c, "parameters", nullptr, pool))) return rc;
  } else if (p->type != KUL_TYPE_OBJECT) {
    // Parameters of a wrong type are emptied and turned into an object instead of being refused.
    // The old value has to be cleared before the type changes, as the type tells how the value is
    // stored.
    kul_node_clear_value(p);
    p->type = KUL_TYPE_OBJECT;
  } else {
    for (KUL_NODE *v = p->child; v; v = v->next) {
      // Null becomes an empty string before the type check below, which would otherwise reject it.
      if (v->type == KUL_TYPE_NULL) rct_node_make_str(v, "");
      if (v->type != KUL_TYPE_I64 && v->type != KUL_TYPE_F64 && v->type != KUL_TYPE_STR) {
        ZVL_ERROR(RCT_ERROR_INVALID_RTP_PARAMETERS, "invalid codec parameter type: %d", (int)v->type);
        return RCT_ERROR_INVALID_RTP_PARAMETERS;
      }
      // The key length is compared first, so memcmp reads three bytes that exist. apt has to be an
      // integer because rtp_parameters_build compares it with payload types as a number.
      if (v->klidx == 3 && !memcmp(v->key, "apt", 3) && v->type != KUL_TYPE_I64)
        return invalid("invalid codec apt parameter");
    }
  }
  KUL_NODE *fbs = rct_node_member(c, "rtcpFeedback");
  if (!fbs) {
    // fbs is set to the new array, so the loop below can run over it and find no entries.
    if ((rc = kul_node_add_array(c, "rtcpFeedback", &fbs, pool))) return rc;
  } else if (fbs->type != KUL_TYPE_ARRAY) {
    kul_node_clear_value(fbs);
    fbs->type = KUL_TYPE_ARRAY;
  }
  for (KUL_NODE *fb = fbs->child; fb; fb = fb->next)
    if ((rc = rct_rtcp_feedback_validate(fb, pool))) return rc;
  return 0;
}

zvrc rct_rtp_capabilities_validate(KUL_NODE *caps, zvpool *pool) {
  // Validates and completes capabilities in place, as the codec check does. Missing arrays are
  // added empty, while arrays of a wrong type are an error. The size check comes before the walks
  // so that oversized input is turned away early.
  if (!caps || caps->type != KUL_TYPE_OBJECT) return invalid("caps is not an object");
  zvrc rc = rct_rtp_input_size_check(caps);
  if (rc) return rc;
  KUL_NODE *codecs = rct_node_member(caps, "codecs");
  if (!codecs && (rc = kul_node_add_array(caps, "codecs", &codecs, pool))) return rc;
  if (codecs->type != KUL_TYPE_ARRAY) return invalid("caps.codecs is not an array");
  for (KUL_NODE *c = codecs->child; c; c = c->next)
    if ((rc = rct_rtp_codec_capability_validate(c, pool))) return rc;
  KUL_NODE *exts = rct_node_member(caps, "headerExtensions");
  if (!exts && (rc = kul_node_add_array(caps, "headerExtensions", &exts, pool))) return rc;
  if (exts->type != KUL_TYPE_ARRAY) return invalid("caps.headerExtensions is not an array");
  for (KUL_NODE *e = exts->child; e; e = e->next) {
    if (e->type != KUL_TYPE_OBJECT) return invalid("ext is not an object");
    KUL_NODE *k = rct_node_member(e, "kind");
    // A missing kind or one that is not a string becomes an empty string. k is not updated by the
    // add, so the next line touches only a node that was already there.
    if (!k && (rc = kul_node_add_str(e, "kind", "", 0, nullptr, pool))) return rc;
    if (k && k->type != KUL_TYPE_STR) rct_node_make_str(k, "");
    // URI and preferredId have no default: rtp_parameters_build matches extensions by exactly
    // these two.
    if (!rct_node_str(e, "uri", nullptr)) return invalid("missing ext.uri");
    KUL_NODE *id = rct_node_member(e, "preferredId");
    if (!id || id->type != KUL_TYPE_I64) return invalid("missing ext.preferredId");
    // Encryption defaults to false and the direction, below, to "sendrecv"; a value of the wrong
    // type is an error here, not replaced.
    KUL_NODE *enc = rct_node_member(e, "preferredEncrypt");
    if (!enc && (rc = kul_node_add_bool(e, "preferredEncrypt", false, nullptr, pool))) return rc;
    if (enc && enc->type != KUL_TYPE_BOOL) return invalid("invalid ext.preferredEncrypt");
    KUL_NODE *dir = rct_node_member(e, "direction");
    if (!dir && (rc = kul_node_add_str(e, "direction", "sendrecv", -1, nullptr, pool))) return rc;
    if (dir && dir->type != KUL_TYPE_STR) return invalid("invalid ext.direction");
  }
  return 0;
}

// Answers whether at least one media codec of the producer suits the capabilities. Both sides are
// copied into a temporary pool, so the producer is not needed after its release. Without any
// capabilities the answer is false and the result 0; errors also leave *out false.
zvrc _rct_producer_can_consume(int32_t producer_id, const char *text, const KUL_NODE *tree, bool *out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = false;
  if (!text && !tree) return 0;
  zvpool *pool = zvpool_create(1024);
  if (!pool) return ZV_ERROR_ALLOC;
  KUL_NODE *caps = nullptr, *consumable = nullptr;
  zvrc rc = text ? kul_node_from_json(text, &caps, pool) : kul_node_clone(tree, &caps, pool);
  if (!rc) {
    // The release below is reached for a null result as well, so each acquire has its matching
    // release. A producer without consumable parameters is no error: consumable stays null and the
    // answer is false.
    rct_resource *r = rct_resource_acquire(producer_id, RCT_TYPE_PRODUCER, __func__);
    if (!r)
      rc = PD_ERROR_RESOURCE_NOT_FOUND;
    else if (((rct_producer *)r)->spec->consumable)
      rc = kul_node_clone(((rct_producer *)r)->spec->consumable, &consumable, pool);
    rct_resource_release(r, __func__);
  }
  if (!rc) rc = rct_rtp_capabilities_validate(caps, pool);
  KUL_NODE *capcodecs = rct_node_member(caps, "codecs");
  KUL_NODE *ccodecs = rct_node_member(consumable, "codecs");
  // Starts only if everything before succeeded, and ends at the first hit. A matching rtx codec
  // does not count, since retransmission alone carries no media.
  for (KUL_NODE *c = !rc && ccodecs ? ccodecs->child : nullptr; c && !*out; c = c->next) {
    KUL_NODE *cap = rct_producer_can_consume_lk(c, capcodecs ? capcodecs->child : nullptr, pool);
    *out = cap && !rct_codec_is_rtx(cap);
  }
  zvpool_destroy(pool);
  return rc;
}

zvrc rct_producer_can_consume_text(int32_t producer_id, const char *text, bool *out) {
  return _rct_producer_can_consume(producer_id, text, nullptr, out);
}

zvrc rct_producer_can_consume_node(int32_t producer_id, const KUL_NODE *tree, bool *out) {
  return _rct_producer_can_consume(producer_id, nullptr, tree, out);
}

// --- Creation --------------------------------------------------------------------------------

namespace {

// Common path of the waiting and the callback creation. Until the consumer is linked, a failure
// just destroys its pool and returns. After that, errors are collected in rc and handed to
// rct_resource_creation_request_lk, because the lists and reference counts already include the
// consumer.
zvrc consumer_create(int32_t transport_id, int32_t producer_id, const char *text, const KUL_NODE *tree, bool paused,
                     const uint64_t *layers, void (*done)(int32_t id, zvrc rc, void *ctx), void *done_ctx,
                     int32_t *out_id) {
  if ((!text && !tree) || !out_id) return ZV_ERROR_INVALID_ARGS;
  *out_id = 0;
  rct_resource *r = nullptr;
  zvrc rc = rct_resource_new(RCT_TYPE_CONSUMER, sizeof(rct_consumer), nullptr, 1024, nullptr, &r);
  if (rc) return rc;
  auto *c = (rct_consumer *)r;
  zvpool *pool = r->pool;
  // The same priority that rct_consumer_unset_priority restores. The layer fields use -1 for none
  // known or none preferred.
  c->priority = 1;
  c->paused = paused;
  c->current_spatial = c->current_temporal = -1;
  c->preferred_spatial = layers ? rct_layers_spatial(*layers) : -1;
  c->preferred_temporal = layers ? rct_layers_temporal(*layers) : -1;
  r->dispose_hook = dispose_hook;
  // The capabilities are parsed and validated before the registry lock is taken, so large input
  // does not hold up other users of the registry.
  if ((rc = caps_parse(text, tree, pool, &c->capabilities))) {
    zvpool_destroy(pool);
    return rc;
  }

  // The acquire leaves the registry lock held, which is why the transport is looked up with the
  // _lk form. The error exits below call the release, even for a null producer.
  rct_resource *pr = rct_resource_acquire(producer_id, RCT_TYPE_PRODUCER_ANY, __func__);
  rct_resource *tr = pr ? rct_resource_find_lk(transport_id, RCT_TYPE_TRANSPORT_ANY) : nullptr;
  if (!pr || !tr || pr->closed || tr->closed) {
    rct_resource_release(pr, __func__);
    zvpool_destroy(pool);
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  // The lookup accepts any producer type so that a wrong one gets its own error code instead of
  // being reported as not found.
  if (pr->type != RCT_TYPE_PRODUCER) {
    ZVL_ERROR(RCT_ERROR_INVALID_RESOURCE_CONFIGURATION,
              "RCT Consumer must be linked only with producer of type RCT_TYPE_PRODUCER");
    rct_resource_release(pr, __func__);
    zvpool_destroy(pool);
    return RCT_ERROR_INVALID_RESOURCE_CONFIGURATION;
  }
  auto *p = (rct_producer *)pr;
  auto *t = (rct_transport *)tr;
  r->refs = 1000;
  // These two references keep producer and transport in being while the consumer points at them;
  // rct_consumer_dispose_lk gives them back.
  pr->refs++;
  tr->refs++;
  c->producer = p;
  // Insertion at the head: the old head is stored as successor before the head is replaced, here
  // and for the transport's list. In the other order, the existing entries would be lost.
  c->next_of_producer = p->consumers;
  p->consumers = r;
  c->transport = t;
  c->next_of_transport = t->consumers;
  t->consumers = r;
  int32_t worker = t->router ? t->router->worker_id : 0;

  KUL *data = nullptr;
  bool rtx = false;
  rc = rtp_parameters_build(p->spec->consumable, c->capabilities, rct_transport_mid_next(t), pool, &rtx,
                            &c->rtp_parameters);
  if (!rc) rc = consume_data_build(c, p, pool, &data);
  // The ids that address the consumer at the worker: the transport's set, extended by producer and
  // consumer. pause_resume_send clones this same object for its messages, so it has to be complete
  // before the request goes out.
  if (!rc) rc = kul_clone(tr->internal, &r->internal);
  if (!rc) rc = kul_set_str(r->internal, "producerId", pr->uuid);
  if (!rc) rc = kul_set_str(r->internal, "consumerId", r->uuid);
  // on_created gets the consumer as ctx. done is null when the call comes through
  // _rct_consumer_create and set when it comes from rct_consumer_create_async.
  const rct_creation_req creation = {
      .parent = pr,
      .worker = worker,
      .method = WRC_TRANSPORT_CONSUME,
      .data = data,
      .on_reply = on_created,
      .ctx = c,
      .event_code = WRC_EVT_CONSUMER_CREATED,
      .close_method = WRC_CONSUMER_CLOSE,
      .done = done,
      .done_ctx = done_ctx,
  };
  // Called with the lock still held and with the outcome of the steps above. Nothing after it
  // unlocks or cleans up here, so the callee finishes both the success and the failure path.
  return rct_resource_creation_request_lk(r, rc, &creation, out_id);
}

}  // namespace

zvrc _rct_consumer_create(int32_t transport_id, int32_t producer_id, const char *text, const KUL_NODE *tree,
                          bool paused, const uint64_t *layers, int32_t *out_id) {
  return consumer_create(transport_id, producer_id, text, tree, paused, layers, nullptr, nullptr, out_id);
}

zvrc rct_consumer_create_async(int32_t transport_id, int32_t producer_id, const KUL_NODE *caps, bool paused,
                               void (*done)(int32_t id, zvrc rc, void *ctx), void *done_ctx, int32_t *out_id) {
  // The callback is mandatory in this variant. Preferred layers cannot be given, so the consumer
  // starts without a preference.
  if (!caps || !done) return ZV_ERROR_INVALID_ARGS;
  return consumer_create(transport_id, producer_id, nullptr, caps, paused, nullptr, done, done_ctx, out_id);
}

zvrc rct_consumer_create_text(int32_t transport_id, int32_t producer_id, const char *caps, bool paused,
                              const uint64_t *layers, int32_t *out_id) {
  if (!caps) return ZV_ERROR_INVALID_ARGS;
  return _rct_consumer_create(transport_id, producer_id, caps, nullptr, paused, layers, out_id);
}

zvrc rct_consumer_create_node(int32_t transport_id, int32_t producer_id, const KUL_NODE *caps, bool paused,
                              const uint64_t *layers, int32_t *out_id) {
  if (!caps) return ZV_ERROR_INVALID_ARGS;
  return _rct_consumer_create(transport_id, producer_id, nullptr, caps, paused, layers, out_id);
}

// --- Requests ------------------------------------------------------------------------------------

zvrc rct_consumer_close(int32_t consumer_id) {
  // Serves data consumers too, which need a different close method. If the id is unknown, the
  // plain method is kept and the command reports the failure.
  rct_resource info{};
  int32_t method = WRC_CONSUMER_CLOSE;
  if (!rct_resource_info(consumer_id, &info) && info.type == RCT_TYPE_CONSUMER_DATA) method = WRC_DATA_CONSUMER_CLOSE;
  zvrc rc = rct_resource_command(consumer_id, method, 0, nullptr, nullptr);
  // The closed event is posted whatever the worker answered, so a failed command does not keep the
  // consumer open on this side. rct_resource_close is called directly only if the event could not
  // be posted.
  if (zvrc erc = wrc_event_post(WRC_EVT_CONSUMER_CLOSED, consumer_id, nullptr)) {
    ZVL_ERROR(erc, "RCT consumer %d: close event not posted", consumer_id);
    rct_resource_close(consumer_id);
  }
  return rc;
}

// Sends the close without waiting for the reply. Unlike rct_consumer_close it does not look up the
// type and addresses plain consumers alone; the closed event is handled the same way.
zvrc rct_consumer_close_async(int32_t consumer_id) {
  zvrc rc = rct_resource_command_async(consumer_id, WRC_CONSUMER_CLOSE, RCT_TYPE_CONSUMER, nullptr);
  if (zvrc erc = wrc_event_post(WRC_EVT_CONSUMER_CLOSED, consumer_id, nullptr)) {
    ZVL_ERROR(erc, "RCT consumer %d: close event not posted", consumer_id);
    rct_resource_close(consumer_id);
  }
  return rc;
}

bool rct_consumer_going_lk(const rct_consumer *c) {
  RCT_ASSERT_LOCKED();
  // Two transports count: the one the producer receives on and the one the consumer sends on.
  // close_sent covers the time in which a close has gone to the worker but the resource is not yet
  // marked closed; a missing link counts as going too.
  const rct_producer *p = c->producer;
  const rct_transport *pt = p ? p->transport : nullptr;
  return c->hdr.closed || !p || p->hdr.closed || p->close_sent || !pt || pt->hdr.closed || pt->close_sent ||
         !c->transport || c->transport->hdr.closed || c->transport->close_sent;
}

namespace {

// Sets the paused flag and queues "consumer.pause" or "consumer.resume" without waiting, both
// under the lock: the request then keeps its place before the close of the consumer's
// producer or transports, which is claimed under it too, or is not sent at all (the worker
// closes such a consumer itself). PD_ERROR_RESOURCE_NOT_FOUND for a consumer that is gone or
// going.
zvrc pause_resume_send(int32_t consumer_id, bool pause, bool *out_announce) {
  *out_announce = false;
  rct_lock();
  auto *c = (rct_consumer *)rct_resource_find_lk(consumer_id, RCT_TYPE_CONSUMER);
  // The test, the flag and the send below share one hold of the lock. Releasing it in between
  // would let a close slip in ahead of the message.
  if (!c || rct_consumer_going_lk(c)) {
    rct_unlock();
    return PD_ERROR_RESOURCE_NOT_FOUND;
  }
  c->paused = pause;
  wrc_msg t{};
  t.kind = WRC_MSG_COMMAND;
  t.worker_id = rct_resource_worker_id_lk(&c->hdr);
  t.number = pause ? WRC_CONSUMER_PAUSE : WRC_CONSUMER_RESUME;
  // The message needs its own copy of the ids. If wrc_msg_create fails, that copy still belongs to
  // this function and is destroyed here; otherwise it goes with the message.
  zvrc rc = kul_clone(c->hdr.internal, &t.internal);
  wrc_msg *m = rc ? nullptr : wrc_msg_create(&t);
  if (!rc && !m) {
    kul_destroy(&t.internal);
    rc = ZV_ERROR_ALLOC;
  }
  if (m && (rc = wrc_msg_send(m)) == PD_ERROR_WORKER_EXIT) wrc_msg_destroy(m);  // refused after shutdown: still ours
  *out_announce = !rc && (pause || !c->producer->paused);
  rct_unlock();
  return rc;
}

}  // namespace

// The worker has no pause for data consumers: only consumers are accepted
// (PD_ERROR_RESOURCE_NOT_FOUND others).
zvrc rct_consumer_pause(int32_t consumer_id) {
  // The event is posted after pause_resume_send has released the lock, and only if the request was
  // sent.
  bool announce = false;
  zvrc rc = pause_resume_send(consumer_id, true, &announce);
  if (announce) {
    zvrc erc = wrc_event_post(WRC_EVT_CONSUMER_PAUSE, consumer_id, nullptr);
    if (erc) ZVL_WARN(erc, "RCT consumer %d: pause event not posted", consumer_id);
  }
  return rc;
}

zvrc rct_consumer_resume(int32_t consumer_id) {
  // announce stays false while the producer is paused, as nothing flows yet. on_event then posts
  // the resume event when the producer resumes.
  bool announce = false;
  zvrc rc = pause_resume_send(consumer_id, false, &announce);
  if (announce) {
    zvrc erc = wrc_event_post(WRC_EVT_CONSUMER_RESUME, consumer_id, nullptr);
    if (erc) ZVL_WARN(erc, "RCT consumer %d: resume event not posted", consumer_id);
  }
  return rc;
}

zvrc rct_consumer_is_paused(int32_t consumer_id, bool *out) {
  *out = false;
  // Reports the effective state: a consumer counts as paused if either it or its producer is.
  // After the release, r is compared with null and no longer dereferenced.
  rct_resource *r = rct_resource_acquire(consumer_id, RCT_TYPE_CONSUMER, __func__);
  auto *c = (rct_consumer *)r;
  if (c) *out = c->paused || (c->producer && c->producer->paused);
  rct_resource_release(r, __func__);
  return r ? 0 : (zvrc)PD_ERROR_RESOURCE_NOT_FOUND;
}

// Sets the wanted spatial and temporal layer, both packed in one value. Producer type and layer
// count are copied while the consumer is held, since the command that follows waits for the worker
// without holding it.
zvrc rct_consumer_set_preferred_layers(int32_t consumer_id, uint64_t layers) {
  int32_t spatial = rct_layers_spatial(layers), temporal = rct_layers_temporal(layers);
  rct_resource *r = rct_resource_acquire(consumer_id, RCT_TYPE_CONSUMER, __func__);
  auto *c = (rct_consumer *)r;
  int32_t ptype = c && c->producer ? c->producer->type : RCT_PRODUCER_SIMPLE;
  int32_t spatial_layers = 1;
  if (c) {
    // The consumer's single encoding carries the mode written by rtp_parameters_build, such as
    // "S3T3" for three simulcast encodings; without a mode, the count starts from 1.
    KUL_NODE *encs = rct_node_member(c->rtp_parameters, "encodings");
    rct_scalability_mode_parse(encs && encs->child ? rct_node_str(encs->child, "scalabilityMode", nullptr) : nullptr,
                               &spatial_layers, nullptr, nullptr);
  }
  rct_resource_release(r, __func__);
  if (!r) return PD_ERROR_RESOURCE_NOT_FOUND;
  // For example, with 3 spatial layers and no preference, spatial becomes 2 and temporal -1, so
  // the worker receives {"spatialLayer":2} and no temporal limit.
  if (spatial < 0) {
    // No preference means the highest layers; the worker wants a spatial layer for
    // simulcast and SVC, and a simple consumer has nothing to choose.
    if (ptype == RCT_PRODUCER_SIMPLE) return 0;
    spatial = spatial_layers - 1;
    temporal = -1;
  }
  char buf[96];
  if (temporal >= 0)
    snprintf(buf, sizeof buf, "{\"spatialLayer\":%d,\"temporalLayer\":%d}", spatial, temporal);
  else
    snprintf(buf, sizeof buf, "{\"spatialLayer\":%d}", spatial);
  KUL *data = nullptr, *reply = nullptr;
  zvrc rc = kul_from_json(&data, buf);
  if (rc) return rc;
  rc = rct_resource_command(consumer_id, WRC_CONSUMER_SET_PREFERRED_LAYERS, RCT_TYPE_CONSUMER, data, &reply);
  kul_destroy(&data);
  // What gets stored is the worker's answer, not the request. A layer missing from the reply
  // leaves its field alone.
  if (!rc && reply) {
    KUL d{};
    int64_t s = -1, tl = -1;
    bool has = !kul_object_get_kul(reply, "data", &d);
    bool hs = has && kul_object_get_type(&d, "spatialLayer") == KUL_TYPE_I64 && !kul_object_get_i64(&d, "spatialLayer", &s);
    bool ht = has && kul_object_get_type(&d, "temporalLayer") == KUL_TYPE_I64 &&
              !kul_object_get_i64(&d, "temporalLayer", &tl);
    // The consumer may have gone while the command waited, so it is looked up afresh and not
    // reached through the earlier pointer.
    r = rct_resource_acquire(consumer_id, RCT_TYPE_CONSUMER, __func__);
    if ((c = (rct_consumer *)r)) {
      if (hs) c->preferred_spatial = (int32_t)s;
      if (ht) c->preferred_temporal = (int32_t)tl;
    }
    rct_resource_release(r, __func__);
  }
  kul_destroy(&reply);
  return rc;
}

zvrc rct_consumer_set_priority(int32_t consumer_id, int64_t priority) {
  // The worker keeps 8 bits and refuses 0.
  if (priority < RCT_CONSUMER_PRIORITY_MIN) priority = RCT_CONSUMER_PRIORITY_MIN;
  // Out-of-range values are clamped, not refused, so the caller gets no error for them. The cast
  // to int below relies on this.
  if (priority > RCT_CONSUMER_PRIORITY_MAX) priority = RCT_CONSUMER_PRIORITY_MAX;
  KUL *data = nullptr, *reply = nullptr;
  zvrc rc = kul_from_json_printf(&data, "{\"priority\":%d}", (int)priority);
  if (rc) return rc;
  rc = rct_resource_command(consumer_id, WRC_CONSUMER_SET_PRIORITY, RCT_TYPE_CONSUMER, data, &reply);
  kul_destroy(&data);
  if (!rc) {
    KUL d{};
    int64_t v = 0;
    // Success needs a reply with a readable priority: a missing reply, data object or priority
    // turns the result into an error, and the stored priority then stays as it was.
    if (!reply) rc = PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED;
    else if (!(rc = kul_object_get_kul(reply, "data", &d))) rc = kul_object_get_i64(&d, "priority", &v);
    if (!rc && kul_object_get_type(&d, "priority") == KUL_TYPE_I64) {
      // Looked up anew after the wait; a consumer that has gone is skipped without an error.
      rct_resource *r = rct_resource_acquire(consumer_id, RCT_TYPE_CONSUMER, __func__);
      if (r) ((rct_consumer *)r)->priority = (uint32_t)v;
      rct_resource_release(r, __func__);
    }
  }
  kul_destroy(&reply);
  return rc;
}

zvrc rct_consumer_unset_priority(int32_t consumer_id) {
  return rct_consumer_set_priority(consumer_id, 1);
}

zvrc rct_consumer_request_key_frame(int32_t consumer_id) {
  return rct_resource_command_async(consumer_id, WRC_CONSUMER_REQUEST_KEY_FRAME, RCT_TYPE_CONSUMER, nullptr);
}

namespace {
// Picks the worker method by the resource's type, since plain and data consumers have separate
// ones. The reply pointer is cleared first, so it is null on an early error. The type goes along
// with the command as well, so that it still applies when the command looks up the id.
zvrc by_type(int32_t id, int32_t method, int32_t data_method, KUL **out_reply) {
  rct_resource info{};
  if (out_reply) *out_reply = nullptr;
  if (rct_resource_info(id, &info)) return PD_ERROR_RESOURCE_NOT_FOUND;
  if (info.type == RCT_TYPE_CONSUMER) return rct_resource_command(id, method, RCT_TYPE_CONSUMER, nullptr, out_reply);
  if (info.type == RCT_TYPE_CONSUMER_DATA)
    return rct_resource_command(id, data_method, RCT_TYPE_CONSUMER_DATA, nullptr, out_reply);
  return PD_ERROR_RESOURCE_NOT_FOUND;
}
}  // namespace

// A reply handed out here is left to the caller to destroy, as rct_consumer_set_priority does with
// its own.
zvrc rct_consumer_get_stats(int32_t id, KUL **out_reply) {
  return by_type(id, WRC_CONSUMER_GET_STATS, WRC_DATA_CONSUMER_GET_STATS, out_reply);
}

zvrc rct_consumer_dump(int32_t id, KUL **out_reply) {
  return by_type(id, WRC_CONSUMER_DUMP, WRC_DATA_CONSUMER_DUMP, out_reply);
}

zvrc rct_consumer_enable_trace_event(int32_t consumer_id, uint32_t bits) {
  // The bits are turned into the request data first; that data stays with this function and is
  // destroyed after the command, whatever its result.
  KUL *data = nullptr;
  zvrc rc = rct_trace_types_data(bits, &data);
  if (rc) return rc;
  rc = rct_resource_command(consumer_id, WRC_CONSUMER_ENABLE_TRACE_EVENT, RCT_TYPE_CONSUMER, data, nullptr);
  kul_destroy(&data);
  return rc;
}

// --- Under the registry lock -------------------------------------------------------------------

void rct_consumer_dispose_lk(rct_resource *r) {
  // Undoes the linking done in consumer_create. It works through the rct_consumer_link view, so it
  // also serves other types with that layout; the producer scores exist only in a plain consumer,
  // hence the type test.
  RCT_ASSERT_LOCKED();
  auto *l = (rct_consumer_link *)r;
  if (r->type == RCT_TYPE_CONSUMER) kul_destroy(&((rct_consumer *)r)->producer_scores);
  // Both owners are kept in locals because the fields are cleared before the references go back.
  rct_resource *producer = l->producer;
  rct_transport *t = l->transport;
  if (producer) rct_list_unlink_lk(&((rct_producer_link *)producer)->consumers, r, offsetof(rct_consumer_link, next_of_producer));
  if (t) rct_list_unlink_lk(&t->consumers, r, offsetof(rct_consumer_link, next_of_transport));
  // Clearing the links makes a second call find no owners, so nothing is unlinked or counted down
  // twice.
  l->producer = nullptr;
  l->transport = nullptr;
  // The references are given back last: dropping one may end the owner's life, and its list must
  // no longer contain this consumer by then.
  if (producer) (void)rct_resource_refs_add_lk(producer, -1);
  if (t) (void)rct_resource_refs_add_lk(&t->hdr, -1);
}

void rct_consumer_close_all_lk(rct_transport *t) {
  // Walks the transport's own list, so the offset must be that of next_of_transport; the
  // producer's list is chained through a different field.
  RCT_ASSERT_LOCKED();
  rct_list_close_lk(t->consumers, offsetof(rct_consumer_link, next_of_transport));
}

// Subscribes on_event, without which producer pauses, scores and layer changes would not reach the
// consumers.
zvrc rct_consumer_init() {
  return wrc_event_handler_add(on_event, nullptr, &g_handler_id);
}

void rct_consumer_dispose() {
  (void)wrc_event_handler_remove(g_handler_id);  // 0 also when not subscribed
  g_handler_id = 0;
}

// rct_consumer_dispose_lk casts a resource to rct_consumer_link, so these four fields must sit at
// the same offsets in both structs. A field inserted before them in one struct alone stops the
// build here.
static_assert(offsetof(rct_consumer, producer) == offsetof(rct_consumer_link, producer));
static_assert(offsetof(rct_consumer, next_of_producer) == offsetof(rct_consumer_link, next_of_producer));
static_assert(offsetof(rct_consumer, transport) == offsetof(rct_consumer_link, transport));
static_assert(offsetof(rct_consumer, next_of_transport) == offsetof(rct_consumer_link, next_of_transport));
