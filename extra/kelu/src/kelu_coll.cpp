// Collections and indexes: finding or creating a collection under the database and collection
// locks, loading collection and index records from the meta database, removing and renaming
// collections, creating, filling and dropping indexes (under the database write lock),
// bringing one index in line with one document change, and the collections' versions.
// Index entries: unique index key -> id (kui_uid_encode); non-unique key + id as compound
// number -> empty. Integer indexes are byte-ordered databases of kui_key.h's 8-byte keys.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "kelu_int.h"
#include "kui_key.h"

namespace {

// Exactly one of the three value types has to be set. KELU_IDX_UNIQUE is not looked at here, so
// STR|UNIQUE passes while STR|I64 fails.
bool valid_mode(uint8_t mode) {
  int types = !!(mode & KELU_IDX_STR) + !!(mode & KELU_IDX_I64) + !!(mode & KELU_IDX_F64);
  return types == 1;
}

// A unique index stores plain keys. Any other appends the document id to the key as compound
// number, so that many documents can share one value. String and integer modes get the same flags.
uint8_t idbf_of(uint8_t mode) {
  uint8_t f = (mode & KELU_IDX_F64) ? ZVKV_DB_DECIMAL_KEYS : 0;
  if (!(mode & KELU_IDX_UNIQUE)) f |= ZVKV_DB_COMPOUND_KEYS;
  return f;
}

zvrc meta_put(KELU *db, const std::string &key, const void *bytes, size_t size, uint8_t flags) {
  ZVKV_VAL k{(void *)key.data(), key.size(), 0};
  ZVKV_VAL v{(void *)bytes, size, 0};
  return zvkv_put(db->meta, &k, &v, flags);
}

// A record that is already gone counts as deleted, which lets coll_create undo a creation whose
// record was never written.
zvrc meta_del(KELU *db, const std::string &key) {
  ZVKV_VAL k{(void *)key.data(), key.size(), 0};
  zvrc rc = zvkv_del(db->meta, &k, ZVKV_PUT_SYNC);
  return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
}

// Failing to drop a stored count is only logged, so callers carry on with the removal.
void counts_del(KELU *db, uint32_t dbid) {
  ZVKV_VAL k{&dbid, sizeof dbid, 0};
  zvrc rc = zvkv_del(db->counts, &k, 0);
  if (rc && rc != ZVKV_ERROR_NOTFOUND) zvlog_text(ZVLOG_WARN, rc, __FILE__, __LINE__, "");
}

// The {"name","id"} record of a collection.
zvrc coll_record(const char *name, uint32_t id, std::vector<uint8_t> *out) {
  binn obj;
  if (!binn_create_object(&obj)) return zvrc_alloc_error();
  bool ok = binn_object_set_value(&obj, "name", BINN_STRING, name, (int)strlen(name)) &&
            binn_object_set_value(&obj, "id", BINN_UINT32, &id, 0);
  if (ok) {
    const uint8_t *p = (const uint8_t *)binn_serialized_ptr(&obj);
    int n = binn_serialized_size(&obj);
    ok = p && n > 0;
    // The bytes are copied out because the buffer belongs to obj, which is freed just below.
    if (ok) out->assign(p, p + n);
  }
  binn_item_free(&obj);
  return ok ? (zvrc)0 : (zvrc)KUL_ERROR_CREATION;
}

zvrc index_record(const char *ptr, uint8_t mode, uint8_t idbf, uint32_t dbid, std::vector<uint8_t> *out) {
  binn obj;
  if (!binn_create_object(&obj)) return zvrc_alloc_error();
  // For BINN_UINT32 binn reads four bytes through the value pointer, so the one-byte flags are
  // widened first.
  uint32_t m = mode, f = idbf;
  bool ok = binn_object_set_value(&obj, "ptr", BINN_STRING, ptr, (int)strlen(ptr)) &&
            binn_object_set_value(&obj, "mode", BINN_UINT32, &m, 0) &&
            binn_object_set_value(&obj, "idbf", BINN_UINT32, &f, 0) &&
            binn_object_set_value(&obj, "dbid", BINN_UINT32, &dbid, 0);
  if (ok) {
    const uint8_t *p = (const uint8_t *)binn_serialized_ptr(&obj);
    int n = binn_serialized_size(&obj);
    ok = p && n > 0;
    if (ok) out->assign(p, p + n);
  }
  binn_item_free(&obj);
  return ok ? (zvrc)0 : (zvrc)KUL_ERROR_CREATION;
}

std::string coll_key(uint32_t dbid) { return "c." + std::to_string(dbid); }
// Collection 3 with index database 7 gives "i.3.7".
std::string index_key(uint32_t coll, uint32_t idx) { return "i." + std::to_string(coll) + "." + std::to_string(idx); }

// Accepts null and half-built indexes: db may still be null, and so may ptr.
void index_free(KUIDX *x) {
  if (!x) return;
  if (x->db) (void)zvkv_db_cache_release(x->db);
  free(x->ptr);
  delete x;
}

bool get_u32(const void *obj, const char *key, uint32_t *out) {
  int64_t v = 0;
  // Reading through a signed 64-bit value lets out-of-range numbers be refused instead of wrapped;
  // 4294967296 would otherwise turn into 0.
  if (!binn_object_get_value(obj, key, BINN_INT64, &v, nullptr) || v < 0 || v > UINT32_MAX) return false;
  *out = (uint32_t)v;
  return true;
}

// Index records of a collection, from the "i.<db>." keys of the meta database.
zvrc load_indexes(KELU *db, KUCOLL *c) {
  // The closing dot keeps collections apart: "i.1." does not match "i.12.5", whereas "i.1" would.
  std::string prefix = "i." + std::to_string(c->dbid) + ".";
  std::vector<std::vector<uint8_t>> recs;
  ZVKV_VAL k{(void *)prefix.data(), prefix.size(), 0};
  ZVKV_CURSOR *cur = nullptr;
  zvrc rc = zvkv_cursor_open(db->meta, &cur, ZVKV_CURSOR_GE, &k);
  // No key at or above the prefix simply means that the collection has no indexes.
  if (rc) return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
  // From the smallest key not below the prefix toward greater keys.
  do {
    ZVKV_VAL key{}, val{};
    rc = zvkv_cursor_get(cur, &key, &val);
    if (rc) break;
    bool match = key.size > prefix.size() && !memcmp(key.data, prefix.data(), prefix.size());
    // Records are copied so that they outlive the key and value disposed below, and the cursor is
    // closed before any index database is opened.
    if (match) recs.emplace_back((uint8_t *)val.data, (uint8_t *)val.data + val.size);
    zvkv_kv_dispose(&key, &val);
    if (!match) break;
  } while (!(rc = zvkv_cursor_to(cur, ZVKV_CURSOR_PREV)));
  zvrc crc = zvkv_cursor_close(&cur);
  // Running off the end of the meta database is a normal end of the scan, not a failure.
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  if (!rc) rc = crc;
  for (size_t i = 0; i < recs.size() && !rc; i++) {
    const void *obj = recs[i].data();
    int type = 0, size = (int)recs[i].size();
    // Early returns leave the indexes linked so far on c->indexes; kelu_coll_load frees them
    // together with the collection.
    if (!binn_validate(obj, &type, nullptr, &size) || type != BINN_OBJECT) return KELU_ERROR_INVALID_COLLECTION_INDEX_META;
    const char *ptr = binn_object_get_as_str(obj, "ptr");
    uint32_t mode, idbf, dbid;
    if (!ptr || !get_u32(obj, "mode", &mode) || !get_u32(obj, "idbf", &idbf) || !get_u32(obj, "dbid", &dbid))
      return KELU_ERROR_INVALID_COLLECTION_INDEX_META;
    KUIDX *x = new (std::nothrow) KUIDX();
    if (!x) return zvrc_alloc_error();
    x->collection = c;
    x->mode = (uint8_t)mode;
    x->idbf = (uint8_t)idbf;
    x->dbid = dbid;
    rc = kul_ptr_alloc(ptr, &x->ptr);
    if (!rc) rc = zvkv_db_get(db->store, dbid, x->idbf, &x->db);
    if (rc) {
      // This index is not linked yet, so freeing the collection would not reach it.
      index_free(x);
      return rc;
    }
    x->rnum = kelu_count_get(db, dbid);
    x->next = c->indexes;
    c->indexes = x;
  }
  return rc;
}

// Highest id: the greatest stored key, or the persisted mark when it is higher.
zvrc load_last_id(KUCOLL *c) {
  int64_t last = 0;
  ZVKV_CURSOR *cur = nullptr;
  zvrc rc = zvkv_cursor_open(c->db, &cur, ZVKV_CURSOR_BEFORE_FIRST, nullptr);
  if (!rc) {
    // In this store's cursor order the first entry is the one with the greatest key, so one step
    // is enough to find the highest id.
    rc = zvkv_cursor_to(cur, ZVKV_CURSOR_NEXT);
    if (!rc) {
      size_t full = 0;
      int64_t compound = 0;
      rc = zvkv_cursor_copy_key(cur, &last, sizeof last, &full, &compound);
    }
    zvrc crc = zvkv_cursor_close(&cur);
    if (!rc) rc = crc;
  }
  // An empty collection ends in ZVKV_ERROR_NOTFOUND and keeps last at 0; the metadata read below
  // then replaces rc.
  if (rc && rc != ZVKV_ERROR_NOTFOUND) return rc;
  int64_t mark = 0;
  size_t size = 0;
  rc = zvkv_db_get_meta(c->db, &mark, sizeof mark, &size);
  if (rc) return rc;
  // The mark, written by kelu_raise_last_id, can be ahead of the keys. With a greatest key of 5
  // and a mark of 9, last_id is 9, so the ids in between stay used up.
  c->last_id = mark > last ? mark : last;
  return 0;
}

// Both callers hold the database write lock, which this needs because it changes db->collections.
// The new collection is loaded from the very record just stored, so memory and meta database
// agree.
zvrc coll_create(KELU *db, const char *name, KUCOLL **out) {
  if (zvrc down = kelu_store_missing_lk(db)) return down;
  uint32_t num = 0;
  ZVKV_DB *cdb = nullptr;
  zvrc rc = zvkv_new_db(db->store, ZVKV_DB_INT_KEYS, &num, &cdb);
  if (rc) return rc;
  std::vector<uint8_t> rec;
  rc = coll_record(name, num, &rec);
  if (!rc) rc = meta_put(db, coll_key(num), rec.data(), rec.size(), ZVKV_PUT_SYNC);
  if (!rc) rc = kelu_coll_load(db, rec.data(), rec.size());
  if (rc) {
    // Undo in reverse order: first the record, so that nothing names the database any more, then
    // the database itself.
    zvrc r2 = meta_del(db, coll_key(num));
    if (r2) zvlog_text(ZVLOG_ERROR, r2, __FILE__, __LINE__, "");
    r2 = zvkv_db_destroy(&cdb);
    if (r2) zvlog_text(ZVLOG_ERROR, r2, __FILE__, __LINE__, "");
    return rc;
  }
  *out = db->collections[name];
  return 0;
}

// The map is read without locking here, so the caller has to hold db->lock, for reading at least.
KUCOLL *find(KELU *db, const char *name) {
  auto it = db->collections.find(name);
  return it == db->collections.end() ? nullptr : it->second;
}

// The limit is 255 bytes, not characters, and the empty name is refused.
bool valid_name(const char *name) { return name && *name && strlen(name) <= 255; }

// Hashes the name to one of a fixed number of counters. A counter therefore outlives its
// collection and also exists for names that have no collection yet.
std::atomic<uint64_t> &version_slot(KELU *db, const char *name) {
  uint32_t h = 2166136261u;
  for (const unsigned char *p = (const unsigned char *)name; *p; ++p) h = (h ^ *p) * 16777619u;
  return db->versions[h % (sizeof db->versions / sizeof db->versions[0])];
}

}  // namespace

// Names sharing a slot only make a cache look stale more often than it is.
void kelu_version_bump(KUCOLL *c) { version_slot(c->owner, c->name.c_str()).fetch_add(1); }

// The epoch is part of the sum kelu_collection_version returns for each name, so one increment
// moves the version of all collections.
void kelu_version_bump_all(KELU *db) { db->epoch.fetch_add(1); }

uint64_t kelu_collection_version(KELU *db, const char *coll) {
  if (!db || !coll) return 0;
  // Both parts only grow, so their sum moves whenever either does.
  return db->epoch.load() + version_slot(db, coll).load();
}

zvrc kelu_coll_load(KELU *db, const void *meta, size_t size) {
  int type = 0, sz = (int)size;
  if (!binn_validate(meta, &type, nullptr, &sz) || type != BINN_OBJECT) return KELU_ERROR_INVALID_COLLECTION_META;
  const char *name = binn_object_get_as_str(meta, "name");
  uint32_t id = 0;
  // Id 0 is refused along with a missing or out-of-range one.
  if (!name || !get_u32(meta, "id", &id) || !id) return KELU_ERROR_INVALID_COLLECTION_META;
  KUCOLL *c = new (std::nothrow) KUCOLL();
  if (!c) return zvrc_alloc_error();
  zvrc rc = 0;
  try {
    c->name = name;
    c->dbid = id;
    c->owner = db;
    rc = zvkv_db_get(db->store, id, ZVKV_DB_INT_KEYS, &c->db);
    if (!rc) {
      c->rnum = kelu_count_get(db, id);
      rc = load_indexes(db, c);
    }
    if (!rc) rc = load_last_id(c);
    // Entering the map comes last. A failure before this leaves no entry pointing at c, so c can
    // be freed below.
    if (!rc) db->collections[c->name] = c;
  } catch (const std::bad_alloc &) {
    rc = zvrc_alloc_error();
  }
  if (rc) kelu_coll_free(c);
  return rc;
}

// Does not touch db->collections; whoever frees a collection that is in the map has to erase its
// entry first, as kelu_remove_collection does.
void kelu_coll_free(KUCOLL *c) {
  if (!c) return;
  if (c->db) (void)zvkv_db_cache_release(c->db);
  for (KUIDX *x = c->indexes, *next; x; x = next) {
    next = x->next;
    index_free(x);
  }
  delete c;
}

// On success the caller holds the database lock and then the collection lock, in that order, and
// gives both back through kelu_coll_release. On failure nothing is held and out is empty. Without
// KELU_LOCK_EXISTING a missing collection is created, unless the store is read-only.
zvrc kelu_coll_acquire(KELU *db, const char *name, uint8_t lock_mode, kelu_acq *out) {
  *out = kelu_acq{};
  if (!valid_name(name)) return KELU_ERROR_INVALID_COLLECTION_NAME;
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  zvrc rc = kelu_rw_rdlock(&db->lock);
  if (rc) return rc;
  // The database may have been closed between the check above and getting the lock, so the state
  // is tested again under it.
  if (!db->open) {
    kelu_rw_unlock(&db->lock);
    (void)kelu_check_open(db);
    return ZV_ERROR_INVALID_STATE;
  }
  if ((rc = kelu_store_missing_lk(db))) {
    kelu_rw_unlock(&db->lock);
    return rc;
  }
  KUCOLL *c = find(db, name);
  if (!c) {
    // Creating needs the write lock, and the read lock has to be dropped before it can be taken.
    kelu_rw_unlock(&db->lock);
    if ((lock_mode & KELU_LOCK_EXISTING) || (db->store_flags & ZVKV_OPEN_READONLY)) return ZV_ERROR_NOT_EXISTS;
    if ((rc = kelu_rw_wrlock(&db->lock))) return rc;
    if (!db->open) {
      kelu_rw_unlock(&db->lock);
      (void)kelu_check_open(db);
      return ZV_ERROR_INVALID_STATE;
    }
    // Another thread may have created the collection while no lock was held; creating it again
    // would leave two databases for one name.
    c = find(db, name);
    if (!c) {
      try {
        rc = coll_create(db, name, &c);
      } catch (const std::bad_alloc &) {
        rc = zvrc_alloc_error();
      }
      if (rc) {
        kelu_rw_unlock(&db->lock);
        return rc;
      }
    }
  }
  // After the creation path the database lock is still the write lock, and it stays so until the
  // release. Callers that found the collection at once share the read lock.
  rc = (lock_mode & KELU_LOCK_WRITE) ? kelu_rw_wrlock(&c->lock) : kelu_rw_rdlock(&c->lock);
  if (rc) {
    kelu_rw_unlock(&db->lock);
    return rc;
  }
  out->c = c;
  out->db_taken = out->coll_taken = true;
  return 0;
}

void kelu_coll_release(kelu_acq *a) {
  // The collection lock goes first: once the database lock is free, kelu_remove_collection may
  // delete the collection and its lock with it.
  if (a->coll_taken) kelu_rw_unlock(&a->c->lock);
  if (a->db_taken) kelu_rw_unlock(&a->c->owner->lock);
  *a = kelu_acq{};
}

// Lock mode 0 asks for a read lock and allows creation, so acquiring and releasing is all it
// takes. An existing collection is left as it is.
zvrc kelu_ensure_collection(KELU *db, const char *name) {
  kelu_acq a;
  zvrc rc = kelu_coll_acquire(db, name, 0, &a);
  if (!rc) kelu_coll_release(&a);
  return rc;
}

// Removing a collection that does not exist succeeds.
zvrc kelu_remove_collection(KELU *db, const char *name) {
  if (!name) return ZV_ERROR_INVALID_ARGS;
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  if (db->store_flags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  // Users of a collection keep the database lock for as long as they hold the collection's, so the
  // write lock alone proves that nobody is using it.
  zvrc rc = kelu_rw_wrlock(&db->lock);
  if (rc) return rc;
  KUCOLL *c = find(db, name);
  if (!c) {
    kelu_rw_unlock(&db->lock);
    return 0;
  }
  rc = meta_del(db, coll_key(c->dbid));
  if (!rc) {
    counts_del(db, c->dbid);
    for (KUIDX *x = c->indexes; x && !rc; x = x->next) {
      rc = meta_del(db, index_key(c->dbid, x->dbid));
      if (!rc) counts_del(db, x->dbid);
    }
  }
  // Databases are destroyed only after all records are gone. From here on the collection leaves
  // memory even if a destroy fails; the first error is returned and later ones are logged.
  if (!rc) {
    for (KUIDX *x = c->indexes; x; x = x->next) {
      zvrc r = zvkv_db_destroy(&x->db);
      if (r && !rc) rc = r;
      else if (r) zvlog_text(ZVLOG_ERROR, r, __FILE__, __LINE__, "");
    }
    zvrc r = zvkv_db_destroy(&c->db);
    if (r && !rc) rc = r;
    else if (r) zvlog_text(ZVLOG_ERROR, r, __FILE__, __LINE__, "");
    // The erase reads c->name, so it has to come before c is freed.
    db->collections.erase(c->name);
    kelu_coll_free(c);
  }
  kelu_version_bump_all(db);
  kelu_rw_unlock(&db->lock);
  return rc;
}

// Only the collection's record and its key in the map change. Meta keys are built from database
// ids, so index records and stored documents stay where they are.
zvrc kelu_rename_collection(KELU *db, const char *old_name, const char *new_name) {
  if (!old_name || !new_name) return ZV_ERROR_INVALID_ARGS;
  if (!valid_name(new_name)) return KELU_ERROR_INVALID_COLLECTION_NAME;
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  if (db->store_flags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  zvrc rc = kelu_rw_wrlock(&db->lock);
  if (rc) return rc;
  // Renaming a collection to its present name ends in KELU_ERROR_TARGET_COLLECTION_EXISTS, since
  // the lookup of the new name finds the collection itself.
  KUCOLL *c = find(db, old_name);
  if (!c)
    rc = KELU_ERROR_COLLECTION_NOT_FOUND;
  else if (find(db, new_name))
    rc = KELU_ERROR_TARGET_COLLECTION_EXISTS;
  std::vector<uint8_t> rec;
  if (!rc) rc = coll_record(new_name, c->dbid, &rec);
  // The record is stored before the map is touched, so a failed write leaves the old name in
  // force.
  if (!rc) rc = meta_put(db, coll_key(c->dbid), rec.data(), rec.size(), ZVKV_PUT_SYNC);
  if (!rc) {
    try {
      // The old entry has to go while c->name still holds the old name.
      db->collections.erase(c->name);
      c->name = new_name;
      db->collections[c->name] = c;
    } catch (const std::bad_alloc &) {
      rc = zvrc_alloc_error();
    }
  }
  kelu_version_bump_all(db);
  kelu_rw_unlock(&db->lock);
  return rc;
}

// --- Indexes ----------------------------------------------------------------------------------------

namespace {

// The value under the index's pointer, or false when it counts as absent.
bool index_value(const KUIDX *x, const KUL *doc, binn *out) {
  // A null document counts as one without a value; inserts and deletes are expressed that way.
  if (!doc || !kul_find_ptr(doc, x->ptr, out)) return false;
  switch (out->type) {
    case BINN_NULL:
    case BINN_MAP:
    case BINN_OBJECT: return false;
    // A unique index holds no entries for arrays, while other indexes hold one per distinct
    // element key.
    case BINN_LIST: return !(x->mode & KELU_IDX_UNIQUE);
    default: return true;
  }
}

bool arrays_equal(const binn &a, const binn &b) {
  KUL ka{}, kb{};
  ka.item = a;
  kb.item = b;
  zvpool *pool = zvpool_create(1024);
  // Answering "different" when memory is short only costs extra work: the entries are rewritten,
  // or looked up again, instead of being skipped.
  if (!pool) return false;
  KUL_NODE *na, *nb;
  zvrc rc = 0;
  bool eq = !kul_to_node_nocache(&ka, &na, false, pool) && !kul_to_node_nocache(&kb, &nb, false, pool) &&
            !kul_node_compare(na, nb, &rc) && !rc;
  zvpool_destroy(pool);
  return eq;
}

// Calls fn with the key of every value the index holds for v (one for a scalar, one per
// element for an array). Stops at the first failure.
template <class F>
zvrc for_each_key(const KUIDX *x, const binn &v, F fn) {
  if (v.type != BINN_LIST) {
    KUI_KEY k;
    zvrc rc = kui_key_of_binn(x->mode, &v, &k);
    // A size of 0 means the value has no key in this mode, and it is skipped without an error. The
    // key is disposed right after fn returns, so fn must not keep it.
    if (!rc && k.size) rc = fn(k);
    kui_key_dispose(&k);
    return rc;
  }
  binn_iter it;
  if (!binn_iter_init(&it, v.ptr, BINN_LIST)) return KUL_ERROR_INVALID;
  binn e;
  while (binn_list_next(&it, &e)) {
    KUI_KEY k;
    zvrc rc = kui_key_of_binn(x->mode, &e, &k);
    if (!rc && k.size) rc = fn(k);
    kui_key_dispose(&k);
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

namespace {
zvrc idx_record_update(KUIDX *x, int64_t id, const KUL *newdoc, const KUL *olddoc);
}  // namespace

// Tells whether a document's value lies outside what a numeric index of this mode represents. An
// int32 7 is foreign to neither an I64 nor an F64 index, an int64 is foreign to F64, and 1.5 is
// foreign to I64. Strings, nulls and arrays are foreign in every mode, so on a string index any
// document with a value at the pointer counts.
bool kelu_idx_foreign(const KUIDX *x, const KUL *doc) {
  if (!doc) return false;
  if (doc->item.type != BINN_OBJECT || x->ptr->cnt != 1) return true;
  binn v{};
  if (!kul_find_ptr(doc, x->ptr, &v)) return false;  // absent: no range or order-by value
  // A decimal index keeps integers of up to 32 bits exactly; doubles must be finite.
  switch (v.type) {
    case BINN_UINT8: case BINN_INT8: case BINN_UINT16: case BINN_INT16:
    case BINN_UINT32: case BINN_INT32:
      return !(x->mode & (KELU_IDX_I64 | KELU_IDX_F64));
    case BINN_INT64: return !(x->mode & KELU_IDX_I64);
    case BINN_DOUBLE: return !(x->mode & KELU_IDX_F64) || !std::isfinite(v.value.vdouble);
    case BINN_FLOAT: return !(x->mode & KELU_IDX_F64) || !std::isfinite(v.value.vfloat);
    default: return true;
  }
}

zvrc kelu_idx_foreign_count(KUIDX *x, int64_t *out) {
  // A negative number means unknown. Only then is the whole collection scanned, and the result is
  // kept for later calls.
  int64_t known = x->foreign.load();
  if (known >= 0) {
    *out = known;
    return 0;
  }
  KUCOLL *c = x->collection;
  int64_t n = 0;
  ZVKV_CURSOR *cur = nullptr;
  zvrc rc = zvkv_cursor_open(c->db, &cur, ZVKV_CURSOR_BEFORE_FIRST, nullptr);
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  else if (!rc) {
    while (!(rc = zvkv_cursor_to(cur, ZVKV_CURSOR_NEXT))) {
      ZVKV_VAL key{}, val{};
      if ((rc = zvkv_cursor_get(cur, &key, &val))) break;
      KUL doc{};
      rc = kul_init_from_buf(&doc, val.data, (int)val.size);
      if (!rc && kelu_idx_foreign(x, &doc)) n++;
      zvkv_kv_dispose(&key, &val);
      if (rc) break;
    }
    if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
    zvrc crc = zvkv_cursor_close(&cur);
    if (!rc) rc = crc;
  }
  if (rc) return rc;
  // Readers that count at the same time hold the collection lock too, so no write comes
  // between: they all find the same number.
  int64_t unknown = -1;
  // Stores the result only while the count is still unknown, so a number already there is not
  // overwritten.
  x->foreign.compare_exchange_strong(unknown, n);
  *out = n;
  return 0;
}

zvrc kelu_idx_record_update(KUIDX *x, int64_t id, const KUL *newdoc, const KUL *olddoc) {
  zvrc rc = idx_record_update(x, id, newdoc, olddoc);
  if (rc) {
    // After a failure the count can no longer be followed by differences, so it becomes unknown
    // and the next kelu_idx_foreign_count scans again.
    x->foreign = -1;
  } else if (x->foreign.load() >= 0) {
    // Null documents count 0, so an insert adds and a delete subtracts. Replacing "x" by 5 under
    // an I64 index gives 0 - 1 = -1.
    int64_t d = (int64_t)kelu_idx_foreign(x, newdoc) - (int64_t)kelu_idx_foreign(x, olddoc);
    if (d) x->foreign += d;
  }
  return rc;
}

namespace {

// Whether two documents' values under an index give the same keys.
bool same_index_value(const binn &ov, const binn &nv) {
  if (ov.type == BINN_LIST && nv.type == BINN_LIST) return arrays_equal(ov, nv);
  KUL ko{}, kn{};
  ko.item = ov;
  kn.item = nv;
  return kul_values_equal(&ko, &kn);
}

// Removes the old document's entries, then adds the new one's; either document may be null. An
// unchanged value writes nothing. Nothing is rolled back on failure, so entries changed up to then
// stay changed.
zvrc idx_record_update(KUIDX *x, int64_t id, const KUL *newdoc, const KUL *olddoc) {
  binn ov{}, nv{};
  bool has_old = index_value(x, olddoc, &ov), has_new = index_value(x, newdoc, &nv);
  if (has_old && has_new && same_index_value(ov, nv)) return 0;
  bool unique = x->mode & KELU_IDX_UNIQUE;
  int64_t delta = 0;
  zvrc rc = 0;
  if (has_old) {
    rc = for_each_key(x, ov, [&](const KUI_KEY &k) -> zvrc {
      ZVKV_VAL key{k.data, k.size, unique ? 0 : (uint64_t)id};
      zvrc r = zvkv_del(x->db, &key, 0);
      if (!r) delta--;
      // An array with repeated elements yields the same key twice, and the second deletion finds
      // nothing. Only real deletions lower delta.
      return r == ZVKV_ERROR_NOTFOUND ? 0 : r;
    });
  }
  // Old entries go first, so keys common to both values are written anew. From [1,2] to [2,3],
  // delta goes to -2 and back to 0, and the stored count is left alone.
  if (!rc && has_new) {
    uint8_t uid[10];
    int ulen = kui_uid_encode((uint64_t)id, uid);
    rc = for_each_key(x, nv, [&](const KUI_KEY &k) -> zvrc {
      ZVKV_VAL key{k.data, k.size, unique ? 0 : (uint64_t)id};
      ZVKV_VAL val{unique ? uid : nullptr, unique ? (size_t)ulen : 0, 0};
      zvrc r = zvkv_put(x->db, &key, &val, ZVKV_PUT_NO_REPLACE);
      if (!r) delta++;
      // In a unique index the key belongs to a document already. Otherwise key and id are both the
      // same, as for the second 3 in [3,3], and the entry is simply there; delta counts it once.
      if (r == ZVKV_ERROR_KEY_EXISTS) return unique ? (zvrc)KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED : 0;
      return r;
    });
  }
  // Runs after a failure too, because delta covers the entries that really were changed.
  if (delta) {
    kelu_count_add(x->collection->owner, x->dbid, delta);
    x->rnum += delta;
  }
  return rc;
}

}  // namespace

// Only reads: tells whether writing newdoc under id would meet another document's entry. Passing
// the stored document saves the lookup when the indexed value does not change.
zvrc kelu_idx_check_unique(KUIDX *x, int64_t id, const KUL *newdoc, const KUL *stored) {
  if (!(x->mode & KELU_IDX_UNIQUE)) return 0;
  binn nv{}, ov{};
  if (!index_value(x, newdoc, &nv)) return 0;
  // The entries of an unchanged value are id's own.
  if (stored && index_value(x, stored, &ov) && same_index_value(ov, nv)) return 0;
  return for_each_key(x, nv, [&](const KUI_KEY &k) -> zvrc {
    ZVKV_VAL key{k.data, k.size, 0};
    uint8_t buf[16];
    size_t full = 0;
    zvrc r = zvkv_get_copy(x->db, &key, buf, sizeof buf, &full);
    if (r == ZVKV_ERROR_NOTFOUND) return 0;
    if (r) return r;
    uint64_t owner = 0;
    // A stored id longer than the buffer was cut off by the copy, so it is reported as corruption,
    // as is one that does not decode.
    if (full > sizeof buf || !kui_uid_decode(buf, full, &owner)) return zvrc_report(ZVKV_ERROR_CORRUPTED);
    return owner == (uint64_t)id ? 0 : (zvrc)KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED;
  });
}

// Repeating the call for an existing index succeeds without touching it. A missing collection is
// created, and it stays even if building the index fails afterwards.
zvrc kelu_ensure_index(KELU *db, const char *coll, const char *ptr, uint8_t mode) {
  if (!db || !coll || !ptr) return ZV_ERROR_INVALID_ARGS;
  if (!valid_mode(mode)) return KELU_ERROR_INVALID_INDEX_MODE;
  if (!valid_name(coll)) return KELU_ERROR_INVALID_COLLECTION_NAME;
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  if (db->store_flags & ZVKV_OPEN_READONLY) return ZV_ERROR_NOT_EXISTS;
  // The database write lock: no query runs over the collection while its indexes change.
  zvrc rc = kelu_rw_wrlock(&db->lock);
  if (rc) return rc;
  KUCOLL *c = find(db, coll);
  KUIDX *x = nullptr;
  KUL_PTR *p = nullptr;
  if (!c) {
    try {
      rc = coll_create(db, coll, &c);
    } catch (const std::bad_alloc &) {
      rc = zvrc_alloc_error();
    }
  }
  if (!rc) rc = kul_ptr_alloc(ptr, &p);
  for (KUIDX *e = c && !rc ? c->indexes : nullptr; e; e = e->next) {
    // Type and pointer identify an index. The uniqueness bit is left out of the comparison so that
    // asking for the same index with the other uniqueness is an error, not a second index.
    if ((e->mode & ~KELU_IDX_UNIQUE) == (mode & ~KELU_IDX_UNIQUE) && !kul_ptr_cmp(e->ptr, p)) {
      rc = e->mode == mode ? 0 : (zvrc)KELU_ERROR_MISMATCHED_INDEX_UNIQUENESS_MODE;
      free(p);
      kelu_rw_unlock(&db->lock);
      return rc;
    }
  }
  if (!rc) {
    x = new (std::nothrow) KUIDX();
    if (!x) rc = zvrc_alloc_error();
  }
  if (!rc) {
    x->collection = c;
    x->foreign = 0;  // empty; the fill below counts every document
    x->mode = mode;
    x->idbf = idbf_of(mode);
    // The index owns the pointer from here on; clearing p keeps the free at the end from releasing
    // it twice.
    x->ptr = p;
    p = nullptr;
    rc = zvkv_new_db(db->store, x->idbf, &x->dbid, &x->db);
  }
  if (!rc) {
    ZVKV_CURSOR *cur = nullptr;
    rc = zvkv_cursor_open(c->db, &cur, ZVKV_CURSOR_BEFORE_FIRST, nullptr);
    // The fill treats each stored document as an insert, with no old version. The index is not
    // linked to the collection yet, so a duplicate under a unique index just ends the fill and the
    // whole index is dropped.
    while (!rc && !(rc = zvkv_cursor_to(cur, ZVKV_CURSOR_NEXT))) {
      ZVKV_VAL key{}, val{};
      rc = zvkv_cursor_get(cur, &key, &val);
      if (rc) break;
      int64_t id = 0;
      KUL doc{};
      // Document keys are 8-byte integers; any other size fails the build.
      if (key.size == 8) memcpy(&id, key.data, 8);
      if (key.size != 8 || kul_init_from_buf(&doc, val.data, (int)val.size)) rc = KUL_ERROR_CREATION;
      if (!rc) rc = kelu_idx_record_update(x, id, &doc, nullptr);
      zvkv_kv_dispose(&key, &val);
    }
    if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
    if (cur) {
      zvrc crc = zvkv_cursor_close(&cur);
      if (crc) zvlog_text(ZVLOG_ERROR, crc, __FILE__, __LINE__, "");
    }
  }
  std::vector<uint8_t> rec;
  if (!rc) rc = index_record(ptr, mode, x->idbf, x->dbid, &rec);
  // The record is written only after a complete fill. load_indexes finds indexes by their records,
  // so it does not come across one whose fill failed.
  if (!rc) rc = meta_put(db, index_key(c->dbid, x->dbid), rec.data(), rec.size(), 0);
  if (!rc) {
    x->next = c->indexes;
    c->indexes = x;
  } else if (x) {
    if (x->db) {
      zvrc r = zvkv_db_destroy(&x->db);
      if (r) zvlog_text(ZVLOG_ERROR, r, __FILE__, __LINE__, "");
      // The fill has already added to the stored count of this database id, so the count goes
      // along with the database.
      counts_del(db, x->dbid);
    }
    index_free(x);
  }
  free(p);
  kelu_rw_unlock(&db->lock);
  return rc;
}

// The uniqueness bit of mode is ignored. A missing collection gives ZV_ERROR_NOT_EXISTS, but a
// missing index on an existing collection gives 0.
zvrc kelu_remove_index(KELU *db, const char *coll, const char *ptr, uint8_t mode) {
  if (!db || !coll || !ptr) return ZV_ERROR_INVALID_ARGS;
  if (!kelu_check_open(db)) return ZV_ERROR_INVALID_STATE;
  zvrc rc = kelu_rw_wrlock(&db->lock);
  if (rc) return rc;
  KUCOLL *c = find(db, coll);
  KUL_PTR *p = nullptr;
  if (!c) rc = ZV_ERROR_NOT_EXISTS;
  if (!rc) rc = kul_ptr_alloc(ptr, &p);
  // Walks the links rather than the nodes, so the head and a middle node are unlinked in the same
  // way.
  for (KUIDX **pp = c && !rc ? &c->indexes : nullptr; pp && *pp; pp = &(*pp)->next) {
    KUIDX *x = *pp;
    if ((x->mode & ~KELU_IDX_UNIQUE) != (mode & ~KELU_IDX_UNIQUE) || kul_ptr_cmp(x->ptr, p)) continue;
    // If the record cannot be deleted, the index stays linked and keeps its database.
    rc = meta_del(db, index_key(c->dbid, x->dbid));
    if (rc) break;
    counts_del(db, x->dbid);
    *pp = x->next;
    // The index is already unlinked, so an error here is returned but does not bring it back.
    rc = zvkv_db_destroy(&x->db);
    index_free(x);
    break;
  }
  free(p);
  kelu_rw_unlock(&db->lock);
  return rc;
}

// Never lowers the mark: with last_id 9, an id of 7 changes nothing. last_id is raised before the
// store call, so an error returned here concerns only the persisted mark.
zvrc kelu_raise_last_id(KUCOLL *c, int64_t id) {
  if (id <= c->last_id) return 0;
  c->last_id = id;
  return zvkv_db_set_meta(c->db, &id, sizeof id);
}
