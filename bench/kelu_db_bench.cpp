// The document database against SQLite (JSON stored as text, an expression index on
// doc->>'name'): insert 100k user-like documents, point lookup by the indexed field, a range
// with order-by and limit, a full scan with a filter, and an apply of one field on 10k
// matches; then, with an integer index on /age on our side and an expression index on
// doc->>'age' on SQLite's, a range with order-by and limit and a range read through the
// index. Both run with a write-ahead log; files live in a fresh directory under /tmp.
// Before timing, each query's results are checked equal on both sides.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "kelu.h"
#include "qul.h"

namespace {

// The row counts asserted below rest on this value. Ages are i % 90 and 100000 = 90 * 1111 + 10,
// so ages 0 to 9 occur 1112 times and ages 10 to 89 occur 1111 times. Each grp value occurs
// exactly 10000 times.
constexpr int kDocs = 100000;

// The directory is made on the first call and kept in a static, so later calls get the same path.
// mkdtemp overwrites the six X's in place, which is why the template is a writable array and not a
// string literal.
std::string bench_dir() {
  static std::string d = [] {
    char t[] = "/tmp/kelubench-XXXXXX";
    if (!mkdtemp(t)) abort();
    return std::string(t);
  }();
  return d;
}

// The document depends on i alone, so both databases are loaded with identical text. For i = 12345
// the name is user12345, the age 15 and the grp 5. Names never repeat, as the unique indexes on
// both sides require.
std::string user_json(int i) {
  return "{\"name\":\"user" + std::to_string(i) + "\",\"email\":\"u" + std::to_string(i) +
         "@example.org\",\"age\":" + std::to_string(i % 90) + ",\"grp\":" + std::to_string(i % 10) +
         ",\"roles\":[\"member\",\"guest\"],\"active\":true}";
}

// An ordinary function rather than assert, so its argument is evaluated in every build. Callers
// rely on that: they put the database calls themselves inside it, in the timed loops too.
void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "benchmark setup failed: %s\n", what);
    abort();
  }
}

// Deletes the database file and its log first, so an insert run that reuses a name starts from an
// empty store. The indexes are created before any document is put, so the load pays for keeping
// them up to date.
KELU *open_kelu(const std::string &name, bool age_index = false) {
  std::string path = bench_dir() + "/" + name;
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  KELU_OPTS o{};
  o.kv.path = strdup(path.c_str());
  o.kv.wal.checkpoint_sec = 100000;
  o.kv.wal.savepoint_sec = 50000;
  KELU *db = nullptr;
  check(!kelu_open(&o, &db), "kelu_open");
  // Unique on name, matching the unique expression index docs_name that the SQLite side carries.
  check(!kelu_ensure_index(db, "users", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE), "index");
  if (age_index) check(!kelu_ensure_index(db, "users", "/age", KELU_IDX_I64), "age index");
  return db;
}

// Puts the documents one at a time with no transaction around the loop. Parsing the JSON text is
// part of the cost of each insert here. The parsed document stays the caller's after the put and
// is destroyed on each pass.
void fill_kelu(KELU *db) {
  for (int i = 0; i < kDocs; i++) {
    KUL *k = nullptr;
    check(!kul_from_json(&k, user_json(i).c_str()), "doc");
    check(!kelu_put_new(db, "users", k, nullptr), "put");
    kul_destroy(&k);
  }
}

sqlite3 *open_sqlite(const std::string &name, bool age_index = false) {
  std::string path = bench_dir() + "/" + name;
  // Only the main file is removed. SQLite deletes the -wal file itself when the last connection
  // closes, so a run that reuses the name relies on the previous one having closed its connection.
  std::filesystem::remove(path);
  sqlite3 *s = nullptr;
  check(sqlite3_open(path.c_str(), &s) == SQLITE_OK, "sqlite open");
  // SQLite uses an expression index only for queries that spell the same expression, so the
  // queries must keep writing doc->>'name' exactly as it stands here.
  check(sqlite3_exec(s,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=50000;"
                     "CREATE TABLE docs(id INTEGER PRIMARY KEY, doc TEXT);"
                     "CREATE UNIQUE INDEX docs_name ON docs(doc->>'name');",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite schema");
  // Not unique, because more than a thousand documents share each age.
  if (age_index)
    check(sqlite3_exec(s, "CREATE INDEX docs_age ON docs(doc->>'age');", nullptr, nullptr, nullptr) == SQLITE_OK,
          "sqlite age index");
  return s;
}

// With no BEGIN around the loop, each step commits by itself. Ids rise in insertion order, so
// document i gets id i + 1 and a descending id means newest first.
void fill_sqlite(sqlite3 *s) {
  sqlite3_stmt *st = nullptr;
  check(sqlite3_prepare_v2(s, "INSERT INTO docs(doc) VALUES (?)", -1, &st, nullptr) == SQLITE_OK, "prep");
  for (int i = 0; i < kDocs; i++) {
    std::string j = user_json(i);
    // SQLITE_TRANSIENT makes SQLite take its own copy, since j is destroyed at the end of each
    // pass while the binding lasts until the next one.
    sqlite3_bind_text(st, 1, j.c_str(), (int)j.size(), SQLITE_TRANSIENT);
    check(sqlite3_step(st) == SQLITE_DONE, "insert");
    // The statement must be reset before it is bound again for the next document.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// Built on the first call and reused by later ones. The library may call a benchmark function
// several times, and the static keeps the load from being repeated. Callers fetch it before their
// timed loop, so the load is not measured. The apply case writes to this database, but only to the
// member "seen", which no other query reads.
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

// A separate database, so that the range and scan cases on the shared one still run without an
// index on age.
KELU *indexed_kelu() {
  static KELU *db = [] {
    KELU *d = open_kelu("indexed.kelu", true);
    fill_kelu(d);
    return d;
  }();
  return db;
}

sqlite3 *indexed_sqlite() {
  static sqlite3 *s = [] {
    sqlite3 *d = open_sqlite("indexed.sqlite", true);
    fill_sqlite(d);
    return d;
  }();
  return s;
}

// The first column of every row, as text.
std::vector<std::string> sqlite_rows(sqlite3 *s, const char *sql) {
  sqlite3_stmt *st = nullptr;
  // The SQL text doubles as the failure message. The column pointer read below is valid only until
  // the next step or finalize, so each value is copied into a string.
  check(sqlite3_prepare_v2(s, sql, -1, &st, nullptr) == SQLITE_OK, sql);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back((const char *)sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// One member of every result, as text.
std::vector<std::string> kelu_rows(KELU *db, const char *text, const char *member) {
  KELU_LIST *l = nullptr;
  check(!kelu_list_text(db, "users", text, 0, &l), text);
  std::vector<std::string> out;
  for (KELU_DOC *d = l->first; d; d = d->next) {
    // A result may carry a ready tree or only its raw form. In the second case the tree is built
    // in a pool of its own.
    KUL_NODE *tree = d->node;
    zvpool *pool = nullptr;
    if (!tree) {
      pool = zvpool_create(0);
      check(!kul_to_node(d->raw, &tree, true, pool), "tree");
    }
    // A query that projects one member, such as "| /name", can yield the bare value instead of an
    // object, and the value is then taken as it is.
    KUL_NODE *m = tree->type == KUL_TYPE_OBJECT ? kul_node_member(tree, member) : tree;
    check(m != nullptr, "member");
    // Strings are copied by their stored length, and anything else is read as an integer, so this
    // suits only string and integer members. Age 42 becomes "42", the same text SQLite returns.
    out.push_back(m->type == KUL_TYPE_STR ? std::string(m->value.str, (size_t)m->vsize) : std::to_string(m->value.i64));
    // Only now may the pool go: m points into the tree, which may live there.
    zvpool_destroy(pool);
  }
  kelu_list_destroy(&l);
  return out;
}

// The comparison includes row order, so callers must ask for the same order or sort both sides.
// Two empty results also fail, since a query that matches nothing would otherwise pass as
// agreement.
void check_same(const std::vector<std::string> &ours, const std::vector<std::string> &theirs, const char *what) {
  if (ours != theirs || ours.empty()) {
    fprintf(stderr, "results differ: %s (%zu against %zu rows)\n", what, ours.size(), theirs.size());
    abort();
  }
}

// Steps through the rows instead of asking for COUNT(*), so SQLite has to produce each one. The
// statement is prepared on every call, so parsing and planning are timed, just as the other side
// is handed its query as text each time.
int64_t sqlite_count(sqlite3 *s, const char *sql) {
  sqlite3_stmt *st = nullptr;
  check(sqlite3_prepare_v2(s, sql, -1, &st, nullptr) == SQLITE_OK, sql);
  int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) n++;
  sqlite3_finalize(st);
  return n;
}

// Each insert is its own operation on both sides (autocommit), written through to the file
// (it survives a process kill) but not synced. SQLite syncs at each checkpoint of its log:
// checkpoints every 50000 pages give it about as many syncs over the load as our store makes
// (16 to 18 with open and close; at the default of 1000 pages it made about 690).
void BM_insert_ours(benchmark::State &state) {
  // Opening, creating the index, loading and closing are all inside the timed loop.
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
    // Closing the last connection checkpoints the log into the database file, so that work counts
    // towards the time.
    sqlite3_close(s);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_lookup_ours(benchmark::State &state) {
  KELU *db = shared_kelu();
  QUL *q = nullptr;
  // The query is built once and only rebound in the loop, matching the prepared statement on the
  // SQLite side.
  check(!qul_create(&q, "users", "/[name = :n]"), "query");
  int i = 0;
  for (auto _ : state) {
    // The stride scatters the keys: the first lookups are user0, user7919 and user15838, so
    // neighbouring documents are not read one after another.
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
    // The loop above runs the statement to its end, and exactly one row must come back because
    // names are unique.
    check(n == 1, "lookup");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void BM_range_orderby_ours(benchmark::State &state) {
  KELU *db = shared_kelu();
  // SQLite's sorter leaves the order of equal ages open: the ages are compared.
  static bool same = (check_same(kelu_rows(db, "/[age >= 30] | desc /age limit 10", "age"),
                                 sqlite_rows(shared_sqlite(), "SELECT doc->>'age' FROM docs WHERE doc->>'age' >= 30 "
                                                               "ORDER BY doc->>'age' DESC LIMIT 10"),
                                 "range_orderby_limit"),
                      true);
  (void)same;
  // Age has no index here, so the 60 * 1111 = 66660 documents aged 30 or more compete for ten
  // places, and the ten ages compared above are all 89. The timed query returns names instead,
  // whose choice among equal ages may differ between the sides.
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
  // Done once per process, however often the function is called; the comma operator turns the void
  // call into a value for the static. SQLite is asked for descending ids because the rows are
  // compared in the order our side returns them, newest first. The timed SQLite query leaves that
  // order out.
  static bool same = (check_same(kelu_rows(db, "/[age = 42]", "name"),
                                 sqlite_rows(shared_sqlite(), "SELECT doc->>'name' FROM docs WHERE doc->>'age' = 42 "
                                                               "ORDER BY id DESC"),
                                 "scan_filter"),
                      true);
  (void)same;
  for (auto _ : state) {
    int64_t n = 0;
    check(!kelu_count_text(db, "users", "/[age = 42]", &n, 0) && n > 0, "scan");
  }
}
void BM_scan_filter_sqlite(benchmark::State &state) {
  sqlite3 *s = shared_sqlite();
  for (auto _ : state) check(sqlite_count(s, "SELECT id FROM docs WHERE doc->>'age' = 42") > 0, "scan");
}

// Through the age index on both sides: the ten oldest at or above 30 (equal ages highest id
// first on both sides: an index walked backwards), and the documents of five ages.
const char *kRangeIdxOurs = "/[age >= 30] | /name | desc /age limit 10";
// Used both for the equality check and for the timing, so a change to one text of the pair needs
// the same change in the other.
const char *kRangeIdxSqlite =
    "SELECT doc->>'name' FROM docs WHERE doc->>'age' >= 30 ORDER BY doc->>'age' DESC LIMIT 10";
// Both bounds are inclusive, as in SQL's BETWEEN.
const char *kBetweenOurs = "/[age >= 80 and age <= 84]";
const char *kBetweenSqlite = "SELECT doc FROM docs WHERE doc->>'age' BETWEEN 80 AND 84";

void BM_range_orderby_idx_ours(benchmark::State &state) {
  KELU *db = indexed_kelu();
  // Names are compared in order, so the two sides must also agree on ties. The highest i with age
  // 89 is 99989, so the rows run user99989, user99899 and so on in steps of 90 down to user99179.
  static bool same = (check_same(kelu_rows(db, kRangeIdxOurs, "name"), sqlite_rows(indexed_sqlite(), kRangeIdxSqlite),
                                 "range_orderby_limit_indexed"),
                      true);
  (void)same;
  for (auto _ : state) {
    int64_t n = 0;
    check(!kelu_count_text(db, "users", kRangeIdxOurs, &n, 0) && n == 10, "range");
  }
}
void BM_range_orderby_idx_sqlite(benchmark::State &state) {
  sqlite3 *s = indexed_sqlite();
  for (auto _ : state) check(sqlite_count(s, kRangeIdxSqlite) == 10, "range");
}

// Both sides read every document in range (SQLite selects the document column).
void BM_range_idx_ours(benchmark::State &state) {
  KELU *db = indexed_kelu();
  static bool same = [&] {
    std::vector<std::string> ours = kelu_rows(db, kBetweenOurs, "name"),
                             theirs = sqlite_rows(indexed_sqlite(), "SELECT doc->>'name' FROM docs WHERE "
                                                                    "doc->>'age' BETWEEN 80 AND 84");
    // Neither query asks for an order, so both lists are sorted before they are compared.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    check_same(ours, theirs, "range_indexed");
    return true;
  }();
  (void)same;
  for (auto _ : state) {
    int64_t n = 0;
    // The division comes first: 100000 / 90 = 1111, times five ages is 5555. This is exact because
    // the ten left-over documents have ages 0 to 9, outside the range.
    check(!kelu_count_text(db, "users", kBetweenOurs, &n, 0) && n == kDocs / 90 * 5, "range");
  }
}
void BM_range_idx_sqlite(benchmark::State &state) {
  sqlite3 *s = indexed_sqlite();
  for (auto _ : state) check(sqlite_count(s, kBetweenSqlite) == kDocs / 90 * 5, "range");
}

void BM_apply_10k_ours(benchmark::State &state) {
  KELU *db = shared_kelu();
  int v = 0;
  for (auto _ : state) {
    // The value changes with every pass, so each apply has something new to write. The first one
    // adds the member and later ones replace it.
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
    // sqlite3_changes reports the rows of the UPDATE just run, which must be the 10000 documents
    // of one group.
    check(sqlite3_exec(s, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(s) == kDocs / 10,
          "apply");
  }
}

// The initializer runs before main, so the note appears above the results; the comma operator
// leaves 0 for the constant. The number of runs in the text must agree with the repetitions given
// to the main macro at the end.
const int noted = (std::printf("Fairness: both sides autocommit every insert, written through without a sync per row "
                                "(SQLite: WAL, synchronous=NORMAL, checkpoints every 50000 pages, about our number "
                                "of syncs); both answer from an index where the query has one on both sides; "
                                "results checked equal before timing; ratios are medians of 3 interleaved runs.\n"
                                "Goal: apply_10k against sqlite at least 1.0.\n"),
                    0);

}  // namespace

// One iteration is already a full load of 100000 documents, so the count is fixed. The library
// adds a fixed count to the reported name, and the ratio table pairs cases by that name, so both
// sides need the same count.
BENCHMARK(BM_insert_ours)->Name("insert_100k:ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_sqlite)->Name("insert_100k:sqlite")->Iterations(1)->Unit(benchmark::kMillisecond);
// The ratio is taken from times in each case's own unit, so both sides of a pair must use the same
// one; milliseconds against microseconds would be off by a factor of 1000.
BENCHMARK(BM_lookup_ours)->Name("point_lookup:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_sqlite)->Name("point_lookup:sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_range_orderby_ours)->Name("range_orderby_limit:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_range_orderby_sqlite)->Name("range_orderby_limit:sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_filter_ours)->Name("scan_filter:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_filter_sqlite)->Name("scan_filter:sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_range_orderby_idx_ours)->Name("range_orderby_limit_indexed:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_range_orderby_idx_sqlite)->Name("range_orderby_limit_indexed:sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_range_idx_ours)->Name("range_indexed:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_range_idx_sqlite)->Name("range_indexed:sqlite")->Unit(benchmark::kMillisecond);
// A fixed count gives both sides the same number of updates per repetition: 3 * 10000 documents.
BENCHMARK(BM_apply_10k_ours)->Name("apply_10k:ours")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_10k_sqlite)->Name("apply_10k:sqlite")->Iterations(3)->Unit(benchmark::kMillisecond);

const int apply_goal = velmo_bench::ratio_goal("apply_10k", "sqlite", 1.0);

// With three repetitions the median drops the fastest and the slowest run. The shared databases
// live on from one repetition to the next, while the insert cases start anew each time.
VELMO_BENCH_MAIN_REPEATED(3)
