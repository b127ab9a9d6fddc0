// Online backup: a backup opened as a store comes back at the backup's savepoint, also when
// the data file grew while it was copied; refusals; detection needs a valid trailer, valid
// checksums and no log beside the file; an interrupted unpacking completes at the next open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "zval_int.h"
#include "zvkv.h"
#include "zvtest_dir.h"
#include "zvtest_recs.h"

namespace {

using zvtest::Rec;

struct Hook {
  std::atomic<bool> fired{false};
  ZVKV *store = nullptr;
  uint64_t first_key = 0;
  int count = 0;
  zvrc rc = 0;
};

// After the backup's own checkpoint, while the data file is being copied: write enough to
// grow the file, and ask for a checkpoint that must wait.
zvrc hook_fn(bool before, void *data) {
  Hook *h = (Hook *)data;
  if (before || !h->store || !h->store->wal || h->store->wal->bkstate != 3 || h->fired.exchange(true)) return 0;
  ZVKV_DB *db;
  h->rc = zvkv_db_get(h->store, 1, 0, &db);
  for (int i = 0; !h->rc && i < h->count; ++i)
    h->rc = zvtest::rec_push(h->store, db, h->first_key + i, zvtest::value_for(h->first_key + i, 4000));
  if (!h->rc) h->rc = zval_request_checkpoint(h->store, true);
  return 0;
}

class ZvalBackup : public ZvTmpDir {
 protected:
  ZVKV_OPTS opts(const std::string &p) {
    paths_.push_back(p);
    ZVKV_OPTS o{};
    o.path = paths_.back().c_str();
    o.wal.enabled = true;
    o.wal.checkpoint_sec = 100000;
    o.wal.savepoint_sec = 50000;
    return o;
  }
  std::vector<uint64_t> keys_of(const std::string &p) {
    ZVKV *s = nullptr;
    auto o = opts(p);
    EXPECT_EQ(zvkv_open(&o, &s), 0u);
    if (!s) return {};
    ZVKV_DB *db;
    EXPECT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
    std::vector<Rec> recs;
    EXPECT_EQ(zvtest::rec_walk(s, db, &recs), 0u);
    EXPECT_EQ(zvkv_close(&s), 0u);
    std::vector<uint64_t> k;
    for (auto &r : recs) k.push_back(r.key);
    return k;
  }
  static std::vector<uint64_t> range_desc(uint64_t hi, uint64_t lo) {
    std::vector<uint64_t> v;
    for (uint64_t k = hi + 1; k-- > lo;) v.push_back(k);
    return v;
  }
  void copy(const std::string &from, const std::string &to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
  std::list<std::string> paths_;
};

TEST_F(ZvalBackup, RestoresToTheBackupSavepointWhileTheFileGrows) {
  Hook h;
  auto o = opts(path("live.db"));
  o.wal.lock_hook = hook_fn;
  o.wal.lock_hook_data = &h;
  ZVKV *s = nullptr;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ZVKV_DB *db;
  ASSERT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
  for (uint64_t k = 0; k < 10; ++k) ASSERT_EQ(zvtest::rec_push(s, db, k, zvtest::value_for(k, 300)), 0u);
  ASSERT_EQ(zvkv_sync(s, 0), 0u);
  zvfs_fsm_state st0;
  ASSERT_EQ(zvkv_state(s, &st0), 0u);
  h.store = s;
  h.first_key = 10;
  h.count = 600;  // about 2.4 MB: the data file grows several times during the copy
  std::string target = path("backup.db");
  uint64_t ts = 0;
  ASSERT_EQ(zvkv_online_backup(s, &ts, target.c_str()), 0u);
  EXPECT_TRUE(h.fired);
  ASSERT_EQ(h.rc, 0u);
  EXPECT_GT(ts, 0u);
  zvfs_fsm_state st1;
  ASSERT_EQ(zvkv_state(s, &st1), 0u);
  EXPECT_GT(st1.exfile.fsize, 2 * st0.exfile.fsize);
  EXPECT_EQ(s->fatal.load(), 0u);
  for (uint64_t k = 610; k < 615; ++k) ASSERT_EQ(zvtest::rec_push(s, db, k, "after"), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
  EXPECT_EQ(keys_of(path("live.db")), range_desc(614, 0));
  EXPECT_NE(access((target + ".tmp").c_str(), F_OK), 0);
  std::string again = path("again.db");
  copy(target, again);

  // A copy without the trailer opens as an ordinary file: only the data part counts.
  std::string plain = path("plain.db");
  copy(target, plain);
  int fd = open(plain.c_str(), O_RDWR);
  struct stat bst;
  ASSERT_EQ(fstat(fd, &bst), 0);
  uint8_t z = 0;
  ASSERT_EQ(pwrite(fd, &z, 1, bst.st_size - 1), 1);
  close(fd);
  EXPECT_EQ(keys_of(plain), range_desc(9, 0));

  // With a log beside it, a backup is not unpacked either.
  std::string beside = path("beside.db");
  copy(target, beside);
  close(open((beside + "-wal").c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(keys_of(beside), range_desc(9, 0));

  // The backup itself: unpacked and recovered to its savepoint, then an ordinary store.
  EXPECT_EQ(keys_of(target), range_desc(609, 0));
  struct stat tst;
  ASSERT_EQ(stat((target + "-wal").c_str(), &tst), 0);
  EXPECT_EQ(tst.st_size, 0);
  EXPECT_EQ(keys_of(target), range_desc(609, 0));

  // An unpacking cut short after the log was written completes at the next open.
  bool unpacked = false;
  ASSERT_EQ(zval_unpack_backup(again.c_str(), (again + "-wal").c_str(), 0, &unpacked), 0u);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(keys_of(again), range_desc(609, 0));
}

TEST_F(ZvalBackup, Refusals) {
  auto o = opts(path("r.db"));
  ZVKV *s = nullptr;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  uint64_t ts;
  EXPECT_EQ(zvkv_online_backup(s, &ts, o.path), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvkv_online_backup(s, &ts, (std::string(o.path) + "-wal").c_str()), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvkv_online_backup(s, &ts, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  s->wal->bkstate = 1;
  EXPECT_EQ(zvkv_online_backup(s, &ts, path("b1").c_str()), (zvrc)ZVKV_ERROR_BACKUP_IN_PROGRESS);
  s->wal->bkstate = 0;
  EXPECT_EQ(zvkv_online_backup(s, &ts, path("nodir/b2").c_str()) != 0, true);
  EXPECT_EQ(s->wal->bkstate, 0);
  ASSERT_EQ(zvkv_online_backup(s, &ts, path("b3").c_str()), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
  o.wal.enabled = false;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  EXPECT_EQ(zvkv_online_backup(s, &ts, path("b4").c_str()), (zvrc)ZVKV_ERROR_WAL_MODE_REQUIRED);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

}  // namespace
