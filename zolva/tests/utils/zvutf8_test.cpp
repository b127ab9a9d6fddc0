// UTF-8 case-insensitive comparison, search and lower-casing, ASCII and beyond.
#include "zvutf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
