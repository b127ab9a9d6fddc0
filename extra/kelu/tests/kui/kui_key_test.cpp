// Index keys: the key table by index type and value type, order of integer keys (negative
// values included), long keys, the three value forms agreeing, and the unique-id encoding.
#include "kui_key.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The value under test is the single element of a JSON array, so the tree side reads n->child and
// the stored side reads list position 1. The key is copied into a std::string before the dispose
// calls, and the document and pool outlive both keys.
std::string key_of(uint8_t mode, const char *json) {
  zvpool *pool = zvpool_create(0);
  KUL_NODE *n = nullptr;
  EXPECT_EQ(kul_node_from_json(json, &n, pool), 0u) << json;
  KUI_KEY k;
  EXPECT_EQ(kui_key_of_node(mode, n->child, &k), 0u);
  std::string s((const char *)k.data, k.size);
  // A stored document's value gives the same key as the tree node.
  KUL *doc = nullptr;
  EXPECT_EQ(kul_from_json(&doc, json), 0u);
  binn v;
  EXPECT_TRUE(binn_list_find(binn_serialized_ptr(&doc->item), 1, &v));
  KUI_KEY k2;
  EXPECT_EQ(kui_key_of_binn(mode, &v, &k2), 0u);
  EXPECT_EQ(std::string((const char *)k2.data, k2.size), s) << json;
  kui_key_dispose(&k);
  kui_key_dispose(&k2);
  kul_destroy(&doc);
  zvpool_destroy(pool);
  return s;
}

// Builds the expected integer key: flipping the top bit puts negatives below non-negatives, and
// the highest byte comes first so that a bytewise compare follows numeric order. -5 gives 7F, six
// FF bytes, then FB.
std::string be(int64_t v) {
  uint64_t u = (uint64_t)v ^ (1ull << 63);
  std::string s(8, 0);
  for (int i = 7; i >= 0; i--, u >>= 8) s[(size_t)i] = (char)(u & 0xFF);
  return s;
}

TEST(KuiKey, TableByIndexAndValueType) {
  // Under a text index a boolean's key includes its trailing NUL, hence lengths 5 and 6, which
  // keeps [true] apart from ["true"]. "1.50" is normalized to 1.5 only under F64; I64 cuts toward
  // zero, so -2.9 gives -2.
  struct {
    uint8_t mode;
    const char *json;
    std::string key;
  } cases[] = {
      {KELU_IDX_STR, "[true]", std::string("true", 5)},
      {KELU_IDX_STR, "[false]", std::string("false", 6)},
      {KELU_IDX_STR, "[\"true\"]", "true"},
      {KELU_IDX_STR, "[-42]", "-42"},
      {KELU_IDX_STR, "[1.5]", "1.5"},
      {KELU_IDX_STR, "[\"1.50\"]", "1.50"},
      {KELU_IDX_STR, "[null]", ""},
      {KELU_IDX_STR, "[{}]", ""},
      {KELU_IDX_STR, "[[1]]", ""},
      {KELU_IDX_I64, "[true]", be(1)},
      {KELU_IDX_I64, "[-5]", be(-5)},
      {KELU_IDX_I64, "[2.9]", be(2)},
      {KELU_IDX_I64, "[-2.9]", be(-2)},
      {KELU_IDX_I64, "[\"17x\"]", be(17)},
      {KELU_IDX_F64 | KELU_IDX_UNIQUE, "[1.5]", "1.5"},
      {KELU_IDX_F64, "[\"1.50\"]", "1.5"},
      {KELU_IDX_F64, "[2.0]", "2"},
      {KELU_IDX_F64, "[0.0]", "0"},
      {KELU_IDX_F64, "[-0.0]", "0"},
      {KELU_IDX_F64, "[-0.25]", "-0.25"},
      {KELU_IDX_F64, "[7]", "7"},
      {KELU_IDX_F64, "[false]", "0"},
      {0, "[1]", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(key_of(c.mode, c.json), c.key) << (int)c.mode << " " << c.json;
}

TEST(KuiKey, IntegerKeysSortAsTheirValues) {
  const int64_t values[] = {INT64_MIN, -1000, -1, 0, 1, 255, 256, INT64_MAX};
  std::string prev;
  for (int64_t v : values) {
    QUL_VALUE q{};
    q.type = QUL_VALUE_I64;
    q.v.i64 = v;
    KUI_KEY k;
    ASSERT_EQ(kui_key_of_value(KELU_IDX_I64, &q, &k), 0u);
    std::string s((const char *)k.data, k.size);
    EXPECT_LT(prev, s) << v;
    QUL_VALUE back;
    EXPECT_TRUE(kui_key_value(KELU_IDX_I64, k.data, k.size, &back));
    EXPECT_EQ(back.v.i64, v);
    prev = s;
  }
}

TEST(KuiKey, LongKeysAreKeptWhole) {
  QUL_VALUE q{};
  q.type = QUL_VALUE_F64;
  q.v.f64 = 1e300;
  KUI_KEY k;
  ASSERT_EQ(kui_key_of_value(KELU_IDX_F64, &q, &k), 0u);
  // The number is written without an exponent: a leading 1 and 300 more digits.
  EXPECT_EQ(k.size, 301u);
  EXPECT_EQ(k.data[0], '1');
  kui_key_dispose(&k);
  std::string a(100, 'x'), b = a + "y";
  q.type = QUL_VALUE_STR;
  q.v.str = a.c_str();
  KUI_KEY ka, kb;
  ASSERT_EQ(kui_key_of_value(KELU_IDX_STR, &q, &ka), 0u);
  q.v.str = b.c_str();
  ASSERT_EQ(kui_key_of_value(KELU_IDX_STR, &q, &kb), 0u);
  EXPECT_EQ(ka.size, 100u);
  EXPECT_EQ(kb.size, 101u);
  kui_key_dispose(&ka);
  kui_key_dispose(&kb);
}

TEST(KuiKey, UniqueIdEncoding) {
  // Bytes before the last have the high bit set and hold seven inverted bits, lowest group first.
  // 300 is 2 * 128 + 44: 44 inverted is 0x53, with the high bit 0xD3, then 02.
  struct {
    uint64_t id;
    std::string bytes;
  } cases[] = {{0, std::string(1, '\0')},
               {127, "\x7F"},
               {128, "\xFF\x01"},
               {300, "\xD3\x02"},
               {UINT64_MAX, std::string(9, '\x80') + "\x01"}};
  for (const auto &c : cases) {
    uint8_t buf[10];
    int n = kui_uid_encode(c.id, buf);
    EXPECT_EQ(std::string((const char *)buf, (size_t)n), c.bytes) << c.id;
    // Starts at 1 so that a decoder leaving it untouched fails for id 0.
    uint64_t back = 1;
    EXPECT_TRUE(kui_uid_decode(buf, (size_t)n, &back));
    EXPECT_EQ(back, c.id);
  }
  const uint8_t unterminated[] = {0xFF, 0xFF};
  uint64_t v;
  EXPECT_FALSE(kui_uid_decode(unterminated, 2, &v));
}

}  // namespace
