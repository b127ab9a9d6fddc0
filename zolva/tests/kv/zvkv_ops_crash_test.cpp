// Crash harness over real record operations: a child runs numbered batches of puts, deletes,
// replacements and cursor walks that set and delete pairs (values 10 B to 5 KB, keys long
// enough to be cut in their SBLK), stores the batch number, makes the batch durable and
// reports it through a pipe; the parent kills it with SIGKILL at random points, some right
// after the data file grew. After every kill the store must open cleanly and hold exactly the
// state after some batch at or beyond the last acknowledged one, plus a prefix of the next
// batch's writes (every write reaches the log whole before it returns), every value whole.
// Every eighth batch puts 1 MB of large values, checkpoints, and the next batch deletes them,
// so the data file's tail is free; the close rounds close the store right then and die at each
// file call of the close in turn.
// A second harness kills two writers of two databases at random. ZV_CRASH_ROUNDS sets the
// rounds of both (a longer soak).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "zval.h"
#include "zvfs_io.h"
#include "zvkv.h"
#include "zvkv_int.h"
#include "zvtest_dir.h"
#include "zvt_child.h"

namespace {

using Model = std::map<std::string, std::string>;  // ascending; the store walks descending

const std::string kBatchKey = "!batch";

std::string key_of(unsigned id) {
  char b[16];
  snprintf(b, sizeof(b), "k%05u", id);
  std::string k = b;
  if (id % 7 == 0) k += std::string(140, (char)('a' + id % 26));  // longer than an SBLK keeps
  return k;
}

std::string value_of(const std::string &k, uint64_t batch, unsigned n, size_t len) {
  std::string v(len, ' ');
  uint64_t h = std::hash<std::string>()(k) ^ (batch * 0x9E3779B97F4A7C15ULL) ^ n;
  for (size_t i = 0; i < len; ++i) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    v[i] = (char)('!' + (h >> 59));
  }
  return v;
}

ZVKV_VAL val_of(const std::string &s) {
  return ZVKV_VAL{(void *)s.data(), s.size(), 0};
}
ZVKV_VAL val_of(std::string &&) = delete;

// Batches 8n + 6 put 1 MB of large values, batches 8n + 7 delete them again.
bool is_bulk(uint64_t b) {
  return b % 8 == 6 || b % 8 == 7;
}

// Runs batch b against the model and, when db is given, against the store too; a store result
// other than the model's makes the child exit with code 20 + the step. With *limit the model
// takes only that many writes (and *limit tells how many the batch has when it has fewer).
int run_batch(uint64_t b, Model &m, ZVKV_DB *db, int *limit = nullptr) {
  std::mt19937 rng((uint32_t)(b * 2654435761u + 17));
  int writes = 0;
  // True while the model may take one more write.
  auto more = [&] {
    if (!limit || writes < *limit) return ++writes, true;
    return false;
  };
  if (is_bulk(b)) {
    // Space at the end of the data file, freed again before the batch ends.
    for (int pass = b % 8 == 6 ? 0 : 1, last = pass; pass <= last; ++pass) {
      for (unsigned i = 0; i < 32; ++i) {
        std::string k = "~bulk" + std::to_string(i);
        ZVKV_VAL kk = val_of(k);
        if (!more()) return 0;
        if (pass == 0) {
          std::string v = value_of(k, b, i, 32000);
          m[k] = v;
          ZVKV_VAL vv = val_of(v);
          if (db && zvkv_put(db, &kk, &vv, 0)) return 31;
        } else {
          bool had = m.erase(k);  // a batch redone after a kill may find it gone
          if (db && zvkv_del(db, &kk, 0) != (had ? 0u : (zvrc)ZVKV_ERROR_NOTFOUND)) return 32;
        }
      }
    }
  }
  unsigned n = 1 + rng() % 20;
  for (unsigned i = 0; i < n; ++i) {
    if (!more()) return 0;
    std::string k = key_of(rng() % 2000);
    ZVKV_VAL kk = val_of(k);
    if (rng() % 5 == 0) {
      bool had = m.erase(k);
      if (db && zvkv_del(db, &kk, 0) != (had ? 0u : (zvrc)ZVKV_ERROR_NOTFOUND)) return 21;
    } else {
      std::string v = value_of(k, b, i, 10 + rng() % 5111);
      m[k] = v;
      ZVKV_VAL vv = val_of(v);
      if (db && zvkv_put(db, &kk, &vv, 0)) return 22;
    }
  }
  if (rng() % 3 == 0) {
    std::string k = key_of(rng() % 2000);
    ZVKV_VAL kk = val_of(k);
    auto it = m.lower_bound(k);
    ZVKV_CURSOR *c = nullptr;
    if (db) {
      zvrc rc = zvkv_cursor_open(db, &c, ZVKV_CURSOR_GE, &kk);
      if (rc != (it == m.end() ? (zvrc)ZVKV_ERROR_NOTFOUND : 0u)) return 23;
    }
    for (int step = 0; it != m.end() && step < 12; ++step) {
      unsigned what = rng() % 3;
      if (what != 2 && !more()) return 0;
      if (db) {
        ZVKV_VAL ck{};
        if (zvkv_cursor_key(c, &ck)) return 24;
        bool same = ck.size == it->first.size() && !memcmp(ck.data, it->first.data(), ck.size);
        zvkv_val_dispose(&ck);
        if (!same) return 25;
      }
      if (what == 0) {
        it->second = value_of(it->first, b, 100 + step, 10 + rng() % 5111);
        ZVKV_VAL vv = val_of(it->second);
        if (db && zvkv_cursor_set(c, &vv, 0)) return 26;
        continue;
      }
      // The store's next pair is the model's next smaller key (after a delete, the follower).
      if (what == 1) {
        if (db && zvkv_cursor_del(c, 0)) return 27;
        it = m.erase(it);
      }
      bool end = it == m.begin();
      if (!end) --it;
      if (db && zvkv_cursor_to(c, ZVKV_CURSOR_NEXT) != (end ? (zvrc)ZVKV_ERROR_NOTFOUND : 0u)) return 28;
      if (end || it->first == kBatchKey) break;
    }
    if (db && zvkv_cursor_close(&c)) return 29;
  }
  if (!more()) return 0;
  std::string bv = std::to_string(b);
  m[kBatchKey] = bv;
  ZVKV_VAL bk = val_of(kBatchKey), bvv = val_of(bv);
  if (db && zvkv_put(db, &bk, &bvv, b % 2 ? ZVKV_PUT_SYNC : 0)) return 30;
  if (limit) *limit = writes;
  return 0;
}

zvrc load(ZVKV_DB *db, Model *out) {
  out->clear();
  ZVKV_CURSOR *c = nullptr;
  zvrc rc = zvkv_cursor_open(db, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr);
  std::string prev;
  while (!rc && (rc = zvkv_cursor_to(c, ZVKV_CURSOR_NEXT)) == 0) {
    ZVKV_VAL k{}, v{};
    rc = zvkv_cursor_get(c, &k, &v);
    if (rc) break;
    std::string ks((char *)k.data, k.size);
    (*out)[ks] = v.data ? std::string((char *)v.data, v.size) : "";
    zvkv_kv_dispose(&k, &v);
    if (!prev.empty() && ks >= prev) rc = ZVKV_ERROR_CORRUPTED;
    prev = ks;
  }
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  zvrc rc2 = zvkv_cursor_close(&c);
  return rc ? rc : rc2;
}

int64_t batch_of(const Model &m) {
  auto it = m.find(kBatchKey);
  return it == m.end() ? -1 : atoll(it->second.c_str());
}

struct Msg {
  char type;  // 'A' batch acknowledged, 'S' the data file grew, 'E' a close ended (I/O calls)
  int64_t batch;
};

class ZvkvOpsCrash : public ZvTmpDir {
 public:
  ZVKV_OPTS opts() {
    ZVKV_OPTS o{};
    p_ = path("ops.db");
    o.path = p_.c_str();
    o.wal.enabled = true;
    // Savepoints and checkpoints only where the child asks for them: between batches.
    o.wal.savepoint_sec = 3600;
    o.wal.checkpoint_sec = 7200;
    o.wal.checkpoint_buffer_size = 1ULL << 40;
    o.wal.buffer_size = 64 << 10;
    return o;
  }
  void rounds(int n, bool closes);
  std::string p_;
};

// Inside a close: the child dies at its kill_at-th file call (write, truncate or sync).
std::atomic<int> g_io_calls{0};
int g_kill_at = 0;

int die_at_call(zvfs_io_op, int, void *) {
  if (++g_io_calls == g_kill_at) raise(SIGKILL);
  return 0;
}

// kill_at > 0: closes the store after the first batch that freed the bulk values, dying at
// that file call of the close (or right after a close that makes fewer calls).
[[noreturn]] void child(ZVKV_OPTS o, int wfd, int kill_at) {
  ZVKV *s = nullptr;
  if (zvkv_open(&o, &s)) _exit(2);
  ZVKV_DB *db;
  if (zvkv_db_get(s, 1, 0, &db)) _exit(3);
  Model m;
  if (load(db, &m)) _exit(4);
  zvfs_fsm_state st;
  if (zvkv_state(s, &st)) _exit(5);
  uint64_t size = st.exfile.fsize;
  for (uint64_t b = (uint64_t)(batch_of(m) + 1);; ++b) {
    int e = run_batch(b, m, db);
    if (e) _exit(e);
    if (b % 2 == 0 && zvkv_sync(s, 0)) _exit(6);
    if (b % 5 == 0 || b % 8 == 6) {
      // A checkpoint right at the batch boundary: kills land inside checkpoints too. The one
      // after the bulk puts leaves the log with only their deletes in the tail.
      if (zval_lock(s->wal)) _exit(7);
      zvrc rc = zval_checkpoint(s->wal, nullptr, false);
      if (zval_unlock(s->wal) || rc) _exit(8);
    }
    Msg a{'A', (int64_t)b};
    if (write(wfd, &a, sizeof(a)) != sizeof(a)) _exit(9);
    if (kill_at > 0 && b % 8 == 7) {
      g_kill_at = kill_at;
      zvfs_io_set_fault(die_at_call, nullptr);
      if (zvkv_close(&s)) _exit(12);
      Msg c{'E', g_io_calls};
      if (write(wfd, &c, sizeof(c)) != sizeof(c)) _exit(13);
      raise(SIGKILL);
    }
    if (zvkv_state(s, &st)) _exit(10);
    if (st.exfile.fsize != size) {
      size = st.exfile.fsize;
      Msg g{'S', (int64_t)b};
      if (write(wfd, &g, sizeof(g)) != sizeof(g)) _exit(11);
    }
  }
}

TEST_F(ZvkvOpsCrash, KilledWriterKeepsAcknowledgedBatchesWhole) {
  rounds(getenv("ZV_CRASH_ROUNDS") ? atoi(getenv("ZV_CRASH_ROUNDS")) : 6, false);
}

// Every file call of a close that cuts the data file's free tail is a kill point in turn.
TEST_F(ZvkvOpsCrash, KilledInsideClosesThatTrimKeepsAcknowledgedBatches) {
  rounds(getenv("ZV_CRASH_ROUNDS") ? atoi(getenv("ZV_CRASH_ROUNDS")) : 7, true);
}

// Two threads put without SYNC into two databases, so that one often leaves its put while the
// other is inside one (the last to leave writes both through). Every put that returned before
// the kill is there after the reopen, with its value.
TEST_F(ZvkvOpsCrash, KilledWritersOfTwoDatabasesKeepEveryReturnedPut) {
  std::mt19937 rnd(7);
  int n = getenv("ZV_CRASH_ROUNDS") ? atoi(getenv("ZV_CRASH_ROUNDS")) : 6;
  for (int r = 0; r < n; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    int rfd = -1;
    pid_t pid = zvt_fork_piped(&rfd, [&](int wfd) {
      ZVKV *s = nullptr;
      ZVKV_OPTS o = opts();
      if (zvkv_open(&o, &s)) _exit(2);
      std::vector<std::thread> ws;
      for (uint32_t t = 0; t < 2; ++t) {
        ws.emplace_back([&, t] {
          ZVKV_DB *db = nullptr;
          if (zvkv_db_get(s, 1 + t, 0, &db)) _exit(3);
          for (uint32_t i = 0;; ++i) {
            std::string k = "r" + std::to_string(r) + "-" + key_of(i), v = value_of(k, r, i, 40 + i % 300);
            ZVKV_VAL kk{k.data(), k.size(), 0}, vv{v.data(), v.size(), 0};
            if (zvkv_put(db, &kk, &vv, 0)) _exit(4);
            uint32_t msg[2] = {t, i};  // one write below PIPE_BUF: never interleaved
            if (write(wfd, msg, sizeof(msg)) != sizeof(msg)) _exit(5);
          }
        });
      }
      for (auto &w : ws) w.join();
      _exit(0);
    });
    ASSERT_GE(pid, 0);
    uint32_t next[2] = {0, 0}, msg[2];
    auto take = [&]() {
      if (read(rfd, msg, sizeof(msg)) != (ssize_t)sizeof(msg)) return false;
      EXPECT_LT(msg[0], 2u);
      EXPECT_EQ(msg[1], next[msg[0] & 1]);
      next[msg[0] & 1]++;
      return true;
    };
    bool started = take();  // the store is open and writing
    usleep(20000 + rnd() % 200000);
    kill(pid, SIGKILL);
    while (take()) {
    }
    ASSERT_TRUE(zvt_reap_killed(pid, rfd));
    ASSERT_TRUE(started) << "the child wrote nothing";
    ZVKV *s = nullptr;
    ZVKV_OPTS o = opts();
    ASSERT_EQ(zvkv_open(&o, &s), 0u);
    for (uint32_t t = 0; t < 2; ++t) {
      ZVKV_DB *db = nullptr;
      ASSERT_EQ(zvkv_db_get(s, 1 + t, 0, &db), 0u);
      for (uint32_t i = 0; i < next[t]; ++i) {
        std::string k = "r" + std::to_string(r) + "-" + key_of(i);
        ZVKV_VAL kk{k.data(), k.size(), 0}, v{};
        ASSERT_EQ(zvkv_get(db, &kk, &v), 0u) << t << " " << i << " of " << next[t];
        std::string got((char *)v.data, v.size);
        zvkv_val_dispose(&v);
        ASSERT_EQ(got, value_of(k, r, i, 40 + i % 300)) << t << " " << i;
      }
    }
    ASSERT_EQ(zvkv_close(&s), 0u);
  }
}

void ZvkvOpsCrash::rounds(int n, bool closes) {
  std::mt19937 rnd(20261216);
  Model model;  // the state the last reopen found
  int64_t done = -1, acked = -1;
  for (int r = 0; r < n; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    // Close rounds step through the close's file calls, 1 to 7 (a close makes about 6).
    int kill_at = closes ? 1 + r % 7 : 0;
    int rfd = -1;
    pid_t pid = zvt_fork_piped(&rfd, [&](int wfd) { child(opts(), wfd, kill_at); });
    ASSERT_GE(pid, 0);
    bool on_growth = !closes && r % 3 == 1;
    int wait_ms = closes ? 60000 : 30 + (int)(rnd() % 600), waited = 0;
    bool killed = false;
    int close_calls = -1;
    while (!killed) {
      struct pollfd pf = {rfd, POLLIN, 0};
      int pr = poll(&pf, 1, 10);
      if (pr > 0) {
        Msg m;
        if (read(rfd, &m, sizeof(m)) != sizeof(m)) break;  // the child ended by itself
        if (m.type == 'A') acked = m.batch;
        if (m.type == 'E') close_calls = (int)m.batch;
        if (m.type == 'S' && on_growth && m.batch > done + 3) {
          kill(pid, SIGKILL);
          killed = true;
        }
      } else {
        waited += 10;
      }
      if (!killed && waited >= wait_ms && (!on_growth || waited >= 3000)) {
        kill(pid, SIGKILL);
        killed = true;
        ASSERT_FALSE(closes) << "the child did not close in time";
      }
    }
    Msg m;
    while (read(rfd, &m, sizeof(m)) == sizeof(m)) {
      if (m.type == 'A') acked = m.batch;
      if (m.type == 'E') close_calls = (int)m.batch;
    }
    ASSERT_TRUE(zvt_reap_killed(pid, rfd));

    ZVKV_OPTS o = opts();
    ZVKV *s = nullptr;
    ASSERT_EQ(zvkv_open(&o, &s), 0u);
    ZVKV_DB *db = nullptr;
    ASSERT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
    Model got;
    ASSERT_EQ(load(db, &got), 0u);
    int64_t b = batch_of(got);
    EXPECT_GE(b, acked);
    ASSERT_GE(b, done);
    for (int64_t x = done + 1; x <= b; ++x) ASSERT_EQ(run_batch((uint64_t)x, model, nullptr), 0);
    done = b;
    // Past the last whole batch the store may hold the first writes of the next one.
    int prefix = -1;
    for (int k = 0; prefix < 0; ++k) {
      Model next = model;
      int lim = k;
      ASSERT_EQ(run_batch((uint64_t)b + 1, next, nullptr, &lim), 0);
      if (next == got) prefix = k;
      if (lim < k) break;
    }
    ASSERT_GE(prefix, 0) << "the store holds no prefix of batch " << b + 1 << " (" << got.size() << " keys, "
                         << model.size() << " after batch " << b << ")";
    if (prefix > 0) {
      ASSERT_EQ(run_batch((uint64_t)b + 1, model, nullptr, &prefix), 0);
    }
    ASSERT_EQ(got.size(), model.size());
    for (auto &e : model) {
      ZVKV_VAL k = val_of(e.first), v{};
      ASSERT_EQ(zvkv_get(db, &k, &v), 0u) << e.first;
      ASSERT_EQ(std::string((char *)v.data, v.size), e.second);
      zvkv_val_dispose(&v);
    }
    if (getenv("ZV_CRASH_VERBOSE")) {
      fprintf(stderr, "round %d: batch %ld + %d writes, acked %ld, %zu keys, close calls %d of %d\n", r, (long)b,
              prefix, (long)acked, got.size(), kill_at, close_calls);
    }
    ASSERT_EQ(zvkv_close(&s), 0u);
  }
  EXPECT_GT(done, 5);
}

}  // namespace
