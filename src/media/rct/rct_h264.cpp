// H.264 profile-level-id: six hex digits, profile_idc | profile_iop | level_idc. The profile
// comes from the first pattern matching profile_idc and the masked profile_iop; level_idc 11
// with the constraint_set3 bit (0x10) of profile_iop is level 1b.
#include "media/rct/rct_h264.h"

#include <cstdio>
#include <cstring>

#include "kul_json.h"
#include "media/rct/rct.h"
#include "media/rct/rct_rtp.h"

namespace {

// Matches when profile_idc equals idc and profile_iop, reduced to the bits in mask, equals value;
// bits outside mask are ignored.
struct pattern {
  uint8_t idc, mask, value;
  uint32_t profile;
};

// For "42e01f", 0xe0 & 0x4F is 0x40, so it is Constrained Baseline; "42001f" gives 0x00 and is
// Baseline. Rows that share an idc exclude each other, so their order does not matter now, but a
// new overlapping row would depend on its place.
const pattern k_patterns[] = {
    {0x42, 0x4F, 0x40, RCT_H264_PROFILE_CONSTRAINED_BASELINE},
    {0x4D, 0x8F, 0x80, RCT_H264_PROFILE_CONSTRAINED_BASELINE},
    {0x58, 0xCF, 0xC0, RCT_H264_PROFILE_CONSTRAINED_BASELINE},
    {0x42, 0x4F, 0x00, RCT_H264_PROFILE_BASELINE},
    {0x58, 0xCF, 0x80, RCT_H264_PROFILE_BASELINE},
    {0x4D, 0xAF, 0x00, RCT_H264_PROFILE_MAIN},
    {0x64, 0xFF, 0x00, RCT_H264_PROFILE_HIGH},
    {0x64, 0xFF, 0x0C, RCT_H264_PROFILE_CONSTRAINED_HIGH},
};

const uint8_t k_levels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "level-asymmetry-allowed" as true, 1 or a text starting with '1'.
bool asymmetry_allowed(const KUL_NODE *params) {
  KUL_NODE *m = rct_node_member(params, "level-asymmetry-allowed");
  if (!m) return false;
  if (m->type == KUL_TYPE_BOOL) return m->value.vbool;
  if (m->type == KUL_TYPE_I64) return m->value.i64 == 1;
  if (m->type == KUL_TYPE_STR) return m->vsize > 0 && m->value.str[0] == '1';
  return false;
}

// a is lower than b, with 1b between 1 and 1.1.
bool level_lower(uint32_t a, uint32_t b) {
  // Level 1b is stored as 0, so a plain comparison would put it below level 10.
  if (a == RCT_H264_LEVEL_1B) return b != 10 && b != RCT_H264_LEVEL_1B;
  if (b == RCT_H264_LEVEL_1B) return a != 10;
  return a < b;
}

// A parameter that is a text of six characters, else null (missing).
const char *plid_text(const KUL_NODE *params) {
  int len = 0;
  const char *t = rct_node_str(params, "profile-level-id", &len);
  // A text of any other length counts as missing, so the match falls back to the default instead
  // of failing.
  return t && len == 6 ? t : nullptr;
}

}  // namespace

// Stops at the first character that is not a hex digit, a NUL included, so a shorter terminated
// text is not read past its end. out is written only on success.
zvrc rct_h264_profile_level_id_parse(const char *text, rct_h264_plid *out) {
  if (!text) return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
  uint32_t v = 0;
  for (int i = 0; i < 6; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
    v = v << 4 | (uint32_t)d;
  }
  if (!v) return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
  uint8_t idc = (uint8_t)(v >> 16), iop = (uint8_t)(v >> 8), level_idc = (uint8_t)v;
  uint32_t level;
  if (level_idc == 11) {
    // level_idc 11 has two meanings: "42f00b" has the 0x10 bit set and is level 1b, "42e00b" has
    // it clear and is level 1.1.
    level = (iop & 0x10) ? RCT_H264_LEVEL_1B : 11;
  } else {
    // The marker for an unknown level cannot be 0, which already means level 1b.
    level = 0xffffffffu;
    for (uint8_t l : k_levels)
      if (l == level_idc) level = l;
    if (level == 0xffffffffu) return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
  }
  for (const pattern &p : k_patterns) {
    if (p.idc == idc && (iop & p.mask) == p.value) {
      *out = {p.profile, level};
      return 0;
    }
  }
  // High needs profile_iop to be exactly 0x00 or 0x0C, so "64100b" passes the level step as 1b and
  // is still refused here.
  return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
}

bool rct_h264_is_same_profile(const char *a, size_t alen, const char *b, size_t blen) {
  // Equal texts are not parsed, so two identical but invalid ones also count as the same.
  if (a && b && alen == 6 && blen == 6 && !memcmp(a, b, 6)) return true;
  rct_h264_plid pa = RCT_H264_PLID_DEFAULT, pb = RCT_H264_PLID_DEFAULT;
  if (a && alen == 6 && rct_h264_profile_level_id_parse(a, &pa)) return false;
  if (b && blen == 6 && rct_h264_profile_level_id_parse(b, &pb)) return false;
  // Levels play no part: "42e01f" and "42e034" are the same profile. With one text missing, the
  // default makes "42e01f" match and "640c1f" not.
  return pa.profile == pb.profile;
}

zvrc rct_h264_profile_level_id_match(const KUL_NODE *local, const KUL_NODE *remote, rct_h264_plid *out) {
  if (!local || !remote || local->type != KUL_TYPE_OBJECT || remote->type != KUL_TYPE_OBJECT)
    return ZV_ERROR_INVALID_ARGS;
  const char *lt = plid_text(local), *rt = plid_text(remote);
  // Profile 0 is no valid profile, which lets the caller tell this result from a real one; level 0
  // alone would read as 1b.
  if (!lt && !rt) {
    *out = {0, 0};
    return 0;
  }
  rct_h264_plid l = RCT_H264_PLID_DEFAULT, r = RCT_H264_PLID_DEFAULT;
  zvrc rc;
  if (lt && (rc = rct_h264_profile_level_id_parse(lt, &l))) return rc;
  if (rt && (rc = rct_h264_profile_level_id_parse(rt, &r))) return rc;
  if (l.profile != r.profile) return RCT_ERROR_INVALID_RTP_PARAMETERS;
  uint32_t level;
  // Both sides must allow asymmetry for the local level to stand. If local has no id (default
  // level 31) and remote has "42e014" (level 20), the answer is 31 when both allow it and 20
  // otherwise.
  if (asymmetry_allowed(local) && asymmetry_allowed(remote))
    level = l.level;
  else
    level = level_lower(l.level, r.level) ? l.level : r.level;
  *out = {l.profile, level};
  return 0;
}

zvrc rct_h264_profile_level_id_to_str(rct_h264_plid v, char out[7]) {
  // Level 1b is written as level_idc 0b with the 0x10 bit set in profile_iop, so these texts parse
  // back to the same profile and level. The High profiles have no such form, because their
  // patterns leave no room for that bit.
  if (v.level == RCT_H264_LEVEL_1B) {
    const char *t = nullptr;
    switch (v.profile) {
      case RCT_H264_PROFILE_CONSTRAINED_BASELINE: t = "42f00b"; break;
      case RCT_H264_PROFILE_BASELINE: t = "42100b"; break;
      case RCT_H264_PROFILE_MAIN: t = "4d100b"; break;
      default: return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
    }
    memcpy(out, t, 7);
    return 0;
  }
  const char *prefix;
  switch (v.profile) {
    case RCT_H264_PROFILE_CONSTRAINED_BASELINE: prefix = "42e0"; break;
    case RCT_H264_PROFILE_BASELINE: prefix = "4200"; break;
    case RCT_H264_PROFILE_MAIN: prefix = "4d00"; break;
    case RCT_H264_PROFILE_CONSTRAINED_HIGH: prefix = "640c"; break;
    case RCT_H264_PROFILE_HIGH: prefix = "6400"; break;
    default: return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
  }
  // A larger level would need more than two hex digits and be cut off in the seven-byte buffer.
  if (v.level > 0xff) return RCT_ERROR_INVALID_PROFILE_LEVEL_ID;
  // Level 31 is 0x1f, so Constrained Baseline gives "42e01f". The prefix is fixed for each
  // profile: an id parsed from "42c01f" also comes out as "42e01f".
  snprintf(out, 7, "%s%02x", prefix, (unsigned)v.level);
  return 0;
}
