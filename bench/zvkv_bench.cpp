// Key-value store benchmark against LMDB, RocksDB, LevelDB and SQLite, all in one run on the
// same machine: fills (sequential, random, 8-byte ascending integer keys), random reads (hit
// and miss), forward and reverse scans, seek + 10 nexts, overwrite, random deletes, reads
// while writing (1 writer, 4 readers; the writer's puts meanwhile too) and durable commits.
// 16-byte keys, 100-byte values.
// Durability like for like: our puts without SYNC (log on) vs RocksDB/LevelDB sync=false,
// SQLite WAL synchronous=NORMAL, LMDB MDB_NOSYNC; then durable commits vs their sync modes.
// Every engine runs in its own child process so that its peak RSS can be reported; figures are
// medians of ZVKV_BENCH_RUNS runs (3), the engines taking turns to go first.
// Ratio = rival time / our time (above 1: we are faster). ZVKV_BENCH_N sets the record count;
// ZVKV_BENCH_MEM=1 shows what each engine's memory is made of after each case.
// Our scans read batches of pairs (zvkv_cursor_batch), as the rivals' cursors hand out theirs.
#include <dirent.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <rocksdb/db.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zvkv.h"

namespace {

using clk = std::chrono::steady_clock;

// ---- engines: one table of operations per store ----

struct eng {
  std::string dir;
  bool sync;
  ZVKV *zs;
  ZVKV_DB *zd;
  // Second database of the same store, opened with ZVKV_DB_INT_KEYS; z_put picks it when intkey is
  // set.
  ZVKV_DB *zi;
  MDB_env *env;
  MDB_dbi dbi;
  rocksdb::DB *rdb;
  leveldb::DB *ldb;
  sqlite3 *sq;
  // Statements prepared on sq. A statement carries its bindings and position, so two threads must
  // not use the same one at once; reader threads bring their own.
  sqlite3_stmt *sq_put, *sq_get, *sq_del, *sq_seek;
};

// Lets run_engine drive every store through the same calls. The bool functions return true on
// success, scan and seek_next return the number of pairs visited, and seek_next visits the pair
// found plus up to n more.
struct eng_ops {
  const char *name;
  bool (*open)(eng *e);
  void (*close)(eng *e);
  bool (*put)(eng *e, const std::string &k, const std::string &v, bool intkey);
  bool (*get)(eng *e, void *reader, const std::string &k);  // true when found
  bool (*del)(eng *e, const std::string &k);
  size_t (*scan)(eng *e, bool reverse);
  size_t (*seek_next)(eng *e, const std::string &k, int n);
  void *(*reader_open)(eng *e);
  void (*reader_close)(eng *e, void *r);
};

// ours
bool z_open(eng *e) {
  // The options hold only a pointer to this string, so it has to stay alive until zvkv_open has
  // returned.
  std::string p = e->dir + "/data";
  ZVKV_OPTS o{};
  o.path = p.c_str();
  o.wal.enabled = true;
  if (zvkv_open(&o, &e->zs)) return false;
  return !zvkv_db_get(e->zs, 1, 0, &e->zd) && !zvkv_db_get(e->zs, 2, ZVKV_DB_INT_KEYS, &e->zi);
}
void z_close(eng *e) {
  if (zvkv_close(&e->zs)) fprintf(stderr, "close failed\n");
}
// Durability is chosen per put here, from e->sync, while LMDB and SQLite fix it when the store is
// opened. The casts only drop const to fit the struct's pointer type.
bool z_put(eng *e, const std::string &k, const std::string &v, bool intkey) {
  ZVKV_VAL kk{(void *)k.data(), k.size(), 0}, vv{(void *)v.data(), v.size(), 0};
  return !zvkv_put(intkey ? e->zi : e->zd, &kk, &vv, e->sync ? ZVKV_PUT_SYNC : 0);
}
bool z_get(eng *e, void *, const std::string &k) {
  ZVKV_VAL kk{(void *)k.data(), k.size(), 0};
  // Copies the value out, as the other engines' gets do; 128 bytes leave room for the 100-byte
  // values of the workload.
  char buf[128];
  size_t full = 0;
  return !zvkv_get_copy(e->zd, &kk, buf, sizeof(buf), &full);
}
// Deletes pass no sync flag whatever e->sync says. run_engine deletes only from a store opened
// with sync off, so the durability still matches the other engines.
bool z_del(eng *e, const std::string &k) {
  ZVKV_VAL kk{(void *)k.data(), k.size(), 0};
  return !zvkv_del(e->zd, &kk, 0);
}
// Scans read batches of 64 pairs: one lock round per batch instead of two per pair.
size_t z_scan(eng *e, bool reverse) {
  ZVKV_CURSOR *c = nullptr;
  size_t n = 0, got = 0;
  if (zvkv_cursor_open(e->zd, &c, reverse ? ZVKV_CURSOR_AFTER_LAST : ZVKV_CURSOR_BEFORE_FIRST, nullptr)) return 0;
  ZVKV_REC recs[64];
  // A pair takes 16 + 100 = 116 bytes, so 144 per pair leaves 28 spare and a batch of 64 fits. The
  // loop below stops at the first nonzero return, which means that a failure ends the count just
  // as the end of the data does.
  char buf[64 * 144];
  while (!zvkv_cursor_batch(c, reverse ? ZVKV_CURSOR_PREV : ZVKV_CURSOR_NEXT, recs, 64, buf, sizeof(buf), &got)) n += got;
  (void)zvkv_cursor_close(&c);
  return n;
}
size_t z_seek(eng *e, const std::string &k, int cnt) {
  ZVKV_CURSOR *c = nullptr;
  ZVKV_VAL kk{(void *)k.data(), k.size(), 0};
  size_t n = 0, got = 0;
  char buf[16 * 144];
  ZVKV_REC recs[16];
  // Keys run greatest first here: GE and PREV walk upward like the others' seek and next.
  if (!zvkv_cursor_open(e->zd, &c, ZVKV_CURSOR_GE, &kk)) {
    size_t full;
    if (!zvkv_cursor_copy_val(c, buf, sizeof(buf), &full)) ++n;
    // The cursor already stands on the pair copied above, so the batch adds only its followers:
    // with cnt = 10 up to 11 pairs are counted. The limit of 16 is the size of recs.
    if (!zvkv_cursor_batch(c, ZVKV_CURSOR_PREV, recs, (size_t)std::min(cnt, 16), buf, sizeof(buf), &got)) n += got;
  }
  (void)zvkv_cursor_close(&c);
  return n;
}
// For engines whose get works on the shared handle from several threads: the reader is null and
// get ignores it.
void *no_reader(eng *) { return nullptr; }
void no_reader_close(eng *, void *) {}

// LMDB
bool l_open(eng *e) {
  if (mdb_env_create(&e->env)) return false;
  // Upper bound of the database size, 8 GiB; LMDB refuses writes beyond it. This and the reader
  // limit are set between creating and opening the environment, and 64 reader slots amply cover
  // the four reader threads.
  mdb_env_set_mapsize(e->env, 8ULL << 30);
  mdb_env_set_maxreaders(e->env, 64);
  if (mdb_env_open(e->env, e->dir.c_str(), e->sync ? 0 : MDB_NOSYNC, 0600)) return false;
  MDB_txn *t;
  if (mdb_txn_begin(e->env, nullptr, 0, &t)) return false;
  // A null name selects the main database. The handle becomes usable by later transactions only
  // once this one commits, hence the commit even though nothing was written.
  if (mdb_dbi_open(t, nullptr, 0, &e->dbi)) return false;
  return !mdb_txn_commit(t);
}
void l_close(eng *e) {
  // The forced sync flushes what MDB_NOSYNC left to the kernel, before the environment goes away
  // and dir_bytes measures the directory.
  mdb_env_sync(e->env, 1);
  mdb_env_close(e->env);
}
// One write transaction per put, so that each record is its own commit as in the other engines. A
// failed mdb_put must be aborted to let the next writer in; after mdb_txn_commit the transaction
// is gone even on failure, so no abort follows it.
bool l_put(eng *e, const std::string &k, const std::string &v, bool) {
  MDB_txn *t;
  if (mdb_txn_begin(e->env, nullptr, 0, &t)) return false;
  MDB_val kk{k.size(), (void *)k.data()}, vv{v.size(), (void *)v.data()};
  if (mdb_put(t, e->dbi, &kk, &vv, 0)) {
    mdb_txn_abort(t);
    return false;
  }
  return !mdb_txn_commit(t);
}
bool l_get(eng *e, void *, const std::string &k) {
  MDB_txn *t;
  if (mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &t)) return false;
  MDB_val kk{k.size(), (void *)k.data()}, vv;
  char buf[128];
  bool ok = !mdb_get(t, e->dbi, &kk, &vv);
  // The value points into LMDB's mapping and is valid only while the transaction lives, so it is
  // copied before the abort, which is simply how this read transaction ends.
  if (ok) memcpy(buf, vv.mv_data, std::min<size_t>(vv.mv_size, sizeof(buf)));
  mdb_txn_abort(t);
  return ok;
}
bool l_del(eng *e, const std::string &k) {
  MDB_txn *t;
  if (mdb_txn_begin(e->env, nullptr, 0, &t)) return false;
  MDB_val kk{k.size(), (void *)k.data()};
  if (mdb_del(t, e->dbi, &kk, nullptr)) {
    mdb_txn_abort(t);
    return false;
  }
  return !mdb_txn_commit(t);
}
// Serves both scans and seeks: with a start key it begins at the first key not below it, otherwise
// at either end. A negative cnt means no limit; cnt = 10 lets n run from 0 to 10, which is 11
// pairs.
size_t l_walk(eng *e, const std::string *start, bool reverse, int cnt) {
  MDB_txn *t;
  MDB_cursor *c;
  size_t n = 0;
  if (mdb_txn_begin(e->env, nullptr, MDB_RDONLY, &t)) return 0;
  mdb_cursor_open(t, e->dbi, &c);
  MDB_val k, v;
  k.mv_size = start ? start->size() : 0;
  k.mv_data = start ? (void *)start->data() : nullptr;
  char buf[128];
  MDB_cursor_op first = start ? MDB_SET_RANGE : reverse ? MDB_LAST : MDB_FIRST;
  MDB_cursor_op step = reverse ? MDB_PREV : MDB_NEXT;
  for (int rc = mdb_cursor_get(c, &k, &v, first); !rc && (cnt < 0 || (int)n <= cnt);
       rc = mdb_cursor_get(c, &k, &v, step)) {
    // Copying makes the walk read the value's bytes; counting alone would leave the data untouched
    // in the mapping.
    memcpy(buf, v.mv_data, std::min<size_t>(v.mv_size, sizeof(buf)));
    ++n;
  }
  mdb_cursor_close(c);
  mdb_txn_abort(t);
  return n;
}
size_t l_scan(eng *e, bool reverse) { return l_walk(e, nullptr, reverse, -1); }
size_t l_seek(eng *e, const std::string &k, int n) { return l_walk(e, &k, false, n); }

// RocksDB
bool r_open(eng *e) {
  rocksdb::Options o;
  o.create_if_missing = true;
  return rocksdb::DB::Open(o, e->dir, &e->rdb).ok();
}
void r_close(eng *e) {
  delete e->rdb;
}
// Only the sync flag differs between the modes: the write goes through RocksDB's log in both, and
// with sync set the call also waits for the log to reach the disk.
bool r_put(eng *e, const std::string &k, const std::string &v, bool) {
  rocksdb::WriteOptions w;
  w.sync = e->sync;
  return e->rdb->Put(w, k, v).ok();
}
bool r_get(eng *e, void *, const std::string &k) {
  std::string v;
  // A missing key comes back as a status that is not ok, so a miss and a read error both give
  // false.
  return e->rdb->Get(rocksdb::ReadOptions(), k, &v).ok();
}
bool r_del(eng *e, const std::string &k) {
  return e->rdb->Delete(rocksdb::WriteOptions(), k).ok();
}
// RocksDB and LevelDB iterators share these method names, so one template walks both. It takes
// ownership of the iterator and deletes it, which has to happen before the database is closed. As
// in l_walk, a start key takes precedence over the end chosen by reverse, and cnt = 10 visits up
// to 11 pairs.
template <typename It>
size_t it_walk(It *it, const std::string *start, bool reverse, int cnt) {
  size_t n = 0;
  char buf[128];
  if (start) {
    it->Seek(*start);
  } else if (reverse) {
    it->SeekToLast();
  } else {
    it->SeekToFirst();
  }
  for (; it->Valid() && (cnt < 0 || (int)n <= cnt); reverse ? it->Prev() : it->Next()) {
    // The slice refers to memory of the iterator and is good only until the iterator moves, so its
    // bytes are copied at once.
    auto v = it->value();
    memcpy(buf, v.data(), std::min<size_t>(v.size(), sizeof(buf)));
    ++n;
  }
  delete it;
  return n;
}
size_t r_scan(eng *e, bool reverse) { return it_walk(e->rdb->NewIterator(rocksdb::ReadOptions()), nullptr, reverse, -1); }
size_t r_seek(eng *e, const std::string &k, int n) { return it_walk(e->rdb->NewIterator(rocksdb::ReadOptions()), &k, false, n); }

// LevelDB
bool v_open(eng *e) {
  leveldb::Options o;
  o.create_if_missing = true;
  return leveldb::DB::Open(o, e->dir, &e->ldb).ok();
}
void v_close(eng *e) {
  delete e->ldb;
}
bool v_put(eng *e, const std::string &k, const std::string &v, bool) {
  leveldb::WriteOptions w;
  w.sync = e->sync;
  return e->ldb->Put(w, k, v).ok();
}
bool v_get(eng *e, void *, const std::string &k) {
  std::string v;
  return e->ldb->Get(leveldb::ReadOptions(), k, &v).ok();
}
bool v_del(eng *e, const std::string &k) {
  return e->ldb->Delete(leveldb::WriteOptions(), k).ok();
}
size_t v_scan(eng *e, bool reverse) { return it_walk(e->ldb->NewIterator(leveldb::ReadOptions()), nullptr, reverse, -1); }
size_t v_seek(eng *e, const std::string &k, int n) { return it_walk(e->ldb->NewIterator(leveldb::ReadOptions()), &k, false, n); }

// SQLite
sqlite3 *s_conn(eng *e) {
  sqlite3 *db = nullptr;
  std::string p = e->dir + "/data.sqlite";
  if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) return nullptr;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // The synchronous level belongs to the connection, not to the database file, so each connection,
  // the readers' included, has to set it again.
  sqlite3_exec(db, e->sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // A connection that meets a lock waits up to 10 seconds for it instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  return db;
}
bool s_open(eng *e) {
  e->sq = s_conn(e);
  if (!e->sq) return false;
  // WITHOUT ROWID keeps the rows in the primary key's own tree, so a lookup by k searches one tree
  // instead of an index and then a table. IF NOT EXISTS matters because run_engine closes and
  // reopens the loaded store.
  sqlite3_exec(e->sq, "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
  return sqlite3_prepare_v2(e->sq, "INSERT OR REPLACE INTO kv VALUES(?,?)", -1, &e->sq_put, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(e->sq, "SELECT v FROM kv WHERE k=?", -1, &e->sq_get, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(e->sq, "DELETE FROM kv WHERE k=?", -1, &e->sq_del, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(e->sq, "SELECT v FROM kv WHERE k>=? ORDER BY k LIMIT ?", -1, &e->sq_seek, nullptr) == SQLITE_OK;
}
void s_close(eng *e) {
  // Statements go first: sqlite3_close refuses to close a connection that still has any.
  for (sqlite3_stmt *s : {e->sq_put, e->sq_get, e->sq_del, e->sq_seek}) sqlite3_finalize(s);
  sqlite3_close(e->sq);
}
bool s_step_done(sqlite3_stmt *s) {
  int rc = sqlite3_step(s);
  // The reset ends the statement and makes it ready for new bindings. With no explicit transaction
  // open, each insert or delete commits by itself.
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}
bool s_put(eng *e, const std::string &k, const std::string &v, bool) {
  // SQLITE_STATIC makes SQLite keep the pointers without copying, so k and v must stay alive until
  // the step has run. They do, since the statement is stepped before this function returns.
  sqlite3_bind_blob(e->sq_put, 1, k.data(), (int)k.size(), SQLITE_STATIC);
  sqlite3_bind_blob(e->sq_put, 2, v.data(), (int)v.size(), SQLITE_STATIC);
  return s_step_done(e->sq_put);
}
bool s_get(eng *e, void *reader, const std::string &k) {
  // Reader threads pass the statement from s_reader; the single-threaded cases pass null and use
  // the one on the main connection.
  sqlite3_stmt *st = reader ? (sqlite3_stmt *)reader : e->sq_get;
  sqlite3_bind_blob(st, 1, k.data(), (int)k.size(), SQLITE_STATIC);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  if (found) {
    char buf[128];
    // The column's memory is valid only until the statement is stepped or reset, so the copy comes
    // before the reset.
    memcpy(buf, sqlite3_column_blob(st, 0), std::min<size_t>((size_t)sqlite3_column_bytes(st, 0), sizeof(buf)));
  }
  sqlite3_reset(st);
  return found;
}
bool s_del(eng *e, const std::string &k) {
  sqlite3_bind_blob(e->sq_del, 1, k.data(), (int)k.size(), SQLITE_STATIC);
  return s_step_done(e->sq_del);
}
// Takes over the statement: it is finalized here, so the caller must not touch it afterwards.
size_t s_rows(sqlite3_stmt *st) {
  size_t n = 0;
  char buf[128];
  while (sqlite3_step(st) == SQLITE_ROW) {
    memcpy(buf, sqlite3_column_blob(st, 0), std::min<size_t>((size_t)sqlite3_column_bytes(st, 0), sizeof(buf)));
    ++n;
  }
  sqlite3_finalize(st);
  return n;
}
size_t s_scan(eng *e, bool reverse) {
  sqlite3_stmt *st;
  sqlite3_prepare_v2(e->sq, reverse ? "SELECT v FROM kv ORDER BY k DESC" : "SELECT v FROM kv ORDER BY k", -1, &st, nullptr);
  return s_rows(st);
}
size_t s_seek(eng *e, const std::string &k, int n) {
  sqlite3_bind_blob(e->sq_seek, 1, k.data(), (int)k.size(), SQLITE_STATIC);
  // The limit counts the found row as well: n = 10 asks for 11 rows, the same as the other
  // engines' seeks.
  sqlite3_bind_int(e->sq_seek, 2, n + 1);
  size_t c = 0;
  while (sqlite3_step(e->sq_seek) == SQLITE_ROW) ++c;
  sqlite3_reset(e->sq_seek);
  return c;
}
// Gives each reader thread a connection and a statement of its own. Only the statement is
// returned, and s_reader_close gets the connection back from it.
void *s_reader(eng *e) {
  sqlite3 *db = s_conn(e);
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k=?", -1, &st, nullptr);
  return st;
}
void s_reader_close(eng *, void *r) {
  // Has to be asked for before the statement is finalized, since afterwards nothing here leads to
  // the connection.
  sqlite3 *db = sqlite3_db_handle((sqlite3_stmt *)r);
  sqlite3_finalize((sqlite3_stmt *)r);
  sqlite3_close(db);
}

// Our store must stay at index 0: main always selects it and divides by its figures. The names
// also serve as directory names, as the words matched in ZVKV_BENCH_ENGINES, and, for "ours", as
// the test that picks the key format in fill8int.
const eng_ops kEngines[] = {
    {.name = "ours", .open = z_open, .close = z_close, .put = z_put, .get = z_get, .del = z_del, .scan = z_scan,
     .seek_next = z_seek, .reader_open = no_reader, .reader_close = no_reader_close},
    {.name = "lmdb", .open = l_open, .close = l_close, .put = l_put, .get = l_get, .del = l_del, .scan = l_scan,
     .seek_next = l_seek, .reader_open = no_reader, .reader_close = no_reader_close},
    {.name = "rocksdb", .open = r_open, .close = r_close, .put = r_put, .get = r_get, .del = r_del, .scan = r_scan,
     .seek_next = r_seek, .reader_open = no_reader, .reader_close = no_reader_close},
    {.name = "leveldb", .open = v_open, .close = v_close, .put = v_put, .get = v_get, .del = v_del, .scan = v_scan,
     .seek_next = v_seek, .reader_open = no_reader, .reader_close = no_reader_close},
    {.name = "sqlite", .open = s_open, .close = s_close, .put = s_put, .get = s_get, .del = s_del, .scan = s_scan,
     .seek_next = s_seek, .reader_open = s_reader, .reader_close = s_reader_close},
};

// ---- workloads ----

struct result {
  char name[32];
  double ops_per_s;
  double p99_us;
};

// Travels from child to parent as raw bytes through a pipe, so it may hold no pointers or
// std::string. run_engine fills 13 of the 16 slots, which leaves room for three more cases before
// the array has to grow.
struct report {
  int n;
  result r[16];
  uint64_t size_loaded, size_half;
};

// Zero padding makes byte order equal to numeric order: 42 becomes "0000000000000042" and sorts
// before 100. The terminator needs the 17th byte of the buffer and is left out of the key. Numbers
// must stay below 10^16 to keep all their digits.
std::string key16(uint64_t i) {
  char b[17];
  snprintf(b, sizeof(b), "%016llu", (unsigned long long)i);
  return std::string(b, 16);
}

// Adds up the blocks really allocated (st_blocks counts units of 512 bytes), so holes in a sparse
// file do not count. A directory that cannot be opened gives 0.
uint64_t dir_bytes(const std::string &dir) {
  uint64_t t = 0;
  std::error_code ec;
  for (auto &f : std::filesystem::recursive_directory_iterator(dir, ec)) {
    struct stat st;
    if (!stat(f.path().c_str(), &st) && S_ISREG(st.st_mode)) t += (uint64_t)st.st_blocks * 512;
  }
  return t;
}

// ZVKV_BENCH_MEM=1: after each case, the peak and what is resident now, anonymous (private
// copies, heap) and file-backed (mapped file pages), on stderr: what the peak RSS is made of.
void mem_note(const char *name) {
  if (!getenv("ZVKV_BENCH_MEM")) return;
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return;
  char line[256];
  fprintf(stderr, "%-18s", name);
  while (fgets(line, sizeof(line), f)) {
    // strncmp returns 0 on a match, so a line is skipped only when it starts with none of the
    // three names.
    if (strncmp(line, "VmHWM", 5) && strncmp(line, "RssAnon", 7) && strncmp(line, "RssFile", 7)) continue;
    line[strcspn(line, "\n")] = 0;
    fprintf(stderr, "  %s", line);
  }
  fprintf(stderr, "\n");
  fclose(f);
}

// Runs body(0) to body(ops - 1), timing each call and the whole loop, and appends one result to
// the report. The order of the calls in run_engine is therefore the order of the rows that main
// prints.
template <typename F>
void timed(report *rep, const char *name, size_t ops, F body) {
  std::vector<float> lat;
  // Reserved in advance so that the loop never stops to grow the vector, which would show up in
  // the total time.
  lat.reserve(ops);
  auto t0 = clk::now();
  for (size_t i = 0; i < ops; ++i) {
    auto a = clk::now();
    body(i);
    lat.push_back((float)std::chrono::duration<double, std::micro>(clk::now() - a).count());
  }
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  result &r = rep->r[rep->n++];
  snprintf(r.name, sizeof(r.name), "%s", name);
  r.ops_per_s = ops / secs;
  // Takes the sorted sample at 99% of the length: index 990 of 1000. With a single operation the
  // index is 99 / 100 = 0, so the figure is that one call's duration.
  r.p99_us = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  mem_note(name);
}

// Starts from an empty directory, so nothing left by an earlier run can be loaded or counted. On
// failure the child leaves by _exit without sending a report, which main notices as a short read.
void fresh(eng *e, const eng_ops &o, const std::string &dir, bool sync) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  e->dir = dir;
  e->sync = sync;
  if (!o.open(e)) {
    fprintf(stderr, "%s: open failed\n", o.name);
    _exit(3);
  }
}

void run_engine(const eng_ops &o, const std::string &base, int n, report *rep) {
  std::string v(100, 'v');
  // The fixed seed gives every engine and every run the same shuffled order of keys.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> perm(n);
  for (int i = 0; i < n; ++i) perm[i] = (uint64_t)i * 2;  // even numbers exist, odd ones miss
  std::shuffle(perm.begin(), perm.end(), rng);
  eng e{};
  std::string dir = base + "/" + o.name;

  fresh(&e, o, dir + "-seq", false);
  timed(rep, "fillseq", n, [&](size_t i) { o.put(&e, key16(i * 2), v, false); });
  o.close(&e);
  fresh(&e, o, dir + "-int", false);
  timed(rep, "fill8int", n, [&](size_t i) {
    // For i = 1 on a little-endian machine le is the bytes 01 00 .. 00 and be is 00 .. 00 01.
    // Byte-wise comparison sorts only the second form by number, while our integer database gets
    // the native form.
    uint64_t be = __builtin_bswap64(i), le = i;  // big-endian sorts as numbers elsewhere
    std::string k = o.name == std::string("ours") ? std::string((char *)&le, 8) : std::string((char *)&be, 8);
    o.put(&e, k, std::string(8, 'i'), true);
  });
  o.close(&e);

  fresh(&e, o, dir, false);
  timed(rep, "fillrandom", n, [&](size_t i) { o.put(&e, key16(perm[i]), v, false); });
  o.close(&e);
  // Measured after the close, when the engine has finished its own writing at shutdown. The store
  // is then opened again, so the reads below start on a reopened store.
  rep->size_loaded = dir_bytes(dir);
  if (!o.open(&e)) _exit(4);
  // Stepping by 7919, a prime, reaches each index exactly once unless n is a multiple of it, and
  // the order differs from the one in which the keys were loaded.
  timed(rep, "readrandom-hit", n, [&](size_t i) { o.get(&e, nullptr, key16(perm[(i * 7919) % n])); });
  // Adding 1 gives an odd number, which was never stored but lies right beside an existing key, so
  // the engine has to search within its key range to find it missing.
  timed(rep, "readrandom-miss", n, [&](size_t i) { o.get(&e, nullptr, key16(perm[(i * 7919) % n] + 1)); });
  timed(rep, "readseq", 1, [&](size_t) { o.scan(&e, false); });
  // The whole scan was timed as one operation, so its rate is scaled to records: a scan of 0.05 s
  // gives 20 per second, times 100000 records is 2000000. The p99 column is left alone and shows
  // the time of the complete scan.
  rep->r[rep->n - 1].ops_per_s *= n;
  timed(rep, "readreverse", 1, [&](size_t) { o.scan(&e, true); });
  rep->r[rep->n - 1].ops_per_s *= n;
  timed(rep, "seek+10next", n / 10, [&](size_t i) { o.seek_next(&e, key16(perm[i]), 10); });
  timed(rep, "overwrite", n, [&](size_t i) { o.put(&e, key16(perm[(i * 31) % n]), v, false); });
  // The first half of perm holds distinct keys that all exist, so each delete removes a record and
  // n - n/2 remain for the size measured after the close.
  timed(rep, "deleterandom", n / 2, [&](size_t i) { o.del(&e, key16(perm[i])); });
  o.close(&e);
  rep->size_half = dir_bytes(dir);
  if (!o.open(&e)) _exit(5);

  // 1 writer and 4 readers for 2 seconds: the readers' total throughput.
  std::atomic<bool> stop{false};
  // Both totals are added by the threads as they finish and are read only after the joins.
  std::atomic<uint64_t> reads{0}, writes{0};
  std::thread w([&]() {
    uint64_t i = 0;
    // The store begins this phase with about half of its keys deleted, and these puts bring them
    // back while the readers run. Readers count a get whether or not it finds the key.
    for (; !stop; ++i) o.put(&e, key16(perm[(i * 13) % n]), v, false);
    writes = i;
  });
  std::vector<std::thread> rs;
  for (int t = 0; t < 4; ++t) {
    rs.emplace_back([&, t]() {
      void *rd = o.reader_open(&e);
      uint64_t c = 0;
      // Starting at t and stepping by 4 gives the four threads separate values of i: thread 1
      // takes 1, 5, 9 and so on. The count stays local until the end, so the readers do not
      // contend for a shared counter.
      for (uint64_t i = (uint64_t)t; !stop; i += 4, ++c) o.get(&e, rd, key16(perm[(i * 7919) % n]));
      reads += c;
      o.reader_close(&e, rd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  w.join();
  for (auto &t : rs) t.join();
  result &r = rep->r[rep->n++];
  snprintf(r.name, sizeof(r.name), "readwhilewriting");
  r.ops_per_s = (double)reads / 2.0;
  r.p99_us = 0;
  // The writer's pace meanwhile: readers that starve the writer would look fast otherwise.
  result &rw = rep->r[rep->n++];
  snprintf(rw.name, sizeof(rw.name), "  its writer");
  rw.ops_per_s = (double)writes / 2.0;
  rw.p99_us = 0;
  o.close(&e);

  fresh(&e, o, dir + "-sync", true);
  // Limited to 1000 puts because each waits for a sync; the store is a new one opened with sync
  // on.
  timed(rep, "durable-put", std::min(n, 1000), [&](size_t i) { o.put(&e, key16(perm[i]), v, false); });
  o.close(&e);
  for (const char *sfx : {"", "-seq", "-int", "-sync"}) std::filesystem::remove_all(dir + sfx);
}

// The median of a few values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  int n = getenv("ZVKV_BENCH_N") ? atoi(getenv("ZVKV_BENCH_N")) : 100000;
  int runs = getenv("ZVKV_BENCH_RUNS") ? atoi(getenv("ZVKV_BENCH_RUNS")) : 3;
  if (runs < 1) runs = 1;
  char tmpl[] = "/tmp/zvkv-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string base = tmpl;
  const size_t nall = sizeof(kEngines) / sizeof(kEngines[0]);
  // ZVKV_BENCH_ENGINES="lmdb,sqlite" runs ours against those rivals only (for profiling).
  std::vector<size_t> sel{0};
  const char *only = getenv("ZVKV_BENCH_ENGINES");
  for (size_t i = 1; i < nall; ++i) {
    // Commas around both the list and the name make only whole names match. A blank after a comma
    // in the variable would keep that name from matching.
    std::string list = only ? std::string(",") + only + "," : "";
    if (!only || list.find(std::string(",") + kEngines[i].name + ",") != std::string::npos) sel.push_back(i);
  }
  const size_t ne = sel.size();
  // Every run starts with another engine, so that a busy spell of a shared machine does not
  // always fall on the same one; each figure is the median of the runs.
  std::vector<std::vector<report>> reps(ne, std::vector<report>(runs));
  std::vector<std::vector<double>> rss(ne);
  for (int run = 0; run < runs; ++run) {
    for (size_t j = 0; j < ne; ++j) {
      // With five engines, run 0 goes 0, 1, 2, 3, 4 and run 1 goes 1, 2, 3, 4, 0. Results are
      // stored under i, not j, so the rotation does not mix up the engines.
      size_t i = (j + (size_t)run) % ne;
      int fds[2];
      if (pipe(fds)) return 1;
      // The parent never opens a store itself, so each child begins without any engine's threads
      // or caches, and its peak memory belongs to one engine.
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        report rep{};
        run_engine(kEngines[sel[i]], base, n, &rep);
        if (write(fds[1], &rep, sizeof(rep)) != (ssize_t)sizeof(rep)) _exit(2);
        // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
        // from the parent.
        _exit(0);
      }
      // The parent has to drop its write end, or a child that dies without a report would leave
      // the read below waiting forever instead of seeing the end of the pipe.
      close(fds[1]);
      if (read(fds[0], &reps[i][run], sizeof(report)) != (ssize_t)sizeof(report))
        fprintf(stderr, "%s failed\n", kEngines[sel[i]].name);
      close(fds[0]);
      int st;
      struct rusage ru;
      // Waits for this very child and returns its resource usage. Linux gives ru_maxrss in KiB,
      // hence the division by 1024 when MiB are printed.
      wait4(pid, &st, 0, &ru);
      rss[i].push_back((double)ru.ru_maxrss);
    }
  }
  std::filesystem::remove_all(base);
  auto med = [&](size_t i, int w, bool p99) {
    std::vector<double> v;
    for (int r = 0; r < runs; ++r) v.push_back(p99 ? reps[i][r].r[w].p99_us : reps[i][r].r[w].ops_per_s);
    return median(v);
  };
  // Case names and their count come from our first run. They hold for every engine because
  // run_engine records the same cases in the same order for all.
  const report &r0 = reps[0][0];
  printf("%d records, 16-byte keys, 100-byte values; median of %d runs (ZVKV_BENCH_RUNS), each engine in its\n"
         "own process, the engines' order rotating per run; the machine may be shared with other work.\n"
         "Same durability for all: no sync per write, every write survives a process kill (log write-through\n"
         "here, write-ahead logs there, LMDB's shared pages); durable-put syncs every write everywhere.\n\n%-18s",
         n, runs, "ops/s (p99 us)");
  for (size_t i = 0; i < ne; ++i) printf(" %22s", kEngines[sel[i]].name);
  printf("\n");
  for (int w = 0; w < r0.n; ++w) {
    printf("%-18s", r0.r[w].name);
    for (size_t i = 0; i < ne; ++i) printf(" %12.0f (%7.1f)", med(i, w, false), med(i, w, true));
    printf("\n");
  }
  printf("%-18s", "MiB after load");
  // Both sizes are taken from the last run alone, unlike the rates, which are medians.
  for (size_t i = 0; i < ne; ++i) printf(" %22.1f", reps[i][runs - 1].size_loaded / 1048576.0);
  printf("\n%-18s", "MiB after -half");
  for (size_t i = 0; i < ne; ++i) printf(" %22.1f", reps[i][runs - 1].size_half / 1048576.0);
  printf("\n%-18s", "peak RSS MiB");
  for (size_t i = 0; i < ne; ++i) printf(" %22.1f", median(rss[i]) / 1024.0);
  // The goals set for reads against LMDB (the closest rival in kind: reads in a mapping).
  auto goal = [](const char *name) -> const char * {
    static const struct {
      const char *name, *goal;
    } goals[] = {{"readrandom-hit", "goal vs lmdb >= 1.0"}, {"readrandom-miss", "goal vs lmdb >= 1.0"},
                 {"readseq", "goal vs lmdb >= 0.8"},        {"readreverse", "goal vs lmdb >= 0.8"},
                 {"seek+10next", "goal vs lmdb >= 0.8"},    {"  its writer", "writer's rate while reading"}};
    for (const auto &g : goals)
      if (!strcmp(g.name, name)) return g.goal;
    return "";
  };
  printf("\n\nratio = rival time / our time (above 1: we are faster)\n%-18s", "case");
  for (size_t i = 1; i < ne; ++i) printf(" %10s", kEngines[sel[i]].name);
  printf("\n");
  for (int w = 0; w < r0.n; ++w) {
    printf("%-18s", r0.r[w].name);
    for (size_t i = 1; i < ne; ++i) {
      double ours = med(0, w, false), rival = med(i, w, false);
      // Dividing the rates this way equals rival time over our time: 200000 ops/s of ours against
      // 100000 gives 2.00. A rival without a rate prints 0.00.
      printf(" %10.2f", rival > 0 ? ours / rival : 0.0);
    }
    printf("  %s\n", goal(r0.r[w].name));
  }
  // The writer's own rate while the readers read: the figure readers that starve it would hide.
  for (int w = 0; w < r0.n; ++w) {
    if (strcmp(r0.r[w].name, "  its writer") != 0) continue;
    printf("\nwriter while 4 readers read: ours %.0f puts/s", med(0, w, false));
    for (size_t i = 1; i < ne; ++i) {
      double rival = med(i, w, false);
      printf("; %s %.0f puts/s (ours/theirs %.2f)", kEngines[sel[i]].name, rival, rival > 0 ? med(0, w, false) / rival : 0.0);
    }
    printf("\n");
  }
  double smallest = 0;
  for (size_t i = 1; i < ne; ++i) {
    double m = median(rss[i]);
    // Zero stands for "nothing seen yet". If no rival was selected it stays zero, and the line
    // with the memory ratio is left out.
    if (!smallest || m < smallest) smallest = m;
  }
  if (smallest > 0)
    printf("%-18s %10.2f  (our peak RSS / the smallest rival's; goal at most 1.5)\n", "peak RSS", median(rss[0]) / smallest);
  return 0;
}
