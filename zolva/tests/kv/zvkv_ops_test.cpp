// Record operations of the store: the bytes of a first put, a random model test against
// std::map (compared every 1000 operations and after a reopen), key kinds, increments,
// handlers, size limits, the metadata blob, cursors and their moves under writes, cursor
// batches, scan-while-writing tests and a kill -9 harness driving real puts and cursor writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbg/zvkvdbg.h"
#include "zval_int.h"
#include "zvfs_io.h"
#include "zvkv.h"
#include "zvkv_int.h"
#include "zvkv_ops.h"
#include "zvtest_dir.h"

namespace {

// The ZVKV_VAL only borrows the string's bytes, so the string must live, unchanged, until the last
// call that reads the value. The compound number matters only for databases with compound keys and
// stays 0 elsewhere.
ZVKV_VAL kv(const std::string &s, uint64_t compound = 0) {
  return ZVKV_VAL{(void *)s.data(), s.size(), compound};
}
// Literals are pointed at directly (no temporary string).
ZVKV_VAL kv(const char *s, uint64_t compound = 0) {
  return ZVKV_VAL{(void *)s, strlen(s), compound};
}
// Makes kv(key(3)) a compile error: the temporary string would be gone at the end of the statement
// and the ZVKV_VAL would point into freed bytes. Name the string first, then pass it.
ZVKV_VAL kv(std::string &&, uint64_t = 0) = delete;

// Base of the record tests. The bool parameter switches the log on or off, and store_ holds the
// one store a test has open; tests that read the file or reopen it close the store through the
// same pointer.
class ZvkvOps : public ZvTmpDir, public ::testing::WithParamInterface<bool> {
 protected:
  // The store is closed before the base class runs its own TearDown. Tests that end with the store
  // closed rely on zvkv_close having cleared store_, which makes this step a no-op for them.
  void TearDown() override {
    if (store_) {
      EXPECT_EQ(zvkv_close(&store_), 0u);
    }
    ZvTmpDir::TearDown();
  }
  // The path is kept in p_ because the options carry only a raw pointer to it. The seed is fixed,
  // so a test sees the same levels in each run. A failed ASSERT leaves only this helper: the test
  // itself goes on.
  void open_store(uint8_t flags = 0, int fmt = 0, uint32_t seed = 42) {
    p_ = path("db");
    ZVKV_OPTS o{};
    o.path = p_.c_str();
    o.open_flags = flags;
    o.format_version = fmt;
    o.seed = seed;
    o.wal.enabled = GetParam();
    ASSERT_EQ(zvkv_open(&o, &store_), 0u);
  }
  // Opens with the default flags, format and seed, whatever the first open used, so tests with
  // other options that must survive a reopen do it by hand. ZVKV_DB pointers from before belong to
  // the closed store: call db() again afterwards.
  void reopen() {
    ASSERT_EQ(zvkv_close(&store_), 0u);
    open_store();
  }
  ZVKV_DB *db(uint32_t id = 1, uint8_t flags = 0) {
    ZVKV_DB *d = nullptr;
    EXPECT_EQ(zvkv_db_get(store_, id, flags, &d), 0u);
    return d;
  }
  // Reads through a descriptor of its own, past the store, so callers close the store first to
  // have its writes in the file. A short read fails the EXPECT and leaves the rest of the vector
  // zero.
  std::vector<uint8_t> file_bytes(uint64_t off, size_t n) {
    std::vector<uint8_t> b(n);
    int fd = open(p_.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), n, (off_t)off), (ssize_t)n);
    close(fd);
    return b;
  }
  // An absent key and an empty value both come back as an empty string; pass rc to tell them
  // apart. The bytes are copied out before the dispose releases them.
  std::string get(ZVKV_DB *d, const std::string &k, zvrc *rc = nullptr) {
    ZVKV_VAL key = kv(k), v{};
    zvrc r = zvkv_get(d, &key, &v);
    if (rc) *rc = r;
    std::string s = v.data ? std::string((char *)v.data, v.size) : std::string();
    zvkv_val_dispose(&v);
    return s;
  }
  void put(ZVKV_DB *d, const std::string &k, const std::string &v, uint8_t flags = 0) {
    ZVKV_VAL key = kv(k), val = kv(v);
    ASSERT_EQ(zvkv_put(d, &key, &val, flags), 0u) << k;
  }
  // Every pair by a full forward walk.
  std::vector<std::pair<std::string, std::string>> walk(ZVKV_DB *d, bool backward = false) {
    std::vector<std::pair<std::string, std::string>> out;
    ZVKV_CURSOR *c = nullptr;
    EXPECT_EQ(zvkv_cursor_open(d, &c, backward ? ZVKV_CURSOR_AFTER_LAST : ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
    zvrc rc;
    // Any result but 0 ends the loop, so the check for NOTFOUND behind it is what tells a complete
    // walk from one cut short by an error. Forward means from the greatest key to the smallest.
    while ((rc = zvkv_cursor_to(c, backward ? ZVKV_CURSOR_PREV : ZVKV_CURSOR_NEXT)) == 0) {
      ZVKV_VAL k{}, v{};
      EXPECT_EQ(zvkv_cursor_get(c, &k, &v), 0u);
      out.emplace_back(std::string((char *)k.data, k.size), v.data ? std::string((char *)v.data, v.size) : "");
      zvkv_kv_dispose(&k, &v);
    }
    EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
    EXPECT_EQ(zvkv_cursor_close(&c), 0u);
    return out;
  }
  std::string p_;
  ZVKV *store_ = nullptr;
};

// Bool() runs each test of the fixture twice, once without the log and once with it.
INSTANTIATE_TEST_SUITE_P(Wal, ZvkvOps, ::testing::Bool());

// Puts a little-endian number together byte by byte, independent of the host's byte order and of
// alignment: 2C 01 00 00 gives 0x2C + 0x100 = 300.
uint32_t u32(const std::vector<uint8_t> &b, size_t o) {
  return (uint32_t)b[o] | (uint32_t)b[o + 1] << 8 | (uint32_t)b[o + 2] << 16 | (uint32_t)b[o + 3] << 24;
}

TEST_P(ZvkvOps, FirstPutBytes) {
  open_store();
  ZVKV_DB *d = db();
  // Noted while the store is open, since d may not be used after the close and the raw reads below
  // need the offset.
  uint64_t dba = d->addr;
  zvrc rc;
  get(d, "k", &rc);
  EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
  ZVKV_VAL key = kv("k");
  EXPECT_EQ(zvkv_del(d, &key, 0), (zvrc)ZVKV_ERROR_NOTFOUND);
  put(d, "key1", "value");
  ASSERT_EQ(zvkv_close(&store_), 0u);
  std::vector<uint8_t> b = file_bytes(dba, 256);
  // Blocks are named by byte offset divided by 128: a database block at offset 4096 would be
  // number 32. Multiplying by 128 leads back to the offset, as for the SBLK and the KVBLK below.
  uint32_t sb = u32(b, ZVKV_DOFF_N), dbn = (uint32_t)(dba / 128);
  ASSERT_NE(sb, 0u);
  EXPECT_EQ(u32(b, ZVKV_DOFF_P0), sb);            // p0 names the only SBLK
  EXPECT_EQ(u32(b, ZVKV_DOFF_N + 4), 0u);         // level 1 empty
  EXPECT_EQ(u32(b, ZVKV_DOFF_LCNT), 1u);          // one SBLK of level 0
  std::vector<uint8_t> s = file_bytes((uint64_t)sb * 128, 256);
  EXPECT_EQ(s[0], SBLK_FULL_LKEY);
  EXPECT_EQ(s[1], 0);  // lvl
  EXPECT_EQ(s[2], 4);  // lkl
  EXPECT_EQ(s[3], 1);  // pnum
  EXPECT_EQ(u32(s, 4), dbn);  // p0: the database block
  EXPECT_EQ(s[12], 0);        // pi[0]: slot 0
  EXPECT_EQ(u32(s, 44), 0u);  // n[0]: last
  EXPECT_EQ(s[140], 1);       // bpos: first slot of a fresh SBLK page
  EXPECT_EQ(std::string((char *)&s[141], 4), "key1");
  uint32_t kvb = u32(s, 8);
  std::vector<uint8_t> k = file_bytes((uint64_t)kvb * 128, 512);
  EXPECT_EQ(k[0], 9);  // 512 bytes
  // Slot 0: off 10, len 10 (varint 4 + "key1" + "value"); 31 free slots of two zero bytes.
  EXPECT_EQ(k[1] | k[2] << 8, 64);
  // Offset and length of slot 0 take one byte each here. The index starts at byte 3 and is 64
  // bytes long, so bytes 5 to 66 are the 31 unused slots that the loop expects to be zero.
  EXPECT_EQ(k[3], 10);
  EXPECT_EQ(k[4], 10);
  for (int i = 5; i < 67; ++i) EXPECT_EQ(k[i], 0) << i;
  // A slot's offset counts back from the end of the block: 512 - 10 = 502. The record is 1 length
  // byte, 4 key bytes and 5 value bytes, 10 in all.
  EXPECT_EQ(std::string((char *)&k[502], 10), std::string("\x04key1value", 10));
  open_store();
  d = db();
  EXPECT_EQ(get(d, "key1"), "value");
  char two[2];
  size_t full = 0;
  ZVKV_VAL k1 = kv("key1");
  // The buffer is smaller than the value: the copy stops at 2 bytes and still succeeds, while full
  // reports the whole 5, so a caller can see that the value was cut.
  ASSERT_EQ(zvkv_get_copy(d, &k1, two, sizeof(two), &full), 0u);
  EXPECT_EQ(full, 5u);
  EXPECT_EQ(std::string(two, 2), "va");
  // After the last delete the database is empty again, its p0 its own block number.
  key = kv("key1");
  ASSERT_EQ(zvkv_del(d, &key, 0), 0u);
  ASSERT_EQ(zvkv_close(&store_), 0u);
  b = file_bytes(dba, 256);
  EXPECT_EQ(u32(b, ZVKV_DOFF_N), 0u);
  EXPECT_EQ(u32(b, ZVKV_DOFF_P0), dbn);
  EXPECT_EQ(u32(b, ZVKV_DOFF_LCNT), 0u);
  open_store();
  d = db();
  EXPECT_TRUE(walk(d).empty());
  // The emptied database must take a first pair again, which means linking a new SBLK from a block
  // whose p0 points at itself.
  put(d, "again", "x");
  EXPECT_EQ(walk(d).size(), 1u);
}

// Random puts, replaces, deletes and increments against std::map (keys ordered greatest first).
void model_run(ZvkvOps *t, ZVKV_DB *d, std::map<std::string, std::string, std::greater<>> &m, int ops, uint32_t seed,
               const std::function<void()> &check) {
  // The seed fixes the whole sequence of operations, so a failure comes back in the next run.
  // Adding or removing a draw changes everything after it.
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  for (int i = 0; i < ops; ++i) {
    // One draw picks both the key and the operation. Below 45 the key is one used before, so
    // deletes (below 15) and increments (15 to 21) aim at known keys, while 45 and up puts a new
    // random key. For example 10 deletes, 30 puts to an earlier key and 80 puts a fresh one.
    int r = (int)(rng() % 100);
    std::string k;
    if (!keys.empty() && r < 45) {
      k = keys[rng() % keys.size()];
    } else {
      int len = 1 + (int)(rng() % (rng() % 8 == 0 ? 200 : 24));
      for (int j = 0; j < len; ++j) k.push_back((char)('a' + rng() % 26));
      // Keys stay in the list after their delete, so later draws also delete, increment and put
      // keys that are gone again.
      keys.push_back(k);
    }
    ZVKV_VAL key = kv(k);
    if (r < 15) {
      zvrc rc = zvkv_del(d, &key, 0);
      EXPECT_EQ(rc, m.erase(k) ? 0u : (zvrc)ZVKV_ERROR_NOTFOUND) << k;
    } else if (r < 22) {
      int64_t add = (int64_t)(rng() % 100) - 50;
      ZVKV_VAL val{&add, 8, 0};
      auto it = m.find(k);
      zvrc rc = zvkv_put(d, &key, &val, ZVKV_PUT_INCREMENT);
      if (it == m.end()) {
        EXPECT_EQ(rc, 0u);
        // Incrementing an absent key stores the increment itself as the value, here all 8 bytes of
        // it.
        m[k] = std::string((char *)&add, 8);
      } else if (it->second.size() == 8) {
        EXPECT_EQ(rc, 0u);
        int64_t o;
        memcpy(&o, it->second.data(), 8);
        o += add;
        it->second = std::string((char *)&o, 8);
      } else if (it->second.size() == 4) {
        EXPECT_EQ(rc, 0u);
        int32_t o;
        memcpy(&o, it->second.data(), 4);
        // The stored width stays 4 bytes although the increment has 8. The sum is done unsigned so
        // that it wraps instead of being a signed overflow, as the store's result is expected to.
        o = (int32_t)((uint32_t)o + (uint32_t)add);
        it->second = std::string((char *)&o, 4);
      } else {
        EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_VALUE_CANNOT_BE_INCREMENTED);
      }
    } else {
      int vl = (int)(rng() % (rng() % 16 == 0 ? 3000 : 120));
      // One put in twenty gets a 4-byte value, otherwise the branch for 4-byte increments would
      // hardly be reached.
      if (rng() % 20 == 0) vl = 4;
      std::string v(vl, (char)('A' + rng() % 26));
      ZVKV_VAL val = kv(v);
      EXPECT_EQ(zvkv_put(d, &key, &val, 0), 0u);
      m[k] = v;
    }
    if ((i + 1) % 1000 == 0) check();
    // The ASSERTs inside check leave only that lambda, so the loop has to look for a failure
    // itself; otherwise thousands of follow-up errors would bury the first one.
    if (::testing::Test::HasFailure()) return;
  }
  (void)t;
}

TEST_P(ZvkvOps, ModelAgainstMap) {
  open_store();
  ZVKV_DB *d = db();
  std::map<std::string, std::string, std::greater<>> m;
  auto check = [&]() {
    auto w = walk(d);
    ASSERT_EQ(w.size(), m.size());
    size_t i = 0;
    for (auto &e : m) {
      ASSERT_EQ(w[i].first, e.first) << i;
      ASSERT_EQ(w[i].second, e.second) << e.first;
      ++i;
    }
    auto r = walk(d, true);
    ASSERT_EQ(r.size(), m.size());
    // The backward walk must be the exact mirror of the forward one: entry j equals entry size - 1
    // - j. This finds backward links that a split or a delete left wrong while the forward links
    // are right.
    for (size_t j = 0; j < r.size(); ++j) ASSERT_EQ(r[j].first, w[w.size() - 1 - j].first);
    int n = 0;
    for (auto &e : m) {
      if (n++ % 7) continue;
      ASSERT_EQ(get(d, e.first), e.second);
    }
  };
  model_run(this, d, m, 12000, 7, check);
  check();
  reopen();
  d = db();
  check();
  // The second run starts with an empty key list of its own, so it mostly adds among the pairs of
  // the first run, which check goes on comparing because m is kept.
  model_run(this, d, m, 4000, 8, check);
  check();
  // The lookup cache was in use and matches a fresh build.
  ASSERT_TRUE(d->cache.valid);
  ASSERT_GT(d->cache.num, 0u);
  auto nodes = [&]() {
    std::vector<std::string> v;
    for (size_t i = 0; i < d->cache.num; ++i) {
      const uint8_t *n = d->cache.nodes + i * d->cache.nsize;
      // Compares 12 bytes plus as many key bytes as byte 8 says. What lies behind them in the
      // fixed-size node is not part of the comparison.
      v.emplace_back((const char *)n, 12 + n[8]);
    }
    return v;
  };
  auto before = nodes();
  // Drops the cache that was kept up to date through all the writes. The lookup that follows
  // builds it from the blocks, even though its key is absent, and both builds must agree node by
  // node.
  ASSERT_EQ(zvkv_db_cache_release(d), 0u);
  get(d, "probe");
  ASSERT_EQ(nodes(), before);
}

TEST_P(ZvkvOps, FormatOneModel) {
  std::string pth = path("db1");
  ZVKV_OPTS o{};
  o.path = pth.c_str();
  // The test opens the store itself, both times with the same options, because reopen() would pass
  // format 0 instead of 1.
  o.format_version = 1;
  o.wal.enabled = GetParam();
  ASSERT_EQ(zvkv_open(&o, &store_), 0u);
  ZVKV_DB *d = db();
  std::map<std::string, std::string, std::greater<>> m;
  auto check = [&]() {
    auto w = walk(d);
    ASSERT_EQ(w.size(), m.size());
    size_t i = 0;
    for (auto &e : m) {
      ASSERT_EQ(w[i].first, e.first);
      ASSERT_EQ(w[i++].second, e.second);
    }
  };
  model_run(this, d, m, 3000, 11, check);
  ASSERT_EQ(zvkv_close(&store_), 0u);
  ASSERT_EQ(zvkv_open(&o, &store_), 0u);
  d = db();
  check();
}

TEST_P(ZvkvOps, IntegerAndCompoundKeys) {
  open_store();
  ZVKV_DB *d = db(1, ZVKV_DB_INT_KEYS);
  // Put out of order, with numbers on both sides of 128 and at 16384, where a varint of 7 bits per
  // byte gets longer. The walk below must still give them by number.
  for (int64_t x : {128, 300, 0, 16384, 1, 127}) {
    ZVKV_VAL k{&x, 8, 0}, v{&x, 8, 0};
    ASSERT_EQ(zvkv_put(d, &k, &v, 0), 0u);
  }
  int32_t k4 = 300;
  ZVKV_VAL key4{&k4, 4, 0}, out{};
  // A 4-byte key is widened before the search and finds the pair that was put with 8 bytes.
  // Negative numbers and other widths, such as the 2 bytes below, are refused with an error of
  // their own.
  ASSERT_EQ(zvkv_get(d, &key4, &out), 0u);
  EXPECT_EQ(*(int64_t *)out.data, 300);
  zvkv_val_dispose(&out);
  int32_t neg = INT32_MIN;
  ZVKV_VAL kn{&neg, 4, 0};
  EXPECT_EQ(zvkv_get(d, &kn, &out), (zvrc)ZV_ERROR_OVERFLOW);
  int16_t k2 = 1;
  ZVKV_VAL ks{&k2, 2, 0};
  EXPECT_EQ(zvkv_get(d, &ks, &out), (zvrc)ZVKV_ERROR_KEY_NUM_VALUE_SIZE);
  std::vector<int64_t> order;
  ZVKV_CURSOR *c = nullptr;
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
  while (zvkv_cursor_to(c, ZVKV_CURSOR_NEXT) == 0) {
    ZVKV_VAL k{};
    ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
    // The cursor gives integer keys back as 8 bytes, whatever width a caller searches with.
    ASSERT_EQ(k.size, 8u);
    order.push_back(*(int64_t *)k.data);
    zvkv_val_dispose(&k);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{16384, 300, 128, 127, 1, 0}));
  int32_t two = 127;
  ZVKV_VAL k127{&two, 4, 0};
  ASSERT_EQ(zvkv_cursor_to_key(c, ZVKV_CURSOR_EQ, &k127), 0u);
  size_t full = 0;
  uint8_t buf[8];
  ASSERT_EQ(zvkv_cursor_copy_key(c, buf, 8, &full, nullptr), 0u);
  EXPECT_EQ(full, 8u);
  EXPECT_EQ(*(int64_t *)buf, 127);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);

  ZVKV_DB *cd = db(2, ZVKV_DB_COMPOUND_KEYS);
  std::string a = "a", b = "b";
  // The expected order is greatest first by key bytes, then by compound number. A prefix is
  // smaller than the longer key, so ab comes before a, and a with 7 before a with 5.
  for (auto [k, n] : std::vector<std::pair<std::string, uint64_t>>{{a, 5}, {a, 7}, {b, 0}, {"ab", 1}}) {
    std::string vs = k + std::to_string(n);
    ZVKV_VAL key = kv(k, n), val = kv(vs);
    ASSERT_EQ(zvkv_put(cd, &key, &val, 0), 0u);
  }
  std::vector<std::pair<std::string, uint64_t>> got;
  ASSERT_EQ(zvkv_cursor_open(cd, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
  while (zvkv_cursor_to(c, ZVKV_CURSOR_NEXT) == 0) {
    ZVKV_VAL k{};
    ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
    got.emplace_back(std::string((char *)k.data, k.size), k.compound);
    bool matched = false;
    int64_t comp = -1;
    ZVKV_VAL ka = kv(a);
    // Only the key bytes decide the match. The compound number is handed out in any case, also for
    // the pairs with b and ab, where matched is false.
    ASSERT_EQ(zvkv_cursor_is_matched_key(c, &ka, &matched, &comp), 0u);
    EXPECT_EQ(matched, got.back().first == "a");
    EXPECT_EQ((uint64_t)comp, got.back().second);
    zvkv_val_dispose(&k);
  }
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"b", 0}, {"ab", 1}, {"a", 7}, {"a", 5}}));
  ZVKV_VAL a5 = kv(a, 5);
  ASSERT_EQ(zvkv_get(cd, &a5, &out), 0u);
  EXPECT_EQ(std::string((char *)out.data, out.size), "a5");
  zvkv_val_dispose(&out);

  // Number texts sort by their value, so 10 comes before 9, which a comparison of bytes would turn
  // round. 1.5 and 1.50 have equal values and are still two separate keys.
  ZVKV_DB *dd = db(3, ZVKV_DB_DECIMAL_KEYS);
  put(dd, "1.5", "x");
  put(dd, "1.50", "y");
  put(dd, "10", "z");
  put(dd, "9", "w");
  EXPECT_EQ(get(dd, "1.5"), "x");
  EXPECT_EQ(get(dd, "1.50"), "y");
  auto w = walk(dd);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].first, "10");
  EXPECT_EQ(w[1].first, "9");
}

// Compound and integer keys in bulk: long key parts (cut in their SBLK), many compound numbers
// per key, puts and deletes against an ordered model; walks and gets agree after a reopen.
TEST_P(ZvkvOps, CompoundAndIntegerModels) {
  open_store();
  ZVKV_DB *cd = db(1, ZVKV_DB_COMPOUND_KEYS), *id = db(2, ZVKV_DB_INT_KEYS);
  // Descending: key bytes (a prefix is smaller), then the compound number.
  std::map<std::pair<std::string, uint64_t>, std::string, std::greater<>> cm;
  std::map<int64_t, std::string, std::greater<>> im;
  std::mt19937 rng(5);
  for (int i = 0; i < 6000; ++i) {
    // There are few different keys on purpose: 9 short texts, each with or without 130 more bytes,
    // times at most 99 compound numbers make 1782 pairs. With 6000 rounds many puts replace and
    // many deletes hit.
    std::string k(1 + rng() % 3, (char)('a' + rng() % 3));
    if (rng() % 4 == 0) k += std::string(130, 'z');
    uint64_t c = rng() % 50 * (rng() % 2 ? 1 : 1000003);
    std::string v(rng() % 200, 'v');
    ZVKV_VAL kk = kv(k, c), vv = kv(v);
    if (rng() % 5 == 0) {
      zvrc rc = zvkv_del(cd, &kk, 0);
      ASSERT_EQ(rc, cm.erase({k, c}) ? 0u : (zvrc)ZVKV_ERROR_NOTFOUND);
    } else {
      ASSERT_EQ(zvkv_put(cd, &kk, &vv, 0), 0u);
      cm[{k, c}] = v;
    }
    // A third of the numbers are multiplied by 100000 and reach 9999900000, beyond 32 bits, so
    // keys of very different sizes stand side by side.
    int64_t n = (int64_t)(rng() % 100000) * (rng() % 3 ? 1 : 100000);
    ZVKV_VAL ik{&n, 8, 0};
    if (rng() % 5 == 0) {
      ASSERT_EQ(zvkv_del(id, &ik, 0), im.erase(n) ? 0u : (zvrc)ZVKV_ERROR_NOTFOUND);
    } else {
      ASSERT_EQ(zvkv_put(id, &ik, &vv, 0), 0u);
      im[n] = v;
    }
  }
  // The first pass checks the store as the writes left it, the second what a reopen reads from the
  // file. Both handles are fetched again after each reopen.
  for (int pass = 0; pass < 2; ++pass) {
    ZVKV_CURSOR *c = nullptr;
    ASSERT_EQ(zvkv_cursor_open(cd, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
    auto it = cm.begin();
    while (zvkv_cursor_to(c, ZVKV_CURSOR_NEXT) == 0) {
      ZVKV_VAL k{}, v{};
      ASSERT_EQ(zvkv_cursor_get(c, &k, &v), 0u);
      ASSERT_TRUE(it != cm.end());
      EXPECT_EQ(std::string((char *)k.data, k.size), it->first.first);
      EXPECT_EQ(k.compound, it->first.second);
      // The values consist of the letter v alone, so comparing their lengths is enough.
      EXPECT_EQ(v.size, it->second.size());
      zvkv_kv_dispose(&k, &v);
      ++it;
    }
    EXPECT_TRUE(it == cm.end());
    ASSERT_EQ(zvkv_cursor_close(&c), 0u);
    ASSERT_EQ(zvkv_cursor_open(id, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
    auto jt = im.begin();
    while (zvkv_cursor_to(c, ZVKV_CURSOR_NEXT) == 0) {
      ZVKV_VAL k{};
      ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
      ASSERT_TRUE(jt != im.end());
      EXPECT_EQ(*(int64_t *)k.data, jt->first);
      zvkv_val_dispose(&k);
      ++jt;
    }
    EXPECT_TRUE(jt == im.end());
    ASSERT_EQ(zvkv_cursor_close(&c), 0u);
    for (auto &e : cm) {
      ZVKV_VAL kk = kv(e.first.first, e.first.second), out{};
      ASSERT_EQ(zvkv_get(cd, &kk, &out), 0u);
      EXPECT_EQ(out.size, e.second.size());
      zvkv_val_dispose(&out);
    }
    reopen();
    cd = db(1, ZVKV_DB_COMPOUND_KEYS);
    id = db(2, ZVKV_DB_INT_KEYS);
  }
}

TEST_P(ZvkvOps, IncrementHandlerAndLimits) {
  open_store();
  ZVKV_DB *d = db();
  int32_t big = 0x7FFFFFFF;
  int64_t one = 1, ten = 10;
  int32_t minus = -1;
  ZVKV_VAL k1 = kv("i4"), k2 = kv("i8"), k3 = kv("new"), k4 = kv("three");
  ZVKV_VAL vbig{&big, 4, 0}, vone{&one, 8, 0}, vten{&ten, 8, 0}, vminus{&minus, 4, 0};
  ASSERT_EQ(zvkv_put(d, &k1, &vbig, 0), 0u);
  // The increment is applied although the key exists and NO_REPLACE is set. The 8-byte 1 is added
  // in the stored 4 bytes: 0x7FFFFFFF becomes 0x80000000 and the value stays 4 bytes long.
  ASSERT_EQ(zvkv_put(d, &k1, &vone, ZVKV_PUT_INCREMENT | ZVKV_PUT_NO_REPLACE), 0u);
  ZVKV_VAL out{};
  ASSERT_EQ(zvkv_get(d, &k1, &out), 0u);
  ASSERT_EQ(out.size, 4u);
  EXPECT_EQ(*(uint32_t *)out.data, 0x80000000u);
  zvkv_val_dispose(&out);
  ASSERT_EQ(zvkv_put(d, &k2, &vten, 0), 0u);
  // A 4-byte increment on an 8-byte value keeps its sign: 10 + (-1) = 9. Widened without the sign
  // it would add 4294967295.
  ASSERT_EQ(zvkv_put(d, &k2, &vminus, ZVKV_PUT_INCREMENT), 0u);
  ASSERT_EQ(zvkv_get(d, &k2, &out), 0u);
  EXPECT_EQ(*(int64_t *)out.data, 9);
  zvkv_val_dispose(&out);
  // With no value to add to, the increment becomes the value, in its own width of 4 bytes.
  ASSERT_EQ(zvkv_put(d, &k3, &vminus, ZVKV_PUT_INCREMENT), 0u);
  EXPECT_EQ(get(d, "new").size(), 4u);
  put(d, "three", "abc");
  EXPECT_EQ(zvkv_put(d, &k4, &vone, ZVKV_PUT_INCREMENT), (zvrc)ZVKV_ERROR_VALUE_CANNOT_BE_INCREMENTED);
  EXPECT_EQ(get(d, "three"), "abc");
  ZVKV_VAL abc = kv("zzz");
  EXPECT_EQ(zvkv_put(d, &k4, &abc, ZVKV_PUT_NO_REPLACE), (zvrc)ZVKV_ERROR_KEY_EXISTS);
  EXPECT_EQ(get(d, "three"), "abc");

  struct H {
    // The handler sees the value about to be replaced, or null for a new key, and disposes of it
    // itself. Its error becomes the result of the put, and the stored value stays as it was.
    static zvrc fail(const ZVKV_VAL *, ZVKV_VAL *, ZVKV_VAL *old, void *op) {
      *(std::string *)op = old ? std::string((char *)old->data, old->size) : "<none>";
      zvkv_val_dispose(old);
      return ZV_ERROR_INVALID_ARGS;
    }
    // A handler may exchange the value to be stored. The new one points into the caller's string,
    // which has to live until the put returns.
    static zvrc swap(const ZVKV_VAL *, ZVKV_VAL *v, ZVKV_VAL *old, void *op) {
      zvkv_val_dispose(old);
      *v = kv(*(std::string *)op);
      return 0;
    }
  };
  std::string seen;
  ZVKV_VAL hv = kv("hv"), hk = kv("hk");
  EXPECT_EQ(zvkv_opput(d, &hk, &hv, 0, H::fail, &seen), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(seen, "<none>");
  zvrc rc;
  get(d, "hk", &rc);
  EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
  EXPECT_EQ(zvkv_opput(d, &k4, &hv, 0, H::fail, &seen), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(seen, "abc");
  std::string repl = "replaced";
  ASSERT_EQ(zvkv_opput(d, &k4, &hv, 0, H::swap, &repl), 0u);
  EXPECT_EQ(get(d, "three"), "replaced");

  // Size limit: one byte above 0xfffffff is refused before anything is read or changed.
  std::string key = "L", small = "s";
  ZVKV_VAL kl = kv(key), vs = kv(small);
  ASSERT_EQ(zvkv_put(d, &kl, &vs, 0), 0u);
  // The size is only claimed: one byte stands behind the pointer, so the check has to come before
  // any copy. The record would be 1 length byte + 1 key byte + ZVKV_MAXKVSZ - 1, one above the
  // limit.
  ZVKV_VAL vh{(void *)small.data(), ZVKV_MAXKVSZ - 1, 0};  // 1 + "L" + value: one too many
  EXPECT_EQ(zvkv_put(d, &kl, &vh, 0), (zvrc)ZVKV_ERROR_MAXKVSZ);
  ZVKV_CURSOR *c = nullptr;
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_EQ, &kl), 0u);
  // The cursor's way of replacing a value must apply the same limit as the put, before it touches
  // the old value.
  EXPECT_EQ(zvkv_cursor_set(c, &vh, 0), (zvrc)ZVKV_ERROR_MAXKVSZ);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
  EXPECT_EQ(get(d, "L"), "s");
  reopen();
  d = db();
  EXPECT_EQ(get(d, "L"), "s");
  EXPECT_EQ(get(d, "three"), "replaced");
}

TEST_P(ZvkvOps, MetadataBlob) {
  open_store();
  ZVKV_DB *d = db();
  std::vector<uint8_t> b(1000, 0);
  // Starts at a wrong value so that the test sees the call set it to 0 for a database without
  // metadata.
  size_t n = 1;
  ASSERT_EQ(zvkv_db_get_meta(d, b.data(), b.size(), &n), 0u);
  EXPECT_EQ(n, 0u);
  std::string m1(100, 'a');
  ASSERT_EQ(zvkv_db_set_meta(d, m1.data(), m1.size()), 0u);
  ASSERT_EQ(zvkv_db_get_meta(d, b.data(), b.size(), &n), 0u);
  // Metadata is kept in whole blocks of 128 bytes and read back in that size: 100 bytes come back
  // as 128. A caller who needs the exact length has to store it in the blob.
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(std::string((char *)b.data(), 100), m1);
  uint32_t blk = d->meta_blk;
  std::string m2(200, 'b');
  ASSERT_EQ(zvkv_db_set_meta(d, m2.data(), m2.size()), 0u);
  EXPECT_EQ(d->meta_blkn, 2u);
  uint32_t blk2 = d->meta_blk;
  // 200 bytes need two blocks where one was in use, so the blob moves to a new place. The 150
  // bytes below also need two and are written where the 200 were.
  EXPECT_NE(blk2, blk);
  std::string m3(150, 'c');
  ASSERT_EQ(zvkv_db_set_meta(d, m3.data(), m3.size()), 0u);
  EXPECT_EQ(d->meta_blk, blk2);
  reopen();
  d = db();
  ASSERT_EQ(zvkv_db_get_meta(d, b.data(), b.size(), &n), 0u);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(std::string((char *)b.data(), 150), m3);
}

TEST_P(ZvkvOps, CursorEdges) {
  open_store();
  ZVKV_DB *d = db(1, ZVKV_DB_INT_KEYS);
  ZVKV_CURSOR *c = nullptr;
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
  EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), (zvrc)ZVKV_ERROR_NOTFOUND);
  ZVKV_VAL v{};
  EXPECT_EQ(zvkv_cursor_val(c, &v), (zvrc)ZVKV_ERROR_NOTFOUND);
  EXPECT_EQ(zvkv_cursor_to(c, 0), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvkv_cursor_to(c, 9), (zvrc)ZV_ERROR_INVALID_ARGS);
  // EQ needs a key, and this cursor was opened without one: that is a wrong state, while 0 and 9
  // are no moves at all and so wrong arguments.
  EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_EQ), (zvrc)ZV_ERROR_INVALID_STATE);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
  // The first close cleared the pointer; closing again through it is accepted and does nothing.
  EXPECT_EQ(zvkv_cursor_close(&c), 0u);
  for (int64_t x : {1, 3}) {
    ZVKV_VAL k{&x, 8, 0}, val{&x, 8, 0};
    ASSERT_EQ(zvkv_put(d, &k, &val, 0), 0u);
  }
  int64_t two = 2, four = 4;
  ZVKV_VAL k2{&two, 8, 0}, k4{&four, 8, 0};
  EXPECT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_NEXT, &k2), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvkv_cursor_open(d, &c, 0, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  {
    // The cursor keeps its own copy of the key.
    int64_t tmp = 2;
    ZVKV_VAL kt{&tmp, 8, 0};
    // Of the keys 1 and 3, the smallest at or above 2 is 3, so the cursor stands there.
    ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_GE, &kt), 0u);
    tmp = 99;
  }
  auto cur = [&]() {
    ZVKV_VAL k{};
    EXPECT_EQ(zvkv_cursor_key(c, &k), 0u);
    int64_t x = k.data ? *(int64_t *)k.data : -1;
    zvkv_val_dispose(&k);
    return x;
  };
  EXPECT_EQ(cur(), 3);
  // Seeks again with the key kept from the open. If the cursor had kept a pointer to tmp, it would
  // look for 99 and find nothing.
  EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_GE), 0u);
  EXPECT_EQ(cur(), 3);
  // A seek that finds nothing leaves the cursor where it stood. The same holds for the EQ seek
  // below and for a NEXT beyond the last pair.
  EXPECT_EQ(zvkv_cursor_to_key(c, ZVKV_CURSOR_GE, &k4), (zvrc)ZVKV_ERROR_NOTFOUND);
  EXPECT_EQ(cur(), 3);
  EXPECT_EQ(zvkv_cursor_to_key(c, ZVKV_CURSOR_EQ, &k2), (zvrc)ZVKV_ERROR_NOTFOUND);
  EXPECT_EQ(cur(), 3);
  EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), 0u);
  EXPECT_EQ(cur(), 1);
  EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), (zvrc)ZVKV_ERROR_NOTFOUND);
  EXPECT_EQ(cur(), 1);
  ASSERT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_AFTER_LAST), 0u);
  EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_PREV), 0u);
  EXPECT_EQ(cur(), 1);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
}

// Closes a cursor a failed assertion left open: the store's close would wait for it.
struct CursorCloser {
  // Points at the test's variable, not at a cursor, so one guard covers a cursor that is closed
  // and opened again. It finds null after a normal close and then does nothing.
  ZVKV_CURSOR **c;
  ~CursorCloser() {
    if (*c) (void)zvkv_cursor_close(c);
  }
};

// A pair read by a batch or by a single step: key, compound number and value.
struct Rec {
  std::string key;
  uint64_t compound;
  std::string val;
  bool operator==(const Rec &o) const { return key == o.key && compound == o.compound && val == o.val; }
};

// Batches read what single steps read: both directions, from the ends and after a seek, in
// batches that straddle blocks, with buffers that end batches early, for every key kind.
TEST_P(ZvkvOps, CursorBatchReadsWhatSingleStepsRead) {
  struct Case {
    const char *name;
    uint8_t dbflg;
    int pairs;
    uint8_t op;
    bool seek;     // GE on the middle key first, else from the end op leaves
    size_t max;    // records per batch
    size_t bufsz;  // bytes per batch
  };
  const Case cases[] = {
      {"empty forward", 0, 0, ZVKV_CURSOR_NEXT, false, 8, 4096},
      {"empty reverse", 0, 0, ZVKV_CURSOR_PREV, false, 8, 4096},
      {"forward", 0, 3000, ZVKV_CURSOR_NEXT, false, 64, 64 * 80},
      {"reverse", 0, 3000, ZVKV_CURSOR_PREV, false, 7, 4096},
      {"one per batch", 0, 300, ZVKV_CURSOR_NEXT, false, 1, 4096},
      {"seek then forward", 0, 3000, ZVKV_CURSOR_NEXT, true, 10, 4096},
      {"seek then reverse", 0, 3000, ZVKV_CURSOR_PREV, true, 10, 4096},
      {"buffer ends batches", 0, 3000, ZVKV_CURSOR_NEXT, false, 64, 100},
      {"integer keys", ZVKV_DB_INT_KEYS, 2000, ZVKV_CURSOR_PREV, true, 33, 4096},
      {"compound keys", ZVKV_DB_COMPOUND_KEYS, 2000, ZVKV_CURSOR_NEXT, false, 33, 4096},
  };
  // The cases share one store, and the number goes up with each of them, so that every case starts
  // with an empty database of its own key kind.
  uint32_t id = 1;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.name);
    if (!store_) open_store();
    ZVKV_DB *d = db(id++, cs.dbflg);
    std::string kb, vb;
    // The key points into kb, which the next call overwrites: only one key from here can be in use
    // at a time. With compound keys, i = 7 gives the text k0000003 and the number 1.
    auto key_of = [&](int64_t i) -> ZVKV_VAL {
      if (cs.dbflg & ZVKV_DB_INT_KEYS) {
        kb.assign((const char *)&i, 8);
      } else {
        // Compound keys: two numbers under each text.
        bool comp = cs.dbflg & ZVKV_DB_COMPOUND_KEYS;
        char b[24];
        snprintf(b, sizeof(b), "k%07lld", (long long)(comp ? i / 2 : i));
        kb = b;
      }
      return ZVKV_VAL{(void *)kb.data(), kb.size(), (cs.dbflg & ZVKV_DB_COMPOUND_KEYS) ? (uint64_t)(i % 2) : 0};
    };
    for (int64_t i = 0; i < cs.pairs; ++i) {
      ZVKV_VAL k = key_of(i);
      // Lengths run from 0 to 72 bytes, and every 37th value is empty.
      vb = std::string((size_t)(i % 37) * 2, (char)('a' + i % 26));  // empty values among them
      ZVKV_VAL v = kv(vb);
      ASSERT_EQ(zvkv_put(d, &k, &v, 0), 0u);
    }
    // Both reads have to start from the same place. After the GE seek the cursor already stands on
    // the middle pair, so the first move goes beyond it in the single steps and in the batches
    // alike.
    auto open_at_start = [&](ZVKV_CURSOR **c) {
      ZVKV_VAL mid = key_of(cs.pairs / 2);
      if (cs.seek) {
        ASSERT_EQ(zvkv_cursor_open(d, c, ZVKV_CURSOR_GE, &mid), 0u);
      } else {
        ASSERT_EQ(zvkv_cursor_open(d, c, cs.op == ZVKV_CURSOR_NEXT ? ZVKV_CURSOR_BEFORE_FIRST : ZVKV_CURSOR_AFTER_LAST,
                                   nullptr),
                  0u);
      }
    };
    std::vector<Rec> steps, batches;
    ZVKV_CURSOR *c = nullptr;
    CursorCloser closer{&c};
    open_at_start(&c);
    zvrc rc;
    // The single steps give the reference that the batches are compared with.
    while ((rc = zvkv_cursor_to(c, cs.op)) == 0) {
      ZVKV_VAL k{}, v{};
      ASSERT_EQ(zvkv_cursor_get(c, &k, &v), 0u);
      steps.push_back({std::string((char *)k.data, k.size), k.compound, v.data ? std::string((char *)v.data, v.size) : ""});
      zvkv_kv_dispose(&k, &v);
    }
    EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
    ASSERT_EQ(zvkv_cursor_close(&c), 0u);

    open_at_start(&c);
    std::vector<ZVKV_REC> recs(cs.max);
    std::vector<char> buf(cs.bufsz);
    size_t n = 0, calls = 0;
    while ((rc = zvkv_cursor_batch(c, cs.op, recs.data(), cs.max, buf.data(), buf.size(), &n)) == 0) {
      ASSERT_GT(n, 0u);
      ASSERT_LE(n, cs.max);
      ++calls;
      for (size_t i = 0; i < n; ++i) {
        const ZVKV_REC &r = recs[i];
        // Key and value point into buf, which the next batch fills again, so the pairs are copied
        // out before the loop goes on.
        batches.push_back({std::string((char *)r.key.data, r.key.size), r.key.compound,
                           r.value.size ? std::string((char *)r.value.data, r.value.size) : ""});
      }
    }
    EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
    EXPECT_EQ(n, 0u);
    // Ended: the cursor stands on the last pair, as after the last single step.
    if (!steps.empty()) {
      ZVKV_VAL k{};
      ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
      EXPECT_EQ(std::string((char *)k.data, k.size), steps.back().key);
      zvkv_val_dispose(&k);
    }
    ASSERT_EQ(zvkv_cursor_close(&c), 0u);
    EXPECT_EQ(batches.size(), steps.size());
    ASSERT_TRUE(batches == steps);
    // A read that starts in the middle covers only part of the pairs, so the full count is asked
    // only of walks from an end.
    if (cs.pairs > 0 && !cs.seek) {
      EXPECT_EQ((int)steps.size(), cs.pairs);
    }
    if (cs.bufsz < 200 && !steps.empty()) {
      // A pair takes 8 key bytes and up to 72 value bytes, so a buffer of 100 holds any one pair
      // but seldom several. On average fewer than three may come per call, although the record
      // array has room for 64.
      EXPECT_GT(calls, steps.size() / 3);  // the buffer ended them
    }
  }
}

// A pair larger than the whole buffer: 70018, and it is the pair the cursor stands on, which
// the next batch with room returns; wrong arguments are refused.
TEST_P(ZvkvOps, CursorBatchLeavesAPairThatDoesNotFit) {
  open_store();
  ZVKV_DB *d = db();
  put(d, "c", "small");
  put(d, "b", std::string(500, 'x'));
  put(d, "a", "last");
  ZVKV_CURSOR *c = nullptr;
  CursorCloser closer{&c};
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
  ZVKV_REC recs[4];
  char small[64];
  size_t n = 9;
  // The batch is a success as soon as one pair was delivered. Running out of room after that just
  // ends it early.
  ASSERT_EQ(zvkv_cursor_batch(c, ZVKV_CURSOR_NEXT, recs, 4, small, sizeof(small), &n), 0u);
  ASSERT_EQ(n, 1u);  // "c"; "b" does not fit after it
  EXPECT_EQ(std::string((char *)recs[0].key.data, recs[0].key.size), "c");
  // Now b is the first pair of the batch, and its 501 bytes exceed the 64. The call reports the
  // overflow with no records and leaves the cursor on b, so that a caller can learn what was too
  // large.
  EXPECT_EQ(zvkv_cursor_batch(c, ZVKV_CURSOR_NEXT, recs, 4, small, sizeof(small), &n), (zvrc)ZV_ERROR_OVERFLOW);
  EXPECT_EQ(n, 0u);
  ZVKV_VAL k{};
  ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
  EXPECT_EQ(std::string((char *)k.data, k.size), "b");
  zvkv_val_dispose(&k);
  std::vector<char> big(1024);
  // Starts with the pair the cursor stands on instead of the one after it. Without this exception
  // for a refused pair, a retry with a larger buffer would lose b.
  ASSERT_EQ(zvkv_cursor_batch(c, ZVKV_CURSOR_NEXT, recs, 4, big.data(), big.size(), &n), 0u);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::string((char *)recs[0].key.data, recs[0].key.size), "b");
  EXPECT_EQ(recs[0].value.size, 500u);
  EXPECT_EQ(std::string((char *)recs[1].value.data, recs[1].value.size), "last");
  EXPECT_EQ(zvkv_cursor_batch(c, ZVKV_CURSOR_NEXT, recs, 4, big.data(), big.size(), &n), (zvrc)ZVKV_ERROR_NOTFOUND);
  // Only NEXT and PREV are moves a batch can repeat. Seeks and jumps to an end are refused, as are
  // an empty or missing record array below.
  for (uint8_t op : std::initializer_list<uint8_t>{ZVKV_CURSOR_EQ, ZVKV_CURSOR_GE, ZVKV_CURSOR_BEFORE_FIRST, 0}) {
    EXPECT_EQ(zvkv_cursor_batch(c, op, recs, 4, big.data(), big.size(), &n), (zvrc)ZV_ERROR_INVALID_ARGS);
  }
  EXPECT_EQ(zvkv_cursor_batch(c, ZVKV_CURSOR_PREV, recs, 0, big.data(), big.size(), &n), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvkv_cursor_batch(c, ZVKV_CURSOR_PREV, nullptr, 4, big.data(), big.size(), &n), (zvrc)ZV_ERROR_INVALID_ARGS);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
}

TEST_P(ZvkvOps, CursorDeleteAndSplitKeepPosition) {
  open_store();
  ZVKV_DB *d = db();
  auto key = [](int i) {
    char b[16];
    snprintf(b, sizeof(b), "k%04d", i);
    return std::string(b);
  };
  for (int i = 0; i < 32; ++i) put(d, key(i * 10), "v" + std::to_string(i * 10));
  // Keys descend: position p holds key((31 - p) * 10).
  ZVKV_CURSOR *c = nullptr, *c2 = nullptr;
  // The number in the name is the position: position 25 holds (31 - 25) * 10 = 60, position 5
  // holds 260 and the last one, 31, holds 0.
  std::string s25 = key((31 - 25) * 10), s5 = key((31 - 5) * 10), s0 = key(0);
  ZVKV_VAL k25 = kv(s25), k5 = kv(s5);
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_EQ, &k25), 0u);
  ASSERT_EQ(zvkv_cursor_open(d, &c2, ZVKV_CURSOR_EQ, &k5), 0u);
  EXPECT_EQ(c->cur_index, 25);
  uint64_t first_addr = c->cur_sblk->addr;
  // 265 belongs between 270 at position 4 and 260 at position 5. Both open cursors must keep their
  // pair although the block they stand in is divided.
  put(d, key(265), "new");  // lands at index 5: full SBLK splits
  auto ck = [](ZVKV_CURSOR *cc) {
    ZVKV_VAL k{};
    EXPECT_EQ(zvkv_cursor_key(cc, &k), 0u);
    std::string s((char *)k.data, k.size);
    zvkv_val_dispose(&k);
    return s;
  };
  EXPECT_EQ(ck(c), key(60));
  EXPECT_NE(c->cur_sblk->addr, first_addr);
  // The new SBLK took the old positions from 17 on, so position 25 became 25 - 17 = 8 there.
  EXPECT_EQ(c->cur_index, 8);
  EXPECT_EQ(ck(c2), key(260));
  // This cursor stayed in the first SBLK, and the pair inserted at index 5 pushed its own from 5
  // to 6.
  EXPECT_EQ(c2->cur_index, 6);
  // The walk from the cursor in the first SBLK crosses into the new one.
  int n = 0;
  while (zvkv_cursor_to(c2, ZVKV_CURSOR_NEXT) == 0) ++n;
  // There are 33 pairs now and the cursor stood on the seventh, so 26 follow.
  EXPECT_EQ(n, 26);
  // Delete under a cursor: it reads the follower; NEXT only clears the mark.
  ASSERT_EQ(zvkv_cursor_to_key(c, ZVKV_CURSOR_EQ, &k25), 0u);
  // Removes key 60. The cursor now reads 50 and is marked, so the next NEXT stays on 50 and a loop
  // of NEXT and delete skips nothing. PREV then goes to 70, the neighbour on the other side of the
  // gap.
  ASSERT_EQ(zvkv_cursor_del(c, 0), 0u);
  EXPECT_EQ(ck(c), key(50));
  ASSERT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), 0u);
  EXPECT_EQ(ck(c), key(50));
  ASSERT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_PREV), 0u);
  EXPECT_EQ(ck(c), key(70));
  // The last pair of the database: the cursor reads the one before; NEXT then ends.
  ZVKV_VAL k0 = kv(s0);
  ASSERT_EQ(zvkv_cursor_to_key(c, ZVKV_CURSOR_EQ, &k0), 0u);
  // Key 0 has no follower, so the cursor falls back to 10. That pair was passed already, which is
  // why NEXT has to report the end instead of delivering it a second time.
  ASSERT_EQ(zvkv_cursor_del(c, 0), 0u);
  EXPECT_EQ(ck(c), key(10));
  EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), (zvrc)ZVKV_ERROR_NOTFOUND);
  // Delete everything through one cursor while another stands in the database.
  ASSERT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_BEFORE_FIRST), 0u);
  int left = 0;
  while (zvkv_cursor_to(c, ZVKV_CURSOR_NEXT) == 0) {
    ASSERT_EQ(zvkv_cursor_del(c, 0), 0u);
    ++left;
  }
  // 32 pairs and the inserted one, less the two deleted above, leave 31. A lower count would mean
  // that a NEXT after a delete had skipped a pair.
  EXPECT_EQ(left, 31);
  EXPECT_TRUE(walk(d).empty());
  ZVKV_VAL vv{};
  // The other cursor's pair went away with the whole SBLK; it must answer NOTFOUND instead of
  // reading from blocks that were released.
  EXPECT_EQ(zvkv_cursor_val(c2, &vv), (zvrc)ZVKV_ERROR_NOTFOUND);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
  ASSERT_EQ(zvkv_cursor_close(&c2), 0u);
  put(d, "x", "y");
  EXPECT_EQ(walk(d).size(), 1u);
}

TEST_P(ZvkvOps, CursorSetReplacesValues) {
  open_store();
  ZVKV_DB *d = db();
  std::map<std::string, std::string, std::greater<>> m;
  for (int i = 0; i < 500; ++i) {
    // 7919 and 1000 have no common factor, so the 500 keys are all different, and they are put in
    // scattered order.
    std::string k = "key" + std::to_string(i * 7919 % 1000);
    m[k] = std::string(i % 50, 'v');
    put(d, k, m[k]);
  }
  ZVKV_CURSOR *c = nullptr;
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
  int i = 0;
  while (zvkv_cursor_to(c, ZVKV_CURSOR_NEXT) == 0) {
    ZVKV_VAL k{};
    ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
    std::string ks((char *)k.data, k.size);
    zvkv_val_dispose(&k);
    // Lengths run from 1 to 299, then over 0 again, against old values of at most 49 bytes: many
    // records outgrow their place and have to move.
    std::string nv(++i % 300, 'n');
    ZVKV_VAL v = kv(nv);
    // The set may move the record to another place, yet the cursor must stay on its pair, or the
    // walk would skip or repeat keys.
    ASSERT_EQ(zvkv_cursor_set(c, &v, 0), 0u);
    m[ks] = nv;
  }
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
  reopen();
  d = db();
  auto w = walk(d);
  ASSERT_EQ(w.size(), m.size());
  size_t j = 0;
  for (auto &e : m) {
    EXPECT_EQ(w[j].first, e.first);
    EXPECT_EQ(w[j++].second, e.second);
  }
}

// A SYNC write through a cursor (and a SYNC put beside it) while the cursor is open returns:
// it never waits for its own cursor.
TEST_P(ZvkvOps, SyncWritesWithOwnCursorOpen) {
  open_store();
  ZVKV_DB *d = db();
  put(d, "a", "1");
  put(d, "b", "2");
  ZVKV_CURSOR *c = nullptr;
  ZVKV_VAL ka = kv("a");
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_EQ, &ka), 0u);
  ZVKV_VAL v = kv("x");
  EXPECT_EQ(zvkv_cursor_set(c, &v, ZVKV_PUT_SYNC), 0u);
  put(d, "c", "3", ZVKV_PUT_SYNC);
  ZVKV_VAL kb = kv("b");
  ASSERT_EQ(zvkv_del(d, &kb, ZVKV_PUT_SYNC), 0u);
  // The cursor deletes the pair it stands on. With b removed beside it, only c is left for the
  // walk below.
  EXPECT_EQ(zvkv_cursor_del(c, ZVKV_PUT_SYNC), 0u);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
  auto w = walk(d);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].first, "c");
}

TEST_P(ZvkvOps, DumpsShowLevelsAndPairs) {
  open_store();
  ZVKV_DB *d = db();
  for (int i = 0; i < 40; ++i) put(d, "key" + std::to_string(100 + i), std::string(200, 'v'));
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ASSERT_EQ(zvkv_dump_db(f, d, ZVKV_DUMP_VALUES, 0), 0u);
  // The stream's buffer and length are final only after fclose, and from then on the buffer
  // belongs to the test, which frees it.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  EXPECT_NE(out.find("== DB[1] lvl="), std::string::npos);
  EXPECT_NE(out.find("== DB[1]->n=[0:"), std::string::npos);
  EXPECT_NE(out.find(" === SBLK["), std::string::npos);
  EXPECT_NE(out.find("[000,"), std::string::npos);
  // A dumped value is cut after 96 characters: the 200 are shown as 96 and a space, and no run of
  // 97 may appear anywhere.
  EXPECT_NE(out.find("key139:" + std::string(96, 'v') + " "), std::string::npos) << out.substr(0, 400);
  EXPECT_EQ(out.find(std::string(97, 'v')), std::string::npos);
  f = open_memstream(&buf, &len);
  ASSERT_EQ(zvkv_dump_db(f, d, ZVKV_DUMP_NO_LEVELS, 0), 0u);
  fclose(f);
  out.assign(buf, len);
  free(buf);
  EXPECT_NE(out.find("lvl=-1"), std::string::npos);
  EXPECT_EQ(out.find("->n=["), std::string::npos);
}

// A KVBLK grows to the smallest power that fits and shrinks once at most half used.
TEST_P(ZvkvOps, KvblkGrowsAndShrinks) {
  open_store();
  ZVKV_DB *d = db();
  auto szpow = [&]() {
    uint8_t *mm;
    int64_t sz;
    // Follows the links in the mapped file: database block, first SBLK of level 0, then the KVBLK
    // number at byte 8, whose first byte is the size as a power of two. The pointer holds only
    // until the release, which must come once for each acquire.
    EXPECT_EQ(store_->fsm.acquire_mmap(&store_->fsm, 0, &mm, &sz), 0u);
    uint32_t sb = zvkv_get_u32(mm + d->addr + ZVKV_DOFF_N);
    uint32_t kb = zvkv_get_u32(mm + (uint64_t)sb * 128 + 8);
    uint8_t p = mm[(uint64_t)kb * 128];
    EXPECT_EQ(store_->fsm.release_mmap(&store_->fsm), 0u);
    return p;
  };
  // A record takes 1 + 2 + 97 = 100 bytes. Four of them and the index fit into 512 bytes (power
  // 9); the fifth does not, and the block grows to 1024 (power 10).
  std::string v(97, 'v');  // records of 100 bytes: varint, 2-byte key, value
  for (int i = 0; i < 4; ++i) put(d, "k" + std::to_string(i), v);
  EXPECT_EQ(szpow(), 9);
  put(d, "k4", v);
  EXPECT_EQ(szpow(), 10);
  ZVKV_VAL k = kv("k2");
  // Four records are left, about 400 bytes, which is less than half of 1024, so the block goes
  // back to 512.
  ASSERT_EQ(zvkv_del(d, &k, 0), 0u);
  EXPECT_EQ(szpow(), 9);
  // The hole of a removed pair takes a pair of the same size after compaction.
  ZVKV_VAL k0 = kv("k0");
  ASSERT_EQ(zvkv_del(d, &k0, 0), 0u);
  put(d, "k5", v);
  EXPECT_EQ(szpow(), 9);
  auto w = walk(d);
  ASSERT_EQ(w.size(), 4u);
  for (auto &e : w) EXPECT_EQ(e.second, v);
}

// Describes one kind of file call that is to fail: with fd at -1 on any file, else on that one. It
// is shared with all threads that do file calls, hence the atomic counter.
struct OpFault {
  int fd;
  zvfs_io_op op;
  int after;
  int err;
  std::atomic<int> hits{0};
};

int op_fault_fn(zvfs_io_op op, int fd, void *user) {
  OpFault *f = (OpFault *)user;
  if (op != f->op || (f->fd >= 0 && fd != f->fd)) return 0;
  // The counter runs over the matching calls. With after = 2, the first two pass and the third and
  // all later ones fail, so the error is lasting. Returning 0 lets a call go ahead.
  return f->hits++ >= f->after ? f->err : 0;
}

// After an injected failure in the middle of record operations the store either reports the
// error with nothing changed or turns fatal; a reopen holds exactly the writes that returned
// (each reached the log's file before it returned, and no power was lost).
TEST(ZvkvOpsFaults, FailuresKeepEveryWriteThatReturned) {
  struct Case {
    zvfs_io_op op;
    int err;
    bool log_fd;
  } cases[] = {{ZVFS_IO_WRITE, EIO, true}, {ZVFS_IO_SYNC, EIO, true}, {ZVFS_IO_TRUNCATE, ENOSPC, false}};
  int round = 0;
  for (const Case &c : cases) {
    for (int after : {0, 2, 7}) {
      SCOPED_TRACE("case " + std::to_string(round++));
      char tmpl[] = "/tmp/zvkv-fault-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      std::string p = std::string(tmpl) + "/db";
      ZVKV_OPTS o{};
      o.path = p.c_str();
      o.wal.enabled = true;
      // The long times and the huge checkpoint size keep background savepoints and checkpoints out
      // of the test, so the file calls that are counted come from the operations and syncs below.
      // The small log buffer fills quickly.
      o.wal.savepoint_sec = 3600;
      o.wal.checkpoint_sec = 7200;
      o.wal.checkpoint_buffer_size = 1ULL << 40;
      o.wal.buffer_size = 4096;
      ZVKV *s = nullptr;
      ASSERT_EQ(zvkv_open(&o, &s), 0u);
      ZVKV_DB *d = nullptr;
      ASSERT_EQ(zvkv_db_get(s, 1, 0, &d), 0u);
      // m holds the result of the writes that returned success and decides the test; durable is
      // the state at the last good sync and appears only in the failure message.
      std::map<std::string, std::string> m, durable;
      std::mt19937 rng(round);
      // Growth is rarer than log writes: more keys, and fewer growths let through.
      bool grow = c.op == ZVFS_IO_TRUNCATE;
      unsigned keys = grow ? 5000 : 300;
      auto op = [&](int i) -> zvrc {
        std::string k = "k" + std::to_string(rng() % keys), v(rng() % 3000, (char)('a' + i % 26));
        ZVKV_VAL kk = kv(k), vv = kv(v);
        if (i % 6 == 5) {
          zvrc rc = zvkv_del(d, &kk, 0);
          if (rc == ZVKV_ERROR_NOTFOUND) return 0;
          // The model changes only after the store has reported success, so a write that failed
          // must not be visible after the reopen. Deleting an absent key counts as success and
          // changes nothing.
          if (!rc) m.erase(k);
          return rc;
        }
        zvrc rc = zvkv_put(d, &kk, &vv, 0);
        if (!rc) m[k] = v;
        return rc;
      };
      for (int i = 0; i < 200; ++i) ASSERT_EQ(op(i), 0u);
      ASSERT_EQ(zvkv_sync(s, 0), 0u);
      durable = m;
      OpFault f;
      f.fd = -1;
      f.op = c.op;
      // For growth, 0, 2 and 7 become 0, 2 and 1 calls let through, as the file grows too seldom
      // to wait for eight.
      f.after = grow ? after % 3 : after;
      f.err = c.err;
      zvfs_fsm_state st;
      ASSERT_EQ(zvkv_state(s, &st), 0u);
      // The log and the data file have descriptors of their own, and only the chosen one fails.
      // The descriptor is known only with the store open, so the fault is installed after this
      // line.
      f.fd = c.log_fd ? s->wal->fd : st.exfile.file.fd;
      zvfs_io_set_fault(op_fault_fn, &f);
      zvrc rc = 0;
      for (int i = 200; i < 3000 && !rc; ++i) {
        rc = op(i);
        if (!rc && i % 20 == 0) {
          rc = zvkv_sync(s, 0);
          if (!rc) durable = m;
        }
      }
      // Taken out before the close and the reopen, which have to work on healthy files; f also
      // goes out of scope at the end of the round.
      zvfs_io_set_fault(nullptr, nullptr);
      bool fatal = s->fatal.load() != 0;
      EXPECT_GT(f.hits.load(), f.after);  // the fault was met
      if (rc) {
        // An error that reaches the caller must have made the store fatal: later writes are
        // refused with the kept error, and the close reports one too. The reopen below then has to
        // recover from the files alone.
        EXPECT_TRUE(fatal) << rc;
        ZVKV_VAL kk = kv("x"), vv = kv("y");
        EXPECT_EQ(zvkv_put(d, &kk, &vv, 0), s->fatal.load());
        EXPECT_NE(zvkv_close(&s), 0u);
      } else {
        // The fault was met but no operation reported it, so the store must still be fully usable:
        // sync and close have to succeed.
        ASSERT_EQ(zvkv_sync(s, 0), 0u);
        durable = m;
        ASSERT_EQ(zvkv_close(&s), 0u);
      }
      ASSERT_EQ(zvkv_open(&o, &s), 0u);
      ASSERT_EQ(zvkv_db_get(s, 1, 0, &d), 0u);
      ZVKV_CURSOR *cur = nullptr;
      ASSERT_EQ(zvkv_cursor_open(d, &cur, ZVKV_CURSOR_AFTER_LAST, nullptr), 0u);
      std::map<std::string, std::string> got;
      while (zvkv_cursor_to(cur, ZVKV_CURSOR_PREV) == 0) {
        ZVKV_VAL k{}, v{};
        ASSERT_EQ(zvkv_cursor_get(cur, &k, &v), 0u);
        got[std::string((char *)k.data, k.size)] = v.data ? std::string((char *)v.data, v.size) : "";
        zvkv_kv_dispose(&k, &v);
      }
      EXPECT_TRUE(got == m) << got.size() << " " << m.size() << " (" << durable.size() << " at the last sync)";
      ASSERT_EQ(zvkv_cursor_close(&cur), 0u);
      ASSERT_EQ(zvkv_close(&s), 0u);
      std::filesystem::remove_all(tmpl);
    }
  }
}

// Records still referenced are never handed out again; with all 50 in use the load fails.
TEST_P(ZvkvOps, PoolSkipsRecordsInUse) {
  open_store();
  ZVKV_DB *d = db();
  auto *ctx = new ZVKV_SEARCH_CTX;
  zvkv_ctx_init(ctx, d);
  SBLK *a = zvkv_sblk_slot(ctx);
  // A record that lower refers to counts as in use. The 200 requests go round the pool of 50
  // several times and must pass over it each time.
  ctx->lower = a;
  for (int i = 0; i < 200; ++i) ASSERT_NE(zvkv_sblk_slot(ctx), a);
  // Sets one bit for each record of the pool, so none is free and the request has to return null.
  ctx->sblk_pinned = (1ULL << ZVKV_CTX_POOL) - 1;
  EXPECT_EQ(zvkv_sblk_slot(ctx), nullptr);
  ctx->sblk_pinned = 0;
  KVBLK *k = zvkv_kvblk_slot(ctx);
  // A KVBLK record is held through the SBLK that refers to it, and a is itself still held by
  // lower.
  a->kvblk = k;
  for (int i = 0; i < 200; ++i) ASSERT_NE(zvkv_kvblk_slot(ctx), k);
  delete ctx;
}

// ---- concurrency ----

class ZvkvOpsConcurrency : public ZvkvOps {
 protected:
  static std::string scan_key(int i) {
    char b[16];
    // Padded to 8 digits, so the order of the bytes is the order of the numbers.
    snprintf(b, sizeof(b), "%08d", i);
    return std::string(b);
  }
  // Writes up to 6000 keys that are not multiples of 4 (the keys before the scans are) until
  // done: between existing keys (splits) and beyond them (appends at both ends).
  static std::thread splitting_writer(ZVKV_DB *d, int pre, unsigned seed, const std::atomic<bool> *done) {
    return std::thread([=]() {
      std::mt19937 rng(seed);
      for (int i = 0; i < 6000 && !*done; ++i) {
        // Every third key lies beyond the old range: with pre = 3000, i = 3 gives 12003. The
        // others fall at random below 12000, between existing keys. Multiples of 4 move up by one,
        // so a scan can still tell the old keys from the new ones.
        int x = i % 3 == 0 ? pre * 4 + i : (int)(rng() % (pre * 4));
        if (x % 4 == 0) ++x;
        std::string k = scan_key(x), v(rng() % 64, 'w');
        ZVKV_VAL kk = kv(k), vv = kv(v);
        ASSERT_EQ(zvkv_put(d, &kk, &vv, 0), 0u);
      }
    });
  }
};
INSTANTIATE_TEST_SUITE_P(Wal, ZvkvOpsConcurrency, ::testing::Bool());

TEST_P(ZvkvOpsConcurrency, ScanWhileWriting) {
  open_store();
  ZVKV_DB *d = db();
  const int pre = 3000;
  for (int i = 0; i < pre; ++i) put(d, scan_key(i * 4), "pre");
  // The first round only reads; the second also sets each value through the scanning cursor, so
  // two threads write to the same blocks.
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> done{false};
    std::thread writer = splitting_writer(d, pre, (unsigned)round, &done);
    ZVKV_CURSOR *c = nullptr;
    ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
    std::string prev;
    int seen_pre = 0;
    zvrc rc;
    while ((rc = zvkv_cursor_to(c, ZVKV_CURSOR_NEXT)) == 0) {
      ZVKV_VAL k{};
      ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
      std::string ks((char *)k.data, k.size);
      zvkv_val_dispose(&k);
      if (!prev.empty()) {
        // Keys must fall strictly. A pair read twice or a step back after a split shows up here,
        // and together with the count of old keys below it proves that each of them was read
        // exactly once.
        ASSERT_LT(ks, prev);
      }
      prev = ks;
      if (atoi(ks.c_str()) % 4 == 0) ++seen_pre;
      if (round == 1) {
        ZVKV_VAL v = kv("set-by-cursor");
        ASSERT_EQ(zvkv_cursor_set(c, &v, 0), 0u);
      }
    }
    EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
    ASSERT_EQ(zvkv_cursor_close(&c), 0u);
    done = true;
    // The writer uses done by address, so it has to be joined before the round ends and done goes
    // away.
    writer.join();
    EXPECT_EQ(seen_pre, pre) << "round " << round;
  }
  auto w = walk(d);
  for (size_t i = 1; i < w.size(); ++i) ASSERT_LT(w[i].first, w[i - 1].first);
  int pre_left = 0;
  for (auto &e : w) pre_left += atoi(e.first.c_str()) % 4 == 0;
  EXPECT_EQ(pre_left, pre);
  reopen();
  d = db();
  EXPECT_EQ(walk(d).size(), w.size());
}

// Batches read while a writer splits and appends blocks: keys stay in order across batches and
// every pair that was there before is read once.
TEST_P(ZvkvOpsConcurrency, BatchScanWhileWriting) {
  open_store();
  ZVKV_DB *d = db();
  const int pre = 3000;
  for (int i = 0; i < pre; ++i) put(d, scan_key(i * 4), "pre");
  for (uint8_t op : {ZVKV_CURSOR_NEXT, ZVKV_CURSOR_PREV}) {
    std::atomic<bool> done{false};
    std::thread writer = splitting_writer(d, pre, op, &done);
    ZVKV_CURSOR *c = nullptr;
    ASSERT_EQ(zvkv_cursor_open(d, &c, op == ZVKV_CURSOR_NEXT ? ZVKV_CURSOR_BEFORE_FIRST : ZVKV_CURSOR_AFTER_LAST,
                               nullptr),
              0u);
    std::string prev;
    int seen_pre = 0;
    ZVKV_REC recs[16];
    char buf[16 * 80];
    size_t n = 0;
    zvrc rc;
    while ((rc = zvkv_cursor_batch(c, op, recs, 16, buf, sizeof(buf), &n)) == 0) {
      for (size_t i = 0; i < n; ++i) {
        // prev is kept across calls, so the order is also checked from the last pair of one batch
        // to the first of the next.
        std::string ks((char *)recs[i].key.data, recs[i].key.size);
        if (!prev.empty()) {
          if (op == ZVKV_CURSOR_NEXT) {
            ASSERT_LT(ks, prev);
          } else {
            ASSERT_GT(ks, prev);
          }
        }
        prev = ks;
        if (atoi(ks.c_str()) % 4 == 0) ++seen_pre;
      }
    }
    EXPECT_EQ(rc, (zvrc)ZVKV_ERROR_NOTFOUND);
    ASSERT_EQ(zvkv_cursor_close(&c), 0u);
    done = true;
    writer.join();
    EXPECT_EQ(seen_pre, pre);
  }
}

// A writer moves cursor positions during its operation and refreshes their block copies only
// at its end: a step inside the block must wait for it, or a split lets it pass the block's end.
TEST_P(ZvkvOpsConcurrency, InBlockStepWaitsForAWriterInside) {
  open_store();
  ZVKV_DB *d = db();
  for (int i = 0; i < 8; ++i) put(d, "k" + std::to_string(i), "v");
  ZVKV_CURSOR *c = nullptr;
  ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
  ASSERT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), 0u);
  auto *wctx = new ZVKV_SEARCH_CTX;
  zvkv_ctx_init(wctx, d);
  // The test takes the part of a writer that is in the middle of an operation and holds the
  // database's lock.
  ASSERT_EQ(zvkv_lock_db(d, true, false, wctx, nullptr), 0u);
  std::atomic<bool> stepped{false};
  std::thread reader([&]() {
    EXPECT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), 0u);
    stepped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stepped.load()) << "stepped while a writer held the database";
  // Must come before the join: the reader waits for this lock, and joining first would wait for
  // ever.
  zvkv_unlock_db(d);
  reader.join();
  EXPECT_TRUE(stepped.load());
  ZVKV_VAL k{};
  ASSERT_EQ(zvkv_cursor_key(c, &k), 0u);
  // The first NEXT stood on k7, the greatest key, so the one that had to wait leads to k6.
  EXPECT_EQ(std::string((char *)k.data, k.size), "k6");
  zvkv_val_dispose(&k);
  ASSERT_EQ(zvkv_cursor_close(&c), 0u);
  delete wctx;
}

TEST_P(ZvkvOpsConcurrency, ReadersAndWritersOnTwoDatabases) {
  open_store();
  ZVKV_DB *a = db(1), *b = db(2);
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t) {
    th.emplace_back([&, t]() {
      ZVKV_DB *d = t % 2 ? a : b;
      for (int i = 0; i < 800; ++i) {
        // Threads 0 and 2 share one database, 1 and 3 the other. The thread's number in the key
        // keeps them apart, so each must read back exactly what it has just put.
        std::string k = std::to_string(t) + ":" + std::to_string(i), v(i % 40, 'x');
        ZVKV_VAL kk = kv(k), vv = kv(v), out{};
        ASSERT_EQ(zvkv_put(d, &kk, &vv, 0), 0u);
        ASSERT_EQ(zvkv_get(d, &kk, &out), 0u);
        ASSERT_EQ(out.size, v.size());
        zvkv_val_dispose(&out);
        if (i % 3 == 0) {
          ASSERT_EQ(zvkv_del(d, &kk, 0), 0u);
        }
      }
    });
  }
  for (auto &x : th) x.join();
  // Of the numbers 0 to 799, 267 are divisible by 3 and deleted again, which leaves 4 * 533 = 2132
  // pairs.
  EXPECT_EQ(walk(a).size() + walk(b).size(), 4u * (800 - 267));
}

}  // namespace

// Values growing out of their record, among them first pairs of SBLKs in the lookup cache,
// re-added in another slot of the same KVBLK: after each phase every key is read back through
// the cache and by a walk. The seeds give levels that put SBLKs into the cache.
TEST_P(ZvkvOps, GrownFirstPairsKeepTheLookupCacheRight) {
  struct Case {
    uint32_t seed;
    bool by_cursor;
  };
  for (Case cs : {Case{1, false}, Case{7, false}, Case{1, true}, Case{7, true}}) {
    SCOPED_TRACE(std::string(cs.by_cursor ? "cursor set" : "put") + ", seed " + std::to_string(cs.seed));
    bool by_cursor = cs.by_cursor;
    open_store(0, 0, cs.seed);
    ZVKV_DB *d = db();
    std::map<std::string, std::string, std::greater<>> m;
    const int kKeys = 2000;
    auto key_of = [](int i) {
      char b[16];
      snprintf(b, sizeof(b), "%05d", i);
      // Keys of 200 bytes are longer than an SBLK keeps, so comparing with a first key has to go
      // to the record itself, and a wrong slot would be noticed.
      return std::string(b) + std::string(195, 'k');
    };
    auto check = [&](const char *phase) {
      SCOPED_TRACE(phase);
      for (auto &e : m) {
        zvrc rc = 0;
        std::string v = get(d, e.first, &rc);
        ASSERT_EQ(rc, 0u) << e.first.substr(0, 5);
        ASSERT_EQ(v, e.second) << e.first.substr(0, 5);
      }
      auto w = walk(d);
      ASSERT_EQ(w.size(), m.size());
      // The index moves on only where the keys agree; where they do not, the assertion ends the
      // lambda. Because it ends nothing else, the test asks HasFatalFailure after each phase.
      size_t i = 0;
      for (auto &e : m) ASSERT_TRUE(w[i].first == e.first && w[i++].second == e.second) << e.first.substr(0, 5);
    };
    for (int i = 0; i < kKeys; ++i) {
      m[key_of(i)] = std::string(10, (char)('a' + i % 26));
      put(d, key_of(i), m[key_of(i)]);
    }
    check("filled");
    if (HasFatalFailure()) return;
    ASSERT_GT(d->cache.num, 0u);
    // The deletes open free slots in the KVBLKs. A pair that is later re-added because it grew can
    // then land in a lower slot than before, which the SBLK and the cache must both learn.
    for (int i = 0; i < kKeys; i += 3) {
      std::string ks = key_of(i);
      ZVKV_VAL k = kv(ks);
      ASSERT_EQ(zvkv_del(d, &k, 0), 0u);
      m.erase(ks);
    }
    check("every third deleted");
    if (HasFatalFailure()) return;
    // All remaining values go from 10 to 40 bytes, too long for their old records.
    for (auto &e : m) e.second = std::string(40, (char)('A' + e.first[4] % 26));
    if (by_cursor) {
      ZVKV_CURSOR *c = nullptr;
      ASSERT_EQ(zvkv_cursor_open(d, &c, ZVKV_CURSOR_BEFORE_FIRST, nullptr), 0u);
      // m is ordered greatest first, as NEXT walks, so cursor and model move side by side.
      for (auto &e : m) {
        ASSERT_EQ(zvkv_cursor_to(c, ZVKV_CURSOR_NEXT), 0u);
        ZVKV_VAL v = kv(e.second);
        ASSERT_EQ(zvkv_cursor_set(c, &v, 0), 0u);
      }
      ASSERT_EQ(zvkv_cursor_close(&c), 0u);
    } else {
      for (auto &e : m) put(d, e.first, e.second);
    }
    check("the rest grown");
    if (HasFatalFailure()) return;
    reopen();
    d = db();
    check("reopened");
    if (HasFatalFailure()) return;
    // The next case uses the same path and needs an empty store. Removing the log is no error
    // where the run has none.
    ASSERT_EQ(zvkv_close(&store_), 0u);
    std::filesystem::remove(p_);
    std::filesystem::remove(p_ + "-wal");
  }
}

// get, get copy and cursor seeks search in place; whatever they answer must be what the general
// search answers, for every key kind, for cut first keys (longer than an SBLK holds) and for the
// older format.
TEST_P(ZvkvOps, InPlaceSearchAnswersAsTheGeneralSearch) {
  struct Case {
    const char *name;
    uint8_t dbflg;
    int fmt;
    size_t pad;  // key length beyond the number
  };
  const Case cases[] = {
      {"bytes", 0, 0, 12},          {"long keys", 0, 0, 150},         {"format 1", 0, 1, 12},
      {"integers", ZVKV_DB_INT_KEYS, 0, 0}, {"compound", ZVKV_DB_COMPOUND_KEYS, 0, 12},
      {"number texts", ZVKV_DB_DECIMAL_KEYS, 0, 0},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.name);
    open_store(0, cs.fmt);
    ZVKV_DB *d = db(1, cs.dbflg);
    // Keys i * 3 exist, the others do not; every fifth existing one is deleted again.
    auto key_of = [&](int64_t i, std::string *buf) -> ZVKV_VAL {
      // The 8 bytes of the number, its decimal text, or a text with i / 4 and one of four letters.
      // Four neighbours thus share their digits and differ only behind them, and with compound
      // keys also in the compound number.
      if (cs.dbflg & ZVKV_DB_INT_KEYS) {
        buf->assign((const char *)&i, 8);
      } else if (cs.dbflg & ZVKV_DB_DECIMAL_KEYS) {
        *buf = std::to_string(i);
      } else {
        char b[24];
        snprintf(b, sizeof(b), "%08lld", (long long)(i / 4));
        *buf = std::string(b) + std::string(cs.pad, (char)('a' + i % 4));
      }
      return ZVKV_VAL{(void *)buf->data(), buf->size(), (cs.dbflg & ZVKV_DB_COMPOUND_KEYS) ? (uint64_t)(i % 4) : 0};
    };
    const int kKeys = 8000;
    std::string kb;
    for (int64_t i = 0; i < kKeys; ++i) {
      ZVKV_VAL k = key_of(i * 3, &kb);
      std::string vs = "v" + std::to_string(i);
      ZVKV_VAL v = kv(vs);
      ASSERT_EQ(zvkv_put(d, &k, &v, 0), 0u);
    }
    for (int64_t i = 0; i < kKeys; i += 5) {
      ZVKV_VAL k = key_of(i * 3, &kb);
      ASSERT_EQ(zvkv_del(d, &k, 0), 0u);
    }
    ASSERT_GT(d->cache.num, 0u) ;  // the search starts from the lookup cache
    int found = 0;
    int probed = 0;
    for (int64_t i = 0; i <= kKeys * 3 + 2; ++i) {
      // Both ends whole, in between every seventh key with its two absent neighbours.
      if (i > 150 && i < kKeys * 3 - 150 && (i / 3) % 7) continue;
      ++probed;
      ZVKV_VAL k = key_of(i, &kb);
      // Per path: get, get copy, then cursor EQ and GE with the pair each stands on and the next.
      std::string answers[2];
      zvrc rcs[2], copy_rcs[2];
      size_t full[2] = {0, 0};
      std::vector<std::string> seeks[2];
      for (int general = 0; general < 2; ++general) {
        // 0 lets the store search in place, 1 forces the general search. All else stays equal, so
        // any difference in the answers comes from the search.
        store_->general_search = general;
        ZVKV_VAL v{};
        rcs[general] = zvkv_get(d, &k, &v);
        answers[general] = v.data ? std::string((char *)v.data, v.size) : "";
        zvkv_val_dispose(&v);
        // Shorter than many of the values, so the copy that is cut and the full length it reports
        // are compared as well.
        char buf[4];
        copy_rcs[general] = zvkv_get_copy(d, &k, buf, sizeof(buf), &full[general]);
        for (uint8_t op : {ZVKV_CURSOR_EQ, ZVKV_CURSOR_GE}) {
          ZVKV_CURSOR *c = nullptr;
          zvrc orc = zvkv_cursor_open(d, &c, op, &k);
          seeks[general].push_back(std::to_string(orc));
          // The pair found and the next one are both recorded: a seek that finds the right pair
          // but leaves the cursor on a wrong position fails at the NEXT.
          for (int step = 0; !orc && step < 2; ++step) {
            ZVKV_VAL ck{}, cv{};
            ASSERT_EQ(zvkv_cursor_get(c, &ck, &cv), 0u);
            seeks[general].push_back(std::string((char *)ck.data, ck.size) + "/" + std::to_string(ck.compound) + "=" +
                                     std::string((char *)cv.data, cv.size));
            zvkv_kv_dispose(&ck, &cv);
            if (zvkv_cursor_to(c, ZVKV_CURSOR_NEXT)) break;
          }
          ASSERT_EQ(zvkv_cursor_close(&c), 0u);
        }
      }
      store_->general_search = false;
      ASSERT_EQ(rcs[0], rcs[1]) << i;
      ASSERT_EQ(answers[0], answers[1]) << i;
      ASSERT_EQ(copy_rcs[0], copy_rcs[1]) << i;
      ASSERT_EQ(full[0], full[1]) << i;
      ASSERT_EQ(seeks[0], seeks[1]) << i;
      // i = 3 is pair 1 and exists; i = 15 is pair 5 and was deleted; i = 4 was never put. i =
      // 24000, beyond the last key, is covered too, as 8000 is divisible by 5.
      bool expect = i % 3 == 0 && (i / 3) % 5 != 0;
      ASSERT_EQ(rcs[0], expect ? 0u : (zvrc)ZVKV_ERROR_NOTFOUND) << i;
      found += rcs[0] == 0;
    }
    // A third of the probed keys were put and four fifths of those are left: 4/15, slightly more
    // than the quarter asked for. It guards against two searches that agree on finding nothing.
    EXPECT_GT(found, probed / 4);
    ASSERT_EQ(zvkv_close(&store_), 0u);
    std::filesystem::remove(p_);
    std::filesystem::remove(p_ + "-wal");
  }
}

// The lookup cache searches plain keys by the 8 bytes after the prefix its first keys share:
// for keys around, inside and outside that prefix (ties in the 8 bytes, keys cut short, empty
// ones) it must find the node that whole keys find, also once first keys outside the prefix
// have shortened it.
TEST_P(ZvkvOps, LookupCachePrefixesFindWhatWholeKeysFind) {
  open_store();
  ZVKV_DB *d = db();
  // The numbers differ only after a run of dashes, so nodes tie on the 8 bytes.
  auto key_of = [](int i) {
    char b[40];
    // Behind the shared user: come 3 digits and 12 dashes, so the 8 bytes after the prefix are the
    // digits and 5 dashes. They are equal for all keys of one hundred, and only the last 3 digits
    // decide.
    snprintf(b, sizeof(b), "user:%03d------------%03d", i / 100, i % 100);
    return std::string(b);
  };
  std::map<std::string, std::string, std::greater<>> m;
  for (int i = 0; i < 9000; ++i) {
    m[key_of(i * 2)] = std::to_string(i);
    put(d, key_of(i * 2), m[key_of(i * 2)]);
  }
  auto probe = [&](const char *phase, size_t min_prefix) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(d->cache.valid);
    ASSERT_GT(d->cache.num, 0u);
    ASSERT_TRUE(d->cache.pfx_ok);
    ASSERT_GE(d->cache.cplen, min_prefix);
    // The key with a zero byte is built with its length, as it would end before the zero
    // otherwise. A cut key and the same key filled up with zeros must not be taken for equal.
    std::vector<std::string> keys = {"", "a", "user", "user:", "user:0", "user:00", std::string("user:0\0", 7),
                                     "user:1", "user:999", "zzzz", "user:17~"};
    // The step is odd, so even numbers, which exist, and odd ones, which do not, take turns. The
    // cuts at 9 and 14 bytes end inside the dashes.
    for (int i = 0; i < 18000; i += 97) {
      std::string k = key_of(i);
      keys.push_back(k);
      keys.push_back(k.substr(0, 9));
      keys.push_back(k.substr(0, 14));
      keys.push_back(k + std::string(1, '\0'));
      keys.push_back(k + "x");
    }
    ZVKV_SEARCH_CTX *ctx = new ZVKV_SEARCH_CTX;
    zvkv_ctx_init(ctx, d);
    ASSERT_EQ(zvkv_lock_db(d, false, false, ctx, nullptr), 0u);
    bool on = d->cache.pfx_ok;
    for (const std::string &k : keys) {
      ZVKV_VAL key = kv(k);
      size_t by_pfx = 0, whole = 0;
      EXPECT_EQ(zvkv_dbcache_find(ctx, &key, &by_pfx), 0u);
      // With the flag off, the same call on the same cache compares whole keys. It is set back at
      // once, before the next key is searched by prefix.
      d->cache.pfx_ok = false;
      EXPECT_EQ(zvkv_dbcache_find(ctx, &key, &whole), 0u);
      d->cache.pfx_ok = on;
      EXPECT_EQ(by_pfx, whole) << k;
    }
    // The search context is released while the lock is still held, and the gets below come after
    // the unlock because they enter the database themselves.
    EXPECT_EQ(zvkv_ctx_release(ctx, false), 0u);
    zvkv_unlock_db(d);
    delete ctx;
    for (const std::string &k : keys) {
      zvrc rc = 0;
      std::string v = get(d, k, &rc);
      auto it = m.find(k);
      ASSERT_EQ(rc, it == m.end() ? (zvrc)ZVKV_ERROR_NOTFOUND : 0u) << k;
      if (it != m.end()) {
        ASSERT_EQ(v, it->second) << k;
      }
    }
  };
  probe("filled", 5);
  if (HasFatalFailure()) return;
  // Keys below and above the shared prefix: some SBLK in the cache gets one as its first key.
  for (int i = 0; i < 4000; ++i) {
    // Keys with a sort below user: and keys with zz above it. No first byte is common to all of
    // them, so the shared prefix must shrink to 0 once such a key is in the cache.
    std::string k = (i % 2 ? "a" : "zz") + std::to_string(i);
    m[k] = "out";
    put(d, k, "out");
  }
  probe("keys outside the prefix", 0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(d->cache.cplen, 0u) << "a first key outside shortens the prefix";
  if (HasFatalFailure()) return;
  reopen();
  d = db();
  ZVKV_VAL any = kv("a1"), v{};
  ASSERT_EQ(zvkv_get(d, &any, &v), 0u);  // fills the cache anew
  zvkv_val_dispose(&v);
  probe("reopened", 0);
}

// Reads take no lock while no writer is in, and fall back to the locks while one is: readers
// checking every value they see while a writer comes and goes, grows values (new blocks,
// a growing file) and the log's worker checkpoints (a new mapping).
TEST_P(ZvkvOpsConcurrency, ReadsWithoutLocksSeeWholeValues) {
  p_ = path("db");
  ZVKV_OPTS o{};
  o.path = p_.c_str();
  o.seed = 5;
  o.wal.enabled = GetParam();
  // The small limit lets checkpoints happen during the test, which is why it sets its own options
  // instead of calling open_store.
  o.wal.checkpoint_buffer_size = 1 << 20;  // checkpoints while the readers read
  ASSERT_EQ(zvkv_open(&o, &store_), 0u);
  ZVKV_DB *d = db();
  const int kKeys = 3000;
  auto key_of = [](int i) { return "k" + std::to_string(i); };
  // A value tells its key and its round all through, in a length that changes with the round.
  auto value_of = [&](int i, int round) {
    // Key 7 in round 0 repeats k7/0; until there are at least 20 + 7 bytes, which gives 6 times 5
    // = 30. The longest value stays well below the readers' 512-byte buffer.
    std::string unit = key_of(i) + "/" + std::to_string(round) + ";";
    std::string v;
    while (v.size() < (size_t)(20 + (i + round * 37) % 300)) v += unit;
    return v;
  };
  for (int i = 0; i < kKeys; ++i) put(d, key_of(i), value_of(i, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  auto whole = [&](int i, const char *p, size_t n) {
    std::string pre = key_of(i) + "/";
    if (n < pre.size() + 2 || memcmp(p, pre.data(), pre.size())) return false;
    const char *semi = (const char *)memchr(p, ';', n);
    if (!semi) return false;
    // The text up to the first semicolon is the unit, and the whole value must consist of it. The
    // round is not checked: an old or a new value is right, a mixture of two is not.
    size_t u = (size_t)(semi - p) + 1;
    for (size_t off = 0; off < n; off += u) {
      if (memcmp(p + off, p, std::min(u, n - off))) return false;
    }
    return true;
  };
  std::vector<std::thread> readers;
  // Threads 0 and 1 copy single values, thread 2 scans with a cursor. They count bad results in an
  // atomic, and the main thread judges the count after the joins.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t]() {
      std::mt19937 rng(t);
      char buf[512];
      while (!stop) {
        int i = (int)(rng() % kKeys);
        std::string k = key_of(i);
        ZVKV_VAL key = kv(k);
        size_t full = 0;
        if (t == 2) {
          // A short scan from the key on.
          ZVKV_CURSOR *c = nullptr;
          if (zvkv_cursor_open(d, &c, ZVKV_CURSOR_GE, &key) == 0) {
            for (int s = 0; s < 10; ++s) {
              ZVKV_VAL ck{};
              if (zvkv_cursor_key(c, &ck)) break;
              std::string cks((char *)ck.data, ck.size);
              zvkv_val_dispose(&ck);
              // The expected key comes from the cursor itself, not from the seek. Writers only
              // replace values here and remove no pair, so key and value may be read in two calls.
              if (zvkv_cursor_copy_val(c, buf, sizeof(buf), &full) || !whole(atoi(cks.c_str() + 1), buf, full))
                bad++;
              if (zvkv_cursor_to(c, ZVKV_CURSOR_PREV)) break;
            }
          }
          if (zvkv_cursor_close(&c)) bad++;
        } else if (zvkv_get_copy(d, &key, buf, sizeof(buf), &full) || full > sizeof(buf) || !whole(i, buf, full)) {
          bad++;
        }
        reads++;
      }
    });
  }
  std::mt19937 rng(9);
  for (int round = 1; round <= 6; ++round) {
    // Steps of 1 to 3 leave some keys in older rounds, so values of several rounds and lengths lie
    // next to each other.
    for (int i = 0; i < kKeys; i += 1 + (int)(rng() % 3)) put(d, key_of(i), value_of(i, round));
    // A spell without writers: the readers go without locks.
    for (long until = reads + 2000; reads < until;) std::this_thread::yield();
  }
  stop = true;
  for (auto &r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // The count of writers must be back at 0 after the last put; if it stayed up, reads would keep
  // taking the locks.
  EXPECT_EQ(store_->writers.load(), 0u);
}
