// Write-ahead log: record layouts, options, recovery up to the last savepoint, damaged and
// foreign segments, growth between checkpoints, injected I/O faults and online backups.
// Crashes are simulated by a child process that ends with _exit without closing the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zval_int.h"
#include "zvfs_io.h"
#include "zvkv.h"
#include "zvtest_dir.h"
#include "zvtest_recs.h"

namespace {

using zvtest::Rec;

class ZvalTest : public ZvTmpDir {
 protected:
  void SetUp() override {
    ZvTmpDir::SetUp();
    p_ = path("db");
    wp_ = p_ + "-wal";
  }
  void TearDown() override {
    zvfs_io_set_fault(nullptr, nullptr);
    ZvTmpDir::TearDown();
  }
  ZVKV_OPTS opts() {
    ZVKV_OPTS o{};
    o.path = p_.c_str();
    o.wal.enabled = true;
    o.wal.checkpoint_sec = 100000;  // the tests decide when to checkpoint
    o.wal.savepoint_sec = 50000;
    return o;
  }
  ZVKV *open_store(ZVKV_OPTS o) {
    ZVKV *s = nullptr;
    EXPECT_EQ(zvkv_open(&o, &s), 0u);
    return s;
  }
  ZVKV_DB *db1(ZVKV *s) {
    ZVKV_DB *db = nullptr;
    EXPECT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
    return db;
  }
  // Runs fn in a child that then ends without closing anything.
  void crash_child(const std::function<bool()> &fn) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(fn() ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::vector<uint8_t> log_bytes() {
    std::vector<uint8_t> b;
    int fd = open(wp_.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    b.resize((size_t)st.st_size);
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), (ssize_t)b.size());
    close(fd);
    return b;
  }
  void write_log(const std::vector<uint8_t> &b) {
    int fd = open(wp_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
    close(fd);
  }
  void checkpoint(ZVKV *s) {
    ASSERT_EQ(zval_lock(s->wal), 0u);
    uint64_t ts;
    EXPECT_EQ(zval_checkpoint(s->wal, &ts, false), 0u);
    ASSERT_EQ(zval_unlock(s->wal), 0u);
  }
  std::vector<uint64_t> keys(ZVKV *s) {
    std::vector<Rec> recs;
    EXPECT_EQ(zvtest::rec_walk(s, db1(s), &recs), 0u);
    std::vector<uint64_t> k;
    for (auto &r : recs) k.push_back(r.key);
    return k;
  }
  std::string p_, wp_;
};

TEST_F(ZvalTest, SetRecordAndSegmentLayout) {
  ZVKV *s = open_store(opts());
  checkpoint(s);
  EXPECT_EQ(log_bytes().size(), 0u);
  ASSERT_EQ(s->wal->lsnr.on_fill(&s->wal->lsnr, 140, 0, 1, 0), 0u);
  ASSERT_EQ(zval_sync(s), 0u);
  std::vector<uint8_t> b = log_bytes();
  ASSERT_EQ(b.size(), 36u);
  EXPECT_EQ(b[0], 127);
  EXPECT_NE(b[1] | b[2] | b[3], 0);  // the log's salt
  EXPECT_EQ(zvkv_get_u32(&b[4]), zvu_crc32(&b[12], 24, 0));
  EXPECT_EQ(zvkv_get_u32(&b[8]), 24u);
  std::vector<uint8_t> rec(b.begin() + 12, b.end());
  std::vector<uint8_t> want(24, 0);
  want[0] = 1;
  want[8] = 0x8c;
  want[16] = 1;
  EXPECT_EQ(rec, want);
  ASSERT_EQ(zvkv_close(&s), 0u);
  EXPECT_EQ(log_bytes().size(), 0u);
}

TEST_F(ZvalTest, LargeWriteFollowsItsSegmentAndOptions) {
  auto o = opts();
  o.wal.buffer_size = 4096;
  o.wal.checkpoint_sec = 5;
  o.wal.savepoint_sec = 0;
  ZVKV *s = open_store(o);
  EXPECT_EQ(s->wal->checkpoint_sec, 10u);
  EXPECT_EQ(s->wal->savepoint_sec, 5u);
  EXPECT_TRUE(s->wal->check_crc);
  int64_t at = 0, len = 0;
  ASSERT_EQ(s->fsm.allocate(&s->fsm, 5000, &at, &len, ZVFSM_ALLOC_EXTEND_FILE), 0u);
  checkpoint(s);
  std::string data = zvtest::value_for(1, 5000);
  ASSERT_EQ(zval_note_write(s->wal, (uint64_t)at, data.data(), data.size()), 0u);
  ASSERT_EQ(zval_sync(s), 0u);
  std::vector<uint8_t> b = log_bytes();
  ASSERT_EQ(b.size(), 12u + 20 + 5000);
  EXPECT_EQ(zvkv_get_u32(&b[8]), 20u);
  EXPECT_EQ(b[12], 3);
  EXPECT_EQ(zvkv_get_u32(&b[16]), zvu_crc32(data.data(), 5000, 0));
  EXPECT_EQ(zvkv_get_u32(&b[20]), 5000u);
  EXPECT_EQ(zvkv_get_u64(&b[24]), (uint64_t)at);
  EXPECT_EQ(std::string(b.begin() + 32, b.end()), data);
  ASSERT_EQ(zvkv_close(&s), 0u);

  o.wal.check_crc = -1;
  o.wal.savepoint_sec = 400;
  o.wal.checkpoint_sec = 0;
  s = open_store(o);
  EXPECT_EQ(s->wal->savepoint_sec, 150u);
  checkpoint(s);
  ASSERT_EQ(zval_note_write(s->wal, (uint64_t)at, "abc", 3), 0u);
  ASSERT_EQ(zval_sync(s), 0u);
  b = log_bytes();
  EXPECT_EQ(zvkv_get_u32(&b[4]), 0u);
  EXPECT_EQ(zvkv_get_u32(&b[16]), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

TEST_F(ZvalTest, RecoveryStopsAtTheLastSavepoint) {
  ZVKV *s = open_store(opts());
  ASSERT_NE(db1(s), nullptr);
  ASSERT_EQ(zvkv_close(&s), 0u);
  crash_child([&] {
    ZVKV *c = nullptr;
    auto o = opts();
    if (zvkv_open(&o, &c)) return false;
    ZVKV_DB *db;
    if (zvkv_db_get(c, 1, 0, &db)) return false;
    for (uint64_t k = 0; k < 3; ++k) {
      if (zvtest::rec_push(c, db, k, zvtest::value_for(k, 100))) return false;
      if (k < 2 && zvkv_sync(c, 0)) return false;
    }
    return zval_sync(c) == 0;  // the third record is in the log, but after the last fixpoint
  });
  s = open_store(opts());
  EXPECT_EQ(keys(s), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(log_bytes().size(), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);

  // Without any fixpoint nothing is applied and the log is emptied.
  crash_child([&] {
    ZVKV *c = nullptr;
    auto o = opts();
    if (zvkv_open(&o, &c)) return false;
    ZVKV_DB *db;
    if (zvkv_db_get(c, 1, 0, &db)) return false;
    uint64_t ts;
    if (zval_lock(c->wal) || zval_checkpoint(c->wal, &ts, false) || zval_unlock(c->wal)) return false;
    if (zvtest::rec_push(c, db, 9, "nine")) return false;
    return zval_sync(c) == 0;
  });
  EXPECT_GT(log_bytes().size(), 0u);
  s = open_store(opts());
  EXPECT_EQ(keys(s), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(log_bytes().size(), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

TEST_F(ZvalTest, DamagedTailAndSegmentsEndTheLog) {
  ZVKV *s = open_store(opts());
  ASSERT_NE(db1(s), nullptr);
  ASSERT_EQ(zvkv_close(&s), 0u);
  auto run = [&](uint64_t base) {
    crash_child([&] {
      ZVKV *c = nullptr;
      auto o = opts();
      o.open_flags = 0;
      if (zvkv_open(&o, &c)) return false;
      ZVKV_DB *db;
      if (zvkv_db_get(c, 1, 0, &db)) return false;
      uint64_t ts;
      if (zval_lock(c->wal) || zval_checkpoint(c->wal, &ts, false) || zval_unlock(c->wal)) return false;
      for (uint64_t k = base; k < base + 3; ++k) {
        if (zvtest::rec_push(c, db, k, zvtest::value_for(k, 3000))) return false;
        if (zvkv_sync(c, 0)) return false;
      }
      return true;
    });
  };
  run(10);
  std::vector<uint8_t> good = log_bytes();
  // Garbage after the last segment ends the log (no crash leaves it: it is told as damage).
  std::vector<uint8_t> torn = good;
  for (int i = 0; i < 100; ++i) torn.push_back((uint8_t)(i * 37 + 1));
  write_log(torn);
  s = open_store(opts());
  EXPECT_EQ(keys(s), (std::vector<uint64_t>{12, 11, 10}));
  ASSERT_EQ(zvkv_close(&s), 0u);

  // A flipped byte in the last record's data: recovery ends at the savepoint before it.
  run(20);
  std::vector<uint8_t> flipped = log_bytes();
  flipped[flipped.size() - 100] ^= 0x40;
  write_log(flipped);
  s = open_store(opts());
  std::vector<uint64_t> k = keys(s);
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[0], 21u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

TEST_F(ZvalTest, SegmentsOfAnOlderLogAreNotReplayed) {
  ZVKV *s = open_store(opts());
  ASSERT_NE(db1(s), nullptr);
  ASSERT_EQ(zvkv_close(&s), 0u);
  auto push_crash = [&](uint64_t key) {
    crash_child([&] {
      ZVKV *c = nullptr;
      auto o = opts();
      if (zvkv_open(&o, &c)) return false;
      ZVKV_DB *db;
      if (zvkv_db_get(c, 1, 0, &db)) return false;
      uint64_t ts;
      if (zval_lock(c->wal) || zval_checkpoint(c->wal, &ts, false) || zval_unlock(c->wal)) return false;
      if (zvtest::rec_push(c, db, key, zvtest::value_for(key, 200))) return false;
      return zvkv_sync(c, 0) == 0;
    });
  };
  push_crash(100);
  std::vector<uint8_t> older = log_bytes();
  s = open_store(opts());  // recovers 100 and empties the log
  ASSERT_EQ(zvkv_close(&s), 0u);
  s = open_store(opts());
  ZVKV_DB *db = db1(s);
  ASSERT_EQ(zvtest::rec_drop_oldest(s, db), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
  push_crash(200);
  // The newer log followed by the bytes of the older one, as a crash could leave them.
  std::vector<uint8_t> mixed = log_bytes();
  mixed.insert(mixed.end(), older.begin(), older.end());
  write_log(mixed);
  s = open_store(opts());
  std::vector<uint64_t> k = keys(s);
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k[0], 200u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

// Growth between checkpoints keeps the changes made before it (no checkpoint runs inside).
// Replays let the log's pages go every few MiB: a recovery and a closing checkpoint of a log
// far longer than that keep every change.
TEST_F(ZvalTest, LongReplaysKeepEveryChange) {
  const uint64_t kRecs = 700, kLen = 16000;
  auto key_of = [](uint64_t k) { return "key" + std::to_string(k); };
  auto check = [&](ZVKV *s, uint64_t version) {
    ZVKV_DB *db = db1(s);
    for (uint64_t k = 0; k < kRecs; ++k) {
      std::string ks = key_of(k);
      ZVKV_VAL key{ks.data(), ks.size(), 0}, v{};
      ASSERT_EQ(zvkv_get(db, &key, &v), 0u) << k;
      std::string got((char *)v.data, v.size);
      zvkv_val_dispose(&v);
      ASSERT_EQ(got, zvtest::value_for(k + (k % 2 ? version : 0), kLen)) << k;
    }
  };
  auto put_all = [&](ZVKV *s, uint64_t version, bool odd_only) {
    ZVKV_DB *db = db1(s);
    for (uint64_t k = odd_only ? 1 : 0; k < kRecs; k += odd_only ? 2 : 1) {
      std::string ks = key_of(k), vs = zvtest::value_for(k + (k % 2 ? version : 0), kLen);
      ZVKV_VAL key{ks.data(), ks.size(), 0}, v{vs.data(), vs.size(), 0};
      if (zvkv_put(db, &key, &v, 0)) return false;
    }
    return true;
  };
  crash_child([&] {
    ZVKV *c = nullptr;
    auto o = opts();
    if (zvkv_open(&o, &c)) return false;
    return put_all(c, 0, false) && zvkv_sync(c, 0) == 0;  // ends without a checkpoint
  });
  ASSERT_GT(log_bytes().size(), 3 * (4u << 20));
  ZVKV *s = open_store(opts());
  check(s, 0);
  ASSERT_TRUE(put_all(s, 1, true));
  ASSERT_EQ(zvkv_close(&s), 0u);
  s = open_store(opts());
  check(s, 1);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

TEST_F(ZvalTest, GrowthKeepsChangesAndTakesNoCheckpoint) {
  ZVKV *s = open_store(opts());
  ASSERT_NE(db1(s), nullptr);
  ASSERT_EQ(zvkv_close(&s), 0u);
  crash_child([&] {
    ZVKV *c = nullptr;
    auto o = opts();
    if (zvkv_open(&o, &c)) return false;
    ZVKV_DB *db;
    if (zvkv_db_get(c, 1, 0, &db)) return false;
    uint64_t ts;
    if (zval_lock(c->wal) || zval_checkpoint(c->wal, &ts, false) || zval_unlock(c->wal)) return false;
    zvfs_fsm_state st0, st1;
    if (zvkv_state(c, &st0)) return false;
    uint64_t k = 0;
    for (; k < 400; ++k) {
      if (zvtest::rec_push(c, db, k, zvtest::value_for(k, 5000))) return false;
    }
    if (zvkv_state(c, &st1) || st1.exfile.fsize <= 2 * st0.exfile.fsize) return false;
    // Nothing has reached the data file: its size grew, its header still shows no records.
    if (zvkv_sync(c, 0)) return false;
    return c->wal->mbytes > 0;
  });
  s = open_store(opts());
  std::vector<uint64_t> k = keys(s);
  ASSERT_EQ(k.size(), 400u);
  EXPECT_EQ(k.front(), 399u);
  EXPECT_EQ(k.back(), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

struct Fault {
  int fd = -1;  // only this descriptor, or any when -1
  zvfs_io_op op;
  int after;  // calls to let through
  int err;
  std::atomic<int> hits{0};
};

int fault_fn(zvfs_io_op op, int fd, void *user) {
  Fault *f = (Fault *)user;
  if (op != f->op || (f->fd >= 0 && fd != f->fd)) return 0;
  return f->hits++ >= f->after ? f->err : 0;
}

TEST_F(ZvalTest, InjectedFaultsLeaveTheLastSavepoint) {
  struct Case {
    zvfs_io_op op;
    int err;
    bool log_fd;
  } cases[] = {
      {ZVFS_IO_WRITE, EIO, true},      {ZVFS_IO_WRITE, ENOSPC, true},  {ZVFS_IO_SYNC, EIO, true},
      {ZVFS_IO_TRUNCATE, ENOSPC, false}, {ZVFS_IO_SYNC, EIO, false},
  };
  int round = 0;
  for (const Case &c : cases) {
    for (int after : {0, 1, 3}) {
      SCOPED_TRACE("case " + std::to_string(round++));
      auto o = opts();
      o.open_flags = ZVKV_OPEN_TRUNCATE;
      o.wal.buffer_size = 4096;
      ZVKV *s = open_store(o);
      ZVKV_DB *db = db1(s);
      ASSERT_EQ(zvtest::rec_push(s, db, 1, "one"), 0u);
      ASSERT_EQ(zvkv_sync(s, 0), 0u);
      Fault f;
      f.op = c.op;
      f.after = after;
      f.err = c.err;
      f.fd = c.log_fd ? s->wal->fd : s->wal->data_fd;
      zvfs_io_set_fault(fault_fn, &f);
      zvrc rc = 0;
      uint64_t durable = 1, pushed = 1;
      for (uint64_t k = 2; k < 40 && !rc; ++k) {
        rc = zvtest::rec_push(s, db, k, zvtest::value_for(k, 3000));
        if (!rc) pushed = k;
        if (!rc && k % 5 == 0) {
          rc = zvkv_sync(s, 0);
          if (!rc) durable = k;
        }
        if (!rc && k % 7 == 0) {
          ASSERT_EQ(zval_lock(s->wal), 0u);
          uint64_t ts;
          rc = zval_checkpoint(s->wal, &ts, false);
          if (!rc) durable = k;
          ASSERT_EQ(zval_unlock(s->wal), 0u);
        }
      }
      zvfs_io_set_fault(nullptr, nullptr);
      if (f.hits > after) {
        ASSERT_NE(rc, 0u);
        // The store refuses further work and still closes, returning its fatal code.
        EXPECT_EQ(zvtest::rec_push(s, db, 99, "x"), s->fatal.load());
        EXPECT_EQ(zvkv_sync(s, 0), s->fatal.load());
        EXPECT_NE(zvkv_close(&s), 0u);
      } else {
        ASSERT_EQ(zvkv_close(&s), 0u);
      }
      EXPECT_EQ(s, nullptr);
      o.open_flags = 0;
      s = open_store(o);
      ASSERT_NE(s, nullptr);
      std::vector<Rec> recs;
      ASSERT_EQ(zvtest::rec_walk(s, db1(s), &recs), 0u);
      ASSERT_FALSE(recs.empty());
      EXPECT_EQ(recs.back().key, 1u);
      EXPECT_GE(recs.front().key, durable);
      EXPECT_LE(recs.front().key, pushed);
      for (size_t i = 0; i + 1 < recs.size(); ++i) EXPECT_EQ(recs[i].key, recs[i + 1].key + 1);
      ASSERT_EQ(zvkv_close(&s), 0u);
    }
  }
}

// The log parser over a log cut at every offset and with a flipped byte at every offset:
// it stays inside the image, ends at a segment boundary, and the last fixpoint it reports
// is a real one, at least the last one wholly before the damage.
TEST_F(ZvalTest, ScanOfCutAndFlippedLogs) {
  ZVKV *s = open_store(opts());
  ZVKV_DB *db = db1(s);
  checkpoint(s);
  std::vector<uint64_t> fix_ends;
  for (uint64_t k = 0; k < 6; ++k) {
    ASSERT_EQ(zvtest::rec_push(s, db, k, zvtest::value_for(k, 40 + 30 * k)), 0u);
    ASSERT_EQ(zvkv_sync(s, 0), 0u);
    fix_ends.push_back(s->wal->foff);  // a savepoint's segment ends with its fixpoint
  }
  std::vector<uint8_t> log = log_bytes();
  ASSERT_EQ(log.size(), fix_ends.back());
  zval probe;
  probe.check_crc = true;
  auto last_fix_before = [&](uint64_t lim) {
    uint64_t best = 0;
    for (uint64_t e : fix_ends)
      if (e <= lim) best = e;
    return best;
  };
  for (size_t cut = 0; cut <= log.size(); ++cut) {
    std::vector<uint8_t> img(log.begin(), log.begin() + (long)cut);  // exact size: ASan sees overreads
    zval_scan_res r;
    ASSERT_EQ(zval_scan(&probe, img.data(), img.size(), &r), 0u);
    ASSERT_LE(r.end, cut);
    EXPECT_EQ(r.has_fix ? r.fix_end : 0, last_fix_before(cut)) << "cut " << cut;
    // A cut is what a crash leaves, never damage.
    uint64_t valid_at = 0;
    EXPECT_EQ(zval_classify_tail(&probe, img.data(), img.size(), r.end, r.torn, r.salt, &valid_at),
              r.end == cut ? ZVAL_TAIL_NONE : ZVAL_TAIL_TORN) << "cut " << cut;
  }
  for (size_t at = 0; at < log.size(); ++at) {
    std::vector<uint8_t> img = log;
    img[at] ^= 0x5a;
    zval_scan_res r;
    ASSERT_EQ(zval_scan(&probe, img.data(), img.size(), &r), 0u);
    // Only real fixpoints are reported (a flipped salt may keep the first segment alone).
    uint64_t fe = r.has_fix ? r.fix_end : 0;
    EXPECT_TRUE(fe == 0 || std::find(fix_ends.begin(), fix_ends.end(), fe) != fix_ends.end()) << at;
    EXPECT_GE(fe, last_fix_before(at)) << at;
    // A flip before the last segment is damage with whole segments after it.
    if (r.end > at || at >= fix_ends[fix_ends.size() - 2]) continue;
    uint64_t next = *std::upper_bound(fix_ends.begin(), fix_ends.end(), (uint64_t)at), valid_at = 0;
    EXPECT_EQ(zval_classify_tail(&probe, img.data(), img.size(), r.end, r.torn, r.salt, &valid_at), ZVAL_TAIL_DAMAGED)
        << at;
    EXPECT_TRUE(valid_at > r.end && valid_at <= next) << at << " found " << valid_at;
  }
  ASSERT_EQ(zvkv_close(&s), 0u);
}

// The worker: idle without changes; the first change gets a savepoint at the next tick.
TEST_F(ZvalTest, WorkerSavesOnlyAfterChanges) {
  auto o = opts();
  o.wal.checkpoint_sec = 10;
  o.wal.savepoint_sec = 1;
  ZVKV *s = open_store(o);
  ZVKV_DB *db = db1(s);
  ASSERT_TRUE(zval_is_synced(s));
  size_t before = log_bytes().size();
  usleep(1500 * 1000);
  EXPECT_EQ(log_bytes().size(), before);
  ASSERT_EQ(zvtest::rec_push(s, db, 1, "one"), 0u);
  EXPECT_FALSE(zval_is_synced(s));
  for (int i = 0; i < 40 && !zval_is_synced(s); ++i) usleep(100 * 1000);
  EXPECT_TRUE(zval_is_synced(s));
  std::vector<uint8_t> b = log_bytes();
  ASSERT_GE(b.size(), 12u);
  EXPECT_EQ(b[b.size() - 12], 5);  // the log ends with a fixpoint
  ASSERT_EQ(zvkv_close(&s), 0u);
}

// A checkpoint while a backup copies the log keeps the log and marks it with a WBRESET in a
// segment of its own; a crash then recovers from that segment on.
TEST_F(ZvalTest, CheckpointDuringBackupWritesAReset) {
  ZVKV *s = open_store(opts());
  ASSERT_NE(db1(s), nullptr);
  ASSERT_EQ(zvkv_close(&s), 0u);
  crash_child([&] {
    ZVKV *c = nullptr;
    auto o = opts();
    if (zvkv_open(&o, &c)) return false;
    ZVKV_DB *db;
    if (zvkv_db_get(c, 1, 0, &db)) return false;
    if (zvtest::rec_push(c, db, 1, "before")) return false;
    c->wal->bkstate = 4;
    uint64_t ts;
    if (zval_lock(c->wal) || zval_checkpoint(c->wal, &ts, false) || zval_unlock(c->wal)) return false;
    uint64_t end = c->wal->foff;
    if (c->wal->rollforward != end - 16) return false;
    if (zvtest::rec_push(c, db, 2, "after")) return false;
    if (zvkv_sync(c, 0)) return false;
    // The next checkpoint replays only what follows the reset.
    if (zval_lock(c->wal) || zval_checkpoint(c->wal, &ts, false) || zval_unlock(c->wal)) return false;
    if (c->wal->rollforward <= end - 16) return false;
    if (zvtest::rec_push(c, db, 3, "last")) return false;
    return zvkv_sync(c, 0) == 0;
  });
  std::vector<uint8_t> b = log_bytes();
  bool found = false;
  for (size_t i = 0; i + 16 <= b.size(); ++i) {
    if (b[i] == 127 && zvkv_get_u32(&b[i + 8]) == 4 && b[i + 12] == 6) found = true;
  }
  EXPECT_TRUE(found);
  s = open_store(opts());
  EXPECT_EQ(keys(s), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(log_bytes().size(), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

// The same faults under the store's puts: afterwards every key up to the last savepoint is
// there, none past the last put, and the keys in between form a prefix.
TEST_F(ZvalTest, InjectedFaultsUnderPuts) {
  struct Case {
    zvfs_io_op op;
    int err;
    bool log_fd;
  } cases[] = {{ZVFS_IO_WRITE, EIO, true}, {ZVFS_IO_SYNC, EIO, true}, {ZVFS_IO_TRUNCATE, ENOSPC, false},
               {ZVFS_IO_SYNC, EIO, false}};
  int round = 0;
  for (const Case &c : cases) {
    for (int after : {0, 2}) {
      SCOPED_TRACE("case " + std::to_string(round++));
      auto o = opts();
      o.open_flags = ZVKV_OPEN_TRUNCATE;
      o.wal.buffer_size = 4096;
      ZVKV *s = open_store(o);
      ZVKV_DB *db = nullptr;
      ASSERT_EQ(zvkv_db_get(s, 3, ZVKV_DB_INT_KEYS, &db), 0u);
      Fault f;
      f.op = c.op;
      f.after = after;
      f.err = c.err;
      f.fd = c.log_fd ? s->wal->fd : s->wal->data_fd;
      zvfs_io_set_fault(fault_fn, &f);
      zvrc rc = 0;
      int64_t durable = -1, pushed = -1;
      for (uint64_t k = 0; k < 300 && !rc; ++k) {
        std::string v = zvtest::value_for(k, 500 + (k * 97) % 4000);
        ZVKV_VAL key{&k, 8, 0}, val{v.data(), v.size(), 0};
        rc = zvkv_put(db, &key, &val, 0);
        if (!rc) pushed = (int64_t)k;
        if (!rc && k % 10 == 9) {
          rc = zvkv_sync(s, 0);
          if (!rc) durable = (int64_t)k;
        }
        if (!rc && k % 25 == 24) {
          ASSERT_EQ(zval_lock(s->wal), 0u);
          uint64_t ts;
          rc = zval_checkpoint(s->wal, &ts, false);
          if (!rc) durable = (int64_t)k;
          ASSERT_EQ(zval_unlock(s->wal), 0u);
        }
      }
      zvfs_io_set_fault(nullptr, nullptr);
      EXPECT_GT(f.hits.load(), after);  // the fault did hit
      if (rc) {
        EXPECT_NE(s->fatal.load(), 0u);
      }
      (void)zvkv_close(&s);  // the fatal code when a fault hit
      ASSERT_EQ(s, nullptr);
      o.open_flags = 0;
      s = open_store(o);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(zvkv_db_get(s, 3, ZVKV_DB_INT_KEYS, &db), 0u);
      int64_t present = -1;
      for (int64_t k = 0; k <= pushed + 1; ++k) {
        uint64_t kk = (uint64_t)k;
        ZVKV_VAL key{&kk, 8, 0}, val{};
        zvrc g = zvkv_get(db, &key, &val);
        if (g == ZVKV_ERROR_NOTFOUND) break;
        ASSERT_EQ(g, 0u);
        EXPECT_EQ(std::string((char *)val.data, val.size), zvtest::value_for(kk, val.size));
        zvkv_val_dispose(&val);
        present = k;
      }
      EXPECT_GE(present, durable);
      EXPECT_LE(present, pushed);
      ASSERT_EQ(zvkv_close(&s), 0u);
    }
  }
}

struct LogLine {
  int level;
  std::string text;
};
std::vector<LogLine> *g_lines = nullptr;

zvrc capture_log(FILE *, locale_t, int level, zvrc, int, int, const char *, int, uint64_t, void *, const char *fmt,
                 va_list args, bool plain) {
  char buf[1024];
  if (plain) {
    snprintf(buf, sizeof(buf), "%s", fmt);
  } else {
    vsnprintf(buf, sizeof(buf), fmt, args);
  }
  g_lines->push_back({level, buf});
  return 0;
}

// A recovery tells a crash's leftovers (dropped with a warning) from damage (an error naming
// the offset, and a copy of the whole log kept before it is cut); an empty data file beside
// records in its log is refused, since replaying them onto nothing makes a new store.
TEST_F(ZvalTest, DamagedLogsAreToldFromTornOnesAndKept) {
  std::string copies_glob = wp_ + ".damaged-";
  auto read_file = [](const std::string &p) {
    std::vector<uint8_t> b;
    int fd = open(p.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st)) return b;
    b.resize((size_t)st.st_size);
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), (ssize_t)b.size());
    close(fd);
    return b;
  };
  auto write_file = [](const std::string &p, const std::vector<uint8_t> &b) {
    int fd = open(p.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
    close(fd);
  };
  auto copies = [&] {
    std::vector<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(dir_))
      if (e.path().string().rfind(copies_glob, 0) == 0) out.push_back(e.path().string());
    return out;
  };
  // A store whose log holds four savepoints of one record each, left by a crash.
  {
    ZVKV *s = open_store(opts());
    ASSERT_NE(db1(s), nullptr);
    ASSERT_EQ(zvkv_close(&s), 0u);
    crash_child([&] {
      ZVKV *c = nullptr;
      auto o = opts();
      if (zvkv_open(&o, &c)) return false;
      ZVKV_DB *db;
      if (zvkv_db_get(c, 1, 0, &db)) return false;
      uint64_t ts;
      if (zval_lock(c->wal) || zval_checkpoint(c->wal, &ts, false) || zval_unlock(c->wal)) return false;
      for (uint64_t k = 10; k < 14; ++k) {
        if (zvtest::rec_push(c, db, k, zvtest::value_for(k, 3000))) return false;
        if (zvkv_sync(c, 0)) return false;
      }
      return true;
    });
  }
  const std::vector<uint8_t> data0 = read_file(p_), log0 = read_file(wp_);
  std::vector<uint64_t> seg;  // segment starts
  for (uint64_t p = 0; p + 12 <= log0.size(); p += 12 + zvkv_get_u32(&log0[p + 8])) seg.push_back(p);
  ASSERT_GE(seg.size(), 4u);
  const uint64_t last = seg.back();

  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &data, std::vector<uint8_t> &log)> damage;
    zvrc open_rc;
    int level;            // of the line naming the log or data file; -1 none
    std::string says;     // in that line
    bool copy_kept;
    std::vector<uint64_t> keys;
  };
  const std::string at_mid = "damaged at offset " + std::to_string(seg[1]) + ", with valid records after";
  const std::string at_last = "damaged at offset " + std::to_string(last) + ":";
  Fault nospace;
  nospace.op = ZVFS_IO_WRITE;
  nospace.after = 0;
  nospace.err = ENOSPC;
  Case cases[] = {
      {"torn last frame", [&](auto &, auto &l) { l.resize(last + 30); }, 0, ZVLOG_WARN, "a crash cut short", false,
       {12, 11, 10}},
      {"zeros after the last frame", [&](auto &, auto &l) { l.resize(l.size() + 4096, 0); }, 0, ZVLOG_WARN,
       "a crash cut short", false, {13, 12, 11, 10}},
      {"an older generation's segment after the last frame",
       [&](auto &, auto &l) {
         std::vector<uint8_t> old(log0.begin() + (long)seg[0], log0.begin() + (long)seg[1]);
         old[1] ^= 0x33;  // another salt; the checksum covers the records only
         l.insert(l.end(), old.begin(), old.end());
       },
       0, ZVLOG_WARN, "of an older generation of the log", false, {13, 12, 11, 10}},
      {"flipped byte mid-log, valid frames after", [&](auto &, auto &l) { l[seg[1] + 40] ^= 0x10; }, 0, ZVLOG_ERROR,
       at_mid, true, {10}},
      {"flipped header byte mid-log", [&](auto &, auto &l) { l[seg[2] + 2] ^= 0x01; }, 0, ZVLOG_ERROR,
       "with valid records after", true, {11, 10}},
      {"flipped byte in the last frame", [&](auto &, auto &l) { l[last + 40] ^= 0x10; }, 0, ZVLOG_ERROR, at_last,
       true, {12, 11, 10}},
      {"damage, no room for the copy",
       [&](auto &, auto &l) {
         l[seg[1] + 40] ^= 0x10;
         zvfs_io_set_fault(fault_fn, &nospace);
       },
       ZV_ERROR_IO_ERRNO, ZVLOG_ERROR, "no copy of it could be kept", false, {}},
      {"data file cut to 0, records in the log", [&](auto &d, auto &) { d.clear(); }, ZVKV_ERROR_CORRUPTED,
       ZVLOG_ERROR, "The data file " + p_ + " is empty but its log", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = data0, log = log0;
    c.damage(data, log);
    write_file(p_, data);
    write_file(wp_, log);
    std::vector<LogLine> lines;
    g_lines = &lines;
    zvlog_set_fn(capture_log, nullptr);
    ZVKV *s = nullptr;
    auto o = opts();
    zvrc rc = zvkv_open(&o, &s);
    zvlog_set_fn(nullptr, nullptr);
    zvfs_io_set_fault(nullptr, nullptr);
    EXPECT_EQ(rc & 0xFFFFFFFFu, c.open_rc & 0xFFFFFFFFu);
    bool told = false;
    for (auto &l : lines) {
      if (l.text.find(c.says) == std::string::npos) continue;
      told = true;
      EXPECT_EQ(l.level, c.level) << l.text;
      if (c.copy_kept) {
        EXPECT_NE(l.text.find(copies_glob), std::string::npos) << l.text;
      }
    }
    EXPECT_TRUE(told) << c.says;
    std::vector<std::string> kept = copies();
    EXPECT_EQ(kept.size(), c.copy_kept ? 1u : 0u);
    if (c.copy_kept && kept.size() == 1) {
      EXPECT_TRUE(read_file(kept[0]) == log);
    }
    for (auto &k : kept) unlink(k.c_str());
    if (rc) {
      EXPECT_TRUE(read_file(wp_) == log);  // a refused open leaves the log as it was
      continue;
    }
    EXPECT_EQ(keys(s), c.keys);
    ASSERT_EQ(zvkv_close(&s), 0u);
  }

  // After a clean stop the log is empty: an emptied data file opens as a new store, said aloud.
  write_file(p_, data0);
  write_file(wp_, log0);
  ZVKV *s = open_store(opts());
  ASSERT_EQ(zvkv_close(&s), 0u);
  ASSERT_EQ(read_file(wp_).size(), 0u);
  write_file(p_, {});
  std::vector<LogLine> lines;
  g_lines = &lines;
  zvlog_set_fn(capture_log, nullptr);
  s = open_store(opts());
  zvlog_set_fn(nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine &l) {
    return l.level == ZVLOG_WARN && l.text.find("The data file " + p_ + " is empty: a new store") == 0;
  }));
  EXPECT_TRUE(keys(s).empty());
  ASSERT_EQ(zvkv_close(&s), 0u);
}

}  // namespace
