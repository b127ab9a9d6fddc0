// The query parser, its tree and the printer: a table of texts fed whole, each accepted text
// checked through its printed form, each refused one through its code and error text; then
// the tree details the printed form cannot show, and the limits.
#include "inc/qupx.h"

#include <gtest/gtest.h>

#include <string>

#include "qul.h"
#include "zvxstr.h"

namespace {

// Feeds query texts to qupx_parse and compares the return code, the error text, the printed form
// and fields of the built tree with fixed expectations. Parsed owns one context for its lifetime:
// the constructor creates, configures and parses, rc keeps the result, and the destructor frees,
// so a pointer taken out of ctx is good only while its Parsed lives. The table test covers whole
// texts, and the later tests walk the tree by hand, following the same filter, step and expression
// links the parser set up. The printer tests swap in a printer of their own to see errors come
// back. g_errors is shared between the log hook and the one test that installs it.
struct Parsed {
  QUPX_CTX *ctx = nullptr;
  zvrc rc = 0;
  explicit Parsed(const std::string &text, uint8_t mode = QUPX_MODE_QUIET) {
    EXPECT_EQ(qupx_ctx_create(&ctx, text.c_str()), 0u);
    // The mode has to be in the context before qupx_parse runs, because the parser takes no mode
    // argument of its own.
    ctx->mode = mode;
    rc = qupx_parse(ctx);
  }
  ~Parsed() {
    qupx_ctx_destroy(&ctx);
    // Destroying takes the address of the pointer and must leave it null; this is checked for each
    // context a test makes.
    EXPECT_EQ(ctx, nullptr);
  }
  std::string error_text() const { return zvxstr_data(ctx->error_text); }
  // A print failure comes back as the code in angle brackets, so a comparison with the expected
  // text fails and shows the code. The length is passed explicitly so that a NUL inside the output
  // would not cut the string short.
  std::string printed() const {
    zvxstr *x = zvxstr_create();
    zvrc prc = qupx_print_query(ctx->query, kul_xstr_printer, x);
    std::string s = prc ? "<" + std::to_string(prc) + ">" : std::string(zvxstr_data(x), zvxstr_length(x));
    zvxstr_destroy(x);
    return s;
  }
};

struct Case {
  const char *text;
  zvrc rc;
  const char *expect;  // printed query when accepted, error text (quiet mode) when refused, or null
};

// Accepted texts are compared in the printer's own spelling, not the input's: "/[a eq1]" comes
// back as "/[a = 1]", "! =" as "!=", and a spaced bar starts a new line. A refused text is echoed
// up to and including the token that failed, so "/[a not = 1]" ends in "not = <---". The integer
// rows sit on the int64 edge: 9223372036854775807 passes and the next number is refused.
const Case cases[] = {
    {"", QUL_ERROR_QUERY_PARSE, " <--- \n"},
    {"@users /*", QUL_ERROR_QUERY_PARSE, "\n@users  <--- \n"},
    {"(/a) and (/b)", 0, "(/a) and (/b)"},
    {"( /a )", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[a = 1]/[b = 2]", 0, "/[a = 1]/[b = 2]"},
    {"/[a = 1][b = 2]", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[a != 1]", 0, "/[a != 1]"},
    {"/[a ! = 1]", 0, "/[a != 1]"},
    {"/[a not in [1]]", 0, "/[a not in [1]]"},
    {"/[a not = 1]", QUL_ERROR_QUERY_PARSE, "\n/[a not = <--- \n"},
    {"/[a !> 1]", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[a eq1]", 0, "/[a = 1]"},
    {"/[a gte 1 and b lt 2 or c ni 3]", 0, "/[a >= 1 and b < 2 or c ni 3]"},
    {"/[a re \"^x\" and b ~ pre and c not re y]", 0, "/[a re \"^x\" and b ~ pre and c not re y]"},
    {"/[a = foo]", 0, "/[a = foo]"},
    {"/[a = 010]", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[a = -1.5e2]", 0, nullptr},
    {"/[a = 0.30000000000000004]", 0, "/[a = 0.30000000000000004]"},
    {"/[a in [1e-9, 5e-324, 2.5]]", 0, "/[a in [1e-09,5e-324,2.5]]"},
    {"/[a = trueish]", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[a = {\"k\": [1, true, null], \"j\": \"s\"}]", 0, nullptr},
    {"/[a = [1,]]", QUL_ERROR_QUERY_PARSE, nullptr},
    {"@c/*|del", 0, "@c/*|del"},
    {"@c/* | del", 0, "@c/*\n| del "},
    {"/x | apply 1", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/x | apply {\"a\": 1}", 0, "/x\n| apply {\"a\":1}"},
    {"/x | upsert :doc", 0, "/x\n| upsert doc"},
    {"/x | skip 01", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/x | all - /a", 0, "/x\n| all - /a"},
    {"/x | /a - all", 0, "/x\n| /a - all"},
    {"/x | /a/{b, c} + /d", 0, "/x\n| /a/{b,c} + /d"},
    {"/x | asc /b desc /c asc /d", 0, "/x\n| asc /b\n  desc /c\n  asc /d"},
    {"/x | desc /a/b skip 5 limit 10", 0, "/x\n| desc /a/b\n  skip 5 limit 10"},
    {"/x | limit :n noidx count inverse", 0, "/x\n| limit :n"},
    {"/[a = :?] | apply :? | skip :?", 0, "/[a = :?]\n| apply ?1\n| skip :?"},
    {"/a and not /b or (/c and /d)", 0, "/a and not /b or (/c and /d)"},
    {"/a\nand\r\n/b \t | del\n\n", 0, "/a and /b\n| del "},
    {" /a", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/a and", QUL_ERROR_QUERY_PARSE, nullptr},
    {"@users/=5", 0, "@users/=5"},
    {"/= [1, 2,3]", 0, "/=[1,2,3]"},
    {"/=:id", 0, "/=:id"},
    {"/=5 and /a", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/=-5", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[[* = a] = 1]", 0, "/[[* = a] = 1]"},
    {"/[[* ~ a] = 1 and * = 2]", 0, "/[[* ~ a] = 1 and * = 2]"},
    {"/[[x = a] = 1]", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[\"a b\" = 1]/\"c d\"", 0, "/[\"a b\" = 1]/c d"},
    {"/[** = 1]/**/*", 0, "/[** = 1]/**/*"},
    {"/\"\"", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/[a = \"\"]", 0, "/[a = \"\"]"},
    {"/x | del | asc /a", 0, "/x\n| del \n| asc /a"},
    {"/x | AND", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/x | Count", QUL_ERROR_QUERY_PARSE, nullptr},
    {"/x | skip 1 skip 2", QUL_ERROR_SKIP_ALREADY_SET, ""},
    {"/x | limit 1 limit :?", QUL_ERROR_LIMIT_ALREADY_SET, ""},
    {"/x | skip 9223372036854775807", 0, "/x\n| skip 9223372036854775807"},
    {"/x | skip 9223372036854775808", QUL_ERROR_QUERY_PARSE,
     "Invalid number: 9223372036854775808\n/x | skip 9223372036854775808 <--- \n"},
    {"/[a = 9223372036854775808]", QUL_ERROR_QUERY_PARSE,
     "Invalid number: 9223372036854775808\n/[a = 9223372036854775808 <--- \n"},
    {"/x | asc :?", QUL_ERROR_QUERY_PARSE, "Positional placeholder in order by: :?0\n/x | asc :? <--- \n"},
    {"/x | asc :field", 0, "/x\n| asc :field"},
    {"/[a = \"\\ud800\"]", KUL_ERROR_PARSE_INVALID_CODEPOINT, ""},
    {"/[a = \"\\ud83d\\ude00\"]", 0, "/[a = \"\xF0\x9F\x98\x80\"]"},
    {"/a\\q", 0, "/a\\q"},
    {"/a\\u00e9", 0, "/a\xC3\xA9"},
    {"/a|b", 0, "/a|b"},
};

TEST(QupxParse, TableOfTexts) {
  for (const Case &c : cases) {
    Parsed p(c.text);
    EXPECT_EQ(p.rc, c.rc) << c.text;
    // The code is both returned and stored in the context, and the two must agree on success as
    // well as on failure.
    EXPECT_EQ(p.ctx->error, c.rc) << c.text;
    // Rows without an expectation pin the code alone, for instance "/[a = -1.5e2]", which must be
    // accepted however it prints.
    if (!c.expect) continue;
    if (c.rc)
      EXPECT_EQ(p.error_text(), c.expect) << c.text;
    else
      EXPECT_EQ(p.printed(), c.expect) << c.text;
  }
}

// These are the same two texts as in the table, now parsed with mode 0, so the expected strings
// differ from the table's by the prefix alone.
TEST(QupxParse, SyntaxErrorTextCarriesPrefixUnlessQuiet) {
  Parsed empty("", 0);
  EXPECT_EQ(empty.error_text(), "Syntax error:  <--- \n");
  Parsed bad("/[a not = 1]", 0);
  EXPECT_EQ(bad.error_text(), "Syntax error: \n/[a not = <--- \n");
  // The text goes wrong only after "/[a not" has been read, yet filter must still be null: a
  // syntax error leaves no half-built filter in the context.
  EXPECT_EQ(bad.ctx->filter, nullptr);  // no action ran
  // A value refused once parsed names itself and is marked where its text ends.
  for (uint8_t mode : {(uint8_t)0, (uint8_t)QUPX_MODE_QUIET}) {
    // Both modes expect the identical text here: a number that is too large gets no "Syntax error"
    // prefix even when the parse is loud. The mark stands before the closing bracket, not at the
    // end of the query.
    Parsed big("@c/[a = 99999999999999999999]", mode);
    EXPECT_EQ(big.rc, (zvrc)QUL_ERROR_QUERY_PARSE);
    EXPECT_EQ(big.error_text(), "Invalid number: 99999999999999999999\n@c/[a = 99999999999999999999 <--- \n");
    Parsed skip("/x | skip 9223372036854775808", mode);
    EXPECT_EQ(skip.error_text(), "Invalid number: 9223372036854775808\n/x | skip 9223372036854775808 <--- \n");
  }
}

// Number of error-level messages since the last reset; the test sets it to 0 before each parse.
int g_errors = 0;

// Stands in for the log function and counts only ZVLOG_ERROR, so messages of other levels cannot
// upset the exact counts expected below.
zvrc count_errors(FILE *, locale_t, int level, zvrc, int, int, const char *, int, uint64_t, void *, const char *,
                  va_list, bool) {
  if (level == ZVLOG_ERROR) g_errors++;
  return 0;
}

// A literal the JSON layer refuses (a bad \u escape) or a second skip is the text's fault: a
// quiet parse logs nothing (the query fuzzer met them on most inputs), a loud one says so.
TEST(QupxParse, TextFaultsFoundWhileBuildingAreQuietWhenAskedTo) {
  const std::pair<const char *, zvrc> cases[] = {
      {"/[a = \"x\\udm0\"]", KUL_ERROR_PARSE_INVALID_CODEPOINT},
      {"/a | skip 1 skip 2", QUL_ERROR_SKIP_ALREADY_SET},
  };
  for (auto &[text, want] : cases) {
    for (uint8_t mode : {(uint8_t)QUPX_MODE_QUIET, (uint8_t)0}) {
      g_errors = 0;
      // The hook is in place just for the parse and is replaced by null straight after, so the
      // count belongs to this one text and mode, and later tests do not log into it.
      zvlog_set_fn(count_errors, nullptr);
      Parsed p(text, mode);
      zvlog_set_fn(nullptr, nullptr);
      EXPECT_EQ(p.rc, want) << text;
      // Quiet must give exactly 0 and loud exactly 1, so reporting the same fault twice on the way
      // up would fail as well.
      EXPECT_EQ(g_errors, mode ? 0 : 1) << text;
    }
  }
}

TEST(QupxParse, NumbersAndLiterals) {
  Parsed p("/[a in [1e3, -2, 0.5, 99999999999999999999.5, 1E-2, true, false, null, \"x\\ty\"]]");
  ASSERT_EQ(p.rc, 0u);
  const QUPX_EXPR *e = (const QUPX_EXPR *)p.ctx->filter->first->next;  // a filter has no next
  EXPECT_EQ(e, nullptr);
  const QUPX_FILTER *f = (const QUPX_FILTER *)p.ctx->filter->first;
  // The way down to a literal: the filter's first step keeps the expression in value, the
  // expression keeps a QUPX_JSON in right, and that embeds the root KUL_NODE.
  e = (const QUPX_EXPR *)f->first->value;
  const KUL_NODE *arr = &((const QUPX_JSON *)e->right)->node;
  // This is an ASSERT because the walk below dereferences child and next, which would be
  // meaningless on another node type.
  ASSERT_EQ(arr->type, KUL_TYPE_ARRAY);
  const KUL_NODE *n = arr->child;
  // An exponent alone makes a number a double: 1e3 has no fraction but is F64, while the plain -2
  // after it stays I64.
  EXPECT_EQ(n->type, KUL_TYPE_F64);
  EXPECT_EQ(n->value.f64, 1000.0);
  n = n->next;
  EXPECT_EQ(n->type, KUL_TYPE_I64);
  EXPECT_EQ(n->value.i64, -2);
  n = n->next;
  EXPECT_EQ(n->value.f64, 0.5);
  n = n->next;
  EXPECT_EQ(n->type, KUL_TYPE_F64);  // too large for int64, but a fraction makes it a double
  EXPECT_DOUBLE_EQ(n->value.f64, 1e20);
  n = n->next;
  EXPECT_DOUBLE_EQ(n->value.f64, 0.01);
  n = n->next;
  EXPECT_TRUE(n->type == KUL_TYPE_BOOL && n->value.vbool) << (int)n->type;
  n = n->next;
  EXPECT_TRUE(n->type == KUL_TYPE_BOOL && !n->value.vbool);
  n = n->next;
  EXPECT_EQ(n->type, KUL_TYPE_NULL);
  n = n->next;
  ASSERT_EQ(n->type, KUL_TYPE_STR);
  // The two characters \t in the query text become one tab, so the value is three bytes long;
  // vsize gives the length rather than a terminator.
  EXPECT_EQ(std::string(n->value.str, (size_t)n->vsize), "x\ty");
  // klidx counts array elements from 0, so the ninth and last element has 8.
  EXPECT_EQ(n->klidx, 8);
  EXPECT_EQ(n->next, nullptr);
  EXPECT_EQ(arr->child->prev, n);  // the first child's prev is the last
}

TEST(QupxParse, PlaceholdersInOrder) {
  Parsed p("/[a = :?]/[b = :name]/[c = :?] | apply :? | skip :name limit :?");
  ASSERT_EQ(p.rc, 0u);
  std::string names;
  // The list runs in text order across filter, apply, skip and limit. Each :? takes the next
  // number from 0, while :name keeps its name, uses up no number, and is listed once per use,
  // hence twice here.
  for (const QUPX_STRING *s = p.ctx->ph_first; s; s = s->pnext) names += std::string(s->value) + ",";
  EXPECT_EQ(names, "?0,name,?1,?2,name,?3,");
  // The apply placeholder is the third :? in the text, so it is named ?2.
  EXPECT_STREQ(p.ctx->apply_ph, "?2");
  // The counter covers the :? placeholders only: ?0 to ?3 make 4, although the list has six
  // entries.
  EXPECT_EQ(p.ctx->positional, 4);
}

TEST(QupxParse, ConditionsJoinsAndOps) {
  Parsed p("@c/a/[x > 1 and not y re z or w = 2]");
  ASSERT_EQ(p.rc, 0u);
  EXPECT_STREQ(p.ctx->collection, "c");
  const QUPX_FILTER *f = (const QUPX_FILTER *)p.ctx->filter->first;
  // A filter that starts with @c carries the collection name as its anchor, next to the copy in
  // the context's collection field.
  EXPECT_STREQ(f->anchor, "c");
  EXPECT_EQ(f->first->skind, QUPX_STEP_FIELD);
  const QUPX_STEP *s = f->first->next;
  ASSERT_EQ(s->skind, QUPX_STEP_EXPR);
  const QUPX_EXPR *e = (const QUPX_EXPR *)s->value;
  // join describes the link to the condition before, so the first condition in the brackets has
  // none.
  EXPECT_EQ(e->join, nullptr);
  EXPECT_EQ(((QUPX_OP *)e->op)->op, QUPX_OP_GT);
  e = e->next;
  // In "and not y re z" the negation belongs to the join; the re operator itself stays un-negated,
  // as the check two lines down shows.
  EXPECT_TRUE(e->join->op == QUPX_OP_AND && e->join->negated);
  EXPECT_EQ(((QUPX_OP *)e->op)->op, QUPX_OP_RE);
  EXPECT_FALSE(((QUPX_OP *)e->op)->negated);
  e = e->next;
  EXPECT_TRUE(e->join->op == QUPX_OP_OR && !e->join->negated);
  EXPECT_EQ(e->next, nullptr);
  int ops = 0;
  for (QUPX_OP *o = p.ctx->ops_first; o; o = o->next) ops++;
  // ops_first chains the comparison operators, here >, re and =. The and/or joins are not on this
  // list, otherwise the count would be 5.
  EXPECT_EQ(ops, 3);
}

TEST(QupxParse, OrderByClausesAndPointers) {
  Parsed p("/x | asc /b desc /c/d asc /e");
  ASSERT_EQ(p.rc, 0u);
  // orderby_ptrs is indexed right below, so a wrong count has to stop the test here.
  ASSERT_EQ(p.ctx->orderby_count, 3);
  EXPECT_EQ(p.ctx->orderby_ptrs[0]->op, 0u);
  EXPECT_EQ(p.ctx->orderby_ptrs[1]->op, 1u);
  // One clause is one path: /c/d is a single entry with cnt 2 and the parts in n, not two entries.
  ASSERT_EQ(p.ctx->orderby_ptrs[1]->cnt, 2);
  EXPECT_STREQ(p.ctx->orderby_ptrs[1]->n[1], "d");
  EXPECT_STREQ(p.ctx->orderby->next->next->value, "e");

  std::string text = "/x |";
  // Builds 65 clauses, f0 to f64, one more than the 64 accepted at the end of this test.
  for (int i = 0; i < 65; i++) text += " asc /f" + std::to_string(i);
  Parsed many(text);
  EXPECT_EQ(many.rc, QUL_ERROR_ORDERBY_MAX_LIMIT);
  // Going over the limit must not leave the first 64 clauses counted; the count reads 0 after the
  // refusal.
  EXPECT_EQ(many.ctx->orderby_count, 0);
  // Cuts the last clause, " asc /f64", which leaves f0 to f63 and so exactly the allowed 64.
  text.resize(text.rfind(" asc"));
  Parsed max(text);
  EXPECT_EQ(max.rc, 0u);
  EXPECT_EQ(max.ctx->orderby_count, 64);
}

TEST(QupxParse, ProjectionRules) {
  Parsed only_excl("/x | all - /a - /b");
  ASSERT_EQ(only_excl.rc, 0u);
  const QUPX_PROJECTION *t = only_excl.ctx->projection;
  ASSERT_NE(t, nullptr);
  // A leading "all" makes no entry of its own, so the first projection in the list is already the
  // exclusion of /a.
  EXPECT_EQ(t->flags, QUPX_PROJ_EXCLUDE);
  EXPECT_EQ(t->next->flags, QUPX_PROJ_EXCLUDE);
  EXPECT_FALSE(only_excl.ctx->has_inclusions);

  Parsed all("/x | all");
  EXPECT_EQ(all.ctx->projection, nullptr);
  EXPECT_FALSE(all.ctx->excludes_all);

  Parsed excl_all("/x | /a - all");
  EXPECT_TRUE(excl_all.ctx->excludes_all);

  Parsed restart("/x | /a + all - /b");
  EXPECT_FALSE(restart.ctx->has_inclusions);  // the inclusion before "all" is dropped
  EXPECT_EQ(restart.ctx->projection->flags, QUPX_PROJ_EXCLUDE);

  Parsed counted("/x | /a | count");
  // count discards the projection given before it and leaves just the flag on the query.
  EXPECT_EQ(counted.ctx->projection, nullptr);
  EXPECT_EQ(counted.ctx->flags, QUL_QUERY_COUNT);

  Parsed joins("/x | /owner<users + /m/{a, b<users}");
  ASSERT_EQ(joins.rc, 0u);
  t = joins.ctx->projection;
  EXPECT_EQ(t->flags, QUPX_PROJ_JOINS);
  EXPECT_TRUE(t->first->flags & QUPX_STR_JOIN);
  // The group holds a plain member a and a joined member b<users, so its projection has both
  // flags, whereas /owner<users, being nothing but a join, has JOINS alone.
  EXPECT_EQ(t->next->flags, QUPX_PROJ_JOINS | QUPX_PROJ_INCLUDE);
  EXPECT_TRUE(joins.ctx->has_inclusions);
  const QUPX_STRING *group = t->next->first->next;
  // The node after m is already the first member, a. Further members hang off member rather than
  // next, so group->member is b, with the join flag added.
  EXPECT_EQ(group->flags, QUPX_STR_MEMBER);
  EXPECT_EQ(group->member->flags, QUPX_STR_MEMBER | QUPX_STR_JOIN);

  Parsed field("/x | /a/:p");
  EXPECT_EQ(field.ctx->projection->first->next->flags, QUPX_STR_PLACEHOLDER | QUPX_STR_FIELD);
}

TEST(QupxParse, DeepTextsUseTheHeapStackAndStopAtTheNestingCap) {
  // Width is not depth: 300 elements side by side must parse, however many values are pending at
  // once.
  std::string wide = "/[a in [";
  for (int i = 0; i < 300; i++) wide += (i ? "," : "") + std::to_string(i);
  wide += "]]";
  Parsed w(wide);
  EXPECT_EQ(w.rc, 0u);

  // Wraps inner in depth brackets. Parentheses group whole filters and stand alone, so depth 2
  // gives "((/a))"; arrays need an expression around them, so depth 2 gives "/[a = [[1]]]".
  auto nested = [](int depth, char open, char close, const char *inner) {
    std::string s = open == '(' ? "" : "/[a = ";
    s += std::string((size_t)depth, open) + inner + std::string((size_t)depth, close);
    if (open != '(') s += "]";
    return s;
  };
  // The cap is inclusive: QUPX_MAX_NESTING levels pass and one more is a parse error, for
  // parentheses and arrays alike.
  Parsed ok_parens(nested(QUPX_MAX_NESTING, '(', ')', "/a"));
  EXPECT_EQ(ok_parens.rc, 0u);
  Parsed deep_parens(nested(QUPX_MAX_NESTING + 1, '(', ')', "/a"));
  EXPECT_EQ(deep_parens.rc, QUL_ERROR_QUERY_PARSE);
  Parsed ok_arrays(nested(QUPX_MAX_NESTING, '[', ']', "1"));
  EXPECT_EQ(ok_arrays.rc, 0u);
  Parsed deep_arrays(nested(QUPX_MAX_NESTING + 1, '[', ']', "1"));
  EXPECT_EQ(deep_arrays.rc, QUL_ERROR_QUERY_PARSE);
  EXPECT_NE(deep_arrays.error_text().find(" <--- "), std::string::npos);
}

std::string print_op(int kind, bool neg) {
  zvxstr *x = zvxstr_create();
  EXPECT_EQ(qupx_print_op(kind, neg, kul_xstr_printer, x), 0u);
  std::string s = zvxstr_data(x);
  zvxstr_destroy(x);
  return s;
}

TEST(QupxPrint, Operators) {
  EXPECT_EQ(print_op(QUPX_OP_NI, false), " ni ");
  EXPECT_EQ(print_op(QUPX_OP_EQ, true), " != ");
  EXPECT_EQ(print_op(QUPX_OP_IN, true), " not in ");
  EXPECT_EQ(print_op(QUPX_OP_AND, true), " and not ");
  EXPECT_EQ(print_op(QUPX_OP_OR, false), " or ");
  EXPECT_EQ(print_op(QUPX_OP_LTE, false), " <= ");
  // An unknown kind is no error: print_op still expects code 0, and the output is a single space
  // with no word and no second space.
  EXPECT_EQ(print_op(99, false), " ");
}

// opaque points to the number of calls that may still succeed. With 2 the first two calls return 0
// and the third fails, and later ones go on failing because the counter only falls.
zvrc failing_printer(const char *, int, char, int, void *opaque) {
  int *left = (int *)opaque;
  return (*left)-- > 0 ? (zvrc)0 : (zvrc)ZV_ERROR_IO_ERRNO;
}

TEST(QupxPrint, StopsAtThePrintersFirstError) {
  Parsed p("/a/[b = 1 and c = 2] | /a | asc /b skip 1");
  ASSERT_EQ(p.rc, 0u);
  // Budgets 0 to 4 make the failure land on the first to fifth printer call. The query has to need
  // more than four calls to print, or the largest budget would return 0.
  for (int budget = 0; budget < 5; budget++) {
    int left = budget;
    EXPECT_EQ(qupx_print_query(p.ctx->query, failing_printer, &left), (zvrc)ZV_ERROR_IO_ERRNO);
  }
  EXPECT_EQ(qupx_print_query(nullptr, kul_xstr_printer, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
}

}  // namespace
