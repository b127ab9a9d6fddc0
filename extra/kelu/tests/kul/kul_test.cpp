// KUL documents: setter rules, getters by key with their type constraints, handles over
// buffers (validated before use), iteration, the printer's exact text and escapes, the
// stock printers and value comparison; plus the error family's texts.
#include "kul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "zvxstr.h"

namespace {

// Builds small documents with the setters, reads them back through getters, iterators, views and
// printers, and compares exact text or error codes. Doc owns one handle for the length of a test,
// and json renders a handle to a string. json doesn't fail the test when printing fails: a caller
// who cares passes out_rc, and the text is then not to be relied on. Views and iterators read the
// document they came from, so that document has to outlive them.
std::string json(const KUL *k, unsigned flags = 0, zvrc *out_rc = nullptr) {
  zvxstr *x = zvxstr_create();
  zvrc rc = kul_as_json(k, kul_xstr_printer, x, flags);
  if (out_rc) *out_rc = rc;
  std::string s(zvxstr_data(x), zvxstr_length(x));
  zvxstr_destroy(x);
  return s;
}

// Creates an object, or an array when asked, and destroys it at scope end. A Doc must not be
// copied, because both destructors would then destroy the same handle.
struct Doc {
  KUL *k = nullptr;
  explicit Doc(bool array = false) {
    EXPECT_EQ(array ? kul_create_array(&k) : kul_create_object(&k), 0u);
  }
  ~Doc() { kul_destroy(&k); }
};

TEST(KulErrors, EveryTextEndsWithItsName) {
// Expanded once for each entry of KUL_ERROR_LIST, so a code added there is checked without
// touching this test. #name turns the identifier into text, which gives a suffix such as
// "(KUL_ERROR_PATCH_INVALID)".
#define KUL_X(code, name, text)                                                  \
  {                                                                              \
    std::string t = kul_explain(nullptr, code);                                  \
    std::string suffix = std::string("(") + #name + ")";                         \
    EXPECT_GE(t.size(), suffix.size());                                          \
    EXPECT_EQ(t.substr(t.size() - suffix.size()), suffix) << code;               \
  }
  KUL_ERROR_LIST(KUL_X)
#undef KUL_X
  EXPECT_EQ(kul_explain(nullptr, 86020), nullptr);
  EXPECT_EQ(kul_init(), 0u);
  // A second init must succeed as well, so callers needn't track whether the first was made. The
  // lookup below then finds the family's texts through the general zvlog_explain.
  EXPECT_EQ(kul_init(), 0u);
  EXPECT_STREQ(zvlog_explain(KUL_ERROR_PATCH_INVALID), "Invalid JSON patch specified (KUL_ERROR_PATCH_INVALID)");
}

TEST(Kul, SetterRules) {
  Doc o, a(true);
  // An object member needs a key and an array element must not have one; the two mistakes give
  // different codes.
  EXPECT_EQ(kul_set_i64(o.k, nullptr, 1), (zvrc)KUL_ERROR_INVALID);
  EXPECT_EQ(kul_set_i64(a.k, "x", 1), (zvrc)KUL_ERROR_CREATION);
  ASSERT_EQ(kul_set_i64(o.k, "n", 1), 0u);
  // A key can be set only once, and setters compare keys without case, so "N" collides with "n".
  // The first value stays.
  EXPECT_EQ(kul_set_i64(o.k, "n", 2), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(kul_set_str(o.k, "N", "x"), (zvrc)KUL_ERROR_CREATION);
  int64_t v;
  ASSERT_EQ(kul_object_get_i64(o.k, "n", &v), 0u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(kul_set_i64(nullptr, "x", 1), (zvrc)KUL_ERROR_CREATION);
  std::string longkey(256, 'k');
  EXPECT_EQ(kul_set_null(o.k, longkey.c_str()), (zvrc)KUL_ERROR_CREATION);
  // Refused setters leave the document as it was, including the one with the 256-character key.
  EXPECT_EQ(json(o.k), "{\"n\":1}");
}

TEST(Kul, BuildAndPrint) {
  Doc o;
  ASSERT_EQ(kul_set_str(o.k, "s", "hi"), 0u);
  // A null text is stored as an empty string, not as a JSON null.
  ASSERT_EQ(kul_set_str(o.k, "empty", nullptr), 0u);
  ASSERT_EQ(kul_set_f64(o.k, "d", 2.5), 0u);
  ASSERT_EQ(kul_set_bool(o.k, "t", true), 0u);
  ASSERT_EQ(kul_set_null(o.k, "z"), 0u);
  ASSERT_EQ(kul_set_i64(o.k, "neg", -300), 0u);
  ASSERT_EQ(kul_set_str_printf(o.k, "f", "%d-%s", 7, "x"), 0u);
  ASSERT_EQ(kul_set_new_array(o.k, "arr"), 0u);
  EXPECT_EQ(json(o.k), "{\"s\":\"hi\",\"empty\":\"\",\"d\":2.5,\"t\":true,\"z\":null,\"neg\":-300,\"f\":\"7-x\",\"arr\":[]}");
  int32_t n = 0;
  ASSERT_EQ(kul_as_json(o.k, kul_count_printer, &n, 0), 0u);
  EXPECT_EQ((size_t)n, json(o.k).size());
  // The count printer adds to the number it is given, so it has to be cleared before the second
  // run.
  n = 0;
  ASSERT_EQ(kul_as_json(o.k, kul_count_printer, &n, KUL_PRINT_PRETTY), 0u);
  EXPECT_EQ((size_t)n, json(o.k, KUL_PRINT_PRETTY).size());
}

// Pretty printing indents by one space for each level and puts every element on its own line, but
// an empty container stays closed up as {}.
TEST(Kul, PrettyLayout) {
  Doc o, arr(true), empty;
  ASSERT_EQ(kul_set_i64(arr.k, nullptr, 1), 0u);
  ASSERT_EQ(kul_set_i64(arr.k, nullptr, 2), 0u);
  ASSERT_EQ(kul_set_nested(o.k, "a", arr.k), 0u);
  ASSERT_EQ(kul_set_nested(o.k, "b", empty.k), 0u);
  EXPECT_EQ(json(o.k, KUL_PRINT_PRETTY), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {}\n}");
  EXPECT_EQ(json(o.k), "{\"a\":[1,2],\"b\":{}}");
}

TEST(Kul, DoubleForms) {
  struct Case {
    double d;
    const char *text;
  } cases[] = {{3.0, "3"},          {0.125, "0.125"},
               {2.5, "2.5"},        {0.1, "0.1"},
               {-0.0, "-0"},        {100.0, "100"},
               {1.5e-5, "0.000015"}, {123456.789, "123456.789"},
               {INFINITY, "null"},  {-INFINITY, "null"},
               {NAN, "null"},       {1e20, "100000000000000000000"},
               {0x1p60, "1152921504606846976"},
               // Whatever 8 decimals can not hold prints in the shortest form that reads back.
               {1.000000001, "1.000000001"}, {1e-9, "1e-09"},
               {-1.5e-7, "-0.00000015"},     {-1.5e-9, "-1.5e-09"},
               {5e-324, "5e-324"},
               {0.1 + 0.2, "0.30000000000000004"}, {2.2250738585072014e-308, "2.2250738585072014e-308"},
               {1.0 / 3, "0.3333333333333333"},   {123456.78901234, "123456.78901234"}};
  for (const Case &c : cases) {
    Doc a(true);
    // Numbers are wrapped in an array because a value is set inside a container, hence the
    // brackets in the expected text. Trailing zeros are cut, so 3.0 prints as 3, and infinities
    // and NaN become null because JSON has no number for them. -1.5e-7 fits in 8 decimals as
    // -0.00000015, while -1.5e-9 needs 10 and takes the exponent form.
    ASSERT_EQ(kul_set_f64(a.k, nullptr, c.d), 0u);
    EXPECT_EQ(json(a.k), std::string("[") + c.text + "]") << c.d;
  }
  // Magnitudes past 1e54 print every digit rather than a cut-off text.
  Doc a(true);
  ASSERT_EQ(kul_set_f64(a.k, nullptr, 1e300), 0u);
  std::string s = json(a.k);
  // 1e300 has 301 digits before the decimal point, plus the two brackets.
  EXPECT_EQ(s.size(), 301u + 2);
  EXPECT_EQ(s.substr(0, 3), "[10");
}

TEST(Kul, TextEscapes) {
  struct Case {
    std::string in;
    unsigned flags;
    std::string out;
  } cases[] = {
      {"a\tb\"c", 0, "\"a\\tb\\\"c\""},
      {"\\/", 0, "\"\\\\/\""},
      {"\x01\x0b\x1f\x08\x0c\n\r", 0, "\"\\u0001\\u000B\\u001F\\b\\f\\n\\r\""},
      {"\xc3\xa9", 0, "\"\xc3\xa9\""},
      {"\xc3\xa9", KUL_PRINT_CODEPOINTS, "\"\\u00E9\""},
      {"\xf0\x9f\x98\x80", KUL_PRINT_CODEPOINTS, "\"\\uD83D\\uDE00\""},
      {"\xf0\x90\x80\x80", KUL_PRINT_CODEPOINTS, "\"\\uD800\\uDC00\""},
      {"\x7f", 0, "\"\x7f\""},
  };
  for (const Case &c : cases) {
    Doc a(true);
    ASSERT_EQ(kul_set_str(a.k, nullptr, c.in.c_str()), 0u);
    EXPECT_EQ(json(a.k, c.flags), "[" + c.out + "]") << c.in;
  }
  Doc bad(true);
  // A lead byte without its continuation is accepted by the setter. The error appears only when
  // the printer has to decode the text for the code point form.
  ASSERT_EQ(kul_set_str(bad.k, nullptr, "\xc3"), 0u);
  zvrc rc = 0;
  json(bad.k, KUL_PRINT_CODEPOINTS, &rc);
  EXPECT_EQ(rc, (zvrc)KUL_ERROR_PARSE_INVALID_UTF8);
}

TEST(Kul, GettersByKey) {
  Doc o, a(true);
  ASSERT_EQ(kul_set_f64(o.k, "d", 1.5), 0u);
  ASSERT_EQ(kul_set_i64(o.k, "i", 1), 0u);
  ASSERT_EQ(kul_set_bool(o.k, "b", true), 0u);
  ASSERT_EQ(kul_set_str(o.k, "s", "text"), 0u);
  int64_t i;
  double d;
  bool b;
  const char *s;
  // Getters by key don't convert between number types: an integer isn't read from a double, nor a
  // double from an integer. Key case is ignored, so "D" finds "d".
  EXPECT_EQ(kul_object_get_i64(o.k, "d", &i), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(kul_object_get_f64(o.k, "i", &d), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(kul_object_get_f64(o.k, "D", &d), 0u);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(kul_object_get_bool(o.k, "b", &b), 0u);
  EXPECT_TRUE(b);
  EXPECT_EQ(kul_object_get_str(o.k, "s", &s), 0u);
  EXPECT_STREQ(s, "text");
  EXPECT_EQ(kul_object_get_str(o.k, "i", &s), (zvrc)KUL_ERROR_CREATION);
  // A failed text getter sets its output to null.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(kul_object_get_i64(o.k, "missing", &i), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(kul_object_get_i64(a.k, "x", &i), (zvrc)KUL_ERROR_NOT_AN_OBJECT);
  // The type getter has no error code, so a missing key and a container that isn't an object both
  // come back as KUL_TYPE_NONE.
  EXPECT_EQ(kul_object_get_type(o.k, "missing"), KUL_TYPE_NONE);
  EXPECT_EQ(kul_object_get_type(a.k, "x"), KUL_TYPE_NONE);
  EXPECT_EQ(kul_object_get_type(o.k, "S"), KUL_TYPE_STR);

  KUL view;
  memset(&view, 0, sizeof(view));
  ASSERT_EQ(kul_object_get_kul(o.k, "d", &view), 0u);
  EXPECT_EQ(kul_type(&view), KUL_TYPE_F64);
  // Getters on a value convert where those by key refuse: 1.5 read as an integer gives 1.
  EXPECT_EQ(kul_get_i64(&view), 1);
  KUL copy = view;  // numbers are read from the value field, not through ptr
  EXPECT_EQ(kul_get_f64(&copy), 1.5);
}

TEST(Kul, ValueGettersTruncate) {
  Doc a(true);
  ASSERT_EQ(kul_set_f64(a.k, nullptr, 1.9), 0u);
  ASSERT_EQ(kul_set_f64(a.k, nullptr, -1.9), 0u);
  ASSERT_EQ(kul_set_str(a.k, nullptr, "abc"), 0u);
  KUL_ITER it;
  ASSERT_EQ(kul_iter_init(a.k, &it), 0u);
  KUL v;
  const char *key;
  int klen;
  std::vector<int64_t> ints;
  while (kul_iter_next(&it, &v, &key, &klen)) {
    EXPECT_EQ(key, nullptr);
    // Array elements have no key; klen carries the index instead. ints.size() is that index here
    // because the value is pushed only afterwards.
    EXPECT_EQ(klen, (int)ints.size());
    ints.push_back(kul_get_i64(&v));
    if (kul_type(&v) == KUL_TYPE_STR) {
      char buf[2];
      // The copy stops at the buffer size and returns the bytes copied. No terminator is written
      // when the buffer is full, so the check passes the length explicitly.
      EXPECT_EQ(kul_copy_str(&v, buf, 2), 2);
      EXPECT_EQ(std::string(buf, 2), "ab");
    }
  }
  // Conversion truncates toward zero, so -1.9 gives -1 and not -2, and text read as an integer
  // gives 0.
  EXPECT_EQ(ints, (std::vector<int64_t>{1, -1, 0}));
}

TEST(Kul, HandlesOverBuffers) {
  Doc o;
  ASSERT_EQ(kul_set_str(o.k, "k", "v"), 0u);
  void *bytes;
  int size;
  ASSERT_EQ(kul_as_buf(o.k, &bytes, &size), 0u);
  // The handle made by kul_from_buf frees its buffer, while bytes belongs to o, so a separate
  // malloc copy is needed.
  void *heap = malloc((size_t)size);
  memcpy(heap, bytes, (size_t)size);
  KUL *k = nullptr;
  EXPECT_EQ(kul_from_buf(&k, heap, 2, false), (zvrc)KUL_ERROR_INVALID_BUFFER);
  // The given size must agree with the bytes, so one less is refused too. After a refusal the
  // buffer stays with the caller, which is why heap can be tried again.
  EXPECT_EQ(kul_from_buf(&k, heap, size - 1, false), (zvrc)KUL_ERROR_INVALID_BUFFER);
  ASSERT_EQ(kul_from_buf(&k, heap, size, false), 0u);
  // A document opened over a buffer can be read but not extended.
  EXPECT_EQ(kul_set_i64(k, "x", 1), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(json(k), "{\"k\":\"v\"}");
  kul_destroy(&k);  // frees heap
  EXPECT_EQ(k, nullptr);

  KUL rec;
  ASSERT_EQ(kul_init_from_buf(&rec, bytes, size), 0u);
  EXPECT_EQ(kul_count(&rec), 1);
  // No length is passed here; the size is taken from the bytes themselves, so they must already
  // hold a complete document.
  ASSERT_EQ(kul_init_from_bytes(&rec, bytes), 0u);
  EXPECT_EQ(kul_size(&rec), size);

  // A damaged text terminator is refused before use.
  std::vector<uint8_t> bad((uint8_t *)bytes, (uint8_t *)bytes + size);
  // The document ends with the text "v", so its last byte is that text's zero terminator.
  bad[size - 1] = 'x';
  EXPECT_EQ(kul_init_from_buf(&rec, bad.data(), size), (zvrc)KUL_ERROR_INVALID_BUFFER);

  zvpool *pool = zvpool_create_empty();
  KUL *pc = nullptr;
  ASSERT_EQ(kul_clone_into_pool(o.k, &pc, pool), 0u);
  EXPECT_EQ(json(pc), "{\"k\":\"v\"}");
  EXPECT_EQ(kul_set_i64(pc, "x", 1), (zvrc)KUL_ERROR_CREATION);
  // The pool clone is released with its pool, without kul_destroy. Like a document over a buffer
  // it refuses setters.
  zvpool_destroy(pool);

  KUL *cl = nullptr;
  ASSERT_EQ(kul_clone(o.k, &cl), 0u);
  // A plain clone can be written to and shares nothing with its source: x appears in cl only.
  ASSERT_EQ(kul_set_i64(cl, "x", 1), 0u);
  EXPECT_EQ(json(cl), "{\"k\":\"v\",\"x\":1}");
  EXPECT_EQ(json(o.k), "{\"k\":\"v\"}");
  kul_destroy(&cl);
}

TEST(Kul, ObjectCopyTo) {
  Doc a, b, arr(true);
  ASSERT_EQ(kul_set_i64(a.k, "x", 1), 0u);
  ASSERT_EQ(kul_set_str(a.k, "y", "s"), 0u);
  ASSERT_EQ(kul_set_i64(b.k, "z", 0), 0u);
  ASSERT_EQ(kul_object_copy_to(a.k, b.k), 0u);
  EXPECT_EQ(json(b.k), "{\"z\":0,\"x\":1,\"y\":\"s\"}");
  // Copying again meets x, which b already has, and duplicates are refused here as they are by the
  // setters.
  EXPECT_EQ(kul_object_copy_to(a.k, b.k), (zvrc)KUL_ERROR_CREATION);
  EXPECT_EQ(kul_object_copy_to(a.k, arr.k), (zvrc)KUL_ERROR_NOT_AN_OBJECT);
}

TEST(Kul, NestedValueViewsAndDepth) {
  Doc o, src;
  ASSERT_EQ(kul_set_str(src.k, "s", "t"), 0u);
  ASSERT_EQ(kul_set_i64(src.k, "n", 5), 0u);
  KUL v;
  memset(&v, 0, sizeof(v));
  ASSERT_EQ(kul_object_get_kul(src.k, "s", &v), 0u);
  // A view of a single value can be nested as well as a whole document, for text and for numbers.
  ASSERT_EQ(kul_set_nested(o.k, "copy_s", &v), 0u);
  ASSERT_EQ(kul_object_get_kul(src.k, "n", &v), 0u);
  ASSERT_EQ(kul_set_nested(o.k, "copy_n", &v), 0u);
  EXPECT_EQ(json(o.k), "{\"copy_s\":\"t\",\"copy_n\":5}");

  // 999 levels are the most a document holds: nesting a 999-deep array fails.
  KUL *deep = nullptr;
  ASSERT_EQ(kul_create_array(&deep), 0u);
  // One array exists before the loop and 998 rounds each wrap another around it, which makes 999
  // levels. Putting that into top would need 1000.
  for (int i = 1; i < 999; i++) {
    KUL *outer = nullptr;
    ASSERT_EQ(kul_create_array(&outer), 0u);
    ASSERT_EQ(kul_set_nested(outer, nullptr, deep), 0u) << i;
    // The inner array is destroyed right after nesting, which works because outer holds its own
    // copy of the content.
    kul_destroy(&deep);
    deep = outer;
  }
  Doc top(true);
  EXPECT_EQ(kul_set_nested(top.k, nullptr, deep), (zvrc)KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED);
  kul_destroy(&deep);
}

TEST(Kul, FileAndCountPrinters) {
  Doc o;
  ASSERT_EQ(kul_set_str(o.k, "k", "v\tw"), 0u);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(kul_as_json(o.k, kul_fstream_printer, f, KUL_PRINT_PRETTY), 0u);
  // With no data the printer writes the fill character count times, here 300 spaces, which the
  // file position below must include.
  ASSERT_EQ(kul_fstream_printer(nullptr, 0, ' ', 300, f), 0u);
  long n = ftell(f);
  EXPECT_EQ(n, (long)json(o.k, KUL_PRINT_PRETTY).size() + 300);
  rewind(f);
  char buf[64] = {};
  // One byte is left unread so that the zeroed buffer stays terminated for the std::string below.
  ASSERT_GT(fread(buf, 1, sizeof(buf) - 1, f), 0u);
  EXPECT_EQ(std::string(buf).substr(0, 14), "{\n \"k\": \"v\\tw\"");
  fclose(f);
  EXPECT_EQ(kul_fstream_printer("x", 1, 0, 1, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(kul_as_json(nullptr, kul_count_printer, nullptr, 0), (zvrc)ZV_ERROR_INVALID_ARGS);
  int32_t cnt = 0;
  // A length of -1 means the text is measured up to its terminator, and the count repeats it: 3
  // times "abc" is 9, and 4 fill characters bring the total to 13.
  EXPECT_EQ(kul_count_printer("abc", -1, 0, 3, &cnt), 0u);
  EXPECT_EQ(kul_count_printer(nullptr, 0, 'x', 4, &cnt), 0u);
  EXPECT_EQ(cnt, 13);
}

TEST(Kul, Comparison) {
  Doc a(true);
  ASSERT_EQ(kul_set_f64(a.k, nullptr, 1.0), 0u);
  ASSERT_EQ(kul_set_i64(a.k, nullptr, 1), 0u);
  ASSERT_EQ(kul_set_i64(a.k, nullptr, 5), 0u);
  ASSERT_EQ(kul_set_new_array(a.k, nullptr), 0u);
  ASSERT_EQ(kul_set_new_array(a.k, nullptr), 0u);
  ASSERT_EQ(kul_set_str(a.k, nullptr, "b"), 0u);
  ASSERT_EQ(kul_set_str(a.k, nullptr, "a"), 0u);
  KUL_ITER it;
  ASSERT_EQ(kul_iter_init(a.k, &it), 0u);
  KUL v[7];
  // The views follow insertion order: v[0] is the double 1.0, v[1] and v[2] the integers 1 and 5,
  // v[3] and v[4] empty arrays, v[5] "b" and v[6] "a". They read from a, so it must not change
  // while they are in use.
  for (KUL &x : v) ASSERT_TRUE(kul_iter_next(&it, &x, nullptr, nullptr));
  EXPECT_FALSE(kul_values_equal(&v[0], &v[1]));
  // Type is ordered before value: the double 1.0 sorts above the integer 5.
  EXPECT_GT(kul_compare_values(&v[0], &v[2]), 0);
  // Two arrays never count as equal here, even when both are empty, yet ordering them gives 0. A
  // zero from kul_compare_values is therefore no proof of equality.
  EXPECT_FALSE(kul_values_equal(&v[3], &v[4]));
  EXPECT_EQ(kul_compare_values(&v[3], &v[4]), 0);
  EXPECT_GT(kul_compare_values(&v[5], &v[6]), 0);
  EXPECT_TRUE(kul_values_equal(&v[1], &v[1]));
  // A null handle is accepted and sorts below a real value.
  EXPECT_LT(kul_compare_values(nullptr, &v[1]), 0);
}

}  // namespace
