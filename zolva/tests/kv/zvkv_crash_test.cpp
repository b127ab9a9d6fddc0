// Crash harness: a child appends batches of records (10 B to 5 KB, fixed seed per round),
// makes each batch durable (zvkv_sync or the group commit) and reports it through a pipe;
// the parent kills it with SIGKILL at random points, some right after the data file grew.
// After every kill the store must open cleanly, every acknowledged record must be there and
// every record reachable must be whole. The child of the next round continues the same store.
// ZV_CRASH_ROUNDS sets the number of rounds (a longer soak); the default is kept short.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "zval_int.h"
#include "zvfs_io.h"
#include "zvkv.h"
#include "zvtest_dir.h"
#include "zvtest_recs.h"
#include "zvt_child.h"

namespace {

using zvtest::Rec;

struct Msg {
  char type;  // 'R' ready, 'A' batch acknowledged up to key, 'S' the data file just grew
  uint64_t key;
};

class ZvkvCrash : public ZvTmpDir {
 public:
  ZVKV_OPTS opts() {
    ZVKV_OPTS o{};
    p_ = path("crash.db");
    o.path = p_.c_str();
    o.wal.enabled = true;
    o.wal.checkpoint_buffer_size = 1 << 20;  // frequent checkpoints, so kills land in them too
    o.wal.buffer_size = 64 << 10;
    return o;
  }
  std::string p_;
};

// Power-loss simulation: the size the log had at its last sync, shared with the parent.
struct SyncedLog {
  int fd;
  std::atomic<int64_t> size;
};
SyncedLog *g_synced = nullptr;

// A commit's sync and the log worker's may run at once: the size is read and kept under one
// lock, or an older reading could land last and the harness drop bytes a later sync covered.
int track_log_sync(zvfs_io_op op, int fd, void *) {
  static std::mutex m;
  if (op == ZVFS_IO_SYNC && g_synced && fd == g_synced->fd) {
    std::lock_guard lk(m);
    struct stat st;
    if (fstat(fd, &st) == 0) g_synced->size = st.st_size;
  }
  return 0;
}

void child(ZVKV_OPTS o, int wfd, unsigned seed) {
  ZVKV *s = nullptr;
  if (zvkv_open(&o, &s)) _exit(2);
  if (g_synced) {
    struct stat st;
    if (fstat(s->wal->fd, &st)) _exit(14);
    g_synced->size = st.st_size;
    g_synced->fd = s->wal->fd;
    zvfs_io_set_fault(track_log_sync, nullptr);
  }
  ZVKV_DB *db;
  if (zvkv_db_get(s, 1, 0, &db)) _exit(3);
  std::vector<Rec> recs;
  if (zvtest::rec_walk(s, db, &recs)) _exit(4);
  uint64_t key = recs.empty() ? 0 : recs.front().key + 1;
  std::deque<std::pair<uint64_t, size_t>> live;  // newest first: address, value length
  for (auto &r : recs) live.push_back({r.addr, r.value.size()});
  Msg ready{'R', key};
  if (write(wfd, &ready, sizeof(ready)) != sizeof(ready)) _exit(12);
  std::mt19937 rnd(seed);
  zvfs_fsm_state st;
  if (zvkv_state(s, &st)) _exit(5);
  uint64_t size = st.exfile.fsize;
  for (uint64_t batch = 0;; ++batch) {
    unsigned n = 1 + rnd() % 20;
    for (unsigned i = 0; i < n; ++i, ++key) {
      size_t len = 10 + rnd() % 5111;
      if (zvtest::rec_push(s, db, key, zvtest::value_for(key, len))) _exit(6);
      // Under the store's read lock, as the push itself: a checkpoint remaps the data file.
      uint64_t head;
      if (zvtest::with_read_lock(s, [&] { return zvtest::head_get(s, db, &head); })) _exit(13);
      live.push_front({head, len});
      if (zvkv_state(s, &st)) _exit(7);
      if (st.exfile.fsize != size) {
        size = st.exfile.fsize;
        Msg m{'S', key};
        if (write(wfd, &m, sizeof(m)) != sizeof(m)) _exit(8);
      }
    }
    // Old records are freed, so space is reused across crashes.
    while (live.size() > 1500) {
      auto oldest = live.back();
      live.pop_back();
      if (zvtest::rec_unlink(s, live.back().first, oldest.first, oldest.second)) _exit(9);
    }
    zvrc rc = batch % 2 ? zvkv_sync(s, 0) : zvkv_after_write(s, ZVKV_PUT_SYNC);
    if (rc) _exit(10);
    Msg m{'A', key - 1};
    if (write(wfd, &m, sizeof(m)) != sizeof(m)) _exit(11);
  }
}

void crash_rounds(ZvkvCrash *t, ZVKV_OPTS (ZvkvCrash::*mk)(), int rounds, bool power_loss);

TEST_F(ZvkvCrash, KilledWriterLosesNoAcknowledgedBatch) {
  int rounds = getenv("ZV_CRASH_ROUNDS") ? atoi(getenv("ZV_CRASH_ROUNDS")) : 4;
  crash_rounds(this, &ZvkvCrash::opts, rounds, false);
}

// As above, and the log also loses every byte written after its last sync.
TEST_F(ZvkvCrash, PowerLossKeepsEverySyncedBatch) {
  int rounds = getenv("ZV_CRASH_ROUNDS") ? atoi(getenv("ZV_CRASH_ROUNDS")) : 4;
  crash_rounds(this, &ZvkvCrash::opts, rounds, true);
}

void crash_rounds(ZvkvCrash *self, ZVKV_OPTS (ZvkvCrash::*mk)(), int rounds, bool power_loss) {
  // With a small buffer every few records reach the log unsynced, for the power loss to drop.
  auto opts = [&] {
    ZVKV_OPTS o = (self->*mk)();
    if (power_loss) o.wal.buffer_size = 4096;
    return o;
  };
  void *shm = mmap(nullptr, sizeof(SyncedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shm, MAP_FAILED);
  SyncedLog *synced = new (shm) SyncedLog{-1, {0}};
  g_synced = power_loss ? synced : nullptr;
  std::mt19937 rnd(20261215);
  int64_t acked = -1;
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    int rfd = -1;
    pid_t pid = zvt_fork_piped(&rfd, [&](int wfd) { child(opts(), wfd, 1000u + (unsigned)r); });
    ASSERT_GE(pid, 0);
    // Every third round dies right after a growth of the data file; the others at a random time.
    bool on_growth = r % 3 == 0;
    int wait_ms = 10 + (int)(rnd() % 400), waited = 0, grows = 0;
    bool killed = false, ready = false;
    while (!killed) {
      struct pollfd pf = {rfd, POLLIN, 0};
      int pr = poll(&pf, 1, 10);
      if (pr > 0) {
        Msg m;
        ssize_t n = read(rfd, &m, sizeof(m));
        if (n != sizeof(m)) break;  // the child ended by itself
        if (m.type == 'R') ready = true;
        if (m.type == 'A') acked = (int64_t)m.key;
        if (m.type == 'S' && on_growth && ++grows >= 1) {
          kill(pid, SIGKILL);
          killed = true;
        }
      } else if (ready) {
        waited += 10;
      }
      if (!killed && waited >= wait_ms && (!on_growth || waited >= 1500)) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    // Acknowledgements written before the kill still count.
    Msg m;
    while (read(rfd, &m, sizeof(m)) == sizeof(m)) {
      if (m.type == 'A') acked = (int64_t)m.key;
    }
    ASSERT_TRUE(zvt_reap_killed(pid, rfd));
    if (power_loss) {
      std::string wal = std::string(opts().path) + "-wal";
      struct stat ls;
      ASSERT_EQ(stat(wal.c_str(), &ls), 0);
      if (ls.st_size > synced->size) {
        if (getenv("ZV_CRASH_VERBOSE")) fprintf(stderr, "dropping %ld unsynced log bytes\n", (long)(ls.st_size - synced->size));
        ASSERT_EQ(truncate(wal.c_str(), synced->size), 0);
      }
    }

    ZVKV_OPTS o = opts();
    ZVKV *s = nullptr;
    ASSERT_EQ(zvkv_open(&o, &s), 0u);
    ZVKV_DB *db = nullptr;
    ASSERT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
    std::vector<Rec> recs;
    ASSERT_EQ(zvtest::rec_walk(s, db, &recs), 0u);
    if (acked >= 0) {
      ASSERT_FALSE(recs.empty());
      EXPECT_GE((int64_t)recs.front().key, acked);
    }
    // No two records share a block: the allocator never handed out the same space twice.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (auto &rec : recs) spans.push_back({rec.addr, rec.addr + zvtest::kRecHdr + rec.value.size()});
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first);
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].value, zvtest::value_for(recs[i].key, recs[i].value.size()));
      if (i + 1 < recs.size()) {
        ASSERT_EQ(recs[i].key, recs[i + 1].key + 1);
      }
    }
    if (!recs.empty()) acked = std::max<int64_t>(acked, (int64_t)recs.front().key);
    if (getenv("ZV_CRASH_VERBOSE")) {
      zvfs_fsm_state fst;
      ASSERT_EQ(zvkv_state(s, &fst), 0u);
      fprintf(stderr, "round %d: %zu records, top %ld, acked %ld, file %lu\n", r, recs.size(),
              recs.empty() ? -1L : (long)recs.front().key, (long)acked, (unsigned long)fst.exfile.fsize);
    }
    ASSERT_EQ(zvkv_close(&s), 0u);
  }
  g_synced = nullptr;
  munmap(shm, sizeof(SyncedLog));
}

// The same with the store's own puts and deletes on an integer-key database: keys 0, 1, ...
// with values of 10 B to 5 KB; key k - 1500 is deleted when k is put. Durability by zvkv_sync
// or by ZVKV_PUT_SYNC on the batch's last put.
const uint64_t kWindow = 1500;

[[noreturn]] void put_child(ZVKV_OPTS o, int wfd, unsigned seed) {
  ZVKV *s = nullptr;
  if (zvkv_open(&o, &s)) _exit(2);
  ZVKV_DB *db;
  if (zvkv_db_get(s, 2, ZVKV_DB_INT_KEYS, &db)) _exit(3);
  uint64_t key = 0;
  ZVKV_CURSOR *c = nullptr;
  zvrc rc = zvkv_cursor_open(db, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr);
  if (!rc) rc = zvkv_cursor_to(c, ZVKV_CURSOR_NEXT);
  if (!rc) {
    ZVKV_VAL k{};
    if (zvkv_cursor_key(c, &k)) _exit(4);
    memcpy(&key, k.data, 8);
    ++key;
    zvkv_val_dispose(&k);
  } else if (rc != ZVKV_ERROR_NOTFOUND) {
    _exit(5);
  }
  if (c && zvkv_cursor_close(&c)) _exit(6);
  Msg ready{'R', key};
  if (write(wfd, &ready, sizeof(ready)) != sizeof(ready)) _exit(7);
  std::mt19937 rnd(seed);
  for (uint64_t batch = 0;; ++batch) {
    unsigned n = 1 + rnd() % 20;
    for (unsigned i = 0; i < n; ++i, ++key) {
      std::string v = zvtest::value_for(key, 10 + rnd() % 5111);
      ZVKV_VAL k{&key, 8, 0}, val{v.data(), v.size(), 0};
      uint8_t flags = (batch % 2 && i + 1 == n) ? ZVKV_PUT_SYNC : 0;
      if (key >= kWindow) {
        uint64_t old = key - kWindow;
        ZVKV_VAL ok{&old, 8, 0};
        zvrc d = zvkv_del(db, &ok, 0);
        if (d && d != ZVKV_ERROR_NOTFOUND) _exit(8);
      }
      if (zvkv_put(db, &k, &val, flags)) _exit(9);
    }
    if (batch % 2 == 0 && zvkv_sync(s, 0)) _exit(10);
    Msg m{'A', key - 1};
    if (write(wfd, &m, sizeof(m)) != sizeof(m)) _exit(11);
  }
}

TEST_F(ZvkvCrash, PutWriterLosesNoAcknowledgedBatch) {
  int rounds = getenv("ZV_CRASH_ROUNDS") ? atoi(getenv("ZV_CRASH_ROUNDS")) : 4;
  std::mt19937 rnd(77);
  int64_t acked = -1;
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    int rfd = -1;
    pid_t pid = zvt_fork_piped(&rfd, [&](int wfd) { put_child(opts(), wfd, 500u + (unsigned)r); });
    ASSERT_GE(pid, 0);
    int wait_ms = 10 + (int)(rnd() % 500), waited = 0;
    bool ready = false;
    while (waited < wait_ms) {
      struct pollfd pf = {rfd, POLLIN, 0};
      if (poll(&pf, 1, 10) > 0) {
        Msg m;
        if (read(rfd, &m, sizeof(m)) != sizeof(m)) break;
        if (m.type == 'R') ready = true;
        if (m.type == 'A') acked = (int64_t)m.key;
      } else if (ready) {
        waited += 10;
      }
    }
    kill(pid, SIGKILL);
    Msg m;
    while (read(rfd, &m, sizeof(m)) == sizeof(m)) {
      if (m.type == 'A') acked = (int64_t)m.key;
    }
    ASSERT_TRUE(zvt_reap_killed(pid, rfd));

    ZVKV_OPTS o = opts();
    ZVKV *s = nullptr;
    ASSERT_EQ(zvkv_open(&o, &s), 0u);
    ZVKV_DB *db = nullptr;
    ASSERT_EQ(zvkv_db_get(s, 2, ZVKV_DB_INT_KEYS, &db), 0u);
    // Every acknowledged key still inside the window is there with its value.
    for (int64_t k = std::max<int64_t>(0, acked - (int64_t)kWindow + 21); k <= acked; ++k) {
      uint64_t kk = (uint64_t)k;
      ZVKV_VAL key{&kk, 8, 0}, val{};
      ASSERT_EQ(zvkv_get(db, &key, &val), 0u) << k;
      EXPECT_EQ(std::string((char *)val.data, val.size), zvtest::value_for(kk, val.size));
      zvkv_val_dispose(&val);
    }
    // A full walk: strictly descending keys, every value whole.
    ZVKV_CURSOR *c = nullptr;
    ASSERT_EQ(zvkv_cursor_open(db, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
    int64_t prev = INT64_MAX, top = -1;
    size_t n = 0;
    zvrc rc;
    while ((rc = zvkv_cursor_to(c, ZVKV_CURSOR_NEXT)) == 0) {
      ZVKV_VAL k{}, v{};
      ASSERT_EQ(zvkv_cursor_get(c, &k, &v), 0u);
      int64_t kv;
      memcpy(&kv, k.data, 8);
      ASSERT_LT(kv, prev);
      if (top < 0) top = kv;
      prev = kv;
      EXPECT_EQ(std::string((char *)v.data, v.size), zvtest::value_for((uint64_t)kv, v.size));
      zvkv_kv_dispose(&k, &v);
      ++n;
    }
    EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
    ASSERT_EQ(zvkv_cursor_close(&c), 0u);
    EXPECT_GE(top, acked);
    EXPECT_LE(n, kWindow + 1);
    acked = std::max(acked, top);
    if (getenv("ZV_CRASH_VERBOSE")) fprintf(stderr, "round %d: %zu keys, top %ld\n", r, n, (long)top);
    ASSERT_EQ(zvkv_close(&s), 0u);
  }
}

// Puts without SYNC and default log settings (savepoints every 10 s): each put the child
// reports has returned; the parent kills it, mid-stream or once it has done all of them and
// sits idle, and every reported put is there after the reopen.
[[noreturn]] void plain_put_child(ZVKV_OPTS o, int wfd, uint64_t first, uint64_t count) {
  ZVKV *s = nullptr;
  if (zvkv_open(&o, &s)) _exit(2);
  ZVKV_DB *db;
  if (zvkv_db_get(s, 3, ZVKV_DB_INT_KEYS, &db)) _exit(3);
  for (uint64_t key = first; key < first + count; ++key) {
    std::string v = zvtest::value_for(key, 10 + key % 300);
    ZVKV_VAL k{&key, 8, 0}, val{v.data(), v.size(), 0};
    if (zvkv_put(db, &k, &val, 0)) _exit(4);
    Msg m{'A', key};
    if (write(wfd, &m, sizeof(m)) != sizeof(m)) _exit(5);
  }
  for (;;) pause();
}

TEST_F(ZvkvCrash, KilledProcessKeepsEveryReturnedPut) {
  struct Case {
    uint64_t count;
    uint64_t kill_after;  // acknowledged puts before the kill
  };
  uint64_t first = 0;
  for (Case cs : {Case{2000, 2000}, Case{5000, 2500}, Case{20000, 20000}}) {
    SCOPED_TRACE("kill after " + std::to_string(cs.kill_after) + " of " + std::to_string(cs.count));
    ZVKV_OPTS o{};
    p_ = path("plain.db");
    o.path = p_.c_str();
    o.wal.enabled = true;
    int rfd = -1;
    pid_t pid = zvt_fork_piped(&rfd, [&](int wfd) { plain_put_child(o, wfd, first, cs.count); });
    ASSERT_GE(pid, 0);
    int64_t acked = -1;
    Msg m;
    while ((uint64_t)(acked + 1) < first + cs.kill_after && read(rfd, &m, sizeof(m)) == sizeof(m)) {
      acked = (int64_t)m.key;
    }
    kill(pid, SIGKILL);
    while (read(rfd, &m, sizeof(m)) == sizeof(m)) acked = (int64_t)m.key;
    ASSERT_TRUE(zvt_reap_killed(pid, rfd));
    ASSERT_GE(acked, (int64_t)(first + cs.kill_after - 1));

    ZVKV *s = nullptr;
    ASSERT_EQ(zvkv_open(&o, &s), 0u);
    ZVKV_DB *db = nullptr;
    ASSERT_EQ(zvkv_db_get(s, 3, ZVKV_DB_INT_KEYS, &db), 0u);
    uint64_t missing = 0;
    for (uint64_t key = 0; key <= (uint64_t)acked; ++key) {
      ZVKV_VAL k{&key, 8, 0}, v{};
      zvrc rc = zvkv_get(db, &k, &v);
      if (rc) {
        ++missing;
        continue;
      }
      EXPECT_EQ(std::string((char *)v.data, v.size), zvtest::value_for(key, 10 + key % 300)) << key;
      zvkv_val_dispose(&v);
    }
    EXPECT_EQ(missing, 0u) << "of " << acked + 1 << " returned puts";
    ASSERT_EQ(zvkv_close(&s), 0u);
    first = (uint64_t)acked + 1;
  }
}

}  // namespace
