// Base64: lengths, the four variants, decoding stops, padding and ignore rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rv_base64.h"

namespace {

// Runs the codec through two wrappers that check the reported length on each call, so the tests
// need to compare only results. Encoding yields the text, or "<null>" when it is refused; decoding
// yields the return code, errno, the bytes and the offset where it stopped. Encoded lengths count
// the closing NUL, decoded lengths do not.
std::string enc(const std::string &in, int variant) {
  char buf[256];
  size_t n = 0;
  char *r = rv_base64_encode(buf, sizeof(buf), &n, in.data(), in.size(), variant);
  if (!r) {
    return "<null>";
  }
  EXPECT_EQ(n, strlen(buf) + 1);
  return buf;
}

// end is an offset into the input and stays 0 unless the caller asked for the stop position.
struct DecResult {
  int rc;
  int err;
  std::string out;
  size_t end;
};

DecResult dec(const std::string &text, int variant, const char *ignore = nullptr, bool want_end = false,
              size_t out_max = 64) {
  unsigned char out[64];
  // Starts at a value no case produces, so the check below proves that a failed decode sets it to
  // 0.
  size_t n = 99;
  const char *end = nullptr;
  errno = 0;
  // Asking for the end pointer changes the outcome: a foreign character then stops the decode with
  // success, where without it the call fails.
  int rc = rv_base64_decode(out, out_max, text.data(), text.size(), ignore, &n, want_end ? &end : nullptr, variant);
  // Braced initialisers run left to right, so errno is copied before building the string could
  // change it.
  DecResult r{rc, errno, std::string((char *)out, rc == 0 ? n : 0), end ? (size_t)(end - text.data()) : 0};
  if (rc != 0) {
    EXPECT_EQ(n, 0u);
  }
  return r;
}

}  // namespace

TEST(RvBase64, EncodedLengths) {
  for (int v : {RV_B64_STANDARD, RV_B64_STANDARD_NOPAD, RV_B64_URL, RV_B64_URL_NOPAD}) {
    EXPECT_EQ(rv_base64_encoded_len(0, v), 1u);
    EXPECT_EQ(rv_base64_encoded_len(3, v), 5u);
  }
  // One byte gives two characters: padded to four plus the NUL makes 5, without padding 3.
  EXPECT_EQ(rv_base64_encoded_len(1, RV_B64_STANDARD), 5u);
  EXPECT_EQ(rv_base64_encoded_len(1, RV_B64_STANDARD_NOPAD), 3u);
  EXPECT_EQ(rv_base64_encoded_len(2, RV_B64_URL), 5u);
  EXPECT_EQ(rv_base64_encoded_len(2, RV_B64_URL_NOPAD), 4u);
  // Neither 2 nor 9 is a variant. A valid length is at least 1, so 0 can mean refusal.
  EXPECT_EQ(rv_base64_encoded_len(3, 2), 0u);
  EXPECT_EQ(rv_base64_encoded_len(3, 9), 0u);
}

TEST(RvBase64, EncodesEveryVariant) {
  for (int v : {RV_B64_STANDARD, RV_B64_STANDARD_NOPAD, RV_B64_URL, RV_B64_URL_NOPAD}) {
    EXPECT_EQ(enc("abc", v), "YWJj");
    EXPECT_EQ(enc("", v), "");
  }
  EXPECT_EQ(enc("ab", RV_B64_STANDARD), "YWI=");
  EXPECT_EQ(enc("ab", RV_B64_STANDARD_NOPAD), "YWI");
  EXPECT_EQ(enc("a", RV_B64_URL), "YQ==");
  // The bits 111110 111111 111100 are the indexes 62, 63 and 60; only the first two differ between
  // the alphabets.
  EXPECT_EQ(enc("\xfb\xff", RV_B64_STANDARD), "+/8=");
  EXPECT_EQ(enc("\xfb\xff", RV_B64_URL), "-_8=");
  EXPECT_EQ(enc("\xfb\xff", RV_B64_URL_NOPAD), "-_8");
  EXPECT_EQ(enc("abc", 2), "<null>");
}

TEST(RvBase64, EncodeRefusesShortBuffer) {
  // "abc" needs four characters and the NUL, so this is one byte short.
  char buf[4];
  size_t n = 7;
  EXPECT_EQ(rv_base64_encode(buf, sizeof(buf), &n, "abc", 3, RV_B64_STANDARD), nullptr);
  EXPECT_EQ(n, 0u);
  char ok[5];
  EXPECT_EQ(rv_base64_encode(ok, sizeof(ok), &n, "abc", 3, RV_B64_STANDARD), ok);
  EXPECT_EQ(n, 5u);
}

TEST(RvBase64, RoundTripsAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back((char)i);
  }
  for (int v : {RV_B64_STANDARD, RV_B64_STANDARD_NOPAD, RV_B64_URL, RV_B64_URL_NOPAD}) {
    // Lengths 0 to 39 cover each remainder modulo three, and with it each padding case.
    for (size_t len = 0; len < 40; ++len) {
      std::string in = all.substr(100, len);
      std::string e = enc(in, v);
      unsigned char out[64];
      size_t n = 0;
      ASSERT_EQ(rv_base64_decode(out, sizeof(out), e.data(), e.size(), nullptr, &n, nullptr, v), 0) << e;
      EXPECT_EQ(std::string((char *)out, n), in);
    }
  }
}

TEST(RvBase64, DecodeCases) {
  EXPECT_EQ(dec("YWI=", RV_B64_STANDARD).out, "ab");
  // This variant does not take "=" as padding, so the decode stops at offset 3: an error here,
  // success with "ab" below, where the end is asked for.
  DecResult nopad = dec("YWI=", RV_B64_STANDARD_NOPAD);
  EXPECT_EQ(nopad.rc, -1);
  EXPECT_EQ(nopad.err, EINVAL);
  DecResult with_end = dec("YWI=", RV_B64_STANDARD_NOPAD, nullptr, true);
  EXPECT_EQ(with_end.rc, 0);
  EXPECT_EQ(with_end.out, "ab");
  EXPECT_EQ(with_end.end, 3u);
  EXPECT_EQ(dec("YW Jj", RV_B64_STANDARD, " ").out, "abc");
  EXPECT_EQ(dec("YW Jj", RV_B64_STANDARD).rc, -1);
  DecResult stop = dec("YWJj YWJj", RV_B64_STANDARD, nullptr, true);
  EXPECT_EQ(stop.out, "abc");
  EXPECT_EQ(stop.end, 4u);
  // One character carries six bits, less than a byte.
  EXPECT_EQ(dec("Y", RV_B64_STANDARD).rc, -1);
  // "R" is 010001, and its last four bits belong to no byte and must be zero; "YQ==" would pass.
  EXPECT_EQ(dec("YR==", RV_B64_STANDARD).rc, -1);
  // Two characters need two padding signs, and only one follows.
  DecResult missing = dec("YQ=", RV_B64_STANDARD);
  EXPECT_EQ(missing.rc, -1);
  EXPECT_EQ(missing.err, ERANGE);
  DecResult small = dec("YWJj", RV_B64_STANDARD, nullptr, false, 2);
  EXPECT_EQ(small.rc, -1);
  EXPECT_EQ(small.err, ERANGE);
  EXPECT_EQ(dec("-_8=", RV_B64_URL).out, "\xfb\xff");
  EXPECT_EQ(dec("+/8=", RV_B64_URL).rc, -1);
  EXPECT_EQ(dec("YQ", RV_B64_URL_NOPAD).out, "a");
  EXPECT_EQ(dec("YWJj", 0).rc, -1);
  // Ignored characters may also stand between and after the padding signs.
  EXPECT_EQ(dec("Y Q = =\n", RV_B64_STANDARD, " \n").out, "a");
}

TEST(RvBase64, HandshakeDigestLength) {
  unsigned char digest[20];
  memset(digest, 0xA5, sizeof(digest));
  char buf[40];
  size_t n = 0;
  ASSERT_NE(rv_base64_encode(buf, sizeof(buf), &n, digest, sizeof(digest), RV_B64_STANDARD), nullptr);
  // Twenty bytes make six full groups and one padded one: 7 * 4 = 28, and 29 with the NUL.
  EXPECT_EQ(strlen(buf), 28u);
  EXPECT_EQ(n, 29u);
}

TEST(RvBase64, UrlEncodeHeap) {
  size_t n = 0;
  // The result is unpadded, its length counts the NUL (3 + 1), and the caller frees it.
  char *t = rv_base64_url_encode("\xfb\xff", 2, &n);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "-_8");
  EXPECT_EQ(n, 4u);
  free(t);
}
