// RTP parameter helpers shared by routers, transports, producers and consumers: the built-in
// supported RTP capabilities, the RTX test, the RTCP feedback check, codec matching (with the
// H.264 rules), scalability modes, DTLS fingerprint algorithm names, the size limits of what
// a browser may send, and the node lookups and clone-under-a-key that the media wing and the
// rooms share. Pure functions over node trees; trees are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvlog.h"
#include "zvpool.h"

struct KUL_NODE;

// Limits of browser input, checked before anything is built from it: a codec list longer than
// the payload type space, or texts and lists no browser sends, are refused.
#define RCT_RTP_MAX_CODECS 128
#define RCT_RTP_MAX_ENCODINGS 16
#define RCT_RTP_MAX_HEADER_EXTENSIONS 32
#define RCT_RTP_MAX_FEEDBACK 32
#define RCT_RTP_MAX_FINGERPRINTS 8
#define RCT_RTP_MAX_ID_LEN 255  // mid, rid, cname, mimeType, uri (the transport-cc one has 73) and the like

// The supported capabilities ({"codecs", "headerExtensions"}) parsed into pool.
[[nodiscard]] zvrc rct_rtp_supported_capabilities_parse(zvpool *pool, KUL_NODE **out);

// A codec whose "mimeType" ends in "/rtx" (ASCII case ignored) after at least one byte.
bool rct_codec_is_rtx(const KUL_NODE *codec);

// One "rtcpFeedback" entry: an object with a text "type"; a missing or non-text "parameter"
// becomes "". 171002 (logged) otherwise.
[[nodiscard]] zvrc rct_rtcp_feedback_validate(KUL_NODE *fb, zvpool *pool);

// Compares codec a with b: mimeType (case ignored), clockRate and channels; for H.264 the
// packetization-mode and, with strict, the profile (with modify, a's profile-level-id becomes
// the answer's or is removed); for VP9 with strict the profile-id. The result is non-zero only
// when modifying a fails.
[[nodiscard]] zvrc rct_codecs_match(KUL_NODE *a, KUL_NODE *b, bool strict, bool modify, zvpool *pool,
                                    bool *out_matched);

// "L3T3", "S2T3_KEY": spatial and temporal layers and key-frame SVC; 1, 1, false for null or
// anything that is not exactly such a mode. Each output may be null.
void rct_scalability_mode_parse(const char *text, int32_t *out_spatial, int32_t *out_temporal, bool *out_ksvc);

// 1 "md2" .. 7 "sha-512"; "unknown" for other numbers. Parsing is exact; 0 for other texts.
const char *rct_dtls_fingerprint_algorithm_name(int32_t algorithm);
int32_t rct_dtls_fingerprint_algorithm_parse(const char *text);

// Size limits of RTP parameters or capabilities from a browser: at most the limits above of
// "codecs", "encodings", "headerExtensions" and each codec's "rtcpFeedback", and texts of
// "mid", "rid", "cname", "mimeType", "uri" and "scalabilityMode" at most RCT_RTP_MAX_ID_LEN
// bytes. 170015 (logged at WARN) when one is exceeded; null is accepted.
[[nodiscard]] zvrc rct_rtp_input_size_check(const KUL_NODE *params);

// --- Node helpers --------------------------------------------------------------------------

// The member key of an object node, or null (also when n is not an object).
KUL_NODE *rct_node_member(const KUL_NODE *n, const char *key);
// The member as an integer when it is one, else def.
int64_t rct_node_i64(const KUL_NODE *n, const char *key, int64_t def);
// The member's text when it is a text (its length in *out_len when given), else null.
const char *rct_node_str(const KUL_NODE *n, const char *key, int *out_len);
// A deep copy of src appended to parent under key (copied into pool; null key under an
// array); *out (may be null) receives the copy. 70013 and the clone's codes.
[[nodiscard]] zvrc rct_node_add_clone(KUL_NODE *parent, const char *key, const KUL_NODE *src, zvpool *pool,
                                      KUL_NODE **out = nullptr);
