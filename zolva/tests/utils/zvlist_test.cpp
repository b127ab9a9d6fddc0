// Sorted arrays, zvulist and zvlist: search results, growth and shrink points, front
// operations, index errors and block ownership.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zvarr.h"
#include "zvlist.h"
#include "zvulist.h"

namespace {

// The result is the item's position relative to the key. Comparing instead of subtracting avoids
// overflow for values far apart.
int cmp_int(const void *item, const void *key) {
  int a = *(const int *)item, b = *(const int *)key;
  return a < b ? -1 : a > b;
}

// Global because the comparator has no context argument; a test sets it to zero before counting.
int calls;
int cmp_int_counted(const void *item, const void *key) {
  calls++;
  return cmp_int(item, key);
}

// op may point to an item value at which the comparison fails. On failure *out is left unwritten,
// so a caller must check the code first.
zvrc cmp_int_rc(const void *item, const void *key, void *op, int *out) {
  if (op && *(const int *)item == *(int *)op) return ZV_ERROR_FAIL;
  *out = cmp_int(item, key);
  return 0;
}

int cmp_int3(const void *a, const void *b, void *) { return cmp_int(a, b); }

// Reads by logical index, so the result does not depend on where the items start inside the array.
std::vector<int> items(const zvulist *l) {
  std::vector<int> v;
  for (size_t i = 0; i < zvulist_length(l); i++) v.push_back(*(int *)zvulist_get(l, i));
  return v;
}

std::vector<std::string> texts(const zvlist *l) {
  std::vector<std::string> v;
  for (size_t i = 0; i < zvlist_length(l); i++) {
    size_t sz;
    const char *d = (const char *)zvlist_get(l, i, &sz);
    // Built from the size rather than up to a NUL, so binary blocks compare in full.
    v.emplace_back(d, sz);
  }
  return v;
}

}  // namespace

// --- sorted arrays ---

TEST(Zvarr, FindAndInsertionPoints) {
  int arr[] = {10, 20, 30};
  // find is the match or -1, while rc_idx is the match or the place to insert: 25 is missing and
  // belongs at index 2, before 30.
  struct Case {
    int key;
    int find;
    zvrc rc_idx;
    bool found;
  } cases[] = {{5, -1, 0, false},  {10, 0, 0, true}, {15, -1, 1, false}, {20, 1, 1, true},
               {25, -1, 2, false}, {30, 2, 2, true}, {35, -1, 3, false}};
  for (const Case &c : cases) {
    EXPECT_EQ(zvarr_find(arr, 3, sizeof(int), &c.key, cmp_int), c.find) << c.key;
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails the
    // check.
    bool found = !c.found;
    EXPECT_EQ(zvarr_find_rc(arr, 3, sizeof(int), &c.key, nullptr, &found, cmp_int_rc), c.rc_idx) << c.key;
    EXPECT_EQ(found, c.found) << c.key;
  }
}

// With a count of 0 the array may be null, and the comparator must not run, as there is no item to
// give it.
TEST(Zvarr, EmptyArrayIsNeverRead) {
  int key = 1;
  calls = 0;
  EXPECT_EQ(zvarr_find(nullptr, 0, sizeof(int), &key, cmp_int_counted), -1);
  EXPECT_EQ(zvarr_sorted_remove(nullptr, 0, sizeof(int), &key, cmp_int_counted), -1);
  // Insert writes into the caller's array, which must have room for one more item; here that is
  // slot 0.
  int room[1] = {0};
  EXPECT_EQ(zvarr_sorted_insert(room, 0, sizeof(int), &key, cmp_int_counted, true), 0);
  EXPECT_EQ(room[0], 1);
  EXPECT_EQ(calls, 0);
  bool found = true;
  EXPECT_EQ(zvarr_find_rc(nullptr, 0, sizeof(int), &key, nullptr, &found, cmp_int_rc), 0u);
  EXPECT_TRUE(found);  // left as it was
}

TEST(Zvarr, SortedInsertKeepsOrderAndSkipEqual) {
  // The functions do not track the length. The caller owns n and adjusts it after each successful
  // insert or remove.
  int arr[64];
  int n = 0;
  int seq[] = {50, 10, 40, 20, 30, 60, 0, 45};
  for (int v : seq) {
    ASSERT_GE(zvarr_sorted_insert(arr, n, sizeof(int), &v, cmp_int, true), 0);
    n++;
  }
  for (int i = 1; i < n; i++) EXPECT_LT(arr[i - 1], arr[i]);
  int dup = 40;
  int before[64];
  memcpy(before, arr, sizeof(arr));
  EXPECT_EQ(zvarr_sorted_insert(arr, n, sizeof(int), &dup, cmp_int, true), -1);
  // A refused duplicate returns -1 and must not have shifted anything.
  EXPECT_EQ(memcmp(before, arr, n * sizeof(int)), 0);
  // Without the flag the duplicate lands at the equal item's place.
  int at = zvarr_find(arr, n, sizeof(int), &dup, cmp_int);
  // 40 is at index 4 of 0, 10, 20, 30, 40, 45, 50, 60; the new one takes 4 and pushes the old one
  // to 5.
  EXPECT_EQ(zvarr_sorted_insert(arr, n, sizeof(int), &dup, cmp_int, false), at);
  n++;
  EXPECT_EQ(arr[at], 40);
  EXPECT_EQ(arr[at + 1], 40);

  int key = 40;
  // One call removes one item. Which of the two equal ones goes is left open, so just the sign is
  // checked.
  EXPECT_EQ(zvarr_sorted_remove(arr, n, sizeof(int), &key, cmp_int) >= 0, true);
  n--;
  EXPECT_EQ(zvarr_sorted_remove(arr, n, sizeof(int), &key, cmp_int) >= 0, true);
  n--;
  EXPECT_EQ(zvarr_sorted_remove(arr, n, sizeof(int), &key, cmp_int), -1);
  std::vector<int> got(arr, arr + n);
  EXPECT_EQ(got, (std::vector<int>{0, 10, 20, 30, 45, 50, 60}));
}

TEST(Zvarr, FindRcPassesComparatorFailure) {
  int arr[] = {10, 20, 30};
  // The search for 30 has to compare the middle item 20, where the comparator gives up; its code
  // must come back instead of an index.
  int key = 30, failing = 20;
  bool found = false;
  EXPECT_EQ(zvarr_find_rc(arr, 3, sizeof(int), &key, &failing, &found, cmp_int_rc), (zvrc)ZV_ERROR_FAIL);
}

// --- zvulist ---

TEST(Zvulist, GrowthAndShrinkPoints) {
  zvulist *l = zvulist_create(0, sizeof(int));
  ASSERT_NE(l, nullptr);
  // A requested capacity of 0 yields the default of 32.
  EXPECT_EQ(l->capacity, 32u);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(zvulist_push(l, &i), 0u);
    // A full array grows to capacity + count + 1: 32 + 32 + 1 = 65, then 65 + 65 + 1 = 131.
    size_t want = i < 32 ? 32 : i < 65 ? 65 : 131;  // the 33rd and the 66th push grow it
    ASSERT_EQ(l->capacity, want) << i;
  }
  while (zvulist_length(l) > 66) ASSERT_EQ(zvulist_pop(l), 0u);
  // 66 items stay put since 131 is less than 2 * 66 = 132: shrinking waits until the capacity is
  // at least twice the count.
  EXPECT_EQ(l->capacity, 131u);
  ASSERT_EQ(zvulist_pop(l), 0u);  // 65 left: 131 >= 130
  EXPECT_EQ(l->capacity, 65u);
  EXPECT_EQ(l->start, 0u);
  std::vector<int> want;
  for (int i = 0; i < 65; i++) want.push_back(i);
  EXPECT_EQ(items(l), want);
  while (zvulist_length(l)) ASSERT_EQ(zvulist_pop(l), 0u);
  // At 32 items 65 >= 64 brings the array down to 32, and it goes no lower.
  EXPECT_EQ(l->capacity, 32u);
  EXPECT_EQ(zvulist_pop(l), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  // Takes the address of the pointer so that it can null it.
  zvulist_destroy(&l);
  EXPECT_EQ(l, nullptr);
}

// A queue (push back, shift front) must not creep through ever larger arrays.
TEST(Zvulist, ShiftShrinksLikeOtherRemovals) {
  // The struct lives on the stack here, so init and release manage just its array, unlike create
  // and destroy.
  zvulist l;
  ASSERT_EQ(zvulist_init(&l, 0, sizeof(int)), 0u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(zvulist_push(&l, &i), 0u);
  while (zvulist_length(&l) > 66) ASSERT_EQ(zvulist_shift(&l), 0u);
  EXPECT_EQ(l.capacity, 131u);
  ASSERT_EQ(zvulist_shift(&l), 0u);
  EXPECT_EQ(l.capacity, 65u);
  // Shrinking also repacks: after 35 shifts the items 35 to 99 sit at slots 0 to 64.
  EXPECT_EQ(l.start, 0u);
  EXPECT_EQ(*(int *)zvulist_get(&l, 0), 35);
  EXPECT_EQ(*(int *)zvulist_get(&l, 64), 99);

  int next = 100;
  for (int round = 0; round < 100000; round++) {
    ASSERT_EQ(zvulist_push(&l, &next), 0u);
    next++;
    ASSERT_EQ(zvulist_shift(&l), 0u);
    // Each round pushes into a full array of 65, growing it to 131, and the shift shrinks it back.
    // If shift did not shrink, the capacity would climb.
    ASSERT_LE(l.capacity, 200u);
  }
  EXPECT_EQ(zvulist_length(&l), 65u);
  EXPECT_EQ(*(int *)zvulist_get(&l, 64), next - 1);
  zvulist_release(&l);
  EXPECT_EQ(l.data, nullptr);
}

TEST(Zvulist, UnshiftMovesItemsToTheEnd) {
  zvulist *l = zvulist_create(0, sizeof(int));
  ASSERT_NE(l, nullptr);
  for (int i = 1; i <= 3; i++) ASSERT_EQ(zvulist_push(l, &i), 0u);
  int z = 0;
  ASSERT_EQ(zvulist_unshift(l, &z), 0u);
  EXPECT_EQ(l->capacity, 32u);
  // With no free slot in front, the items move to the far end and the new one goes just before
  // them, so further unshifts need no move.
  EXPECT_EQ(l->start, 28u);  // the three items went to slots 29..31
  EXPECT_EQ(items(l), (std::vector<int>{0, 1, 2, 3}));
  int four = 4;
  ASSERT_EQ(zvulist_push(l, &four), 0u);  // start + count reached the end
  // Growth depends on the end of the array being reached, not on it being full: 28 slots in front
  // are free, yet 28 + 4 = 32 forces it.
  EXPECT_EQ(l->capacity, 4u + 32u + 1u);
  EXPECT_EQ(items(l), (std::vector<int>{0, 1, 2, 3, 4}));
  zvulist_destroy(&l);

  // A full list at start 0 grows to capacity + count + 1.
  l = zvulist_create(2, sizeof(int));
  ASSERT_NE(l, nullptr);
  for (int i = 1; i <= 2; i++) ASSERT_EQ(zvulist_push(l, &i), 0u);
  ASSERT_EQ(zvulist_unshift(l, &z), 0u);
  EXPECT_EQ(l->capacity, 5u);
  // After growing to 5, the two old items take slots 3 and 4 and the new one slot 2.
  EXPECT_EQ(l->start, 2u);
  EXPECT_EQ(items(l), (std::vector<int>{0, 1, 2}));
  zvulist_destroy(&l);
}

TEST(Zvulist, IndexedOperations) {
  zvulist *l = zvulist_create(0, sizeof(int));
  ASSERT_NE(l, nullptr);
  for (int i = 0; i < 5; i++) ASSERT_EQ(zvulist_push(l, &i), 0u);
  zvrc rc = 0;
  // at and get return null alike for a bad index; at also reports the code, and resets it to 0 on
  // success.
  EXPECT_EQ(zvulist_at(l, 5, &rc), nullptr);
  EXPECT_EQ(rc, (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(*(int *)zvulist_at(l, 4, &rc), 4);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(zvulist_get(l, 5), nullptr);

  int v = 9;
  // Insert accepts an index equal to the length, which appends; set and remove need an existing
  // item.
  EXPECT_EQ(zvulist_insert(l, 6, &v), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(zvulist_insert(l, 5, &v), 0u);  // appends
  v = 7;
  EXPECT_EQ(zvulist_insert(l, 0, &v), 0u);
  v = 8;
  EXPECT_EQ(zvulist_insert(l, 3, &v), 0u);
  // From 0 to 4: 9 is appended, 7 goes in front, then 8 lands at index 3, moving 2 and what
  // follows up by one.
  EXPECT_EQ(items(l), (std::vector<int>{7, 0, 1, 8, 2, 3, 4, 9}));
  EXPECT_EQ(zvulist_set(l, 8, &v), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  v = 6;
  EXPECT_EQ(zvulist_set(l, 7, &v), 0u);
  EXPECT_EQ(zvulist_remove(l, 8), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(zvulist_remove(l, 3), 0u);
  EXPECT_EQ(zvulist_shift(l), 0u);
  EXPECT_EQ(items(l), (std::vector<int>{0, 1, 2, 3, 4, 6}));

  zvulist_sort(l, cmp_int3, nullptr);
  v = -1;
  ASSERT_EQ(zvulist_unshift(l, &v), 0u);
  v = 5;
  // Overwriting the new front item gives 5, 0, 1, 2, 3, 4, 6, so the second sort has something to
  // reorder.
  ASSERT_EQ(zvulist_set(l, 0, &v), 0u);
  zvulist_sort(l, cmp_int3, nullptr);
  EXPECT_EQ(items(l), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

  zvulist *c = zvulist_clone(l);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->start, 0u);
  // Seven items would fit in less, but a clone of a non-empty list gets at least 32 slots.
  EXPECT_EQ(c->capacity, 32u);
  EXPECT_EQ(items(c), items(l));
  zvulist_destroy(&c);

  ASSERT_EQ(zvulist_reset(l), 0u);
  EXPECT_EQ(zvulist_length(l), 0u);
  EXPECT_EQ(l->capacity, 32u);
  EXPECT_EQ(zvulist_reset(nullptr), 0u);
  zvulist_destroy(&l);
  zvulist_destroy(nullptr);
}

TEST(Zvulist, CloneCapacity) {
  zvulist *l = zvulist_create(100, sizeof(int));
  ASSERT_NE(l, nullptr);
  zvulist *c = zvulist_clone(l);  // empty: keeps the source's capacity
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->capacity, 100u);
  zvulist_destroy(&c);
  for (int i = 0; i < 40; i++) ASSERT_EQ(zvulist_push(l, &i), 0u);
  c = zvulist_clone(l);
  ASSERT_NE(c, nullptr);
  // With more than 32 items the clone is sized to the count, not to the source's 100.
  EXPECT_EQ(c->capacity, 40u);
  EXPECT_EQ(items(c), items(l));
  zvulist_destroy(&c);
  zvulist_destroy(&l);
}

// --- zvlist ---

TEST(Zvlist, BlocksAreNulTerminatedCopies) {
  zvlist *l = zvlist_create(0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->capacity, 32u);
  // A writable array, so that changing it after the push shows the list holds its own copy.
  char src[] = "abc";
  ASSERT_EQ(zvlist_push(l, src, 3), 0u);
  src[0] = 'x';
  size_t sz = 0;
  // Seeded non-zero: a successful call has to write 0 itself.
  zvrc rc = 1;
  const char *b = (const char *)zvlist_at(l, 0, &sz, &rc);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(sz, 3u);
  // Comparing four bytes covers the terminator, which the reported size of 3 leaves out.
  EXPECT_EQ(memcmp(b, "abc", 4), 0);  // with its NUL
  EXPECT_EQ(zvlist_at(l, 1, &sz, &rc), nullptr);
  EXPECT_EQ(rc, (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(zvlist_get(l, 1, nullptr), nullptr);

  // Binary content and empty blocks keep their sizes.
  ASSERT_EQ(zvlist_push(l, "a\0b", 3), 0u);
  ASSERT_EQ(zvlist_push(l, "", 0), 0u);
  EXPECT_EQ(texts(l), (std::vector<std::string>{"abc", std::string("a\0b", 3), ""}));
  zvlist_destroy(&l);
  EXPECT_EQ(l, nullptr);
}

TEST(Zvlist, SetReusesOrEnlargesBlock) {
  zvlist l;
  ASSERT_EQ(zvlist_init(&l, 0), 0u);
  ASSERT_EQ(zvlist_push(&l, "hello", 5), 0u);
  // Kept to tell whether set reuses the block: 2 bytes fit where 5 were, so the address must not
  // change.
  void *before = zvlist_get(&l, 0, nullptr);
  ASSERT_EQ(zvlist_set(&l, 0, "hi", 2), 0u);
  size_t sz;
  EXPECT_EQ(zvlist_get(&l, 0, &sz), before);
  EXPECT_EQ(sz, 2u);
  EXPECT_STREQ((const char *)before, "hi");
  // 13 bytes exceed the old block, which may move, so before is not used past this point.
  ASSERT_EQ(zvlist_set(&l, 0, "a longer text", 13), 0u);
  EXPECT_STREQ((const char *)zvlist_get(&l, 0, &sz), "a longer text");
  EXPECT_EQ(sz, 13u);
  // Source inside the block itself.
  const char *cur = (const char *)zvlist_get(&l, 0, nullptr);
  // Source and destination overlap: cur + 2 is "longer text", and its first 6 bytes move to the
  // front of the same block.
  ASSERT_EQ(zvlist_set(&l, 0, cur + 2, 6), 0u);
  EXPECT_STREQ((const char *)zvlist_get(&l, 0, nullptr), "longer");
  EXPECT_EQ(zvlist_set(&l, 1, "x", 1), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  zvlist_release(&l);
  EXPECT_EQ(l.items, nullptr);
}

// Pop, shift and remove give the block itself to the caller, who must free() it; at and get merely
// lend it.
TEST(Zvlist, TakeOperationsHandOverBlocks) {
  zvlist *l = zvlist_create(2);
  ASSERT_NE(l, nullptr);
  const char *words[] = {"b", "c", "d"};
  for (const char *w : words) ASSERT_EQ(zvlist_push(l, w, 1), 0u);
  EXPECT_EQ(l->capacity, 2u + 2u + 1u);
  ASSERT_EQ(zvlist_unshift(l, "a", 1), 0u);
  ASSERT_EQ(zvlist_insert(l, 2, "bc", 2), 0u);
  // The list has five entries here, so 6 is past the end while 5 still appends.
  EXPECT_EQ(zvlist_insert(l, 6, "z", 1), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  ASSERT_EQ(zvlist_insert(l, 5, "e", 1), 0u);
  EXPECT_EQ(texts(l), (std::vector<std::string>{"a", "b", "bc", "c", "d", "e"}));

  size_t sz;
  zvrc rc;
  char *p = (char *)zvlist_pop(l, &sz, &rc);
  EXPECT_STREQ(p, "e");
  EXPECT_EQ(rc, 0u);
  free(p);
  p = (char *)zvlist_shift(l, &sz, &rc);
  EXPECT_STREQ(p, "a");
  free(p);
  // After the pop and the shift the list is b, bc, c, d, so index 1 is "bc".
  p = (char *)zvlist_remove(l, 1, &sz, &rc);
  EXPECT_STREQ(p, "bc");
  EXPECT_EQ(sz, 2u);
  free(p);
  EXPECT_EQ(zvlist_remove(l, 3, &sz, &rc), nullptr);
  EXPECT_EQ(rc, (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(texts(l), (std::vector<std::string>{"b", "c", "d"}));

  zvlist *c = zvlist_clone(l);
  ASSERT_NE(c, nullptr);
  // A non-empty clone is sized exactly to its count, with no minimum of 32 as in zvulist.
  EXPECT_EQ(c->capacity, 3u);
  EXPECT_EQ(texts(c), texts(l));
  // Different addresses show that the blocks are copied; shared ones would be freed twice by the
  // two destroys.
  EXPECT_NE(zvlist_get(c, 0, nullptr), zvlist_get(l, 0, nullptr));
  zvlist_destroy(&c);

  while (zvlist_length(l)) free(zvlist_pop(l, nullptr, nullptr));
  EXPECT_EQ(zvlist_pop(l, &sz, &rc), nullptr);
  EXPECT_EQ(rc, (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(zvlist_shift(l, &sz, &rc), nullptr);
  c = zvlist_clone(l);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->capacity, 32u);
  zvlist_destroy(&c);
  zvlist_destroy(&l);
}

TEST(Zvlist, ShiftCompactsAtMultiplesOf256) {
  zvlist *l = zvlist_create(0);
  ASSERT_NE(l, nullptr);
  for (int i = 0; i < 1000; i++) {
    std::string s = std::to_string(i);
    ASSERT_EQ(zvlist_push(l, s.data(), s.size()), 0u);
  }
  // Shift normally just advances start. Compaction is considered when start is a multiple of 256,
  // and done if start exceeds half of what is left.
  for (int i = 0; i < 256; i++) free(zvlist_shift(l, nullptr, nullptr));
  // 744 / 2 = 372 is more than 256, so moving the entries does not pay yet.
  EXPECT_EQ(l->start, 256u);  // not above half of the 744 left
  for (int i = 0; i < 255; i++) free(zvlist_shift(l, nullptr, nullptr));
  EXPECT_EQ(l->start, 511u);  // not a multiple of 256
  free(zvlist_shift(l, nullptr, nullptr));
  EXPECT_EQ(l->start, 0u);  // 512 > 488 / 2
  EXPECT_EQ(zvlist_length(l), 488u);
  // Blocks 0 to 511 were taken, so "512" is now first and "999" sits at index 487.
  EXPECT_STREQ((const char *)zvlist_get(l, 0, nullptr), "512");
  EXPECT_STREQ((const char *)zvlist_get(l, 487, nullptr), "999");
  zvlist_destroy(&l);
}

namespace {
// Sort passes list entries, not the blocks, hence the step through data. strcmp relies on the
// terminator that push adds. A non-null op reverses the order.
int cmp_entries(const void *a, const void *b, void *op) {
  const zvlist_item *x = (const zvlist_item *)a, *y = (const zvlist_item *)b;
  int r = strcmp((const char *)x->data, (const char *)y->data);
  return op ? -r : r;
}
}  // namespace

TEST(Zvlist, SortComparesEntries) {
  zvlist *l = zvlist_create(0);
  ASSERT_NE(l, nullptr);
  for (const char *w : {"pear", "apple", "fig"}) ASSERT_EQ(zvlist_push(l, w, strlen(w)), 0u);
  // Leaves start at 1, so the sort must begin at the first live entry and not at slot 0, where
  // "pear" was.
  free(zvlist_shift(l, nullptr, nullptr));
  ASSERT_EQ(zvlist_push(l, "kiwi", 4), 0u);
  zvlist_sort(l, cmp_entries, nullptr);
  EXPECT_EQ(texts(l), (std::vector<std::string>{"apple", "fig", "kiwi"}));
  // The comparator tests just the address for null; the value 1 is not read.
  int desc = 1;
  zvlist_sort(l, cmp_entries, &desc);
  EXPECT_EQ(texts(l), (std::vector<std::string>{"kiwi", "fig", "apple"}));
  zvlist_destroy(&l);
}
