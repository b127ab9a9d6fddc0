// Document operations by id: store (given or next id), read, delete, patch and patch-or-store,
// with the steps every write shares: unique keys checked before anything is written, the
// replaced version captured by the store's put handler, every index updated, the count kept,
// and a new record taken back when an index fails, and the collection's version moved. Writes
// hold the collection's write lock.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelu_int.h"

namespace {

// Carries the replaced version out of the store's put handler. old.data stays null when nothing
// was captured, which put_common takes as an insert.
struct put_ctx {
  ZVKV_VAL old{};
};

// Takes the old value over from the store by copying its descriptor, so put_common has to dispose
// of it on each path after the write.
zvrc on_put(const ZVKV_VAL *, ZVKV_VAL *, ZVKV_VAL *old_value, void *user_data) {
  put_ctx *pc = (put_ctx *)user_data;
  if (old_value && old_value->size) {
    pc->old = *old_value;
  } else if (old_value) {
    zvkv_val_dispose(old_value);
  }
  return 0;
}

// The one write path for documents. With cur the record is written at the cursor, otherwise by id.
// stored serves the unique check only; the version that the index updates compare against is the
// one caught by the put handler.
zvrc put_common(KUCOLL *c, KUL *doc, int64_t id, ZVKV_CURSOR *cur = nullptr, const KUL *stored = nullptr) {
  kelu_version_bump(c);  // also when the write fails halfway
  // A clash under a unique index is found before anything changes, so the stored version and
  // its index entries stay as they were.
  for (KUIDX *x = c->indexes; x; x = x->next) {
    zvrc rc = kelu_idx_check_unique(x, id, doc, stored);
    if (rc) return rc;
  }
  void *bytes = nullptr;
  int size = 0;
  zvrc rc = kul_as_buf(doc, &bytes, &size);
  if (rc) return rc;
  put_ctx pc;
  ZVKV_VAL key{&id, sizeof id, 0};
  ZVKV_VAL val{bytes, (size_t)size, 0};
  rc = cur ? zvkv_cursor_opset(cur, &val, 0, on_put, &pc) : zvkv_opput(c->db, &key, &val, 0, on_put, &pc);
  if (rc) {
    zvkv_val_dispose(&pc.old);
    return rc;
  }
  KUL old{};
  bool replaced = pc.old.data != nullptr;
  // old is a view on the bytes in pc.old, which therefore live until the index updates are done.
  if (replaced && (rc = kul_init_from_buf(&old, pc.old.data, (int)pc.old.size))) {
    zvkv_val_dispose(&pc.old);
    return rc;
  }
  KUIDX *failed = nullptr;
  for (KUIDX *x = c->indexes; x && !rc; x = x->next) {
    rc = kelu_idx_record_update(x, id, doc, replaced ? &old : nullptr);
    if (rc) failed = x;
  }
  // Only an insert changes the count, both in the store and in rnum; a replacement leaves the two
  // alone.
  if (!rc && !replaced) {
    kelu_count_add(c->owner, c->dbid, 1);
    c->rnum++;
  }
  zvkv_val_dispose(&pc.old);
  // Undoing an insert removes the entries of the indexes updated before the failure, then the
  // record. With three indexes and the third failing, the first two are undone and the loop ends
  // at failed. Errors on the way back are only logged, so rc keeps the original cause.
  if (rc && !replaced) {
    for (KUIDX *x = c->indexes; x && x != failed; x = x->next) {
      zvrc r = kelu_idx_record_update(x, id, nullptr, doc);
      if (r) zvlog_text(ZVLOG_ERROR, r, __FILE__, __LINE__, "");
    }
    zvrc r = zvkv_del(c->db, &key, 0);
    if (r) zvlog_text(ZVLOG_ERROR, r, __FILE__, __LINE__, "");
  }
  return rc;
}

// A failing index does not stop the deletion: the other indexes are still updated, the first error
// is logged after the loop, and the result tells only whether the record itself went. The counts
// drop after that.
zvrc del_common(KUCOLL *c, const KUL *stored, int64_t id, ZVKV_CURSOR *cur = nullptr) {
  kelu_version_bump(c);
  zvrc first = 0;
  for (KUIDX *x = c->indexes; x; x = x->next) {
    zvrc r = kelu_idx_record_update(x, id, nullptr, stored);
    if (r && !first)
      first = r;
    else if (r)
      zvlog_text(ZVLOG_ERROR, r, __FILE__, __LINE__, "");
  }
  if (first) zvlog_text(ZVLOG_ERROR, first, __FILE__, __LINE__, "");
  ZVKV_VAL key{&id, sizeof id, 0};
  zvrc rc = cur ? zvkv_cursor_del(cur, 0) : zvkv_del(c->db, &key, 0);
  if (rc) return rc;
  kelu_count_add(c->owner, c->dbid, -1);
  c->rnum--;
  return 0;
}

zvrc get_value(KUCOLL *c, int64_t id, ZVKV_VAL *out) {
  ZVKV_VAL key{&id, sizeof id, 0};
  return zvkv_get(c->db, &key, out);
}

// The body of every patch: exactly one of json, node and kul is the patch.
zvrc patch_common(KELU *db, const char *coll, int64_t id, bool insert, const char *json, KUL_NODE *node,
                  const KUL *kul) {
  if (id <= 0 || (!json && !node && !kul)) return ZV_ERROR_INVALID_ARGS;
  kelu_acq a;
  // Patching alone never creates the collection.
  zvrc rc = kelu_coll_acquire(db, coll, insert ? KELU_LOCK_WRITE : KELU_LOCK_WRITE | KELU_LOCK_EXISTING, &a);
  if (rc) return rc;
  KUCOLL *c = a.c;
  ZVKV_VAL stored{};
  rc = get_value(c, id, &stored);
  KUL *built = nullptr;
  zvpool *pool = nullptr;
  // With no stored document and insert allowed, the patch itself becomes the document. A kul is
  // used as it is, json and node are first built into one, and a root other than an object is
  // refused.
  if (rc == ZVKV_ERROR_NOTFOUND && insert) {
    const KUL *doc = kul;
    if (json)
      rc = kul_from_json(&built, json);
    else if (node)
      rc = kul_from_node(&built, node);
    else
      rc = 0;
    if (built) doc = built;
    if (!rc && kul_type(doc) != KUL_TYPE_OBJECT) rc = KELU_ERROR_PATCH_JSON_NOT_OBJECT;
    if (!rc) rc = put_common(c, (KUL *)doc, id);
    if (!rc) rc = kelu_raise_last_id(c, id);
  } else if (!rc) {
    // The stored bytes are viewed through cur, turned into a tree, patched, and built into a new
    // document for put_common. stored is kept to the end because cur points into it.
    KUL cur{};
    KUL_NODE *tree = nullptr, *patch = nullptr;
    rc = kul_init_from_buf(&cur, stored.data, (int)stored.size);
    if (!rc) {
      pool = zvpool_create(stored.size * 2 + 1024);
      if (!pool) rc = zvrc_alloc_error();
    }
    if (!rc) rc = kul_to_node_nocache(&cur, &tree, false, pool);
    if (!rc) {
      // The caller's patch is only read: patching moves nodes out of the patch tree.
      if (json)
        rc = kul_node_from_json(json, &patch, pool);
      else if (node)
        rc = kul_node_clone(node, &patch, pool);
      else
        rc = kul_to_node_nocache(kul, &patch, true, pool);
    }
    if (!rc) rc = kul_node_patch_or_merge(tree, patch, pool);
    if (!rc && tree->type != KUL_TYPE_OBJECT && tree->type != KUL_TYPE_ARRAY) rc = KUL_ERROR_CREATION;
    if (!rc) rc = kul_from_node(&built, tree);
    if (!rc) rc = put_common(c, built, id);
  }
  kelu_coll_release(&a);
  kul_destroy(&built);
  zvkv_val_dispose(&stored);
  zvpool_destroy(pool);
  return rc;
}

}  // namespace

// For callers that already hold the collection's write lock. last_id is not touched here, so
// whoever stores a new id raises it first, as upsert does.
zvrc kelu_put_in_scan(KUCOLL *c, KUL *doc, int64_t id, ZVKV_CURSOR *cur, const KUL *stored) {
  return put_common(c, doc, id, cur, stored);
}
zvrc kelu_del_in_scan(KUCOLL *c, const KUL *stored, int64_t id, ZVKV_CURSOR *cur) {
  return del_common(c, stored, id, cur);
}

zvrc kelu_put(KELU *db, const char *coll, KUL *doc, int64_t id) {
  if (!doc || id <= 0) return ZV_ERROR_INVALID_ARGS;
  kelu_acq a;
  zvrc rc = kelu_coll_acquire(db, coll, KELU_LOCK_WRITE, &a);
  if (rc) return rc;
  rc = put_common(a.c, doc, id);
  // kelu_put_new hands out last_id + 1, so an explicit id has to be reflected in last_id: after
  // storing 20, the next new id must be at least 21.
  if (!rc) rc = kelu_raise_last_id(a.c, id);
  kelu_coll_release(&a);
  return rc;
}

zvrc kelu_put_node(KELU *db, const char *coll, const KUL_NODE *node, int64_t id) {
  if (!node) return ZV_ERROR_INVALID_ARGS;
  KUL *doc = nullptr;
  zvrc rc = kul_from_node(&doc, node);
  if (!rc) rc = kelu_put(db, coll, doc, id);
  kul_destroy(&doc);
  return rc;
}

zvrc kelu_put_new(KELU *db, const char *coll, KUL *doc, int64_t *out_id) {
  if (out_id) *out_id = 0;
  if (!doc) return ZV_ERROR_INVALID_ARGS;
  kelu_acq a;
  zvrc rc = kelu_coll_acquire(db, coll, KELU_LOCK_WRITE, &a);
  if (rc) return rc;
  // Read under the write lock, so two callers cannot get the same number. With last_id 41 the id
  // is 42, and if its write fails the next call takes 43.
  int64_t id = a.c->last_id + 1;
  // The mark goes first: even a failed write never hands the id out again.
  rc = kelu_raise_last_id(a.c, id);
  if (!rc) rc = put_common(a.c, doc, id);
  kelu_coll_release(&a);
  if (!rc && out_id) *out_id = id;
  return rc;
}

zvrc kelu_put_new_node(KELU *db, const char *coll, const KUL_NODE *node, int64_t *out_id) {
  if (out_id) *out_id = 0;
  if (!node) return ZV_ERROR_INVALID_ARGS;
  KUL *doc = nullptr;
  zvrc rc = kul_from_node(&doc, node);
  if (!rc) rc = kelu_put_new(db, coll, doc, out_id);
  kul_destroy(&doc);
  return rc;
}

zvrc kelu_get_locked(KELU *db, const char *coll, int64_t id, uint8_t lock_mode, KUL **out) {
  if (!out || id <= 0) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  kelu_acq a;
  zvrc rc = kelu_coll_acquire(db, coll, lock_mode, &a);
  if (rc) return rc;
  ZVKV_VAL v{};
  rc = get_value(a.c, id, &v);
  // The value was fetched into v, so the lock can go before it is parsed. After success the bytes
  // stay with *out; only a failure disposes of them here.
  kelu_coll_release(&a);
  if (rc) return rc;
  rc = kul_from_buf(out, v.data, (int)v.size, false);
  if (rc) zvkv_val_dispose(&v);
  return rc;
}

zvrc kelu_get(KELU *db, const char *coll, int64_t id, KUL **out) {
  return kelu_get_locked(db, coll, id, KELU_LOCK_EXISTING, out);
}

zvrc kelu_del(KELU *db, const char *coll, int64_t id) {
  if (id <= 0) return ZV_ERROR_INVALID_ARGS;
  kelu_acq a;
  zvrc rc = kelu_coll_acquire(db, coll, KELU_LOCK_WRITE | KELU_LOCK_EXISTING, &a);
  if (rc) return rc;
  ZVKV_VAL v{};
  // Read before deleting, because the index entries to remove are worked out from the stored
  // content. v stays until del_common is done, as stored points into it. A missing id ends with
  // the read's error.
  rc = get_value(a.c, id, &v);
  KUL stored{};
  if (!rc) rc = kul_init_from_buf(&stored, v.data, (int)v.size);
  if (!rc) rc = del_common(a.c, &stored, id);
  kelu_coll_release(&a);
  zvkv_val_dispose(&v);
  return rc;
}

zvrc kelu_patch(KELU *db, const char *coll, const char *json, int64_t id) {
  if (!json) return ZV_ERROR_INVALID_ARGS;
  return patch_common(db, coll, id, false, json, nullptr, nullptr);
}
zvrc kelu_patch_node(KELU *db, const char *coll, KUL_NODE *patch, int64_t id) {
  if (!patch) return ZV_ERROR_INVALID_ARGS;
  return patch_common(db, coll, id, false, nullptr, patch, nullptr);
}
zvrc kelu_patch_kul(KELU *db, const char *coll, const KUL *patch, int64_t id) {
  if (!patch) return ZV_ERROR_INVALID_ARGS;
  return patch_common(db, coll, id, false, nullptr, nullptr, patch);
}
// Unlike kelu_patch, a missing id is no error: the patch is stored as the document, in a
// collection that need not exist yet.
zvrc kelu_merge_or_put(KELU *db, const char *coll, const char *json, int64_t id) {
  if (!json) return ZV_ERROR_INVALID_ARGS;
  return patch_common(db, coll, id, true, json, nullptr, nullptr);
}
zvrc kelu_merge_or_put_node(KELU *db, const char *coll, KUL_NODE *patch, int64_t id) {
  if (!patch) return ZV_ERROR_INVALID_ARGS;
  return patch_common(db, coll, id, true, nullptr, patch, nullptr);
}
zvrc kelu_merge_or_put_kul(KELU *db, const char *coll, const KUL *patch, int64_t id) {
  if (!patch) return ZV_ERROR_INVALID_ARGS;
  return patch_common(db, coll, id, true, nullptr, nullptr, patch);
}
