// The document database against SQLite (JSON stored as text, an expression index on
// doc->>'name'): insert 100k user-like documents, point lookup by the indexed field, a range
// with order-by and limit, a full scan with a filter, and an apply of one field on 10k
// matches. Both run with a write-ahead log; files live in a fresh directory under /tmp.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_ratio.h"
#include "kelu2.h"
#include "qul.h"

namespace {

constexpr int kDocs = 100000;

std::string bench_dir() {
  static std::string d = [] {
    char t[] = "/tmp/kelubench-XXXXXX";
    if (!mkdtemp(t)) abort();
    return std::string(t);
  }();
  return d;
}

std::string user_json(int i) {
  return "{\"name\":\"user" + std::to_string(i) + "\",\"email\":\"u" + std::to_string(i) +
         "@example.org\",\"age\":" + std::to_string(i % 90) + ",\"grp\":" + std::to_string(i % 10) +
         ",\"roles\":[\"member\",\"guest\"],\"active\":true}";
}

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "benchmark setup failed: %s\n", what);
    abort();
  }
}

KELU *open_kelu(const std::string &name) {
  std::string path = bench_dir() + "/" + name;
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  KELU_OPTS o{};
  o.kv.path = strdup(path.c_str());
  o.kv.wal.checkpoint_sec = 100000;
  o.kv.wal.savepoint_sec = 50000;
  KELU *db = nullptr;
  check(!kelu_open(&o, &db), "kelu_open");
  check(!kelu_ensure_index(db, "users", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE), "index");
  return db;
}

void fill_kelu(KELU *db) {
  for (int i = 0; i < kDocs; i++) {
    KUL *k = nullptr;
    check(!kul_from_json(&k, user_json(i).c_str()), "doc");
    check(!kelu_put_new(db, "users", k, nullptr), "put");
    kul_destroy(&k);
  }
}

sqlite3 *open_sqlite(const std::string &name) {
  std::string path = bench_dir() + "/" + name;
  std::filesystem::remove(path);
  sqlite3 *s = nullptr;
  check(sqlite3_open(path.c_str(), &s) == SQLITE_OK, "sqlite open");
  check(sqlite3_exec(s,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE docs(id INTEGER PRIMARY KEY, doc TEXT);"
                     "CREATE UNIQUE INDEX docs_name ON docs(doc->>'name');",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite schema");
  return s;
}

void fill_sqlite(sqlite3 *s) {
  sqlite3_stmt *st = nullptr;
  check(sqlite3_prepare_v2(s, "INSERT INTO docs(doc) VALUES (?)", -1, &st, nullptr) == SQLITE_OK, "prep");
  for (int i = 0; i < kDocs; i++) {
    std::string j = user_json(i);
    sqlite3_bind_text(st, 1, j.c_str(), (int)j.size(), SQLITE_TRANSIENT);
    check(sqlite3_step(st) == SQLITE_DONE, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

KELU *shared_kelu() {
  static KELU *db = [] {
    KELU *d = open_kelu("shared.kelu");
    fill_kelu(d);
    return d;
  }();
  return db;
}

sqlite3 *shared_sqlite() {
  static sqlite3 *s = [] {
    sqlite3 *d = open_sqlite("shared.sqlite");
    fill_sqlite(d);
    return d;
  }();
  return s;
}

int64_t sqlite_count(sqlite3 *s, const char *sql) {
  sqlite3_stmt *st = nullptr;
  check(sqlite3_prepare_v2(s, sql, -1, &st, nullptr) == SQLITE_OK, sql);
  int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) n++;
  sqlite3_finalize(st);
  return n;
}

// Each insert is its own durable-at-savepoint operation on both sides (autocommit).
void BM_insert_ours(benchmark::State &state) {
  for (auto _ : state) {
    KELU *db = open_kelu("insert.kelu");
    fill_kelu(db);
    check(!kelu_close(&db), "close");
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
void BM_insert_sqlite(benchmark::State &state) {
  for (auto _ : state) {
    sqlite3 *s = open_sqlite("insert.sqlite");
    fill_sqlite(s);
    sqlite3_close(s);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_lookup_ours(benchmark::State &state) {
  KELU *db = shared_kelu();
  QUL *q = nullptr;
  check(!qul_create(&q, "users", "/[name = :n]"), "query");
  int i = 0;
  for (auto _ : state) {
    std::string name = "user" + std::to_string((i++ * 7919) % kDocs);
    check(!qul_set_str(q, "n", 0, name.c_str()), "bind");
    int64_t n = 0;
    check(!kelu_count(db, q, &n, 0) && n == 1, "lookup");
  }
  qul_destroy(&q);
}
void BM_lookup_sqlite(benchmark::State &state) {
  sqlite3 *s = shared_sqlite();
  sqlite3_stmt *st = nullptr;
  check(sqlite3_prepare_v2(s, "SELECT doc FROM docs WHERE doc->>'name' = ?", -1, &st, nullptr) == SQLITE_OK, "prep");
  int i = 0;
  for (auto _ : state) {
    std::string name = "user" + std::to_string((i++ * 7919) % kDocs);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) n++;
    check(n == 1, "lookup");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void BM_range_orderby_ours(benchmark::State &state) {
  KELU *db = shared_kelu();
  for (auto _ : state) {
    int64_t n = 0;
    check(!kelu_count_text(db, "users", "/[age >= 30] | /name | desc /age limit 10", &n, 0) && n == 10, "range");
  }
}
void BM_range_orderby_sqlite(benchmark::State &state) {
  sqlite3 *s = shared_sqlite();
  for (auto _ : state)
    check(sqlite_count(s, "SELECT doc->>'name' FROM docs WHERE doc->>'age' >= 30 ORDER BY doc->>'age' DESC LIMIT 10") ==
              10,
          "range");
}

void BM_scan_filter_ours(benchmark::State &state) {
  KELU *db = shared_kelu();
  for (auto _ : state) {
    int64_t n = 0;
    check(!kelu_count_text(db, "users", "/[age = 42]", &n, 0) && n > 0, "scan");
  }
}
void BM_scan_filter_sqlite(benchmark::State &state) {
  sqlite3 *s = shared_sqlite();
  for (auto _ : state) check(sqlite_count(s, "SELECT id FROM docs WHERE doc->>'age' = 42") > 0, "scan");
}

void BM_apply_10k_ours(benchmark::State &state) {
  KELU *db = shared_kelu();
  int v = 0;
  for (auto _ : state) {
    std::string text = "/[grp = 3] | apply {\"seen\":" + std::to_string(v++) + "}";
    int64_t n = 0;
    check(!kelu_count_text(db, "users", text.c_str(), &n, 0) && n == kDocs / 10, "apply");
  }
}
void BM_apply_10k_sqlite(benchmark::State &state) {
  sqlite3 *s = shared_sqlite();
  int v = 0;
  for (auto _ : state) {
    std::string sql = "UPDATE docs SET doc = json_set(doc, '$.seen', " + std::to_string(v++) +
                      ") WHERE doc->>'grp' = 3";
    check(sqlite3_exec(s, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(s) == kDocs / 10,
          "apply");
  }
}

}  // namespace

BENCHMARK(BM_insert_ours)->Name("insert_100k:ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_sqlite)->Name("insert_100k:sqlite")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lookup_ours)->Name("point_lookup:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_sqlite)->Name("point_lookup:sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_range_orderby_ours)->Name("range_orderby_limit:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_range_orderby_sqlite)->Name("range_orderby_limit:sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_filter_ours)->Name("scan_filter:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_filter_sqlite)->Name("scan_filter:sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_10k_ours)->Name("apply_10k:ours")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_10k_sqlite)->Name("apply_10k:sqlite")->Iterations(3)->Unit(benchmark::kMillisecond);

VELMO_BENCH_MAIN()
