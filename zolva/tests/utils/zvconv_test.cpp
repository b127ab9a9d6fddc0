// Tests of the number and text conversions: exact outputs, truncation, wrap-around and the
// end pointer of the strtod replacement.
#include "zvconv.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks each conversion against tables of input and exact expected output, where the tables also
// fix the lenient or unusual results that callers may rely on. Buffers are filled with a marker
// byte before several calls, so a write past the result shows up as a changed marker. The cases go
// from binary and number formatting to parsing, and end with the comparison of number texts.
TEST(Zvconv, Hex2binPairsOddLengthAndFullBuffer) {
  struct {
    const char *hex;
    int size;
    std::string want;
  } cases[] = {
      {"abc", 8, std::string("\x0a\xbc", 2)},
      {"zz", 8, std::string(1, '\0')},
      {"00FFa5", 8, std::string("\x00\xff\xa5", 3)},
      {"0102030405", 2, std::string("\x01\x02", 2)},
      {"f", 1, std::string("\x0f", 1)},
      {"", 4, ""},
  };
  for (auto &c : cases) {
    uint8_t out[8];
    memset(out, 0xEE, sizeof(out));
    int n = zvconv_hex2bin(c.hex, (int)strlen(c.hex), out, c.size);
    EXPECT_EQ(std::string((const char *)out, (size_t)n), c.want) << c.hex;
    if (n < 8) {
      EXPECT_EQ(out[n], 0xEE) << c.hex;
    }
  }
}

TEST(Zvconv, Bin2hexNeedsRoomForTerminator) {
  const uint8_t data[] = {0x00, 0xAB, 0x7F};
  char buf[8];
  memset(buf, '#', sizeof(buf));
  // Three bytes need 2 * 3 + 1 = 7 characters. With 6 the call must refuse before writing, not
  // leave a cut text.
  EXPECT_EQ(zvconv_bin2hex(buf, 6, data, 3), nullptr);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(zvconv_bin2hex(buf, 7, data, 3), buf);
  EXPECT_STREQ(buf, "00ab7f");
  EXPECT_STREQ(zvconv_bin2hex(buf, 1, data, 0), "");
}

// The size includes the terminator, so 12345 in 4 bytes leaves "123", while the result 5 tells the
// caller how much room the whole text wants. INT64_MIN is listed because its magnitude does not
// fit in an int64_t.
TEST(Zvconv, ItoaCutsButReturnsFullLength) {
  struct {
    int64_t value;
    int size;
    const char *text;
    int result;
  } cases[] = {
      {12345, 4, "123", 5},
      {-12345, 4, "-12", 6},
      {0, 1, "", 1},
      {12345, 1, "", 1},
      {0, 8, "0", 1},
      {7, 2, "7", 1},
      {-1, 8, "-1", 2},
      {INT64_MIN, 32, "-9223372036854775808", 20},
      {INT64_MAX, 32, "9223372036854775807", 19},
      {INT64_MIN, 3, "-9", 20},
  };
  for (auto &c : cases) {
    char buf[32];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(zvconv_itoa(c.value, buf, c.size), c.result) << c.value;
    EXPECT_STREQ(buf, c.text) << c.value;
  }
  // Size 0 leaves no room even for the terminator, so the single byte must stay as it was.
  char guard = '#';
  EXPECT_EQ(zvconv_itoa(5, &guard, 0), 1);
  EXPECT_EQ(guard, '#');
}

TEST(Zvconv, FtoaPlainAndScientific) {
  // The sign is dropped for negative zero and negative infinity. Small values switch form by the
  // truncated logarithm: 1.5e-9 has about -8.8, cut to -8, and stays plain, while 1.5e-10 has
  // about -9.8, cut to -9, and turns scientific.
  struct {
    long double value;
    const char *text;
  } cases[] = {
      {5, "5"},
      {1e20L, "1e+20"},
      {0, "0"},
      {-0.0L, "0"},
      {NAN, "nan"},
      {INFINITY, "inf"},
      {-INFINITY, "inf"},
      {0.5L, "0.5"},
      {3.25L, "3.25"},
      {-2.5L, "-2.5"},
      {100, "100"},
      {123456789, "123456789"},
      {-123456789, "-123456789"},
      {-1e9L, "-1e+9"},       // negative from 10^9: scientific
      {1e9L, "1000000000"},  // positive stays plain up to 10^13
      {1e13L, "10000000000000"},
      {1e14L, "1e+14"},
      {-2.5e10L, "-2.5e+10"},
      {1e-8L, "0.00000001"},
      {1.5e-9L, "0.0000000015"},  // truncated log -8: still plain
      {1.5e-10L, "1.5e-10"},
      {1e-300L, "1e-300"},
  };
  for (auto &c : cases) {
    char buf[32];
    EXPECT_STREQ(zvconv_ftoa(buf, c.value), c.text) << (double)c.value;
  }
}

TEST(Zvconv, FtoaFitsThirtyTwoBytes) {
  const long double values[] = {-9.87654321098765e13L, 1.0L / 3,     -1.0L / 3,   9.99999999999999e13L,
                                -8.88888888888888e8L,  1.234567e-8L, LDBL_MAX,    -LDBL_MAX,
                                LDBL_MIN,              LDBL_TRUE_MIN, DBL_MAX,    DBL_MIN};
  for (long double v : values) {
    // Eight bytes more than the promised 32, so an overrun lands in marked space where the loop
    // below can see it.
    char buf[40];
    memset(buf, '#', sizeof(buf));
    zvconv_ftoa(buf, v);
    size_t len = strnlen(buf, sizeof(buf));
    EXPECT_LT(len, 32u) << (double)v;
    for (size_t i = 32; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], '#');
  }
  char buf[32];
  EXPECT_STREQ(zvconv_ftoa(buf, 1.0L / 3), "0.33333333333333");
}

TEST(Zvconv, AtoiLenient) {
  // One sign is accepted, so "--5" is 0, and "inf" counts only when nothing follows it. Minus
  // infinity is -INT64_MAX, one above INT64_MIN. Overflow wraps modulo 2^64: 18446744073709551617
  // is 2^64 + 1 and gives 1.
  struct {
    const char *text;
    int64_t want;
  } cases[] = {
      {"  -42abc", -42},
      {"-inf", -INT64_MAX},
      {"inf", INT64_MAX},
      {"+inf", INT64_MAX},
      {"infinity", 0},
      {"\t\n+17", 17},
      {"", 0},
      {"abc", 0},
      {"--5", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", INT64_MIN},  // wraps
      {"18446744073709551617", 1},         // wraps
  };
  for (auto &c : cases) {
    EXPECT_EQ(zvconv_atoi(c.text), c.want) << c.text;
    EXPECT_EQ(zvconv_atoi_len(c.text, (int)strlen(c.text)), c.want) << c.text;
  }
}

TEST(Zvconv, AtoiLenStopsAtCountAndNul) {
  EXPECT_EQ(zvconv_atoi_len("12345", 3), 123);
  // The count cuts the text to "-inf"; the uncounted "infinity" is 0 in the table above.
  EXPECT_EQ(zvconv_atoi_len("-infinity", 4), -INT64_MAX);  // "inf" is the whole counted rest
  EXPECT_EQ(zvconv_atoi_len("   ", 3), 0);
  EXPECT_EQ(zvconv_atoi_len(" \0 7", 4), 0);  // skipping stops at the NUL
  EXPECT_EQ(zvconv_atoi_len("7", 0), 0);
  EXPECT_EQ(zvconv_atoi_len("7", -1), 0);
}

TEST(Zvconv, AtofLenient) {
  // The exponent is as lenient as an integer: blanks may precede it, "inf" is allowed, and a
  // missing one counts as 0, so "2e" is 2.
  struct {
    const char *text;
    long double want;
  } cases[] = {
      {"1.5e3", 1500},   {"1.5e 3", 1500}, {"  -2.25", -2.25}, {"+4", 4},      {"7e-2x", 0.07L},
      {"abc", 0},        {".5", 0.5},      {"1E+2", 100},      {"3.", 3},      {"2e", 2},
      {"1e-inf", 0},
  };
  for (auto &c : cases) EXPECT_NEAR((double)zvconv_atof(c.text), (double)c.want, 1e-12) << c.text;
  // Infinities are compared exactly, because the difference of two equal infinities is NaN and
  // would fail the tolerance check.
  EXPECT_EQ(zvconv_atof("inf"), HUGE_VALL);
  EXPECT_EQ(zvconv_atof("-inf"), -HUGE_VALL);
  EXPECT_EQ(zvconv_atof("1einf"), HUGE_VALL);
  EXPECT_EQ(zvconv_atof("1e99999999999999999999999"), HUGE_VALL);
}

// Value and end pointer are separate results: "5." yields 5 but an end at the start, which means
// no number. Callers must test the end pointer, not the value. This differs from the standard
// strtod, which accepts "5." whole and would stop "5ex" at the "e".
TEST(Zvconv, StrtodValueAndEndPointer) {
  struct {
    const char *text;
    double want;
    int end;  // offset of the end pointer
  } cases[] = {
      {"-0.25e1x", -2.5, 7},
      {"abc", 0, 0},
      {"", 0, 0},
      {"  42,", 42, 4},
      {"+3", 3, 2},
      {"5.", 5, 0},       // ends with ".": no number
      {"5.25", 5.25, 4},
      {".5", 0.5, 2},
      {".", 0, 0},
      {".e5", 0, 0},
      {"1e3", 1000, 3},
      {"1E+02 ", 100, 5},
      {"2e-0001", 0.2, 7},
      {"5e", 5, 1},       // "e" at the end: the end pointer is the "e"
      {"5e+", 5, 1},
      {"5ex", 5, 2},      // otherwise the character after the "e" and its sign
      {"5e-x", 5, 3},
      {"5.ex", 5, 0},     // no digit before the "e"
      {"-", 0, 0},
  };
  for (auto &c : cases) {
    char *end = nullptr;
    double v = zvconv_strtod(c.text, &end);
    EXPECT_DOUBLE_EQ(v, c.want) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
  EXPECT_EQ(zvconv_strtod("12", nullptr), 12);
}

// These exponents have more digits than a 64-bit integer can hold. They must saturate to infinity
// or zero, and still be consumed up to the terminator.
TEST(Zvconv, StrtodHugeExponentsSaturate) {
  char *end;
  const char *big = "1e999999999999999999999";
  EXPECT_EQ(zvconv_strtod(big, &end), HUGE_VAL);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(zvconv_strtod("1e-999999999999999999999", &end), 0);
  EXPECT_EQ(*end, '\0');
}

TEST(Zvconv, StrtodSmallestNormalBoundary) {
  char *end;
  // Cleared by hand, because library calls set errno on failure but do not reset it on success.
  errno = 0;
  EXPECT_EQ(zvconv_strtod("2.2250738585072014e-308", &end), DBL_MIN);
  EXPECT_EQ(zvconv_strtod("2.2250738585072014e-400", &end), DBL_MIN);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(errno, 0);
  // With its last digit gone the number lies just below DBL_MIN, and the result is 0 with ERANGE
  // instead of a subnormal value.
  EXPECT_EQ(zvconv_strtod("2.225073858507201e-308", &end), 0);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(*end, '\0');
}

TEST(Zvconv, CmpNumberTextsOrdersNumerically) {
  // Each text sorts strictly before the next.
  const char *ordered[] = {"-2", "-1.5", "-1.2", "-1", "0", "0.5", "1.5", "1.50", "9", "10", "100"};
  const int n = sizeof(ordered) / sizeof(ordered[0]);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      int r = zvconv_cmp_number_texts(ordered[i], (int)strlen(ordered[i]), ordered[j], (int)strlen(ordered[j]));
      // Only the sign of the result matters, so both sides are reduced to -1, 0 or 1. Running all
      // pairs in both directions also checks that swapping the arguments flips the sign and that a
      // text equals itself. "1.5" before "1.50" shows that equal numbers are still ordered by
      // their text.
      EXPECT_EQ((r > 0) - (r < 0), (i > j) - (i < j)) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(Zvconv, CmpNumberTextsEdgeForms) {
  auto cmp = [](const char *a, const char *b) {
    return zvconv_cmp_number_texts(a, (int)strlen(a), b, (int)strlen(b));
  };
  EXPECT_LT(zvconv_cmp_number_texts("5", 0, "0", 1), 0);   // length 0 is the number 0, then shorter
  EXPECT_LT(zvconv_cmp_number_texts("5", -3, "1", 1), 0);
  EXPECT_EQ(cmp("  7", "7") < 0, true);                     // equal numbers, blank sorts first
  EXPECT_LT(cmp("+5", "1"), 0);                             // "+" ends the integer part: 0
  // The integer parts are equal at the lowest int64_t, so the fraction decides, and on a negative
  // number it makes the value smaller.
  EXPECT_GT(cmp("-9223372036854775808", "-9223372036854775808.5"), 0);
  EXPECT_GT(cmp("1.", "1"), 0);                             // no fraction digits: longer text after
  EXPECT_EQ(zvconv_cmp_number_texts("12", 1, "19", 1), 0);  // only the counted bytes count
}

}  // namespace
