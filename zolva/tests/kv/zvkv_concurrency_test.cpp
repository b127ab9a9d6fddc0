// Concurrent writers on one store with the log: each thread appends to its own database and
// commits (group commit or sync) while the worker checkpoints; afterwards every chain is whole.
// A put that waits for a reader goes before the readers that come after it.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zval.h"
#include "zvkv.h"
#include "zvkv_ops.h"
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

// True once the thread is asleep (state S) or done: its only wait here is the lock's.
bool asleep_or(const std::atomic<pid_t> &tid, const std::atomic<bool> &done) {
  for (int i = 0; i < 20000; ++i) {
    if (done.load()) return true;
    if (pid_t t = tid.load()) {
      std::ifstream f("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(f, line);
      size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ZvkvConcurrency, PutWaitingForAReaderGoesBeforeTheReadersAfterIt) {
  std::string p = path("w.db");
  ZVKV_OPTS o{};
  o.path = p.c_str();
  ZVKV *s = nullptr;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ZVKV_DB *db = nullptr;
  ASSERT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
  char k[] = "key", v_old[] = "old", v_new[] = "new";
  ZVKV_VAL key{k, 3, 0}, old_v{v_old, 3, 0}, new_v{v_new, 3, 0};
  ASSERT_EQ(zvkv_put(db, &key, &old_v, 0), 0u);

  // A reader inside a call: this thread holds the database's shared lock.
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, db);
  ASSERT_EQ(zvkv_lock_db(db, false, false, &ctx, nullptr), 0u);
  std::atomic<pid_t> wtid{0}, rtid{0};
  std::atomic<bool> wdone{false}, rdone{false};
  std::thread writer([&] {
    wtid.store((pid_t)syscall(SYS_gettid));
    EXPECT_EQ(zvkv_put(db, &key, &new_v, 0), 0u);
    wdone.store(true);
  });
  ASSERT_TRUE(asleep_or(wtid, wdone));
  EXPECT_FALSE(wdone.load()) << "the put waits for the reader";
  std::string seen;
  std::thread reader([&] {
    rtid.store((pid_t)syscall(SYS_gettid));
    ZVKV_VAL out{};
    if (zvkv_get(db, &key, &out) == 0) seen.assign((const char *)out.data, out.size);
    zvkv_val_dispose(&out);
    rdone.store(true);
  });
  // With readers first the late reader would pass the waiting put and read the old value.
  ASSERT_TRUE(asleep_or(rtid, rdone));
  zvkv_unlock_db(db);
  writer.join();
  reader.join();
  EXPECT_EQ(seen, "new") << "a reader that came after a waiting put reads after it";
  ASSERT_EQ(zvkv_close(&s), 0u);
}

}  // namespace
