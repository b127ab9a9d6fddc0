// The UTF-8 check at the edges of each form, and case-insensitive comparison, search and
// lower-casing, ASCII and beyond.
#include "zvutf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Zvutf8, ValidAtTheEdgesOfEachForm) {
  struct {
    std::string text;
    bool valid;
    size_t first;  // zvutf8_seq_len of the first byte on
    bool text_ok = valid;  // zvutf8_valid_text: valid and no NUL
  } cases[] = {
      {"plain", true, 1},
      {"\x7f", true, 1},
      {"\xc2\x80", true, 2},              // U+0080, the first two-byte one
      {"h\xc3\xa9llo", true, 1},
      {"\xe0\xa0\x80", true, 3},          // U+0800
      {"\xed\x9f\xbf", true, 3},          // U+D7FF, below the surrogates
      {"\xef\xbf\xbf", true, 3},          // U+FFFF
      {"\xf0\x90\x80\x80", true, 4},      // U+10000
      {"\xf4\x8f\xbf\xbf", true, 4},      // U+10FFFF
      {"", true, 0},
      {std::string("a\0b", 3), true, 1, false},  // U+0000, which would end a C text
      {std::string("\0", 1), true, 1, false},
      {std::string("\0\xc3", 2), false, 1, false},
      {"\xc3", false, 0},                  // cut
      {"\xe2\x82", false, 0},
      {"\xc0\xaf", false, 0},              // overlong
      {"\xc1\xbf", false, 0},
      {"\xe0\x9f\xbf", false, 0},
      {"\xf0\x8f\xbf\xbf", false, 0},
      {"\xed\xa0\x80", false, 0},          // surrogate
      {"\xf4\x90\x80\x80", false, 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", false, 0},
      {"\x80", false, 0},                  // lone continuation
      {"\xe2\x28\xa1", false, 0},          // continuation missing
      {"\xff", false, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(zvutf8_valid(c.text.data(), c.text.size()), c.valid);
    EXPECT_EQ(zvutf8_valid_text(c.text.data(), c.text.size()), c.text_ok);
    if (!c.text.empty()) {
      EXPECT_EQ(zvutf8_seq_len(c.text.data(), c.text.size()), c.first);
    }
  }
  // The length bounds the look: a sequence is not read past n.
  EXPECT_EQ(zvutf8_seq_len("\xe2\x82\xac", 2), 0u);
  EXPECT_TRUE(zvutf8_valid("\xe2\x82\xac", 3));
}

TEST(Zvutf8, NCaseCmp) {
  EXPECT_EQ(zvutf8_ncasecmp("Hello", "hELLO", 5), 0);
  EXPECT_EQ(zvutf8_ncasecmp("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", 5), 0);  // Été / éTÉ
  EXPECT_EQ(zvutf8_ncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_LT(zvutf8_ncasecmp("abcX", "ABCy", 4), 0);
  EXPECT_LT(zvutf8_ncasecmp("ab", "abc", 3), 0);
  EXPECT_GT(zvutf8_ncasecmp("abd", "ABC", 3), 0);
  EXPECT_EQ(zvutf8_ncasecmp("x", "y", 0), 0);
  EXPECT_EQ(zvutf8_ncasecmp("\xce\xa3", "\xcf\x83", 2), 0);  // Σ σ
}

TEST(Zvutf8, CaseStr) {
  const char *h = "Video/H264 and VP8";
  EXPECT_EQ(zvutf8_casestr(h, "h264"), h + 6);
  EXPECT_EQ(zvutf8_casestr(h, "vp8"), h + 15);
  EXPECT_EQ(zvutf8_casestr(h, "vp9"), nullptr);
  EXPECT_EQ(zvutf8_casestr(h, ""), h);
  const char *u = "na\xc3\xafve CAF\xc3\x89";
  EXPECT_EQ(zvutf8_casestr(u, "caf\xc3\xa9"), u + 7);
  EXPECT_EQ(zvutf8_casestr("ab", "abc"), nullptr);
}

TEST(Zvutf8, Lower) {
  std::string s = "ABC \xc3\x89T\xc3\x89 \xce\xa3 \xff";
  zvutf8_lwr(s.data());
  EXPECT_EQ(s, "abc \xc3\xa9t\xc3\xa9 \xcf\x83 \xff");
  // U+0130 lower-cases to 'i' (one byte): left unchanged so the text never grows or shifts.
  std::string t = "\xc4\xb0x";
  zvutf8_lwr(t.data());
  EXPECT_EQ(t, "\xc4\xb0x");
}

}  // namespace
