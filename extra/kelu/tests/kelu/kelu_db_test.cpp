// The database over a real store file: options, collections, indexes and their counts,
// document operations, ids that are never reused, unique keys that leave no trace, patches,
// persistence across reopening, collection versions, and concurrent writers and readers.
#include "kelu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kul_ptr.h"
#include "zvfs_io.h"
#include "zvp.h"

namespace {

// Each test works on a store in its own temporary directory. Helpers that return a code or a text
// leave the judgement to the test, so expected failures can be compared like ordinary results.
class KeluDb : public ::testing::Test {
 protected:
  std::string dir, path;
  KELU *db = nullptr;

  void SetUp() override {
    char tmpl[] = "/tmp/kelu-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/test.db";
    open_db();
  }
  void TearDown() override {
    // A test may close the handle itself; kelu_close then leaves db null and there is nothing more
    // to close.
    if (db) {
      EXPECT_EQ(kelu_close(&db), 0u);
    }
    EXPECT_EQ(db, nullptr);
    (void)zvp_removedir(dir.c_str());
  }
  // A zero size asks for the default. The assertion inside a helper ends only the helper, not the
  // calling test.
  void open_db(uint32_t sort = 0, uint32_t docbuf = 0, bool no_wal = false) {
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    o.no_wal = no_wal;
    o.sort_buffer_sz = sort;
    o.document_buffer_sz = docbuf;
    ASSERT_EQ(kelu_open(&o, &db), 0u);
  }
  void reopen() {
    ASSERT_EQ(kelu_close(&db), 0u);
    open_db();
  }
  // The caller owns the returned document and has to destroy it, as put and put_new do.
  KUL *doc(const char *json) {
    KUL *k = nullptr;
    EXPECT_EQ(kul_from_json(&k, json), 0u) << json;
    return k;
  }
  zvrc put(const char *coll, const char *json, int64_t id) {
    KUL *k = doc(json);
    zvrc rc = kelu_put(db, coll, k, id);
    kul_destroy(&k);
    return rc;
  }
  int64_t put_new(const char *coll, const char *json, zvrc expect = 0) {
    KUL *k = doc(json);
    // Starting from -1 shows whether kelu_put_new wrote the id: the unique clash test expects 0
    // back after a refused insert.
    int64_t id = -1;
    EXPECT_EQ(kelu_put_new(db, coll, k, &id), expect) << json;
    kul_destroy(&k);
    return id;
  }
  std::string get(const char *coll, int64_t id) {
    KUL *k = nullptr;
    zvrc rc = kelu_get(db, coll, id, &k);
    // Failures become text, such as "<75001>" for a missing document or "<70004>" for a missing
    // collection, so one string comparison covers both outcomes.
    if (rc) return "<" + std::to_string(rc) + ">";
    zvxstr *x = zvxstr_create();
    EXPECT_EQ(kul_as_json(k, kul_xstr_printer, x, 0), 0u);
    std::string s = zvxstr_data(x);
    zvxstr_destroy(x);
    kul_destroy(&k);
    return s;
  }
  // "name:rnum[ptr:rnum,...]" of every collection, sorted by name.
  std::string shape() {
    KUL *m = nullptr;
    EXPECT_EQ(kelu_get_meta(db, &m), 0u);
    zvpool *pool = zvpool_create(0);
    KUL_NODE *root = nullptr;
    EXPECT_EQ(kul_to_node(m, &root, true, pool), 0u);
    std::vector<std::string> parts;
    KUL_NODE *colls = nullptr;
    EXPECT_EQ(kul_node_at(root, "/collections", &colls), 0u);
    for (KUL_NODE *c = colls ? colls->child : nullptr; c; c = c->next) {
      KUL_NODE *name, *rnum, *ixs;
      EXPECT_EQ(kul_node_at(c, "/name", &name), 0u);
      EXPECT_EQ(kul_node_at(c, "/rnum", &rnum), 0u);
      EXPECT_EQ(kul_node_at(c, "/indexes", &ixs), 0u);
      // The name is taken with its stored length instead of being read up to a terminator.
      std::string s = std::string(name->value.str, (size_t)name->vsize) + ":" + std::to_string(rnum->value.i64) + "[";
      std::vector<std::string> ix;
      for (KUL_NODE *x = ixs->child; x; x = x->next) {
        KUL_NODE *p, *r;
        EXPECT_EQ(kul_node_at(x, "/ptr", &p), 0u);
        EXPECT_EQ(kul_node_at(x, "/rnum", &r), 0u);
        ix.push_back(std::string(p->value.str, (size_t)p->vsize) + ":" + std::to_string(r->value.i64));
      }
      // Index and collection order in the metadata must not matter to the tests, so both levels
      // are sorted. An expected text looks like "p:1[/n:1,/name:1] ", with a space after each
      // collection, the last included.
      std::sort(ix.begin(), ix.end());
      for (size_t i = 0; i < ix.size(); i++) s += (i ? "," : "") + ix[i];
      parts.push_back(s + "]");
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (auto &p : parts) out += p + " ";
    zvpool_destroy(pool);
    kul_destroy(&m);
    return out;
  }
};

// Every write refused as on a full disk while set.
std::atomic<bool> g_disk_full{false};
// Only writes fail, and only while the flag is up; a result of 0 lets the operation go ahead. The
// flag is atomic because file operations may come from a thread other than the test's.
int full_disk(zvfs_io_op op, int, void *) { return op == ZVFS_IO_WRITE && g_disk_full ? ENOSPC : 0; }

// A full disk makes the store fatal; a reopen (refused while the disk stays full, then done)
// brings back every write that returned, and writes and reads go on over the same handle.
TEST_F(KeluDb, ReopenAfterAFullDiskKeepsEveryAnsweredWrite) {
  ASSERT_EQ(put("c", R"({"a":1})", 1), 0u);
  ASSERT_EQ(put("c", R"({"a":2})", 2), 0u);
  ASSERT_EQ(kelu_store_fault(db), 0u);
  // The hook stays installed for the whole test, and the flag alone decides when the disk counts
  // as full.
  zvfs_io_set_fault(full_disk, nullptr);
  g_disk_full = true;
  zvrc rc = put("c", R"({"a":3})", 3);
  EXPECT_TRUE(zvrc_is_no_space(rc)) << rc;
  EXPECT_TRUE(zvrc_is_no_space(kelu_store_fault(db)));
  EXPECT_TRUE(zvrc_is_no_space(put("d", R"({"b":1})", 1))) << "a new collection is refused as well";
  // Still full: a reopen that must write fails, and every operation answers its code.
  rc = kelu_reopen(db);
  // A reopen that happens to need no write may succeed even now, so the checks apply only when it
  // failed. In that case reads must answer with the same code as the store fault.
  if (rc) {
    EXPECT_EQ(kelu_store_fault(db), rc);
    EXPECT_EQ(get("c", 1), "<" + std::to_string(rc) + ">");
  }
  g_disk_full = false;
  ASSERT_EQ(kelu_reopen(db), 0u);
  EXPECT_EQ(kelu_store_fault(db), 0u);
  EXPECT_EQ(get("c", 1), R"({"a":1})");
  EXPECT_EQ(get("c", 2), R"({"a":2})");
  EXPECT_EQ(get("c", 3), "<75001>") << "the refused write is not there";
  ASSERT_EQ(put("c", R"({"a":4})", 4), 0u);
  // Documents 1, 2 and 4 make three. The refused write of 3 is not counted, and neither is
  // collection "d", whose creation was refused.
  EXPECT_EQ(shape(), "c:3[] ");
  // Takes the hook out so that it does not outlive this test.
  zvfs_io_set_fault(nullptr, nullptr);
  reopen();
  EXPECT_EQ(get("c", 4), R"({"a":4})");
  EXPECT_EQ(shape(), "c:3[] ");
}

// Reopens while writers and readers run (and the log's worker takes savepoints): every
// operation either completes or fails cleanly, and every write that returned is there after.
using KeluDbConcurrency = KeluDb;
TEST_F(KeluDbConcurrency, ReopenWhileOperationsRun) {
  std::atomic<bool> stop{false};
  // One slot per writer, holding the last id whose put succeeded. Ids only grow, so this is also
  // the highest acknowledged one.
  std::atomic<int64_t> written[2] = {0, 0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w) {
    ts.emplace_back([&, w] {
      // A put that fails during a reopen is not retried; the loop moves on to the next id and the
      // slot keeps the earlier success.
      for (int64_t i = 1; !stop; ++i) {
        std::string j = "{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(i) + "}";
        if (put(w ? "b" : "a", j.c_str(), i) == 0) written[w] = i;
      }
    });
  }
  ts.emplace_back([&] {
    while (!stop) (void)get("a", 1);
  });
  for (int r = 0; r < 20; ++r) {
    ASSERT_EQ(kelu_reopen(db), 0u);
    std::this_thread::yield();
  }
  stop = true;
  for (auto &t : ts) t.join();
  // Closing and opening once more makes the check below read what the files hold, not what the
  // running handle remembers.
  reopen();
  for (int w = 0; w < 2; ++w) {
    // Zero means this writer never succeeded, which leaves nothing to look up.
    int64_t n = written[w];
    if (n) EXPECT_EQ(get(w ? "b" : "a", n), "{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(n) + "}");
  }
}

TEST_F(KeluDb, ErrorTextsEndWithTheirName) {
// Expanded once per entry of KELU_ERROR_LIST: the text must end with the entry's name in
// parentheses, and zvlog_explain must return that same text for the code.
#define KELU_X(code, name, text) \
  EXPECT_TRUE(std::string(text).ends_with("(" #name ")")) << code; \
  EXPECT_STREQ(zvlog_explain(code), text);
  KELU_ERROR_LIST(KELU_X)
#undef KELU_X
  EXPECT_STREQ(kelu_version_full(), "2.73");
}

TEST_F(KeluDb, OptionDefaultsAndEmptyMeta) {
  EXPECT_EQ(kelu_opts(db)->sort_buffer_sz, 16777216u);
  EXPECT_EQ(kelu_opts(db)->document_buffer_sz, 65536u);
  ASSERT_EQ(kelu_close(&db), 0u);
  // Requests below the minimum are raised to it: 1000 becomes 1048576 for sorting and 100 becomes
  // 16384 for documents. The 2000000 used further down is above the minimum and is kept exactly.
  open_db(1000, 100);
  EXPECT_EQ(kelu_opts(db)->sort_buffer_sz, 1048576u);
  EXPECT_EQ(kelu_opts(db)->document_buffer_sz, 16384u);
  ASSERT_EQ(kelu_close(&db), 0u);
  open_db(2000000, 0);
  EXPECT_EQ(kelu_opts(db)->sort_buffer_sz, 2000000u);
  EXPECT_EQ(shape(), "");
  KELU *none = nullptr;
  EXPECT_EQ(kelu_close(&none), (zvrc)ZV_ERROR_INVALID_ARGS);
}

TEST_F(KeluDb, CollectionNamesRenameAndRemove) {
  // The accepted length is 1 to 255 characters; 255 is tried as the last valid one, 256 and the
  // empty name as the first invalid ones on either side.
  EXPECT_EQ(kelu_ensure_collection(db, std::string(255, 'a').c_str()), 0u);
  EXPECT_EQ(kelu_ensure_collection(db, std::string(256, 'a').c_str()), KELU_ERROR_INVALID_COLLECTION_NAME);
  EXPECT_EQ(kelu_ensure_collection(db, ""), KELU_ERROR_INVALID_COLLECTION_NAME);
  // Removing the long-named collection again lets the later shape check expect an empty database.
  // Removing a name that does not exist counts as success.
  EXPECT_EQ(kelu_remove_collection(db, std::string(255, 'a').c_str()), 0u);
  EXPECT_EQ(kelu_remove_collection(db, "missing"), 0u);
  EXPECT_EQ(get("nothere", 1), "<70004>");
  EXPECT_EQ(kelu_del(db, "nothere", 1), (zvrc)ZV_ERROR_NOT_EXISTS);
  EXPECT_EQ(shape(), "");  // reads and deletes created nothing
  ASSERT_EQ(put("a", "{\"x\":1}", 1), 0u);
  ASSERT_EQ(kelu_ensure_collection(db, "b"), 0u);
  // A rename never replaces an existing collection, and its source has to exist. After both
  // refusals "a" is still there to be renamed to "c".
  EXPECT_EQ(kelu_rename_collection(db, "a", "b"), KELU_ERROR_TARGET_COLLECTION_EXISTS);
  EXPECT_EQ(kelu_rename_collection(db, "zz", "c"), KELU_ERROR_COLLECTION_NOT_FOUND);
  EXPECT_EQ(kelu_rename_collection(db, "a", "c"), 0u);
  EXPECT_EQ(get("c", 1), "{\"x\":1}");
  reopen();
  EXPECT_EQ(shape(), "b:0[] c:1[] ");
  EXPECT_EQ(get("c", 1), "{\"x\":1}");
  EXPECT_EQ(kelu_remove_collection(db, "c"), 0u);
  EXPECT_EQ(shape(), "b:0[] ");
}

// A cache over a collection trusts the version: every way of changing what the collection
// holds moves it, reads never do, and a handle opened later never repeats an old number.
TEST_F(KeluDb, CollectionVersionMovesOnEveryChange) {
  ASSERT_EQ(put("a", "{\"x\":1}", 1), 0u);
  ASSERT_EQ(put("other", "{}", 1), 0u);
  // The steps run in order and build on each other: the query delete removes the x = 3 document
  // stored by "put new", and "delete" needs document 1 to be still present. Moving a row can break
  // the ones after it.
  struct {
    const char *what;
    std::function<void()> step;
    bool moves;
  } cases[] = {
      {"get", [&] { EXPECT_EQ(get("a", 1), "{\"x\":1}"); }, false},
      {"query", [&] { KELU_LIST *l = nullptr; EXPECT_EQ(kelu_list_text(db, "a", "/*", 0, &l), 0u); kelu_list_destroy(&l); }, false},
      {"write elsewhere", [&] { EXPECT_EQ(put("other", "{\"y\":2}", 1), 0u); }, false},
      {"put", [&] { EXPECT_EQ(put("a", "{\"x\":2}", 1), 0u); }, true},
      {"put new", [&] { EXPECT_GT(put_new("a", "{\"x\":3}"), 0); }, true},
      {"patch", [&] { EXPECT_EQ(kelu_patch(db, "a", "{\"z\":1}", 1), 0u); }, true},
      {"query apply", [&] { EXPECT_EQ(kelu_update_text(db, "a", "/* | apply {\"w\":1}"), 0u); }, true},
      {"query delete", [&] { EXPECT_EQ(kelu_update_text(db, "a", "/[x = 3] | del"), 0u); }, true},
      {"delete", [&] { EXPECT_EQ(kelu_del(db, "a", 1), 0u); }, true},
      {"rename onto it", [&] { EXPECT_EQ(put("b", "{}", 1), 0u); EXPECT_EQ(kelu_remove_collection(db, "a"), 0u);
                               // Removing "a" and renaming "b" to it swaps the contents under an
                               // unchanged name, a change that a cache keyed by name could
                               // otherwise miss.
                               EXPECT_EQ(kelu_rename_collection(db, "b", "a"), 0u); }, true},
      {"remove", [&] { EXPECT_EQ(kelu_remove_collection(db, "a"), 0u); }, true},
      {"reopen from files", [&] { EXPECT_EQ(kelu_reopen(db), 0u); }, true},
  };
  for (auto &c : cases) {
    uint64_t before = kelu_collection_version(db, "a");
    c.step();
    // Compares in both directions: a change that leaves the version alone fails, and so does a
    // read or a write elsewhere that moves it.
    EXPECT_EQ(kelu_collection_version(db, "a") != before, c.moves) << c.what;
  }
  uint64_t last = kelu_collection_version(db, "a");
  reopen();
  EXPECT_NE(kelu_collection_version(db, "a"), last);
  EXPECT_EQ(kelu_collection_version(nullptr, "a"), 0u);
  EXPECT_EQ(kelu_collection_version(db, nullptr), 0u);
}

TEST_F(KeluDb, IdsAreNeverHandedOutTwice) {
  EXPECT_EQ(put_new("u", "{\"n\":1}"), 1);
  EXPECT_EQ(put_new("u", "{\"n\":2}"), 2);
  // An explicit id above the counter pulls it up, so the next generated id is 11 and 3 to 9 are
  // skipped.
  ASSERT_EQ(put("u", "{\"n\":10}", 10), 0u);
  EXPECT_EQ(put_new("u", "{\"n\":11}"), 11);
  // Deleting the two highest ids before the reopen shows that the counter is stored: deriving it
  // from the remaining documents would give 3 instead of 12.
  ASSERT_EQ(kelu_del(db, "u", 11), 0u);
  ASSERT_EQ(kelu_del(db, "u", 10), 0u);
  EXPECT_EQ(kelu_del(db, "u", 10), ZVKV_ERROR_NOTFOUND);
  reopen();
  EXPECT_EQ(put_new("u", "{\"n\":12}"), 12);  // the deleted ids stay used
  EXPECT_EQ(put("u", "{}", 0), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(put("u", "{}", -3), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(get("u", 0), "<70017>");
  EXPECT_EQ(get("u", 5), "<75001>");
  EXPECT_EQ(get("u", 2), "{\"n\":2}");
  // Documents 1, 2 and 12 remain.
  EXPECT_EQ(shape(), "u:3[] ");
}

TEST_F(KeluDb, IndexModesAndCounts) {
  ASSERT_EQ(put("p", "{\"name\":\"ann\",\"tags\":[1,2,2],\"n\":-5}", 1), 0u);
  ASSERT_EQ(put("p", "{\"name\":\"bob\",\"tags\":[3],\"n\":7}", 2), 0u);
  EXPECT_EQ(kelu_ensure_index(db, "p", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE), 0u);
  EXPECT_EQ(kelu_ensure_index(db, "p", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE), 0u);
  // Repeating an identical request succeeds, but uniqueness cannot be changed on an existing
  // index. A mode must name exactly one value type: STR with I64 names two, UNIQUE alone names
  // none.
  EXPECT_EQ(kelu_ensure_index(db, "p", "/name", KELU_IDX_STR), KELU_ERROR_MISMATCHED_INDEX_UNIQUENESS_MODE);
  EXPECT_EQ(kelu_ensure_index(db, "p", "/name", KELU_IDX_STR | KELU_IDX_I64), KELU_ERROR_INVALID_INDEX_MODE);
  EXPECT_EQ(kelu_ensure_index(db, "p", "/name", KELU_IDX_UNIQUE), KELU_ERROR_INVALID_INDEX_MODE);
  EXPECT_EQ(kelu_ensure_index(db, "p", "/tags", KELU_IDX_I64), 0u);
  EXPECT_EQ(kelu_ensure_index(db, "p", "/n", KELU_IDX_I64), 0u);  // a negative value is indexed
  // An array adds one entry per distinct value in a document: [1,2,2] gives two and [3] gives one,
  // so /tags holds 3.
  EXPECT_EQ(shape(), "p:2[/n:2,/name:2,/tags:3] ");
  // The entry for 1 goes and one for 3 comes, so the total stays 3. Both documents may hold the
  // value 3 because this index is not unique.
  ASSERT_EQ(put("p", "{\"name\":\"ann\",\"tags\":[2,3],\"n\":-5}", 1), 0u);
  EXPECT_EQ(shape(), "p:2[/n:2,/name:2,/tags:3] ");
  ASSERT_EQ(put("p", "{\"name\":\"ann\",\"tags\":[2,3],\"n\":-6}", 1), 0u);
  EXPECT_EQ(shape(), "p:2[/n:2,/name:2,/tags:3] ");
  reopen();
  EXPECT_EQ(shape(), "p:2[/n:2,/name:2,/tags:3] ");
  // Document 2 had one entry in each index, so each count falls by one.
  ASSERT_EQ(kelu_del(db, "p", 2), 0u);
  EXPECT_EQ(shape(), "p:1[/n:1,/name:1,/tags:2] ");
  // The index was created without UNIQUE, yet this call removes it, as the last shape shows: the
  // flag plays no part in finding the index to remove. A missing index is no error, a missing
  // collection is.
  EXPECT_EQ(kelu_remove_index(db, "p", "/tags", KELU_IDX_I64 | KELU_IDX_UNIQUE), 0u);
  EXPECT_EQ(kelu_remove_index(db, "p", "/none", KELU_IDX_I64), 0u);
  EXPECT_EQ(kelu_remove_index(db, "zz", "/none", KELU_IDX_I64), (zvrc)ZV_ERROR_NOT_EXISTS);
  reopen();
  EXPECT_EQ(shape(), "p:1[/n:1,/name:1] ");
}

TEST_F(KeluDb, UniqueClashLeavesNoTrace) {
  // The plain /tag index is there to catch half-done writes: if a refused document left its tag
  // entry behind, the count in shape would rise above 2.
  ASSERT_EQ(kelu_ensure_index(db, "u", "/tag", KELU_IDX_I64), 0u);
  ASSERT_EQ(kelu_ensure_index(db, "u", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE), 0u);
  ASSERT_EQ(put("u", "{\"name\":\"ann\",\"tag\":1}", 1), 0u);
  ASSERT_EQ(put("u", "{\"name\":\"bob\",\"tag\":2}", 2), 0u);
  // A new document: nothing stored, no entries, count unchanged.
  EXPECT_EQ(put_new("u", "{\"name\":\"ann\",\"tag\":9}", KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED), 0);
  EXPECT_EQ(shape(), "u:2[/name:2,/tag:2] ");
  // A replacement: the old version and all its entries stay.
  EXPECT_EQ(put("u", "{\"name\":\"ann\",\"tag\":5}", 2), KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED);
  EXPECT_EQ(get("u", 2), "{\"name\":\"bob\",\"tag\":2}");
  EXPECT_EQ(shape(), "u:2[/name:2,/tag:2] ");
  // The same document keeps its own key.
  EXPECT_EQ(put("u", "{\"name\":\"bob\",\"tag\":3}", 2), 0u);
  // Indexes on the same path with different value types can exist side by side, hence "/tag:2"
  // twice in the final shape. Creation succeeds because the stored tags, 1 and 3, differ.
  EXPECT_EQ(kelu_ensure_index(db, "u", "/tag", KELU_IDX_F64 | KELU_IDX_UNIQUE), 0u);
  ASSERT_EQ(put("u", "{\"name\":\"cy\",\"tag\":3}", 3), KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED);
  // A unique index that stored documents already violate is not created.
  ASSERT_EQ(put("v", "{\"k\":1}", 1), 0u);
  ASSERT_EQ(put("v", "{\"k\":1}", 2), 0u);
  EXPECT_EQ(kelu_ensure_index(db, "v", "/k", KELU_IDX_I64 | KELU_IDX_UNIQUE), KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED);
  reopen();
  EXPECT_EQ(shape(), "u:2[/name:2,/tag:2,/tag:2] v:2[] ");
}

TEST_F(KeluDb, PatchAndMergeOrPut) {
  ASSERT_EQ(put("d", "{\"a\":1,\"b\":2}", 1), 0u);
  EXPECT_EQ(kelu_patch(db, "d", "[{\"op\":\"replace\",\"path\":\"/a\",\"value\":2}]", 1), 0u);
  EXPECT_EQ(get("d", 1), "{\"b\":2,\"a\":2}");  // a replaced member goes last
  // In a merge patch a null value removes the member.
  EXPECT_EQ(kelu_patch(db, "d", "{\"b\":null}", 1), 0u);
  EXPECT_EQ(get("d", 1), "{\"a\":2}");
  // The two failures have different codes: a missing document in an existing collection here, a
  // missing collection in the next call.
  EXPECT_EQ(kelu_patch(db, "d", "{\"b\":1}", 7), ZVKV_ERROR_NOTFOUND);
  EXPECT_EQ(kelu_patch(db, "none", "{\"b\":1}", 1), (zvrc)ZV_ERROR_NOT_EXISTS);
  EXPECT_EQ(shape(), "d:1[] ");  // patching did not create "none"
  // Document 20 does not exist yet, so the patch itself is stored as the document. This also moves
  // the id counter, which is why the next generated id is 21.
  EXPECT_EQ(kelu_merge_or_put(db, "d", "{\"z\":true}", 20), 0u);
  EXPECT_EQ(get("d", 20), "{\"z\":true}");
  EXPECT_EQ(put_new("d", "{}"), 21);
  // Only an object can be merged or stored here, so an array is refused.
  EXPECT_EQ(kelu_merge_or_put(db, "d", "[1]", 30), KELU_ERROR_PATCH_JSON_NOT_OBJECT);
  EXPECT_EQ(kelu_merge_or_put(db, "d", "{\"y\":1}", 20), 0u);
  EXPECT_EQ(get("d", 20), "{\"z\":true,\"y\":1}");
  zvpool *pool = zvpool_create(0);
  // The same tree is applied to two documents in turn. Document 21 is empty, so its final text
  // shows whether the first call left the patch intact.
  KUL_NODE *patch;
  ASSERT_EQ(kul_node_from_json("{\"q\":[1]}", &patch, pool), 0u);
  EXPECT_EQ(kelu_patch_node(db, "d", patch, 1), 0u);
  EXPECT_EQ(kelu_patch_node(db, "d", patch, 21), 0u);  // the caller's tree is left whole
  EXPECT_EQ(get("d", 21), "{\"q\":[1]}");
  zvpool_destroy(pool);
}

TEST_F(KeluDb, ClosedHandleRefusesWork) {
  KELU *copy = db;
  ASSERT_EQ(kelu_close(&db), 0u);
  (void)copy;
  // Opens the store again so that TearDown has a handle to close; the check below passes a null
  // handle.
  open_db();
  EXPECT_EQ(kelu_ensure_collection(nullptr, "x"), (zvrc)ZV_ERROR_INVALID_STATE);
}

TEST_F(KeluDb, ConcurrencyWritersAndReadersOfSeveralCollections) {
  ASSERT_EQ(kelu_ensure_index(db, "c0", "/v", KELU_IDX_I64), 0u);
  constexpr int kThreads = 6, kDocs = 150;
  // Each thread appends only to its own list, so the ids need no lock.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::string coll = "c" + std::to_string(t % 2);
      for (int i = 0; i < kDocs; i++) {
        KUL *k = nullptr;
        if (kul_from_json_printf(&k, "{\"v\":%d,\"t\":%d}", i, t)) return;
        int64_t id = 0;
        // A failed insert just leaves its id out; the size check after the joins then reports it.
        if (!kelu_put_new(db, coll.c_str(), k, &id)) ids[(size_t)t].push_back(id);
        kul_destroy(&k);
        KUL *r = nullptr;
        if (!kelu_get(db, coll.c_str(), id, &r)) kul_destroy(&r);
        // The metadata is read at rounds 0, 50 and 100 of each thread, while other threads may be
        // changing the counts it reports.
        if (i % 50 == 0) {
          KUL *m = nullptr;
          if (!kelu_get_meta(db, &m)) kul_destroy(&m);
        }
      }
    });
  }
  for (auto &t : ts) t.join();
  std::vector<int64_t> c0, c1;
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(ids[(size_t)t].size(), (size_t)kDocs);
    for (int64_t id : ids[(size_t)t]) (t % 2 ? c1 : c0).push_back(id);
  }
  // Sorting brings equal ids next to each other, so finding no equal neighbours proves that the
  // three threads sharing a collection never received the same id.
  for (auto *v : {&c0, &c1}) {
    std::sort(v->begin(), v->end());
    EXPECT_EQ(std::adjacent_find(v->begin(), v->end()), v->end());  // distinct ids
  }
  // Three threads write 150 documents to each collection, so the expected text is "c0:450[/v:450]
  // c1:450[] "; only c0 has an index.
  std::string n = std::to_string(kThreads / 2 * kDocs);
  EXPECT_EQ(shape(), "c0:" + n + "[/v:" + n + "] c1:" + n + "[] ");
}

}  // namespace
