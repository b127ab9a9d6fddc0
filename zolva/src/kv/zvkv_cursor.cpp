// Key-value store cursors: open, move (first/last/next/prev/by key), read, read a batch of
// pairs under one lock, replace and delete the current pair, close. A cursor holds no lock between calls; it stands on its own copy of
// an SBLK, which writers keep current (positions when pairs move, fresh copies at write-back).
// States: open -> positioned | unpositioned -> closed (freed). While a cursor is open the
// store's exclusive lock waits. Locks: store rwl shared, then the database's rwl (exclusive
// for set, delete and close), or neither while no writer is in; the store's cursor mutex only
// around the open-cursor count; a step that stays inside the cursor's SBLK takes only the
// database's cursor spin lock.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zval.h"
#include "zvkv_ops.h"

namespace {

// Clears the per-call fields of the cursor's context; the pools, the pin of the current
// SBLK and the key stay.
void begin(ZVKV_CURSOR *c) {
  ZVKV_SEARCH_CTX *x = &c->ctx;
  x->lower = x->upper = x->new_sblk = nullptr;
  // Only a search for a new level fills the per-level bounds (up to that level); most calls
  // of a scan find them empty.
  if (x->new_level >= 0) {
    memset(x->lower_at, 0, sizeof(x->lower_at));
    memset(x->upper_at, 0, sizeof(x->upper_at));
  }
  x->new_level = -1;
  x->stop_addr = x->skip_addr = 0;
  x->op_flags = 0;
  x->ph = nullptr;
  x->phop = nullptr;
  x->rebuild_dbcache = false;
  x->dblk_loaded = false;
  x->kvblk_pinned = 0;
  x->mm = nullptr;
  x->msz = 0;
  x->changed = false;
  x->key = &c->key;
}

zvrc set_key(ZVKV_CURSOR *c, const ZVKV_VAL *key) {
  ZVKV_DB *db = c->ctx.db;
  if (db->dbflg & ZVKV_DB_INT_KEYS) {
    ZVKV_VAL k;
    zvrc rc = zvkv_key_prepare(db, key, c->ikeybuf, &k);
    if (rc) return rc;
    c->key = k;
    return 0;
  }
  if (key->size > c->key_cap || !c->key_buf) {
    void *p = realloc(c->key_buf, key->size ? key->size : 1);
    if (!p) return zvrc_alloc_error();
    c->key_buf = p;
    c->key_cap = key->size;
  }
  if (key->size) memcpy(c->key_buf, key->data, key->size);
  c->key.data = c->key_buf;
  c->key.size = key->size;
  c->key.compound = (db->dbflg & ZVKV_DB_COMPOUND_KEYS) ? key->compound : 0;
  return 0;
}

// Zeroes a new cursor but for its context's pools.
void cursor_zero(ZVKV_CURSOR *c) {
  c->cur_index = 0;
  c->is_closed = false;
  c->pending_step = 0;
  c->cur_sblk = nullptr;
  c->next_cursor = nullptr;
  c->reload_addr = 0;
  memset((void *)&c->ctx, 0, ZVKV_SEARCH_CTX_CONTROL_END);
  memset((void *)&c->ctx.dblk, 0, sizeof(c->ctx.dblk));
  c->key = ZVKV_VAL{};
  c->key_buf = nullptr;
  c->key_cap = 0;
  memset(c->ikeybuf, 0, sizeof(c->ikeybuf));
}

// Loads the block at addr and puts the cursor on a copy of it.
zvrc load_to(ZVKV_CURSOR *c, uint64_t addr, bool last) {
  SBLK *s;
  zvrc rc = zvkv_sblk_load(&c->ctx, addr, 0, &s);
  if (rc) {
    zvkv_cursor_unplace(c);
    return rc;
  }
  uint8_t idx = last ? (uint8_t)(s->pnum > 0 ? s->pnum - 1 : 0) : c->cur_index;
  zvkv_cursor_place_lk(c, s, idx);
  return c->cur_sblk ? (zvrc)0 : (zvrc)ZV_ERROR_INVALID_STATE;
}

zvrc seek(ZVKV_CURSOR *c, uint8_t op) {
  ZVKV_DB *db = c->ctx.db;
  if (op == ZVKV_CURSOR_BEFORE_FIRST || op == ZVKV_CURSOR_AFTER_LAST) {
    zvkv_cursor_unplace(c);
    c->pending_step = 0;
    c->reload_addr = op == ZVKV_CURSOR_BEFORE_FIRST ? (int64_t)db->addr : -1;
    c->cur_index = (uint8_t)(op == ZVKV_CURSOR_BEFORE_FIRST ? (int)ZVKV_KVBLK_SLOTS - 1 : 0);
    return 0;
  }
  if (op == ZVKV_CURSOR_NEXT || op == ZVKV_CURSOR_PREV) {
    zvrc rc = 0;
    for (;;) {
      if (!c->cur_sblk) {
        if (c->reload_addr == 0) {
          rc = ZVKV_ERROR_NOTFOUND;
          break;
        }
        uint64_t a = c->reload_addr < 0 ? 0 : (uint64_t)c->reload_addr;
        c->reload_addr = 0;
        rc = load_to(c, a, false);
        if (rc) break;
      }
      SBLK *s = c->cur_sblk;
      if (op == ZVKV_CURSOR_NEXT) {
        if (c->pending_step > 0) break;
        if (c->cur_index + 1 < s->pnum) {
          if (s->flags & SBLK_DB) {
            rc = ZVKV_ERROR_NOTFOUND;
          } else {
            c->cur_index++;
          }
          break;
        }
        if (!s->n[0]) {
          rc = ZVKV_ERROR_NOTFOUND;
          break;
        }
        c->cur_index = 0;
        rc = load_to(c, (uint64_t)s->n[0] * ZVKV_BLOCK_SIZE, false);
        if (rc) break;
        if (c->cur_sblk->pnum > 0) break;
        c->pending_step = 0;
        continue;
      }
      if (c->pending_step < 0) break;
      if (c->cur_index > 0) {
        if (s->flags & SBLK_DB) {
          rc = ZVKV_ERROR_NOTFOUND;
        } else {
          c->cur_index--;
        }
        break;
      }
      if (!s->p0 || (uint64_t)s->p0 * ZVKV_BLOCK_SIZE == db->addr) {
        rc = ZVKV_ERROR_NOTFOUND;
        break;
      }
      rc = load_to(c, (uint64_t)s->p0 * ZVKV_BLOCK_SIZE, true);
      if (rc) break;
      if (c->cur_sblk->pnum > 0) break;
      c->pending_step = 0;
      c->cur_index = 0;
    }
    c->pending_step = 0;
    return rc;
  }
  // EQ / GE
  if (!c->key.data) {
    c->pending_step = 0;
    zvkv_cursor_unplace(c);
    return ZV_ERROR_INVALID_STATE;
  }
  ZVKV_SEARCH_CTX *x = &c->ctx;
  x->lower = nullptr;
  ZVKV_PLACE pl;
  SBLK *lower = nullptr;
  zvrc rc = 0;
  bool found = false, in_db = false;
  uint8_t idx = 0;
  int pnum = 0;
  if (zvkv_search_in_place(x, &pl)) {
    // Only the SBLK the cursor stands on is copied.
    found = pl.found;
    idx = pl.idx;
    in_db = !pl.sblk;
    pnum = pl.pnum;
    if (!in_db) rc = zvkv_sblk_load(x, pl.sblk, 0, &lower);
  } else {
    rc = zvkv_find_bounds(x);
    if (!rc) rc = zvkv_sblk_find_index(x, x->lower, &found, &idx);
    lower = x->lower;
    if (!rc) {
      in_db = lower->flags & SBLK_DB;
      pnum = lower->pnum;
    }
  }
  if (!rc && !found) {
    if (op == ZVKV_CURSOR_GE && !in_db && pnum > 0) {
      idx = idx > 0 ? (uint8_t)(idx - 1) : 0;
    } else {
      rc = ZVKV_ERROR_NOTFOUND;
    }
  }
  if (!rc) {
    zvkv_cursor_place_lk(c, lower, idx);
    if (!c->cur_sblk) rc = ZV_ERROR_INVALID_STATE;
  } else if (rc != ZVKV_ERROR_NOTFOUND) {
    zvkv_cursor_unplace(c);
  }
  c->pending_step = 0;
  return rc;
}

// A step of seek that stays inside the cursor's copy of its SBLK: it needs neither the mapping
// nor the database's lock, since writers change a cursor only under the cursor spin lock. But
// a writer moves cursor positions as it goes and refreshes their copies only when it writes the
// blocks back, so no step while one is in (a split would let it step past the block's new end).
// The cursor keeps the store's exclusive lock away while it is open. False: take the whole way.
bool step_in_block(ZVKV_CURSOR *c, uint8_t op, zvrc *out) {
  ZVKV_DB *db = c->ctx.db;
  bool done = true;
  zvrc rc = 0;
  pthread_spin_lock(&db->cursors_slk);
  const SBLK *s = c->cur_sblk;
  if (!s || db->writer_in.load(std::memory_order_acquire)) {
    done = false;
  } else if (op == ZVKV_CURSOR_NEXT) {
    if (c->pending_step > 0) {
    } else if (c->cur_index + 1 < s->pnum) {
      if (s->flags & SBLK_DB) {
        rc = ZVKV_ERROR_NOTFOUND;
      } else {
        c->cur_index++;
      }
    } else {
      done = false;
    }
  } else if (c->pending_step < 0) {
  } else if (c->cur_index > 0) {
    if (s->flags & SBLK_DB) {
      rc = ZVKV_ERROR_NOTFOUND;
    } else {
      c->cur_index--;
    }
  } else {
    done = false;
  }
  if (done) c->pending_step = 0;
  pthread_spin_unlock(&db->cursors_slk);
  *out = rc;
  return done;
}

// Store checks and locks, then the common checks of an operation on the current pair.
zvrc enter(ZVKV_CURSOR *c, bool excl) {
  ZVKV_DB *db = c->ctx.db;
  zvrc rc = zvkv_check(db->store);
  if (rc) return rc;
  // The context is touched only under the locks: writers adjust this cursor meanwhile.
  rc = zvkv_lock_db(db, excl, excl, &c->ctx, nullptr);
  if (rc) return rc;
  begin(c);
  SBLK *s = c->cur_sblk;
  if (!s || (s->flags & SBLK_DB) || c->cur_index >= s->pnum) {
    zvkv_unlock_db(db);
    return ZVKV_ERROR_NOTFOUND;
  }
  return 0;
}

zvrc leave(ZVKV_CURSOR *c, zvrc rc, bool write_back) {
  ZVKV_SEARCH_CTX *x = &c->ctx;
  if (rc) {
    rc = zvkv_ctx_fail(x, rc);
    zvrc rc2 = zvkv_ctx_release(x, false);
    if (rc2) ZVL_ERROR(rc2, "releasing a cursor operation");
  } else {
    rc = zvkv_ctx_release(x, write_back);
    if (rc && write_back) zvkv_set_fatal(x->db->store, rc);
  }
  x->key = &c->key;
  zvkv_unlock_db(x->db);
  return rc;
}

// The current pair in the mapping.
zvrc cur_pair(ZVKV_CURSOR *c, const uint8_t **k, uint64_t *kl, const uint8_t **v, uint64_t *vl) {
  const SBLK *s = c->cur_sblk;
  zvrc rc = zvkv_sblk_kvblk(&c->ctx, c->cur_sblk);
  if (rc) return rc;
  rc = zvkv_kvblk_pair(&c->ctx, s->kvblk, s->pi[c->cur_index], k, kl, v, vl);
  if (!rc && !*kl) {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Empty pair under a cursor");
    rc = ZVKV_ERROR_CORRUPTED;
  }
  // Pairs of one block lie in insertion order, not key order: a scan would wait for each of
  // them in turn, so ask for both neighbours now (a hint, read by nothing).
  if (!rc && c->ctx.mm) {
    const KVBLK *kb = s->kvblk;
    const uint8_t *end = c->ctx.mm + kb->addr + (1ULL << kb->szpow);
    for (int i : {c->cur_index - 1, c->cur_index + 1}) {
      if (i >= 0 && i < s->pnum && kb->pidx[s->pi[i]].len) __builtin_prefetch(end - kb->pidx[s->pi[i]].off);
    }
  }
  return rc;
}

// Unpacked form of a stored key: compound number and key bytes (or the 8-byte number).
zvrc unpack_view(uint8_t dbflg, const uint8_t *k, uint64_t kl, uint64_t *compound, const uint8_t **kb,
                 uint64_t *kbl, uint64_t *num) {
  *compound = 0;
  *kb = k;
  *kbl = kl;
  if (dbflg & ZVKV_DB_COMPOUND_KEYS) {
    int n = zvkv_varint_get(k, k + kl, compound);
    if (!n || (uint64_t)n >= kl) return ZVKV_ERROR_KEY_NUM_VALUE_SIZE;
    *kb = k + n;
    *kbl = kl - (uint64_t)n;
  }
  if (dbflg & ZVKV_DB_INT_KEYS) {
    if (*kbl > 10) return ZVKV_ERROR_KEY_NUM_VALUE_SIZE;
    if (!zvkv_varint_get(*kb, *kb + *kbl, num)) return ZVKV_ERROR_KEY_NUM_VALUE_SIZE;
    *kbl = 8;
  }
  return 0;
}

// The caller's view of the current key; for integer keys *src points at *num.
zvrc cur_key(ZVKV_CURSOR *c, uint64_t *num, const uint8_t **src, uint64_t *len, uint64_t *compound) {
  const uint8_t *k, *v;
  uint64_t kl, vl;
  zvrc rc = cur_pair(c, &k, &kl, &v, &vl);
  if (rc) return rc;
  const uint8_t *kb;
  const uint8_t f = c->ctx.db->dbflg;
  rc = unpack_view(f, k, kl, compound, &kb, len, num);
  if (!rc) *src = (f & ZVKV_DB_INT_KEYS) ? (const uint8_t *)num : kb;
  return rc;
}

// Drops a closed cursor from the counts; a store close may be waiting for them.
void uncount(ZVKV *store, ZVKV_DB *db) {
  pthread_mutex_lock(&store->cursor_mtx);
  store->cursor_num--;
  db->cursors_num--;
  pthread_cond_broadcast(&store->cursor_cond);
  pthread_mutex_unlock(&store->cursor_mtx);
}

// Reload the current SBLK from the file before changing it.
zvrc reload_cur(ZVKV_CURSOR *c) {
  uint8_t idx = c->cur_index;
  zvrc rc = load_to(c, c->cur_sblk->addr, false);
  if (rc) return rc;
  if (idx >= c->cur_sblk->pnum) return ZVKV_ERROR_NOTFOUND;
  return 0;
}

}  // namespace

zvrc zvkv_key_unpack(uint8_t dbflg, ZVKV_VAL *key, int flag) {
  (void)flag;
  key->compound = 0;
  uint8_t *d = (uint8_t *)key->data;
  uint64_t c = 0, num = 0, kbl = 0;
  const uint8_t *kb;
  zvrc rc = unpack_view(dbflg, d, key->size, &c, &kb, &kbl, &num);
  if (rc) return rc;
  key->compound = c;
  if (dbflg & ZVKV_DB_INT_KEYS) {
    memcpy(d, &num, 8);
    key->size = 8;
  } else if (kb != d) {
    memmove(d, kb, kbl);
    key->size = kbl;
  }
  return 0;
}

zvrc zvkv_cursor_open(ZVKV_DB *db, ZVKV_CURSOR **out, uint8_t op, const ZVKV_VAL *key) {
  if (out) *out = nullptr;
  if (!db || !out || !db->store || op < ZVKV_CURSOR_BEFORE_FIRST || op > ZVKV_CURSOR_GE ||
      (key && op < ZVKV_CURSOR_EQ) || (key && key->size && !key->data))
    return ZV_ERROR_INVALID_ARGS;
  ZVKV *store = db->store;
  if (!store->open || !db->open) return ZV_ERROR_INVALID_STATE;
  // Not calloc: the context's pools (most of the 40 KiB) are filled before they are read.
  ZVKV_CURSOR *c = (ZVKV_CURSOR *)malloc(sizeof(ZVKV_CURSOR));
  if (!c) return zvrc_alloc_error();
  cursor_zero(c);
  int e = pthread_mutex_lock(&store->cursor_mtx);
  if (e) {
    free(c);
    return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  }
  if (!store->open || !db->open) {
    pthread_mutex_unlock(&store->cursor_mtx);
    free(c);
    return ZV_ERROR_INVALID_STATE;
  }
  store->cursor_num++;
  db->cursors_num++;
  pthread_cond_broadcast(&store->cursor_cond);
  pthread_mutex_unlock(&store->cursor_mtx);
  zvkv_ctx_init(&c->ctx, db);
  begin(c);
  zvrc rc = zvkv_lock_db(db, false, true, &c->ctx, nullptr);
  if (!rc) {
    begin(c);
    if (key) rc = set_key(c, key);
    if (!rc) rc = seek(c, op);
    zvrc rc2 = zvkv_ctx_release(&c->ctx, false);
    if (!rc) rc = rc2;
    if (!rc) {
      pthread_spin_lock(&db->cursors_slk);
      c->next_cursor = db->cursors;
      db->cursors = c;
      pthread_spin_unlock(&db->cursors_slk);
    }
    zvkv_unlock_db(db);
  }
  if (rc) {
    c->is_closed = true;
    uncount(store, db);
    free(c->key_buf);
    free(c);
    return rc;
  }
  *out = c;
  return 0;
}

zvrc zvkv_cursor_close(ZVKV_CURSOR **pc) {
  if (!pc || !*pc) return 0;
  ZVKV_CURSOR *c = *pc;
  *pc = nullptr;
  ZVKV_DB *db = c->ctx.db;
  zvrc rc = 0;
  if (!c->is_closed && db) {
    ZVKV *store = db->store;
    // The store cannot go away while this cursor is counted: its close waits for the count.
    int e = pthread_rwlock_rdlock(&store->rwl);
    if (!e) {
      e = pthread_rwlock_wrlock(&db->rwl);
      if (e) pthread_rwlock_unlock(&store->rwl);
    }
    if (e) rc = zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
    pthread_spin_lock(&db->cursors_slk);
    for (ZVKV_CURSOR **pp = &db->cursors; *pp; pp = &(*pp)->next_cursor) {
      if (*pp == c) {
        *pp = c->next_cursor;
        break;
      }
    }
    pthread_spin_unlock(&db->cursors_slk);
    c->is_closed = true;
    if (!e) zvkv_unlock_db(db);
    if (!rc) rc = store->fatal.load();
    if (!rc && store->open) rc = zval_request_checkpoint(store, false);
    uncount(store, db);
  }
  free(c->key_buf);
  free(c);
  return rc;
}

zvrc zvkv_cursor_to(ZVKV_CURSOR *c, uint8_t op) {
  if (!c || !c->ctx.db || op < ZVKV_CURSOR_BEFORE_FIRST || op > ZVKV_CURSOR_GE) return ZV_ERROR_INVALID_ARGS;
  ZVKV_DB *db = c->ctx.db;
  zvrc rc = zvkv_check(db->store);
  if (rc) return rc;
  if ((op == ZVKV_CURSOR_NEXT || op == ZVKV_CURSOR_PREV) && db->open && step_in_block(c, op, &rc)) return rc;
  rc = zvkv_lock_db(db, false, false, &c->ctx, nullptr);
  if (rc) return rc;
  begin(c);
  rc = seek(c, op);
  zvrc rc2 = zvkv_ctx_release(&c->ctx, false);
  if (!rc || rc == ZVKV_ERROR_NOTFOUND) rc = rc2 ? rc2 : rc;
  c->ctx.key = &c->key;
  zvkv_unlock_db(db);
  return rc;
}

zvrc zvkv_cursor_to_key(ZVKV_CURSOR *c, uint8_t op, const ZVKV_VAL *key) {
  if (!c || (op != ZVKV_CURSOR_EQ && op != ZVKV_CURSOR_GE) || !key || (key->size && !key->data))
    return ZV_ERROR_INVALID_ARGS;
  if (!c->ctx.db) return ZV_ERROR_INVALID_STATE;
  zvrc rc = set_key(c, key);
  if (rc) return rc;
  return zvkv_cursor_to(c, op);
}

zvrc zvkv_cursor_get(ZVKV_CURSOR *c, ZVKV_VAL *key, ZVKV_VAL *val) {
  if (key) *key = ZVKV_VAL{};
  if (val) *val = ZVKV_VAL{};
  if (!c || !c->ctx.db || (!key && !val)) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = enter(c, false);
  if (rc) return rc;
  rc = zvkv_sblk_kvblk(&c->ctx, c->cur_sblk);
  if (!rc) rc = zvkv_kvblk_get_kv(&c->ctx, c->cur_sblk->kvblk, c->cur_sblk->pi[c->cur_index], key, val);
  if (!rc && key) {
    rc = zvkv_key_unpack(c->ctx.db->dbflg, key, 0);
    if (rc) zvkv_kv_dispose(key, val);
  }
  return leave(c, rc, false);
}

zvrc zvkv_cursor_key(ZVKV_CURSOR *c, ZVKV_VAL *key) {
  if (!key) return ZV_ERROR_INVALID_ARGS;
  return zvkv_cursor_get(c, key, nullptr);
}

zvrc zvkv_cursor_val(ZVKV_CURSOR *c, ZVKV_VAL *val) {
  if (!val) return ZV_ERROR_INVALID_ARGS;
  return zvkv_cursor_get(c, nullptr, val);
}

zvrc zvkv_cursor_copy_val(ZVKV_CURSOR *c, void *buf, size_t size, size_t *out_full) {
  if (out_full) *out_full = 0;
  if (!c || !c->ctx.db || !out_full || (!buf && size)) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = enter(c, false);
  if (rc) return rc;
  const uint8_t *k, *v;
  uint64_t kl, vl;
  rc = cur_pair(c, &k, &kl, &v, &vl);
  if (!rc) {
    memcpy(buf, v, vl < size ? vl : size);
    *out_full = vl;
  }
  return leave(c, rc, false);
}

zvrc zvkv_cursor_batch(ZVKV_CURSOR *c, uint8_t op, ZVKV_REC *recs, size_t max, void *buf, size_t bufsz,
                       size_t *out_n) {
  if (out_n) *out_n = 0;
  if (!c || !c->ctx.db || (op != ZVKV_CURSOR_NEXT && op != ZVKV_CURSOR_PREV) || !recs || !max || !out_n ||
      (!buf && bufsz))
    return ZV_ERROR_INVALID_ARGS;
  ZVKV_DB *db = c->ctx.db;
  zvrc rc = zvkv_check(db->store);
  if (rc) return rc;
  rc = zvkv_lock_db(db, false, false, &c->ctx, nullptr);
  if (rc) return rc;
  begin(c);
  uint8_t *w = (uint8_t *)buf;
  size_t left = bufsz, n = 0;
  const uint8_t f = db->dbflg;
  while (n < max) {
    rc = seek(c, op);
    if (rc) break;
    const uint8_t *k, *v, *kb;
    uint64_t kl, vl, comp = 0, num = 0, kbl = 0;
    rc = cur_pair(c, &k, &kl, &v, &vl);
    if (!rc) rc = unpack_view(f, k, kl, &comp, &kb, &kbl, &num);
    if (rc) break;
    if (kbl > left || vl > left - kbl) {
      // Left for the next step in this direction, as a deleted pair's successor is.
      c->pending_step = (int8_t)(op == ZVKV_CURSOR_NEXT ? 1 : -1);
      if (!n) rc = ZV_ERROR_OVERFLOW;
      break;
    }
    ZVKV_REC &r = recs[n++];
    memcpy(w, (f & ZVKV_DB_INT_KEYS) ? (const uint8_t *)&num : kb, kbl);
    r.key = ZVKV_VAL{w, kbl, comp};
    w += kbl;
    if (vl) memcpy(w, v, vl);
    r.value = ZVKV_VAL{vl ? w : nullptr, vl, 0};
    w += vl;
    left -= kbl + vl;
  }
  if (rc == ZVKV_ERROR_NOTFOUND && n) rc = 0;
  zvrc rc2 = zvkv_ctx_release(&c->ctx, false);
  if (!rc || rc == ZVKV_ERROR_NOTFOUND) rc = rc2 ? rc2 : rc;
  c->ctx.key = &c->key;
  zvkv_unlock_db(db);
  *out_n = rc && rc != ZVKV_ERROR_NOTFOUND && rc != ZV_ERROR_OVERFLOW ? 0 : n;
  return rc;
}

zvrc zvkv_cursor_copy_key(ZVKV_CURSOR *c, void *buf, size_t size, size_t *out_full, int64_t *out_compound) {
  if (out_full) *out_full = 0;
  if (out_compound) *out_compound = 0;
  if (!c || !c->ctx.db || !out_full || (!buf && size)) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = enter(c, false);
  if (rc) return rc;
  uint64_t comp = 0, num = 0, kbl = 0;
  const uint8_t *src;
  rc = cur_key(c, &num, &src, &kbl, &comp);
  if (!rc) {
    memcpy(buf, src, kbl < size ? kbl : size);
    *out_full = kbl;
    if (out_compound) *out_compound = (int64_t)comp;
  }
  return leave(c, rc, false);
}

zvrc zvkv_cursor_is_matched_key(ZVKV_CURSOR *c, const ZVKV_VAL *key, bool *out_matched, int64_t *out_compound) {
  if (out_matched) *out_matched = false;
  if (out_compound) *out_compound = 0;
  if (!c || !c->ctx.db || !key || !out_matched || (key->size && !key->data)) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = enter(c, false);
  if (rc) return rc;
  uint64_t comp = 0, num = 0, kbl = 0;
  const uint8_t *src;
  rc = cur_key(c, &num, &src, &kbl, &comp);
  if (!rc) {
    *out_matched = kbl == key->size && (!kbl || !memcmp(src, key->data, kbl));
    if (out_compound) *out_compound = (int64_t)comp;
  }
  return leave(c, rc, false);
}

zvrc zvkv_cursor_opset(ZVKV_CURSOR *c, ZVKV_VAL *val, uint8_t flags, ZVKV_PUT_HANDLER ph, void *op) {
  if (!c || !c->ctx.db || !val || (val->size && !val->data)) return ZV_ERROR_INVALID_ARGS;
  ZVKV *store = c->ctx.db->store;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  zvrc rc = enter(c, true);
  if (rc) return rc;
  rc = reload_cur(c);
  const uint8_t *k, *v;
  uint64_t kl = 0, vl;
  if (!rc) rc = cur_pair(c, &k, &kl, &v, &vl);
  if (!rc && kl + (uint64_t)zvkv_varint_len(kl) + val->size > ZVKV_MAXKVSZ) rc = ZVKV_ERROR_MAXKVSZ;
  if (!rc && ph) {
    ZVKV_VAL sk{}, old{};
    rc = zvkv_kvblk_get_kv(&c->ctx, c->cur_sblk->kvblk, c->cur_sblk->pi[c->cur_index], &sk, &old);
    if (!rc) rc = zvkv_mm_release(&c->ctx);
    if (!rc) {
      rc = ph(&sk, val, &old, op);
    } else {
      zvkv_val_dispose(&old);
    }
    zvkv_val_dispose(&sk);
    if (!rc && kl + (uint64_t)zvkv_varint_len(kl) + val->size > ZVKV_MAXKVSZ) rc = ZVKV_ERROR_MAXKVSZ;
  }
  if (!rc) rc = zvkv_sblk_update_value(&c->ctx, c->cur_sblk, c->cur_index, nullptr, val);
  if (!rc) rc = zvkv_sblk_sync(&c->ctx, c->cur_sblk);
  rc = leave(c, rc, true);
  if (!rc) rc = zvkv_after_write(store, flags);
  return rc;
}

zvrc zvkv_cursor_set(ZVKV_CURSOR *c, const ZVKV_VAL *val, uint8_t flags) {
  if (!val) return ZV_ERROR_INVALID_ARGS;
  ZVKV_VAL v = *val;
  return zvkv_cursor_opset(c, &v, flags, nullptr, nullptr);
}

zvrc zvkv_cursor_del(ZVKV_CURSOR *c, uint8_t flags) {
  if (!c || !c->ctx.db) return ZV_ERROR_INVALID_ARGS;
  ZVKV *store = c->ctx.db->store;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  zvrc rc = enter(c, true);
  if (rc) return rc;
  rc = reload_cur(c);
  SBLK *s = c->cur_sblk;
  if (!rc && s->pnum > 1) {
    rc = zvkv_sblk_rmkv(&c->ctx, s, c->cur_index);
    if (!rc) rc = zvkv_sblk_sync(&c->ctx, s);
  } else if (!rc) {
    ZVKV_VAL sk{};
    rc = zvkv_sblk_kvblk(&c->ctx, s);
    if (!rc) rc = zvkv_kvblk_get_kv(&c->ctx, s->kvblk, s->pi[c->cur_index], &sk, nullptr);
    if (!rc) {
      ZVKV_VAL key = sk;
      if (c->ctx.db->dbflg & ZVKV_DB_COMPOUND_KEYS) {
        uint64_t comp = 0;
        int n = zvkv_varint_get((const uint8_t *)sk.data, (const uint8_t *)sk.data + sk.size, &comp);
        key.data = (uint8_t *)sk.data + n;
        key.size = sk.size - (uint64_t)n;
        key.compound = comp;
      }
      c->ctx.key = &key;
      rc = zvkv_sblk_destroy(&c->ctx, s, c->cur_index);
      if (!rc) rc = zvkv_ctx_release(&c->ctx, true);
      if (rc) zvkv_ctx_fail(&c->ctx, rc);
      c->ctx.key = &c->key;
    }
    zvkv_val_dispose(&sk);
  }
  rc = leave(c, rc, true);
  if (!rc) rc = zvkv_after_write(store, flags);
  return rc;
}
