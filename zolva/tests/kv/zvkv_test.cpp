// Store open/close and databases, with and without the log: formats, ids, flags, read-only
// and truncating opens, damaged files, error texts, varints and the resize policy.
#include "zvkv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zvexfile.h"
#include "zvfsmfile.h"
#include "zvkv_int.h"
#include "zvtest_dir.h"

namespace {

// Exercises the store through its public calls and then judges it from outside, by reading or
// overwriting raw bytes of its file between a close and the next open. Tests built on this fixture
// run twice, with the log off and on, and expect the same bytes and codes both times. Plain tests
// beside them check the error texts, the varint coding and the growth policy, which need no open
// store. The last test makes its own directory, because it needs the log switched off.
class ZvkvTest : public ZvTmpDir, public ::testing::WithParamInterface<bool> {
 protected:
  ZVKV_OPTS opts(uint8_t flags = 0) {
    // The options only borrow the path pointer, so the string lives in the fixture and stays valid
    // across every open that a test makes with them.
    p_ = path("db");
    ZVKV_OPTS o{};
    o.path = p_.c_str();
    o.open_flags = flags;
    o.wal.enabled = GetParam();
    return o;
  }
  // Reads through a separate descriptor, so the result is what the file holds and not what an open
  // store has in memory. Callers close the store first; with the log on, this also relies on the
  // close having brought the data into the main file.
  std::vector<uint8_t> file_bytes(uint64_t off, size_t n) {
    std::vector<uint8_t> b(n);
    int fd = open(p_.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), n, (off_t)off), (ssize_t)n);
    close(fd);
    return b;
  }
  // Overwrites in place without truncating. Restoring a saved prefix therefore leaves bytes beyond
  // that prefix as they are.
  void poke(uint64_t off, std::vector<uint8_t> b) {
    int fd = open(p_.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), (off_t)off), (ssize_t)b.size());
    close(fd);
  }
  std::string p_;
};

TEST(ZvkvErrors, EveryTextEndsWithItsName) {
  struct E {
    uint32_t code;
    const char *name, *text;
  } list[] = {
#define T_X(c, n, t) {c, #n, t},
      ZVKV_ERROR_LIST(T_X) ZVFS_ERROR_LIST(T_X)
#undef T_X
  };
  // The code picks the explainer: below 74000 the file layer, 74000 to 74999 the free-space layer,
  // from 75000 the store. The three calls after the loop check that an explainer answers null for
  // a code it has no text for, including one from a neighbouring range.
  for (const E &e : list) {
    std::string want = std::string("(") + e.name + ")";
    std::string t = e.text;
    EXPECT_EQ(t.substr(t.size() - want.size()), want) << e.code;
    const char *x = e.code < 74000 ? zvexfile_explain(nullptr, e.code)
                    : e.code < 75000 ? zvfsmfile_explain(nullptr, e.code)
                                     : zvkv_explain(nullptr, e.code);
    EXPECT_STREQ(x, e.text);
  }
  EXPECT_EQ(zvkv_explain(nullptr, 75013), nullptr);
  EXPECT_EQ(zvfsmfile_explain(nullptr, 73001), nullptr);
  EXPECT_EQ(zvexfile_explain(nullptr, 74001), nullptr);
}

// Every byte but the last holds the complement of seven bits, lowest group first, which sets its
// top bit. For 300 the low seven bits are 0x2c, stored as 0xd3, and the remaining 300 >> 7 = 2
// ends the number as 0x02.
TEST(ZvkvVarint, Table) {
  struct {
    uint64_t v;
    std::vector<uint8_t> b;
  } cases[] = {{0, {0x00}}, {127, {0x7f}}, {128, {0xff, 0x01}}, {300, {0xd3, 0x02}}, {16384, {0xff, 0xff, 0x01}}};
  for (auto &c : cases) {
    uint8_t buf[10];
    int n = zvkv_varint_put(c.v, buf);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.b) << c.v;
    EXPECT_EQ(zvkv_varint_len(c.v), n);
    uint64_t back = 1;
    EXPECT_EQ(zvkv_varint_get(buf, buf + n, &back), n);
    EXPECT_EQ(back, c.v);
    if (n > 1) {
      EXPECT_EQ(zvkv_varint_get(buf, buf + n - 1, &back), 0);  // cut short
    }
  }
  uint8_t buf[11];
  // Ten is the longest form: nine bytes carry 63 bits and the tenth carries the last one.
  EXPECT_EQ(zvkv_varint_put(UINT64_MAX, buf), 10);
  uint64_t v;
  EXPECT_EQ(zvkv_varint_get(buf, buf + 10, &v), 10);
  EXPECT_EQ(v, UINT64_MAX);
  memset(buf, 0xff, sizeof(buf));
  EXPECT_EQ(zvkv_varint_get(buf, buf + 11, &v), 0);  // never more than 10 bytes
}

// The first argument is the size needed, the second the current size. A small first request gets
// one page, 3 MiB from 1 MiB gets 1 MiB on top, and 101 MiB from 100 MiB gets 10 MiB on top.
TEST(ZvkvPolicy, Table) {
  const int64_t PS = (int64_t)sysconf(_SC_PAGESIZE), M = 1 << 20;
  EXPECT_EQ(zvkv_szpolicy(10, 0, nullptr, nullptr), PS);
  EXPECT_EQ(zvkv_szpolicy(3 * M, M, nullptr, nullptr), 4 * M);
  EXPECT_EQ(zvkv_szpolicy(101 * M, 100 * M, nullptr, nullptr), 111 * M);
}

TEST_P(ZvkvTest, FormatVersions) {
  ZVKV *s = nullptr;
  auto o = opts();
  o.format_version = 3;
  EXPECT_EQ(zvkv_open(&o, &s), (zvrc)ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT);
  // The version must be rejected before the file is created, so a bad option leaves nothing on
  // disk.
  EXPECT_NE(access(p_.c_str(), F_OK), 0);
  for (int v : {0, 1}) {
    o.format_version = v;
    o.open_flags = ZVKV_OPEN_TRUNCATE;
    ASSERT_EQ(zvkv_open(&o, &s), 0u);
    ASSERT_EQ(zvkv_close(&s), 0u);
    // The store header starts at byte 77: a 4-byte magic, the 8-byte address of the first database
    // at +4 and the 4-byte version at +12. Version 0 in the options means the default, written as
    // 2. The loop ends with 1, which the next open depends on.
    EXPECT_EQ(zvkv_get_u32(file_bytes(77 + 12, 4).data()), v == 0 ? 2u : 1u);
  }
  // An existing version-1 file keeps its version.
  o.format_version = 2;
  o.open_flags = 0;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  EXPECT_EQ(s->fmt_version, 1);
  ASSERT_EQ(zvkv_close(&s), 0u);
  EXPECT_EQ(zvkv_close(&s), (zvrc)ZV_ERROR_INVALID_STATE);
}

TEST_P(ZvkvTest, DatabasesIdsFlagsAndDestroy) {
  ZVKV *s = nullptr;
  auto o = opts();
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  EXPECT_EQ(zvkv_open_flags(s), 0);
  uint32_t id = 0;
  ZVKV_DB *db = nullptr, *d2, *d7;
  ASSERT_EQ(zvkv_new_db(s, 0, &id, &db), 0u);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(zvkv_db_get(s, 2, ZVKV_DB_INT_KEYS, &d2), 0u);
  ASSERT_EQ(zvkv_db_get(s, 7, ZVKV_DB_COMPOUND_KEYS, &d7), 0u);
  ZVKV_DB *x;
  EXPECT_EQ(zvkv_db_get(s, 2, 0, &x), (zvrc)ZVKV_ERROR_INCOMPATIBLE_DB_MODE);
  EXPECT_EQ(x, nullptr);
  ASSERT_EQ(zvkv_new_db(s, 0, &id, &x), 0u);
  // A new id is one above the highest in use, 7 + 1, and does not fill the gap at 3.
  EXPECT_EQ(id, 8u);
  ASSERT_EQ(zvkv_close(&s), 0u);

  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ASSERT_EQ(zvkv_db_get(s, 7, ZVKV_DB_COMPOUND_KEYS, &d7), 0u);
  ASSERT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
  // Database 1 heads the list after the reopen, so destroying it must move the header's first
  // address to its successor. That address is taken now, while the list still has both.
  uint64_t second = s->first_db->next->addr;
  ASSERT_EQ(zvkv_db_destroy(&db), 0u);
  EXPECT_EQ(db, nullptr);
  ASSERT_EQ(zvkv_close(&s), 0u);
  EXPECT_EQ(zvkv_get_u64(file_bytes(77 + 4, 8).data()), second);

  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  EXPECT_EQ(s->dbs.size(), 3u);
  for (uint32_t i : {2u, 7u, 8u}) {
    ZVKV_DB *d;
    ASSERT_EQ(zvkv_db_get(s, i, i == 2 ? ZVKV_DB_INT_KEYS : i == 7 ? ZVKV_DB_COMPOUND_KEYS : 0, &d), 0u);
    ASSERT_EQ(zvkv_db_destroy(&d), 0u);
  }
  ASSERT_EQ(zvkv_close(&s), 0u);
  EXPECT_EQ(zvkv_get_u64(file_bytes(77 + 4, 8).data()), 0u);
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  EXPECT_TRUE(s->dbs.empty());
  ASSERT_EQ(zvkv_close(&s), 0u);
}

TEST_P(ZvkvTest, ReadOnlyAndTruncate) {
  ZVKV *s = nullptr;
  auto o = opts();
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ZVKV_DB *db;
  ASSERT_EQ(zvkv_db_get(s, 3, 0, &db), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
  o.open_flags = ZVKV_OPEN_READONLY;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  EXPECT_EQ(s->wal, nullptr);
  EXPECT_EQ(zvkv_db_get(s, 3, 0, &db), 0u);
  // Database 4 does not exist, so getting it would mean creating it, which a read-only store
  // refuses.
  EXPECT_EQ(zvkv_db_get(s, 4, 0, &db), (zvrc)ZV_ERROR_READONLY);
  EXPECT_EQ(zvkv_sync(s, 0), (zvrc)ZV_ERROR_READONLY);
  ASSERT_EQ(zvkv_close(&s), 0u);
  o.open_flags = ZVKV_OPEN_READONLY | ZVKV_OPEN_TRUNCATE;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  // Truncating wins over read-only: the read-only flag is dropped, and database 3 can be created
  // again in the emptied store.
  EXPECT_EQ(zvkv_open_flags(s), ZVKV_OPEN_TRUNCATE);
  EXPECT_TRUE(s->dbs.empty());
  ASSERT_EQ(zvkv_db_get(s, 3, 0, &db), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

TEST_P(ZvkvTest, DamagedFilesAreRefused) {
  ZVKV *s = nullptr;
  auto o = opts();
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ZVKV_DB *db;
  ASSERT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
  uint64_t dba = db->addr;
  ASSERT_EQ(zvkv_close(&s), 0u);
  std::vector<uint8_t> good = file_bytes(0, 8192);
  // Numbers are little-endian. Byte 77 + 11 is the top byte of the first address, so 0x80 makes it
  // negative; {0, 0, 0, 0, 1} is 4 GiB, past the end; {0x81, 1} is 385, one more than 3 * 128 and
  // so not on a block. The loop case writes the database's own block number, its address / 128,
  // into its link at +9.
  struct {
    const char *name;
    uint64_t off;
    std::vector<uint8_t> b;
    zvrc rc;
  } cases[] = {
      {"store magic", 77, {1, 2, 3, 4}, ZVKV_ERROR_CORRUPTED},
      {"version 3", 77 + 12, {3, 0, 0, 0}, ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT},
      {"negative first", 77 + 11, {0x80}, ZVKV_ERROR_CORRUPTED},
      {"first past end", 77 + 4, {0, 0, 0, 0, 1, 0, 0, 0}, ZVKV_ERROR_CORRUPTED},
      {"first unaligned", 77 + 4, {0x81, 1, 0, 0, 0, 0, 0, 0}, ZVKV_ERROR_CORRUPTED},
      {"db magic", dba, {0, 0, 0, 0}, ZVKV_ERROR_CORRUPTED},
      {"db loop", dba + 9, {(uint8_t)(dba / 128), (uint8_t)(dba / 128 >> 8), 0, 0}, ZVKV_ERROR_CORRUPTED},
      {"fsm magic", 0, {0, 0, 0, 1}, ZVFS_ERROR_INVALID_FILEMETA},
  };
  for (auto &c : cases) {
    // Each case starts from the good bytes, so the expected code comes from one damage alone.
    poke(0, good);
    poke(c.off, c.b);
    EXPECT_EQ(zvkv_open(&o, &s), c.rc) << c.name;
    EXPECT_EQ(s, nullptr);
  }
  poke(0, good);
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
}

// Points into the running test's frame, so the capture function must be uninstalled before that
// test returns.
std::vector<std::string> *g_faults;

zvrc capture_fault(FILE *, locale_t, int level, zvrc, int, int, const char *, int, uint64_t, void *, const char *fmt,
                   va_list args, bool plain) {
  char buf[512];
  // A plain message is text already complete, and any percent sign in it must not be read as a
  // format.
  if (plain)
    snprintf(buf, sizeof buf, "%s", fmt);
  else
    vsnprintf(buf, sizeof buf, fmt, args);
  if (level == ZVLOG_ERROR) g_faults->push_back(buf);
  return 0;
}

// Damage in one place of a filled store, met by every look-up that passes it: each fault is
// an ERROR once, not once per look-up (a start reads the same blocks many times).
TEST_P(ZvkvTest, AFaultMetByManyLookUpsIsLoggedOnce) {
  ZVKV *s = nullptr;
  auto o = opts();
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ZVKV_DB *db;
  ASSERT_EQ(zvkv_db_get(s, 1, 0, &db), 0u);
  auto key = [](int i) { return "key-" + std::to_string(1000 + i); };
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    std::string k = key(i), v(60 + i % 50, (char)('a' + i % 26));
    ZVKV_VAL kv{k.data(), k.size(), 0}, vv{v.data(), v.size(), 0};
    ASSERT_EQ(zvkv_put(db, &kv, &vv, 0), 0u);
  }
  ASSERT_EQ(zvkv_close(&s), 0u);
  struct stat st;
  ASSERT_EQ(stat(p_.c_str(), &st), 0);
  std::vector<uint8_t> good = file_bytes(0, (size_t)st.st_size);
  std::vector<std::string> faults;
  g_faults = &faults;
  int damaged = 0;
  // Steps of 384 bytes, three 128-byte blocks, sample the file past its first 1024 bytes. Opens
  // and look-ups may fail here without failing the test; only the logged messages are judged.
  for (uint64_t off = 1024; off + 8 < good.size(); off += 384) {
    poke(0, good);
    poke(off, {0xA5, 0x5A, 0xFF, 0x00, 0x81, 0x7E, 0xC3, 0x3C});
    faults.clear();
    zvlog_set_fn(capture_fault, nullptr);
    if (zvkv_open(&o, &s) == 0) {
      if (zvkv_db_get(s, 1, 0, &db) == 0) {
        for (int round = 0; round < 3; ++round)
          for (int i = 0; i < n; ++i) {
            std::string k = key(i);
            ZVKV_VAL kv{k.data(), k.size(), 0}, out{};
            if (zvkv_get(db, &kv, &out) == 0) zvkv_val_dispose(&out);
          }
      }
      (void)zvkv_close(&s);
    }
    zvlog_set_fn(nullptr, nullptr);
    if (!faults.empty()) ++damaged;
    std::vector<std::string> seen;
    for (const std::string &f : faults) {
      // Messages are compared as whole texts, so different faults from one damage may each appear,
      // but none twice.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), f), 0) << "at " << off << ": " << f;
      seen.push_back(f);
    }
  }
  // Without this the test would pass even if no damage had ever been noticed.
  EXPECT_GT(damaged, 0) << "some damage was met";
  poke(0, good);
}

INSTANTIATE_TEST_SUITE_P(Wal, ZvkvTest, ::testing::Bool(), [](const auto &i) { return i.param ? "Wal" : "NoWal"; });

TEST(ZvkvLog, LeftoverLogNeedsTheLog) {
  char tmpl[] = "/tmp/zvtest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string p = std::string(tmpl) + "/db", wp = p + "-wal";
  ZVKV_OPTS o{};
  o.path = p.c_str();
  ZVKV *s;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  ASSERT_EQ(zvkv_close(&s), 0u);
  int fd = open(wp.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  // One byte in the log file is enough for refusal, since opening without the log would pass over
  // whatever it holds.
  EXPECT_EQ(zvkv_open(&o, &s), (zvrc)ZVKV_ERROR_WAL_MODE_REQUIRED);
  o.open_flags = ZVKV_OPEN_READONLY;
  EXPECT_EQ(zvkv_open(&o, &s), (zvrc)ZVKV_ERROR_WAL_MODE_REQUIRED);
  o.open_flags = ZVKV_OPEN_TRUNCATE;
  ASSERT_EQ(zvkv_open(&o, &s), 0u);
  // Truncating discards the old contents, so the leftover log is deleted with them instead of
  // blocking the open.
  EXPECT_NE(access(wp.c_str(), F_OK), 0);
  ASSERT_EQ(zvkv_close(&s), 0u);
  unlink(p.c_str());
  rmdir(tmpl);
}

}  // namespace
