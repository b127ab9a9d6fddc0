// Write-ahead log of the key-value store: record throughput with 1 and 8 writers, CRC on and
// off; durable commits (our group commit) against SQLite in WAL mode with synchronous=FULL;
// savepoint latency; recovery time against log size; open time against data file size; puts
// without SYNC (each handed to the kernel before it returns) with the log on and off.
// Files live in a fresh directory under /tmp. ZV_BENCH_BIG=1 adds the 1 GiB recovery case.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "zval.h"
#include "zvkv.h"
#include "zvkv_int.h"

namespace {

namespace fs = std::filesystem;

std::string bench_dir() {
  static std::string d = [] {
    char t[] = "/tmp/zvbench-XXXXXX";
    if (!mkdtemp(t)) abort();
    return std::string(t);
  }();
  return d;
}

struct Store {
  ZVKV *s = nullptr;
  int64_t area = 0;  // an allocated region the records write into
  int64_t area_len = 0;
  std::string path;
};

ZVKV_OPTS wal_opts(const std::string &path, bool crc) {
  ZVKV_OPTS o{};
  o.path = path.c_str();
  o.open_flags = ZVKV_OPEN_TRUNCATE;
  o.wal.enabled = true;
  o.wal.check_crc = crc ? 1 : -1;
  o.wal.checkpoint_buffer_size = 4ULL << 30;
  o.wal.checkpoint_sec = 1000000;
  o.wal.savepoint_sec = 500000;
  return o;
}

void open_store(Store *st, const std::string &name, bool crc, int64_t area) {
  st->path = bench_dir() + "/" + name;
  ZVKV_OPTS o = wal_opts(st->path, crc);
  if (zvkv_open(&o, &st->s)) abort();
  if (st->s->fsm.allocate(&st->s->fsm, area, &st->area, &st->area_len, ZVFSM_ALLOC_EXTEND_FILE)) abort();
}

// One record write as a store operation does it: under the read lock, into the mapping.
void write_rec(Store *st, uint64_t i, const std::string &v) {
  pthread_rwlock_rdlock(&st->s->rwl);
  uint64_t off = (uint64_t)st->area + (i * v.size()) % (uint64_t)(st->area_len - (int64_t)v.size());
  size_t n;
  if (st->s->fsm.write(&st->s->fsm, (int64_t)off, v.data(), v.size(), &n)) abort();
  pthread_rwlock_unlock(&st->s->rwl);
}

void close_store(Store *st) {
  if (zvkv_close(&st->s)) abort();
  fs::remove(st->path);
  fs::remove(st->path + "-wal");
}

// Log records/s and MB/s: writers append 256-byte records; no commit inside the loop.
void wal_append(benchmark::State &state, int threads, bool crc) {
  Store st;
  open_store(&st, "append.db", crc, 16 << 20);
  std::string v(256, 'v');
  const uint64_t per = 20000;
  for (auto _ : state) {
    std::vector<std::thread> th;
    for (int t = 0; t < threads; ++t)
      th.emplace_back([&, t] {
        for (uint64_t i = 0; i < per; ++i) write_rec(&st, i * (uint64_t)threads + (uint64_t)t, v);
      });
    for (auto &x : th) x.join();
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * per * (uint64_t)threads));
  state.SetBytesProcessed((int64_t)(state.iterations() * per * (uint64_t)threads * 256));
  close_store(&st);
}

// Durable commits: each writer writes one 100-byte record and waits until it is durable.
void commit_ours(benchmark::State &state, int threads) {
  Store st;
  open_store(&st, "commit.db", true, 16 << 20);
  std::string v(100, 'c');
  const int per = 200;
  for (auto _ : state) {
    std::vector<std::thread> th;
    for (int t = 0; t < threads; ++t)
      th.emplace_back([&, t] {
        for (int i = 0; i < per; ++i) {
          write_rec(&st, (uint64_t)(i * threads + t), v);
          if (zval_commit(st.s)) abort();
        }
      });
    for (auto &x : th) x.join();
  }
  state.SetItemsProcessed(state.iterations() * per * threads);
  close_store(&st);
}

void commit_sqlite(benchmark::State &state, int threads) {
  std::string path = bench_dir() + "/commit.sqlite";
  fs::remove(path);
  fs::remove(path + "-wal");
  {
    sqlite3 *db;
    if (sqlite3_open(path.c_str(), &db)) abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  std::vector<sqlite3 *> conns(threads);
  std::vector<sqlite3_stmt *> stmts(threads);
  for (int t = 0; t < threads; ++t) {
    if (sqlite3_open(path.c_str(), &conns[t])) abort();
    sqlite3_busy_timeout(conns[t], 10000);
    sqlite3_exec(conns[t], "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(conns[t], "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &stmts[t], nullptr);
  }
  std::string v(100, 'c');
  const int per = 200;
  int64_t base = 0;
  for (auto _ : state) {
    std::vector<std::thread> th;
    for (int t = 0; t < threads; ++t)
      th.emplace_back([&, t] {
        for (int i = 0; i < per; ++i) {
          sqlite3_bind_int64(stmts[t], 1, base + i * threads + t);
          sqlite3_bind_blob(stmts[t], 2, v.data(), (int)v.size(), SQLITE_STATIC);
          if (sqlite3_step(stmts[t]) != SQLITE_DONE) abort();
          sqlite3_reset(stmts[t]);
        }
      });
    for (auto &x : th) x.join();
    base += per * threads;
  }
  state.SetItemsProcessed(state.iterations() * per * threads);
  for (int t = 0; t < threads; ++t) {
    sqlite3_finalize(stmts[t]);
    sqlite3_close(conns[t]);
  }
}

// Puts without SYNC, 16-byte keys and 100-byte values, each writer on its own database. With the
// log every put ends with a fixpoint written to the log file (no sync); without it the puts
// write the shared mapping of the data file.
void plain_put(benchmark::State &state, int threads, bool wal) {
  std::string path = bench_dir() + "/put.db";
  ZVKV_OPTS o = wal_opts(path, true);
  o.wal.enabled = wal;
  ZVKV *s = nullptr;
  if (zvkv_open(&o, &s)) abort();
  std::vector<ZVKV_DB *> dbs(threads);
  for (int t = 0; t < threads; ++t)
    if (zvkv_db_get(s, (uint32_t)t + 1, 0, &dbs[t])) abort();
  std::string v(100, 'p');
  const uint64_t per = 20000;
  uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::thread> th;
    for (int t = 0; t < threads; ++t)
      th.emplace_back([&, t] {
        char k[17];
        for (uint64_t i = 0; i < per; ++i) {
          snprintf(k, sizeof(k), "%016llx", (unsigned long long)((round * per + i) * 2654435761u));
          ZVKV_VAL kk{k, 16, 0}, vv{v.data(), v.size(), 0};
          if (zvkv_put(dbs[t], &kk, &vv, 0)) abort();
        }
      });
    for (auto &x : th) x.join();
    ++round;
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * per * (uint64_t)threads));
  if (zvkv_close(&s)) abort();
  fs::remove(path);
  fs::remove(path + "-wal");
}

// A savepoint: one record, then zvkv_sync (fixpoint + fdatasync of the log).
void savepoint(benchmark::State &state) {
  Store st;
  open_store(&st, "sp.db", true, 1 << 20);
  std::string v(100, 's');
  uint64_t i = 0;
  for (auto _ : state) {
    write_rec(&st, i++, v);
    if (zvkv_sync(st.s, 0)) abort();
  }
  close_store(&st);
}

// Recovery at open of a log of the given size (everything before its last savepoint).
void recovery(benchmark::State &state) {
  int64_t mib = state.range(0);
  std::string snap = bench_dir() + "/snap.db", work = bench_dir() + "/rec.db";
  {
    Store st;
    open_store(&st, "src.db", true, 64 << 20);
    std::string v(4000, 'r');
    for (int64_t i = 0; i < mib * 1024 * 1024 / 4000; ++i) write_rec(&st, (uint64_t)i, v);
    if (zvkv_sync(st.s, 0)) abort();
    // The data file on disk is the last checkpoint; with the synced log it is a crashed store.
    fs::copy_file(st.path, snap, fs::copy_options::overwrite_existing);
    fs::copy_file(st.path + "-wal", snap + "-wal", fs::copy_options::overwrite_existing);
    close_store(&st);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(snap, work, fs::copy_options::overwrite_existing);
    fs::copy_file(snap + "-wal", work + "-wal", fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    ZVKV_OPTS o = wal_opts(work, true);
    o.open_flags = 0;
    ZVKV *s = nullptr;
    if (zvkv_open(&o, &s)) abort();
    state.PauseTiming();
    if (zvkv_close(&s)) abort();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * mib * 1024 * 1024);
  fs::remove(snap);
  fs::remove(snap + "-wal");
  fs::remove(work);
  fs::remove(work + "-wal");
}

// Open (and close) of a store whose data file has the given size.
void open_time(benchmark::State &state) {
  int64_t mib = state.range(0);
  std::string path = bench_dir() + "/open.db";
  {
    Store st;
    open_store(&st, "open.db", true, mib << 20);
    std::string v(1 << 16, 'o');
    for (int64_t i = 0; i < mib * 16; ++i) write_rec(&st, (uint64_t)i, v);
    if (zvkv_close(&st.s)) abort();
  }
  for (auto _ : state) {
    ZVKV_OPTS o = wal_opts(path, true);
    o.open_flags = 0;
    ZVKV *s = nullptr;
    if (zvkv_open(&o, &s)) abort();
    if (zvkv_close(&s)) abort();
  }
  fs::remove(path);
  fs::remove(path + "-wal");
}

void register_all() {
  for (int t : {1, 8})
    for (bool crc : {true, false})
      benchmark::RegisterBenchmark(("wal_append/w" + std::to_string(t) + (crc ? "/crc" : "/nocrc")).c_str(),
                                   [t, crc](benchmark::State &s) { wal_append(s, t, crc); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  for (int t : {1, 8}) {
    std::string n = "durable_commit_w" + std::to_string(t);
    benchmark::RegisterBenchmark((n + ":ours").c_str(), [t](benchmark::State &s) { commit_ours(s, t); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((n + ":sqlite_wal_full").c_str(), [t](benchmark::State &s) { commit_sqlite(s, t); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int t : {1, 4}) {
    std::string n = "plain_put_w" + std::to_string(t);
    benchmark::RegisterBenchmark((n + ":ours").c_str(), [t](benchmark::State &s) { plain_put(s, t, true); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((n + ":log_off").c_str(), [t](benchmark::State &s) { plain_put(s, t, false); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("savepoint_latency", savepoint)->UseRealTime()->Unit(benchmark::kMicrosecond);
  auto *r = benchmark::RegisterBenchmark("recovery_mib", recovery)->Arg(10)->Arg(100)->Iterations(3);
  if (getenv("ZV_BENCH_BIG")) r->Arg(1024);
  r->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("open_mib", open_time)->Arg(16)->Arg(256)->Iterations(5)->UseRealTime()->Unit(
      benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  int rc = velmo_bench::run_main(argc, argv);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return rc;
}
