// Many threads querying and writing several collections while the log takes savepoints and
// checkpoints (which take the database lock for writing through the lock hook), a visitor
// that reads another collection (a nested read of the database lock), and index creation and
// removal while queries run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelu.h"
#include "qul.h"
#include "zval.h"
#include "zvp.h"

namespace {

// Worker threads only count failures here; the test thread checks the total once they have been
// joined.
struct Shared {
  KELU *db;
  std::atomic<int> errors{0};
};

// The two collections number their documents separately, so an id met in c0 may be absent from c1.
// That is no failure; other codes are passed back to the query.
zvrc reading_visitor(KELU_EXEC *ctx, KELU_DOC *doc, int64_t *) {
  Shared *s = (Shared *)ctx->opaque;
  KUL *other = nullptr;
  zvrc rc = kelu_get(s->db, "c1", doc->id, &other);
  kul_destroy(&other);
  return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
}

TEST(KeluConcurrency, QueriesWritesCheckpointsAndIndexChanges) {
  char tmpl[] = "/tmp/kelu-conc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/c.db";
  KELU_OPTS o{};
  o.kv.path = path.c_str();
  Shared s;
  ASSERT_EQ(kelu_open(&o, &s.db), 0u);
  ASSERT_EQ(kelu_ensure_index(s.db, "c1", "/v", KELU_IDX_I64), 0u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  // Even writers fill c0 and odd ones c1, so each collection ends up with 2 * 120 = 240 documents.
  constexpr int kWriters = 4, kDocs = 120;
  for (int t = 0; t < kWriters; t++) {
    ts.emplace_back([&, t] {
      const char *coll = t % 2 ? "c1" : "c0";
      for (int i = 0; i < kDocs; i++) {
        KUL *k = nullptr;
        if (kul_from_json_printf(&k, "{\"v\":%d,\"w\":%d}", i % 7, t)) {
          s.errors++;
          return;
        }
        int64_t id = 0;
        if (kelu_put_new(s.db, coll, k, &id)) s.errors++;
        kul_destroy(&k);
        if (i % 5 == 0 && kelu_patch(s.db, coll, "{\"p\":true}", id)) s.errors++;
      }
    });
  }
  for (int t = 0; t < 3; t++) {
    ts.emplace_back([&, t] {
      // Each thread needs its own query, since it rebinds :v before each run and a shared one
      // would change under another thread's execution.
      QUL *q = nullptr;
      if (qul_create(&q, t ? "c1" : "c0", "/[v = :v]")) {
        s.errors++;
        return;
      }
      for (int i = 0; !stop; i++) {
        if (qul_set_i64(q, "v", 0, i % 7)) s.errors++;
        KELU_EXEC ctx{};
        ctx.db = s.db;
        ctx.q = q;
        ctx.visitor = reading_visitor;
        ctx.opaque = &s;
        if (kelu_exec(&ctx)) s.errors++;
      }
      qul_destroy(&q);
    });
  }
  // Queries on c0 therefore run sometimes with and sometimes without the /v index. No other thread
  // touches that index, so both calls are expected to succeed each time.
  ts.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      if (kelu_ensure_index(s.db, "c0", "/v", KELU_IDX_I64)) s.errors++;
      if (kelu_remove_index(s.db, "c0", "/v", KELU_IDX_I64)) s.errors++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ts.emplace_back([&] {
    ZVKV *kv = nullptr;
    if (kelu_get_kv(s.db, &kv)) s.errors++;
    while (!stop) {
      if (zval_request_savepoint(kv)) s.errors++;
      if (zval_request_checkpoint(kv, true)) s.errors++;
      KUL *m = nullptr;
      if (kelu_get_meta(s.db, &m)) s.errors++;
      kul_destroy(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  // The writers end by themselves after kDocs rounds, while the other threads loop until stop is
  // set. Joining one of those before setting it would wait forever.
  for (int t = 0; t < kWriters; t++) ts[(size_t)t].join();
  stop = true;
  for (size_t t = kWriters; t < ts.size(); t++) ts[t].join();
  EXPECT_EQ(s.errors.load(), 0);
  // The same condition is counted with and without index use, so entries lost or left over during
  // the run show up as a difference. Both should see 34: v is 3 for 17 of the 120 values of i, in
  // two writers.
  int64_t n = 0;
  EXPECT_EQ(kelu_count_text(s.db, "c1", "/[v = 3]", &n, 0), 0u);
  int64_t m = 0;
  EXPECT_EQ(kelu_count_text(s.db, "c1", "/[v = 3] | noidx", &m, 0), 0u);
  EXPECT_EQ(n, m);
  EXPECT_EQ(kelu_count_text(s.db, "c0", "/*", &n, 0), 0u);
  EXPECT_EQ(n, kWriters / 2 * kDocs);
  EXPECT_EQ(kelu_close(&s.db), 0u);
  (void)zvp_removedir(dir.c_str());
}

}  // namespace
