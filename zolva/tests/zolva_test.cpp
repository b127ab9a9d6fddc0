// Tests of library initialisation and version: once per process, the clock-derived seed,
// and concurrent first calls.
#include "zolva.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "zvp.h"
#include "zvt_isolated.h"
#include "zvu.h"

namespace {

TEST(ZvVersion, TextAndParts) {
  EXPECT_STREQ(zv_version(), "1.4.16");
  EXPECT_EQ(zv_version_major(), 1);
  EXPECT_EQ(zv_version_minor(), 4);
  EXPECT_EQ(zv_version_patch(), 16);
  // Joining the three numbers gives "1.4.16" again, so a version bump that changes only the text
  // or only the parts fails here.
  std::string parts = std::to_string(zv_version_major()) + "." + std::to_string(zv_version_minor()) + "." +
                      std::to_string(zv_version_patch());
  EXPECT_EQ(parts, zv_version());
}

TEST(ZvInit, SecondCallReturnsAtOnceAndReseedsNothing) {
  ASSERT_EQ(zv_init(), 0u);
  EXPECT_STREQ(zvlog_explain(ZV_ERROR_ALLOC), "Memory allocation failed. (ZV_ERROR_ALLOC)");
  zvu_rand_seed(1234);
  uint32_t first = zvu_rand_u32();
  zvu_rand_seed(1234);
  // Runs between seeding and drawing: had this call reseeded, the next draw would no longer match
  // the first one taken from 1234.
  EXPECT_EQ(zv_init(), 0u);
  EXPECT_EQ(zvu_rand_u32(), first);
}

// The DISABLED_ prefix keeps this out of ordinary runs, since the seed can be observed only where
// zv_init has not yet run in the process; SeedIsByteSwappedClock starts it by its full name, so
// rename both together.
TEST(ZvInitIsolated, DISABLED_SeedIsByteSwappedClock) {
  uint64_t t0 = 0, t1 = 0;
  ASSERT_EQ(zvp_time_ms(&t0, false), 0u);
  ASSERT_EQ(zv_init(), 0u);
  ASSERT_EQ(zvp_time_ms(&t1, false), 0u);
  // Must be drawn before the loop below, which reseeds the generator.
  uint32_t drawn = zvu_rand_u32();
  bool found = false;
  // The exact millisecond zv_init read is unknown, but it lies between t0 and t1, so each
  // candidate is tried.
  for (uint64_t ms = t0; ms <= t1 && !found; ++ms) {
    uint32_t low = (uint32_t)ms;
    // Reverses the four bytes: 0x11223344 becomes 0x44332211.
    uint32_t seed = (low >> 24) | ((low >> 8) & 0xFF00u) | ((low << 8) & 0xFF0000u) | (low << 24);
    zvu_rand_seed(seed);
    found = zvu_rand_u32() == drawn;
  }
  EXPECT_TRUE(found) << "no millisecond in [" << t0 << ", " << t1 << "] gives the first draw";
  ZVT_ISOLATED_END();
}

TEST(ZvInit, SeedIsByteSwappedClock) {
  EXPECT_EQ(zvt_run_isolated("ZvInitIsolated.DISABLED_SeedIsByteSwappedClock"), ZVT_ISOLATED_OK);
}

TEST(ZvInitConcurrency, ConcurrentFirstCallsAllSucceed) {
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (zv_init()) failures.fetch_add(1);
    });
  }
  // Releases the spinning threads together, so that their calls overlap.
  go.store(true);
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zv_init(), 0u);
  EXPECT_STREQ(zvlog_explain(ZV_ERROR_FAIL), "Unspecified error. (ZV_ERROR_FAIL)");
}

}  // namespace
