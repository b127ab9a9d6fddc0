// Tests of memory pools and growable strings: chunk growth, alignment, the reuse of freed
// huge chunks (also from several threads), splitting, formatting (long texts, failing
// formats), sources inside the string's own buffer and user data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvpool.h"
#include "zvxstr.h"

namespace {

// Ties a pool to its scope, so it is destroyed even when an ASSERT leaves the test early.
struct pool_deleter {
  void operator()(zvpool *p) const { zvpool_destroy(p); }
};
using pool_ptr = std::unique_ptr<zvpool, pool_deleter>;

struct xstr_deleter {
  void operator()(zvxstr *x) const { zvxstr_destroy(x); }
};
using xstr_ptr = std::unique_ptr<zvxstr, xstr_deleter>;

// Copies an array that ends with a null pointer. A null array also gives an empty vector, so
// callers must test for null themselves where the difference matters.
std::vector<std::string> parts_of(char **parts) {
  std::vector<std::string> v;
  for (; parts && *parts; ++parts) v.emplace_back(*parts);
  return v;
}

// A wide text that no multibyte conversion accepts, so the C library's formatting fails.
const wchar_t BAD_WIDE[] = {(wchar_t)0xD800, 0};

// Count and last argument of the dispose calls. Tests that use them reset the count first.
int g_disposed;
void *g_disposed_data;
void count_dispose(void *data) {
  ++g_disposed;
  g_disposed_data = data;
}

}  // namespace

TEST(ZvpoolTest, SmallAllocationsAreEightBytesApartAndAligned) {
  pool_ptr pool(zvpool_create(0));
  ASSERT_TRUE(pool);
  EXPECT_EQ(zvpool_chunk_size(pool.get()), 8192u);
  char *a = static_cast<char *>(zvpool_alloc(1, pool.get()));
  char *b = static_cast<char *>(zvpool_alloc(1, pool.get()));
  ASSERT_TRUE(a && b);
  // A request for 1 byte takes 8, as sizes are rounded up to a multiple of 8.
  EXPECT_EQ(b - a, 8);
  for (size_t n : {3, 13, 24, 1}) {
    auto p = reinterpret_cast<uintptr_t>(zvpool_alloc(n, pool.get()));
    EXPECT_EQ(p % 8, 0u) << n;
  }
  // The two 1-byte requests took 16 bytes; 3, 13, 24 and 1 are then rounded up to 8, 16, 24 and 8,
  // which makes 72 in all.
  EXPECT_EQ(zvpool_chunk_used(pool.get()), 16u + 8 + 16 + 24 + 8);
  // Size 0 takes no space and returns the next free address.
  char *z = static_cast<char *>(zvpool_alloc(0, pool.get()));
  char *c = static_cast<char *>(zvpool_alloc(8, pool.get()));
  EXPECT_EQ(z, c);
}

TEST(ZvpoolTest, ChunkGrowthFollowsUsedPlusRequestPlusSize) {
  pool_ptr pool(zvpool_create_empty());
  ASSERT_TRUE(pool);
  EXPECT_EQ(zvpool_chunk_size(pool.get()), 0u);
  EXPECT_EQ(zvpool_alloc(0, pool.get()), nullptr);  // no chunk yet
  ASSERT_TRUE(zvpool_alloc(100, pool.get()));
  // 100 is rounded up to 104, and with no chunk before it there is nothing to add.
  EXPECT_EQ(zvpool_chunk_size(pool.get()), 104u);
  EXPECT_EQ(zvpool_chunk_used(pool.get()), 104u);
  ASSERT_TRUE(zvpool_alloc(8, pool.get()));
  // The full chunk cannot take 8 more bytes. The new one has 104 used + 8 requested + 104 old size
  // = 216, and its own use starts again at 8.
  EXPECT_EQ(zvpool_chunk_size(pool.get()), 216u);
  EXPECT_EQ(zvpool_chunk_used(pool.get()), 8u);

  pool_ptr big(zvpool_create(0));
  ASSERT_TRUE(zvpool_alloc(10000, big.get()));
  EXPECT_EQ(zvpool_chunk_size(big.get()), 10000u + 8192);

  pool_ptr odd(zvpool_create(13));
  // The initial size is rounded up to a multiple of 8 as well.
  EXPECT_EQ(zvpool_chunk_size(odd.get()), 16u);
}

TEST(ZvpoolTest, OverflowingSizesFailAndLeaveThePoolAsItWas) {
  pool_ptr pool(zvpool_create(64));
  ASSERT_TRUE(zvpool_alloc(8, pool.get()));
  // The first two overflow when rounded up to a multiple of 8. SIZE_MAX - 60 survives the rounding
  // but overflows once the 8 used bytes and the chunk size of 64 are added.
  for (size_t n : {SIZE_MAX, SIZE_MAX - 6, SIZE_MAX - 60}) {  // each overflows a step
    EXPECT_EQ(zvpool_alloc(n, pool.get()), nullptr) << n;
    EXPECT_EQ(zvpool_chunk_size(pool.get()), 64u);
    EXPECT_EQ(zvpool_chunk_used(pool.get()), 8u);
  }
  zvrc rc = 0;
  // The given limit is what overflows here, although the text itself has only one character.
  EXPECT_EQ(zvpool_strndup(pool.get(), "x", SIZE_MAX, &rc), nullptr);
  EXPECT_EQ(rc & 0xFFFFFFFFu, ZV_ERROR_ALLOC);
  // Bit 62 is set and bit 63 is not, which marks a code with an errno.
  EXPECT_EQ(rc >> 62, 1u);  // errno packed in
}

// A freed huge chunk serves the next large pool: same pages, old bytes still there, which
// calloc must clear and a plain alloc may keep.
TEST(ZvpoolTest, FreedHugeChunkServesTheNextLargePool) {
  constexpr size_t kBig = (size_t)3 << 20;
  char *first;
  {
    // The inner scope ends the pool, and with it gives the chunk back, before the second pool asks
    // for one.
    pool_ptr pool(zvpool_create(0));
    first = static_cast<char *>(zvpool_alloc(kBig, pool.get()));
    ASSERT_TRUE(first);
    memset(first, 0xCD, kBig);
  }
  pool_ptr again(zvpool_create(0));
  char *p = static_cast<char *>(zvpool_calloc(kBig, again.get()));
  // The same address shows that the chunk was reused, and so that the zeros checked below come
  // from clearing and not from fresh pages.
  ASSERT_EQ(p, first);
  EXPECT_EQ(zvpool_chunk_size(again.get()), (size_t)4 << 20);  // the whole kept mapping
  // One byte in every 4096 is enough to notice a page that was not cleared.
  for (size_t i = 0; i < kBig; i += 4096) ASSERT_EQ(p[i], 0) << i;
  // A request larger than anything kept gets a new mapping; the rest of the kept one serves
  // smaller requests first.
  EXPECT_EQ(zvpool_alloc(8, again.get()), p + kBig);
  char *q = static_cast<char *>(zvpool_alloc(4 * kBig, again.get()));
  ASSERT_TRUE(q);
  // Touching the last byte shows that the new mapping covers the whole 12 MiB.
  q[4 * kBig - 1] = 1;
}

#if defined(__SANITIZE_ADDRESS__)
// Kept chunks stay poisoned: a use after destroy is reported, as before they were kept.
TEST(ZvpoolDeathTest, UseOfAKeptChunkIsReported) {
  // The statement runs in a child process that is expected to die. The volatile pointer keeps the
  // compiler from dropping a write whose result nobody reads.
  EXPECT_DEATH(
      {
        pool_ptr pool(zvpool_create(0));
        auto *p = static_cast<volatile char *>(zvpool_alloc((size_t)3 << 20, pool.get()));
        pool.reset();
        p[100] = 1;
      },
      "use-after-poison");
}
#endif

// Pools on several threads take and give back huge chunks at once: no chunk is ever handed to
// two pools (each fills its chunk and finds its own bytes there).
TEST(ZvpoolConcurrencyTest, HugeChunksAreNeverSharedBetweenPools) {
  constexpr size_t kBig = (size_t)2 << 20;
  // Failures are counted and checked after the join, since a fatal assertion in a worker would
  // only end that thread's function.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 50; round++) {
        pool_ptr pool(zvpool_create(0));
        // Sizes change between 2, 4 and 6 MiB, shifted by thread, so a freed chunk often meets a
        // request of a different size.
        size_t n = kBig * (1 + (size_t)(round + t) % 3);
        auto *p = static_cast<unsigned char *>(zvpool_alloc(n, pool.get()));
        if (!p) {
          bad++;
          return;
        }
        // Each thread writes its own value, never 0, so both a foreign write and a cleared page
        // would be noticed.
        for (size_t i = 0; i < n; i += 512) p[i] = (unsigned char)(t + 1);
        // Gives other threads a chance to take and fill a chunk between the write and the check.
        std::this_thread::yield();
        for (size_t i = 0; i < n; i += 512)
          if (p[i] != (unsigned char)(t + 1)) {
            bad++;
            return;
          }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ZvpoolTest, CallocAndCopies) {
  pool_ptr pool(zvpool_create(16));
  // Dirty the first chunk, then start a fresh one that calloc must clear.
  memset(zvpool_alloc(16, pool.get()), 0xAB, 16);
  // The first chunk is full after 16 bytes, so these 37 bytes come from a new one.
  auto *z = static_cast<unsigned char *>(zvpool_calloc(37, pool.get()));
  ASSERT_TRUE(z);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(z[i], 0) << i;

  // Starts at 1 so that the test sees success being stored, not merely left over.
  zvrc rc = 1;
  char *s = zvpool_strdup(pool.get(), "hello", &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_STREQ(s, "hello");
  EXPECT_STREQ(zvpool_strndup_simple(pool.get(), "hello", 3), "hel");
  EXPECT_STREQ(zvpool_strdup_simple(pool.get(), ""), "");
  // The copy stops at the zero byte even though the limit allows 5, and the result pointer may be
  // null.
  EXPECT_STREQ(zvpool_strndup(pool.get(), "ab\0cd", 5, nullptr), "ab");
}

TEST(ZvpoolTest, TypedHelpersZeroInitialise) {
  struct rec {
    int a;
    double b;
    const char *c;
  };
  pool_ptr pool(zvpool_create(16));
  memset(zvpool_alloc(16, pool.get()), 0xCD, 16);
  rec *r = zvpool_new<rec>(pool.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, 0);
  EXPECT_EQ(r->c, nullptr);
  uint64_t *arr = zvpool_new_array<uint64_t>(pool.get(), 100);
  ASSERT_TRUE(arr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(arr[i], 0u);
  // SIZE_MAX / 4 elements of 8 bytes do not fit in size_t; the call must refuse them instead of
  // allocating a wrapped product.
  EXPECT_EQ(zvpool_new_array<uint64_t>(pool.get(), SIZE_MAX / 4), nullptr);
}

TEST(ZvpoolTest, PrintfFormatsIntoThePool) {
  pool_ptr pool(zvpool_create_empty());
  char *s = zvpool_printf(pool.get(), "%s-%d-%05.1f", "ab", 42, 3.14159);
  EXPECT_STREQ(s, "ab-42-003.1");
  std::string big(5000, 'q');
  // 5002 characters do not fit in the chunk left by the first short text, so the formatted text
  // has to move to a larger one.
  EXPECT_EQ(std::string(zvpool_printf(pool.get(), "<%s>", big.c_str())), "<" + big + ">");
  EXPECT_STREQ(zvpool_printf(pool.get(), "%s", ""), "");

  // Recorded to show that a failed format neither grows the pool nor uses up space in it.
  size_t size = zvpool_chunk_size(pool.get()), used = zvpool_chunk_used(pool.get());
  EXPECT_EQ(zvpool_printf(pool.get(), "%ls", BAD_WIDE), nullptr);
  EXPECT_EQ(zvpool_chunk_size(pool.get()), size);
  EXPECT_EQ(zvpool_chunk_used(pool.get()), used);
}

TEST(ZvpoolTest, SplitTable) {
  // Each character of delims separates on its own. One empty piece at the very end is dropped, so
  // "a," gives only "a". With trim, a piece made of blanks alone disappears, while an empty one
  // between two adjacent delimiters stays: "a, ,b" gives two pieces, but ",," gives two empty
  // ones.
  struct split_case {
    const char *text;
    const char *delims;
    bool trim;
    std::vector<std::string> want;
  };
  const split_case cases[] = {
      {"a,,b", ",", false, {"a", "", "b"}},
      {",a", ",", false, {"", "a"}},
      {"a,", ",", false, {"a"}},
      {",", ",", false, {""}},
      {"", ",", false, {}},
      {"", ",", true, {}},
      {"abc", ",", false, {"abc"}},
      {"abc", "", false, {"abc"}},
      {"a, ,b", ",", true, {"a", "b"}},
      {"a, ,b", ",", false, {"a", " ", "b"}},
      {" one , two,, three\t, four , ", ",", true, {"one", "two", "", "three", "four"}},
      {" one , two,, three\t, four , ", ",", false, {" one ", " two", "", " three\t", " four ", " "}},
      {"x;y z", "; ", false, {"x", "y", "z"}},
      {"\r\n\t\v\f x \r\n", ",", true, {"x"}},
      {"  ", ",", true, {}},
      {",,", ",", true, {"", ""}},
  };
  pool_ptr pool(zvpool_create_empty());
  for (const auto &c : cases) {
    char **parts = zvpool_split(pool.get(), c.text, c.delims, c.trim);
    // An empty text still gives an array, with no entries. Null comes back for a null text.
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(parts_of(parts), c.want) << "'" << c.text << "' trim=" << c.trim;
  }
  EXPECT_EQ(zvpool_split(pool.get(), nullptr, ",", false), nullptr);
}

TEST(ZvpoolTest, SplitPrintfFormatsThenSplits) {
  pool_ptr pool(zvpool_create_empty());
  char **parts = zvpool_split_printf(pool.get(), ",", true, "%d, %s ,%c", 7, "mid", 'z');
  EXPECT_EQ(parts_of(parts), (std::vector<std::string>{"7", "mid", "z"}));
  // Checked directly for null, because parts_of would turn a failure into an empty list.
  EXPECT_EQ(zvpool_split_printf(pool.get(), ",", true, "%ls", BAD_WIDE), nullptr);
}

TEST(ZvpoolTest, UserDataDisposedOnceOnReplaceAndDestroyUnlessTaken) {
  int first = 1, second = 2;
  g_disposed = 0;
  // A raw pointer, since the moment of destruction is part of what is tested.
  zvpool *pool = zvpool_create_empty();
  zvpool_set_user_data(pool, &first, count_dispose);
  // Replacing the data disposes of the old value at once; the new one waits for the destroy.
  zvpool_set_user_data(pool, &second, count_dispose);
  EXPECT_EQ(g_disposed, 1);
  EXPECT_EQ(g_disposed_data, &first);
  EXPECT_EQ(zvpool_user_data(pool), &second);
  zvpool_destroy(pool);
  EXPECT_EQ(g_disposed, 2);
  EXPECT_EQ(g_disposed_data, &second);

  g_disposed = 0;
  pool = zvpool_create(0);
  zvpool_set_user_data(pool, &first, count_dispose);
  // Taking cancels only the dispose call. The pointer can still be read afterwards, and the caller
  // now has to release the data.
  EXPECT_EQ(zvpool_take_user_data(pool), &first);
  EXPECT_EQ(zvpool_user_data(pool), &first);
  zvpool_destroy(pool);
  EXPECT_EQ(g_disposed, 0);
  zvpool_destroy(nullptr);
}

TEST(ZvxstrTest, CapacityGrowth) {
  xstr_ptr s(zvxstr_create());
  ASSERT_TRUE(s);
  EXPECT_EQ(zvxstr_capacity(s.get()), 16u);
  std::string twenty(20, 'a');
  ASSERT_EQ(zvxstr_cat(s.get(), twenty.data(), 20), 0u);
  // 20 characters and the terminator need 21 bytes, more than 16, so the capacity doubles to 32.
  EXPECT_EQ(zvxstr_capacity(s.get()), 32u);
  EXPECT_EQ(zvxstr_length(s.get()), 20u);

  xstr_ptr t(zvxstr_create_cap(0));
  EXPECT_EQ(zvxstr_capacity(t.get()), 16u);
  std::string hundred(100, 'b');
  ASSERT_EQ(zvxstr_cat_str(t.get(), hundred.c_str()), 0u);
  // Doubling 16 is not enough for 101 bytes, so exactly the needed size is used.
  EXPECT_EQ(zvxstr_capacity(t.get()), 101u);
  EXPECT_EQ(zvxstr_data(t.get()), hundred);

  xstr_ptr c(zvxstr_create_copy("abc", 3));
  EXPECT_EQ(zvxstr_capacity(c.get()), 4u);
  EXPECT_STREQ(zvxstr_data(c.get()), "abc");
  ASSERT_EQ(zvxstr_set_length(c.get(), 2), 0u);
  // Shortening keeps the buffer. Growing to 10 needs 11 bytes, more than twice 4, and gives
  // exactly 11.
  EXPECT_EQ(zvxstr_capacity(c.get()), 4u);
  ASSERT_EQ(zvxstr_set_length(c.get(), 10), 0u);
  EXPECT_EQ(zvxstr_capacity(c.get()), 11u);
  EXPECT_EQ(zvxstr_length(c.get()), 10u);
}

TEST(ZvxstrTest, EditingTable) {
  struct edit_case {
    const char *start;
    char op;  // s shift, p pop, u unshift "XY", c cat "XY"
    size_t n;
    const char *want;
  };
  // Removing more than the string holds empties it; the length must not wrap below 0.
  const edit_case cases[] = {
      {"abcdef", 's', 3, "def"}, {"abc", 's', 3, ""},     {"abc", 's', 10, ""},      {"abc", 's', 0, "abc"},
      {"abc", 'p', 10, ""},      {"abcdef", 'p', 2, "abcd"}, {"abc", 'p', 0, "abc"},  {"abc", 'u', 0, "XYabc"},
      {"", 'u', 0, "XY"},        {"abc", 'c', 0, "abcXY"},  {"", 'c', 0, "XY"},
  };
  for (const auto &c : cases) {
    xstr_ptr s(zvxstr_create_copy(c.start, strlen(c.start)));
    switch (c.op) {
      case 's': zvxstr_shift(s.get(), c.n); break;
      case 'p': zvxstr_pop(s.get(), c.n); break;
      case 'u': ASSERT_EQ(zvxstr_unshift(s.get(), "XY", 2), 0u); break;
      case 'c': ASSERT_EQ(zvxstr_cat(s.get(), "XY", 2), 0u); break;
    }
    EXPECT_STREQ(zvxstr_data(s.get()), c.want) << c.start << " " << c.op << c.n;
    EXPECT_EQ(zvxstr_length(s.get()), strlen(c.want));
  }
  xstr_ptr s(zvxstr_create_copy("abc", 3));
  // A null source is accepted where there is nothing to copy. With a length of 2 it is an error.
  EXPECT_EQ(zvxstr_cat_str(s.get(), nullptr), 0u);
  EXPECT_EQ(zvxstr_cat(s.get(), nullptr, 0), 0u);
  EXPECT_EQ(zvxstr_cat(s.get(), nullptr, 2), ZV_ERROR_INVALID_ARGS);
  zvxstr_clear(s.get());
  EXPECT_STREQ(zvxstr_data(s.get()), "");
  // Clearing keeps the 4 bytes for reuse.
  EXPECT_EQ(zvxstr_capacity(s.get()), 4u);
}

// Appending or prepending the string to itself must survive the realloc and the move.
TEST(ZvxstrTest, SourceInsideOwnBuffer) {
  for (int round = 0; round < 2; ++round) {
    xstr_ptr s(zvxstr_create_copy("0123456789", 10));
    // 10 characters and the terminator fill the buffer, so the next growth has to reallocate while
    // the source still points into it.
    ASSERT_EQ(zvxstr_capacity(s.get()), 11u);
    if (round == 0) {
      ASSERT_EQ(zvxstr_cat(s.get(), zvxstr_data(s.get()), 10), 0u);
      EXPECT_STREQ(zvxstr_data(s.get()), "01234567890123456789");
      ASSERT_EQ(zvxstr_capacity(s.get()), 22u);
      // 20 + 1 characters and the terminator are exactly 22 bytes, the largest text that fits
      // without growing.
      ASSERT_EQ(zvxstr_cat(s.get(), zvxstr_data(s.get()) + 5, 1), 0u);  // fits without realloc
      EXPECT_STREQ(zvxstr_data(s.get()), "012345678901234567895");
      EXPECT_EQ(zvxstr_capacity(s.get()), 22u);
    } else {
      ASSERT_EQ(zvxstr_unshift(s.get(), zvxstr_data(s.get()) + 6, 4), 0u);
      EXPECT_STREQ(zvxstr_data(s.get()), "67890123456789");
      // The whole string is its own source: 28 characters and the terminator need 29 bytes, so 22
      // doubles to 44.
      ASSERT_EQ(zvxstr_unshift(s.get(), zvxstr_data(s.get()), 14), 0u);
      EXPECT_STREQ(zvxstr_data(s.get()), "6789012345678967890123456789");
      EXPECT_EQ(zvxstr_capacity(s.get()), 44u);
      // Making room shifts the source by 2 as well. Its old address then holds "67", so the copy
      // has to follow the "89" to its new place.
      ASSERT_EQ(zvxstr_unshift(s.get(), zvxstr_data(s.get()) + 26, 2), 0u);  // fits
      EXPECT_STREQ(zvxstr_data(s.get()), "896789012345678967890123456789");
      EXPECT_EQ(zvxstr_capacity(s.get()), 44u);
    }
  }
}

TEST(ZvxstrTest, PrintfShortLongAndFailing) {
  xstr_ptr s(zvxstr_create());
  ASSERT_EQ(zvxstr_printf(s.get(), "%s=%d", "k", 5), 0u);
  EXPECT_STREQ(zvxstr_data(s.get()), "k=5");
  // With the terminator, 1023 characters make exactly 1024 bytes; the lengths lie on both sides of
  // that, and one far beyond it.
  for (size_t len : {1022u, 1023u, 1024u, 5000u}) {
    // Starts with one character, so the test also sees that formatting appends and does not
    // replace.
    xstr_ptr t(zvxstr_create_copy("<", 1));
    std::string body(len, 'x');
    ASSERT_EQ(zvxstr_printf(t.get(), "%s", body.c_str()), 0u) << len;
    EXPECT_EQ(zvxstr_length(t.get()), len + 1);
    EXPECT_EQ(std::string(zvxstr_data(t.get())), "<" + body);
  }
  size_t cap = zvxstr_capacity(s.get());
  zvrc rc = zvxstr_printf(s.get(), "tail%ls", BAD_WIDE);
  // Compared by the low 32 bits only, since an errno may be packed above them. Nothing of "tail"
  // may remain in the string.
  EXPECT_EQ(rc & 0xFFFFFFFFu, ZV_ERROR_ERRNO);
  EXPECT_STREQ(zvxstr_data(s.get()), "k=5");
  EXPECT_EQ(zvxstr_capacity(s.get()), cap);
}

TEST(ZvxstrTest, DestroyKeepHandsOverTheBuffer) {
  zvxstr *s = zvxstr_create();
  ASSERT_EQ(zvxstr_cat_str(s, "kept"), 0u);
  char *buf = zvxstr_data(s);
  // Ends the string object but not its buffer, which the caller then owns and releases with free.
  zvxstr_destroy_keep(s);
  EXPECT_STREQ(buf, "kept");
  free(buf);
}

TEST(ZvxstrTest, UserDataDisposedOnceWithTheFirstData) {
  int first = 1, second = 2;
  g_disposed = 0;
  zvxstr *s = zvxstr_create();
  zvxstr_set_user_data(s, &first, count_dispose);
  zvxstr_set_user_data(s, &second, count_dispose);
  EXPECT_EQ(g_disposed, 1);
  EXPECT_EQ(g_disposed_data, &first);
  // Once taken, the second value is not disposed of by the destroy, so the count stays at 1.
  EXPECT_EQ(zvxstr_take_user_data(s), &second);
  zvxstr_destroy(s);
  EXPECT_EQ(g_disposed, 1);

  s = zvxstr_create();
  zvxstr_set_user_data(s, &first, count_dispose);
  zvxstr_destroy(s);
  EXPECT_EQ(g_disposed, 2);
  zvxstr_destroy(nullptr);
}
