// JSON pointer, patch and merge patch: the RFC 6901 section 5, RFC 6902 appendix A and
// RFC 7386 appendix A examples, the non-RFC operations, and the safety rules (canonical
// array indexes, no cycles, parent links, refused records).
#include "kul_ptr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zvxstr.h"

namespace {

// Runs the pointer, patch and merge calls on node trees parsed from literals, then compares the
// printed text or the decimal error code with what each table row expects. A test opens a Pool,
// parse builds the trees in it, the kul calls take their memory from it too, and print turns the
// outcome back into text. The destructor releases the pool at scope end, so no node may be used
// after its Pool is gone; only std::string copies leave a helper. Where the tree was changed,
// check_links also walks its parent, prev and index fields.
struct Pool {
  zvpool *p = zvpool_create_empty();
  ~Pool() { zvpool_destroy(p); }
};

// A print failure comes back as "<code>" instead of failing the test, so tables can expect an
// error in the same column as JSON text. JSON can't begin with '<', so the two forms never
// collide.
std::string print(const KUL_NODE *n) {
  zvxstr *x = zvxstr_create();
  zvrc rc = kul_node_as_json(n, kul_xstr_printer, x, 0);
  // The text is copied by its length here, because the buffer behind x is destroyed on the next
  // line.
  std::string s = rc ? "<" + std::to_string(rc) + ">" : std::string(zvxstr_data(x), zvxstr_length(x));
  zvxstr_destroy(x);
  return s;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// the test therefore goes on with whatever n holds, which starts as null.
KUL_NODE *parse(const char *text, zvpool *pool) {
  KUL_NODE *n = nullptr;
  EXPECT_EQ(kul_node_from_json(text, &n, pool), 0u) << text;
  return n;
}

// Applies patch text to doc text; returns the result text or "<code>".
std::string patched(const char *doc, const char *patch) {
  Pool pool;
  // Both trees and the parsed records share one pool, so patch values that end up in the document
  // still exist when it is printed.
  KUL_NODE *d = parse(doc, pool.p), *p = parse(patch, pool.p);
  KUL_PATCH *recs = nullptr;
  int n = 0;
  zvrc rc = kul_patch_parse(p, &recs, &n, pool.p);
  // Runs only when the records parsed. A code from either stage is returned in the same form, so a
  // row expecting "<86011>" doesn't tell which stage refused the patch.
  if (!rc) rc = kul_node_apply_patch(d, recs, n, pool.p);
  if (rc) return "<" + std::to_string(rc) + ">";
  // print can add a code of its own, so "<...>" here may also mean that the patch was applied but
  // the result can't be printed.
  return print(d);
}

// Equal ignoring member order.
bool same_json(const std::string &a, const char *b) {
  Pool pool;
  KUL_NODE *x = nullptr, *y = nullptr;
  // Text that isn't JSON, such as "<86013>", can't be compared as a tree and must then match b
  // character for character.
  if (kul_node_from_json(a.c_str(), &x, pool.p) || kul_node_from_json(b, &y, pool.p)) return a == b;
  zvrc rc;
  return kul_node_compare(x, y, &rc) == 0;
}

// Walks the whole subtree below n and checks the links that printed text need not reveal: parent,
// sibling order, array index, and the first child's special prev.
void check_links(const KUL_NODE *n) {
  int pos = 0;
  const KUL_NODE *last = nullptr;
  for (const KUL_NODE *c = n->child; c; c = c->next, pos++) {
    EXPECT_EQ(c->parent, n);
    // Only array children carry their position in klidx, so it has to be renumbered after an
    // insert or removal. Object members are left out of this check.
    if (n->type == KUL_TYPE_ARRAY) {
      EXPECT_EQ(c->klidx, pos);
    }
    // The first child is skipped because its prev doesn't name a predecessor; it is checked after
    // the loop.
    if (c != n->child) {
      EXPECT_EQ(c->prev, last);
    }
    last = c;
    check_links(c);
  }
  // pos now holds the number of children. With two or more, the first child's prev points at the
  // last one: in [1,2,3] the node 1 has prev 3. An only child, as in [1], has a null prev.
  if (n->child) {
    EXPECT_EQ(n->child->prev, pos >= 2 ? last : nullptr);
  }
}

// An empty segment is allowed alone ("/") or in the middle ("/a//b" gives three), but a trailing
// slash after a name is refused, as is empty text. "~1" decodes to a slash and "~0" to a tilde; a
// tilde followed by anything else, or by nothing, is an error.
TEST(KulPtr, ParseAndSerialize) {
  struct Case {
    const char *text;
    zvrc rc;
    int cnt;
    const char *first;
  } cases[] = {{"/", 0, 1, ""},           {"", KUL_ERROR_JSON_POINTER, 0, nullptr},
               {"a/b", KUL_ERROR_JSON_POINTER, 0, nullptr}, {"/a/", KUL_ERROR_JSON_POINTER, 0, nullptr},
               {"/a~1b", 0, 1, "a/b"},    {"/a~0b", 0, 1, "a~b"},
               {"/a~2", KUL_ERROR_JSON_POINTER, 0, nullptr}, {"/a~", KUL_ERROR_JSON_POINTER, 0, nullptr},
               {"/a//b", 0, 3, "a"}};
  for (const Case &c : cases) {
    // Reset for every row, so that free below gets null if a refused text leaves p untouched.
    KUL_PTR *p = nullptr;
    EXPECT_EQ(kul_ptr_alloc(c.text, &p), c.rc) << c.text;
    if (!c.rc) {
      EXPECT_EQ(p->cnt, c.cnt) << c.text;
      EXPECT_STREQ(p->n[0], c.first) << c.text;
    }
    // A pointer from kul_ptr_alloc is the caller's to free. Those from kul_ptr_alloc_pool below go
    // with the pool and must not be freed.
    free(p);
  }
  Pool pool;
  KUL_PTR *a = nullptr, *b = nullptr;
  ASSERT_EQ(kul_ptr_alloc_pool("/a~1b", &a, pool.p), 0u);
  zvxstr *x = zvxstr_create();
  ASSERT_EQ(kul_ptr_serialize(a, x), 0u);
  // Segments are written in decoded form: "/a~1b" is held as the single segment "a/b" and comes
  // out as "/a/b", which would parse as two segments.
  EXPECT_STREQ(zvxstr_data(x), "/a/b");
  zvxstr_destroy(x);
  ASSERT_EQ(kul_ptr_alloc_pool("/a~1b", &b, pool.p), 0u);
  EXPECT_EQ(kul_ptr_cmp(a, b), 0);
  ASSERT_EQ(kul_ptr_alloc_pool("/a/b", &b, pool.p), 0u);
  // Comparison goes by segments, so the single "a/b" differs from the pair "a", "b" even though
  // both serialize to the same text.
  EXPECT_NE(kul_ptr_cmp(a, b), 0);
}

// Two layers of escaping apply here: the C literal i\\\\j is i\\j in JSON and names the member
// i\j. Pointers have no backslash escapes, so the table below reaches it with the C literal
// "/i\\j".
const char *kRfc6901 =
    "{\"foo\": [\"bar\", \"baz\"], \"\": 0, \"a/b\": 1, \"c%d\": 2, \"e^f\": 3, \"g|h\": 4, \"i\\\\j\": 5, "
    "\"k\\\"l\": 6, \" \": 7, \"m~n\": 8}";

// Each pointer is resolved twice, in the node tree and in the binary document, and both must print
// the same value. For these lookups "/" means the member with the empty name, giving 0, whereas
// the patch operations below take "/" as the whole document.
TEST(KulPtr, Rfc6901Section5InTreesAndDocuments) {
  struct Case {
    const char *ptr, *value;
  } cases[] = {{"/foo", "[\"bar\",\"baz\"]"}, {"/foo/0", "\"bar\""}, {"/", "0"},  {"/a~1b", "1"},
               {"/c%d", "2"},                 {"/e^f", "3"},         {"/g|h", "4"}, {"/i\\j", "5"},
               {"/k\"l", "6"},                {"/ ", "7"},           {"/m~0n", "8"}};
  Pool pool;
  KUL_NODE *root = parse(kRfc6901, pool.p);
  KUL *doc = nullptr;
  ASSERT_EQ(kul_from_json(&doc, kRfc6901), 0u);
  for (const Case &c : cases) {
    KUL_NODE *n = nullptr;
    ASSERT_EQ(kul_node_at(root, c.ptr, &n), 0u) << c.ptr;
    EXPECT_EQ(print(n), c.value) << c.ptr;
    KUL *v = nullptr;
    // kul_at creates a new handle for each value found, so v is destroyed in every round,
    // separately from doc.
    ASSERT_EQ(kul_at(doc, c.ptr, &v), 0u) << c.ptr;
    zvxstr *x = zvxstr_create();
    ASSERT_EQ(kul_as_json(v, kul_xstr_printer, x, 0), 0u);
    EXPECT_STREQ(zvxstr_data(x), c.value) << c.ptr;
    zvxstr_destroy(x);
    kul_destroy(&v);
  }
  kul_destroy(&doc);
}

TEST(KulPtr, LookupRules) {
  Pool pool;
  KUL_NODE *root = parse("{\"arr\":[10,20],\"o\":{\"y\":1},\"p\":{\"x\":2}}", pool.p), *n = nullptr;
  ASSERT_EQ(kul_node_at(root, "/arr/1", &n), 0u);
  EXPECT_EQ(n->value.i64, 20);
  // An index must be in canonical form, so "01" doesn't find element 1. "-" names the place after
  // the last element, which holds nothing to look up; it is useful only as a target for adding.
  EXPECT_EQ(kul_node_at(root, "/arr/01", &n), (zvrc)KUL_ERROR_PATH_NOTFOUND);
  EXPECT_EQ(kul_node_at(root, "/arr/-", &n), (zvrc)KUL_ERROR_PATH_NOTFOUND);
  // "*" matches any member name, and the search goes on when a match leads nowhere: "o" comes
  // first but has no "x", so "p" is tried and yields 2.
  ASSERT_EQ(kul_node_at(root, "/*/x", &n), 0u);
  EXPECT_EQ(n->value.i64, 2);
  // Names in the tree are matched with case, unlike the key getters of the binary documents, which
  // ignore it.
  EXPECT_EQ(kul_node_at(root, "/ARR", &n), (zvrc)KUL_ERROR_PATH_NOTFOUND);
  EXPECT_EQ(kul_node_at(root, "bad", &n), (zvrc)KUL_ERROR_JSON_POINTER);

  zvrc rc;
  KUL_NODE *other = parse("{\"o\":{\"y\":1.0}}", pool.p);
  // The integer 1 and the double 1.0 differ by type, which gives an ordinary -1. When I64 is
  // demanded, the double doesn't qualify and the result is -2, the value for a comparison that
  // couldn't be made, with the reason in rc.
  EXPECT_EQ(kul_node_compare_path(root, other, "/o/y", KUL_TYPE_NONE, &rc), -1);
  EXPECT_EQ(kul_node_compare_path(root, other, "/o/y", KUL_TYPE_I64, &rc), -2);
  EXPECT_EQ(rc, (zvrc)KUL_ERROR_TYPE_MISMATCHED);
  EXPECT_LT(kul_node_compare_at(root, "/missing", other, "/o", KUL_TYPE_NONE, &rc), 0);
  EXPECT_EQ(kul_node_compare_i64(root, "/arr/0", 10, &rc), 0);
  EXPECT_EQ(kul_node_compare_str(root, "/nope", "x", &rc), -2);
  EXPECT_EQ(rc, (zvrc)KUL_ERROR_PATH_NOTFOUND);
  // Integer against double is a comparison of different types and not an error, so the check is
  // only that the result isn't -2.
  EXPECT_GT(kul_node_compare_f64(root, "/arr/0", 1.0, &rc), -2);
  EXPECT_EQ(kul_node_compare_bool(root, "/arr/0", true, &rc), 1);

  // Detaching returns the node itself and closes the gap: 20 moves to index 0 and, as an only
  // child, must end with a null prev. An index past the end returns null and leaves the tree as it
  // was.
  KUL_NODE *d = kul_node_detach(root, "/arr/0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->value.i64, 10);
  EXPECT_EQ(kul_node_detach(root, "/arr/5"), nullptr);
  EXPECT_EQ(print(root), "{\"arr\":[20],\"o\":{\"y\":1},\"p\":{\"x\":2}}");
  check_links(root);
}

// The "/~01" rows pin the decoding order: "~0" becomes a tilde and the 1 stays, giving the name
// "~1" with value 10. Decoding "~1" first would reach the member "/" and its 9. The number 10 and
// the string "10" must not pass as equal.
TEST(KulPatch, Rfc6902AppendixA) {
  struct Case {
    const char *doc, *patch, *result;  // result null: the patch fails
  } cases[] = {
      {"{\"foo\":\"bar\"}", "[{\"op\":\"add\",\"path\":\"/baz\",\"value\":\"qux\"}]", "{\"baz\":\"qux\",\"foo\":\"bar\"}"},
      {"{\"foo\":[\"bar\",\"baz\"]}", "[{\"op\":\"add\",\"path\":\"/foo/1\",\"value\":\"qux\"}]",
       "{\"foo\":[\"bar\",\"qux\",\"baz\"]}"},
      {"{\"baz\":\"qux\",\"foo\":\"bar\"}", "[{\"op\":\"remove\",\"path\":\"/baz\"}]", "{\"foo\":\"bar\"}"},
      {"{\"foo\":[\"bar\",\"qux\",\"baz\"]}", "[{\"op\":\"remove\",\"path\":\"/foo/1\"}]", "{\"foo\":[\"bar\",\"baz\"]}"},
      {"{\"baz\":\"qux\",\"foo\":\"bar\"}", "[{\"op\":\"replace\",\"path\":\"/baz\",\"value\":\"boo\"}]",
       "{\"baz\":\"boo\",\"foo\":\"bar\"}"},
      {"{\"foo\":{\"bar\":\"baz\",\"waldo\":\"fred\"},\"qux\":{\"corge\":\"grault\"}}",
       "[{\"op\":\"move\",\"from\":\"/foo/waldo\",\"path\":\"/qux/thud\"}]",
       "{\"foo\":{\"bar\":\"baz\"},\"qux\":{\"corge\":\"grault\",\"thud\":\"fred\"}}"},
      {"{\"foo\":[\"all\",\"grass\",\"cows\",\"eat\"]}", "[{\"op\":\"move\",\"from\":\"/foo/1\",\"path\":\"/foo/3\"}]",
       "{\"foo\":[\"all\",\"cows\",\"eat\",\"grass\"]}"},
      {"{\"baz\":\"qux\",\"foo\":[\"a\",2,\"c\"]}",
       "[{\"op\":\"test\",\"path\":\"/baz\",\"value\":\"qux\"},{\"op\":\"test\",\"path\":\"/foo/1\",\"value\":2}]",
       "{\"baz\":\"qux\",\"foo\":[\"a\",2,\"c\"]}"},
      {"{\"baz\":\"qux\"}", "[{\"op\":\"test\",\"path\":\"/baz\",\"value\":\"bar\"}]", nullptr},
      {"{\"foo\":\"bar\"}", "[{\"op\":\"add\",\"path\":\"/child\",\"value\":{\"grandchild\":{}}}]",
       "{\"foo\":\"bar\",\"child\":{\"grandchild\":{}}}"},
      {"{\"foo\":\"bar\"}", "[{\"op\":\"add\",\"path\":\"/baz\",\"value\":\"qux\",\"xyz\":123}]",
       "{\"foo\":\"bar\",\"baz\":\"qux\"}"},
      {"{\"foo\":\"bar\"}", "[{\"op\":\"add\",\"path\":\"/baz/bat\",\"value\":\"qux\"}]", nullptr},
      {"{\"/\":9,\"~1\":10}", "[{\"op\":\"test\",\"path\":\"/~01\",\"value\":10}]", "{\"/\":9,\"~1\":10}"},
      {"{\"/\":9,\"~1\":10}", "[{\"op\":\"test\",\"path\":\"/~01\",\"value\":\"10\"}]", nullptr},
      {"{\"foo\":[\"bar\"]}", "[{\"op\":\"add\",\"path\":\"/foo/-\",\"value\":[\"abc\",\"def\"]}]",
       "{\"foo\":[\"bar\",[\"abc\",\"def\"]]}"},
  };
  // Member order is ignored here, since an added or replaced member may land elsewhere than in the
  // expected text. For failing rows any code will do, so only the leading '<' is checked.
  for (const Case &c : cases) {
    std::string r = patched(c.doc, c.patch);
    if (c.result) {
      EXPECT_TRUE(same_json(r, c.result)) << c.patch << " gave " << r;
    } else {
      EXPECT_EQ(r[0], '<') << c.patch << " gave " << r;
    }
  }
}

// Rows are compared as exact text, so member order counts. Replacing an object member puts the new
// one at the end: {"a":0,"b":2} with a set to 1 prints as {"b":2,"a":1}. Replacing a missing
// member adds it, and removing a missing one succeeds without change.
TEST(KulPatch, EdgesAndExtensions) {
  // Increment keeps the type of its target: on the integer 1, a value of 2.9 counts as 2 and gives
  // 3, while 1.5 plus 2 gives 3.5. A target that is missing, not a number or an array element is
  // refused, as is a value that isn't a number. Copy makes a separate subtree: adding /b/y after
  // copying /a to /b leaves /a alone.
  struct Case {
    // Adding at an index past the end is an error, while removing there does nothing. Malformed
    // indexes such as "01", "x" or "1e0" are refused for both, and "-" is accepted as a place to
    // add but not to replace or remove.
    const char *doc, *patch, *result;  // result "<code>" for a failure
  } cases[] = {
      {"{\"arr\":[1,2]}", "[{\"op\":\"add\",\"path\":\"/arr/-\",\"value\":3}]", "{\"arr\":[1,2,3]}"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"add\",\"path\":\"/arr/5\",\"value\":3}]", "<86015>"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"add\",\"path\":\"/arr/0\",\"value\":3}]", "{\"arr\":[3,1,2]}"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"add\",\"path\":\"/arr/01\",\"value\":3}]", "<86015>"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"add\",\"path\":\"/arr/x\",\"value\":3}]", "<86015>"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"replace\",\"path\":\"/arr/-\",\"value\":3}]", "<86015>"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"replace\",\"path\":\"/arr/x\",\"value\":3}]", "<86015>"},
      {"{\"a\":1}", "[{\"op\":\"remove\",\"path\":\"/zz\"}]", "{\"a\":1}"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"remove\",\"path\":\"/arr/1e0\"}]", "<86015>"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"remove\",\"path\":\"/arr/-\"}]", "<86015>"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"remove\",\"path\":\"/arr/7\"}]", "{\"arr\":[1,2]}"},
      {"{\"a\":0,\"b\":2}", "[{\"op\":\"replace\",\"path\":\"/a\",\"value\":1}]", "{\"b\":2,\"a\":1}"},
      {"{\"b\":2}", "[{\"op\":\"replace\",\"path\":\"/a\",\"value\":1}]", "{\"b\":2,\"a\":1}"},
      {"{\"arr\":[1,2]}", "[{\"op\":\"remove\",\"path\":\"/arr/0\"},{\"op\":\"test\",\"path\":\"/arr/0\",\"value\":2}]",
       "{\"arr\":[2]}"},
      {"{\"a\":{\"x\":1}}", "[{\"op\":\"move\",\"from\":\"/a\",\"path\":\"/b\"}]", "{\"b\":{\"x\":1}}"},
      {"{\"a\":{\"x\":1}}", "[{\"op\":\"copy\",\"from\":\"/a\",\"path\":\"/b\"},{\"op\":\"add\",\"path\":\"/b/y\",\"value\":2}]",
       "{\"a\":{\"x\":1},\"b\":{\"x\":1,\"y\":2}}"},
      {"{\"n\":1}", "[{\"op\":\"increment\",\"path\":\"/n\",\"value\":2}]", "{\"n\":3}"},
      {"{\"n\":1.5}", "[{\"op\":\"increment\",\"path\":\"/n\",\"value\":2}]", "{\"n\":3.5}"},
      {"{\"n\":1}", "[{\"op\":\"increment\",\"path\":\"/n\",\"value\":2.9}]", "{\"n\":3}"},
      {"{\"n\":\"x\"}", "[{\"op\":\"increment\",\"path\":\"/n\",\"value\":2}]", "<86013>"},
      {"{\"n\":1}", "[{\"op\":\"increment\",\"path\":\"/n\",\"value\":\"2\"}]", "<86014>"},
      {"{}", "[{\"op\":\"increment\",\"path\":\"/n\",\"value\":2}]", "<86013>"},
      {"{\"a\":[5]}", "[{\"op\":\"increment\",\"path\":\"/a/0\",\"value\":2}]", "<86013>"},
      {"{}", "[{\"op\":\"add_create\",\"path\":\"/a/b/c\",\"value\":1}]", "{\"a\":{\"b\":{\"c\":1}}}"},
      {"{\"a\":[]}", "[{\"op\":\"add_create\",\"path\":\"/a/b/c\",\"value\":1}]", "<86013>"},
      {"{\"a\":1,\"b\":2}", "[{\"op\":\"swap\",\"from\":\"/a\",\"path\":\"/b\"}]", "{\"a\":2,\"b\":1}"},
      {"{\"a\":1}", "[{\"op\":\"swap\",\"from\":\"/a\",\"path\":\"/b\"}]", "{\"b\":1}"},
      {"{\"a\":1}", "[{\"op\":\"test\",\"path\":\"/a\",\"value\":1.0}]", "<86018>"},
      {"{\"a\":1}", "[{\"op\":\"ad\",\"path\":\"/a\",\"value\":1}]", "<86011>"},
      {"{\"a\":1}", "[{\"op\":\"rem\",\"path\":\"/a\"}]", "<86011>"},
      {"{\"a\":1}", "[{\"path\":\"/a\",\"value\":1}]", "<86011>"},
      {"{\"a\":1}", "[{\"op\":1,\"path\":\"/a\"}]", "<86010>"},
      {"{\"a\":1}", "[5]", "<86010>"},
      {"{\"a\":1}", "[{\"op\":\"add\",\"path\":\"a\",\"value\":1}]", "<86008>"},
      {"{\"a\":1}", "[{\"op\":\"add\",\"value\":1}]", "<86008>"},
      {"{\"a\":1}", "[{\"op\":\"add\",\"path\":\"/b\"}]", "<86012>"},
      {"{\"a\":1}", "[{\"op\":\"move\",\"from\":\"/x\",\"path\":\"/b\"}]", "<86009>"},
      {"{\"a\":{\"b\":{}}}", "[{\"op\":\"move\",\"from\":\"/a\",\"path\":\"/a/b/c\"}]", "<86010>"},
      {"{\"a\":{\"b\":{}}}", "[{\"op\":\"swap\",\"from\":\"/a\",\"path\":\"/a/b\"}]", "<86010>"},
      {"{\"a\":{\"b\":{}}}", "[{\"op\":\"swap\",\"from\":\"/a/b\",\"path\":\"/a\"}]", "<86010>"},
      {"{\"a\":1}", "[{\"op\":\"move\",\"from\":\"/a\",\"path\":\"/a\"}]", "{\"a\":1}"},
      // A move onto its own place needs something there; a move onto an ancestor replaces it.
      {"{\"a\":1}", "[{\"op\":\"move\",\"from\":\"/x\",\"path\":\"/x\"}]", "<86009>"},
      {"{\"a\":[1]}", "[{\"op\":\"move\",\"from\":\"/a/3\",\"path\":\"/a/3\"}]", "<86009>"},
      {"{\"a\":1}", "[{\"op\":\"swap\",\"from\":\"/x\",\"path\":\"/x\"}]", "<86009>"},
      {"{\"a\":[1,2]}", "[{\"op\":\"move\",\"from\":\"/a/1\",\"path\":\"/a/1\"}]", "{\"a\":[1,2]}"},
      {"{\"a\":{\"b\":{\"c\":1}},\"d\":2}", "[{\"op\":\"move\",\"from\":\"/a/b\",\"path\":\"/a\"}]",
       "{\"a\":{\"c\":1},\"d\":2}"},
      {"{\"a\":{\"b\":[7,8]}}", "[{\"op\":\"move\",\"from\":\"/a/b/1\",\"path\":\"/a\"}]", "{\"a\":8}"},
      {"{\"arr\":[{\"x\":5},2]}", "[{\"op\":\"move\",\"from\":\"/arr/0/x\",\"path\":\"/arr/0\"}]",
       "{\"arr\":[5,{},2]}"},
      {"{\"a\":{}}", "[{\"op\":\"move\",\"from\":\"/a/b\",\"path\":\"/a\"}]", "<86009>"},
      {"{\"a\":1}", "[{\"op\":\"replace\",\"path\":\"/\",\"value\":[1]}]", "[1]"},
      {"{\"a\":1}", "[{\"op\":\"remove\",\"path\":\"/\"}]", "<70009>"},
      {"[1,2,3]", "[{\"op\":\"swap\",\"from\":\"/0\",\"path\":\"/2\"}]", "[3,2,1]"},
      {"[1,2,3]", "[{\"op\":\"move\",\"from\":\"/0\",\"path\":\"/-\"}]", "[2,3,1]"},
  };
  // Moving a node below itself would make a cycle, so it is refused, and swap refuses a parent and
  // its descendant in either order. Moving a descendant up is allowed: /a/b onto /a replaces a. In
  // an array the same move inserts instead, so {"x":5} at index 0 gives [5,{},2]. A swap whose
  // target is missing acts as a move.
  for (const Case &c : cases) EXPECT_EQ(patched(c.doc, c.patch), c.result) << c.doc << " + " << c.patch;
}

// Later operations address what earlier ones produced. After the swap, a holds y and b holds
// x:[1,2]; c becomes {"q":[7]}; a gains w; the 1 from b/x moves to the front of c/q, giving [1,7]
// and leaving [2]; last, c is copied to d with that change included.
TEST(KulPatch, ParentLinksStayRight) {
  Pool pool;
  KUL_NODE *d = parse("{\"a\":{\"x\":[1,2]},\"b\":{\"y\":{\"z\":3}},\"c\":[4,5,6]}", pool.p);
  KUL_NODE *p = parse(
      "[{\"op\":\"swap\",\"from\":\"/a\",\"path\":\"/b\"},{\"op\":\"replace\",\"path\":\"/c\",\"value\":{\"q\":[7]}},"
      "{\"op\":\"add\",\"path\":\"/a/w\",\"value\":[8]},{\"op\":\"move\",\"from\":\"/b/x/0\",\"path\":\"/c/q/0\"},"
      "{\"op\":\"copy\",\"from\":\"/c\",\"path\":\"/d\"}]",
      pool.p);
  // The array p is run as a list of patch operations.
  ASSERT_EQ(kul_node_patch_or_merge(d, p, pool.p), 0u);
  check_links(d);
  EXPECT_EQ(print(d), "{\"a\":{\"y\":{\"z\":3},\"w\":[8]},\"b\":{\"x\":[2]},\"c\":{\"q\":[1,7]},\"d\":{\"q\":[1,7]}}");
  KUL_NODE *root = parse("{\"k\":[1]}", pool.p);
  // The array under k gives way to an object, and the null inside the new member n is dropped
  // instead of stored, so both replaced and newly made subtrees get their links checked.
  ASSERT_EQ(kul_node_merge_json(root, "{\"k\":{\"m\":[2]},\"n\":{\"o\":null,\"p\":1}}", pool.p), 0u);
  check_links(root);
  EXPECT_EQ(print(root), "{\"k\":{\"m\":[2]},\"n\":{\"p\":1}}");
}

// A null deletes only when it stands in the patch: the target {"e":null} keeps its own. An object
// patch over an array starts from an empty object, and {"a":{"bb":{"ccc":null}}} still creates the
// empty bb.
TEST(KulMerge, Rfc7386AppendixA) {
  struct Case {
    const char *target, *patch, *result;
  } cases[] = {
      {"{\"a\":\"b\"}", "{\"a\":\"c\"}", "{\"a\":\"c\"}"},
      {"{\"a\":\"b\"}", "{\"b\":\"c\"}", "{\"a\":\"b\",\"b\":\"c\"}"},
      {"{\"a\":\"b\"}", "{\"a\":null}", "{}"},
      {"{\"a\":\"b\",\"b\":\"c\"}", "{\"a\":null}", "{\"b\":\"c\"}"},
      {"{\"a\":[\"b\"]}", "{\"a\":\"c\"}", "{\"a\":\"c\"}"},
      {"{\"a\":\"c\"}", "{\"a\":[\"b\"]}", "{\"a\":[\"b\"]}"},
      {"{\"a\":{\"b\":\"c\"}}", "{\"a\":{\"b\":\"d\",\"c\":null}}", "{\"a\":{\"b\":\"d\"}}"},
      {"{\"a\":[{\"b\":\"c\"}]}", "{\"a\":[1]}", "{\"a\":[1]}"},
      {"[\"a\",\"b\"]", "[\"c\",\"d\"]", "[\"c\",\"d\"]"},
      {"{\"a\":\"b\"}", "[\"c\"]", "[\"c\"]"},
      {"{\"a\":\"foo\"}", "null", "null"},
      {"{\"a\":\"foo\"}", "\"bar\"", "\"bar\""},
      {"{\"e\":null}", "{\"a\":1}", "{\"e\":null,\"a\":1}"},
      {"[1,2]", "{\"a\":\"b\",\"c\":null}", "{\"a\":\"b\"}"},
      {"{}", "{\"a\":{\"bb\":{\"ccc\":null}}}", "{\"a\":{\"bb\":{}}}"},
      {"{\"a\":1,\"b\":{\"c\":2}}", "{\"a\":null,\"b\":{\"c\":null,\"d\":1},\"e\":[1]}", "{\"b\":{\"d\":1},\"e\":[1]}"},
  };
  for (const Case &c : cases) {
    Pool pool;
    KUL_NODE *t = parse(c.target, pool.p), *p = parse(c.patch, pool.p);
    // Starts nonzero so that the assertion below proves the call sets rc on success as well.
    zvrc rc = 1;
    // The returned node is the result to use; t need not be it, for instance when the patch is an
    // array or a scalar that replaces the whole target.
    KUL_NODE *r = kul_node_merge_patch(t, p, pool.p, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(print(r), c.result) << c.target << " + " << c.patch;
    check_links(r);
  }
  Pool pool;
  KUL_NODE *root = parse("{\"a\":1}", pool.p);
  // This call returns only a code, so the caller's root node must itself become the new value,
  // here changing from an object to 5.
  ASSERT_EQ(kul_node_merge_json(root, "5", pool.p), 0u);
  EXPECT_EQ(print(root), "5");
}

TEST(KulPatch, Documents) {
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json(&k, "{\"name\":\"x\",\"n\":1,\"tags\":[\"a\"]}"), 0u);
  ASSERT_EQ(kul_patch_from_json(k, "[{\"op\":\"add\",\"path\":\"/tags/-\",\"value\":\"b\"},"
                                   "{\"op\":\"increment\",\"path\":\"/n\",\"value\":41}]"),
            0u);
  // An object isn't taken as a merge patch by this call and gets a code different from the one for
  // a scalar. Merging goes through kul_merge_json.
  EXPECT_EQ(kul_patch_from_json(k, "{\"a\":1}"), (zvrc)ZV_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(kul_patch_from_json(k, "5"), (zvrc)KUL_ERROR_PATCH_INVALID);
  ASSERT_EQ(kul_merge_json(k, "{\"name\":null,\"extra\":{\"deep\":true}}"), 0u);
  EXPECT_EQ(kul_merge_json(k, "{bad"), (zvrc)KUL_ERROR_PARSE_JSON);
  zvxstr *x = zvxstr_create();
  ASSERT_EQ(kul_as_json(k, kul_xstr_printer, x, 0), 0u);
  // The text shows the two accepted calls only: 1 plus 41 is 42, "b" is appended, name is deleted
  // and extra is added. The three refused calls in between left no trace.
  EXPECT_STREQ(zvxstr_data(x), "{\"n\":42,\"tags\":[\"a\",\"b\"],\"extra\":{\"deep\":true}}");
  zvxstr_destroy(x);
  KUL *patch = nullptr;
  ASSERT_EQ(kul_from_json(&patch, "{\"n\":null}"), 0u);
  // The merge only reads patch, which stays with the caller and is destroyed below. Its null
  // removes n, so the type lookup then reports none.
  ASSERT_EQ(kul_merge_kul(k, patch), 0u);
  EXPECT_EQ(kul_object_get_type(k, "n"), KUL_TYPE_NONE);
  kul_destroy(&patch);
  // Removing the whole document leaves a blank one.
  ASSERT_EQ(kul_patch_from_json(k, "[{\"op\":\"remove\",\"path\":\"/\"}]"), 0u);
  EXPECT_EQ(kul_type(k), KUL_TYPE_NONE);
  zvxstr *y = zvxstr_create();
  // A blank document has no value to print, so printing fails, but the handle remains valid and
  // still has to be destroyed.
  EXPECT_EQ(kul_as_json(k, kul_xstr_printer, y, 0), (zvrc)ZV_ERROR_ASSERTION);
  zvxstr_destroy(y);
  kul_destroy(&k);
}

TEST(KulPatch, CopyPaths) {
  Pool pool;
  KUL_NODE *src = parse("{\"a\":{\"b\":1},\"n\":null,\"s\":\"t\"}", pool.p);
  KUL_NODE *dst = parse("{\"s\":\"old\"}", pool.p);
  // The list ends at the null entry. A path missing from the source is skipped without an error,
  // so one absent member doesn't stop the others.
  const char *ptrs[] = {"/a/b", "/n", "/s", "/missing", nullptr};
  // With the first flag false a null value is skipped, which is why n doesn't appear. The parent a
  // is created on the way to /a/b, and s loses its old value and moves to the end.
  ASSERT_EQ(kul_node_copy_paths(src, dst, ptrs, false, false, pool.p), 0u);
  EXPECT_EQ(print(dst), "{\"a\":{\"b\":1},\"s\":\"t\"}");
  // With the first flag true the null is copied as a value.
  ASSERT_EQ(kul_node_copy_path(src, "/n", dst, "/n", true, false, pool.p), 0u);
  EXPECT_EQ(print(dst), "{\"a\":{\"b\":1},\"s\":\"t\",\"n\":null}");
  ASSERT_EQ(kul_node_copy_path(src, "/", dst, "/whole", false, false, pool.p), 0u);
  // The target lies inside its own source in the same tree, which would close a cycle, so the copy
  // is refused.
  EXPECT_EQ(kul_node_copy_path(src, "/a", src, "/a/b/c", false, true, pool.p), (zvrc)KUL_ERROR_PATCH_INVALID);
  check_links(dst);
}

}  // namespace
