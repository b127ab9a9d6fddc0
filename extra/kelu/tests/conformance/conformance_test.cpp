// Outside conformance corpora, fetched by fetch_corpora.sh into $VELMO_NPM_CACHE (default
// ~/.cache/velmo-npm): the JSON parsing test suite and the JSON patch test cases. Every
// departure is listed below as data with its reason; anything else must pass.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kul_ptr.h"
#include "zvxstr.h"

namespace {

std::string cache_dir() {
  const char *c = getenv("VELMO_NPM_CACHE");
  if (c && *c) return c;
  const char *h = getenv("HOME");
  return std::string(h ? h : "/tmp") + "/.cache/velmo-npm";
}

bool read_file(const std::string &path, std::string *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

struct Pool {
  zvpool *p = zvpool_create_empty();
  ~Pool() { zvpool_destroy(p); }
};

std::string print(const KUL_NODE *n) {
  zvxstr *x = zvxstr_create();
  zvrc rc = kul_node_as_json(n, kul_xstr_printer, x, 0);
  std::string s = rc ? "" : std::string(zvxstr_data(x), zvxstr_length(x));
  zvxstr_destroy(x);
  return s;
}

// y_ cases refused on purpose.
const std::set<std::string> kYesRefused = {};

// n_ cases accepted on purpose: the parser's documented leniencies.
const std::set<std::string> kNoAccepted = {
    // Commas are optional separators and a trailing comma is accepted.
    "n_array_1_true_without_comma.json", "n_array_comma_and_number.json", "n_array_double_comma.json",
    "n_array_double_extra_comma.json", "n_array_extra_comma.json", "n_array_inner_array_no_comma.json",
    "n_array_just_comma.json", "n_array_missing_value.json", "n_array_number_and_comma.json",
    "n_array_number_and_several_commas.json", "n_number_1_000.json",
    "n_object_lone_continuation_byte_in_key_and_trailing_comma.json", "n_object_several_trailing_commas.json",
    "n_object_trailing_comma.json", "n_object_two_commas_in_a_row.json",
    // Text after the first complete value is not examined (a NUL ends the text).
    "n_array_comma_after_close.json", "n_array_extra_close.json", "n_multidigit_number_then_00.json",
    "n_object_trailing_comment.json", "n_object_trailing_comment_open.json",
    "n_object_trailing_comment_slash_open.json", "n_object_trailing_comment_slash_open_incomplete.json",
    "n_object_with_trailing_garbage.json", "n_string_with_trailing_garbage.json",
    "n_structure_array_trailing_garbage.json", "n_structure_array_with_extra_array_close.json",
    "n_structure_close_unopened_array.json", "n_structure_double_array.json",
    "n_structure_number_with_trailing_garbage.json", "n_structure_object_followed_by_closing_object.json",
    "n_structure_object_with_trailing_garbage.json", "n_structure_trailing_#.json",
    // Leading zeros are read as decimal digits.
    "n_number_-01.json", "n_number_neg_int_starting_with_zero.json", "n_number_with_leading_zero.json",
    // A backslash before a character that starts no escape stays a backslash.
    "n_string_escape_x.json", "n_string_escaped_ctrl_char_tab.json", "n_string_escaped_emoji.json",
    "n_string_invalid_backslash_esc.json", "n_string_invalid_utf8_after_escape.json",
    "n_string_unicode_CapitalU.json",
    // Control characters inside texts are copied as they are (and escaped on output).
    "n_string_unescaped_newline.json", "n_string_unescaped_tab.json",
    // (n_number_1_000: "1 000.0" reads as 1 and 0.0 by the two leniencies above.)
};

TEST(KulConformance, JsonParsingSuite) {
  std::string dir = cache_dir() + "/jsonts";
  DIR *d = opendir(dir.c_str());
  if (!d) GTEST_SKIP() << "corpus not fetched: " << dir;
  std::vector<std::string> names;
  for (dirent *e; (e = readdir(d));)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  ASSERT_GT(names.size(), 300u);
  std::set<std::string> unexpected_accept, unexpected_refuse;
  for (const std::string &name : names) {
    std::string text;
    ASSERT_TRUE(read_file(dir + "/" + name, &text));
    Pool pool;
    KUL_NODE *root = nullptr;
    zvrc rc = kul_node_from_json(text.c_str(), &root, pool.p);
    if (!rc) {
      // Our own output always parses back to the same text.
      std::string out = print(root);
      KUL_NODE *back = nullptr;
      // Our own output always parses back; after one round (-0 reads as the integer 0) the
      // text is stable.
      ASSERT_EQ(kul_node_from_json(out.c_str(), &back, pool.p), 0u) << name;
      std::string again = print(back);
      KUL_NODE *third = nullptr;
      ASSERT_EQ(kul_node_from_json(again.c_str(), &third, pool.p), 0u) << name;
      EXPECT_EQ(print(third), again) << name;
    }
    if (name[0] == 'y' && rc && !kYesRefused.count(name)) unexpected_refuse.insert(name);
    if (name[0] == 'n' && !rc && !kNoAccepted.count(name)) unexpected_accept.insert(name);
  }
  std::string ua, ur;
  for (auto &s : unexpected_accept) ua += s + " ";
  for (auto &s : unexpected_refuse) ur += s + " ";
  EXPECT_TRUE(unexpected_accept.empty()) << "accepted: " << ua;
  EXPECT_TRUE(unexpected_refuse.empty()) << "refused: " << ur;
}

// Patch cases whose outcome differs on purpose, by comment.
const std::set<std::string> kPatchDepartures = {
    // "/" names the whole document (RFC 6901 would read it as the member "").
    "Add, / target",
    // A pointer must start with "/" and may not end with one: "" and "/foo/" are invalid.
    "Add, /foo/ deep target (trailing slash)", "replace whole document",
    "replacing the root of the document is possible with add",
    // "remove" of something that is not there succeeds and changes nothing (here "1e0" names
    // no element, so /baz/1e0/qux is not there).
    "test remove with bad number should fail",
};

const KUL_NODE *member(const KUL_NODE *obj, const char *key) {
  size_t l = strlen(key);
  for (const KUL_NODE *c = obj->child; c; c = c->next)
    if ((size_t)c->klidx == l && !memcmp(c->key, key, l)) return c;
  return nullptr;
}

void run_patch_file(const std::string &file, int *ran) {
  std::string text;
  ASSERT_TRUE(read_file(file, &text)) << file;
  Pool pool;
  KUL_NODE *cases = nullptr;
  ASSERT_EQ(kul_node_from_json(text.c_str(), &cases, pool.p), 0u) << file;
  int i = 0;
  for (const KUL_NODE *c = cases->child; c; c = c->next, i++) {
    const KUL_NODE *disabled = member(c, "disabled");
    if (disabled && disabled->type == KUL_TYPE_BOOL && disabled->value.vbool) continue;
    const KUL_NODE *comment = member(c, "comment"), *doc = member(c, "doc"), *patch = member(c, "patch"),
                   *expected = member(c, "expected"), *error = member(c, "error");
    std::string label = comment ? std::string(comment->value.str, (size_t)comment->vsize) : "#" + std::to_string(i);
    if (!doc || !patch) continue;
    Pool work;
    KUL_NODE *d = nullptr, *p = nullptr;
    ASSERT_EQ(kul_node_clone(doc, &d, work.p), 0u);
    ASSERT_EQ(kul_node_clone(patch, &p, work.p), 0u);
    KUL_PATCH *recs = nullptr;
    int n = 0;
    zvrc rc = kul_patch_parse(p, &recs, &n, work.p);
    if (!rc) rc = kul_node_apply_patch(d, recs, n, work.p);
    bool departure = kPatchDepartures.count(label) > 0;
    bool ok;
    if (error) {
      ok = rc != 0;
    } else if (expected) {
      zvrc crc = 0;
      ok = !rc && kul_node_compare(d, expected, &crc) == 0 && !crc;
    } else {
      ok = true;
    }
    (*ran)++;
    EXPECT_TRUE(ok != departure) << file << ": " << label << (departure ? " (listed departure now passes)" : "")
                                 << " rc=" << rc << " got " << (rc ? "" : print(d));
  }
}

TEST(KulConformance, JsonPatchSuite) {
  std::string dir = cache_dir() + "/node_modules/json-patch-test-suite";
  std::string probe;
  if (!read_file(dir + "/tests.json", &probe)) GTEST_SKIP() << "corpus not fetched: " << dir;
  int ran = 0;
  run_patch_file(dir + "/tests.json", &ran);
  run_patch_file(dir + "/spec_tests.json", &ran);
  EXPECT_GT(ran, 80);
}

}  // namespace
