// Text spans, URL coding, backslash removal and header parameter items.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rv_val.h"

namespace {

TEST(RvUrl, EncodeEscapesAllButLettersAndDigits) {
  const char src[] = "a b/c";
  // The three letters stay one byte each, while the space and the slash take three each, so the
  // length is 3 + 2 * 3 = 9. The NUL is not counted, and a length of -1 means the text runs to its
  // NUL.
  EXPECT_EQ(rv_url_encoded_len(src, 5), 9u);
  EXPECT_EQ(rv_url_encoded_len(src, -1), 9u);
  char dst[32];
  rv_url_encode(src, -1, dst, sizeof(dst));
  EXPECT_STREQ(dst, "a%20b%2Fc");
  // The byte 0xFF has to come out as two hex digits even where char is signed, and '~' is escaped
  // as well. The caller owns the result and releases it with free.
  char *heap = rv_url_encode_alloc("\xff~", -1);
  ASSERT_NE(heap, nullptr);
  EXPECT_STREQ(heap, "%FF%7E");
  std::free(heap);
}

TEST(RvUrl, EncodeStopsAtFirstByteThatDoesNotFit) {
  struct {
    size_t size;
    const char *expected;
  } rows[] = {
      {1, ""},      // full: the NUL replaces the 'a'
      {2, "a"},     // the escape does not fit; NUL after 'a'
      {4, "a%2"},   // the escape fills the buffer; NUL on its last byte
      {5, "a%20"},  // 'b' does not fit
      {6, "a%20b"},
  };
  for (const auto &r : rows) {
    char dst[8];
    // The fill makes a stray write show: the largest size is 6 and dst has 8 bytes, so dst[r.size]
    // is a byte the encoder must leave alone.
    std::memset(dst, 'Z', sizeof(dst));
    rv_url_encode("a bc", -1, dst, r.size);
    EXPECT_STREQ(dst, r.expected) << r.size;
    EXPECT_EQ(dst[r.size], 'Z') << "wrote past the buffer at size " << r.size;
  }
  char untouched = 'Z';
  // With size 0 there is no room even for the NUL, so nothing may be written.
  rv_url_encode("abc", -1, &untouched, 0);
  EXPECT_EQ(untouched, 'Z');
}

TEST(RvUrl, DecodeTable) {
  struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"a+b%41%4a", std::string("a bAJ")},
      {"%zz", std::string(1, '\0')},
      {"%4z", std::string(1, '\x04')},
      {"%-1", std::string(1, '\xff')},
      {"x%", "x%"},    // too short: kept, nothing read past the end
      {"x%4", "x%4"},
      {"", ""},
  };
  // Both decoders work in place. The two characters after '%' count as a signed hex number that
  // ends at the first bad digit: "4z" gives 4 rather than 0x40, "-1" gives 0xff and "zz" gives 0.
  for (const auto &r : rows) {
    std::string buf = r.in;
    uint64_t n = rv_url_decode(buf.data(), buf.data() + buf.size());
    EXPECT_EQ(std::string(buf.data(), n), r.out) << r.in;
    std::string c = r.in;
    rv_url_decode_cstr(c.data());
    // This variant returns no length, so both sides are compared up to the first NUL, which for
    // "%zz" is the decoded byte itself.
    EXPECT_EQ(std::string(c.c_str()), std::string(r.out.c_str())) << r.in;
  }
}

TEST(RvUnescape, RemovesBackslashes) {
  char a[] = "a\\\"b\\\\";
  EXPECT_EQ(rv_unescape_backslash(a, 6), 4u);
  EXPECT_EQ(std::string(a, 4), "a\"b\\");
  char b[] = "ab\\";
  EXPECT_EQ(rv_unescape_backslash(b, -1), 2u);
  // The length passed is 6, but the NUL at index 3 ends the work early and leaves "xy".
  char c[] = "x\\y\0zz";
  EXPECT_EQ(rv_unescape_backslash(c, 6), 2u);
  EXPECT_EQ(std::string(c, 2), "xy");
}

TEST(RvVals, ListsAppendInOrder) {
  rv_vals vals{};
  ASSERT_EQ(rv_vals_add(&vals, "one", 3), 0u);
  ASSERT_EQ(rv_vals_add(&vals, "two", 3), 0u);
  EXPECT_EQ(std::string(vals.first->buf, vals.first->len), "one");
  EXPECT_EQ(std::string(vals.last->buf, vals.last->len), "two");
  EXPECT_EQ(vals.first->next, vals.last);
  for (rv_val *v = vals.first; v;) {
    // The link has to be read before the node that holds it is freed.
    rv_val *n = v->next;
    std::free(v);
    v = n;
  }
  rv_val heap{3, (const char *)std::malloc(3), nullptr};
  rv_val_buf_free(&heap);
  EXPECT_EQ(heap.buf, nullptr);
  rv_val_buf_free(nullptr);

  rv_pair p1{"", "empty", 0, 5, nullptr, nullptr};
  rv_pair p2{"k", "v1", 1, 2, nullptr, nullptr};
  rv_pair p3{"k", "v2", 1, 2, nullptr, nullptr};
  rv_pairs pairs{};
  rv_pairs_append(&pairs, &p1);
  rv_pairs_append(&pairs, &p2);
  rv_pairs_append(&pairs, &p3);
  // Two pairs share the key "k", and the one appended first wins. The empty key finds nothing,
  // although p1 has exactly that key.
  EXPECT_EQ(rv_pair_find(&pairs, "k", -1), &p2);
  EXPECT_EQ(rv_pair_find(&pairs, "K", -1), nullptr);
  EXPECT_EQ(rv_pair_find(&pairs, "", 0), nullptr);
  EXPECT_EQ(rv_pair_find(nullptr, "k", 1), nullptr);
  rv_val v = rv_pair_find_val(&pairs, "kx", 1);
  EXPECT_EQ(std::string(v.buf, v.len), "v1");
  v = rv_pair_find_val(&pairs, "zz", -1);
  EXPECT_EQ(v.buf, nullptr);
  EXPECT_EQ(v.len, 0u);
}

// Items of a header value as "name=value" joined by '|'; parsing stops at the first null answer.
std::string items(const std::string &text) {
  std::string buf = text;
  char *end = buf.data() + buf.size();
  std::string out;
  rv_http_header_param it;
  char *p = buf.data();
  bool first = true;
  // The pointer returned is where the next call resumes, and the flag is true for the first call
  // alone. The first item is read more loosely: "first item=1" keeps its space, while "b c=2" as a
  // later item ends the walk.
  while ((p = rv_http_header_param_next(first, p, end, &it))) {
    first = false;
    if (!out.empty()) out += "|";
    out += std::string(it.name, it.name_len) + "=" + std::string(it.value, it.value_len);
  }
  return out;
}

// A quoted value followed by another item leaves an empty item between them, printed as a bare
// "=".
TEST(RvHeaderParams, ItemsTable) {
  struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"text/html; charset=utf-8", "text/html=|charset=utf-8"},
      {"text/html", ""},
      {"a=1; b=\"x\\\"y\"", "a=1|b=x\"y"},
      {"a=1; b=\"q\"; c=2", "a=1|b=q|=|c=2"},
      {"sid=abc; t=b/c; u=1", "sid=abc"},
      {"sid=a=b; u=1", ""},
      {"a=1,2; b=3", "a=1,2|b=3"},
      {"form-data; name=\"f\"; filename=\"a b.txt\"", "form-data=|name=f|=|filename=a b.txt"},
      {"first item=1", "first item=1"},
      {"a=1; b c=2", "a=1"},
      {"a=1; b ;", "a=1"},
      {"a=1; b =2", "a=1|b=2"},
      {"a=1; b=", "a=1"},
      {"a=\"open", "a="},
      {"a=1\r\nb=2", "a=1"},
      {"x\r\n", "x="},
      {"a=\x01", ""},
      {"a=\xc3\xa9", "a=\xc3\xa9"},
  };
  for (const auto &r : rows) EXPECT_EQ(items(r.in), r.out) << r.in;
}

TEST(RvHeaderParams, FindByExactName) {
  std::string v = "text/html; charset=utf-8; Boundary=x";
  rv_http_header_param out;
  rv_http_header_param_find(&out, v.data(), v.data() + v.size(), "charset");
  EXPECT_EQ(std::string(out.value, out.value_len), "utf-8");
  // Names are compared with case, so "Boundary" is not found, and a miss clears the name and the
  // value length.
  rv_http_header_param_find(&out, v.data(), v.data() + v.size(), "boundary");
  EXPECT_EQ(out.name, nullptr);
  EXPECT_EQ(out.value_len, 0u);
  std::string plain = "text/html";
  rv_http_header_param_find(&out, plain.data(), plain.data() + plain.size(), "text/html");
  EXPECT_EQ(out.name, nullptr);
  char *s = v.data();
  EXPECT_NE(rv_http_header_param_next_at(s, s, s + v.size(), &out), nullptr);
  EXPECT_EQ(std::string(out.name, out.name_len), "text/html");
}

TEST(RvHeaderParams, CharClasses) {
  EXPECT_TRUE(rv_http_param_char_ok('a', false));
  EXPECT_TRUE(rv_http_param_char_ok(0x80, false));
  EXPECT_TRUE(rv_http_param_char_ok(' ', false));
  EXPECT_FALSE(rv_http_param_char_ok('\t', false));
  EXPECT_TRUE(rv_http_param_char_ok('\t', true));
  EXPECT_FALSE(rv_http_param_char_ok(',', false));
  EXPECT_TRUE(rv_http_param_char_ok(',', true));
  for (char c : std::string("\"(),/:;<=>?@[\\]")) {
    // The comma is the one separator accepted with true, as checked above.
    if (c != ',') {
      EXPECT_FALSE(rv_http_param_char_ok((uint8_t)c, true)) << c;
    }
  }
}

}  // namespace
