// Key-value store read side: key preparation, the skip-list bounds search (started from the
// lookup cache when it has nodes) and its in-place form for get and cursor seeks, the position
// of a key inside an SBLK, pair copies, get, get copy and the per-database metadata blob. Lock
// order: the store's rwl (shared), then the database's rwl; the lookup cache is filled only
// under the database's exclusive lock, whose holder counts as a writer of the log. While no
// writer is in, a read holds its thread's reader slot instead of both (zvkv_lock_db).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zval.h"
#include "zvkv_ops.h"

namespace {

zvrc db_args(ZVKV_DB *db) {
  if (!db || !db->store) return ZV_ERROR_INVALID_ARGS;
  return 0;
}

}  // namespace

zvrc zvkv_key_prepare(ZVKV_DB *db, const ZVKV_VAL *key, uint8_t *buf, ZVKV_VAL *out) {
  out->compound = (db->dbflg & ZVKV_DB_COMPOUND_KEYS) ? key->compound : 0;
  if (!(db->dbflg & ZVKV_DB_INT_KEYS)) {
    out->data = key->data;
    out->size = key->size;
    return 0;
  }
  int64_t v;
  if (key->size == 4) {
    int32_t x;
    memcpy(&x, key->data, 4);
    v = x;
  } else if (key->size == 8) {
    memcpy(&v, key->data, 8);
  } else {
    return ZVKV_ERROR_KEY_NUM_VALUE_SIZE;
  }
  if (v < 0) return ZV_ERROR_OVERFLOW;
  out->data = buf;
  out->size = (size_t)zvkv_varint_put((uint64_t)v, buf);
  return 0;
}

namespace {

// The databases this thread holds (debug builds): a second lock of one of them would wait
// behind a waiting writer for ever, so it is reported where it happens.
#ifndef NDEBUG
thread_local const ZVKV_DB *t_held[4];
thread_local int t_held_n;
#endif

void held_add(const ZVKV_DB *db) {
#ifndef NDEBUG
  for (int i = 0; i < t_held_n; ++i)
    if (t_held[i] == db) ZVL_ERROR(ZV_ERROR_INVALID_STATE, "Database %u locked again by the thread that holds it", db->id);
  if (t_held_n < 4) t_held[t_held_n] = db;
  ++t_held_n;
#else
  (void)db;
#endif
}

void held_drop(const ZVKV_DB *db) {
#ifndef NDEBUG
  // Newest first; beyond the four kept only the count moves. A lock taken without held_add
  // (a cursor's close) is not found and changes nothing.
  int kept = t_held_n < 4 ? t_held_n : 4;
  if (t_held_n > 4) {
    --t_held_n;
    return;
  }
  for (int i = kept - 1; i >= 0; --i) {
    if (t_held[i] != db) continue;
    for (int j = i; j + 1 < kept; ++j) t_held[j] = t_held[j + 1];
    --t_held_n;
    return;
  }
#else
  (void)db;
#endif
}

}  // namespace

namespace {

// The database this thread reads without locks and the slot it holds for it: a thread reads
// one database at a time (a second lock of a database it holds would be a fault anyway).
thread_local const ZVKV_DB *t_unlocked_db;
thread_local ZVKV_RSLOT *t_unlocked_slot;

// A read without locks while no writer is in: 1 when taken, 0 when the caller must lock,
// else the error (the slot is left again).
zvrc try_unlocked(ZVKV_DB *db, bool fill_cache, ZVKV_SEARCH_CTX *ctx, bool *out_excl) {
  ZVKV *store = db->store;
  ZVKV_RSLOT *s = zvkv_reader_in(store);
  if (!s) return 0;
  zvrc rc = 0;
  if (!store->open || !db->open) {
    rc = ZV_ERROR_INVALID_STATE;
  } else if (zvrc f = store->fatal.load()) {
    rc = f;
  } else if (fill_cache && !db->cache.valid) {
    zvkv_reader_out(s);  // filling the cache takes the database's exclusive lock
    return 0;
  }
  if (rc) {
    zvkv_reader_out(s);
    return rc;
  }
  ctx->rslot = s;
  t_unlocked_db = db;
  t_unlocked_slot = s;
  if (out_excl) *out_excl = false;
  return 1;
}

}  // namespace

zvrc zvkv_lock_db(ZVKV_DB *db, bool excl, bool fill_cache, ZVKV_SEARCH_CTX *ctx, bool *out_excl) {
  ZVKV *store = db->store;
  if (ctx) ctx->rslot = nullptr;
  if (!excl && ctx) {
    zvrc rc = try_unlocked(db, fill_cache, ctx, out_excl);
    if (rc == 1) return 0;
    if (rc) return rc;
  }
  int e = pthread_rwlock_rdlock(&store->rwl);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  if (!store->open || !db->open) {
    pthread_rwlock_unlock(&store->rwl);
    return ZV_ERROR_INVALID_STATE;
  }
  if (zvrc f = store->fatal.load()) {
    pthread_rwlock_unlock(&store->rwl);
    return f;
  }
  held_add(db);  // before the wait: a self-deadlock is reported before it hangs
  // A writer counts itself in before it waits for the lock: new reads then queue on the lock
  // behind it instead of running on without locks while it waits.
  if (excl) zvkv_writers_announce(store);
  e = excl ? pthread_rwlock_wrlock(&db->rwl) : pthread_rwlock_rdlock(&db->rwl);
  if (!e && fill_cache && !excl && !db->cache.valid) {
    pthread_rwlock_unlock(&db->rwl);
    zvkv_writers_announce(store);
    e = pthread_rwlock_wrlock(&db->rwl);
    excl = true;
  }
  if (e) {
    if (excl) zvkv_writers_out(store);
    held_drop(db);
    pthread_rwlock_unlock(&store->rwl);
    return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  }
  if (out_excl) *out_excl = excl;
  if (excl) {
    zvkv_writers_wait(store);
    db->writer_in.store(true, std::memory_order_relaxed);  // published by the cursor spin lock
    zval_writer_enter(store);
  }
  if (fill_cache && !db->cache.valid) {
    zvrc rc = zvkv_dbcache_fill(ctx);
    zvrc rc2 = zvkv_ctx_release(ctx, false);
    if (!rc) rc = rc2;
    if (rc) {
      zvkv_unlock_db(db);
      return rc;
    }
  }
  return 0;
}

void zvkv_unlock_db(ZVKV_DB *db) {
  if (t_unlocked_db == db) {
    t_unlocked_db = nullptr;
    zvkv_reader_out(t_unlocked_slot);
    return;
  }
  // Only the exclusive holder ever sees it set (and clears it, after its last cursor change).
  bool writer = db->writer_in.load(std::memory_order_relaxed);
  if (writer) db->writer_in.store(false, std::memory_order_release);
  pthread_rwlock_unlock(&db->rwl);
  held_drop(db);
  if (writer) {
    zval_writer_leave(db->store);
    zvkv_writers_out(db->store);
  }
  pthread_rwlock_unlock(&db->store->rwl);
}

zvrc zvkv_find_bounds(ZVKV_SEARCH_CTX *ctx) {
  ZVKV_DB *db = ctx->db;
  zvrc rc = zvkv_dblk_load(ctx);
  if (rc) return rc;
  SBLK *start = ctx->lower;
  if (!start) {
    start = &ctx->dblk;
    ZVKV_DBCACHE *c = &db->cache;
    if (ctx->new_level < 0 && c->valid && c->num) {
      size_t p = 0;
      rc = zvkv_dbcache_find(ctx, ctx->key, &p);
      if (rc) return rc;
      if (p >= 1) {
        SBLK *s;
        rc = zvkv_sblk_load(ctx, (uint64_t)zvkv_get_u32(c->nodes + (p - 1) * c->nsize) * ZVKV_BLOCK_SIZE, 0, &s);
        if (rc) return rc;
        start = s;
      }
    }
  }
  if (ctx->new_level > ctx->dblk.lvl) {
    ctx->dblk.lvl = (uint8_t)ctx->new_level;
    ctx->dblk.flags |= SBLK_DIRTY;
  }
  ctx->lower = start;
  ctx->upper = nullptr;
  uint64_t guard = ctx->msz / ZVKV_SBLK_SIZE + ZVKV_SLEVELS;
  for (int l = start->lvl; l >= 0; --l) {
    while (ctx->lower->n[l]) {
      uint64_t a = (uint64_t)ctx->lower->n[l] * ZVKV_BLOCK_SIZE;
      if (ctx->upper && a == ctx->upper->addr) break;
      if (!guard--) {
        ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "SBLK chain of database %u loops", db->id);
        return ZVKV_ERROR_CORRUPTED;
      }
      SBLK *nx;
      rc = zvkv_sblk_load(ctx, a, 0, &nx);
      if (rc) return rc;
      if (nx->lvl < l || (nx->flags & SBLK_DB)) {
        ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "SBLK at %lu linked above its level", (unsigned long)a);
        return ZVKV_ERROR_CORRUPTED;
      }
      int c = 1;
      if (a != ctx->stop_addr) {
        zvkv_pin(ctx, nx, true);
        rc = zvkv_sblk_cmp_key(ctx, nx, &c);
        zvkv_pin(ctx, nx, false);
        if (rc) return rc;
      }
      if (c > 0) {
        ctx->upper = nx;
        break;
      }
      ctx->lower = nx;
    }
    if (l <= ctx->new_level) {
      ctx->lower_at[l] = ctx->lower;
      ctx->upper_at[l] = ctx->upper;
    }
  }
  return 0;
}

zvrc zvkv_sblk_find_index(ZVKV_SEARCH_CTX *ctx, SBLK *s, bool *found, uint8_t *idx) {
  *found = false;
  *idx = 0;
  if (s->flags & SBLK_DB) {
    *idx = ZVKV_KVBLK_SLOTS;
    return 0;
  }
  if (s->pnum <= 0) return 0;
  zvrc rc = zvkv_sblk_kvblk(ctx, s);
  if (rc) return rc;
  int lo = 0, hi = s->pnum - 1;
  uint8_t f = ctx->db->dbflg;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const uint8_t *k, *v;
    uint64_t kl, vl;
    rc = zvkv_kvblk_pair(ctx, s->kvblk, s->pi[mid], &k, &kl, &v, &vl);
    if (rc) return rc;
    if (!kl) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Empty pair slot in SBLK %lu", (unsigned long)s->addr);
      return ZVKV_ERROR_CORRUPTED;
    }
    int c = zvkv_cmp_keys(f, k, kl, ctx->key);
    if (c > 0) {
      hi = mid - 1;
    } else if (c < 0) {
      lo = mid + 1;
    } else {
      *found = true;
      *idx = (uint8_t)mid;
      return 0;
    }
  }
  *idx = (uint8_t)lo;
  return 0;
}

zvrc zvkv_kvblk_get_kv(ZVKV_SEARCH_CTX *ctx, const KVBLK *kb, int slot, ZVKV_VAL *key, ZVKV_VAL *val) {
  const uint8_t *k, *v;
  uint64_t kl, vl;
  zvrc rc = zvkv_kvblk_pair(ctx, kb, slot, &k, &kl, &v, &vl);
  if (rc) return rc;
  if (!kl) {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Empty pair slot %d in KVBLK %lu", slot, (unsigned long)kb->addr);
    return ZVKV_ERROR_CORRUPTED;
  }
  if (key) {
    key->data = malloc(kl < 8 ? 8 : kl);
    if (!key->data) return zvrc_alloc_error();
    memcpy(key->data, k, kl);
    key->size = kl;
    key->compound = 0;
  }
  if (val) {
    val->data = nullptr;
    val->size = 0;
    val->compound = 0;
    if (vl) {
      val->data = malloc(vl);
      if (!val->data) {
        if (key) zvkv_val_dispose(key);
        return zvrc_alloc_error();
      }
      memcpy(val->data, v, vl);
      val->size = vl;
    }
  }
  return 0;
}

namespace {

// The SBLK at a, in place, when its header passes the checks of zvkv_sblk_load; its lowest
// key (lk_at on) lies on a later cache line, fetched meanwhile. The pair slots are checked
// only for the block a search ends in (sblk_slots_ok): the others serve for their links.
const uint8_t *sblk_at(const ZVKV_SEARCH_CTX *ctx, uint64_t a, uint64_t lk_at) {
  const ZVKV_DB *db = ctx->db;
  if (!a || a == db->addr || a % ZVKV_BLOCK_SIZE || a + ZVKV_SBLK_SIZE > ctx->msz) return nullptr;
  const uint8_t *b = ctx->mm + a;
  __builtin_prefetch(b + lk_at);
  if (b[0] > 1 || b[1] >= ZVKV_SLEVELS || b[2] > db->store->max_lkl || b[3] > ZVKV_KVBLK_SLOTS) return nullptr;
  return b;
}

// zvkv_cmp_keys inline for plain keys, which nearly every search compares some twenty times.
inline int cmp_at(uint8_t f, const uint8_t *stored, uint64_t slen, const ZVKV_VAL *key) {
  if (f & (ZVKV_DB_INT_KEYS | ZVKV_DB_DECIMAL_KEYS | ZVKV_DB_COMPOUND_KEYS)) return zvkv_cmp_keys(f, stored, slen, key);
  size_t m = key->size < slen ? key->size : slen;
  int c = m ? memcmp(key->data, stored, m) : 0;
  if (!c) c = key->size < slen ? -1 : key->size > slen;
  return c;
}

bool sblk_slots_ok(const uint8_t *b) {
  static_assert(ZVKV_KVBLK_SLOTS == 32, "a slot number below 32 has no bit above the fifth");
  uint8_t any = 0;
  for (int i = 0; i < b[3]; ++i) any |= b[12 + i];
  return !(any & 0xe0);
}

// Asks for the header of the KVBLK of SBLK b: the search most likely ends in b.
void kvblk_prefetch(const uint8_t *mm, uint64_t msz, const uint8_t *b) {
  uint64_t ka = (uint64_t)zvkv_get_u32(b + 8) * ZVKV_BLOCK_SIZE;
  if (ka && ka + 128 <= msz) {
    __builtin_prefetch(mm + ka);
    __builtin_prefetch(mm + ka + 64);
  }
}

}  // namespace

bool zvkv_search_in_place(ZVKV_SEARCH_CTX *ctx, ZVKV_PLACE *out) {
  *out = ZVKV_PLACE{};
  ZVKV_DB *db = ctx->db;
  if (db->store->general_search || zvkv_mm_acquire(ctx)) return false;
  const uint8_t *mm = ctx->mm;
  const uint64_t msz = ctx->msz;
  if (db->addr + ZVKV_DB_BLOCK_SIZE > msz) return false;
  const uint8_t f = db->dbflg;
  const ZVKV_VAL *key = ctx->key;
  const uint64_t lk_at = db->store->fmt_version == 2 ? 141 : 140;
  // The lower neighbour: its next-block numbers and its level; null lo for the database block.
  const uint8_t *lo = nullptr, *lon = mm + db->addr + ZVKV_DOFF_N;
  int lvl = -1;
  const ZVKV_DBCACHE *c = &db->cache;
  if (c->valid && c->num) {
    size_t p = 0;
    if (zvkv_dbcache_find(ctx, key, &p)) return false;
    if (p >= 1) {
      lo = sblk_at(ctx, (uint64_t)zvkv_get_u32(c->nodes + (p - 1) * c->nsize) * ZVKV_BLOCK_SIZE, lk_at);
      if (!lo) return false;
      lon = lo + 44;
      // The blocks of the cache's level and above are its nodes, and none lies between node
      // p - 1 and node p: the levels from the cache's down would only compare node p again.
      lvl = lo[1] < c->lvl ? lo[1] : c->lvl - 1;
    }
  }
  if (lvl < 0) {
    lvl = 0;
    for (int i = 1; i < ZVKV_SLEVELS && zvkv_get_u32(lon + 4 * i); ++i) lvl = i;
  }
  uint64_t up = UINT64_MAX, guard = msz / ZVKV_SBLK_SIZE + ZVKV_SLEVELS;
  for (int l = lvl; l >= 0; --l) {
    if (l == 0 && lo) kvblk_prefetch(mm, msz, lo);
    for (uint32_t nb; (nb = zvkv_get_u32(lon + 4 * l)) != 0;) {
      uint64_t a = (uint64_t)nb * ZVKV_BLOCK_SIZE;
      if (a == up) break;
      const uint8_t *b = sblk_at(ctx, a, lk_at);
      if (!guard-- || !b || b[1] < l || b[3] < 1) return false;
      if (!(b[0] & SBLK_FULL_LKEY) && !(f & ZVKV_DB_INT_KEYS)) return false;
      if (cmp_at(f, b + lk_at, b[2], key) > 0) {
        up = a;
        break;
      }
      lo = b;
      lon = b + 44;
      if (l == 0) kvblk_prefetch(mm, msz, b);
    }
  }
  if (!lo) {
    out->idx = ZVKV_KVBLK_SLOTS;
    return true;
  }
  if (!sblk_slots_ok(lo)) return false;
  out->sblk = (uint64_t)(lo - mm);
  out->pnum = (int8_t)lo[3];
  if (out->pnum <= 0) return true;
  // The KVBLK, checked as zvkv_kvblk_load does; its index decoded into offsets and lengths.
  uint64_t ka = (uint64_t)zvkv_get_u32(lo + 8) * ZVKV_BLOCK_SIZE;
  if (!ka || ka + 512 > msz) return false;
  const uint8_t *kb = mm + ka;
  uint8_t szpow = kb[0];
  if (szpow < ZVKV_KVBLK_MINPOW || szpow > 36 || ka + (1ULL << szpow) > msz) return false;
  uint16_t idxsz = (uint16_t)(kb[1] | (kb[2] << 8));
  if (idxsz > ZVKV_KVBLK_IDXMAX) return false;
  const uint64_t bs = 1ULL << szpow;
  // The index is read from its start up to the last slot the block uses, and an entry is
  // checked when the search reads its pair.
  int top = 0;
  for (int i = 0; i < out->pnum; ++i) top = lo[12 + i] > top ? lo[12 + i] : top;
  uint64_t off[ZVKV_KVBLK_SLOTS], len[ZVKV_KVBLK_SLOTS];
  const uint8_t *p = kb + 3, *end = kb + 3 + idxsz;
  for (int i = 0; i <= top; ++i) {
    int n = zvkv_varint_short(p, end, &off[i]);
    if (!n) return false;
    p += n;
    n = zvkv_varint_short(p, end, &len[i]);
    if (!n) return false;
    p += n;
  }
  // The pairs' first bytes lie on as many cache lines: ask for them all at once, so that the
  // binary search below waits for memory about once instead of once per step (a hint: an
  // entry found bad below is never read).
  for (int i = 0; i < out->pnum; ++i) {
    int slot = lo[12 + i];
    __builtin_prefetch(kb + bs - (off[slot] & (bs - 1)));
  }
  int lo_i = 0, hi_i = out->pnum - 1;
  while (lo_i <= hi_i) {
    int mid = (lo_i + hi_i) / 2;
    int slot = lo[12 + mid];
    if (!len[slot] || !off[slot] || len[slot] > off[slot] || off[slot] > bs - 3) return false;
    const uint8_t *r = kb + bs - off[slot];
    uint64_t kl = 0;
    int n = zvkv_varint_short(r, r + len[slot], &kl);
    if (!n || !kl || kl > len[slot] - (uint64_t)n) return false;
    int cmp = cmp_at(f, r + n, kl, key);
    if (cmp > 0) {
      hi_i = mid - 1;
    } else if (cmp < 0) {
      lo_i = mid + 1;
    } else {
      out->found = true;
      out->idx = (uint8_t)mid;
      out->val = r + n + kl;
      out->vlen = len[slot] - (uint64_t)n - kl;
      return true;
    }
  }
  out->idx = (uint8_t)lo_i;
  return true;
}

namespace {

// Finds key; calls on_found with the value bytes in the mapping.
template <typename F>
zvrc lookup(ZVKV_DB *db, const ZVKV_VAL *key, F on_found) {
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, db);
  zvrc rc = zvkv_key_prepare(db, key, ctx.ikeybuf, &ctx.ikey);
  if (rc) return rc;
  ctx.key = &ctx.ikey;
  rc = zvkv_check(db->store);
  if (rc) return rc;
  rc = zvkv_lock_db(db, false, true, &ctx, nullptr);
  if (rc) return rc;
  ZVKV_PLACE pl;
  bool in_place = zvkv_search_in_place(&ctx, &pl);
  if (in_place) {
    rc = pl.found ? on_found(pl.val, pl.vlen) : (zvrc)ZVKV_ERROR_NOTFOUND;
  } else {
    rc = zvkv_find_bounds(&ctx);
  }
  bool found = false;
  uint8_t idx = 0;
  if (!in_place && !rc) rc = zvkv_sblk_find_index(&ctx, ctx.lower, &found, &idx);
  if (!in_place && !rc && !found) rc = ZVKV_ERROR_NOTFOUND;
  if (!in_place && !rc) {
    const uint8_t *k, *v;
    uint64_t kl, vl;
    rc = zvkv_kvblk_pair(&ctx, ctx.lower->kvblk, ctx.lower->pi[idx], &k, &kl, &v, &vl);
    if (!rc) rc = on_found(v, vl);
  }
  zvrc rc2 = zvkv_ctx_release(&ctx, false);
  if (rc2 && rc && rc != ZVKV_ERROR_NOTFOUND) ZVL_ERROR(rc2, "releasing a search");
  if (rc2 && (!rc || rc == ZVKV_ERROR_NOTFOUND)) rc = rc2;
  zvkv_unlock_db(db);
  return rc;
}

}  // namespace

zvrc zvkv_get(ZVKV_DB *db, const ZVKV_VAL *key, ZVKV_VAL *out) {
  if (out) {
    out->data = nullptr;
    out->size = 0;
    out->compound = 0;
  }
  if (db_args(db) || !key || !out) return ZV_ERROR_INVALID_ARGS;
  return lookup(db, key, [&](const uint8_t *v, uint64_t vl) -> zvrc {
    if (!vl) return 0;
    out->data = malloc(vl);
    if (!out->data) return zvrc_alloc_error();
    memcpy(out->data, v, vl);
    out->size = vl;
    return 0;
  });
}

zvrc zvkv_get_copy(ZVKV_DB *db, const ZVKV_VAL *key, void *buf, size_t bufsz, size_t *out_size) {
  if (out_size) *out_size = 0;
  if (db_args(db) || !key || !out_size || (!buf && bufsz)) return ZV_ERROR_INVALID_ARGS;
  return lookup(db, key, [&](const uint8_t *v, uint64_t vl) -> zvrc {
    memcpy(buf, v, vl < bufsz ? vl : bufsz);
    *out_size = vl;
    return 0;
  });
}

zvrc zvkv_db_set_meta(ZVKV_DB *db, const void *data, size_t len) {
  if (db_args(db) || !data) return ZV_ERROR_INVALID_ARGS;
  if (!len) return 0;
  ZVKV *store = db->store;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  // Format 0 has no place for the blob in its database block: it would be lost on reopen.
  if (store->fmt_version == 0) return ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT;
  if (len > (uint64_t)UINT32_MAX * ZVKV_BLOCK_SIZE / 2) return ZV_ERROR_INVALID_ARGS;
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, db);
  rc = zvkv_lock_db(db, true, false, &ctx, nullptr);
  if (rc) return rc;
  uint64_t r = (len + ZVKV_BLOCK_SIZE - 1) / ZVKV_BLOCK_SIZE * ZVKV_BLOCK_SIZE;
  uint64_t cur = (uint64_t)db->meta_blkn * ZVKV_BLOCK_SIZE;
  uint32_t nblk = db->meta_blk, nblkn = db->meta_blkn;
  bool moved = !(db->meta_blk && cur >= r && cur < 2 * r);
  if (moved) {
    // The new area first: a failure leaves the old blob in place.
    uint64_t a = 0;
    rc = zvkv_alloc(&ctx, r, 0, &a);
    if (!rc) {
      nblk = (uint32_t)(a / ZVKV_BLOCK_SIZE);
      nblkn = (uint32_t)(r / ZVKV_BLOCK_SIZE);
    }
  }
  if (!rc) rc = zvkv_mm_acquire(&ctx);
  if (!rc && (uint64_t)nblk * ZVKV_BLOCK_SIZE + r > ctx.msz) rc = ZVKV_ERROR_CORRUPTED;
  if (!rc) {
    memcpy(ctx.mm + (uint64_t)nblk * ZVKV_BLOCK_SIZE, data, len);
    rc = zvkv_note(&ctx, (uint64_t)nblk * ZVKV_BLOCK_SIZE, len);
  }
  if (!rc && moved) {
    uint8_t *b = ctx.mm + db->addr;
    zvkv_put_u32(b + ZVKV_DOFF_METABLK, nblk);
    zvkv_put_u32(b + ZVKV_DOFF_METABLKN, nblkn);
    rc = zvkv_note(&ctx, db->addr + ZVKV_DOFF_METABLK, 8);
    if (!rc && db->meta_blk && db->meta_blkn)
      rc = zvkv_dealloc(&ctx, (uint64_t)db->meta_blk * ZVKV_BLOCK_SIZE, cur);
    if (!rc) {
      db->meta_blk = nblk;
      db->meta_blkn = nblkn;
    }
  }
  rc = zvkv_ctx_fail(&ctx, rc);
  zvrc rc2 = zvkv_mm_release(&ctx);
  if (rc2 && !rc) rc = rc2;
  zvkv_unlock_db(db);
  return rc;
}

zvrc zvkv_db_get_meta(ZVKV_DB *db, void *buf, size_t len, size_t *out_size) {
  if (out_size) *out_size = 0;
  if (db_args(db) || !buf || !out_size) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = zvkv_check(db->store);
  if (rc) return rc;
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, db);
  rc = zvkv_lock_db(db, false, false, &ctx, nullptr);
  if (rc) return rc;
  if (len && db->meta_blkn) {
    uint64_t n = (uint64_t)db->meta_blkn * ZVKV_BLOCK_SIZE, a = (uint64_t)db->meta_blk * ZVKV_BLOCK_SIZE;
    if (n > len) n = len;
    rc = zvkv_mm_acquire(&ctx);
    if (!rc && a + n > ctx.msz) rc = ZVKV_ERROR_CORRUPTED;
    if (!rc) {
      memcpy(buf, ctx.mm + a, n);
      *out_size = n;
    }
    zvrc rc2 = zvkv_mm_release(&ctx);
    if (rc2 && !rc) rc = rc2;
  }
  zvkv_unlock_db(db);
  return rc;
}
