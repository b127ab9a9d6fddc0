// Results do not depend on indexes: a table of queries run over the same data with and without
// indexes ("noidx") gives the same documents (in the same order where the query orders them),
// over values of mixed types; plus the explain lines of a chosen index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelu.h"
#include "qul.h"
#include "zvp.h"

namespace {

// Each test starts with an empty store and fills the one collection "c", adding its indexes after
// the documents.
class KeluIndex : public ::testing::Test {
 protected:
  std::string dir, path;
  KELU *db = nullptr;
  void SetUp() override {
    char tmpl[] = "/tmp/kelu-index-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/i.db";
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    ASSERT_EQ(kelu_open(&o, &db), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(kelu_close(&db), 0u);
    (void)zvp_removedir(dir.c_str());
  }
  // Returns ids in the order the query gave them, because the comparisons below cover order as
  // well as choice. A failure is reported with the query text and yields an empty vector, so the
  // remaining queries still run.
  std::vector<int64_t> ids(const std::string &text, zvxstr *log = nullptr) {
    KELU_LIST *l = nullptr;
    std::vector<int64_t> out;
    EXPECT_EQ(kelu_list_text_log(db, "c", text.c_str(), 0, log, &l), 0u) << text;
    for (KELU_DOC *d = l ? l->first : nullptr; d; d = d->next) out.push_back(d->id);
    kelu_list_destroy(&l);
    return out;
  }
};

TEST_F(KeluIndex, ResultsDoNotDependOnIndexes) {
  // Each member holds texts, numbers, booleans, nulls and arrays across the documents, so
  // comparisons between types are covered. Member o equals the id the document gets, which makes a
  // failing list of ids easy to look up here.
  const char *docs[] = {
      "{\"name\":\"ann\",\"n\":5,\"f\":1.5,\"tags\":[1,2,2],\"o\":1}",
      "{\"name\":\"bob\",\"n\":-5,\"f\":-0.25,\"tags\":[2,3],\"o\":2}",
      "{\"name\":\"5\",\"n\":\"5\",\"f\":\"1.50\",\"tags\":[],\"o\":3}",
      "{\"name\":5,\"n\":true,\"f\":true,\"tags\":[5],\"o\":4}",
      "{\"name\":0,\"n\":0,\"f\":0,\"tags\":[0, -1],\"o\":5}",
      "{\"name\":\"true\",\"n\":1,\"f\":1,\"tags\":[true],\"o\":6}",
      "{\"name\":true,\"n\":2.9,\"f\":2,\"tags\":2,\"o\":7}",
      "{\"name\":null,\"n\":null,\"f\":null,\"o\":8}",
      "{\"name\":\"ann\",\"n\":-7,\"f\":1e300,\"tags\":[-7],\"o\":9}",
      "{\"name\":\"annie\",\"n\":9223372036854775807,\"f\":-1e-9,\"tags\":[9],\"o\":10}",
      "{\"name\":\"abc\",\"n\":\"-3\",\"f\":\"abc\",\"o\":11}",
      "{\"name\":\"abd\",\"n\":\"10\",\"f\":-2.5,\"o\":12}",
      "{\"name\":false,\"n\":false,\"f\":false,\"o\":13}",
      "{\"name\":\"false\",\"n\":-9223372036854775807,\"f\":\"-1\",\"o\":14}",
      "{\"name\":[\"ab\", \"b\"],\"n\":[1, 2],\"f\":[1.5],\"o\":15}",
      "{\"name\":-5,\"n\":3,\"f\":2.5,\"o\":16}",
      "{\"name\":\"9\",\"n\":\"abc\",\"f\":1.5,\"o\":17}",
      "{\"name\":2.5,\"n\":-1,\"f\":\"2.5\",\"o\":18}",
      "{\"name\":\"b\",\"n\":4,\"o\":19}",
      "{\"name\":\"ab\",\"n\":5,\"f\":1.5,\"o\":20}",
      "{\"name\":\"10\",\"n\":-5,\"o\":21}",
      "{\"name\":10,\"n\":\"9\",\"o\":22}",
      // Past 2^53 an integer and a double compare as doubles; a negative zero reads "-0".
      "{\"name\":-0.0,\"n\":9007199254740993,\"f\":9007199254740993,\"o\":23}",
      "{\"name\":-1e-9,\"n\":9007199254740992.0,\"f\":9007199254740992.0,\"o\":24}",
      "{\"name\":-0.000000001,\"n\":1152921504606847000,\"f\":1152921504606847000,\"o\":25}",
      "{\"name\":\"-0x\",\"n\":1152921504606846976.0,\"f\":1152921504606846976.0,\"o\":26}",
      "{\"name\":\"-1\",\"n\":-9223372036854775807,\"f\":-9223372036854775807,\"o\":27}",
      "{\"name\":-0.5,\"n\":9223372036854775000,\"f\":9223372036854775000,\"o\":28}",
  };
  for (const char *j : docs) {
    KUL *k = nullptr;
    ASSERT_EQ(kul_from_json(&k, j), 0u) << j;
    ASSERT_EQ(kelu_put_new(db, "c", k, nullptr), 0u);
    kul_destroy(&k);
  }
  // The indexes are made after the documents, so they are filled from existing data that often
  // does not have the index's type, such as the name 5 in a text index.
  ASSERT_EQ(kelu_ensure_index(db, "c", "/name", KELU_IDX_STR), 0u);
  ASSERT_EQ(kelu_ensure_index(db, "c", "/n", KELU_IDX_I64), 0u);
  ASSERT_EQ(kelu_ensure_index(db, "c", "/f", KELU_IDX_F64), 0u);
  // An array can give one document several entries: [1,2,2] is reachable through 1 and through 2,
  // and "/[tags in [2, 3, 5]]" can meet [2,3] twice. Such a document must still come once.
  ASSERT_EQ(kelu_ensure_index(db, "c", "/tags", KELU_IDX_I64), 0u);
  ASSERT_EQ(kelu_ensure_index(db, "c", "/o", KELU_IDX_I64 | KELU_IDX_UNIQUE), 0u);
  // Many of these look for a place where an index key and the matcher could disagree: numbers
  // written as text, 2.9 against an integer index, the ends of the 64-bit range, and doubles next
  // to integers they cannot be told apart from. A query that cannot use an index belongs here too,
  // as it must fall back without changing its result.
  const char *queries[] = {
      "/[name = ann]", "/[name = \"5\"]", "/[name = 5]", "/[name = \"true\"]", "/[name = bob]",
      "/[name in [\"ann\", \"bob\", \"ann\"]]", "/[name ~ an]", "/[name ~ \"5\"]", "/[name ~ tr]", "/[name ~ annie]", "/[name ~ zz]", "/[name > b]", "/[name < \"annie\"]",
      "/[n = 5]", "/[n = -5]", "/[n = 0]", "/[n = 1]", "/[n = 2]", "/[n = 2.9]", "/[n > 1]", "/[n >= -5]",
      "/[n < 0]", "/[n <= 2]", "/[n > 9223372036854775806]", "/[n in [5, -7, 2]]",
      "/[f = 1.5]", "/[f = 0]", "/[f = 1]", "/[f > 0]", "/[f < 0]",
      "/[tags = 2]", "/[tags = 1]", "/[tags in [2, 9]]", "/tags/[** = -1]", "/[tags ni 2]",
      "/[o = 3]", "/[o in [1, 2, 3]]", "/[o > 5]",
      "/[name = ann] and /[n < 0]", "/[name = ann] or /[n = 5]", "/[n = 5] and not /[name = ann]",
      "/[name = ann and n = 5]",
      "/* | asc /o", "/* | desc /n", "/[n >= -5] | asc /o skip 2 limit 3", "/[name = ann] | desc /o limit 1",
      "/[tags in [2, 3, 5]] | asc /o", "/[f >= 0] | desc /o skip 1", "/[name ~ an] | desc /o limit 2",
      // Text ranges (through the text index where safe), and ranges left to the full scan.
      "/[name > aa and name < az]", "/[name >= abc and name < abd]", "/[name > abc and name <= abd]",
      "/[name > a and name < c]", "/[name >= a and name < z]", "/[name > a and name <= z]",
      "/[name >= \"false\" and name < \"falsf\"]", "/[name > \"falsd\" and name <= \"false\"]",
      "/[name >= \"true\" and name < \"truf\"]", "/[name >= \"5e1\" and name < \"9e0\"]",
      "/[name > \"-6\" and name < \"-4\"]", "/[name >= \"10\" and name < \"19\"]", "/[name > \"10\" and name <= \"10\"]",
      "/[name >= aa and name <= az]", "/[name > a and name < zz]", "/[name > \"\" and name < z]",
      "/[name > aa]", "/[name < b]", "/[name >= \"9\"]", "/[name > ab and name < ac and name < ab]",
      "/[name > a and name < z and o > 3]", "/[name > a and name < z] and /[n >= 0]",
      "/[name > aa and name < zz] | desc /o skip 1 limit 2", "/[name > a and name < z] | asc /o limit 2",
      "/[name > a and name < z] | limit 1", "/[name > a and name < z] | skip 1 limit 1",
      "/[name > aa and name < az] | asc /name", "/[name > aa and name < az] | desc /n skip 1",
      // Numeric ranges: negative numbers, number-like texts, booleans, arrays.
      "/[n > -6 and n < 3]", "/[n >= -9223372036854775807]", "/[n < -4]", "/[n > \"5\"]", "/[n < \"-2\"]",
      "/[n > 2 and n <= 9223372036854775807]", "/[n >= true]", "/[f > -3 and f < 2]", "/[f >= \"1.5\"]", "/[f < -0.1]",
      "/[o > 5 and o < 12]", "/[o >= 20]", "/[n > -6 and n < 3] | desc /f skip 1 limit 3",
      "/[name = ann] | limit 1", "/[n = 5] | skip 1", "/[tags = 2] | limit 1", "/[name ~ a] | limit 2",
      // Integers and doubles past 2^53 on integer and decimal indexes.
      "/[n = 9007199254740992.0]", "/[n = 9007199254740993]", "/[n = 9007199254740992]",
      "/[n = 1152921504606846976.0]", "/[n = 1152921504606847000]", "/[n = 1152921504606846977]",
      "/[n in [9007199254740992.0, 5]]", "/[n in [1152921504606847001, 2]]", "/[n = -9223372036854775808.0]",
      "/[n = 9223372036854775807.0]", "/[n in [9223372036854775807.0, -9223372036854775808.0]]",
      "/[f = 9007199254740992.0]", "/[f = 9007199254740993]", "/[f in [1152921504606846976.0]]",
      "/[f = 1152921504606846977]", "/[f = -9223372036854775808.0]", "/[f = 9223372036854775807.0]",
      "/[o = 23.0]", "/[o in [24.0, 25]]",
      // Prefixes of the text of a negative zero.
      "/[name ~ \"-\"]", "/[name ~ \"-0\"]", "/[name ~ \"0\"]", "/[name ~ \"-0x\"]", "/[name ~ \"-1\"]",
      "/[name ~ \"-\"] | desc /o limit 2",
  };
  // Without this count the test would also pass if no index were used at all, since it would then
  // compare full scans with each other.
  int through_index = 0;
  for (const char *qt : queries) {
    std::string text = qt;
    zvxstr *log = zvxstr_create();
    std::vector<int64_t> with = ids(text, log);
    // The explain log names the chosen index; "[INDEX] NO" and a line that says only MATCHED do
    // not count.
    if (strstr(zvxstr_data(log), "[INDEX] SELECTED")) through_index++;
    zvxstr_destroy(log);
    std::string plain = text.find(" | ") == std::string::npos ? text + " | noidx" : text + " noidx";
    std::vector<int64_t> without = ids(plain);
    // Same order too: index scans hand out their candidates in the full scan's order.
    EXPECT_EQ(with, without) << text;
    // Sorting brings equal ids side by side for adjacent_find. A copy is sorted, so the order in
    // with is left alone.
    std::vector<int64_t> sorted = with;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << text << ": a document came twice";
  }
  // A lower bound rather than an exact number, so queries may be added above without touching it.
  EXPECT_GT(through_index, 40);
}

// Integer ranges and order-by through an integer index that holds only integers: every query
// gives the full scan's documents in the full scan's order (ties included), and falls back to
// the full scan once a document holds anything else there, also after a reopen.
TEST_F(KeluIndex, IntegerIndexPathsGiveTheFullScansResults) {
  // Equal values, negatives, the 64-bit ends, documents without the member, other members.
  const char *docs[] = {
      "{\"n\":5,\"u\":1}",  "{\"n\":-5,\"u\":2}", "{\"n\":5,\"u\":3}",  "{\"u\":4}",
      "{\"n\":0,\"u\":5}",  "{\"n\":3,\"u\":6}",  "{\"n\":5,\"u\":7}",  "{\"n\":9223372036854775807,\"u\":8}",
      "{\"n\":-9223372036854775807,\"u\":9}",     "{\"m\":5,\"u\":10}", "{\"n\":3,\"u\":11}", "{\"n\":-1,\"u\":12}",
  };
  // Stored in order, so the value of u is also the document's id, 1 to 12.
  for (const char *j : docs) {
    KUL *k = nullptr;
    ASSERT_EQ(kul_from_json(&k, j), 0u) << j;
    ASSERT_EQ(kelu_put_new(db, "c", k, nullptr), 0u);
    kul_destroy(&k);
  }
  // Documents 4 and 10 have no n. They do not spoil the index for ranges: only a value of another
  // type under /n does, as the second half of the test shows.
  ASSERT_EQ(kelu_ensure_index(db, "c", "/n", KELU_IDX_I64), 0u);
  ASSERT_EQ(kelu_ensure_index(db, "c", "/u", KELU_IDX_I64 | KELU_IDX_UNIQUE), 0u);
  // For example "/[n >= 3] | desc /n skip 2 limit 2": document 8 leads with the largest value, the
  // fives follow newest first as 7 3 1, then the threes as 11 6. Skipping 8 and 7 leaves 3 1. An
  // index walk that reversed the ties would give other documents, not just another order.
  const char *queries[] = {
      "/[n > 0]", "/[n >= 5]", "/[n < 3]", "/[n <= 3]", "/[n > -6 and n < 5]", "/[n >= 3 and n <= 3]",
      "/[n > 5 and n < 5]", "/[n > 9223372036854775806]", "/[n < -9223372036854775806]", "/[n > 0 and u > 3]",
      "/[n >= -9223372036854775807] | limit 2", "/[n > 0] | skip 1 limit 2", "/[n < 100] | inverse",
      "/[n >= 0] | desc /n", "/[n >= 0] | asc /n", "/[n > -10] | desc /n limit 3", "/[n > -10] | asc /n limit 2",
      "/[n >= 3] | desc /n skip 2 limit 2", "/[n >= 3] | asc /n skip 4", "/[n <= 5] | desc /n limit 4",
      "/[n > 0 and n < 6] | desc /n limit 1", "/[n >= 5] | desc /n limit 2", "/[n > 0] | asc /u limit 2",
      "/[n > 0] | /u | desc /n", "/[u > 2 and u < 9] | desc /u limit 3", "/[u >= 1] | asc /u skip 10",
      "/[n >= 0 and u < 9] | desc /n limit 2", "/[n > 0] | desc /n asc /u limit 3",
  };
  // Runs the table with and without indexes and compares ids in order. The flag says whether the
  // explain log must show an index, so that a silent fall back to the full scan is noticed.
  auto check_all = [&](bool expect_index) {
    for (const char *qt : queries) {
      std::string text = qt;
      zvxstr *log = zvxstr_create();
      std::vector<int64_t> with = ids(text, log);
      bool used = strstr(zvxstr_data(log), "[INDEX] SELECTED") != nullptr;
      std::string plain = text.find(" | ") == std::string::npos ? text + " | noidx" : text + " noidx";
      // The comparison holds whether or not an index was chosen; the checks after it are only
      // about the choice.
      EXPECT_EQ(with, ids(plain)) << text;
      if (!expect_index) EXPECT_FALSE(used) << text;
      // ("inverse" implies noidx; u > ... may pick the unique index.)
      if (expect_index && !strstr(qt, "u >") && !strstr(qt, "inverse")) EXPECT_TRUE(used) << text << "\n" << zvxstr_data(log);
      zvxstr_destroy(log);
    }
  };
  check_all(true);
  // A text under /n: the integer keys no longer stand for every value.
  KUL *k = nullptr;
  // Stored through the integer index, which takes the document although its n is a text.
  ASSERT_EQ(kul_from_json(&k, "{\"n\":\"4\",\"u\":13}"), 0u);
  // The id is kept so that the loop can overwrite this one document, and the last step can delete
  // it.
  int64_t odd = 0;
  ASSERT_EQ(kelu_put_new(db, "c", k, &odd), 0u);
  kul_destroy(&k);
  // One document of another kind is enough to rule out the index, and each pass replaces the last:
  // a text, a decimal, an array, then a null. The first pass writes the same text again, so a
  // rewrite must not clear the state either.
  for (const char *other : {"{\"n\":\"4\",\"u\":13}", "{\"n\":4.5,\"u\":13}", "{\"n\":[4],\"u\":13}", "{\"n\":null,\"u\":13}"}) {
    ASSERT_EQ(kul_from_json(&k, other), 0u);
    ASSERT_EQ(kelu_put(db, "c", k, odd), 0u);
    kul_destroy(&k);
    // A range alone, a range with a descending order and limit, and one with an ascending order,
    // since each could use the index in its own way.
    for (const char *qt : {"/[n > 0]", "/[n >= 4] | desc /n limit 2", "/[n < 5] | asc /n"}) {
      zvxstr *log = zvxstr_create();
      std::vector<int64_t> with = ids(qt, log);
      // The log lines of the index on /n begin with I64, so this asks that it was not the one
      // selected.
      EXPECT_EQ(strstr(zvxstr_data(log), "[INDEX] SELECTED I64|"), nullptr) << other << " " << qt;
      zvxstr_destroy(log);
      EXPECT_EQ(with, ids(std::string(qt) + (strstr(qt, " | ") ? " noidx" : " | noidx"))) << other << " " << qt;
    }
  }
  // Reopened with the odd document still there, then without it.
  ASSERT_EQ(kelu_close(&db), 0u);
  // What the index knew in memory is gone after the close, so the reopened store has to find out
  // again that /n holds more than integers. The new handle goes into db, where TearDown closes it.
  KELU_OPTS o{};
  o.kv.path = path.c_str();
  ASSERT_EQ(kelu_open(&o, &db), 0u);
  zvxstr *log = zvxstr_create();
  (void)ids("/[n > 0]", log);
  // At this point the odd document has a null under /n, the last value of the loop.
  EXPECT_EQ(strstr(zvxstr_data(log), "[INDEX] SELECTED"), nullptr);
  zvxstr_destroy(log);
  // With the odd document gone only integers remain, and the index must come back into use without
  // being rebuilt by hand.
  ASSERT_EQ(kelu_del(db, "c", odd), 0u);
  check_all(true);
}

// Number ranges through a decimal index whose documents hold numbers only: keys round to 8
// decimals, so values closer than that share a key and the matcher sorts them out.
TEST_F(KeluIndex, DecimalIndexRangesGiveTheFullScansResults) {
  // 1.5, 1.500000001 and 1.499999999 all round to the key 1.50000000, 2.000000004 shares the key
  // of 2, and 0.000000001 that of zero.
  const char *docs[] = {"{\"f\":1.5}", "{\"f\":1.500000001}", "{\"f\":1.499999999}", "{\"f\":-0.0}", "{\"f\":2}",
                        "{\"f\":-2.25}", "{\"g\":1}", "{\"f\":1e15}", "{\"f\":0.000000001}", "{\"f\":-7}",
                        "{\"f\":1.5}", "{\"f\":2.000000004}"};
  // Ids follow the order of the table; document 7 has no f and must not keep the index from being
  // used.
  for (const char *j : docs) {
    KUL *k = nullptr;
    ASSERT_EQ(kul_from_json(&k, j), 0u) << j;
    ASSERT_EQ(kelu_put_new(db, "c", k, nullptr), 0u);
    kul_destroy(&k);
  }
  ASSERT_EQ(kelu_ensure_index(db, "c", "/f", KELU_IDX_F64), 0u);
  // The key of a bound cannot be left out even when the bound is exclusive. For f > 1.5 the
  // entries at 1.50000000 must still be read, because 1.500000001 is among them; the matcher then
  // drops 1.5 and 1.499999999. At the upper end, f <= 2 reads 2.000000004 under the same key and
  // drops it.
  const char *queries[] = {"/[f > 1.5]", "/[f >= 1.5]", "/[f >= 1.5 and f < 2]", "/[f > 1.5 and f <= 2]",
                           "/[f >= 0]", "/[f > -0.0]", "/[f >= -3 and f < 0]", "/[f >= 2] | limit 1",
                           "/[f >= 1.499999999 and f <= 1.499999999]", "/[f > 0.0000000001]", "/[f >= 1] | desc /f",
                           "/[f >= -100] | asc /f skip 2 limit 3", "/[f >= 1000000000000000]"};
  // The pass with numbers only has to come first, as the text added for the second pass stays in
  // the collection.
  for (bool fits : {true, false}) {
    if (!fits) {
      KUL *k = nullptr;
      // A text that reads as a number is still not a number: it is enough to put every range of
      // the table back on the full scan.
      ASSERT_EQ(kul_from_json(&k, "{\"f\":\"1.7\"}"), 0u);
      ASSERT_EQ(kelu_put_new(db, "c", k, nullptr), 0u);
      kul_destroy(&k);
    }
    for (const char *qt : queries) {
      std::string text = qt;
      zvxstr *log = zvxstr_create();
      std::vector<int64_t> with = ids(text, log);
      // Equality works in both directions: the index must be chosen while it fits and must not be
      // once it does not.
      EXPECT_EQ(strstr(zvxstr_data(log), "[INDEX] SELECTED") != nullptr, fits) << text;
      zvxstr_destroy(log);
      EXPECT_EQ(with, ids(text + (text.find(" | ") == std::string::npos ? " | noidx" : " noidx"))) << text;
    }
  }
}

TEST_F(KeluIndex, ExplainLines) {
  KUL *k = nullptr;
  // A single document is enough, since this test is about the log text; the ids are checked only
  // where a range must find it.
  ASSERT_EQ(kul_from_json(&k, "{\"name\":\"ann\",\"n\":1}"), 0u);
  ASSERT_EQ(kelu_put_new(db, "c", k, nullptr), 0u);
  kul_destroy(&k);
  // Two indexes of different kind, so that the lines show both forms: UNIQUE and STR for the name,
  // and a plain I64 for n.
  ASSERT_EQ(kelu_ensure_index(db, "c", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE), 0u);
  ASSERT_EQ(kelu_ensure_index(db, "c", "/n", KELU_IDX_I64), 0u);
  zvxstr *log = zvxstr_create();
  // An equality goes straight to its key, so the line has an INIT but no STEP. The prefix and
  // range queries below place the cursor with GE and then walk with PREV.
  EXPECT_EQ(ids("/[name = ann]", log), std::vector<int64_t>{1});
  EXPECT_STREQ(zvxstr_data(log),
               "[INDEX] MATCHED  UNIQUE|STR|1 /name EXPR1: 'name = ann' INIT: ZVKV_CURSOR_EQ\n"
               "[INDEX] SELECTED UNIQUE|STR|1 /name EXPR1: 'name = ann' INIT: ZVKV_CURSOR_EQ\n"
               " [COLLECTOR] PLAIN\n");
  // Cleared between queries because each comparison is against the whole log.
  zvxstr_clear(log);
  (void)ids("/[name ~ a]", log);
  EXPECT_STREQ(zvxstr_data(log),
               "[INDEX] MATCHED  UNIQUE|STR|1 /name EXPR1: 'name ~ a' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV\n"
               "[INDEX] SELECTED UNIQUE|STR|1 /name EXPR1: 'name ~ a' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV\n"
               " [COLLECTOR] PLAIN\n");
  zvxstr_clear(log);
  // The two bounds of one range share a single line, as EXPR1 and EXPR2, and one walk serves both.
  // The lower bound is exclusive and the upper inclusive, and ann lies on the upper one.
  EXPECT_EQ(ids("/[name > ana and name <= ann]", log), std::vector<int64_t>{1});
  EXPECT_STREQ(zvxstr_data(log),
               "[INDEX] MATCHED  UNIQUE|STR|1 /name EXPR1: 'name > ana' EXPR2: 'name <= ann' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV\n"
               "[INDEX] SELECTED UNIQUE|STR|1 /name EXPR1: 'name > ana' EXPR2: 'name <= ann' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV\n"
               " [COLLECTOR] PLAIN\n");
  // Bounds of different lengths or both inclusive: full scan.
  for (const char *text : {"/[name > a and name < ann]", "/[name >= aa and name <= azz]"}) {
    // These must not even log a MATCHED line, hence the comparison with the whole text.
    zvxstr_clear(log);
    (void)ids(text, log);
    EXPECT_STREQ(zvxstr_data(log), "[INDEX] NO [COLLECTOR] PLAIN\n") << text;
  }
  // Integer bounds on an integer index that holds only integers; with an order-by on it, the
  // index's order.
  zvxstr_clear(log);
  // The same GE and PREV walk as for texts, here with integer bounds.
  EXPECT_EQ(ids("/[n > 0 and n < 5]", log), std::vector<int64_t>{1});
  EXPECT_STREQ(zvxstr_data(log),
               "[INDEX] MATCHED  I64|1 /n EXPR1: 'n > 0' EXPR2: 'n < 5' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV\n"
               "[INDEX] SELECTED I64|1 /n EXPR1: 'n > 0' EXPR2: 'n < 5' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV\n"
               " [COLLECTOR] PLAIN\n");
  zvxstr_clear(log);
  // ORDERBY appears on the SELECTED line only, as it belongs to the chosen plan. The collector is
  // still the sorter, although the walk follows the wanted order.
  EXPECT_EQ(ids("/[n >= 1] | desc /n", log), std::vector<int64_t>{1});
  EXPECT_STREQ(zvxstr_data(log),
               "[INDEX] MATCHED  I64|1 /n EXPR1: 'n >= 1' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV\n"
               "[INDEX] SELECTED I64|1 /n EXPR1: 'n >= 1' INIT: ZVKV_CURSOR_GE STEP: ZVKV_CURSOR_PREV ORDERBY\n"
               " [COLLECTOR] SORTER\n");
  // Each side has an index, but a document may match through either one, so walking a single index
  // could miss some.
  zvxstr_clear(log);
  (void)ids("/[name = ann] or /[n = 1]", log);
  EXPECT_STREQ(zvxstr_data(log), "[INDEX] NO [COLLECTOR] PLAIN\n");
  // An inequality does not narrow the walk to a range of keys, so the index on /n is not
  // considered.
  zvxstr_clear(log);
  (void)ids("/[n != 1]", log);
  EXPECT_STREQ(zvxstr_data(log), "[INDEX] NO [COLLECTOR] PLAIN\n");
  // A primary key lookup is reported as PK and needs no index of the collection.
  zvxstr_clear(log);
  (void)ids("/=1", log);
  EXPECT_STREQ(zvxstr_data(log), "[INDEX] PK [COLLECTOR] PLAIN\n");
  zvxstr_destroy(log);
}

// The update moves each document's index entry to a key that the same query still has to visit.
TEST_F(KeluIndex, ApplyChangingTheIndexedMemberVisitsEachDocumentOnce) {
  for (int i = 0; i < 20; i++) {
    KUL *k = nullptr;
    ASSERT_EQ(kul_from_json(&k, "{\"v\":1}"), 0u);
    ASSERT_EQ(kelu_put_new(db, "c", k, nullptr), 0u);
    kul_destroy(&k);
  }
  // All twenty entries start under the key 1.
  ASSERT_EQ(kelu_ensure_index(db, "c", "/v", KELU_IDX_I64), 0u);
  int64_t n = 0;
  // Each increment turns a 1 into a 2, which the list also asks for. A walk that read the index
  // while it changed would reach the moved entries, raise them to 3 and count more than 20 visits.
  ASSERT_EQ(kelu_count_text(db, "c", "/[v in [1, 2]] | apply [{\"op\":\"increment\",\"path\":\"/v\",\"value\":1}]", &n, 0), 0u);
  EXPECT_EQ(n, 20);
  // Checks the stored values themselves: a document incremented twice would hold 3 and be absent
  // here, and one left out would still hold 1.
  ASSERT_EQ(kelu_count_text(db, "c", "/[v = 2]", &n, 0), 0u);
  EXPECT_EQ(n, 20);
}

}  // namespace
