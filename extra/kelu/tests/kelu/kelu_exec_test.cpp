// Query execution over a real store: scan order, skip and limit, the visitor's steps, order-by
// through the sorter (also when it spills to a file), delete, apply and upsert queries,
// primary-key queries, projection joins, explain lines, repeated runs and the first-result
// helper.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelu.h"
#include "kelu_int.h"
#include "qul.h"
#include "zvp.h"

namespace {

// Prints with flags 0, the compact form the expected strings use. The text is copied into s before
// zvxstr_destroy, because zvxstr_data points into x.
std::string json_of(const KUL *k) {
  zvxstr *x = zvxstr_create();
  EXPECT_EQ(kul_as_json(k, kul_xstr_printer, x, 0), 0u);
  std::string s = zvxstr_data(x);
  zvxstr_destroy(x);
  return s;
}

// The same for a tree node. Results carry such a node when the query projects, and their raw
// document otherwise.
std::string json_of(const KUL_NODE *n) {
  zvxstr *x = zvxstr_create();
  EXPECT_EQ(kul_node_as_json(n, kul_xstr_printer, x, 0), 0u);
  std::string s = zvxstr_data(x);
  zvxstr_destroy(x);
  return s;
}

// Gives each test its own directory and empty store, so ids in a collection start at 1. The
// expected strings rely on that numbering.
class KeluExec : public ::testing::Test {
 protected:
  std::string dir, path;
  KELU *db = nullptr;
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelu-exec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/q.db";
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    // Small enough that the 3000 padded documents of the spill test (about 1.8 MB of padding
    // alone) do not fit.
    o.sort_buffer_sz = 1;  // the minimum, 1 MiB
    ASSERT_EQ(kelu_open(&o, &db), 0u);
  }
  void TearDown() override {
    // The store is closed first, so none of its files are in use when the directory goes.
    EXPECT_EQ(kelu_close(&db), 0u);
    (void)zvp_removedir(dir.c_str());
  }
  // An id of 0 lets the store number the document; any other id is written as given, which the
  // join test needs to know whom to refer to. A failed ASSERT leaves only this helper, not the
  // calling test.
  void put(const char *coll, const char *json, int64_t id = 0) {
    KUL *k = nullptr;
    ASSERT_EQ(kul_from_json(&k, json), 0u) << json;
    if (id)
      ASSERT_EQ(kelu_put(db, coll, k, id), 0u);
    else
      ASSERT_EQ(kelu_put_new(db, coll, k, nullptr), 0u);
    kul_destroy(&k);
  }
  // "id:json" of each result (the projected tree when there is one), joined by blanks.
  std::string run(const char *coll, const char *text, zvxstr *log = nullptr, int64_t limit = 0) {
    // A failing query comes back as "<code>", so the caller's string comparison fails with the
    // code in its message.
    KELU_LIST *l = nullptr;
    zvrc rc = kelu_list_text_log(db, coll, text, limit, log, &l);
    if (rc) return "<" + std::to_string(rc) + ">";
    std::string s;
    for (KELU_DOC *d = l->first; d; d = d->next)
      s += std::to_string(d->id) + ":" + (d->node ? json_of(d->node) : json_of(d->raw)) + " ";
    // The documents hang off the list, so it is destroyed only once s holds their text.
    kelu_list_destroy(&l);
    return s;
  }
  // Like run, but with ids only, for tests where just the choice and order of documents matter.
  std::string ids(const char *coll, const char *text) {
    KELU_LIST *l = nullptr;
    zvrc rc = kelu_list_text(db, coll, text, 0, &l);
    if (rc) return "<" + std::to_string(rc) + ">";
    std::string s;
    for (KELU_DOC *d = l->first; d; d = d->next) s += std::to_string(d->id) + " ";
    kelu_list_destroy(&l);
    return s;
  }
};

TEST_F(KeluExec, ScanOrderSkipLimitAndExplain) {
  // Ids 1 to 5 get n = 10 to 50. A plain scan goes from the newest id down, so every expected
  // order below starts from 5.
  for (int i = 1; i <= 5; i++) put("c", ("{\"n\":" + std::to_string(i * 10) + "}").c_str());
  EXPECT_EQ(ids("c", "/n"), "5 4 3 2 1 ");
  EXPECT_EQ(ids("c", "/n | inverse"), "1 2 3 4 5 ");
  EXPECT_EQ(ids("c", "/[n >= 20] | limit 1"), "5 ");
  // The matches come as 5 4 3 2; skipping two leaves 3 2, and the limit keeps 3. Skip counts
  // matches, not scanned documents.
  EXPECT_EQ(ids("c", "/[n >= 20] | skip 2 limit 1"), "3 ");
  // Sorting comes before skip and limit: ascending gives 2 3 4 5, and the one after the first two
  // is 4.
  EXPECT_EQ(ids("c", "/[n >= 20] | asc /n skip 2 limit 1"), "4 ");
  EXPECT_EQ(ids("c", "/* | desc /n limit 2"), "5 4 ");
  // A collection that does not exist reads as empty and is not an error; the count below treats it
  // the same way.
  EXPECT_EQ(ids("missing", "/*"), "");
  zvxstr *log = zvxstr_create();
  EXPECT_EQ(run("c", "/[n = 10]", log), "1:{\"n\":10} ");
  EXPECT_STREQ(zvxstr_data(log), "[INDEX] NO [COLLECTOR] PLAIN\n");
  // Emptied so that the next exact comparison sees the lines of one query only.
  zvxstr_clear(log);
  (void)run("c", "/* | asc /n", log);
  EXPECT_STREQ(zvxstr_data(log), "[INDEX] NO [COLLECTOR] SORTER\n");
  zvxstr_destroy(log);
  int64_t n = 0;
  // 30, 40 and 50 are above 25.
  EXPECT_EQ(kelu_count_text(db, "c", "/[n > 25]", &n, 0), 0u);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(kelu_count_text(db, "missing", "/*", &n, 0), 0u);
  EXPECT_EQ(n, 0);
  // The last argument caps the count: five documents match, two are counted.
  EXPECT_EQ(kelu_count_text(db, "c", "/* | count", &n, 2), 0u);
  EXPECT_EQ(n, 2);
}

// A script for step_visitor: the step to answer at each call, the number of calls so far, and the
// ids in the order they were shown.
struct steps {
  std::vector<int64_t> answers;
  size_t calls = 0;
  std::string seen;
};

// Answers from the script by call number, not by document, so a document shown again gets the next
// answer. Once the script runs out it answers 1, which moves to the next result until the scan
// ends.
zvrc step_visitor(KELU_EXEC *ctx, KELU_DOC *doc, int64_t *step) {
  steps *s = (steps *)ctx->opaque;
  s->seen += std::to_string(doc->id) + " ";
  *step = s->calls < s->answers.size() ? s->answers[s->calls] : 1;
  s->calls++;
  return 0;
}

TEST_F(KeluExec, VisitorSteps) {
  // All six match, so with no script the visits would be 6 5 4 3 2 1.
  for (int i = 1; i <= 6; i++) put("c", "{\"a\":1}");
  QUL *q = nullptr;
  ASSERT_EQ(qul_create(&q, "c", "/a"), 0u);
  // In these rows a positive answer moves that many results ahead: 3 from 6 passes over 5 and 4
  // and lands on 3. Zero ends the query after the current result, and -1 shows the same result
  // again.
  struct {
    std::vector<int64_t> answers;
    const char *seen;
    // The count is not simply the number of visits. The first row has eight visits but counts 6,
    // as repeats through -1 are left out; the last row counts all 9, as going back with -2 counts
    // those results again.
    int64_t cnt;
  } cases[] = {
      {{-1, -1, 1}, "6 6 6 5 4 3 2 1 ", 6},
      {{0}, "6 ", 1},
      {{3}, "6 3 2 1 ", 4},
      {{1, 1, -2}, "6 5 4 6 5 4 3 2 1 ", 9},  // back two results from 4 is 6
  };
  for (auto &c : cases) {
    // The script and the context are fresh for each case, while the query is shared by all of
    // them, so a run must leave it fit for the next.
    steps s;
    s.answers = c.answers;
    KELU_EXEC ctx{};
    ctx.db = db;
    ctx.q = q;
    ctx.visitor = step_visitor;
    ctx.opaque = &s;
    EXPECT_EQ(kelu_exec(&ctx), 0u);
    EXPECT_EQ(s.seen, c.seen);
    EXPECT_EQ(ctx.cnt, c.cnt);
  }
  qul_destroy(&q);
}

TEST_F(KeluExec, OrderByThroughTheSorterAlsoWhenItSpills) {
  std::string pad(600, 'x');
  std::vector<int> order;
  for (int i = 0; i < 3000; i++) {
    // 3001 is prime and does not divide 7919, so the 3000 products leave 3000 different
    // remainders. The values are thus distinct and cover -1500 to 1500 except -416, which only i =
    // 3000 would give.
    int v = (i * 7919) % 3001 - 1500;  // negative values too
    // The padding makes the documents outgrow the sort buffer; the values alone would fit.
    put("big", ("{\"v\":" + std::to_string(v) + ",\"pad\":\"" + pad + "\"}").c_str());
  }
  KELU_LIST *l = nullptr;
  ASSERT_EQ(kelu_list_text(db, "big", "/* | /v | asc /v", 0, &l), 0u);
  int prev = -100000, n = 0;
  for (KELU_DOC *d = l->first; d; d = d->next, n++) {
    // The projection leaves v as the only member, so the first child of the tree is the value
    // sorted by.
    int v = (int)d->node->child->value.i64;
    EXPECT_LE(prev, v);
    prev = v;
  }
  EXPECT_EQ(n, 3000);
  kelu_list_destroy(&l);
  // Descending, 1500 to 1491 are skipped and 1490 to 1486 remain. None of these is the missing
  // value, so the wanted text can be built by counting down.
  ASSERT_EQ(kelu_list_text(db, "big", "/* | /v | desc /v skip 10 limit 5", 0, &l), 0u);
  std::string got;
  for (KELU_DOC *d = l->first; d; d = d->next) got += json_of(d->node);
  kelu_list_destroy(&l);
  std::string want;
  for (int v = 1500 - 10; v > 1500 - 15; v--) want += "{\"v\":" + std::to_string(v) + "}";
  EXPECT_EQ(got, want);
  // Nothing is left in the data directory but the store and its log.
  DIR *d = opendir(dir.c_str());
  // Counted after both sorted lists are done with, so a spill file that outlived its query would
  // show here.
  int files = 0;
  for (dirent *e; (e = readdir(d));)
    if (e->d_name[0] != '.') {
      files++;
      // rfind from position 0 finds the text only at the very start, so this says that no name
      // begins with "ku-".
      EXPECT_NE(std::string(e->d_name).rfind("ku-", 0), 0u) << e->d_name;
    }
  closedir(d);
  // At most two, since the log need not exist beside the store at this point.
  EXPECT_LE(files, 2);
}

// With skip and limit the sorter keeps only the best matches; the results must still be that
// slice of the whole order, equal values in scan order (many ties, mixed types, missing values).
TEST_F(KeluExec, OrderByWithLimitIsASliceOfTheWholeOrder) {
  for (int i = 0; i < 700; i++) {
    // The first test that holds decides: i = 100 has no v, i = 31 has the text "3", i = 34 has
    // 2.5, and i = 10 has the integer 3. Ties are therefore plentiful within the integers, and
    // also among the texts, the decimals and the documents without v.
    std::string v = i % 50 == 0 ? "" : i % 31 == 0 ? ",\"v\":\"3\"" : i % 17 == 0 ? ",\"v\":2.5" : ",\"v\":" + std::to_string(i % 7);
    put("t", ("{\"i\":" + std::to_string(i) + v + "}").c_str());
  }
  // ids puts a blank after each id, so "5 4 " gives 5 and 4 and no empty tail: after the second
  // blank p equals the size and the loop stops.
  auto split = [](const std::string &s) {
    std::vector<std::string> out;
    for (size_t p = 0, q; p < s.size(); p = q + 1) out.push_back(s.substr(p, (q = s.find(' ', p)) - p));
    return out;
  };
  // With /v alone, ties must stay in scan order; with /i added no ties are left, since every i is
  // different.
  for (const char *order : {"asc /v", "desc /v", "desc /v asc /i", "asc /v desc /i"}) {
    std::vector<std::string> whole = split(ids("t", (std::string("/* | ") + order).c_str()));
    // Has to hold before the slices below, whose iterators are built on 700 elements.
    ASSERT_EQ(whole.size(), 700u);
    // The slices begin at the front, in the middle and near the end. {690, 20} reaches past the
    // last document and must give the ten that are left. Naming std::pair once is enough to type
    // the other entries.
    for (auto [skip, limit] : {std::pair{0, 1}, {0, 5}, {3, 10}, {95, 20}, {0, 150}, {690, 20}, {100, 1}}) {
      std::string q = std::string("/* | ") + order + " skip " + std::to_string(skip) + " limit " + std::to_string(limit);
      // Both ends are cut at 700, so a slice that runs over stays within the vector.
      std::vector<std::string> want(whole.begin() + std::min<size_t>(skip, 700),
                                    whole.begin() + std::min<size_t>(skip + limit, 700));
      EXPECT_EQ(split(ids("t", q.c_str())), want) << q;
    }
  }
}

TEST_F(KeluExec, DeleteApplyAndUpsert) {
  put("u", "{\"name\":\"a\",\"n\":1}");
  put("u", "{\"name\":\"b\",\"n\":2}");
  put("u", "{\"name\":\"c\",\"n\":3}");
  // Deleted documents are still handed out, projected, by the query that deletes them.
  EXPECT_EQ(run("u", "/[n >= 2] | del | /name"), "3:{\"name\":\"c\"} 2:{\"name\":\"b\"} ");
  EXPECT_EQ(ids("u", "/*"), "1 ");
  // An object patch replaces the members it names and keeps the others, so the name survives.
  EXPECT_EQ(kelu_update_text(db, "u", "/[name = a] | apply {\"n\":5}"), 0u);
  EXPECT_EQ(run("u", "/*"), "1:{\"name\":\"a\",\"n\":5} ");
  // With no match, upsert stores its document as a new one and returns it. It gets id 4: ids freed
  // by the delete are not used again.
  EXPECT_EQ(run("u", "/[name = z] | upsert {\"name\":\"z\"}"), "4:{\"name\":\"z\"} ");
  // With a match, upsert patches the document found, and the id stays 4.
  EXPECT_EQ(run("u", "/[name = z] | upsert {\"seen\":true}"), "4:{\"name\":\"z\",\"seen\":true} ");
  EXPECT_EQ(ids("u", "/*"), "4 1 ");
  QUL *q = nullptr;
  ASSERT_EQ(qul_create(&q, "u", "/[name = :n] | upsert :doc"), 0u);
  ASSERT_EQ(qul_set_str(q, "n", 0, "y"), 0u);
  // Binding an integer succeeds, as it is a fine value for other placeholders; only the run finds
  // that upsert cannot use it as a document.
  ASSERT_EQ(qul_set_i64(q, "doc", 0, 1), 0u);
  EXPECT_EQ(kelu_update(db, q), QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE);
  qul_destroy(&q);
  // Built over the documents already there, named a and z, so the next update meets an existing
  // key.
  ASSERT_EQ(kelu_ensure_index(db, "u", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE), 0u);
  EXPECT_EQ(kelu_update_text(db, "u", "/[name = a] | apply {\"name\":\"z\"}"), KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED);
  // Read by primary key, not through the name index: the refused update must have left the
  // document as it was.
  EXPECT_EQ(run("u", "/=1"), "1:{\"name\":\"a\",\"n\":5} ");
  // A unique value written again unchanged is the document's own.
  EXPECT_EQ(kelu_update_text(db, "u", "/[name = a] | apply {\"name\":\"a\",\"n\":6}"), 0u);
  EXPECT_EQ(run("u", "/[name = a]"), "1:{\"name\":\"a\",\"n\":6} ");
  // The earlier b was deleted before the index was built, so the name is free.
  EXPECT_EQ(kelu_update_text(db, "u", "/[name = a] | apply {\"name\":\"b\"}"), 0u);
  EXPECT_EQ(run("u", "/[name = b]"), "1:{\"name\":\"b\",\"n\":6} ");
  // The key of the old name has to leave the index with the change, or this lookup would still
  // reach document 1.
  EXPECT_EQ(run("u", "/[name = a]"), "");
}

// Appends "id:json" of the result (its tree when there is one); a second call would show.
zvrc first_seen(void *opaque, const KELU_DOC *doc) {
  *(std::string *)opaque += std::to_string(doc->id) + ":" + (doc->node ? json_of(doc->node) : json_of(doc->raw)) + " ";
  return 0;
}

TEST_F(KeluExec, FindFirstVisitsTheFirstResultOnly) {
  for (int i = 1; i <= 3; i++) {
    put("c", ("{\"n\":" + std::to_string(i * 10) + ",\"k\":" + std::to_string(i) + "}").c_str());
  }
  // The first result is the first in the query's own order: the newest match in a plain scan, the
  // oldest with inverse, and the lowest value with an order-by.
  struct {
    const char *coll, *text, *want;
  } cases[] = {
      {"c", "/[n >= 20]", "3:{\"n\":30,\"k\":3} "},
      {"c", "/[n >= 20] | inverse", "2:{\"n\":20,\"k\":2} "},
      {"c", "/* | asc /n", "1:{\"n\":10,\"k\":1} "},
      {"c", "/[n >= 20] | /{k}", "3:{\"k\":3} "},
      {"c", "/[n = 99]", ""},
      {"missing", "/*", ""},
  };
  for (const auto &c : cases) {
    QUL *q = nullptr;
    ASSERT_EQ(qul_create(&q, c.coll, c.text), 0u) << c.text;
    std::string seen;
    // Finding nothing is a success in which the visitor is not called, so seen stays empty.
    EXPECT_EQ(kelu_find_first(db, q, first_seen, &seen), 0u) << c.text;
    EXPECT_EQ(seen, c.want) << c.text;
    qul_destroy(&q);
  }
  // A delete takes the one it visits; the visitor's code ends the query.
  QUL *q = nullptr;
  // Documents 3 and 2 both match, but the query ends after its first result, so only 3 is deleted.
  ASSERT_EQ(qul_create(&q, "c", "/[n >= 20] | del"), 0u);
  std::string seen;
  EXPECT_EQ(kelu_find_first(db, q, first_seen, &seen), 0u);
  EXPECT_EQ(seen, "3:{\"n\":30,\"k\":3} ");
  EXPECT_EQ(ids("c", "/*"), "2 1 ");
  qul_destroy(&q);
  ASSERT_EQ(qul_create(&q, "c", "/*"), 0u);
  // A code the visitor returns comes back unchanged as the result of the call, and without a
  // visitor the call is refused.
  auto refuse = [](void *, const KELU_DOC *) -> zvrc { return KELU_ERROR_PATCH_JSON_NOT_OBJECT; };
  EXPECT_EQ(kelu_find_first(db, q, refuse, nullptr), KELU_ERROR_PATCH_JSON_NOT_OBJECT);
  EXPECT_EQ(kelu_find_first(db, q, nullptr, nullptr), ZV_ERROR_INVALID_ARGS);
  qul_destroy(&q);
}

TEST_F(KeluExec, ApplyAndUpsertRefuseInvalidUtf8) {
  put("u", "{\"name\":\"a\",\"t\":\"x\"}");
  // The bad bytes sit in a value, in a member name, inside a nested array and in the path of a
  // patch operation, so a check of top-level values alone would not do. The last row holds
  // well-formed multi-byte text and must pass.
  struct {
    const char *query;
    zvrc rc;
  } cases[] = {
      {"/[name = a] | apply {\"t\":\"\xff\"}", KUL_ERROR_PARSE_INVALID_UTF8},
      {"/[name = a] | apply {\"t\":\"ok\xc3\"}", KUL_ERROR_PARSE_INVALID_UTF8},
      {"/[name = a] | apply {\"\xc0\xaf\":1}", KUL_ERROR_PARSE_INVALID_UTF8},
      {"/[name = a] | apply {\"o\":{\"p\":[\"\xed\xa0\x80\"]}}", KUL_ERROR_PARSE_INVALID_UTF8},
      {"/[name = a] | apply [{\"op\":\"add\",\"path\":\"/\xf4\x90\x80\x80\",\"value\":1}]", KUL_ERROR_PARSE_INVALID_UTF8},
      {"/[name = a] | apply [{\"op\":\"add_create\",\"path\":\"/x/\xe2\x82\",\"value\":1}]",
       KUL_ERROR_PARSE_INVALID_UTF8},
      {"/[name = zz] | upsert {\"name\":\"zz\",\"t\":\"\xfe\"}", KUL_ERROR_PARSE_INVALID_UTF8},
      {"/[name = a] | apply {\"t\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", 0},
  };
  // The rows run in order on the same document. Only the last one may change it, which is what the
  // stored text at the end shows.
  for (const auto &c : cases) EXPECT_EQ(kelu_update_text(db, "u", c.query), c.rc) << c.query;
  // A tree bound to a placeholder is checked the same way, for apply and for upsert.
  for (const char *text : {"/[name = a] | apply :doc", "/[name = zz] | upsert :doc"}) {
    zvpool *pool = zvpool_create(0);
    KUL_NODE *doc = nullptr;
    ASSERT_EQ(kul_node_from_json("{}", &doc, pool), 0u);
    // Building the tree and binding it both succeed; the bytes are refused only when the update
    // runs.
    ASSERT_EQ(kul_node_add_str(doc, "t", "bad\x80", -1, nullptr, pool), 0u);
    QUL *q = nullptr;
    ASSERT_EQ(qul_create(&q, "u", text), 0u);
    ASSERT_EQ(qul_set_json(q, "doc", 0, doc), 0u);
    EXPECT_EQ(kelu_update(db, q), (zvrc)KUL_ERROR_PARSE_INVALID_UTF8) << text;
    qul_destroy(&q);
    // Destroyed after the query, because the bound tree lives in this pool.
    zvpool_destroy(pool);
  }
  // Nothing refused was stored, and what is stored parses back.
  EXPECT_EQ(run("u", "/*"), "1:{\"name\":\"a\",\"t\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"} ");
  KUL *k = nullptr;
  ASSERT_EQ(kelu_get(db, "u", 1, &k), 0u);
  KUL *back = nullptr;
  EXPECT_EQ(kul_from_json(&back, json_of(k).c_str()), 0u);
  kul_destroy(&back);
  kul_destroy(&k);
}

TEST_F(KeluExec, PrimaryKeysPlaceholdersAndRepeatedRuns) {
  for (int i = 1; i <= 4; i++) put("c", ("{\"i\":" + std::to_string(i) + "}").c_str());
  // Ids come in the order listed here, not newest first as in a scan, and the absent 9 is passed
  // over without an error.
  EXPECT_EQ(ids("c", "/=[1, 3, 9]"), "1 3 ");
  // The collection can also be named in the query text itself.
  EXPECT_EQ(ids("c", "@c/=2"), "2 ");
  QUL *q = nullptr;
  ASSERT_EQ(qul_create(&q, "c", "/[i > :min] | limit :?"), 0u);
  ASSERT_EQ(qul_set_i64(q, "min", 0, 2), 0u);
  // A null name selects an unnamed placeholder by its position, here the first and only :?.
  ASSERT_EQ(qul_set_i64(q, nullptr, 0, 1), 0u);
  // The bound values must last for both runs. Each time 4 and 3 match i > 2, and the limit keeps
  // 4.
  for (int run = 0; run < 2; run++) {
    zvpool *pool = zvpool_create(0);
    KELU_DOC *first = nullptr;
    ASSERT_EQ(kelu_list(db, q, &first, 0, pool), 0u);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 4);
    EXPECT_EQ(first->next, nullptr);
    // The results were allocated from the caller's pool, so destroying it releases them and no
    // list has to be freed.
    zvpool_destroy(pool);
  }
  qul_destroy(&q);
  // Counting without a visitor skips the projection for that run only.
  ASSERT_EQ(qul_create(&q, "c", "/[i = 1] | /i"), 0u);
  int64_t n = 0;
  EXPECT_EQ(kelu_count(db, q, &n, 0), 0u);
  EXPECT_EQ(n, 1);
  // The count must leave the projection in the query, so that the listing below still yields a
  // tree.
  EXPECT_TRUE(qul_has_projection(q));
  KELU_LIST *l = nullptr;
  ASSERT_EQ(kelu_list_query(db, q, 0, nullptr, &l), 0u);
  EXPECT_NE(l->first->node, nullptr);
  kelu_list_destroy(&l);
  qul_destroy(&q);
}

TEST_F(KeluExec, ProjectionJoins) {
  // Stored under a chosen id, as the rooms refer to their owner by number.
  put("users", "{\"name\":\"ann\"}", 5);
  // The owners cover an id that exists, one that does not, and one written as text, which is
  // followed like the number.
  put("rooms", "{\"owner\":5,\"title\":\"r1\"}");
  put("rooms", "{\"owner\":6,\"title\":\"r2\"}");
  put("rooms", "{\"owner\":\"5\",\"title\":\"r3\"}");
  // Alone, a join keeps the joined document whole, and a missing one leaves the id.
  EXPECT_EQ(run("rooms", "/* | /owner<users"),
            "3:{\"owner\":{\"name\":\"ann\"},\"title\":\"r3\"} 2:{\"owner\":6,\"title\":\"r2\"} "
            "1:{\"owner\":{\"name\":\"ann\"},\"title\":\"r1\"} ");
  // Beside inclusions, the joined document keeps only what they name inside it.
  EXPECT_EQ(run("rooms", "/* | /owner<users + /owner/name + /title"),
            "3:{\"owner\":{\"name\":\"ann\"},\"title\":\"r3\"} 2:{\"title\":\"r2\"} "
            "1:{\"owner\":{\"name\":\"ann\"},\"title\":\"r1\"} ");
  // Owner is joined, but nothing inside it is named beside title, so an empty object remains.
  EXPECT_EQ(run("rooms", "/=1 | /{owner<users, title}"), "1:{\"owner\":{},\"title\":\"r1\"} ");
  // Joining to a collection that does not exist leaves the id in place, just like a missing
  // document.
  EXPECT_EQ(run("rooms", "/=1 | /owner<nothere"), "1:{\"owner\":5,\"title\":\"r1\"} ");
}

// A document whose bytes were damaged on disk is skipped by every scan, which says which one;
// reading it by id still fails.
TEST_F(KeluExec, ScansSkipADocumentTheyCannotRead) {
  for (int i = 1; i <= 4; i++) put("c", ("{\"n\":" + std::to_string(i * 10) + "}").c_str());
  {
    // Goes below kelu_put to the collection's own database, because a document put the usual way
    // would always be readable. The write lock is held for the raw put.
    kelu_acq a;
    ASSERT_EQ(kelu_coll_acquire(db, "c", KELU_LOCK_WRITE | KELU_LOCK_EXISTING, &a), 0u);
    // The key is the raw eight bytes of the id, so this overwrites document 2.
    int64_t id = 2;
    uint8_t junk[16];
    memset(junk, 0xA5, sizeof junk);
    ZVKV_VAL key{&id, sizeof id, 0}, val{junk, sizeof junk, 0};
    zvrc rc = zvkv_put(a.c->db, &key, &val, 0);
    // Released before the result is checked: a failing ASSERT returns from the test and would
    // leave the lock held.
    kelu_coll_release(&a);
    ASSERT_EQ(rc, 0u);
  }
  EXPECT_EQ(ids("c", "/*"), "4 3 1 ");
  EXPECT_EQ(ids("c", "/* | asc /n"), "1 3 4 ");
  int64_t n = 0;
  EXPECT_EQ(kelu_count_text(db, "c", "/*", &n, 0), 0u);
  // Counting reads the documents too, so the damaged one is left out here as well.
  EXPECT_EQ(n, 3);
  KUL *k = nullptr;
  EXPECT_EQ(kelu_get(db, "c", 2, &k), (zvrc)KUL_ERROR_INVALID_BUFFER);
  // On failure the output pointer stays null, so there is nothing to destroy.
  EXPECT_EQ(k, nullptr);
}

}  // namespace
