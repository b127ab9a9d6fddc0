// Pure functions of the media layer as tables: H.264 profile-level-id parsing, same-profile
// test and answer levels; codec matching, the RTX test, feedback normalisation, scalability
// modes, fingerprint names, browser input limits; router capabilities from router options
// and the configuration's check of them; the error texts.
#include <gtest/gtest.h>

#include <string>

#include "kul_json.h"
#include "kul_ptr.h"
#include "media/rct/rct.h"
#include "media/rct/rct_h264.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/wrc/wrc.h"
#include "top/pd_config.h"
#include "zvxstr.h"

namespace {

// Owns one memory pool for its scope. Nodes parsed into the pool are gone once it is destroyed, so
// anything a test wants to keep must be copied out first. Pass it by reference or use its p: a
// copy would hold the same pointer, and both destructors would destroy it.
struct Pool {
  zvpool *p = zvpool_create(0);
  ~Pool() { zvpool_destroy(p); }
};

// Parses text into nodes that live in the given pool, so callers free nothing themselves. A parse
// failure is recorded with EXPECT and the text, because gtest's ASSERT macros cannot be used in a
// function that returns a value; the test then goes on with whatever n holds.
KUL_NODE *json(zvpool *pool, const std::string &text) {
  KUL_NODE *n = nullptr;
  EXPECT_EQ(kul_node_from_json(text.c_str(), &n, pool), 0u) << text;
  return n;
}

// Prints a node as JSON so that two trees can be compared as strings. Tests run the expected
// literal through json() and this function too, so spacing in the literal does not matter. A node
// that cannot be printed gives an empty string.
std::string text_of(const KUL_NODE *n) {
  zvxstr *x = zvxstr_create();
  std::string s;
  // The characters belong to x, so they are copied into s before x is destroyed.
  if (!kul_node_as_json(n, kul_xstr_printer, x, 0)) s = zvxstr_data(x);
  zvxstr_destroy(x);
  return s;
}

// The six hex digits are three bytes: profile, constraint flags, level. In "42e01f" the last byte
// 0x1f is 31, level 3.1. Level 1b shares the byte 0x0b with level 1.1 and is told apart by flag
// 0x10: "42e00b" is 11, "42f00b" is 1b. "0x401f" is there because a strtoul-style parser would
// take the prefix and accept it.
TEST(RctH264, ParsesProfilesAndLevels) {
  struct {
    const char *text;
    zvrc rc;
    uint32_t profile, level;
  } cases[] = {
      {"42e01f", 0, RCT_H264_PROFILE_CONSTRAINED_BASELINE, 31},
      {"42e00b", 0, RCT_H264_PROFILE_CONSTRAINED_BASELINE, 11},
      {"42f00b", 0, RCT_H264_PROFILE_CONSTRAINED_BASELINE, RCT_H264_LEVEL_1B},
      {"640c1f", 0, RCT_H264_PROFILE_CONSTRAINED_HIGH, 31},
      {"64001f", 0, RCT_H264_PROFILE_HIGH, 31},
      {"4d001f", 0, RCT_H264_PROFILE_MAIN, 31},
      {"4d0032", 0, RCT_H264_PROFILE_MAIN, 50},
      {"42001f", 0, RCT_H264_PROFILE_BASELINE, 31},
      {"4D001F", 0, RCT_H264_PROFILE_MAIN, 31},
      {"42e035", RCT_ERROR_INVALID_PROFILE_LEVEL_ID, 0, 0},  // level 53
      {"42e00e", RCT_ERROR_INVALID_PROFILE_LEVEL_ID, 0, 0},  // level 14
      {"000000", RCT_ERROR_INVALID_PROFILE_LEVEL_ID, 0, 0},
      {"65001f", RCT_ERROR_INVALID_PROFILE_LEVEL_ID, 0, 0},  // no pattern
      {"42e01g", RCT_ERROR_INVALID_PROFILE_LEVEL_ID, 0, 0},
      {"0x401f", RCT_ERROR_INVALID_PROFILE_LEVEL_ID, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    rct_h264_plid v{};
    // ASSERT stops the test on a wrong code, so v is read only after a parse that was expected to
    // succeed and did.
    ASSERT_EQ(rct_h264_profile_level_id_parse(c.text, &v), c.rc);
    // For refused texts only the return code is fixed; the zeros in those rows are never compared.
    if (!c.rc) {
      EXPECT_EQ(v.profile, c.profile);
      EXPECT_EQ(v.level, c.level);
    }
  }
}

// The level plays no part: "42e01f" and "42e034" are levels 31 and 52 of one profile. A missing or
// short text stands for the default, Constrained Baseline, which is why null equals "42e01f" but
// not "4d001f", which is Main. Text that cannot be parsed equals nothing but itself.
TEST(RctH264, SameProfile) {
  struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"42e01f", "42e034", true}, {"42e01f", "64001f", false}, {nullptr, "42e01f", true},
      {"42e01f", nullptr, true},  {"4d001f", nullptr, false},  {"42e0", "42e01f", true},  // short: default
      {"zzzzzz", "zzzzzz", true},  // byte-equal texts are the same at once
      {"zzzzzz", "42e01f", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "-") + " " + (c.b ? c.b : "-"));
    // The length is passed separately, and strlen is undefined for null, so a null text goes in
    // with length 0.
    EXPECT_EQ(rct_h264_is_same_profile(c.a, c.a ? strlen(c.a) : 0, c.b, c.b ? strlen(c.b) : 0), c.same);
  }
}

// The answer takes the lower of the two levels unless both sides allow asymmetry, in which case
// the local level stands. With local 52 ("42e034") and remote 31 ("42e01f") the answer is 31, or
// 52 when both flags are set; a flag on one side only still gives 31. The flag counts as set when
// written as 1, "1" or true.
TEST(RctH264, AnswerLevelAndText) {
  struct {
    const char *local, *remote;
    zvrc rc;
    const char *answer;  // "" for {0, 0}
  } cases[] = {
      {R"({"profile-level-id":"42e01f"})", R"({"profile-level-id":"42e034"})", 0, "42e01f"},
      {R"({"profile-level-id":"42e034"})", R"({"profile-level-id":"42e01f"})", 0, "42e01f"},
      {R"({"profile-level-id":"42e01f","level-asymmetry-allowed":1})",
       R"({"profile-level-id":"42e034","level-asymmetry-allowed":1})", 0, "42e01f"},
      {R"({"profile-level-id":"42e034","level-asymmetry-allowed":"1"})",
       R"({"profile-level-id":"42e01f","level-asymmetry-allowed":"1"})", 0, "42e034"},
      {R"({"profile-level-id":"42e034","level-asymmetry-allowed":true})",
       R"({"profile-level-id":"42e01f","level-asymmetry-allowed":1})", 0, "42e034"},
      {R"({"profile-level-id":"42e034","level-asymmetry-allowed":1})", R"({"profile-level-id":"42e01f"})", 0,
       "42e01f"},
      {R"({"profile-level-id":"42f00b"})", R"({"profile-level-id":"42e00a"})", 0, "42e00a"},  // 1 below 1b
      {R"({"profile-level-id":"42f00b"})", R"({"profile-level-id":"42e00b"})", 0, "42f00b"},  // 1b below 1.1
      {R"({})", R"({"profile-level-id":"42e034"})", 0, "42e01f"},  // missing: the default 3.1
      {R"({})", R"({})", 0, ""},
      {R"({"profile-level-id":7})", R"({"profile-level-id":"42e0"})", 0, ""},  // neither is six characters
      {R"({"profile-level-id":"42e01f"})", R"({"profile-level-id":"64001f"})", RCT_ERROR_INVALID_RTP_PARAMETERS, ""},
      {R"({"profile-level-id":"42e0zz"})", R"({})", RCT_ERROR_INVALID_PROFILE_LEVEL_ID, ""},
      {R"([])", R"({})", ZV_ERROR_INVALID_ARGS, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.local) + " / " + c.remote);
    Pool pool;
    // Starts at a pair no row expects, so the {0, 0} rows pass only if the function really writes
    // the zeros.
    rct_h264_plid v{9, 9};
    ASSERT_EQ(rct_h264_profile_level_id_match(json(pool.p, c.local), json(pool.p, c.remote), &v), c.rc);
    // After an expected error the output is left unchecked.
    if (c.rc) continue;
    // When neither side gives a usable profile-level-id the result is success with a zero pair,
    // which callers must tell apart from a real answer. It is compared by field and not turned
    // into text.
    if (!*c.answer) {
      EXPECT_EQ(v.profile, 0u);
      EXPECT_EQ(v.level, 0u);
      continue;
    }
    // Six hex digits and the terminating zero.
    char text[7];
    ASSERT_EQ(rct_h264_profile_level_id_to_str(v, text), 0u);
    EXPECT_STREQ(text, c.answer);
  }
}

// Writing is the reverse of parsing, level 1b included: Baseline at 1b becomes "42100b", level
// byte 0x0b with flag 0x10 set. High has no such form for 1b, so that pair is an error, as is an
// unknown profile number such as 9.
TEST(RctH264, TextForms) {
  struct {
    rct_h264_plid v;
    const char *text;
  } cases[] = {
      {{RCT_H264_PROFILE_CONSTRAINED_BASELINE, RCT_H264_LEVEL_1B}, "42f00b"},
      {{RCT_H264_PROFILE_BASELINE, RCT_H264_LEVEL_1B}, "42100b"},
      {{RCT_H264_PROFILE_MAIN, RCT_H264_LEVEL_1B}, "4d100b"},
      {{RCT_H264_PROFILE_HIGH, RCT_H264_LEVEL_1B}, nullptr},
      {{RCT_H264_PROFILE_CONSTRAINED_HIGH, 31}, "640c1f"},
      {{RCT_H264_PROFILE_HIGH, 52}, "640034"},
      {{RCT_H264_PROFILE_BASELINE, 10}, "42000a"},
      {{9, 31}, nullptr},
  };
  for (auto &c : cases) {
    char text[7] = "";
    zvrc rc = rct_h264_profile_level_id_to_str(c.v, text);
    // A null text marks a pair that has no written form; there is nothing to parse back, so the
    // round trip is skipped.
    if (!c.text) {
      EXPECT_EQ(rc, (zvrc)RCT_ERROR_INVALID_PROFILE_LEVEL_ID);
      continue;
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_STREQ(text, c.text);
    // Parsing the text again ties the two functions together: if one changed its flag bits without
    // the other, a value written here would come back as another profile or level.
    rct_h264_plid back{};
    ASSERT_EQ(rct_h264_profile_level_id_parse(text, &back), 0u);  // round trip
    EXPECT_EQ(back.profile, c.v.profile);
    EXPECT_EQ(back.level, c.v.level);
  }
}

// Mime types compare without regard to case; clock rate and channels must agree. H264's
// packetization-mode counts even in a loose match, while profile-level-id and VP9's profile-id
// count only in a strict one. Absent values take defaults: packetization-mode 0, which also equals
// the string "0", and profile-id 0. A mimeType that is not a string is a mismatch, not an error.
TEST(RctRtp, CodecMatching) {
  struct {
    const char *a, *b;
    bool strict;
    bool matched;
  } cases[] = {
      {R"({"mimeType":"video/VP8","clockRate":90000})", R"({"mimeType":"VIDEO/vp8","clockRate":90000})", true, true},
      {R"({"mimeType":"video/VP8","clockRate":90000})", R"({"mimeType":"video/VP9","clockRate":90000})", false, false},
      {R"({"mimeType":"audio/opus","clockRate":48000,"channels":2})",
       R"({"mimeType":"audio/opus","clockRate":48000,"channels":1})", false, false},
      {R"({"mimeType":"audio/opus","clockRate":48000,"channels":2})",
       R"({"mimeType":"audio/opus","clockRate":48000})", false, false},
      {R"({"mimeType":"audio/opus","clockRate":48000})", R"({"mimeType":"audio/opus","clockRate":44100})", false,
       false},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":1}})",
       R"({"mimeType":"video/h264","clockRate":90000,"parameters":{"packetization-mode":0}})", false, false},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":1,"profile-level-id":"42e01f"}})",
       R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":1,"profile-level-id":"64001f"}})",
       false, true},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":1,"profile-level-id":"42e01f"}})",
       R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":1,"profile-level-id":"64001f"}})",
       true, false},
      {R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"profile-level-id":"42e01f"}})",
       R"({"mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":"0"}})", true, true},
      {R"({"mimeType":"video/VP9","clockRate":90000,"parameters":{"profile-id":0}})",
       R"({"mimeType":"video/VP9","clockRate":90000,"parameters":{"profile-id":2}})", false, true},
      {R"({"mimeType":"video/VP9","clockRate":90000,"parameters":{"profile-id":0}})",
       R"({"mimeType":"video/VP9","clockRate":90000,"parameters":{"profile-id":2}})", true, false},
      {R"({"mimeType":"video/VP9","clockRate":90000})", R"({"mimeType":"video/VP9","clockRate":90000,"parameters":{"profile-id":0}})",
       true, true},
      {R"({"mimeType":5,"clockRate":90000})", R"({"mimeType":"video/VP8","clockRate":90000})", false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    Pool pool;
    // Starts as the opposite of the expected result, so a function that returned 0 without setting
    // the output would fail in every row.
    bool matched = !c.matched;
    // The second flag is false, so this table covers comparison alone; the modifying form has its
    // own test below.
    ASSERT_EQ(rct_codecs_match(json(pool.p, c.a), json(pool.p, c.b), c.strict, false, pool.p, &matched), 0u);
    EXPECT_EQ(matched, c.matched);
  }
}

// With the modify flag set, a successful strict H264 match also changes the first codec's
// parameters. Level 52 against 31 without asymmetry answers 31, so "42e034" becomes "42e01f". In
// the second row 7 is no usable profile-level-id and the other side has none, so there is no
// answer to write and the member is removed.
TEST(RctRtp, StrictModifyingMatchRewritesOrRemovesTheProfileLevelId) {
  struct {
    const char *a_params, *b_params, *after;
  } cases[] = {
      {R"({"packetization-mode":1,"profile-level-id":"42e034"})", R"({"packetization-mode":1,"profile-level-id":"42e01f"})",
       R"({"packetization-mode":1,"profile-level-id":"42e01f"})"},
      {R"({"packetization-mode":1,"profile-level-id":7})", R"({"packetization-mode":1})", R"({"packetization-mode":1})"},
  };
  for (auto &c : cases) {
    Pool pool;
    // The row holds only the parameters object; the added "}" closes the codec around it.
    KUL_NODE *a = json(pool.p, std::string(R"({"mimeType":"video/H264","clockRate":90000,"parameters":)") +
                                   c.a_params + "}");
    KUL_NODE *b = json(pool.p, std::string(R"({"mimeType":"video/H264","clockRate":90000,"parameters":)") +
                                   c.b_params + "}");
    bool matched = false;
    ASSERT_EQ(rct_codecs_match(a, b, true, true, pool.p, &matched), 0u);
    EXPECT_TRUE(matched);
    // Comparing the whole parameters object also shows that packetization-mode is left as it was.
    EXPECT_EQ(text_of(rct_node_member(a, "parameters")), text_of(json(pool.p, c.after)));
  }
}

TEST(RctRtp, RtxFeedbackScalabilityAndFingerprints) {
  Pool pool;
  // The test looks for the subtype "rtx" in either case and needs a media type before the slash,
  // so "/rtx" fails. "video/rtxx" shows that a mere prefix is not enough.
  struct {
    const char *codec;
    bool rtx;
  } rtx[] = {{R"({"mimeType":"video/rtx"})", true},
             {R"({"mimeType":"video/RTX"})", true},
             {R"({"mimeType":"/rtx"})", false},
             {R"({"mimeType":"video/rtxx"})", false},
             {R"({"mimeType":"video/VP8"})", false},
             {R"({})", false}};
  for (auto &c : rtx) EXPECT_EQ(rct_codec_is_rtx(json(pool.p, c.codec)), c.rtx) << c.codec;

  // Validation edits the node in place: a parameter that is missing or not a string becomes "", so
  // later code can read it as a string. A missing type, or a node that is not an object, is
  // refused.
  struct {
    const char *fb;
    zvrc rc;
    const char *after;
  } fbs[] = {{R"({"type":"nack"})", 0, R"({"type":"nack","parameter":""})"},
             {R"({"type":"nack","parameter":5})", 0, R"({"type":"nack","parameter":""})"},
             {R"({"type":"nack","parameter":"pli"})", 0, R"({"type":"nack","parameter":"pli"})"},
             {R"({"parameter":"pli"})", RCT_ERROR_INVALID_RTP_PARAMETERS, nullptr},
             {R"(["nack"])", RCT_ERROR_INVALID_RTP_PARAMETERS, nullptr}};
  for (auto &c : fbs) {
    KUL_NODE *n = json(pool.p, c.fb);
    ASSERT_EQ(rct_rtcp_feedback_validate(n, pool.p), c.rc) << c.fb;
    if (c.after) {
      EXPECT_EQ(text_of(n), text_of(json(pool.p, c.after)));
    }
  }

  // A mode is L or S with the spatial layers, T with the temporal layers, and an optional "_KEY".
  // The whole text must fit: anything before or after it, a zero count, or three spatial digits
  // gives the fallback of 1, 1 and false. "L10T1" shows that two spatial digits are accepted.
  struct {
    const char *mode;
    int32_t s, t;
    bool k;
  } modes[] = {{"L1T3", 1, 3, false},  {"L10T1", 10, 1, false}, {"S2T3_KEY", 2, 3, true}, {"L3T3", 3, 3, false},
               {"L0T1", 1, 1, false},  {"L1T3x", 1, 1, false},  {"xL2T2", 1, 1, false},  {"L100T1", 1, 1, false},
               {"L2T2_KEYS", 1, 1, false}, {"", 1, 1, false},   {nullptr, 1, 1, false}};
  for (auto &c : modes) {
    // None of these starting values is an expected one, so the fallback too must be written by the
    // parser and cannot be left over.
    int32_t s = -1, t = -1;
    bool k = !c.k;
    rct_scalability_mode_parse(c.mode, &s, &t, &k);
    EXPECT_EQ(s, c.s) << (c.mode ? c.mode : "null");
    EXPECT_EQ(t, c.t) << (c.mode ? c.mode : "null");
    EXPECT_EQ(k, c.k) << (c.mode ? c.mode : "null");
  }
  rct_scalability_mode_parse("L2T2", nullptr, nullptr, nullptr);  // outputs are optional

  EXPECT_EQ(rct_dtls_fingerprint_algorithm_parse("sha-256"), 5);
  EXPECT_STREQ(rct_dtls_fingerprint_algorithm_name(5), "sha-256");
  // Names are matched with case, unlike mime types; an unknown name gives 0, which is not a valid
  // algorithm number.
  EXPECT_EQ(rct_dtls_fingerprint_algorithm_parse("SHA-256"), 0);
  EXPECT_STREQ(rct_dtls_fingerprint_algorithm_name(8), "unknown");
  EXPECT_STREQ(rct_dtls_fingerprint_algorithm_name(0), "unknown");
  // Numbers 1 to 7 must survive the trip to a name and back. Two numbers sharing one name would
  // fail here, as the name can parse to only one of them.
  for (int32_t i = 1; i <= 7; ++i) EXPECT_EQ(rct_dtls_fingerprint_algorithm_parse(rct_dtls_fingerprint_algorithm_name(i)), i);
}

// Builds a JSON array of n copies of item, with a comma before each but the first: n = 3 gives
// "[x,x,x]" and n = 0 gives "[]".
std::string repeat_list(const char *item, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(item);
  return s + "]";
}

// The limits are inclusive: exactly RCT_RTP_MAX_CODECS codecs and a mid of exactly
// RCT_RTP_MAX_ID_LEN characters pass, one more fails. Nested lists and strings are checked too,
// such as the feedback inside a codec and the cname inside rtcp. Strings that are not identifiers
// have no such limit here, as the 500 characters of "note" show.
TEST(RctRtp, BrowserInputSizesAreCapped) {
  struct {
    std::string params;
    bool ok;
  } cases[] = {
      {R"({"codecs":)" + repeat_list(R"({"mimeType":"video/VP8"})", RCT_RTP_MAX_CODECS) + "}", true},
      {R"({"codecs":)" + repeat_list(R"({"mimeType":"video/VP8"})", RCT_RTP_MAX_CODECS + 1) + "}", false},
      {R"({"encodings":)" + repeat_list(R"({"ssrc":1})", RCT_RTP_MAX_ENCODINGS + 1) + "}", false},
      {R"({"headerExtensions":)" + repeat_list(R"({"id":1})", RCT_RTP_MAX_HEADER_EXTENSIONS + 1) + "}", false},
      {R"({"codecs":[{"rtcpFeedback":)" + repeat_list(R"({"type":"nack"})", RCT_RTP_MAX_FEEDBACK + 1) + "}]}", false},
      {R"({"mid":")" + std::string(RCT_RTP_MAX_ID_LEN, 'm') + R"("})", true},
      {R"({"mid":")" + std::string(RCT_RTP_MAX_ID_LEN + 1, 'm') + R"("})", false},
      {R"({"encodings":[{"rid":")" + std::string(RCT_RTP_MAX_ID_LEN + 1, 'r') + R"("}]})", false},
      {R"({"rtcp":{"cname":")" + std::string(RCT_RTP_MAX_ID_LEN + 1, 'c') + R"("}})", false},
      {R"({"note":")" + std::string(500, 'n') + R"("})", true},  // not an identifier
  };
  for (auto &c : cases) {
    Pool pool;
    // Both the codec contents and the other members may be incomplete; only sizes are judged,
    // which is why a codec with nothing but a mimeType passes.
    EXPECT_EQ(rct_rtp_input_size_check(json(pool.p, c.params)), c.ok ? 0u : (zvrc)WRC_ERROR_INVALID_INPUT)
        << c.params.substr(0, 80);
  }
  // Absent parameters have nothing to measure and pass.
  EXPECT_EQ(rct_rtp_input_size_check(nullptr), 0u);
}

// --- Router capabilities -------------------------------------------------------------------------

struct caps_result {
  zvrc rc;
  // Text and not a node, because the nodes die with the pool inside build(). It is empty when no
  // capabilities were produced.
  std::string text;
};

// Runs the steps a router's capabilities need: load the supported set, then build from the options
// against it. The return code is handed back unchecked, so tests can expect failures as well.
caps_result build(const std::string &options) {
  Pool pool;
  KUL_NODE *supported = nullptr, *caps = nullptr;
  EXPECT_EQ(rct_rtp_supported_capabilities_parse(pool.p, &supported), 0u);
  zvrc rc = rct_router_rtp_capabilities_build(json(pool.p, options), supported, pool.p, &caps);
  return {rc, caps ? text_of(caps) : ""};
}

// "mime:pt[:apt]" of each codec, in order.
std::string codec_list(const std::string &caps_text) {
  Pool pool;
  std::string out;
  KUL_NODE *caps = json(pool.p, caps_text);
  // Needs text from a successful build, since the codecs member is used without a check. An empty
  // list has no first child and gives "".
  for (KUL_NODE *c = rct_node_member(caps, "codecs")->child; c; c = c->next) {
    out += std::string(out.empty() ? "" : " ") + rct_node_str(c, "mimeType", nullptr) + ":" +
           std::to_string(rct_node_i64(c, "preferredPayloadType", -1));
    // In an RTX codec, apt names the payload type it retransmits, so "video/rtx:102:101" repairs
    // the codec with payload type 101. -1 means there is none and the third part is left out.
    int64_t apt = rct_node_i64(rct_node_member(c, "parameters"), "apt", -1);
    if (apt >= 0) out += ":" + std::to_string(apt);
  }
  return out;
}

// Numbers are handed out from 100 in the order of the options, and each video codec is followed at
// once by its RTX codec with the next number. Opus gets 100 and no RTX, VP8 gets 101, its RTX 102,
// and so on. Changing the order of the default options would change these numbers.
TEST(RctRouterCaps, DefaultOptionsGiveTheKnownPayloadTypes) {
  auto r = build(pd_config_router_options_default());
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(codec_list(r.text),
            "audio/opus:100 video/VP8:101 video/rtx:102:101 video/h264:103 video/rtx:104:103 video/h264:105 "
            "video/rtx:106:105");
  Pool pool;
  KUL_NODE *caps = json(pool.p, r.text);
  KUL_NODE *codecs = rct_node_member(caps, "codecs");
  // Supported members stay, the entry's add to them.
  KUL_NODE *opus = codecs->child;
  EXPECT_EQ(rct_node_i64(opus, "channels", 0), 2);
  EXPECT_EQ(rct_node_i64(rct_node_member(opus, "parameters"), "useinbandfec", 0), 1);
  EXPECT_EQ(kul_node_children_count(rct_node_member(opus, "rtcpFeedback")), 1);
  // Fourth in the list, after opus, VP8 and VP8's RTX; the RTX codecs count when walking by
  // position.
  KUL_NODE *h264 = codecs->child->next->next->next;
  EXPECT_STREQ(rct_node_str(rct_node_member(h264, "parameters"), "profile-level-id", nullptr), "4d0032");
  EXPECT_EQ(rct_node_i64(rct_node_member(h264, "parameters"), "packetization-mode", -1), 1);
  EXPECT_EQ(kul_node_children_count(rct_node_member(h264, "rtcpFeedback")), 5);
  // The third codec, VP8's RTX, which must run at the clock rate of the video it repairs.
  KUL_NODE *rtx = codecs->child->next->next;
  EXPECT_EQ(rct_node_i64(rtx, "clockRate", 0), 90000);
  EXPECT_EQ(kul_node_children_count(rct_node_member(caps, "headerExtensions")), 13);
}

// The same codec n times over. Each copy still gets its own payload type and one for its RTX, so n
// copies use 2n numbers.
std::string vp8_times(int n) {
  return R"({"codecs":)" + repeat_list(R"({"kind":"video","mimeType":"video/VP8","clockRate":90000})", n) + "}";
}

// A codec that matches nothing supported is skipped without an error, such as opus at 44100 or
// packetization-mode 2. A given payload type does not use up a dynamic one: with VP8 at 96, its
// RTX still gets 100. Sixteen VP8 entries need 32 numbers, as many as RTP's dynamic range of 96 to
// 127 holds; seventeen need 34 and fail. Clashes also arise without two given numbers: VP8's RTX
// gets 101, which the opus entry then asks for.
TEST(RctRouterCaps, PayloadTypesAndSkippedCodecs) {
  struct {
    std::string options;
    zvrc rc;
    const char *codecs;
  } cases[] = {
      {R"({"codecs":[{"kind":"audio","mimeType":"audio/opus","clockRate":44100,"channels":2},
                     {"kind":"audio","mimeType":"audio/PCMU","clockRate":8000},
                     {"kind":"audio","mimeType":"audio/PCMA","clockRate":8000},
                     {"kind":"audio","mimeType":"audio/CN","clockRate":16000}]})",
       0, "audio/PCMU:100 audio/PCMA:8 audio/CN:13"},
      {R"({"codecs":[{"kind":"video","mimeType":"video/VP8","clockRate":90000,"preferredPayloadType":96},
                     {"kind":"video","mimeType":"video/VP9","clockRate":90000}]})",
       0, "video/VP8:96 video/rtx:100:96 video/VP9:101 video/rtx:102:101"},
      {R"({"codecs":[{"kind":"video","mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":0}}]})",
       0, "video/H264:100 video/rtx:101:100"},
      {R"({"codecs":[{"kind":"video","mimeType":"video/H264","clockRate":90000,"parameters":{"packetization-mode":2}}]})",
       0, ""},
      {vp8_times(16), 0, nullptr},
      {vp8_times(17), RCT_ERROR_TOO_MANY_DYNAMIC_PAYLOADS, nullptr},
      // Twice the same payload type, given or handed out: the worker would take both.
      {R"({"codecs":[{"kind":"audio","mimeType":"audio/opus","clockRate":48000,"channels":2,"preferredPayloadType":111},
                     {"kind":"audio","mimeType":"audio/PCMU","clockRate":8000,"preferredPayloadType":111}]})",
       RCT_ERROR_INVALID_RESOURCE_CONFIGURATION, nullptr},
      {R"({"codecs":[{"kind":"video","mimeType":"video/VP8","clockRate":90000},
                     {"kind":"audio","mimeType":"audio/opus","clockRate":48000,"channels":2,"preferredPayloadType":101}]})",
       RCT_ERROR_INVALID_RESOURCE_CONFIGURATION, nullptr},
      {R"({"codecs":[{"kind":"audio","mimeType":"audio/CN","clockRate":8000},
                     {"kind":"audio","mimeType":"audio/CN","clockRate":16000}]})",
       RCT_ERROR_INVALID_RESOURCE_CONFIGURATION, nullptr},
      {R"({"codecz":[]})", KUL_ERROR_PATH_NOTFOUND, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.options.substr(0, 120));
    auto r = build(c.options);
    ASSERT_EQ(r.rc, c.rc) << r.text;
    // A null list means only the return code matters, as for the failures and for the sixteen VP8
    // entries.
    if (c.codecs) {
      EXPECT_EQ(codec_list(r.text), c.codecs);
    }
  }
}

// The check takes the raw text and tests its shape as well as whether capabilities can be built.
// Options without "codecs" are therefore an invalid configuration here, while the build itself
// reports KUL_ERROR_PATH_NOTFOUND. An empty codec list is accepted. PCMA and G722 both asking for
// 8 shows that clashes among static payload types count too.
TEST(RctRouterCaps, ConfigurationRefusesOptionsNoRouterCanBeMadeFrom) {
  struct {
    std::string options;
    zvrc rc;
  } cases[] = {
      {pd_config_router_options_default(), 0},
      {R"({"codecs":[]})", 0},
      {R"([{"codecs":[]}])", RCT_ERROR_INVALID_RESOURCE_CONFIGURATION},
      {R"("opus")", RCT_ERROR_INVALID_RESOURCE_CONFIGURATION},
      {R"({"codecs":{}})", RCT_ERROR_INVALID_RESOURCE_CONFIGURATION},
      {R"({})", RCT_ERROR_INVALID_RESOURCE_CONFIGURATION},
      {R"({"codecs":["audio/opus"]})", RCT_ERROR_INVALID_RESOURCE_CONFIGURATION},
      {R"({"codecs":[{"kind":"audio","mimeType":"audio/PCMA","clockRate":8000,"preferredPayloadType":8},
                     {"kind":"audio","mimeType":"audio/G722","clockRate":8000,"preferredPayloadType":8}]})",
       RCT_ERROR_INVALID_RESOURCE_CONFIGURATION},
      {vp8_times(17), RCT_ERROR_TOO_MANY_DYNAMIC_PAYLOADS},
      {"{\"codecs\":", KUL_ERROR_PARSE_JSON},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.options.substr(0, 120));
    zvrc rc = rct_router_options_check(c.options.c_str());
    // For broken JSON the code in the table is only a marker: any error will do, so the test does
    // not depend on which one the parser picks.
    if (c.rc == KUL_ERROR_PARSE_JSON) {
      EXPECT_NE(rc, 0u);
    } else {
      EXPECT_EQ(rc, c.rc);
    }
  }
}

TEST(RctErrors, EveryTextEndsWithItsName) {
// Expanded once for each entry of RCT_ERROR_LIST, so a newly listed error is tested without
// touching this file. The braces give each expansion its own t, s and tail. The null check must
// come first, because building a std::string from null is undefined.
#define RCT_X(code, name, text)                                                             \
  {                                                                                         \
    const char *t = rct_ecode_explain(nullptr, code);                                       \
    ASSERT_NE(t, nullptr);                                                                  \
    std::string s(t), tail = std::string("(") + #name + ")";                                \
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);                                      \
  }
  RCT_ERROR_LIST(RCT_X)
#undef RCT_X
  EXPECT_EQ(rct_ecode_explain(nullptr, 171000), nullptr);
  // A code outside the list gives null, not a general text, so a caller can tell that the number
  // is not one of these errors.
  EXPECT_EQ(rct_ecode_explain(nullptr, 171011), nullptr);
}

}  // namespace
