// binn encoding: exact bytes of the writer, header sizes at the field-width edges, key rules
// (the scanning setter and the key set alike), the bounded reader over damaged and truncated
// bytes, typed reads and conversions.
#include "binn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "binn_int.h"

namespace {

// The bytes are copied out, so a result stays valid after the item is changed or freed; the before
// and after comparisons below rely on that.
std::vector<uint8_t> bytes_of(binn *item) {
  const uint8_t *p = (const uint8_t *)binn_serialized_ptr(item);
  return std::vector<uint8_t>(p, p + binn_serialized_size(item));
}

// The destructor frees the container, so a failing ASSERT, which returns from the test at once,
// does not leak it.
struct Obj {
  binn *b = binn_object_new();
  ~Obj() { binn_item_free(b); }
};
struct List {
  binn *b = binn_list_new();
  ~List() { binn_item_free(b); }
};

TEST(Binn, EmptyContainers) {
  Obj o;
  List l;
  // An empty container is three bytes: type, total size (which counts the header itself) and item
  // count.
  EXPECT_EQ(bytes_of(o.b), (std::vector<uint8_t>{0xE2, 0x03, 0x00}));
  EXPECT_EQ(bytes_of(l.b), (std::vector<uint8_t>{0xE0, 0x03, 0x00}));
}

TEST(Binn, ExampleBytes) {
  Obj o;
  int64_t one = 1;
  ASSERT_TRUE(binn_object_set_value(o.b, "a", BINN_INT64, &one, 0));
  // The size is 7: three header bytes, then key length, 'a', the type byte 0x20 and the value. The
  // 64-bit 1 was narrowed to one byte on writing.
  EXPECT_EQ(bytes_of(o.b), (std::vector<uint8_t>{0xE2, 0x07, 0x01, 0x01, 0x61, 0x20, 0x01}));

  List l;
  int t = 1;
  double d = 2.5;
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_BOOL, &t, 0));
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_STRING, "x", 0));
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_DOUBLE, &d, 0));
  // A boolean is its type byte alone, the text takes 4 bytes with its NUL, and the double takes 9
  // with its highest byte first. With the 3-byte header that is 17, or 0x11.
  EXPECT_EQ(bytes_of(l.b), (std::vector<uint8_t>{0xE0, 0x11, 0x03, 0x01, 0xA0, 0x01, 0x78, 0x00, 0x82, 0x40,
                                                 0x04, 0, 0, 0, 0, 0, 0}));
}

TEST(Binn, SizeFieldWidthEdges) {
  // 124 bytes of items: 127 bytes total, one-byte size; 125: four-byte size, 131 total.
  for (int items : {124, 125}) {
    List l;
    // The text item costs its length plus 3, so lengths 121 and 122 give exactly 124 and 125 bytes
    // of items.
    std::string s((size_t)items - 3, 'x');  // A0 len(1) bytes NUL
    ASSERT_TRUE(binn_list_add_value(l.b, BINN_STRING, s.c_str(), 0));
    std::vector<uint8_t> b = bytes_of(l.b);
    if (items == 124) {
      EXPECT_EQ(b.size(), 127u);
      EXPECT_EQ(b[1], 127);
    } else {
      // With 125 bytes of items the total would be 128, too large for a one-byte field whose high
      // bit marks the wide form. The size field grows by 3 bytes and counts them too: 128 + 3 =
      // 131.
      EXPECT_EQ(b.size(), 131u);
      EXPECT_EQ(b[1], 0x80);
      EXPECT_EQ(b[4], 131);
    }
    int type = 0, count = 0, size = (int)b.size();
    EXPECT_TRUE(binn_validate(b.data(), &type, &count, &size));
  }
}

TEST(Binn, CountFieldOf128Items) {
  List l;
  // A null is one byte, so 128 of them push both the count and the total size into four-byte
  // fields.
  for (int i = 0; i < 128; i++) ASSERT_TRUE(binn_list_add_value(l.b, BINN_NULL, nullptr, 0));
  std::vector<uint8_t> b = bytes_of(l.b);
  int hl = 0, type = 0, count = 0, size = (int)b.size();
  ASSERT_TRUE(binn_read_header(b.data(), &type, &count, &size, &hl));
  EXPECT_EQ(count, 128);
  // One type byte plus two four-byte fields. The count field therefore starts at offset 5, and 128
  // is stored there highest byte first with the top bit set as the width mark.
  EXPECT_EQ(hl, 9);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 5, b.begin() + 9)), (std::vector<uint8_t>{0x80, 0, 0, 0x80}));
}

TEST(Binn, ObjectKeyRules) {
  Obj o;
  int64_t v = 1;
  ASSERT_TRUE(binn_object_set_value(o.b, "name", BINN_INT64, &v, 0));
  EXPECT_FALSE(binn_object_set_value(o.b, "name", BINN_INT64, &v, 0));
  // Keys are compared without regard to ASCII case, for duplicates as well as for lookups, and
  // over their full length: "names" is a new key and "nam" finds nothing.
  EXPECT_FALSE(binn_object_set_value(o.b, "NaMe", BINN_INT64, &v, 0));
  EXPECT_TRUE(binn_object_set_value(o.b, "names", BINN_INT64, &v, 0));
  std::string k255(255, 'k'), k256(256, 'q');
  EXPECT_TRUE(binn_object_set_value(o.b, k255.c_str(), BINN_INT64, &v, 0));
  EXPECT_FALSE(binn_object_set_value(o.b, k256.c_str(), BINN_INT64, &v, 0));
  // Only name, names and the 255-byte key were accepted; the refused calls must not have raised
  // the count.
  EXPECT_EQ(binn_count(o.b), 3);
  binn out;
  ASSERT_TRUE(binn_object_find(o.b, "NAME", &out));
  EXPECT_EQ(out.value.vuint8, 1);
  EXPECT_FALSE(binn_object_find(o.b, "nam", &out));
}

// The key set refuses exactly the keys the scan refuses (ASCII letters folded, nothing else)
// and writes the same bytes, also over members it did not add itself.
TEST(Binn, KeySetRefusesWhatTheScanRefuses) {
  struct Step {
    std::string key;
    bool ok;
  };
  const std::string a255(255, 'a'), A255(255, 'A'), a256(256, 'a');
  // Pairs such as [ and {, @ and `, and the two UTF-8 sequences differ only in bit 0x20, the bit
  // that separates ASCII cases. Folding by that bit alone would wrongly refuse the second of each
  // pair. The empty key is allowed, but only once.
  const std::vector<Step> steps = {
      {"a", true},  {"A", false},  {"ab", true},       {"aB", false},      {"b", true},  {"[", true},   {"{", true},
      {"@", true},  {"`", true},   {"\xc3\xa9", true}, {"\xc3\x89", true}, {"", true},   {"", false},   {"a ", true},
      {a255, true}, {A255, false}, {a256, false},      {"Ab", false},      {"zZ", true}, {"ZZ", false},
  };
  // Every key through the set; the first five by the scan; every third by the scan.
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Obj scanned, keyed;
    binn_keyset keys{};
    for (size_t i = 0; i < steps.size(); i++) {
      const std::string &k = steps[i].key;
      // The value is the step number, so if the two objects accepted different steps their final
      // bytes would differ.
      int64_t v = (int64_t)i;
      SCOPED_TRACE(i);
      EXPECT_EQ(binn_object_set_value_len(scanned.b, k.c_str(), (int)k.size(), BINN_INT64, &v, 0), steps[i].ok);
      // Mixing the two setters makes the set meet members it did not add. In mode 1 "ab" goes in
      // by the scan at step 2, and the set must still refuse "Ab" at step 17. In mode 2 the scan
      // must refuse A255 at step 15 after the set added a255.
      bool scan = mode == 1 ? i < 5 : mode == 2 ? i % 3 == 0 : false;
      bool ok = scan ? binn_object_set_value_len(keyed.b, k.c_str(), (int)k.size(), BINN_INT64, &v, 0)
                     : binn_object_set_value_keyed(keyed.b, &keys, k.c_str(), (int)k.size(), BINN_INT64, &v, 0);
      EXPECT_EQ(ok, steps[i].ok);
    }
    EXPECT_EQ(bytes_of(keyed.b), bytes_of(scanned.b));
    binn_keyset_free(&keys);
  }
}

TEST(Binn, FailedSetLeavesObjectUnchanged) {
  Obj o;
  int64_t v = 7;
  ASSERT_TRUE(binn_object_set_value(o.b, "a", BINN_INT64, &v, 0));
  std::vector<uint8_t> before = bytes_of(o.b);
  // The key is new and valid, so the refusal comes from the value alone. Neither the key bytes nor
  // a higher count may remain behind.
  EXPECT_FALSE(binn_object_set_value(o.b, "b", BINN_INT64, nullptr, 0));  // no value
  EXPECT_FALSE(binn_object_set_value(o.b, "b", BINN_STRING, "x", -1));
  EXPECT_EQ(bytes_of(o.b), before);
}

TEST(Binn, IntegerWidths) {
  // The narrowest type that fits is stored: non-negative values use unsigned types up to
  // 4294967295, and the next value stays BINN_INT64. Negative values step to a wider type just
  // below each signed minimum, for example -128 to -129.
  struct Case {
    int64_t v;
    int stored;
  } cases[] = {{255, BINN_UINT8},        {256, BINN_UINT16}, {-128, BINN_INT8},
               {-129, BINN_INT16},       {65536, BINN_UINT32}, {4294967295LL, BINN_UINT32},
               {4294967296LL, BINN_INT64}, {-2147483649LL, BINN_INT64}, {-32769, BINN_INT32}};
  for (const Case &c : cases) {
    List l;
    ASSERT_TRUE(binn_list_add_value(l.b, BINN_INT64, &c.v, 0));
    // These lists are short enough for a three-byte header, so index 3 is the first item's type
    // byte.
    std::vector<uint8_t> b = bytes_of(l.b);
    EXPECT_EQ(b[3], c.stored) << c.v;
    binn out;
    ASSERT_TRUE(binn_list_find(l.b, 1, &out));
    int64_t back = 0;
    // A 64-bit read accepts whichever narrower width was stored and widens it with its sign.
    ASSERT_TRUE(binn_list_get_value(l.b, 1, BINN_INT64, &back, nullptr));
    EXPECT_EQ(back, c.v);
  }
  // A non-negative value of a signed type takes an unsigned type.
  List l;
  int32_t v = 70000;
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_INT32, &v, 0));
  EXPECT_EQ(bytes_of(l.b)[3], BINN_UINT32);
}

TEST(Binn, DoubleAndTextLengthField) {
  List l;
  double d = 2.5;
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_DOUBLE, &d, 0));
  std::string s127(127, 'a'), s128(128, 'b');
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_STRING, s127.c_str(), 0));
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_STRING, s128.c_str(), 0));
  std::vector<uint8_t> b = bytes_of(l.b);
  int hl = 0, type, count, size = (int)b.size();
  // The header length is read rather than assumed, because the items exceed 127 bytes and the size
  // field is a wide one.
  ASSERT_TRUE(binn_read_header(b.data(), &type, &count, &size, &hl));
  const uint8_t *p = b.data() + hl;
  EXPECT_EQ((std::vector<uint8_t>(p, p + 9)), (std::vector<uint8_t>{0x82, 0x40, 0x04, 0, 0, 0, 0, 0, 0}));
  p += 9;
  EXPECT_EQ(p[0], 0xA0);
  EXPECT_EQ(p[1], 127);
  // Skips the first text item: type byte, one-byte length, 127 characters and the NUL.
  p += 2 + 127 + 1;
  // Length 128 no longer fits in seven bits, so it is written as four bytes with the top bit set.
  // The length excludes the NUL, which is still stored.
  EXPECT_EQ((std::vector<uint8_t>(p, p + 5)), (std::vector<uint8_t>{0xA0, 0x80, 0, 0, 0x80}));
  binn out;
  ASSERT_TRUE(binn_list_find(l.b, 3, &out));
  EXPECT_EQ(out.size, 128);
  EXPECT_EQ(std::string((const char *)out.ptr), s128);
}

TEST(Binn, ReadBoolAndListPositions) {
  List l;
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_TRUE, nullptr, 0));
  binn out;
  // List positions start at 1; 0 and one past the end are refused rather than wrapped or clamped.
  EXPECT_FALSE(binn_list_find(l.b, 0, &out));
  EXPECT_FALSE(binn_list_find(l.b, 2, &out));
  ASSERT_TRUE(binn_list_find(l.b, 1, &out));
  // BINN_TRUE is only the stored form. A reader gets BINN_BOOL and finds the truth value in vbool.
  EXPECT_EQ(out.type, BINN_BOOL);
  EXPECT_EQ(out.value.vbool, 1);
}

TEST(Binn, ReadHeaderLimits) {
  // size passes in how many bytes may be read. The three refused headers are a total below the
  // 3-byte minimum, a wide size field cut off after its first byte, and a type byte that differs
  // from an object's by bit 0x10.
  const uint8_t small[] = {0xE2, 0x02, 0x00};
  int size = 3;
  EXPECT_FALSE(binn_read_header(small, nullptr, nullptr, &size, nullptr));
  const uint8_t wide[] = {0xE2, 0x85};
  size = 2;
  EXPECT_FALSE(binn_read_header(wide, nullptr, nullptr, &size, nullptr));
  const uint8_t more[] = {0xF2, 0x03, 0x00};
  size = 3;
  EXPECT_FALSE(binn_read_header(more, nullptr, nullptr, &size, nullptr));
}

TEST(Binn, NestedAndIteration) {
  Obj inner;
  ASSERT_TRUE(binn_object_set_value(inner.b, "s", BINN_STRING, "hi", 0));
  Obj o;
  ASSERT_TRUE(binn_object_set_value(o.b, "in", BINN_OBJECT, binn_serialized_ptr(inner.b),
                                    binn_serialized_size(inner.b)));
  int32_t id = -3;
  binn *m = binn_map_new();
  ASSERT_TRUE(binn_map_put_value(m, 5, BINN_INT32, &id, 0));
  EXPECT_FALSE(binn_map_put_value(m, 5, BINN_INT32, &id, 0));
  // The object takes over the map here: its contents become the member and the test must not free
  // m afterwards.
  ASSERT_TRUE(binn_object_set_item_release(o.b, "m", m));

  binn_iter it;
  ASSERT_TRUE(binn_iter_init(&it, o.b, BINN_OBJECT));
  // 256 bytes hold the longest allowed key, 255, and its NUL.
  char key[256];
  binn v;
  ASSERT_TRUE(binn_object_next_copy(&it, key, &v));
  EXPECT_STREQ(key, "in");
  EXPECT_EQ(v.type, BINN_OBJECT);
  // v.ptr points at the nested container's own serialized bytes, which the getters accept directly
  // in place of an item.
  EXPECT_STREQ(binn_object_get_as_str(v.ptr, "S"), "hi");
  ASSERT_TRUE(binn_object_next_copy(&it, key, &v));
  EXPECT_STREQ(key, "m");
  EXPECT_EQ(binn_map_get_as_int32(v.ptr, 5), -3);
  EXPECT_FALSE(binn_object_next_copy(&it, key, &v));
  // An iterator starts only when the expected type matches the container's actual type.
  EXPECT_FALSE(binn_iter_init(&it, o.b, BINN_LIST));
}

TEST(Binn, CopyAndRelease) {
  Obj o;
  ASSERT_TRUE(binn_object_set_value(o.b, "k", BINN_STRING, "v", 0));
  binn *c = binn_item_copy(o.b);
  ASSERT_NE(c, nullptr);
  // The copy reserves room for the largest header in place of the 3 bytes used now, so the header
  // can widen later without moving the items.
  EXPECT_EQ(c->alloc_size, binn_serialized_size(o.b) - 3 + BINN_MAX_HEADER);
  EXPECT_EQ(bytes_of(c), bytes_of(o.b));
  // Size and bytes are taken before the release, because that call gives up the item and leaves
  // only the buffer, which the caller must pass to free().
  int sz = binn_serialized_size(c);
  std::vector<uint8_t> want = bytes_of(c);
  void *buf = binn_release(c);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *)buf, (uint8_t *)buf + sz), want);
  free(buf);
}

TEST(Binn, GrowsPastDefaultBuffer) {
  List l;
  for (int64_t i = 0; i < 5000; i++) ASSERT_TRUE(binn_list_add_value(l.b, BINN_INT64, &i, 0));
  EXPECT_EQ(binn_count(l.b), 5000);
  // Position 5000 holds 4999, since positions start at 1 and the values at 0.
  EXPECT_EQ(binn_list_get_as_int64(l.b, 5000), 4999);
  uint8_t fixed[16];
  binn pre;
  memset(&pre, 0, sizeof(pre));
  ASSERT_TRUE(binn_item_init(&pre, BINN_LIST, sizeof(fixed), fixed));
  int64_t one = 1;
  ASSERT_TRUE(binn_list_add_value(&pre, BINN_INT64, &one, 0));
  // A buffer supplied by the caller does not grow. The text needs 24 characters plus 3 bytes, more
  // than the 16 available, so the add fails.
  EXPECT_FALSE(binn_list_add_value(&pre, BINN_STRING, "too long for this buffer", 0));
  binn_item_free(&pre);
  // Two bytes cannot hold even an empty container's header.
  EXPECT_FALSE(binn_item_init(&pre, BINN_LIST, 2, fixed));
}

TEST(Binn, PairsPointerReadersAndValueItems) {
  Obj o;
  int64_t v = 5;
  ASSERT_TRUE(binn_object_set_value(o.b, "first", BINN_INT64, &v, 0));
  ASSERT_TRUE(binn_object_set_value(o.b, "second", BINN_STRING, "two", 0));
  char key[256];
  binn out;
  ASSERT_TRUE(binn_object_pair(o.b, 2, key, &out));
  EXPECT_STREQ(key, "second");
  EXPECT_FALSE(binn_object_pair(o.b, 3, key, &out));
  int type = 0, size = 0;
  // Returns a pointer to the stored value and reports its stored type. The 64-bit 5 was narrowed,
  // so it must be read as one byte, not eight.
  void *p = binn_object_read(o.b, "FIRST", &type, &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(type, BINN_UINT8);
  EXPECT_EQ(*(uint8_t *)p, 5);
  binn *item = binn_object_value_new(o.b, "second");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ((const char *)item->ptr, "two");
  binn_item_free(item);
  EXPECT_EQ(binn_object_value_new(o.b, "third"), nullptr);

  binn *m = binn_map_new();
  ASSERT_TRUE(binn_map_put_value(m, -7, BINN_STRING, "neg", 0));
  int id = 0;
  ASSERT_TRUE(binn_map_pair(m, 1, &id, &out));
  EXPECT_EQ(id, -7);
  binn_iter it;
  ASSERT_TRUE(binn_iter_init(&it, m, BINN_MAP));
  ASSERT_TRUE(binn_map_next_member(&it, &id, &out));
  EXPECT_STREQ((const char *)out.ptr, "neg");
  binn_item_free(m);

  // Copied (owned) and referenced value items.
  char text[] = "abc";
  binn *copy = binn_value_new(BINN_STRING, text, 0, BINN_TRANSIENT);
  binn *ref = binn_value_new(BINN_STRING, text, 3, nullptr);
  // Changing the source after both items exist tells them apart: the BINN_TRANSIENT item has its
  // own copy, while the other points at text, which must outlive it.
  text[0] = 'X';
  EXPECT_STREQ((const char *)copy->ptr, "abc");
  EXPECT_STREQ((const char *)ref->ptr, "Xbc");
  binn_item_free(copy);
  binn_item_free(ref);
  binn blob;
  memset(&blob, 0, sizeof(blob));
  ASSERT_TRUE(binn_value_set_blob(&blob, "\x01\x02", 2, BINN_TRANSIENT));
  EXPECT_EQ(blob.size, 2);
  binn_item_free(&blob);
  // The view shares the object's bytes, so freeing it releases only the view and o still frees the
  // buffer.
  binn *view = binn_view_new(binn_serialized_ptr(o.b));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(binn_count(view), 2);
  binn_item_free(view);
}

// A sample holding every written type, nested containers included.
std::vector<uint8_t> sample() {
  Obj o;
  // These values cover the integer widths in turn: 0 is stored as uint8, -5 as int8, 300 as
  // uint16, -300 as int16, 70000 as uint32, -70000 as int32 and 2^40 as int64.
  int64_t vals[] = {0, -5, 300, -300, 70000, -70000, 1LL << 40};
  List l;
  for (int64_t v : vals) EXPECT_TRUE(binn_list_add_value(l.b, BINN_INT64, &v, 0));
  double d = -1.25;
  EXPECT_TRUE(binn_list_add_value(l.b, BINN_DOUBLE, &d, 0));
  EXPECT_TRUE(binn_object_set_value(o.b, "list", BINN_LIST, binn_serialized_ptr(l.b), binn_serialized_size(l.b)));
  EXPECT_TRUE(binn_object_set_value(o.b, "t", BINN_STRING, "text", 0));
  EXPECT_TRUE(binn_object_set_value(o.b, "n", BINN_NULL, nullptr, 0));
  EXPECT_TRUE(binn_object_set_value(o.b, "b", BINN_BLOB, "\x01\x02", 2));
  return bytes_of(o.b);
}

TEST(Binn, EveryTruncationIsRefused) {
  std::vector<uint8_t> full = sample();
  int t = 0, c = 0, sz = (int)full.size();
  ASSERT_TRUE(binn_validate(full.data(), &t, &c, &sz));
  for (size_t n = 1; n < full.size(); n++) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + (long)n);
    // The available length is passed in, so the total size in the header, still that of the full
    // sample, exceeds what is there.
    int size = (int)n;
    EXPECT_FALSE(binn_validate(cut.data(), nullptr, nullptr, &size)) << n;
  }
}

TEST(Binn, DamagedBytesNeverReadOutside) {
  std::vector<uint8_t> full = sample();
  // Flip every byte to a few values; validation and lookups must stay inside the buffer
  // (ASan catches an overrun) and a validated buffer must be readable without fault.
  for (size_t i = 0; i < full.size(); i++) {
    for (uint8_t x : {0x00, 0x7F, 0x80, 0xA0, 0xE0, 0xFF}) {
      std::vector<uint8_t> d = full;
      d[i] = x;
      // A heap block of exactly the data's size puts the first byte past the end outside the
      // allocation, where ASan can report it.
      uint8_t *heap = (uint8_t *)malloc(d.size());
      memcpy(heap, d.data(), d.size());
      int size = (int)d.size();
      binn view;
      // The view is built only after validation succeeds. Results of the lookup and the iteration
      // are ignored, since damaged data may still be valid with different contents.
      if (binn_validate(heap, nullptr, nullptr, &size) && binn_item_view(heap, &view)) {
        binn v;
        (void)binn_object_find(&view, "list", &v);
        binn_iter it;
        if (binn_iter_init(&it, &view, BINN_OBJECT)) {
          char key[256];
          while (binn_object_next_copy(&it, key, &v)) {
          }
        }
      }
      free(heap);
    }
  }
}

TEST(Binn, TextWithoutNulIsInvalid) {
  // The declared size matches the array, and only the NUL after 'x' is missing. The second array
  // adds it and raises the size to 7; the third announces two items but holds one.
  const uint8_t b[] = {0xE0, 0x06, 0x01, 0xA0, 0x01, 'x'};
  int size = sizeof(b);
  EXPECT_FALSE(binn_validate(b, nullptr, nullptr, &size));
  const uint8_t ok[] = {0xE0, 0x07, 0x01, 0xA0, 0x01, 'x', 0};
  size = sizeof(ok);
  EXPECT_TRUE(binn_validate(ok, nullptr, nullptr, &size));
  const uint8_t badcount[] = {0xE0, 0x07, 0x02, 0xA0, 0x01, 'x', 0};
  size = sizeof(badcount);
  EXPECT_FALSE(binn_validate(badcount, nullptr, nullptr, &size));
}

TEST(Binn, NestingLimit) {
  // 999 nested lists are valid; 1000 are not.
  for (int depth : {999, 1000}) {
    binn *cur = binn_list_new();
    // Each pass wraps the current list once, so after pass i the depth is i + 1. Depth 999 ends at
    // i = 998, and the refused add at i = 999 would have made the 1000th level.
    for (int i = 1; i < depth; i++) {
      binn *outer = binn_list_new();
      bool ok = binn_list_add_value(outer, BINN_LIST, binn_serialized_ptr(cur), binn_serialized_size(cur));
      // The add copied the serialized bytes, so the inner list can go at once. cur then moves to
      // outer even when the add failed, which leaves exactly one list for the free after the loop.
      binn_item_free(cur);
      cur = outer;
      if (!ok) {
        EXPECT_EQ(depth, 1000);
        EXPECT_EQ(i, 999);
        break;
      }
    }
    if (depth == 999) {
      int size = binn_serialized_size(cur);
      EXPECT_TRUE(binn_validate(binn_serialized_ptr(cur), nullptr, nullptr, &size));
    }
    binn_item_free(cur);
  }
}

TEST(BinnTyped, FamiliesAndWidths) {
  Obj o;
  int t = 1;
  int64_t big = 70000, neg = -5, two = 200, one = 1;
  float f = 0.5f;
  ASSERT_TRUE(binn_object_set_value(o.b, "t", BINN_BOOL, &t, 0));
  ASSERT_TRUE(binn_object_set_value(o.b, "big", BINN_INT64, &big, 0));
  ASSERT_TRUE(binn_object_set_value(o.b, "neg", BINN_INT64, &neg, 0));
  ASSERT_TRUE(binn_object_set_value(o.b, "two", BINN_INT64, &two, 0));
  ASSERT_TRUE(binn_object_set_value(o.b, "one", BINN_INT64, &one, 0));
  ASSERT_TRUE(binn_object_set_value(o.b, "f", BINN_FLOAT, &f, 0));
  int64_t i64 = 9;
  // Typed reads do not cross families: a boolean is not an integer, and an integer is not a
  // double.
  EXPECT_FALSE(binn_object_get_value(o.b, "t", BINN_INT64, &i64, nullptr));
  EXPECT_EQ(i64, 0);  // cleared first
  int b = 0;
  EXPECT_TRUE(binn_object_get_value(o.b, "t", BINN_BOOL, &b, nullptr));
  EXPECT_EQ(b, 1);
  int16_t i16;
  uint8_t u8;
  int8_t i8;
  // Within the integer family the value must fit the requested type: 70000 exceeds int16, -5 has
  // no unsigned form, and 200 exceeds int8 but fits int16.
  EXPECT_FALSE(binn_object_get_value(o.b, "big", BINN_INT16, &i16, nullptr));
  EXPECT_FALSE(binn_object_get_value(o.b, "neg", BINN_UINT8, &u8, nullptr));
  EXPECT_FALSE(binn_object_get_value(o.b, "two", BINN_INT8, &i8, nullptr));
  EXPECT_TRUE(binn_object_get_value(o.b, "two", BINN_INT16, &i16, nullptr));
  EXPECT_EQ(i16, 200);
  double d;
  EXPECT_FALSE(binn_object_get_value(o.b, "one", BINN_DOUBLE, &d, nullptr));
  EXPECT_TRUE(binn_object_get_value(o.b, "f", BINN_DOUBLE, &d, nullptr));
  EXPECT_EQ(d, 0.5);
  EXPECT_FALSE(binn_object_get_value(o.b, "one", BINN_INT64, nullptr, nullptr));
  EXPECT_FALSE(binn_object_get_as_null(o.b, "one"));
}

TEST(BinnTyped, UnsignedAboveInt64MaxNeverSigned) {
  List l;
  // 2^63 is one above INT64_MAX, so a signed read would turn it negative; it is refused instead.
  uint64_t u = 1ULL << 63;
  ASSERT_TRUE(binn_list_add_value(l.b, BINN_UINT64, &u, 0));
  int64_t s;
  EXPECT_FALSE(binn_list_get_value(l.b, 1, BINN_INT64, &s, nullptr));
  EXPECT_EQ(binn_list_get_as_uint64(l.b, 1), u);
}

// Makes a value item with its own copy of the data, so the source may be a local. The caller frees
// the item.
binn *value_of(int type, const void *p, int size = 0) { return binn_value_new(type, p, size, BINN_TRANSIENT); }

TEST(BinnConvert, ToIntegers) {
  struct Case {
    double d;
    int want;
  } dc[] = {{2.5, 3}, {-2.5, -2}, {-2.7, -2}, {0.49, 0}};
  for (const Case &c : dc) {
    binn *v = value_of(BINN_DOUBLE, &c.d);
    int out = 99;
    EXPECT_TRUE(binn_value_to_i32(v, &out));
    EXPECT_EQ(out, c.want) << c.d;
    binn_item_free(v);
  }
  struct TCase {
    const char *s;
    bool ok;
    int want;
  } tc[] = {{"-12", true, -12}, {"12,7", true, 12}, {"2.5", true, 3}, {",5", false, 0}, {"abc", false, 0}, {"", false, 0}};
  for (const TCase &c : tc) {
    binn *v = value_of(BINN_STRING, c.s);
    int out = 0;
    EXPECT_EQ(binn_value_to_i32(v, &out), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.s;
    }
    binn_item_free(v);
  }
  uint64_t u = 1ULL << 63;
  binn *v = value_of(BINN_UINT64, &u);
  int64_t o64;
  EXPECT_FALSE(binn_value_to_i64(v, &o64));
  binn_item_free(v);
}

TEST(BinnConvert, ToBoolAndText) {
  struct Case {
    const char *s;
    // Words match in any letter case and numeric text is true when non-zero. Other words are
    // refused rather than read as false, so out is checked only on success.
    bool ok, want;
  } cases[] = {{"yEs", true, true}, {"ON", true, true}, {"off", true, false}, {"0", true, false},
               {"2", true, true},   {"maybe", false, false}, {"False", true, false}};
  for (const Case &c : cases) {
    binn *v = value_of(BINN_STRING, c.s);
    bool out = false;
    EXPECT_EQ(binn_value_to_bool(v, &out), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.s;
    }
    binn_item_free(v);
  }
  int64_t m7 = -7;
  binn *v = value_of(BINN_INT64, &m7);
  // The text is compared before the item is freed and is not freed separately.
  EXPECT_STREQ(binn_value_to_text(v), "-7");
  binn_item_free(v);
  double h = 0.5;
  v = value_of(BINN_DOUBLE, &h);
  EXPECT_STREQ(binn_value_to_text(v), "0.5");
  binn_item_free(v);
  v = value_of(BINN_TRUE, nullptr);
  EXPECT_STREQ(binn_value_to_text(v), "true");
  binn_item_free(v);
}

TEST(BinnConvert, TypeCodes) {
  int c, s;
  ASSERT_TRUE(binn_get_type_info(BINN_INT32, &c, &s));
  EXPECT_EQ(c, BINN_STORAGE_DWORD);
  EXPECT_EQ(s, 1);
  ASSERT_TRUE(binn_get_type_info(BINN_BOOL, &c, &s));
  EXPECT_EQ(c, BINN_STORAGE_DWORD);
  // Codes outside the accepted range are refused on both sides, negative ones and 0x10000.
  EXPECT_FALSE(binn_get_type_info(-1, &c, &s));
  EXPECT_FALSE(binn_get_type_info(0x10000, &c, &s));
  // The storage class fills the high bits and the subtype the low ones: 0xA0 and 3 give 0xA3. 4096
  // is refused because it needs more than twelve bits.
  EXPECT_EQ(binn_create_type(BINN_STORAGE_STRING, 3), 0xA3);
  EXPECT_EQ(binn_create_type(0xF0, 1), -1);
  EXPECT_EQ(binn_create_type(BINN_STORAGE_BLOB, 4096), -1);
}

}  // namespace
