// zvhmap and zvstree: resizing points, what the free callback receives (and when it must not
// be called), iteration orders, and deep splay trees that recursion would not survive.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zvhmap.h"
#include "zvstree.h"

namespace {

// Shared by both fixtures. The free callbacks are plain functions with no context argument, so a
// global is where they can report; pairs stand in call order.
std::vector<std::pair<void *, void *>> freed;

// Touches nothing behind the pointers, so it suits keys and values that are bare numbers or
// addresses of locals.
void record_free(void *key, void *val) { freed.emplace_back(key, val); }

// Frees for real and records, so ASan catches double frees and use after free.
void record_and_free(void *key, void *val) {
  // The pointer values are logged before the blocks go. Either slot may be null, which free()
  // ignores.
  freed.emplace_back(key, val);
  free(key);
  free(val);
}

// Packs a number into the pointer word itself. There is no memory behind the result, so it must
// not be dereferenced or freed, and K(0) is a null pointer.
void *K(uint64_t k) { return (void *)(uintptr_t)k; }

class ZvhmapTest : public ::testing::Test {
 protected:
  // The log outlives a single test, so without this the size checks would count earlier tests'
  // pairs.
  void SetUp() override { freed.clear(); }
};

}  // namespace

// The bucket count is mask + 1. It doubles when the entry count reaches it and halves when the
// count falls below mask / 2, so a map near one limit does not flip back and forth.
TEST_F(ZvhmapTest, BucketsDoubleAtLoadOneAndHalveBackToSixtyFour) {
  zvhmap *hm = zvhmap_create_u64(nullptr);
  ASSERT_NE(hm, nullptr);
  EXPECT_EQ(hm->mask + 1, 64u);
  for (uint64_t k = 1; k <= 63; k++) ASSERT_EQ(zvhmap_put(hm, K(k), K(k * 10)), 0u);
  EXPECT_EQ(hm->mask + 1, 64u);
  ASSERT_EQ(zvhmap_put(hm, K(64), K(640)), 0u);
  EXPECT_EQ(hm->mask + 1, 128u);
  // Growing spreads entries over new buckets, so each key inserted before the resize is looked up
  // again.
  for (uint64_t k = 1; k <= 64; k++) ASSERT_EQ(zvhmap_get(hm, K(k)), K(k * 10)) << k;

  // k counts down through the keys still present: the first loop takes out 64, the next single
  // removal 63, and the last loop 62 to 1.
  uint64_t k = 64;
  while (zvhmap_count(hm) > 63) zvhmap_remove(hm, K(k--));
  EXPECT_EQ(hm->mask + 1, 128u);  // 63 is not below 127 / 2
  // 62 is below 127 / 2 = 63, so this removal triggers the halving.
  zvhmap_remove(hm, K(k--));
  EXPECT_EQ(zvhmap_count(hm), 62u);
  EXPECT_EQ(hm->mask + 1, 64u);
  while (zvhmap_count(hm) > 0) zvhmap_remove(hm, K(k--));
  // 64 buckets is the floor, even for an empty map.
  EXPECT_EQ(hm->mask + 1, 64u);

  // Many keys: everything is still found after several doublings and halvings.
  for (uint64_t i = 0; i < 20000; i++) ASSERT_EQ(zvhmap_put(hm, K(i * 7919), K(i + 1)), 0u);
  // Reaching 16384 entries doubles the array to 32768, and 20000 stays under the next limit.
  EXPECT_EQ(hm->mask + 1, 32768u);
  // Dropping the even i leaves 10000 entries. On the way the count passes below 32767 / 2 = 16383,
  // so surviving entries also go through a shrink.
  for (uint64_t i = 0; i < 20000; i += 2) zvhmap_remove(hm, K(i * 7919));
  for (uint64_t i = 0; i < 20000; i++) {
    // Stored values start at 1, so a null result can mean nothing but a missing key.
    ASSERT_EQ(zvhmap_get(hm, K(i * 7919)), i % 2 ? K(i + 1) : nullptr) << i;
  }
  zvhmap_destroy(hm);
}

// Follows ownership through replace, remove and destroy: whatever put accepts belongs to the map
// until the callback receives it.
TEST_F(ZvhmapTest, StringMapOwnsKeysAndValues) {
  zvhmap *hm = zvhmap_create_str(record_and_free);
  ASSERT_NE(hm, nullptr);
  char *k1 = strdup("alpha"), *v1 = strdup("one");
  ASSERT_EQ(zvhmap_put(hm, k1, v1), 0u);
  EXPECT_TRUE(freed.empty());  // a new key frees nothing

  // Same text at a different address: the map must match by content, and both old pointers become
  // surplus.
  char *k2 = strdup("alpha"), *v2 = strdup("uno");
  ASSERT_EQ(zvhmap_put(hm, k2, v2), 0u);
  ASSERT_EQ(freed.size(), 1u);
  // The old key goes out together with the old value because the map took over the new key pointer
  // as well.
  EXPECT_EQ(freed[0], std::make_pair((void *)k1, (void *)v1));
  EXPECT_STREQ((const char *)zvhmap_get(hm, "alpha"), "uno");
  EXPECT_EQ(zvhmap_count(hm), 1u);
  // The map now holds k2: iteration shows it.
  zvhmap_iter it;
  zvhmap_iter_init(hm, &it);
  ASSERT_TRUE(zvhmap_iter_next(&it));
  EXPECT_EQ(it.key, k2);
  EXPECT_FALSE(zvhmap_iter_next(&it));

  EXPECT_EQ(zvhmap_get(hm, "beta"), nullptr);
  // Removing an absent key is a quiet no-op, so the log must not grow.
  zvhmap_remove(hm, "beta");
  EXPECT_EQ(freed.size(), 1u);
  zvhmap_remove(hm, "alpha");
  ASSERT_EQ(freed.size(), 2u);
  EXPECT_EQ(freed[1], std::make_pair((void *)k2, (void *)v2));
  EXPECT_EQ(zvhmap_count(hm), 0u);

  ASSERT_EQ(zvhmap_put(hm, strdup("x"), strdup("y")), 0u);
  zvhmap_destroy(hm);  // frees the last pair (ASan checks)
  EXPECT_EQ(freed.size(), 3u);
  zvhmap_destroy(nullptr);
}

// When put receives a pointer the map already holds, the callback gets null in that slot. Passing
// the pointer itself would free a block still in use.
TEST_F(ZvhmapTest, RestoringTheSamePointersFreesNothingOfThem) {
  zvhmap *hm = zvhmap_create_str(record_and_free);
  ASSERT_NE(hm, nullptr);
  char *k = strdup("k"), *v = strdup("v");
  ASSERT_EQ(zvhmap_put(hm, k, v), 0u);
  ASSERT_EQ(zvhmap_put(hm, k, v), 0u);  // same key, same value
  EXPECT_TRUE(freed.empty());
  char *v2 = strdup("v2");
  ASSERT_EQ(zvhmap_put(hm, k, v2), 0u);  // same key pointer, new value
  ASSERT_EQ(freed.size(), 1u);
  // k is still the stored key, so only v is released.
  EXPECT_EQ(freed[0], std::make_pair((void *)nullptr, (void *)v));
  char *k2 = strdup("k");
  ASSERT_EQ(zvhmap_put(hm, k2, v2), 0u);  // new key pointer, same value
  ASSERT_EQ(freed.size(), 2u);
  // The mirror case: k2 replaces k while v2 stays, so the value slot is null.
  EXPECT_EQ(freed[1], std::make_pair((void *)k, (void *)nullptr));
  EXPECT_STREQ((const char *)zvhmap_get(hm, "k"), "v2");
  zvhmap_destroy(hm);
}

// In integer maps the key is a number rather than a block, so the callback must see null in its
// place; freeing 7 as an address would crash.
TEST_F(ZvhmapTest, IntegerMapsPassNullKeys) {
  // The contents are never read; just the four distinct addresses matter.
  int vals[4];
  for (int kind = 0; kind < 2; kind++) {
    // SetUp runs once per test, not per round of this loop, so the log is emptied here.
    freed.clear();
    zvhmap *hm = kind ? zvhmap_create_u32(record_free) : zvhmap_create_u64(record_free);
    ASSERT_NE(hm, nullptr);
    ASSERT_EQ(zvhmap_put(hm, K(7), &vals[0]), 0u);
    ASSERT_EQ(zvhmap_put(hm, K(8), &vals[1]), 0u);
    ASSERT_EQ(zvhmap_put(hm, K(9), &vals[3]), 0u);
    EXPECT_TRUE(freed.empty());
    ASSERT_EQ(zvhmap_put(hm, K(7), &vals[2]), 0u);
    zvhmap_remove(hm, K(8));
    zvhmap_destroy(hm);
    // vals[0] leaves through the replacement, vals[1] through the removal, and vals[2] and vals[3]
    // through destroy.
    std::vector<std::pair<void *, void *>> want = {
        {nullptr, &vals[0]}, {nullptr, &vals[1]}, {nullptr, &vals[2]}, {nullptr, &vals[3]}};
    // The order in which destroy walks the buckets is no part of this check. With all keys null,
    // sorting puts the pairs in address order, which is the array order of want.
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, want) << kind;
  }
}

// The 64-bit hash ignores bit 63; keys differing only there must still stay apart.
TEST_F(ZvhmapTest, U64KeysDifferingInTopBitStayDistinct) {
  zvhmap *hm = zvhmap_create_u64(nullptr);
  ASSERT_NE(hm, nullptr);
  uint64_t a = 12345, b = a | (1ull << 63);
  // Equal hashes put both keys in the same bucket, so it is the key comparison that has to tell
  // them apart.
  EXPECT_EQ(hm->hash(K(a)), hm->hash(K(b)));
  int va, vb;
  ASSERT_EQ(zvhmap_put(hm, K(a), &va), 0u);
  ASSERT_EQ(zvhmap_put(hm, K(b), &vb), 0u);
  EXPECT_EQ(zvhmap_count(hm), 2u);
  EXPECT_EQ(zvhmap_get(hm, K(a)), &va);
  EXPECT_EQ(zvhmap_get(hm, K(b)), &vb);
  zvhmap_destroy(hm);
}

namespace {
// Sends each key to bucket 5 (5 & 63), which makes one bucket's array grow predictably.
uint32_t const_hash(const void *) { return 5; }
}  // namespace

TEST_F(ZvhmapTest, BucketArraysMoveInStepsOfFour) {
  // A map without a hash function is refused, whereas the next call shows that a missing
  // comparator is allowed.
  EXPECT_EQ(zvhmap_create(nullptr, nullptr, nullptr), nullptr);
  zvhmap *hm = zvhmap_create(nullptr, const_hash, record_free);  // null cmp: key words
  ASSERT_NE(hm, nullptr);
  // This pointer stays usable because eight entries are far from the 64 that would resize the
  // bucket table.
  zvhmap_bucket *b = &hm->buckets[5];
  std::vector<uint32_t> allocs;
  for (uint64_t k = 1; k <= 8; k++) {
    ASSERT_EQ(zvhmap_put(hm, K(k), K(k)), 0u);
    allocs.push_back(b->alloc);
  }
  // With n entries the array has 4 * (n / 4 + 1) slots: the 4th insert gives 8 and the 8th gives
  // 12, so a slot is free after each insert.
  EXPECT_EQ(allocs, (std::vector<uint32_t>{4, 4, 4, 8, 8, 8, 8, 12}));
  EXPECT_EQ(freed.size(), 0u);
  zvhmap_remove(hm, K(2));  // 7 left: 4 * (7 / 4 + 1) = 8 saves a group of 4
  EXPECT_EQ(b->alloc, 8u);
  EXPECT_EQ(b->entries[1].key, K(8));  // the last entry moved into the hole
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0], std::make_pair(K(2), K(2)));  // pointer keys are passed on

  // Iteration follows the array order and stays finished.
  zvhmap_iter it;
  zvhmap_iter_init(hm, &it);
  std::vector<const void *> keys;
  while (zvhmap_iter_next(&it)) keys.push_back(it.key);
  // Calling next again after the end must keep returning false.
  EXPECT_FALSE(zvhmap_iter_next(&it));
  EXPECT_EQ(keys, (std::vector<const void *>{K(1), K(8), K(3), K(4), K(5), K(6), K(7)}));
  zvhmap_destroy(hm);
}

// Key 0 is a null pointer here and still has to be a valid key, in iteration as well as in put.
TEST_F(ZvhmapTest, IterationAndClear) {
  zvhmap *hm = zvhmap_create_u64(record_free);
  ASSERT_NE(hm, nullptr);
  zvhmap_iter it;
  zvhmap_iter_init(hm, &it);
  EXPECT_FALSE(zvhmap_iter_next(&it));

  for (uint64_t k = 0; k < 500; k++) ASSERT_EQ(zvhmap_put(hm, K(k), K(k + 1000)), 0u);
  EXPECT_EQ(hm->mask + 1, 512u);
  std::set<uint64_t> seen;
  uint32_t last_bucket = 0;
  zvhmap_iter_init(hm, &it);
  while (zvhmap_iter_next(&it)) {
    // Bucket numbers may repeat, since a bucket can hold several entries, but they must not go
    // back.
    EXPECT_GE(it.bucket, last_bucket);
    last_bucket = it.bucket;
    EXPECT_EQ((uintptr_t)it.val, (uintptr_t)it.key + 1000);
    // insert().second is false for a key seen before, so this catches entries returned twice.
    EXPECT_TRUE(seen.insert((uintptr_t)it.key).second);
  }
  EXPECT_EQ(seen.size(), 500u);

  // Clear hands each pair to the callback and drops from 512 buckets to 64, yet the map stays
  // usable.
  zvhmap_clear(hm);
  EXPECT_EQ(freed.size(), 500u);
  EXPECT_EQ(zvhmap_count(hm), 0u);
  EXPECT_EQ(hm->mask + 1, 64u);
  ASSERT_EQ(zvhmap_put(hm, K(1), K(2)), 0u);
  EXPECT_EQ(zvhmap_get(hm, K(1)), K(2));
  zvhmap_destroy(hm);
}

// --- zvstree ---

namespace {

// The tree stores key pointers and its comparator reads through them, so the numbers need storage
// that outlives the tree. U takes 0 to 15.
uint64_t keys_u64[16];
void *U(int i) { return &keys_u64[i]; }

struct ZvstreeTest : ::testing::Test {
  void SetUp() override {
    freed.clear();
    for (int i = 0; i < 16; i++) keys_u64[i] = (uint64_t)i;
  }
};

// Returning true lets the walk go below this node, and leaving the code argument alone lets it
// continue.
bool collect(void *key, void *, void *op, zvrc *) {
  ((std::vector<uint64_t> *)op)->push_back(*(uint64_t *)key);
  return true;
}

// For distinct keys in a search tree the pre-order fixes the exact shape, so comparing it checks
// the rotations and not just the contents.
std::vector<uint64_t> preorder(zvstree *st) {
  std::vector<uint64_t> out;
  EXPECT_EQ(zvstree_visit(st, collect, &out), 0u);
  return out;
}

// Besides collecting keys, this checks the iterator's end: one step too many reports NOT_EXISTS
// and nulls both outputs.
std::vector<uint64_t> inorder(zvstree *st) {
  std::vector<uint64_t> out;
  zvstree_iter it;
  EXPECT_EQ(zvstree_iter_init(st, &it), 0u);
  void *k, *v;
  while (zvstree_iter_has_next(&it)) {
    EXPECT_EQ(zvstree_iter_next(&it, &k, &v), 0u);
    out.push_back(*(uint64_t *)k);
  }
  // Non-null seeds, so the null checks below prove that next wrote to both.
  k = v = &it;
  EXPECT_EQ(zvstree_iter_next(&it, &k, &v), (zvrc)ZV_ERROR_NOT_EXISTS);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(v, nullptr);
  zvstree_iter_close(&it);
  EXPECT_EQ(it.capacity, 0);
  return out;
}

}  // namespace

TEST_F(ZvstreeTest, SplayShapesAndOrders) {
  zvstree *st = zvstree_create(zvstree_cmp_u64, nullptr);
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(zvstree_is_empty(st));
  EXPECT_EQ(zvstree_root_value(st), nullptr);
  for (int k : {3, 1, 2}) ASSERT_EQ(zvstree_put(st, U(k), U(k)), 0u);
  EXPECT_EQ(zvstree_count(st), 3);
  EXPECT_EQ(preorder(st), (std::vector<uint64_t>{2, 1, 3}));
  EXPECT_EQ(inorder(st), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(preorder(st), (std::vector<uint64_t>{2, 1, 3}));  // iterating kept the shape

  // A hit splays: 1 rises over 2, which keeps 3 as its right child, giving the chain 1, 2, 3.
  EXPECT_EQ(zvstree_get(st, U(1)), U(1));
  EXPECT_EQ(zvstree_root_value(st), U(1));
  EXPECT_EQ(preorder(st), (std::vector<uint64_t>{1, 2, 3}));
  uint64_t absent = 9;
  EXPECT_EQ(zvstree_get(st, &absent), nullptr);
  EXPECT_EQ(preorder(st), (std::vector<uint64_t>{1, 2, 3}));  // a miss does not splay

  // Zig-zig on 3: 1 -> 2 -> 3 becomes 3 <- 2 <- 1.
  EXPECT_EQ(zvstree_get(st, U(3)), U(3));
  EXPECT_EQ(preorder(st), (std::vector<uint64_t>{3, 2, 1}));

  // The tree keeps the address of this local as its key, so it has to live until destroy.
  uint64_t five = 5;
  ASSERT_EQ(zvstree_put(st, &five, U(5)), 0u);
  EXPECT_EQ(zvstree_root_value(st), U(5));
  EXPECT_EQ(preorder(st), (std::vector<uint64_t>{5, 3, 2, 1}));
  ASSERT_EQ(zvstree_put(st, U(4), U(4)), 0u);  // splays 3 under 5 (zig), then 4 on top
  EXPECT_EQ(preorder(st), (std::vector<uint64_t>{4, 3, 2, 1, 5}));
  EXPECT_EQ(inorder(st), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  zvstree_destroy(st);
  zvstree_destroy(nullptr);
  zvstree_clear(nullptr);
}

TEST_F(ZvstreeTest, VisitSkipsSubtreesAndStopsOnCode) {
  zvstree *st = zvstree_create(zvstree_cmp_u64, nullptr);
  ASSERT_NE(st, nullptr);
  for (int k : {3, 2, 1, 5, 4, 6}) ASSERT_EQ(zvstree_put(st, U(k), U(k)), 0u);
  // Brings 4 to the root, leaving 1 to 3 on the left and 5 and 6 on the right, so both sides have
  // something to skip or visit.
  EXPECT_EQ(zvstree_get(st, U(4)), U(4));
  std::vector<uint64_t> all = preorder(st);
  ASSERT_EQ(all.size(), 6u);

  // Skip below the root's left child: the walk goes on with the root's right subtree.
  zvstree_node *l = st->root->left;
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->left || l->right);
  ASSERT_NE(st->root->right, nullptr);
  struct Skip {
    const void *at;
    std::vector<uint64_t> seen;
  } skip{l->key, {}};
  // The callback is a plain function pointer, so the lambda captures nothing and its state travels
  // through op.
  auto skipper = [](void *key, void *, void *op, zvrc *) {
    Skip *s = (Skip *)op;
    s->seen.push_back(*(uint64_t *)key);
    // False at the marked node prunes what lies below it without ending the walk.
    return key != s->at;
  };
  ASSERT_EQ(zvstree_visit(st, skipper, &skip), 0u);
  std::vector<uint64_t> want = {*(uint64_t *)st->root->key, *(uint64_t *)l->key};
  for (uint64_t k : all) {
    // In a search tree the keys above the root's are exactly its right subtree. With 4 at the
    // root, that adds 5 and 6.
    if (k > *(uint64_t *)st->root->key) want.push_back(k);  // the right subtree, in pre-order
  }
  EXPECT_EQ(skip.seen, want);

  int calls = 0;
  // Returns true even when it sets the code, which shows that the code alone ends the walk.
  auto stopper = [](void *, void *, void *op, zvrc *rc) {
    if (++*(int *)op == 2) *rc = ZV_ERROR_FAIL;
    return true;
  };
  EXPECT_EQ(zvstree_visit(st, stopper, &calls), (zvrc)ZV_ERROR_FAIL);
  EXPECT_EQ(calls, 2);
  zvstree_clear(st);
  EXPECT_EQ(zvstree_count(st), 0);
  EXPECT_TRUE(zvstree_is_empty(st));
  EXPECT_EQ(zvstree_visit(st, stopper, &calls), 0u);
  zvstree_destroy(st);
}

TEST_F(ZvstreeTest, PutRulesForPresentKeys) {
  zvstree *st = zvstree_create(zvstree_cmp_str, record_and_free);
  ASSERT_NE(st, nullptr);
  char *k = strdup("key"), *v1 = strdup("v1");
  ASSERT_EQ(zvstree_put(st, k, v1), 0u);
  char *v0 = strdup("v0");
  // The key is present, so nothing is stored: the literal is merely compared and v0 remains the
  // caller's to free.
  ASSERT_EQ(zvstree_put_if_absent(st, (void *)"key", v0), 0u);
  EXPECT_EQ(zvstree_get(st, "key"), v1);
  free(v0);
  EXPECT_TRUE(freed.empty());

  ASSERT_EQ(zvstree_put(st, k, v1), 0u);  // the very same value: kept
  EXPECT_TRUE(freed.empty());
  char *v2 = strdup("v2");
  // Unlike the hash map, the tree keeps its first key on replacement. Storing the literal would
  // later pass it to free().
  ASSERT_EQ(zvstree_put(st, (void *)"key", v2), 0u);  // the old key stays
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0], std::make_pair((void *)nullptr, (void *)v1));
  EXPECT_EQ(st->root->key, k);
  EXPECT_EQ(zvstree_count(st), 1);

  ASSERT_EQ(zvstree_put(st, strdup("nullval"), nullptr), 0u);
  // An entry with a null value is not removed, so a null result means either that or an absent
  // key.
  EXPECT_EQ(zvstree_remove(st, "nullval"), nullptr);  // stays
  EXPECT_EQ(zvstree_count(st), 2);
  EXPECT_EQ(zvstree_remove(st, "absent"), nullptr);
  char *gone = (char *)zvstree_remove(st, "key");  // no callback: both are ours again
  EXPECT_EQ(gone, v2);
  EXPECT_EQ(freed.size(), 1u);
  free(gone);
  free(k);
  EXPECT_EQ(zvstree_count(st), 1);
  zvstree_destroy(st);  // frees "nullval"
  EXPECT_EQ(freed.size(), 2u);
}

TEST_F(ZvstreeTest, RemoveKeepsOrderAgainstReference) {
  zvstree *st = zvstree_create(zvstree_cmp_i64, nullptr);
  ASSERT_NE(st, nullptr);
  // Sized once and never resized, because the tree holds pointers to the elements.
  std::vector<int64_t> keys(2000);
  std::set<int64_t> ref;
  uint32_t x = 12345;
  for (auto &k : keys) {
    x = x * 1103515245u + 12345u;
    // x >> 8 has 24 bits, so keys run from -4194304 to 12582911 and the signed comparator meets
    // negative numbers too.
    k = (int64_t)(x >> 8) - (1 << 22);
  }
  for (auto &k : keys) {
    ASSERT_EQ(zvstree_put(st, &k, &k), 0u);
    ref.insert(k);
  }
  EXPECT_EQ(zvstree_count(st), (int)ref.size());
  for (size_t i = 0; i < keys.size(); i += 3) {
    // The generator may repeat a number; its one tree entry could already be gone through an
    // earlier index.
    if (!ref.count(keys[i])) continue;
    ASSERT_NE(zvstree_remove(st, &keys[i]), nullptr);
    ref.erase(keys[i]);
  }
  EXPECT_EQ(zvstree_count(st), (int)ref.size());
  zvstree_iter it;
  ASSERT_EQ(zvstree_iter_init(st, &it), 0u);
  std::vector<int64_t> got;
  void *k;
  while (zvstree_iter_next(&it, &k, nullptr) == 0) got.push_back(*(int64_t *)k);
  zvstree_iter_close(&it);
  EXPECT_EQ(got, std::vector<int64_t>(ref.begin(), ref.end()));
  for (int64_t r : ref) ASSERT_NE(zvstree_get(st, &r), nullptr);
  zvstree_destroy(st);
}

// Each ascending key becomes the root with the former tree on its left, which builds a single left
// chain as deep as the number of keys.
TEST_F(ZvstreeTest, MillionAscendingKeysNeedNoDeepStack) {
  const uint64_t n = 1000000;
  std::vector<uint64_t> keys(n);
  zvstree *st = zvstree_create(zvstree_cmp_u64, nullptr);
  ASSERT_NE(st, nullptr);
  for (uint64_t i = 0; i < n; i++) {
    keys[i] = i;
    ASSERT_EQ(zvstree_put(st, &keys[i], &keys[i]), 0u);
  }
  EXPECT_EQ(zvstree_count(st), (int)n);
  uint64_t count = 0;
  auto counter = [](void *, void *, void *op, zvrc *) {
    ++*(uint64_t *)op;
    return true;
  };
  ASSERT_EQ(zvstree_visit(st, counter, &count), 0u);  // a chain a million deep
  EXPECT_EQ(count, n);

  zvstree_iter it;
  ASSERT_EQ(zvstree_iter_init(st, &it), 0u);
  void *k;
  // The smallest key sits at the bottom of the chain, so reaching it takes the iterator through
  // the full depth.
  ASSERT_EQ(zvstree_iter_next(&it, &k, nullptr), 0u);
  EXPECT_EQ(*(uint64_t *)k, 0u);
  zvstree_iter_close(&it);

  uint64_t lo = 0;
  // The lookup matches by value: the result is the stored pointer, not &lo.
  EXPECT_EQ(zvstree_get(st, &lo), &keys[0]);  // splays from the bottom of the chain
  EXPECT_EQ(zvstree_root_value(st), &keys[0]);
  uint64_t mid = n / 2;
  EXPECT_EQ(zvstree_remove(st, &mid), &keys[mid]);
  EXPECT_EQ(zvstree_count(st), (int)n - 1);
  zvstree_destroy(st);
}
