// Concurrent writers on one store with the log: each thread appends to its own database and
// commits (group commit or sync) while the worker checkpoints; afterwards every chain is whole.
#include <thread>
#include <vector>

#include "zval.h"
#include "zvkv.h"
#include "zvtest_dir.h"
#include "zvtest_recs.h"

namespace {

class ZvkvConcurrency : public ZvTmpDir {};

TEST_F(ZvkvConcurrency, WritersCommitWhileTheWorkerCheckpoints) {
  std::string p = path("c.db");
  ZVKV_OPTS o{};
  o.path = p.c_str();
  o.wal.enabled = true;
  o.wal.checkpoint_buffer_size = 1 << 20;
  o.wal.buffer_size = 32 << 10;
  ZVKV *s = nullptr;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  const int kThreads = 4, kRecs = 300;
  std::vector<ZVKV_DB *> dbs(kThreads);
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(zvkv_db_get(s, (uint32_t)t + 1, 0, &dbs[t]), 0u);
  std::vector<zvrc> rcs(kThreads, 0);
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([&, t] {
      for (uint64_t k = 0; k < kRecs && !rcs[t]; ++k) {
        rcs[t] = zvtest::rec_push(s, dbs[t], k, zvtest::value_for(k + t, 100 + (k * 37) % 3000));
        if (!rcs[t] && k % 3 == 0) rcs[t] = (t % 2) ? zval_commit(s) : zvkv_sync(s, 0);
      }
    });
  }
  for (auto &x : th) x.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rcs[t], 0u) << t;
  ASSERT_EQ(zvkv_close(&s), 0u);
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  for (int t = 0; t < kThreads; ++t) {
    ZVKV_DB *db;
    ASSERT_EQ(zvkv_db_get(s, (uint32_t)t + 1, 0, &db), 0u);
    std::vector<zvtest::Rec> recs;
    ASSERT_EQ(zvtest::rec_walk(s, db, &recs), 0u);
    ASSERT_EQ(recs.size(), (size_t)kRecs);
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].key, kRecs - 1 - i);
      EXPECT_EQ(recs[i].value, zvtest::value_for(recs[i].key + t, recs[i].value.size()));
    }
  }
  ASSERT_EQ(zvkv_close(&s), 0u);
}

}  // namespace
