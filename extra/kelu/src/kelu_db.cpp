// The database handle: opening the store with its meta (1) and counts (2) databases, loading
// the collections, the re-entrant writer-preferring locks, the checkpoint lock hook, closing
// once every running operation has finished, the metadata document and the version.
// Storage layout: meta "c.<db>" -> {"name","id"}, "i.<db>.<idx>" -> {"ptr","mode","idbf","dbid"};
// counts <4-byte db number> -> signed 8-byte count; one integer-keyed database per collection.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "kelu_int.h"
#include "qul.h"
#include "zolva.h"

namespace {

// Locks the calling thread holds, with their depths.
struct held_lock {
  const kelu_rwlock *lock;
  int reads;
  int writes;
  bool base_write;  // the hold that took the lock itself was a write
};
// Each thread sees just its own holds, so the search needs no mutex, and a lock has to be released
// by the thread that took it: any other thread finds no entry, and its unlock only reports an
// assertion.
thread_local std::vector<held_lock> held;

held_lock *find_held(const kelu_rwlock *l) {
  for (auto &h : held)
    if (h.lock == l) return &h;
  return nullptr;
}

void drop_held(const kelu_rwlock *l) {
  for (size_t i = 0; i < held.size(); i++)
    if (held[i].lock == l) {
      held[i] = held.back();
      held.pop_back();
      return;
    }
}

std::atomic<int> init_done{0};

}  // namespace

// A thread that already holds the lock, for reading or writing, deepens its hold without waiting.
// If a nested read went to the wait below, it would stop behind a queued writer that is itself
// waiting for this reader, and neither would move.
zvrc kelu_rw_rdlock(kelu_rwlock *l) {
  if (held_lock *h = find_held(l)) {
    h->reads++;
    return 0;
  }
  {
    std::unique_lock<std::mutex> g(l->m);
    // New readers also stay out while a writer is merely queued; otherwise overlapping readers
    // could keep the reader count above zero for good.
    l->cv.wait(g, [l] { return !l->writer && !l->writers_waiting; });
    l->readers++;
  }
  held.push_back({l, 1, 0, false});
  return 0;
}

namespace {

// With hold_readers_back the waiting writer is counted in writers_waiting, which stops new readers
// in kelu_rw_rdlock. Without it readers go on entering, and the writer gets in once their number
// happens to reach zero.
zvrc wrlock(kelu_rwlock *l, bool hold_readers_back) {
  held_lock *h = find_held(l);
  if (h && h->base_write) {
    h->writes++;
    return 0;
  }
  if (h) return zvrc_report(ZV_ERROR_INVALID_STATE);  // a read hold can not be upgraded
  {
    std::unique_lock<std::mutex> g(l->m);
    if (hold_readers_back) l->writers_waiting++;
    l->cv.wait(g, [l] { return !l->writer && !l->readers; });
    if (hold_readers_back) l->writers_waiting--;
    l->writer = true;
  }
  held.push_back({l, 0, 1, true});
  return 0;
}

}  // namespace

zvrc kelu_rw_wrlock(kelu_rwlock *l) { return wrlock(l, true); }

zvrc kelu_rw_wrlock_after_readers(kelu_rwlock *l) { return wrlock(l, false); }

// One call undoes one hold, reads before writes, and the lock is freed when both depths are zero.
// A write with a read nested in it stands at writes 1, reads 1: the first unlock leaves writes 1
// and the lock still exclusive, the second gives it up.
void kelu_rw_unlock(kelu_rwlock *l) {
  held_lock *h = find_held(l);
  if (!h) {
    (void)zvrc_report(ZV_ERROR_ASSERTION);
    return;
  }
  if (h->reads)
    h->reads--;
  else
    h->writes--;
  if (h->reads || h->writes) return;
  // Copied first, because drop_held overwrites or removes the entry h points to.
  bool was_writer = h->base_write;
  drop_held(l);
  std::lock_guard<std::mutex> g(l->m);
  if (was_writer)
    l->writer = false;
  else
    l->readers--;
  l->cv.notify_all();
}

bool kelu_rw_held(const kelu_rwlock *l) { return find_held(l) != nullptr; }
bool kelu_rw_held_write(const kelu_rwlock *l) {
  const held_lock *h = find_held(l);
  return h && h->base_write;
}

// --- Error texts and initialisation -------------------------------------------------------------

const char *kelu_ecodefn(locale_t, uint32_t code) {
  switch (code) {
#define KELU_X(c, name, text) \
  case c: return text;
    KELU_ERROR_LIST(KELU_X)
#undef KELU_X
  }
  return nullptr;
}

zvrc kelu_init() {
  int expected = 0;
  if (!init_done.compare_exchange_strong(expected, 1)) return 0;
  zvrc rc = zv_init();
  if (!rc) rc = kul_init();
  if (!rc) rc = qul_init();
  if (!rc) rc = zvlog_add_explainer(kelu_ecodefn);
  return rc;
}

const char *kelu_version_full() { return "2.73"; }
int kelu_version_major() { return 2; }
int kelu_version_minor() { return 73; }
int kelu_version_patch() { return 0; }
const char *kelu_git_revision() {
#ifdef KELU_GIT_REVISION
  return KELU_GIT_REVISION;
#else
  return "0000000";
#endif
}

bool kelu_check_open(KELU *db) {
  if (db && db->open.load()) return true;
  zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Database is not open");
  return false;
}

// --- Counts --------------------------------------------------------------------------------------

void kelu_count_add(KELU *db, uint32_t dbid, int64_t delta) {
  // The key is the raw four bytes of dbid, and the store adds the eight-byte delta itself, so no
  // read comes first. A failure is logged and not returned: the document write it belongs to
  // stands.
  ZVKV_VAL key{&dbid, sizeof dbid, 0};
  ZVKV_VAL val{&delta, sizeof delta, 0};
  zvrc rc = zvkv_put(db->counts, &key, &val, ZVKV_PUT_INCREMENT);
  if (rc) zvlog_text(ZVLOG_WARN, rc, __FILE__, __LINE__, "");
}

int64_t kelu_count_get(KELU *db, uint32_t dbid) {
  ZVKV_VAL key{&dbid, sizeof dbid, 0};
  int64_t v = 0;
  size_t full = 0;
  zvrc rc = zvkv_get_copy(db->counts, &key, &v, sizeof v, &full);
  return rc ? 0 : v;
}

// --- Open and close -------------------------------------------------------------------------------

namespace {

zvrc open_store(KELU *db, bool again);

// Takes the database lock as a writer when before is true and gives it back when it is false. The
// wait of wrlock is repeated here because this one must also end when a reopen begins.
zvrc lock_hook(bool before, void *data) {
  KELU *db = (KELU *)data;
  if (!before) {
    kelu_rw_unlock(&db->lock);
    return 0;
  }
  // A reopen holds the lock while it closes the store, which joins this worker: the worker
  // leaves instead of waiting for it.
  kelu_rwlock *l = &db->lock;
  // A thread with a hold of its own must not enter the wait below, which that hold would keep from
  // ending. A write hold is deepened; a read hold is refused.
  if (kelu_rw_held(l)) return kelu_rw_wrlock_after_readers(l);
  {
    std::unique_lock<std::mutex> g(l->m);
    l->cv.wait(g, [l, db] { return db->reopening.load() || (!l->writer && !l->readers); });
    if (db->reopening) return ZV_ERROR_INVALID_STATE;
    l->writer = true;
  }
  held.push_back({l, 0, 1, true});
  return 0;
}

void dispose(KELU *db) {
  for (auto &e : db->collections) kelu_coll_free(e.second);
  db->collections.clear();
  if (db->store) {
    zvrc rc = zvkv_close(&db->store);
    if (rc) zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
  }
  delete db;
}

zvrc load_collections(KELU *db) {
  // Records first, then the loads: a load opens databases and cursors of its own.
  std::vector<std::vector<uint8_t>> metas;
  ZVKV_CURSOR *cur = nullptr;
  zvrc rc = zvkv_cursor_open(db->meta, &cur, ZVKV_CURSOR_BEFORE_FIRST, nullptr);
  if (rc) return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
  while (!(rc = zvkv_cursor_to(cur, ZVKV_CURSOR_NEXT))) {
    ZVKV_VAL key{}, val{};
    rc = zvkv_cursor_get(cur, &key, &val);
    if (rc) break;
    // Index records, which start with "i.", are passed over. The bytes are copied because the
    // value is disposed of before the cursor moves on.
    if (key.size > 2 && !memcmp(key.data, "c.", 2))
      metas.emplace_back((uint8_t *)val.data, (uint8_t *)val.data + val.size);
    zvkv_kv_dispose(&key, &val);
  }
  zvrc crc = zvkv_cursor_close(&cur);
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  if (!rc) rc = crc;
  for (size_t i = 0; i < metas.size() && !rc; i++) rc = kelu_coll_load(db, metas[i].data(), metas[i].size());
  return rc;
}

// The store with its meta and counts databases and the collections. again: a reopen, which
// never empties the files.
zvrc open_store(KELU *db, bool again) {
  // A copy, so that setting the hook and clearing the truncate flag leave db->opts unchanged for
  // the next reopen.
  ZVKV_OPTS kv = db->opts.kv;
  kv.wal.enabled = !db->opts.no_wal;
  kv.wal.lock_hook = lock_hook;
  kv.wal.lock_hook_data = db;
  if (again) kv.open_flags &= (uint8_t)~ZVKV_OPEN_TRUNCATE;
  zvrc rc = zvkv_open(&kv, &db->store);
  if (!rc) {
    db->store_flags = zvkv_open_flags(db->store);
    rc = zvkv_db_get(db->store, 1, 0, &db->meta);
  }
  if (!rc) rc = zvkv_db_get(db->store, 2, ZVKV_DB_INT_KEYS, &db->counts);
  if (!rc) {
    try {
      rc = load_collections(db);
    } catch (const std::bad_alloc &) {
      rc = zvrc_alloc_error();
    }
  }
  return rc;
}

// Keeps the handle alive with its store pointers null, the state kelu_store_missing_lk tests for.
// The collections are freed while the store they were loaded from is still open.
void close_store(KELU *db) {
  for (auto &e : db->collections) kelu_coll_free(e.second);
  db->collections.clear();
  db->meta = db->counts = nullptr;
  if (db->store) (void)zvkv_close(&db->store);  // a fatal store answers its fatal code
  db->store = nullptr;
}

}  // namespace

zvrc kelu_store_missing_lk(KELU *db) {
  if (db->store) return 0;
  zvrc down = db->down.load();
  return down ? down : (zvrc)ZV_ERROR_INVALID_STATE;
}

zvrc kelu_store_fault(KELU *db) {
  if (!db || !db->open) return ZV_ERROR_INVALID_STATE;
  if (zvrc down = db->down.load()) return down;
  ZVKV *store = db->store;
  return store ? zvkv_fault(store) : (zvrc)ZV_ERROR_INVALID_STATE;
}

// Closes and opens the store under the write lock while callers keep the same handle. After a
// failure the handle stays open without a store and down holds the code; a later reopen that
// succeeds sets down back to 0.
zvrc kelu_reopen(KELU *db) {
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  kelu_rwlock *l = &db->lock;
  if (kelu_rw_held(l)) return zvrc_report(ZV_ERROR_INVALID_STATE);  // not from inside an operation
  {
    std::lock_guard<std::mutex> g(l->m);
    // Set under the lock's mutex, so that a worker in lock_hook cannot test the old value and fall
    // asleep after the wakeup has passed. It comes before the request for the write lock, since
    // the worker may be waiting already.
    db->reopening = true;
    l->cv.notify_all();
  }
  zvrc rc = kelu_rw_wrlock(l);
  if (rc) {
    db->reopening = false;
    return rc;
  }
  close_store(db);
  rc = open_store(db, true);
  if (rc) close_store(db);
  kelu_version_bump_all(db);
  db->down = rc;
  db->reopening = false;
  kelu_rw_unlock(l);
  return rc;
}

const KELU_OPTS *kelu_opts(const KELU *db) { return db ? &db->opts : nullptr; }

zvrc kelu_open(const KELU_OPTS *opts, KELU **out) {
  if (out) *out = nullptr;
  zvrc rc = kelu_init();
  if (rc) return rc;
  if (!opts || !opts->kv.path || !out) return ZV_ERROR_INVALID_ARGS;
  KELU *db = new (std::nothrow) KELU();
  if (!db) return zvrc_alloc_error();
  // Each handle's versions from a range of their own: a cache kept over a closed handle never
  // matches one opened later at the same address.
  static std::atomic<uint64_t> opened{0};
  // The first handle starts at 1099511627776 and the second at 2199023255552, which leaves 2^40
  // version steps before one range reaches the next.
  db->epoch = (opened.fetch_add(1) + 1) << 40;
  db->opts = *opts;
  KELU_OPTS &o = db->opts;
  // Zero picks the default and a small value is raised to the floor: 0 becomes 16777216, 1000
  // becomes 1048576. The document buffer follows the same rule.
  if (!o.sort_buffer_sz) o.sort_buffer_sz = 16777216;
  if (o.sort_buffer_sz < 1048576) o.sort_buffer_sz = 1048576;
  if (!o.document_buffer_sz) o.document_buffer_sz = 65536;
  if (o.document_buffer_sz < 16384) o.document_buffer_sz = 16384;
  if (o.http.bind) db->bind = o.http.bind;
  if (o.http.access_token) db->token = o.http.access_token;
  // The options now point at the handle's own strings, so the caller's need not outlast this call.
  // The token length is taken from the copy and replaces the one passed in.
  o.http.bind = o.http.bind ? db->bind.c_str() : nullptr;
  o.http.access_token = o.http.access_token ? db->token.c_str() : nullptr;
  o.http.access_token_len = db->token.size();
  if (o.http.enabled) {
    if (!o.http.max_body_size) o.http.max_body_size = 67108864;
    if (o.http.max_body_size < 524288) o.http.max_body_size = 524288;
    if (!o.http.reader_buffer_size) o.http.reader_buffer_size = 33554432;
    if (o.http.reader_buffer_size < KELU_READER_BUFFER_MIN) o.http.reader_buffer_size = KELU_READER_BUFFER_MIN;
    if (o.http.reader_hold_ms <= 0) o.http.reader_hold_ms = 2000;
  }
  rc = open_store(db, false);
  if (rc) {
    dispose(db);
    return rc;
  }
  // Set last, so kelu_check_open refuses the handle until its collections are loaded.
  db->open = 1;
  *out = db;
  return 0;
}

zvrc kelu_close(KELU **pdb) {
  if (!pdb || !*pdb) return ZV_ERROR_INVALID_ARGS;
  KELU *db = *pdb;
  uint8_t expected = 1;
  if (!db->open.compare_exchange_strong(expected, 0)) {
    zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Database is closed already");
    return ZV_ERROR_INVALID_STATE;
  }
  // Operations still running hold the database lock: wait for them. New ones see the flag.
  zvrc rc = kelu_rw_wrlock(&db->lock);
  if (rc) return rc;
  // Given back before the store closes, because closing joins the worker, whose hook may still
  // want this lock. It also removes the entry from held, which would otherwise outlive the handle
  // and match a new one at the same address.
  kelu_rw_unlock(&db->lock);
  *pdb = nullptr;
  for (auto &e : db->collections) kelu_coll_free(e.second);
  db->collections.clear();
  rc = zvkv_close(&db->store);
  delete db;
  return rc;
}

zvrc kelu_get_kv(KELU *db, ZVKV **out) {
  if (!db || !out) return ZV_ERROR_INVALID_ARGS;
  *out = db->store;
  return 0;
}

zvrc kelu_online_backup(KELU *db, uint64_t *out_ts, const char *target) {
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  return zvkv_online_backup(db->store, out_ts, target);
}

zvrc kelu_get_meta(KELU *db, KUL **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  // The read lock keeps the collections in place during the walk: kelu_reopen and kelu_close need
  // the write lock before they free them.
  zvrc rc = kelu_rw_rdlock(&db->lock);
  if (rc) return rc;
  zvpool *pool = zvpool_create(0);
  KUL_NODE *root = pool ? (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool) : nullptr;
  KUL_NODE *colls = nullptr;
  zvfs_fsm_state st{};
  if (!root) rc = zvrc_alloc_error();
  if (!rc) {
    root->type = KUL_TYPE_OBJECT;
    rc = zvkv_state(db->store, &st);
  }
  if (!rc) rc = kul_node_add_str(root, "version", kelu_version_full(), -1, nullptr, pool);
  if (!rc) rc = kul_node_add_str(root, "file", st.exfile.file.opts.path, -1, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(root, "size", (int64_t)st.exfile.fsize, nullptr, pool);
  if (!rc) rc = kul_node_add_array(root, "collections", &colls, pool);
  for (auto it = db->collections.begin(); !rc && it != db->collections.end(); ++it) {
    KUCOLL *c = it->second;
    KUL_NODE *cn, *ixs;
    rc = kul_node_add_object(colls, nullptr, &cn, pool);
    if (!rc) rc = kul_node_add_str(cn, "name", c->name.c_str(), -1, nullptr, pool);
    if (!rc) rc = kul_node_add_i64(cn, "dbid", c->dbid, nullptr, pool);
    if (!rc) rc = kul_node_add_i64(cn, "rnum", c->rnum.load(), nullptr, pool);
    if (!rc) rc = kul_node_add_array(cn, "indexes", &ixs, pool);
    for (KUIDX *x = c->indexes; x && !rc; x = x->next) {
      KUL_NODE *xn;
      zvxstr *p = zvxstr_create();
      rc = p ? kul_ptr_serialize(x->ptr, p) : zvrc_alloc_error();
      if (!rc) rc = kul_node_add_object(ixs, nullptr, &xn, pool);
      if (!rc) rc = kul_node_add_str(xn, "ptr", zvxstr_data(p), -1, nullptr, pool);
      zvxstr_destroy(p);
      if (!rc) rc = kul_node_add_i64(xn, "mode", x->mode, nullptr, pool);
      if (!rc) rc = kul_node_add_i64(xn, "idbf", x->idbf, nullptr, pool);
      if (!rc) rc = kul_node_add_i64(xn, "dbid", x->dbid, nullptr, pool);
      if (!rc) rc = kul_node_add_i64(xn, "rnum", x->rnum.load(), nullptr, pool);
    }
  }
  kelu_rw_unlock(&db->lock);
  // The tree lives in the pool, so the result is made from it before the pool is destroyed.
  if (!rc) rc = kul_from_node(out, root);
  zvpool_destroy(pool);
  return rc;
}
