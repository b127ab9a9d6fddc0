// Compiled queries: creation, placeholder bindings and their release, matching stored
// documents (a table of query, document and outcome), the operators' conversions, regular
// expression limits, apply and projection.
#include "qul.h"

#include <gtest/gtest.h>

#include <string>

#include "kul_ptr.h"
#include "zvre.h"
#include "zvxstr.h"

namespace {

// Owns a document parsed from JSON. A parse failure is recorded but does not stop the test, and k
// then stays null.
struct Doc {
  KUL *k = nullptr;
  explicit Doc(const char *json) { EXPECT_EQ(kul_from_json(&k, json), 0u) << json; }
  ~Doc() { kul_destroy(&k); }
};

// Owns a query and keeps the creation code, so a test can check a failure. q may be null
// afterwards, and the destructor passes it on all the same and checks that the pointer ends up
// null.
struct Query {
  QUL *q = nullptr;
  zvrc rc;
  explicit Query(const char *text, const char *coll = "c", uint8_t mode = 0) { rc = qul_create_ex(&q, coll, text, mode); }
  ~Query() {
    qul_destroy(&q);
    EXPECT_EQ(q, nullptr);
  }
  // Parses the document afresh on each call, so only the query carries state from one match to the
  // next.
  bool matches(const char *json) {
    Doc d(json);
    bool m = false;
    EXPECT_EQ(qul_matched(q, d.k, &m), 0u) << json;
    return m;
  }
};

TEST(Qul, ErrorTextsEndWithTheirName) {
  EXPECT_EQ(qul_init(), 0u);
// Checks both that a text ends with its own name in parentheses and that the log lookup returns
// that same text.
#define QUL_X(code, name, text) \
  EXPECT_TRUE(std::string(text).ends_with("(" #name ")")) << code; \
  EXPECT_STREQ(zvlog_explain(code), text);
  QUL_ERROR_LIST(QUL_X)
#undef QUL_X
  EXPECT_EQ(qul_explain(nullptr, 87010), nullptr);
}

TEST(Qul, CreationAndCollection) {
  // A collection passed in wins over the one in the text. Both stay readable: rooms is the one
  // used, users the one written.
  Query named("@users/a", "rooms");
  ASSERT_EQ(named.rc, 0u);
  EXPECT_STREQ(qul_collection(named.q), "rooms");
  EXPECT_STREQ(qul_text_collection(named.q), "users");
  Query anchored("@users/a", "");
  EXPECT_STREQ(qul_collection(anchored.q), "users");
  Query none("/a", nullptr);
  EXPECT_EQ(none.rc, QUL_ERROR_NO_COLLECTION);
  EXPECT_EQ(none.q, nullptr);
  QUL *q = nullptr;
  EXPECT_EQ(qul_create(&q, "c", nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  // The keep flag leaves the failed query alive so that its error text can be read. Without it, as
  // in the next query, the pointer is null after the same error.
  Query bad("/[a not = 1]", "c", QUPX_MODE_KEEP_ON_ERROR | QUPX_MODE_QUIET);
  EXPECT_EQ(bad.rc, QUL_ERROR_QUERY_PARSE);
  ASSERT_NE(bad.q, nullptr);
  // The arrow stands where parsing stopped: after the "=" that cannot follow "not".
  EXPECT_STREQ(qul_error_text(bad.q), "\n/[a not = <--- \n");
  Query dropped("/[a not = 1]", "c", QUPX_MODE_QUIET);
  EXPECT_EQ(dropped.q, nullptr);
  // Each clause is well formed, but the repetition is refused with a code of its own at creation.
  Query skip2("/a | skip 1 skip 2");
  EXPECT_EQ(skip2.rc, QUL_ERROR_SKIP_ALREADY_SET);
}

TEST(Qul, Accessors) {
  Query q("/a | apply {\"x\":1} | /a | asc /b skip 2 limit 3");
  ASSERT_EQ(q.rc, 0u);
  EXPECT_TRUE(qul_has_apply(q.q));
  EXPECT_FALSE(qul_is_upsert(q.q) || qul_is_del(q.q) || qul_is_count(q.q));
  EXPECT_TRUE(qul_has_projection(q.q) && qul_has_orderby(q.q));
  int64_t skip, limit;
  EXPECT_EQ(qul_get_skip(q.q, &skip), 0u);
  EXPECT_EQ(qul_get_limit(q.q, &limit), 0u);
  EXPECT_EQ(skip, 2);
  EXPECT_EQ(limit, 3);
  EXPECT_GT(qul_estimated_size(q.q), sizeof(QUL));
  Query plain("/a | del");
  // Deletion counts as a form of apply, so a caller that tests only qul_has_apply sees it too.
  EXPECT_TRUE(qul_has_apply(plain.q) && qul_is_del(plain.q));
  // A query without skip reports 0 and success, not an error.
  EXPECT_EQ(qul_get_skip(plain.q, &skip), 0u);
  EXPECT_EQ(skip, 0);
}

// Shared by the whole file, so a test that uses it must reset it first.
int released = 0;
void count_release(void *, void *) { released++; }

TEST(Qul, BindingByNameAndPosition) {
  // Unnamed placeholders are numbered from 0 in text order: c takes ?0, d takes ?1 and skip takes
  // ?2. The name v occurs twice and p stands in the projection.
  Query q("/[a = :v]/[b = :v]/[c = :?]/[d = :?] | /x/:p | skip :?");
  ASSERT_EQ(q.rc, 0u);
  KUL_NODE node{};
  node.type = KUL_TYPE_I64;
  released = 0;
  ASSERT_EQ(qul_set_json_ex(q.q, "v", 0, &node, count_release, nullptr), 0u);
  QUL_VALUE *v = qul_placeholder_value(q.q, "v");
  ASSERT_NE(v, nullptr);
  // Both uses of v share one record, which is why its payload is released once and not twice.
  EXPECT_EQ(v->refs, 2);
  EXPECT_EQ(qul_set_i64(q.q, nullptr, 1, 7), 0u);
  EXPECT_EQ(qul_placeholder_value(q.q, "?1")->v.i64, 7);
  EXPECT_EQ(qul_placeholder_value(q.q, "?0"), nullptr);
  // Only positions 0 to 2 exist here.
  EXPECT_EQ(qul_set_i64(q.q, nullptr, 5, 1), QUL_ERROR_INVALID_PLACEHOLDER);
  EXPECT_EQ(qul_set_i64(q.q, "nope", 0, 1), QUL_ERROR_INVALID_PLACEHOLDER);
  // A projection step needs a text. The refused number must not stay behind as a binding, which
  // the next line checks.
  EXPECT_EQ(qul_set_i64(q.q, "p", 0, 1), QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE);
  EXPECT_EQ(qul_placeholder_value(q.q, "p"), nullptr);
  EXPECT_EQ(qul_set_str(q.q, "p", 0, "name"), 0u);
  // A negative skip can be bound and is refused only when it is read. Binding 4 afterwards makes
  // the query usable again.
  EXPECT_EQ(qul_set_i64(q.q, nullptr, 2, -1), 0u);
  int64_t skip;
  EXPECT_EQ(qul_get_skip(q.q, &skip), QUL_ERROR_INVALID_PLACEHOLDER);
  EXPECT_EQ(qul_set_i64(q.q, nullptr, 2, 4), 0u);
  EXPECT_EQ(qul_get_skip(q.q, &skip), 0u);
  EXPECT_EQ(skip, 4);
  // Replacing one of the two bindings keeps the record; replacing both releases it once.
  EXPECT_EQ(released, 0);
  qul_reset(q.q, true, true);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(qul_placeholder_value(q.q, "v"), nullptr);
  // A failed binding still hands the payload back.
  EXPECT_EQ(qul_set_json_ex(q.q, "missing", 0, &node, count_release, nullptr), QUL_ERROR_INVALID_PLACEHOLDER);
  // The caller gives up the payload whether or not binding succeeds, so it must not free the
  // payload itself after an error.
  EXPECT_EQ(released, 2);
  Query unbound("/[a = :x]");
  // An unbound placeholder matters only where it is used: this query has no skip, so reading that
  // succeeds, while matching fails.
  EXPECT_EQ(qul_get_skip(unbound.q, &skip), 0u);
  Doc d("{\"a\":1}");
  bool m;
  EXPECT_EQ(qul_matched(unbound.q, d.k, &m), QUL_ERROR_INVALID_PLACEHOLDER);
}

struct MatchCase {
  const char *query;
  const char *doc;
  bool expect;
};

const MatchCase match_cases[] = {
    {"/*", "{\"a\":1}", true},
    {"/**", "[1]", true},
    {"/=5", "{}", true},
    {"/a/b", "{\"a\":{\"b\":1}}", true},
    {"/a/b", "{\"b\":{\"a\":1}}", false},
    {"/a/b", "{\"x\":{\"a\":{\"b\":1}}}", false},
    {"/**/b", "{\"x\":{\"a\":{\"b\":1}}}", true},
    {"/**/a/b", "{\"x\":{\"a\":{\"c\":1}, \"y\":{\"b\":1}}}", false},
    {"/a/*/c", "{\"a\":{\"q\":{\"c\":0}}}", true},
    {"/a/1", "{\"a\":[5,6]}", true},
    {"/a/2", "{\"a\":[5,6]}", false},
    {"/a and /b", "{\"b\":1,\"a\":1}", true},
    {"/a and /b", "{\"a\":1}", false},
    {"/a or /b", "{\"b\":1}", true},
    // A negation is decided on the whole document, whatever the member order.
    {"/a and not /b", "{\"a\":1,\"b\":1}", false},
    {"/a and not /b", "{\"b\":1,\"a\":1}", false},
    {"/a and not /b", "{\"a\":1,\"c\":1}", true},
    {"/a or not /b", "{}", true},
    {"/a and not (/b or /c)", "{\"a\":1,\"c\":{}}", false},
    {"(/a and not /b) or /c", "{\"a\":1,\"b\":2,\"c\":3}", true},
    {"/[a = 1 and b = 2]", "{\"a\":1,\"b\":2}", false},  // one node at a time
    {"/[a = 1 or b = 2]", "{\"b\":2}", true},
    {"/x/[a = 1]", "{\"x\":{\"a\":1}}", true},
    {"/[a = \"10\"]", "{\"a\":10}", true},
    {"/[a > \"9\"]", "{\"a\":10}", true},
    {"/[a < 9]", "{\"a\":\"10\"}", true},
    {"/[a > zz]", "{\"a\":\"abc\"}", true},
    {"/[a = \"\"]", "{\"a\":null}", true},
    {"/[a < 0]", "{\"a\":null}", true},
    {"/[a = \"true\"]", "{\"a\":true}", true},
    {"/[a = 5]", "{\"a\":true}", true},
    {"/[a = false]", "{\"a\":\"yes\"}", true},
    {"/[a = 2.5]", "{\"a\":2.5}", true},
    {"/[a >= -3]", "{\"a\":-3}", true},
    {"/[a in [1]]", "{\"a\":1}", true},
    {"/[a in [1]]", "{\"a\":\"1\"}", true},
    {"/[a in [{\"x\":1}, 2]]", "{\"a\":2}", true},
    {"/[a in 1]", "{\"a\":1}", false},
    {"/[a in {\"x\":1}]", "{\"a\":1}", false},
    {"/[a not in [1,2]]", "{\"a\":3}", true},
    {"/[a ni 2]", "{\"a\":[1,2]}", true},
    {"/[a ni 2]", "{\"a\":{\"x\":2}}", false},
    {"/[a = [1,2]]", "{\"a\":[1,2]}", true},
    {"/[a = {\"x\":[1]}]", "{\"a\":{\"x\":[1]}}", true},
    {"/[a = [1,2]]", "{\"a\":{\"x\":1}}", false},
    {"/[a != 5]", "{\"a\":[1]}", true},
    {"/[a re \"^ab\"]", "{\"a\":\"abc\"}", true},
    {"/[a re \"^ab\"]", "{\"a\":12}", false},
    {"/[a re \"^1\"]", "{\"a\":12}", true},
    {"/[a not re \"^ab\"]", "{\"a\":\"xab\"}", true},
    {"/[a ~ \"\"]", "{\"a\":\"x\"}", true},
    {"/[a ~ \"\"]", "{\"a\":5}", true},
    {"/[a ~ \"\"]", "{\"a\":true}", true},
    {"/[a ~ \"\"]", "{\"a\":null}", false},
    {"/[a ~ \"\"]", "{\"a\":[1]}", false},
    {"/[a ~ ab]", "{\"a\":\"abc\"}", true},
    {"/[a ~ ab]", "{\"a\":\"xab\"}", false},
    {"/[* ~ ab]", "{\"abc\":1}", true},
    {"/[[* ~ a] = 1]", "{\"ax\":1}", true},
    {"/[[* ~ a] = 1]", "{\"ax\":2}", false},
    {"/[[* ~ a] = 1]", "{\"bx\":1}", false},
    {"/[** = 3]", "{\"x\":3}", true},
    {"/**/[** = 3]", "{\"a\":{\"b\":[1,3]}}", true},
    {"/[\"a b\" = 1]", "{\"a b\":1}", true},
};

TEST(Qul, MatchingTable) {
  for (const MatchCase &c : match_cases) {
    Query q(c.query);
    // ASSERT, because a query that failed to compile cannot be matched.
    ASSERT_EQ(q.rc, 0u) << c.query;
    EXPECT_EQ(q.matches(c.doc), c.expect) << c.query << " on " << c.doc;
    // The same query, run again, gives the same answer (the match state is rewound).
    EXPECT_EQ(q.matches(c.doc), c.expect) << c.query << " again on " << c.doc;
  }
}

TEST(Qul, PrematchedConditionCountsAsTrue) {
  Query q("/[a = 1 and b = 2]");
  // Walks the compiled form: the first filter, its first node, that node's first condition. e is a
  // = 1 and e->next is b = 2.
  QUPX_EXPR *e = (QUPX_EXPR *)((QUPX_FILTER *)q.q->ctx->filter->first)->first->value;
  // Marks b = 2 as already satisfied, so {"a":1} matches although it has no b and the two are
  // joined by "and".
  e->next->prematched = 1;
  EXPECT_TRUE(q.matches("{\"a\":1}"));
  // Resetting clears the mark, and the same document fails again.
  qul_reset(q.q, true, false);
  EXPECT_FALSE(q.matches("{\"a\":1}"));
}

TEST(Qul, RebindingAPatternMatchesTheNewPattern) {
  Query q("/[a re :p]");
  ASSERT_EQ(qul_set_str(q.q, "p", 0, "^a"), 0u);
  EXPECT_TRUE(q.matches("{\"a\":\"ab\"}"));
  // A compiled form kept from "^a" would still match "ab", so the new text has to replace it.
  ASSERT_EQ(qul_set_str(q.q, "p", 0, "^b"), 0u);
  EXPECT_FALSE(q.matches("{\"a\":\"ab\"}"));
  EXPECT_TRUE(q.matches("{\"a\":\"ba\"}"));
  ASSERT_EQ(qul_set_regexp(q.q, "p", 0, "b$"), 0u);
  EXPECT_TRUE(q.matches("{\"a\":\"ab\"}"));
  // A pattern with an open group is refused at binding time, before any match.
  EXPECT_EQ(qul_set_regexp(q.q, "p", 0, "(a"), QUL_ERROR_REGEXP_INVALID);
}

TEST(Qul, PatternLimits) {
  zvre *re = nullptr;
  // One over the limit: 1025 characters are refused, and 1024 pass after the pop_back.
  std::string longp(1025, 'a');
  EXPECT_EQ(qul_regexp_compile(longp.c_str(), &re), QUL_ERROR_REGEXP_INVALID);
  longp.pop_back();
  EXPECT_EQ(qul_regexp_compile(longp.c_str(), &re), 0u);
  zvre_destroy(re);
  // Nesting passes at 64 groups and fails at 65, once one more pair is put around it.
  std::string deep = std::string(64, '(') + "a" + std::string(64, ')');
  EXPECT_EQ(qul_regexp_compile(deep.c_str(), &re), 0u);
  zvre_destroy(re);
  deep = "(" + deep + ")";
  EXPECT_EQ(qul_regexp_compile(deep.c_str(), &re), QUL_ERROR_REGEXP_INVALID);
  // A repeat count of 1001 is refused, both as a fixed count and as an upper bound.
  EXPECT_EQ(qul_regexp_compile("a{1001}", &re), QUL_ERROR_REGEXP_INVALID);
  EXPECT_EQ(qul_regexp_compile("a{2,1001}", &re), QUL_ERROR_REGEXP_INVALID);
  // Parentheses inside a character class are plain characters, so they count neither as nesting
  // nor as unclosed groups.
  EXPECT_EQ(qul_regexp_compile("[(((]a{3}", &re), 0u);
  zvre_destroy(re);
  // The limits hold for patterns in the query text too, and here the error comes from matching.
  Query q("/[a re \"a{5000}\"]");
  Doc d("{\"a\":\"a\"}");
  bool m;
  EXPECT_EQ(qul_matched(q.q, d.k, &m), QUL_ERROR_REGEXP_INVALID);
}

TEST(Qul, ValueComparisonAndPrimaryKeys) {
  QUL_VALUE a{}, b{};
  zvrc rc = 0;
  a.type = QUL_VALUE_STR;
  a.v.str = "a";
  b.type = QUL_VALUE_STR;
  b.v.str = "zz";
  EXPECT_LT(qul_value_cmp(&a, &b, &rc), 0);  // the shorter text first, whatever its bytes
  b.type = QUL_VALUE_REGEXP;
  (void)qul_value_cmp(&a, &b, &rc);
  // Values that cannot be compared are reported through rc, so the returned number says nothing
  // unless rc is checked.
  EXPECT_EQ(rc, QUL_INCOMPARABLE);
  int64_t id;
  a.type = QUL_VALUE_F64;
  a.v.f64 = -7.9;
  EXPECT_TRUE(qul_pk_value(&a, &id));
  // The fraction is cut towards zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(id, -7);
  a.type = QUL_VALUE_STR;
  a.v.str = "42";
  EXPECT_TRUE(qul_pk_value(&a, &id));
  EXPECT_EQ(id, 42);
  a.type = QUL_VALUE_NULL;
  // Null cannot serve as an id, which is told by the return value.
  EXPECT_FALSE(qul_pk_value(&a, &id));
}

// Frees every node allocated from it at scope end, so no node may be used after its Pool is gone.
struct Pool {
  zvpool *p = zvpool_create(0);
  ~Pool() { zvpool_destroy(p); }
};

// Copies the text before the buffer is destroyed. A failure becomes the code in angle brackets, so
// it shows up in the same string comparison.
std::string json_of(const KUL_NODE *n) {
  zvxstr *x = zvxstr_create();
  zvrc rc = kul_node_as_json(n, kul_xstr_printer, x, 0);
  std::string s = rc ? "<" + std::to_string(rc) + ">" : std::string(zvxstr_data(x));
  zvxstr_destroy(x);
  return s;
}

// Runs apply then projection of the query on the document; "<code>" on failure.
std::string transformed(Query &q, const char *doc) {
  // Holds the parsed tree and what apply and projection add to it. The result is turned into a
  // string before the pool goes.
  Pool pool;
  KUL_NODE *n = nullptr;
  EXPECT_EQ(kul_node_from_json(doc, &n, pool.p), 0u);
  zvrc rc = qul_apply(q.q, n, pool.p);
  // Projection sees the document as apply left it and is skipped if apply failed.
  if (!rc) rc = qul_project(q.q, n, pool.p, nullptr);
  return rc ? "<" + std::to_string(rc) + ">" : json_of(n);
}

TEST(Qul, ApplyAndProjectOfAStoredDocument) {
  Query q("/a | apply {\"b\":2} | /b");
  Doc d("{\"a\":1}");
  Pool pool;
  KUL_NODE *out = nullptr;
  ASSERT_EQ(qul_apply_and_project(q.q, d.k, &out, nullptr, pool.p), 0u);
  // Apply gives a and b, then the projection keeps b alone.
  EXPECT_EQ(json_of(out), "{\"b\":2}");
  Query plain("/a");
  ASSERT_EQ(qul_apply_and_project(plain.q, d.k, &out, nullptr, pool.p), 0u);
  // With neither apply nor projection, out is set to null: there is no changed copy. It still held
  // the earlier tree, so this also shows that it is overwritten.
  EXPECT_EQ(out, nullptr);
}

TEST(Qul, ApplyPatchesEveryDocument) {
  // An object is merged into the document, and a null in it removes the member: c goes, b is
  // added.
  Query merge("/a | apply {\"b\":2, \"c\":null}");
  EXPECT_EQ(transformed(merge, "{\"a\":1,\"c\":3}"), "{\"a\":1,\"b\":2}");
  EXPECT_EQ(transformed(merge, "{\"a\":5}"), "{\"a\":5,\"b\":2}");  // the query's patch is intact
  // An array is a list of patch operations carried out in order. It runs twice, so that damage to
  // the stored operations would show.
  Query patch("/a | apply [{\"op\":\"add\",\"path\":\"/b\",\"value\":[1]},{\"op\":\"remove\",\"path\":\"/a\"}]");
  EXPECT_EQ(transformed(patch, "{\"a\":1}"), "{\"b\":[1]}");
  EXPECT_EQ(transformed(patch, "{\"a\":2}"), "{\"b\":[1]}");
  Query ph("/a | apply :doc");
  // Binding a number succeeds here, and the error 87009 comes only when the patch is applied.
  EXPECT_EQ(qul_set_i64(ph.q, "doc", 0, 5), 0u);
  EXPECT_EQ(transformed(ph, "{\"a\":1}"), "<87009>");
  Pool p;
  KUL_NODE *obj;
  ASSERT_EQ(kul_node_from_json("{\"z\":true}", &obj, p.p), 0u);
  EXPECT_EQ(qul_set_json(ph.q, "doc", 0, obj), 0u);
  EXPECT_EQ(transformed(ph, "{\"a\":1}"), "{\"a\":1,\"z\":true}");
}

struct ProjCase {
  const char *query;
  const char *doc;
  const char *expect;
};

// Removal narrows what was chosen: /a - /a/c keeps a with only b in it. A wider choice wins over a
// narrower one, so /a + /a/b keeps all of a. Picking an array element closes the gap: /l/1 on
// [10,20,30] gives [20].
const ProjCase proj_cases[] = {
    {"/x | /a", "{\"a\":1,\"b\":2,\"c\":3}", "{\"a\":1}"},
    {"/x | all - /b", "{\"a\":1,\"b\":2,\"c\":3}", "{\"a\":1,\"c\":3}"},
    {"/x | /a - all", "{\"a\":1,\"b\":2}", "{}"},
    {"/x | /a/b", "{\"a\":{\"b\":1,\"c\":2},\"d\":3}", "{\"a\":{\"b\":1}}"},
    {"/x | /{a, c}", "{\"a\":1,\"b\":2,\"c\":3}", "{\"a\":1,\"c\":3}"},
    {"/x | /*", "{\"a\":1,\"b\":{\"c\":2}}", "{\"a\":1,\"b\":{\"c\":2}}"},
    {"/x | /a + /a/b", "{\"a\":{\"b\":1,\"c\":2}}", "{\"a\":{\"b\":1,\"c\":2}}"},
    {"/x | /a - /a/c", "{\"a\":{\"b\":1,\"c\":2},\"d\":1}", "{\"a\":{\"b\":1}}"},
    {"/x | /l/1", "{\"l\":[10,20,30]}", "{\"l\":[20]}"},
    {"/x | /\"a b\"", "{\"a b\":1,\"c\":2}", "{\"a b\":1}"},
    {"/x | /owner<users", "{\"owner\":5,\"n\":1}", "{\"owner\":5,\"n\":1}"},
    {"/x | /n + /owner<users", "{\"owner\":5,\"n\":1}", "{\"n\":1}"},
    {"/x | /{n, owner<users}", "{\"owner\":5,\"n\":1}", "{\"n\":1}"},
};

TEST(Qul, ProjectionTable) {
  for (const ProjCase &c : proj_cases) {
    Query q(c.query);
    ASSERT_EQ(q.rc, 0u) << c.query;
    EXPECT_EQ(transformed(q, c.doc), c.expect) << c.query;
  }
  Query ph("/x | /:f");
  // An unbound projection name fails when the projection runs, with the same code as an unusable
  // patch.
  EXPECT_EQ(transformed(ph, "{\"a\":1}"), "<87009>");
  ASSERT_EQ(qul_set_str(ph.q, "f", 0, "b"), 0u);
  EXPECT_EQ(transformed(ph, "{\"a\":1,\"b\":2}"), "{\"b\":2}");
  // A bound text with "<" is a name, not a join.
  ASSERT_EQ(qul_set_str(ph.q, "f", 0, "a<users"), 0u);
  EXPECT_EQ(transformed(ph, "{\"a<users\":1,\"a\":2}"), "{\"a<users\":1}");
}

}  // namespace
