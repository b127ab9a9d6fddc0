// JSON text and node trees: a table of parse cases fed whole and cut at every offset (each
// prefix in an exact-size buffer, so a read past the end is caught), the printer's output
// always parsing back, tree editing, comparison, visitors and KUL conversions.
#include "kul_json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "zvxstr.h"

namespace {

struct Pool {
  zvpool *p = zvpool_create_empty();
  ~Pool() { zvpool_destroy(p); }
};

std::string print(const KUL_NODE *n, unsigned flags = 0, zvrc *out_rc = nullptr) {
  zvxstr *x = zvxstr_create();
  zvrc rc = kul_node_as_json(n, kul_xstr_printer, x, flags);
  if (out_rc) *out_rc = rc;
  std::string s(zvxstr_data(x), zvxstr_length(x));
  zvxstr_destroy(x);
  return s;
}

// Parses text; "" on error with the code in rc.
std::string parse_print(const std::string &text, zvrc *rc, unsigned flags = 0) {
  Pool pool;
  char *buf = (char *)malloc(text.size() + 1);
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  KUL_NODE *root = nullptr;
  *rc = kul_node_from_json(buf, &root, pool.p);
  std::string out = *rc ? "" : print(root, flags);
  free(buf);
  return out;
}

struct Case {
  const char *in;
  zvrc rc;
  const char *out;
};

const Case kCases[] = {
    {"{\"a\":1}", 0, "{\"a\":1}"},
    {"[1,,2,]", 0, "[1,2]"},
    {"{\"a\":1 \"b\":2}", 0, "{\"a\":1,\"b\":2}"},
    {",5", 0, "5"},
    {"{\"a\":}", 0, "{}"},
    {"{\"a\": }", KUL_ERROR_PARSE_JSON, ""},
    {"{\"\":1}", 0, "{\"\":1}"},
    {"{\"a\":1}xyz", 0, "{\"a\":1}"},
    {"010", 0, "10"},
    {"1.5", 0, "1.5"},
    {"1e2", 0, "100"},
    {"-0", 0, "0"},
    {"9223372036854775807", 0, "9223372036854775807"},
    {"-9223372036854775808", 0, "-9223372036854775808"},
    {"9223372036854775808", 0, "9223372036854775808"},  // read as a double
    {"[+1]", KUL_ERROR_PARSE_JSON, ""},
    {"[.5]", KUL_ERROR_PARSE_JSON, ""},
    {"[0x10]", KUL_ERROR_PARSE_JSON, ""},
    {"[1.]", KUL_ERROR_PARSE_JSON, ""},
    {"[1e]", KUL_ERROR_PARSE_JSON, ""},
    {"[1.e3]", KUL_ERROR_PARSE_JSON, ""},
    {"[-]", KUL_ERROR_PARSE_JSON, ""},
    {"1e400", KUL_ERROR_PARSE_JSON, ""},
    {"[123e-10000000]", 0, "[0]"},
    {"[1e40]", 0, "[10000000000000000303786028427003666890752]"},
    {"[\"\\r\"]", 0, "[\"\\r\"]"},
    {"[\"\\u00e9\"]", 0, "[\"\xc3\xa9\"]"},
    {"[\"\\ud83d\\ude00\"]", 0, "[\"\xf0\x9f\x98\x80\"]"},
    {"[\"\\udc00\"]", KUL_ERROR_PARSE_INVALID_CODEPOINT, ""},
    {"[\"\\ud800\"]", KUL_ERROR_PARSE_INVALID_CODEPOINT, ""},
    {"[\"\\ud800\\u0041\"]", KUL_ERROR_PARSE_INVALID_CODEPOINT, ""},
    {"[\"\\u12\"]", KUL_ERROR_PARSE_INVALID_CODEPOINT, ""},
    {"[\"\\x\"]", 0, "[\"\\\\x\"]"},
    {"[\"\\u0001\"]", 0, "[\"\\u0001\"]"},
    {"[\"\\u000b\"]", 0, "[\"\\u000B\"]"},
    {"[\"a\tb\"]", 0, "[\"a\\tb\"]"},
    {"[\"abc", KUL_ERROR_PARSE_UNQUOTED_STRING, ""},
    {"{\"a\":1", KUL_ERROR_PARSE_JSON, ""},
    {"[1,2", KUL_ERROR_PARSE_JSON, ""},
    {"[\"\xc3\"]", KUL_ERROR_PARSE_INVALID_UTF8, ""},
    {"[\"\xed\xa0\x80\"]", KUL_ERROR_PARSE_INVALID_UTF8, ""},
    {"[\"\xc0\xaf\"]", KUL_ERROR_PARSE_INVALID_UTF8, ""},
    {"[\"\xf4\x90\x80\x80\"]", KUL_ERROR_PARSE_INVALID_UTF8, ""},
    {"[\"\xe2\x82\xac\"]", 0, "[\"\xe2\x82\xac\"]"},
    {"\xef\xbb\xbf[true,false,null]", 0, "[true,false,null]"},
    {"[tru]", KUL_ERROR_PARSE_JSON, ""},
    {"[nul]", KUL_ERROR_PARSE_JSON, ""},
    {"", KUL_ERROR_PARSE_JSON, ""},
    {"]", KUL_ERROR_PARSE_JSON, ""},
    {"}", KUL_ERROR_PARSE_JSON, ""},
    {"[}", KUL_ERROR_PARSE_JSON, ""},
    {"{1:2}", KUL_ERROR_PARSE_JSON, ""},
    {"{\"a\" 1}", KUL_ERROR_PARSE_JSON, ""},
    {"[|]", KUL_ERROR_PARSE_JSON, ""},
    {"{\"a\":1,\"A\":2}", 0, "{\"a\":1,\"A\":2}"},
    {"{\"a\":1,\"a\":2}", 0, "{\"a\":1,\"a\":2}"},
    {" [ 1 , [ ] , { } ] ", 0, "[1,[],{}]"},
};

TEST(KulJson, CasesWholeAndEveryPrefix) {
  for (const Case &c : kCases) {
    std::string in = c.in;
    zvrc rc;
    std::string out = parse_print(in, &rc);
    EXPECT_EQ(rc, c.rc) << in;
    EXPECT_EQ(out, c.out) << in;
    // Every cut must neither crash nor read past its end; a cut that parses prints valid text.
    for (size_t n = 0; n < in.size(); n++) {
      zvrc prc;
      std::string pout = parse_print(in.substr(0, n), &prc);
      if (!prc) {
        zvrc again;
        EXPECT_EQ(parse_print(pout, &again), pout) << in << " cut at " << n;
      }
    }
  }
}

TEST(KulJson, NumberRangeAndZeroWithHugeExponent) {
  // A value past the double range is refused like a huge exponent; a zero mantissa is zero
  // whatever its exponent; underflow reads as zero.
  const std::string big = "1" + std::string(309, '0');
  struct {
    std::string in;
    zvrc rc;
    const char *out;
  } cases[] = {
      {"[" + big + "]", KUL_ERROR_PARSE_JSON, ""},
      {"[-" + big + "]", KUL_ERROR_PARSE_JSON, ""},
      {"[" + big + ".5]", KUL_ERROR_PARSE_JSON, ""},
      {"[1e309]", KUL_ERROR_PARSE_JSON, ""},
      {"[-1.8e308]", KUL_ERROR_PARSE_JSON, ""},
      {"[0e400]", 0, "[0]"},
      {"[0.0e999]", 0, "[0]"},
      {"[0E+99999999999999999999]", 0, "[0]"},
      {"[000.000e400]", 0, "[0]"},
      {"[-0e400]", 0, "[-0]"},
      {"[0e-400]", 0, "[0]"},
      {"[1e-400]", 0, "[0]"},
      {"[-1e-400]", 0, "[-0]"},
  };
  for (const auto &c : cases) {
    zvrc rc;
    std::string out = parse_print(c.in, &rc);
    EXPECT_EQ(rc, c.rc) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  // The largest doubles still read, as digits or with an exponent.
  for (std::string in : {"[" + std::string(1, '1') + std::string(308, '0') + "]", std::string("[1.7976931348623157e308]")}) {
    Pool pool;
    KUL_NODE *root = nullptr;
    ASSERT_EQ(kul_node_from_json(in.c_str(), &root, pool.p), 0u) << in;
    ASSERT_EQ(root->child->type, KUL_TYPE_F64);
    EXPECT_TRUE(std::isfinite(root->child->value.f64)) << in;
  }
}

uint64_t bits_of(double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  return u;
}

TEST(KulJson, NumbersReadCorrectlyRounded) {
  // The C library's strtod (correctly rounded) is the reference.
  const char *texts[] = {"0.1", "0.30000000000000004", "2.2250738585072011e-308", "2.2250738585072014e-308",
                         "4.9e-324", "2.4703282292062328e-324", "1.7976931348623157e308",
                         "9007199254740993.0", "123456789012345678901234567890", "0.000001234567890123456789",
                         "3.141592653589793238462643383279", "-1.00000000000000011102230246251565404236316680908203126",
                         "7.2057594037927933e16", "1e23", "8.98846567431158e307", "0.1e1", "1.5e-5",
                         // Around the exact short form: 2^53 digits, powers of ten up to 22, signs.
                         "9007199254740991.5", "900719925474099.1", "4503599627370497.5", "1e22", "1.5e22",
                         "9.999999999999999e22", "123e-22", "1e-22", "1e-23", "12345678901234567e-5", "-0.0",
                         "0.000", "-2.5E+3", "0.1234567890123456789"};
  for (const char *t : texts) {
    Pool pool;
    std::string in = std::string("[") + t + "]";
    KUL_NODE *root = nullptr;
    ASSERT_EQ(kul_node_from_json(in.c_str(), &root, pool.p), 0u) << t;
    ASSERT_EQ(root->child->type, KUL_TYPE_F64) << t;
    EXPECT_EQ(bits_of(root->child->value.f64), bits_of(strtod(t, nullptr))) << t;
  }
}

TEST(KulJson, DoublesRoundTripBitForBit) {
  // Edges and a fixed-seed spread over every exponent: print, read back, same bits.
  std::vector<double> ds = {5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308, 1e-9, 1e-300,
                            1.7976931348623157e308, 0.1, 1.0 / 3, 2.0 / 3, 1e-7, 123.456, 9007199254740993.0,
                            0.30000000000000004, -1.000000001, 4.35, 1e22, 1e23};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double d;
    memcpy(&d, &x, sizeof d);
    if (std::isfinite(d)) ds.push_back(d);
  }
  Pool pool;
  KUL_NODE *arr = nullptr;
  ASSERT_EQ(kul_node_from_json("[]", &arr, pool.p), 0u);
  for (double d : ds) ASSERT_EQ(kul_node_add_f64(arr, nullptr, d, nullptr, pool.p), 0u);
  std::string text = print(arr);
  KUL_NODE *back = nullptr;
  ASSERT_EQ(kul_node_from_json(text.c_str(), &back, pool.p), 0u);
  size_t i = 0, wrong = 0;
  for (const KUL_NODE *n = back->child; n; n = n->next, i++) {
    ASSERT_LT(i, ds.size());
    // A whole double prints as integer digits and reads back as an integer when it fits.
    double got = n->type == KUL_TYPE_I64 ? (double)n->value.i64 : n->value.f64;
    if (bits_of(got) != bits_of(ds[i]) && !(got == 0 && ds[i] == 0)) {
      if (wrong++ < 5) ADD_FAILURE() << "printed " << ds[i] << " read back " << got;
    }
  }
  EXPECT_EQ(i, ds.size());
  EXPECT_EQ(wrong, 0u);
}

// Doubles of few decimals take a shortcut past the general conversion: every one prints as
// the shortest plain form (up to 8 decimals), otherwise the shortest form, as before it.
TEST(KulJson, DoublesPrintTheirShortestForm) {
  auto expected = [](double d) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    const char *dot = (const char *)memchr(buf, '.', (size_t)(r.ptr - buf));
    if (!dot || r.ptr - dot - 1 > 8) r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  };
  std::vector<double> ds = {0.5,  -0.25, 123.25, 0.1,  0.3,   1e-8,  -1e-8, 1.5e-8, 99999999999999.9, 12345678.12345678,
                            1e14 - 0.5, 0.07, 4.35, 2.675, 1e-9, 0.123456789, 999999999999999.9};
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 30000; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    static const double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // Decimals of 1 to 16 digits with 1 to 9 of them after the point, and bit patterns.
    uint64_t digits = 1 + x % 16, m = (x >> 8) % (uint64_t)std::pow(10.0, (double)digits);
    double d = (double)m / kPow10[1 + (x >> 60) % 9];
    ds.push_back((x & 1) ? -d : d);
    double raw;
    memcpy(&raw, &x, sizeof raw);
    if (std::isfinite(raw)) ds.push_back(raw);
  }
  Pool pool;
  size_t wrong = 0;
  for (double d : ds) {
    if (d == std::trunc(d)) continue;  // whole numbers print all their digits
    KUL_NODE *arr = nullptr;
    ASSERT_EQ(kul_node_from_json("[]", &arr, pool.p), 0u);
    ASSERT_EQ(kul_node_add_f64(arr, nullptr, d, nullptr, pool.p), 0u);
    std::string want = "[" + expected(d) + "]", got = print(arr);
    if (got != want && wrong++ < 5) ADD_FAILURE() << "printed " << got << " for " << want;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(KulJson, NestingLimit) {
  for (int depth : {999, 1000}) {
    std::string s(depth, '['), e(depth, ']');
    zvrc rc;
    std::string out = parse_print(s + e, &rc);
    if (depth == 999) {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(out, s + e);
    } else {
      EXPECT_EQ(rc, (zvrc)KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED);
    }
  }
}

TEST(KulJson, PrintedOutputParsesBack) {
  // Control bytes and non-finite numbers set from outside print as valid JSON that reads back.
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json("[]", &root, pool.p), 0u);
  std::string all;
  for (int c = 1; c < 0x20; c++) all += (char)c;
  ASSERT_EQ(kul_node_add_str(root, nullptr, all.c_str(), (int)all.size(), nullptr, pool.p), 0u);
  ASSERT_EQ(kul_node_add_str(root, nullptr, "a\0b", 3, nullptr, pool.p), 0u);
  ASSERT_EQ(kul_node_add_f64(root, nullptr, NAN, nullptr, pool.p), 0u);
  ASSERT_EQ(kul_node_add_f64(root, nullptr, 1e19, nullptr, pool.p), 0u);
  std::string text = print(root);
  EXPECT_EQ(text.find("\\v"), std::string::npos);
  for (char c : text) EXPECT_GE((unsigned char)c, 0x20);
  KUL_NODE *back = nullptr;
  ASSERT_EQ(kul_node_from_json(text.c_str(), &back, pool.p), 0u);
  EXPECT_EQ(print(back), text);
  EXPECT_EQ(back->child->vsize, 31);
  EXPECT_EQ(back->child->next->vsize, 3);
  EXPECT_EQ(back->child->next->next->type, KUL_TYPE_NULL);
  EXPECT_EQ(back->child->next->next->next->type, KUL_TYPE_F64);
}

TEST(KulJson, TextsOfEveryLengthReadAndPrintExactly) {
  // Keys and values of 0..40 bytes (short texts are copied without a library call), plain,
  // with a multi-byte character and with an escape, as members and as array elements.
  for (int n = 0; n <= 40; n++) {
    std::string plain(n, 'k'), utf = std::string(n, 'u') + "\xc3\xa9", esc = std::string(n, 'e') + "\\n";
    std::string in = "{\"" + plain + "\":\"" + plain + "\",\"" + utf + "\":[\"" + utf + "\",\"" + esc + "\"],\"" +
                     esc + "\":\"" + esc + "\"}";
    zvrc rc;
    EXPECT_EQ(parse_print(in, &rc), in) << n;
    EXPECT_EQ(rc, 0u);
  }
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json("{\"a\\u0000b\":1,\"xy\":[7,\"s\",{}]}", &root, pool.p), 0u);
  KUL_NODE *first = root->child, *arr = first->next;
  EXPECT_EQ(first->klidx, 1);  // an escaped NUL ends the key
  EXPECT_EQ(std::string(arr->key, (size_t)arr->klidx), "xy");
  EXPECT_EQ(arr->parent, root);
  EXPECT_EQ(root->child->prev, arr);  // the first child's prev is the last one
  int pos = 0;
  for (KUL_NODE *e = arr->child; e; e = e->next, pos++) {
    EXPECT_EQ(e->klidx, pos);
    EXPECT_EQ(e->key, nullptr);
    EXPECT_EQ(e->parent, arr);
    EXPECT_EQ(e->child, nullptr);
  }
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(arr->child->prev, arr->child->next->next);
  EXPECT_EQ(arr->child->next->prev, arr->child);
}

TEST(KulJson, PlainRunBeforeAnEscapeChangesNothingAfterIt) {
  // The run ahead of the first escape is copied as it is and the rest decoded: the same
  // result, or the same error, as without the run.
  const char *tails[] = {"\\n\"",       "\\u00e9x\"", "\\ud83d\\ude00\"", "\\x\"", "\\\\\"",
                         "\\u12\"",     "\\udc00\"",  "\\n\xc3\"",       "\\n",    "\\t\xe2\x82\xac\"",
                         "\\u0000b\""};
  for (const char *tail : tails) {
    zvrc want_rc;
    std::string want = parse_print(std::string("[\"") + tail + "]", &want_rc);
    for (int n = 1; n <= 20; n++) {
      std::string head = n % 3 ? std::string(n, 'p') : std::string(n - 2, 'q') + "\xc3\xa9";
      zvrc rc;
      std::string got = parse_print("[\"" + head + tail + "]", &rc);
      EXPECT_EQ(rc, want_rc) << tail << " " << n;
      EXPECT_EQ(got, want_rc ? "" : "[\"" + head + want.substr(2)) << tail << " " << n;
    }
  }
}

// Parses text from an exact-size buffer; the first text found (the root, its first child or
// that child's key) into *out.
zvrc parse_first_text(const std::string &text, std::string *out, bool key = false) {
  Pool pool;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back(0);
  KUL_NODE *root = nullptr;
  zvrc rc = kul_node_from_json(buf.data(), &root, pool.p);
  if (rc) return rc;
  const KUL_NODE *n = root->type == KUL_TYPE_STR ? root : root->child;
  if (!n) return ZV_ERROR_ASSERTION;
  *out = key ? std::string(n->key, (size_t)n->klidx) : std::string(n->value.str, (size_t)n->vsize);
  return 0;
}

TEST(KulJson, TextsReadAlikeAtEveryLengthPositionAndDistanceToTheEnd) {
  // Texts of 0..40 bytes, one special byte or sequence at each position, read as a value that
  // ends the input, as a key, and as an element followed by 1..41 more bytes: long runs are
  // scanned 16 bytes at a time where 16 are there, the rest one at a time.
  struct Special {
    const char *in, *read;  // read null: the text is refused with rc
    zvrc rc;
  };
  const Special specials[] = {
      {"", "", 0},         {"\x01", "\x01", 0},   {"\x1f", "\x1f", 0},     {"\x7f", "\x7f", 0},
      {"\\n", "\n", 0},    {"\\\"", "\"", 0},     {"\\\\", "\\", 0},       {"\xc3\xa9", "\xc3\xa9", 0},
      {"\xe2\x82\xac", "\xe2\x82\xac", 0},       {"\xff", nullptr, KUL_ERROR_PARSE_INVALID_UTF8},
      {"\xc3", nullptr, KUL_ERROR_PARSE_INVALID_UTF8},
  };
  for (int len = 0; len <= 40; len++) {
    for (const Special &sp : specials) {
      for (int pos = 0; pos <= len; pos++) {
        if (!*sp.in && pos) break;  // the plain text once per length
        std::string in = std::string((size_t)pos, 'a') + sp.in + std::string((size_t)(len - pos), 'b');
        std::string want =
            sp.read ? std::string((size_t)pos, 'a') + sp.read + std::string((size_t)(len - pos), 'b') : "";
        std::string where = "len " + std::to_string(len) + " pos " + std::to_string(pos) + " special " + sp.in;
        std::vector<std::pair<std::string, bool>> inputs = {{"\"" + in + "\"", false}, {"{\"" + in + "\":1}", true}};
        for (int tail : {0, 1, 2, 14, 15, 16, 17, 18, 31, 32, 33, 40})
          inputs.push_back({"[\"" + in + "\"]" + std::string((size_t)tail, ' '), false});
        for (auto &[text, key] : inputs) {
          std::string got;
          zvrc rc = parse_first_text(text, &got, key);
          EXPECT_EQ(rc, sp.rc) << where << " in " << text;
          if (!rc) {
            EXPECT_EQ(got, want) << where << " in " << text;
          }
        }
        // Cut before its closing quote, the text is unquoted (or, past a bad byte, refused).
        std::string got;
        EXPECT_EQ(parse_first_text("\"" + in, &got), sp.rc ? sp.rc : (zvrc)KUL_ERROR_PARSE_UNQUOTED_STRING) << where;
      }
    }
  }
  // Texts that run across the first few KiB the parser checks for the end, ending on either
  // side of the boundary.
  for (size_t n = 16330; n <= 16420; n++) {
    std::string got, body(n, 'x');
    ASSERT_EQ(parse_first_text("\"" + body + "\"", &got), 0u) << n;
    EXPECT_EQ(got, body) << n;
    ASSERT_EQ(parse_first_text("[\"" + body.substr(0, n - 1) + "\\n\"]", &got), 0u) << n;
    EXPECT_EQ(got, body.substr(0, n - 1) + "\n") << n;
  }
}

// Position of c among n's children, -1 for null.
int position(const KUL_NODE *n, const KUL_NODE *c) {
  int i = 0;
  for (const KUL_NODE *k = n->child; k; k = k->next, i++)
    if (k == c) return i;
  return c ? -2 : -1;
}

TEST(KulJson, ParsedChildrenAreLinkedAsAppendedOnes) {
  // 0..5 children, with extra commas between some, under an array and an object: every link
  // matches that of the same children appended with kul_node_add.
  for (int n = 0; n <= 5; n++) {
    for (bool obj : {false, true}) {
      std::string in = obj ? "{" : "[";
      for (int i = 0; i < n; i++) {
        in += i % 2 ? ",," : ",";
        if (obj) in += "\"k" + std::to_string(i) + "\":";
        in += i == 3 ? "[7]" : std::to_string(i);
      }
      in += obj ? "}" : "]";
      Pool pool;
      KUL_NODE *parsed = nullptr, *built = nullptr, *sub = nullptr;
      ASSERT_EQ(kul_node_from_json(in.c_str(), &parsed, pool.p), 0u) << in;
      ASSERT_EQ(kul_node_from_json(obj ? "{}" : "[]", &built, pool.p), 0u);
      for (int i = 0; i < n; i++) {
        std::string key = "k" + std::to_string(i);
        if (i == 3) {
          ASSERT_EQ(kul_node_add_array(built, obj ? key.c_str() : nullptr, &sub, pool.p), 0u);
          ASSERT_EQ(kul_node_add_i64(sub, nullptr, 7, nullptr, pool.p), 0u);
        } else {
          ASSERT_EQ(kul_node_add_i64(built, obj ? key.c_str() : nullptr, i, nullptr, pool.p), 0u);
        }
      }
      EXPECT_EQ(print(parsed), print(built)) << in;
      ASSERT_EQ(kul_node_children_count(parsed), n) << in;
      const KUL_NODE *a = parsed->child, *b = built->child;
      for (int i = 0; i < n; i++, a = a->next, b = b->next) {
        EXPECT_EQ(a->parent, parsed) << in << " " << i;
        EXPECT_EQ(a->klidx, b->klidx) << in << " " << i;
        EXPECT_EQ(position(parsed, a->prev), position(built, b->prev)) << in << " " << i;
        EXPECT_EQ(position(a, a->child), position(b, b->child)) << in << " " << i;
        if (a->child) {
          EXPECT_EQ(a->child->parent, a);
        }
      }
      EXPECT_EQ(a, nullptr);
    }
  }
}

zvrc failing_printer(const char *, int, char, int, void *opaque) {
  ++*(int *)opaque;
  return ZV_ERROR_IO_ERRNO;
}

TEST(KulJson, LongOutputArrivesWholeAndPrinterErrorsStop) {
  // Far longer than one gathered piece, with texts longer than half of it.
  std::string in = "[";
  for (int i = 0; i < 3000; i++) in += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + ",\"t\":\"x\\u0001\"}";
  in += ",\"" + std::string(40000, 'L') + "\",1.25]";
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json(in.c_str(), &root, pool.p), 0u);
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_node(&k, root), 0u);
  zvxstr *x = zvxstr_create();
  ASSERT_EQ(kul_as_json(k, kul_xstr_printer, x, 0), 0u);  // the document printer, piece by piece
  EXPECT_EQ(print(root), std::string(zvxstr_data(x), zvxstr_length(x)));
  zvxstr_destroy(x);
  kul_destroy(&k);
  for (unsigned flags : {0u, (unsigned)KUL_PRINT_PRETTY}) {
    int calls = 0;
    EXPECT_EQ(kul_node_as_json(root, failing_printer, &calls, flags), (zvrc)ZV_ERROR_IO_ERRNO);
    EXPECT_EQ(calls, 1);
  }
}

TEST(KulJson, PrettyAndCodepoints) {
  zvrc rc;
  EXPECT_EQ(parse_print("{\"a\":[1,2],\"b\":{}}", &rc, KUL_PRINT_PRETTY), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {}\n}");
  EXPECT_EQ(parse_print("[\"\xc3\xa9\xf0\x9f\x98\x80\"]", &rc, KUL_PRINT_CODEPOINTS), "[\"\\u00E9\\uD83D\\uDE00\"]");
}

TEST(KulJson, FormattedTexts) {
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json_printf(&root, pool.p, "{\"%s\":%d}", "n", 7), 0u);
  EXPECT_EQ(print(root), "{\"n\":7}");
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json_printf(&k, "[%d,\"%s\"]", 1, "x"), 0u);
  zvxstr *x = zvxstr_create();
  ASSERT_EQ(kul_as_json(k, kul_xstr_printer, x, 0), 0u);
  EXPECT_STREQ(zvxstr_data(x), "[1,\"x\"]");
  zvxstr_destroy(x);
  kul_destroy(&k);
}

TEST(KulNode, BuildEditAndLinks) {
  Pool pool;
  KUL_NODE *root = nullptr, *arr = nullptr, *n = nullptr;
  ASSERT_EQ(kul_node_from_json("{}", &root, pool.p), 0u);
  ASSERT_EQ(kul_node_add_array(root, "arr", &arr, pool.p), 0u);
  EXPECT_EQ(kul_node_add_i64(root, nullptr, 1, nullptr, pool.p), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(kul_node_add_i64(arr->child, nullptr, 1, nullptr, pool.p), (zvrc)ZV_ERROR_INVALID_ARGS);
  for (int i = 0; i < 4; i++) ASSERT_EQ(kul_node_add_i64(arr, "ignored", i, &n, pool.p), 0u);
  EXPECT_EQ(n->key, nullptr);
  EXPECT_EQ(n->klidx, 3);
  EXPECT_EQ(arr->child->prev, n);
  ASSERT_EQ(kul_node_add_bool(root, "b", true, nullptr, pool.p), 0u);
  ASSERT_EQ(kul_node_add_null(root, "z", pool.p), 0u);
  ASSERT_EQ(kul_node_add_str(root, "s", "xyz", 2, nullptr, pool.p), 0u);
  EXPECT_EQ(print(root), "{\"arr\":[0,1,2,3],\"b\":true,\"z\":null,\"s\":\"xy\"}");
  kul_node_remove(arr, arr->child->next);  // 1
  kul_node_remove(arr, arr->child->prev);  // 3 (last)
  EXPECT_EQ(print(arr), "[0,2]");
  EXPECT_EQ(arr->child->next->klidx, 1);
  EXPECT_EQ(arr->child->prev, arr->child->next);
  kul_node_remove(arr, arr->child);
  EXPECT_EQ(arr->child->prev, nullptr);
  EXPECT_EQ(arr->child->klidx, 0);
  EXPECT_EQ(kul_node_children_count(root), 4);
}

TEST(KulNode, CloneIsDeepAndCompare) {
  Pool pool;
  KUL_NODE *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(kul_node_from_json("{\"a\":1,\"b\":[1,{\"x\":\"y\"}],\"d\":0.5}", &a, pool.p), 0u);
  ASSERT_EQ(kul_node_clone(a, &c, pool.p), 0u);
  zvrc rc;
  EXPECT_EQ(kul_node_compare(a, c, &rc), 0);
  c->child->value.i64 = 2;
  EXPECT_EQ(print(a), "{\"a\":1,\"b\":[1,{\"x\":\"y\"}],\"d\":0.5}");
  EXPECT_NE(kul_node_compare(a, c, &rc), 0);
  for (KUL_NODE *x = c->child->next->child; x; x = x->next) EXPECT_EQ(x->parent, c->child->next);

  struct Cmp {
    const char *x, *y;
    int sign;
  } cases[] = {{"1", "1.0", -1},  {"0.1", "0.100000001", 0}, {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", 0},
               {"[1,2]", "[1,2,0]", -1}, {"\"z\"", "\"aa\"", -1}, {"false", "true", -1},
               {"{\"a\":1}", "{\"b\":1}", -1}, {"null", "null", 0}, {"{\"a\":1}", "{\"a\":1,\"b\":1}", -1}};
  for (const Cmp &k : cases) {
    ASSERT_EQ(kul_node_from_json(k.x, &a, pool.p), 0u);
    ASSERT_EQ(kul_node_from_json(k.y, &b, pool.p), 0u);
    int r = kul_node_compare(a, b, &rc);
    EXPECT_EQ((r > 0) - (r < 0), k.sign) << k.x << " vs " << k.y;
    r = kul_node_compare(b, a, &rc);
    EXPECT_EQ((r > 0) - (r < 0), -k.sign) << k.y << " vs " << k.x;
  }
}

int collect(int level, KUL_NODE *n, const char *, int, KUL_VISITOR_CTX *ctx, zvrc *) {
  auto *out = (std::string *)ctx->op;
  *out += std::to_string(level) + ":" + (n->type == KUL_TYPE_I64 ? std::to_string(n->value.i64) : "c") + " ";
  if (n->type == KUL_TYPE_I64 && n->value.i64 == 2) return KUL_VISIT_REMOVE;
  if (n->type == KUL_TYPE_OBJECT && level == 0) return KUL_VISIT_SKIP;
  return 0;
}

TEST(KulNode, VisitorRemoveSkipAndFinalCall) {
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json("[1,[2,3],{\"x\":4},5]", &root, pool.p), 0u);
  std::string trace;
  KUL_VISITOR_CTX ctx{};
  ctx.root = root;
  ctx.op = &trace;
  ctx.pos = -1;
  ASSERT_EQ(kul_node_visit(nullptr, 0, &ctx, collect), 0u);
  EXPECT_EQ(trace, "0:1 0:c 1:2 1:3 0:c 0:5 -1:c ");
  EXPECT_EQ(print(root), "[1,[3],{\"x\":4},5]");
}

int doc_collect(int level, binn *v, const char *key, int idx, KUL_VISITOR_CTX *ctx, zvrc *) {
  auto *out = (std::string *)ctx->op;
  *out += std::to_string(level) + ":" + (key ? std::string(key) : std::to_string(idx)) + " ";
  return v->type == BINN_OBJECT ? KUL_VISIT_SKIP : 0;
}

TEST(KulNode, ConversionsRoundTrip) {
  const char *text = "{\"a\":[1,-2,3000000000,-5000000000,2.5,true,false,null,\"s\"],\"o\":{\"k\":\"v\"},\"e\":[]}";
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json(&k, text), 0u);
  zvxstr *x = zvxstr_create();
  ASSERT_EQ(kul_as_json(k, kul_xstr_printer, x, 0), 0u);
  EXPECT_EQ(std::string(zvxstr_data(x)), text);
  zvxstr_destroy(x);
  std::string trace;
  KUL_VISITOR_CTX ctx{};
  ctx.root = k;
  ctx.op = &trace;
  ASSERT_EQ(kul_visit(nullptr, 0, &ctx, doc_collect), 0u);
  EXPECT_EQ(trace, "0:a 1:0 1:1 1:2 1:3 1:4 1:5 1:6 1:7 1:8 0:o 0:e ");
  Pool pool;
  for (bool clone : {false, true}) {
    KUL_NODE *root = nullptr;
    ASSERT_EQ(kul_to_node(k, &root, clone, pool.p), 0u);
    EXPECT_EQ(root->klidx, -1);
    EXPECT_EQ(print(root), text);
  }
  KUL *bad = nullptr;
  EXPECT_EQ(kul_from_json(&bad, "{\"a\":1,\"A\":2}"), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(kul_from_json(&bad, "5"), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(kul_from_json(&bad, "[1"), (zvrc)KUL_ERROR_PARSE_JSON);
  EXPECT_EQ(bad, nullptr);

  // Replacing with a scalar root, then with NONE.
  KUL_NODE *five = nullptr;
  ASSERT_EQ(kul_node_from_json("\"five\"", &five, pool.p), 0u);
  ASSERT_EQ(kul_replace_from_node(k, five), 0u);
  EXPECT_EQ(kul_type(k), KUL_TYPE_STR);
  EXPECT_STREQ(kul_get_str(k), "five");
  KUL_NODE none{};
  ASSERT_EQ(kul_replace_from_node(k, &none), 0u);
  EXPECT_EQ(kul_type(k), KUL_TYPE_NONE);
  kul_destroy(&k);
}

// A tree whose object has two keys equal but for ASCII case, at any depth, is not stored:
// the whole conversion fails with 86002. Keys equal only after folding other bytes are kept.
TEST(KulNode, KeysEqualButForCaseRefuseTheDocument) {
  const std::string a255(255, 'a'), A255(255, 'A');
  const std::pair<std::string, zvrc> cases[] = {
      {"{\"ab\":1,\"x\":0,\"aB\":2}", KUL_ERROR_CREATION},
      {"{\"\":1,\"\":2}", KUL_ERROR_CREATION},
      {"{\"a\":1,\"b\":{\"k\":1,\"K\":2}}", KUL_ERROR_CREATION},
      {"[1,{\"s\":[{\"Id\":1,\"iD\":1}]}]", KUL_ERROR_CREATION},
      {"{\"" + a255 + "\":1,\"" + A255 + "\":2}", KUL_ERROR_CREATION},
      {"{\"a\":{\"x\":1},\"b\":{\"X\":2},\"x\":3}", 0},  // each object has its own keys
      {"{\"[\":1,\"{\":2,\"@\":3,\"`\":4,\"a \":5,\"a\":6}", 0},
      {"{\"\xc3\xa9\":1,\"\xc3\x89\":2}", 0},  // no folding beyond ASCII
  };
  for (const auto &[text, want] : cases) {
    SCOPED_TRACE(text);
    KUL *k = nullptr;
    EXPECT_EQ(kul_from_json(&k, text.c_str()), want);
    EXPECT_EQ(k != nullptr, want == 0);
    kul_destroy(&k);
  }
  // A member that came from a map keeps its id as a decimal key, which another key can repeat.
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json("{\"12\":1}", &root, pool.p), 0u);
  auto *fromMap = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool.p);
  ASSERT_NE(fromMap, nullptr);
  fromMap->type = KUL_TYPE_NULL;
  fromMap->klidx = 12;
  kul_node_add(root, fromMap);
  KUL *k = nullptr;
  EXPECT_EQ(kul_from_node(&k, root), (zvrc)KUL_ERROR_CREATION);
  fromMap->klidx = 13;
  ASSERT_EQ(kul_from_node(&k, root), 0u);
  EXPECT_EQ(kul_count(k), 2);
  kul_destroy(&k);
}

// 200,000 members convert to the bytes laid out by hand from the format, and a repeat of the
// first key (in another case) at the very end is still found. Comparing each key with the
// members before it would take some 2*10^10 steps here and never finish within the time-out.
TEST(KulNode, WideObjectConvertsToItsLaidOutBytes) {
  constexpr int n = 200000;
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json("{}", &root, pool.p), 0u);
  std::vector<uint8_t> items;
  auto be_to = [](std::vector<uint8_t> &out, uint64_t v, int len) {
    for (int i = len - 1; i >= 0; i--) out.push_back((uint8_t)(v >> (8 * i)));
  };
  auto be = [&](uint64_t v, int len) { be_to(items, v, len); };
  for (int i = 0; i < n; i++) {
    std::string key = (i % 2 ? "K" : "k") + std::to_string(i);
    items.push_back((uint8_t)key.size());
    items.insert(items.end(), key.begin(), key.end());
    zvrc rc = 0;
    switch (i % 5) {
      case 0:  // unsigned widths
        rc = kul_node_add_i64(root, key.c_str(), i, nullptr, pool.p);
        items.push_back(i < 256 ? 0x20 : i < 65536 ? 0x40 : 0x60);
        be((uint64_t)i, i < 256 ? 1 : i < 65536 ? 2 : 4);
        break;
      case 1:  // signed widths
        rc = kul_node_add_i64(root, key.c_str(), -i, nullptr, pool.p);
        items.push_back(i <= 128 ? 0x21 : i <= 32768 ? 0x41 : 0x61);
        be((uint64_t)(int64_t)-i, i <= 128 ? 1 : i <= 32768 ? 2 : 4);
        break;
      case 2: {
        std::string v = "v" + std::to_string(i);
        rc = kul_node_add_str(root, key.c_str(), v.c_str(), -1, nullptr, pool.p);
        items.push_back(0xA0);
        items.push_back((uint8_t)v.size());
        items.insert(items.end(), v.begin(), v.end());
        items.push_back(0);
        break;
      }
      case 3:
        rc = kul_node_add_null(root, key.c_str(), pool.p);
        items.push_back(0x00);
        break;
      default:
        rc = kul_node_add_bool(root, key.c_str(), i % 10 == 4, nullptr, pool.p);
        items.push_back(i % 10 == 4 ? 0x01 : 0x02);
        break;
    }
    ASSERT_EQ(rc, 0u);
  }
  std::vector<uint8_t> want = {0xE2};  // type, 4-byte size, 4-byte count, members
  be_to(want, (items.size() + 9) | 0x80000000u, 4);
  be_to(want, n | 0x80000000u, 4);
  want.insert(want.end(), items.begin(), items.end());

  KUL *k = nullptr;
  ASSERT_EQ(kul_from_node(&k, root), 0u);
  void *p = nullptr;
  int size = 0;
  ASSERT_EQ(kul_as_buf(k, &p, &size), 0u);
  EXPECT_TRUE(std::vector<uint8_t>((uint8_t *)p, (uint8_t *)p + size) == want);
  kul_destroy(&k);

  ASSERT_EQ(kul_node_add_null(root, "K0", pool.p), 0u);
  EXPECT_EQ(kul_from_node(&k, root), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(k, nullptr);
}

TEST(KulNode, TreesAreNotCachedBehindTheDocument) {
  KUL rec;
  std::string before;
  {
    Pool pool;
    KUL_NODE *root = nullptr;
    ASSERT_EQ(kul_node_from_json("{\"a\":1}", &root, pool.p), 0u);
    ASSERT_EQ(kul_init_from_node(&rec, root), 0u);
    ASSERT_EQ(kul_node_add_i64(root, "b", 2, nullptr, pool.p), 0u);  // edited after conversion
  }  // the tree's pool is gone; the document must not refer to it
  Pool other;
  KUL_NODE *tree = nullptr;
  ASSERT_EQ(kul_to_node(&rec, &tree, false, other.p), 0u);
  EXPECT_EQ(print(tree), "{\"a\":1}");
  binn_item_free(&rec.item);
}

TEST(KulNode, WritingRefusesWhatCouldNotBeReadBack) {
  Pool pool;
  KUL_NODE *root = nullptr, *cur = nullptr;
  ASSERT_EQ(kul_node_from_json("[]", &root, pool.p), 0u);
  cur = root;
  for (int i = 1; i < 1000; i++) ASSERT_EQ(kul_node_add_array(cur, nullptr, &cur, pool.p), 0u);
  KUL *k = nullptr;
  EXPECT_EQ(kul_from_node(&k, root), (zvrc)KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED);
  // One level less is stored and printed back.
  kul_node_remove(cur->parent, cur);
  ASSERT_EQ(kul_from_node(&k, root), 0u);
  KUL_NODE *back = nullptr;
  ASSERT_EQ(kul_to_node(k, &back, false, pool.p), 0u);
  EXPECT_EQ(print(back), std::string(999, '[') + std::string(999, ']'));
  kul_destroy(&k);

  zvrc rc;
  KUL_NODE none{};
  print(&none, 0, &rc);
  EXPECT_EQ(rc, (zvrc)ZV_ERROR_ASSERTION);
}

int g_errors = 0;

zvrc count_errors(FILE *, locale_t, int level, zvrc, int, int, const char *, int, uint64_t, void *, const char *,
                  va_list, bool) {
  if (level == ZVLOG_ERROR) g_errors++;
  return 0;
}

// A valid buffer may hold a type with no JSON form (a blob): printing it fails, quietly, since
// outside bytes are their sender's doing (the binn fuzzer met this on most inputs).
TEST(KulNode, AnUnprintableTypeFailsWithoutAnError) {
  uint8_t bytes[] = {0xE0, 0x0A, 0x01, 0xC0, 0x00, 0x00, 0x00, 0x02, 'A', 'B'};
  void *buf = malloc(sizeof bytes);  // the document owns it
  memcpy(buf, bytes, sizeof bytes);
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_buf(&k, buf, (int)sizeof bytes, false), 0u);
  zvxstr *x = zvxstr_create();
  g_errors = 0;
  zvlog_set_fn(count_errors, nullptr);
  zvrc rc = kul_as_json(k, kul_xstr_printer, x, 0);
  zvlog_set_fn(nullptr, nullptr);
  EXPECT_EQ(rc, (zvrc)KUL_ERROR_INVALID);
  EXPECT_EQ(g_errors, 0);
  zvxstr_destroy(x);
  kul_destroy(&k);
}

}  // namespace

TEST(KulJson, CheckUtf8TakesNulAsACodePoint) {
  // U+0000 is valid UTF-8, as the parser takes "\u0000"; cut and overlong bytes are not.
  Pool pool;
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_node_from_json("{\"k\":[\"a\\u0000b\",\"\\u0000\"]}", &root, pool.p), 0u);
  EXPECT_EQ(kul_node_check_utf8(root), 0u);
  KUL_NODE *s = root->child->child;
  ASSERT_EQ(s->type, KUL_TYPE_STR);
  const char *bad[] = {"\xc3", "\xc0\xaf", "a\0\xed\xa0\x80"};
  for (const char *b : bad) {
    s->value.str = const_cast<char *>(b);
    s->vsize = b[0] == 'a' ? 5 : (int)strlen(b);
    EXPECT_EQ(kul_node_check_utf8(root), (zvrc)KUL_ERROR_PARSE_INVALID_UTF8) << b;
  }
}
