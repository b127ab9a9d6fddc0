// H.264 "profile-level-id" handling (six hex digits: profile_idc, profile_iop, level_idc):
// parsing into a profile and level, the same-profile test used when codecs are matched, the
// level of an answer and its text form. Pure functions over texts and node trees; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvlog.h"

struct KUL_NODE;

enum rct_h264_profile : uint32_t {
  RCT_H264_PROFILE_CONSTRAINED_BASELINE = 1,
  RCT_H264_PROFILE_BASELINE = 2,
  RCT_H264_PROFILE_MAIN = 3,
  RCT_H264_PROFILE_CONSTRAINED_HIGH = 4,
  RCT_H264_PROFILE_HIGH = 5,
};

// Levels are the level_idc values (10 .. 52); level 1b is 0.
#define RCT_H264_LEVEL_1B 0u

struct rct_h264_plid {
  uint32_t profile;
  uint32_t level;
};

// Where a codec has no profile-level-id: Constrained Baseline, level 3.1.
inline constexpr rct_h264_plid RCT_H264_PLID_DEFAULT = {RCT_H264_PROFILE_CONSTRAINED_BASELINE, 31};

// Parses exactly six hexadecimal digits (text need not be NUL-terminated). 171003 for
// anything else, an unknown level or a profile no pattern matches.
[[nodiscard]] zvrc rct_h264_profile_level_id_parse(const char *text, rct_h264_plid *out);

// True when both texts describe the same profile; a text of length 0 (missing) or of another
// length than six stands for the default. Equal six-character texts are the same at once.
bool rct_h264_is_same_profile(const char *a, size_t alen, const char *b, size_t blen);

// The profile-level-id of an answer: local is the codec's "parameters" object being matched
// (and rewritten by the caller), remote the other one. {0, 0} when neither has one (the
// caller then removes it from local). 171003 unparsable, 171002 different profiles, 70017
// when either is not an object.
[[nodiscard]] zvrc rct_h264_profile_level_id_match(const KUL_NODE *local, const KUL_NODE *remote,
                                                   rct_h264_plid *out);

// Six characters and a NUL into out; 171003 for a value without text form.
[[nodiscard]] zvrc rct_h264_profile_level_id_to_str(rct_h264_plid v, char out[7]);
