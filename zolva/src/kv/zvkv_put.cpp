// Key-value store writes: put (with handler and increment), delete, value replacement, the
// level of a new SBLK, its place in an SBLK page, linking it and splitting a full SBLK.
// Locks: the store's rwl shared, then the database's rwl exclusive; cursor copies under the
// database's cursor spin lock. Any failure after the mapping changed makes the store fatal
// (a reopen returns to the last savepoint); the size limit is checked before any change.
#include <cstdlib>
#include <cstring>

#include "zvkv_ops.h"
#include "zvu_hash.h"

namespace {

// The level is the number of zero bits below the lowest set bit of r, capped at ZVKV_SLEVELS - 1,
// so each level is half as likely as the one under it: r ending in binary 1000 gives 3. The last
// loop then lowers it until the level beneath has blocks; with blocks at level 0 alone, 3 becomes
// 1.
int new_level(ZVKV_DB *db) {
  uint32_t r = zvkv_rand_u32(db->store);
  int lvl = 0;
  if (!(r & 1)) {
    lvl = 1;
    for (int b = 1; b < 32 && !(r & (1u << b)) && lvl < ZVKV_SLEVELS - 1; ++b) ++lvl;
  }
  while (lvl > 0 && db->lcnt[lvl - 1] == 0) --lvl;
  return lvl;
}

// Slots are numbered from 1, so a bpos of 0, as passed for formats before 2, means the block lies
// in no page. The database block is ruled out too.
bool has_page_slot(const SBLK *s) {
  return s && !(s->flags & SBLK_DB) && s->bpos >= 1 && s->bpos <= 16;
}

// A free slot in the page of neighbour s: after its slot upward, then below it downward.
bool page_slot(ZVKV_SEARCH_CTX *ctx, const SBLK *s, uint64_t *out_addr, uint8_t *out_bpos) {
  if (!has_page_slot(s)) return false;
  // Steps back to slot 1 of the page: a block with bpos 3 lies two SBLK sizes after the page
  // start.
  uint64_t page = s->addr - ZVKV_SBLK_SIZE * (uint64_t)(s->bpos - 1);
  if (page + ZVKV_SBLK_PAGE_SIZE > ctx->msz) return false;
  auto try_slot = [&](int k) {
    uint64_t a = page + ZVKV_SBLK_SIZE * (uint64_t)(k - 1);
    // A nonzero byte 140 marks the slot as taken. This relies on new pages being zeroed before
    // their first slot is used.
    if (ctx->mm[a + 140]) return false;
    *out_addr = a;
    *out_bpos = (uint8_t)k;
    return true;
  };
  for (int k = s->bpos + 1; k <= 16; ++k) {
    if (try_slot(k)) return true;
  }
  for (int k = s->bpos - 1; k >= 1; --k) {
    if (try_slot(k)) return true;
  }
  return false;
}

zvrc place_and_create(ZVKV_SEARCH_CTX *ctx, int level, int kvpow, SBLK **out) {
  ZVKV *store = ctx->db->store;
  // Formats before 2 have no SBLK pages: the block is allocated by itself, with the address of the
  // lower neighbour as a hint.
  if (store->fmt_version < 2) {
    uint64_t hint = ctx->lower && !(ctx->lower->flags & SBLK_DB) ? ctx->lower->addr : 0;
    return zvkv_sblk_create(ctx, level, kvpow, hint, 0, out);
  }
  SBLK *lo = nullptr, *up = nullptr;
  // Prefers neighbours that reach the new block's level, nearest level first, and falls back to
  // the direct neighbours. lower_at and upper_at must have been filled by a search run with
  // new_level set.
  for (int i = 0; i <= level && !lo; ++i) {
    if (ctx->lower_at[i] && ctx->lower_at[i]->lvl >= level) lo = ctx->lower_at[i];
  }
  for (int i = 0; i <= level && !up; ++i) {
    if (ctx->upper_at[i] && ctx->upper_at[i]->lvl >= level) up = ctx->upper_at[i];
  }
  if (!lo) lo = ctx->lower;
  if (!up) up = ctx->upper;
  // page_slot reads ctx->mm and ctx->msz, so the mapping has to be held before the first try.
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  uint64_t a = 0;
  uint8_t bpos = 0;
  bool got = page_slot(ctx, lo, &a, &bpos);
  if (!got && up && up != lo) got = page_slot(ctx, up, &a, &bpos);
  if (!got && ctx->lower != lo) got = page_slot(ctx, ctx->lower, &a, &bpos);
  if (!got && ctx->upper && ctx->upper != up) got = page_slot(ctx, ctx->upper, &a, &bpos);
  if (!got) {
    rc = zvkv_alloc(ctx, ZVKV_SBLK_PAGE_SIZE, 0, &a);
    if (rc) return rc;
    memset(ctx->mm + a, 0, ZVKV_SBLK_PAGE_SIZE);
    rc = zvkv_note_fill(ctx, a, 0, ZVKV_SBLK_PAGE_SIZE);
    if (rc) return rc;
    bpos = 1;
  }
  return zvkv_sblk_create(ctx, level, kvpow, a, bpos, out);
}

// Needs lower_at and upper_at set for levels 0 to n->lvl, which takes both the second search and
// add_tail. Level 0 is linked both ways through p0; higher levels have forward links alone. Links
// are block numbers, that is, addresses divided by ZVKV_BLOCK_SIZE.
void link_sblk(ZVKV_SEARCH_CTX *ctx, SBLK *n) {
  uint32_t nb = (uint32_t)(n->addr / ZVKV_BLOCK_SIZE);
  SBLK *lo = ctx->lower_at[0], *up = ctx->upper_at[0];
  n->p0 = (uint32_t)(lo->addr / ZVKV_BLOCK_SIZE);
  lo->n[0] = nb;
  n->n[0] = (uint32_t)(up->addr / ZVKV_BLOCK_SIZE);
  up->p0 = nb;
  lo->flags |= SBLK_DIRTY;
  up->flags |= SBLK_DIRTY;
  for (int i = 1; i <= n->lvl; ++i) {
    ctx->lower_at[i]->n[i] = nb;
    ctx->lower_at[i]->flags |= SBLK_DIRTY;
    n->n[i] = (uint32_t)(ctx->upper_at[i]->addr / ZVKV_BLOCK_SIZE);
  }
  n->flags |= SBLK_DIRTY;
}

// Keeps the first 17 pairs in lo and moves the other 15 of 32 to a new SBLK after it. The moved
// pairs leave lo's index before n is linked, and the new pair goes in last, once cursors have been
// moved.
zvrc split(ZVKV_SEARCH_CTX *ctx, int idx) {
  SBLK *lo = ctx->lower;
  ZVKV_DB *db = ctx->db;
  zvrc rc = zvkv_sblk_kvblk(ctx, lo);
  if (rc) return rc;
  uint64_t sz = 419;
  for (int i = 17; i < ZVKV_KVBLK_SLOTS; ++i) sz += lo->kvblk->pidx[lo->pi[i]].len;
  if (idx > 17) {
    uint64_t k = zvkv_stored_len(db, ctx->key, false);
    sz += k + (uint64_t)zvkv_varint_len(k) + ctx->val->size;
  }
  // Finds the power of two that holds sz: 1000 needs p = 10, as 512 is too small and 1024 is
  // enough.
  int p = (int)zvu_log2_u64(sz);
  while ((1ULL << p) < sz) ++p;
  SBLK *n;
  rc = place_and_create(ctx, ctx->new_level, p, &n);
  if (rc) return rc;
  ctx->new_sblk = n;
  KVBLK *lk = lo->kvblk;
  for (int i = 17; i < ZVKV_KVBLK_SLOTS; ++i) {
    // The pairs are heap copies, so they stay valid whatever adding to n does to the mapping.
    // Empty initial values let the dispose below run even when the copy failed before setting
    // them.
    ZVKV_VAL k{}, v{};
    rc = zvkv_kvblk_get_kv(ctx, lk, lo->pi[i], &k, &v);
    if (!rc) rc = zvkv_sblk_addkv_at(ctx, n, i - 17, &k, &v, true);
    zvkv_kv_dispose(&k, &v);
    if (rc) return rc;
    // Clearing the index entry is enough to drop a pair; its bytes stay where they are, and the
    // totals of the index are worked out again below.
    KVP &e = lk->pidx[lo->pi[i]];
    e.off = 0;
    e.len = 0;
  }
  lo->pnum = 17;
  lk->flags |= KVBLK_DIRTY;
  lk->zidx = -1;
  lk->maxoff = 0;
  // Rebuilds what the KVBLK keeps about its index: zidx is the first free slot, maxoff the largest
  // offset in use, and idxsz the encoded size of all entries, empty ones included.
  int isz = 0;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
    const KVP &e = lk->pidx[i];
    if (!e.len && lk->zidx < 0) lk->zidx = (int8_t)i;
    if (e.off > lk->maxoff) lk->maxoff = e.off;
    isz += zvkv_varint_len(e.off) + zvkv_varint_len(e.len);
  }
  lk->idxsz = (uint16_t)isz;
  lo->flags |= SBLK_DIRTY;
  link_sblk(ctx, n);
  // Cursors on a moved pair follow it: index 20 in lo becomes index 3 in n. This comes before the
  // insert, while indexes still describe the old layout.
  pthread_spin_lock(&db->cursors_slk);
  for (ZVKV_CURSOR *c = db->cursors; c; c = c->next_cursor) {
    if (c->cur_sblk && !(c->cur_sblk->flags & SBLK_DB) && c->cur_sblk->addr == lo->addr && c->cur_index > 16)
      zvkv_cursor_place_lk(c, n, (uint8_t)(c->cur_index - 17));
  }
  pthread_spin_unlock(&db->cursors_slk);
  // Index 17 is appended to lo, while 18 becomes 1 in n. The new pair is thus never first in n,
  // whose lowest key stays that of the first moved pair.
  if (idx <= 17) return zvkv_sblk_addkv_at(ctx, lo, idx, ctx->key, ctx->val, false);
  return zvkv_sblk_addkv_at(ctx, n, idx - 17, ctx->key, ctx->val, false);
}

// Gives the levels without an upper neighbour one shared tail SBLK, so link_sblk need not test for
// null. It does nothing on the first search, or when the top level has an upper neighbour, as the
// search carries that one down. ctx->upper itself stays null.
zvrc add_tail(ZVKV_SEARCH_CTX *ctx) {
  if (ctx->new_level < 0 || ctx->upper_at[ctx->new_level]) return 0;
  SBLK *t = zvkv_sblk_slot(ctx);
  if (!t) return ZV_ERROR_INVALID_STATE;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  zvkv_tail_init(ctx, t);
  for (int l = ctx->new_level; l >= 0; --l) {
    if (!ctx->upper_at[l]) ctx->upper_at[l] = t;
  }
  return 0;
}

// The result keeps the width of the old value, and sums wrap. A 4-byte add is sign-extended: old 5
// plus -7 gives -2 when read as signed. An 8-byte add to a 4-byte value uses its low 32 bits.
zvrc increment(const ZVKV_VAL *add, const uint8_t *old, uint64_t olen, uint8_t *buf, ZVKV_VAL *out) {
  if ((add->size != 4 && add->size != 8) || (olen != 4 && olen != 8)) return ZVKV_ERROR_VALUE_CANNOT_BE_INCREMENTED;
  int64_t a;
  if (add->size == 4) {
    int32_t x;
    memcpy(&x, add->data, 4);
    a = x;
  } else {
    memcpy(&a, add->data, 8);
  }
  if (olen == 4) {
    uint32_t o;
    memcpy(&o, old, 4);
    o += (uint32_t)a;
    memcpy(buf, &o, 4);
  } else {
    uint64_t o;
    memcpy(&o, old, 8);
    o += (uint64_t)a;
    memcpy(buf, &o, 8);
  }
  // out borrows buf, so buf must outlive the write and out must not be disposed.
  out->data = buf;
  out->size = olen;
  out->compound = 0;
  return 0;
}

uint64_t record_len(const ZVKV_DB *db, const ZVKV_VAL *key, uint64_t vsize) {
  uint64_t k = zvkv_stored_len(db, key, false);
  return k + (uint64_t)zvkv_varint_len(k) + vsize;
}

// Ends a write while the database lock is still held. A failed release after a successful write
// makes the store fatal. Callers check pnum before adding, so a full KVBLK here means pnum and the
// pair index disagree, which is reported as corruption. On failure the first error is returned and
// a release error is just logged.
zvrc finish(ZVKV_SEARCH_CTX *ctx, zvrc rc) {
  if (!rc) {
    rc = zvkv_ctx_release(ctx, true);
    if (rc) zvkv_set_fatal(ctx->db->store, rc);
    return rc;
  }
  if (rc == ZVKV_ERROR_KVBLOCK_FULL) {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "No free pair slot in database %u", ctx->db->id);
    rc = ZVKV_ERROR_CORRUPTED;
  }
  rc = zvkv_ctx_fail(ctx, rc);
  zvrc rc2 = zvkv_ctx_release(ctx, false);
  if (rc2) ZVL_ERROR(rc2, "releasing a failed write");
  return rc;
}

}  // namespace

// Replaces the value at position idx, in place when it fits and otherwise by removing and adding
// the record. A null key means the stored key is kept.
zvrc zvkv_sblk_update_value(ZVKV_SEARCH_CTX *ctx, SBLK *s, uint8_t idx, const ZVKV_VAL *key, const ZVKV_VAL *val) {
  ZVKV_DB *db = ctx->db;
  zvrc rc = zvkv_sblk_kvblk(ctx, s);
  if (rc) return rc;
  KVBLK *kb = s->kvblk;
  int slot = s->pi[idx];
  const uint8_t *k, *v;
  uint64_t kl, vl;
  rc = zvkv_kvblk_pair(ctx, kb, slot, &k, &kl, &v, &vl);
  if (rc) return rc;
  if (key && zvkv_stored_len(db, key, false) != kl) {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Stored key length differs in SBLK %lu", (unsigned long)s->addr);
    return ZVKV_ERROR_CORRUPTED;
  }
  KVP &e = kb->pidx[slot];
  uint64_t kv = (uint64_t)zvkv_varint_len(kl);
  uint64_t m = kv + kl + val->size;
  if (m > ZVKV_MAXKVSZ) return ZVKV_ERROR_MAXKVSZ;
  uint64_t bs = 1ULL << kb->szpow;
  bool in_place = m <= e.len;
  if (!in_place) {
    // Offsets count back from the block's end, so a record may grow up to the next smaller offset
    // in use. With off 300 and below 200, a record of 60 bytes can grow to 100.
    uint64_t below = 0;
    for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
      if (i != slot && kb->pidx[i].len && kb->pidx[i].off < e.off && kb->pidx[i].off > below) below = kb->pidx[i].off;
    }
    // A longer record can need a longer varint in the index, which grows towards the records. The
    // gap of 3 leaves room for the header bytes in front of the index.
    int64_t growth = zvkv_varint_len(m) - zvkv_varint_len(e.len);
    int64_t gap = (int64_t)bs - (int64_t)kb->idxsz - (int64_t)kb->maxoff - growth;
    in_place = e.off - below >= m && gap >= 3;
  }
  if (in_place) {
    // With a 512-byte block, off 100, a 1-byte key length and a 9-byte key, the value starts at
    // byte 422. The key bytes are left alone.
    uint64_t at = kb->addr + bs - e.off + kv + kl;
    if (val->size) memcpy(ctx->mm + at, val->data, val->size);
    rc = zvkv_note(ctx, at, val->size);
    if (m != e.len) {
      kb->idxsz = (uint16_t)(kb->idxsz + zvkv_varint_len(m) - zvkv_varint_len(e.len));
      e.len = (uint32_t)m;
      kb->flags |= KVBLK_DIRTY;
    }
    return rc;
  }
  // Room first (a failure here changes nothing), then the old record goes and the new comes.
  uint64_t oa = kb->addr;
  rc = zvkv_kvblk_reserve(ctx, kb, m, e.len);
  if (rc) return rc;
  ZVKV_VAL sk{};
  // The stored key must be copied out before its record is removed. It is already in stored form,
  // which the last argument of the add reflects.
  if (!key) {
    rc = zvkv_kvblk_get_kv(ctx, kb, slot, &sk, nullptr);
    if (rc) return rc;
  }
  rc = zvkv_kvblk_rmkv(ctx, kb, slot, ZVKV_RMKV_NO_RESIZE);
  int ns = 0;
  if (!rc) rc = zvkv_kvblk_addkv(ctx, kb, key ? key : &sk, val, &ns, !key);
  zvkv_val_dispose(&sk);
  if (rc) return rc;
  // The record may land in another slot, but position idx in pi stays the same, so the key order
  // holds.
  s->pi[idx] = (uint8_t)ns;
  if (kb->addr != oa) s->kvblkn = (uint32_t)(kb->addr / ZVKV_BLOCK_SIZE);
  // A lookup cache node keeps the KVBLK and the slot of the first pair.
  if (kb->addr != oa || (idx == 0 && ns != slot)) {
    if (!(s->flags & (SBLK_CACHE_PUT | SBLK_CACHE_UPDATE | SBLK_CACHE_REMOVE))) s->flags |= SBLK_CACHE_UPDATE;
  }
  s->flags |= SBLK_DIRTY;
  return 0;
}

// Searches, then updates, inserts, or makes a new SBLK. The loop runs at most twice: the first
// pass finds that a block is needed and draws its level, the second collects the neighbours on
// each level for linking.
zvrc zvkv_opput(ZVKV_DB *db, const ZVKV_VAL *key, ZVKV_VAL *val, uint8_t flags, ZVKV_PUT_HANDLER ph, void *op) {
  if (!db || !key || !db->store || !val || !key->size || (!key->data) || (val->size && !val->data))
    return ZV_ERROR_INVALID_ARGS;
  ZVKV *store = db->store;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, db);
  zvrc rc = zvkv_key_prepare(db, key, ctx.ikeybuf, &ctx.ikey);
  if (rc) return rc;
  ctx.key = &ctx.ikey;
  ctx.val = val;
  ctx.op_flags = flags;
  // An increment has to reach an existing value, so it overrides the no-replace flag. With no such
  // key, val is stored as given.
  if (flags & ZVKV_PUT_INCREMENT) ctx.op_flags &= (uint8_t)~ZVKV_PUT_NO_REPLACE;
  ctx.ph = ph;
  ctx.phop = op;
  if (record_len(db, ctx.key, val->size) > ZVKV_MAXKVSZ) return ZVKV_ERROR_MAXKVSZ;
  rc = zvkv_check(store);
  if (rc) return rc;
  rc = zvkv_lock_db(db, true, true, &ctx, nullptr);
  if (rc) return rc;
  uint8_t incbuf[8];
  // The mapping is released while the handler runs, so pointers into it are stale afterwards. The
  // handler takes over old once called; it may change val, hence the second size check.
  auto call_handler = [&](ZVKV_VAL *old) -> zvrc {
    zvrc hrc = zvkv_mm_release(&ctx);
    if (hrc) {
      zvkv_val_dispose(old);
      return hrc;
    }
    hrc = ph(ctx.key, val, old, op);
    if (!hrc && record_len(db, ctx.key, val->size) > ZVKV_MAXKVSZ) hrc = ZVKV_ERROR_MAXKVSZ;
    return hrc;
  };
  for (;;) {
    rc = zvkv_find_bounds(&ctx);
    if (!rc) rc = add_tail(&ctx);
    bool found = false;
    uint8_t idx = 0;
    if (!rc) rc = zvkv_sblk_find_index(&ctx, ctx.lower, &found, &idx);
    if (rc) break;
    SBLK *lo = ctx.lower, *up = ctx.upper;
    if (found) {
      if (ctx.op_flags & ZVKV_PUT_NO_REPLACE) {
        rc = ZVKV_ERROR_KEY_EXISTS;
        break;
      }
      const uint8_t *k, *v;
      uint64_t kl, vl;
      rc = zvkv_kvblk_pair(&ctx, lo->kvblk, lo->pi[idx], &k, &kl, &v, &vl);
      if (rc) break;
      ZVKV_VAL nv = *val;
      if (ctx.op_flags & ZVKV_PUT_INCREMENT) {
        // The sum goes to incbuf before the handler runs, while v still points into the held
        // mapping. Changes the handler makes to val do not affect the sum.
        rc = increment(val, v, vl, incbuf, &nv);
        if (rc) break;
      }
      if (ph) {
        ZVKV_VAL old{};
        rc = zvkv_kvblk_get_kv(&ctx, lo->kvblk, lo->pi[idx], nullptr, &old);
        if (!rc) rc = call_handler(&old);
        if (rc) break;
        if (!(ctx.op_flags & ZVKV_PUT_INCREMENT)) nv = *val;
      }
      rc = zvkv_sblk_update_value(&ctx, lo, idx, ctx.key, &nv);
      break;
    }
    if (lo->pnum < ZVKV_KVBLK_SLOTS) {
      if (ph && (rc = call_handler(nullptr)) != 0) break;
      rc = zvkv_sblk_addkv_at(&ctx, lo, idx, ctx.key, val, false);
      break;
    }
    // The key belongs between a full lo and up, so it can become the first pair of up instead of
    // costing a new block. The search loaded just lo's pairs, so those of up are loaded first.
    if (idx == ZVKV_KVBLK_SLOTS && up && !(up->flags & SBLK_DB) && up->pnum < ZVKV_KVBLK_SLOTS) {
      rc = zvkv_sblk_kvblk(&ctx, up);
      if (!rc && ph) rc = call_handler(nullptr);
      if (!rc) rc = zvkv_sblk_addkv_at(&ctx, up, 0, ctx.key, val, false);
      break;
    }
    if (ctx.new_level < 0) {
      int lvl = new_level(db);
      // lo can serve as the start of the second search if it reaches lvl. From a lower block, the
      // levels above it would get no entries in lower_at and upper_at.
      SBLK *keep = lo->lvl >= lvl ? lo : nullptr;
      rc = zvkv_ctx_release(&ctx, false);
      if (rc) break;
      ctx.new_level = (int8_t)lvl;
      ctx.lower = keep && !(keep->flags & SBLK_DB) ? keep : nullptr;
      continue;
    }
    if (ph && (rc = call_handler(nullptr)) != 0) break;
    // The key sorts after everything in lo, or lo is the database block, so the new SBLK starts
    // with this pair alone. It is linked after the pair is in, so no empty block enters the chain.
    if (idx == ZVKV_KVBLK_SLOTS) {
      SBLK *n;
      rc = place_and_create(&ctx, ctx.new_level, ZVKV_KVBLK_MINPOW, &n);
      if (rc) break;
      ctx.new_sblk = n;
      rc = zvkv_sblk_addkv_at(&ctx, n, 0, ctx.key, val, false);
      if (rc) {
        // Not linked yet: give its space back (the store is fatal anyway once it changed).
        if (db->lcnt[n->lvl]) db->lcnt[n->lvl]--;
        zvrc rc2 = zvkv_sblk_free_space(&ctx, n);
        if (rc2) ZVL_ERROR(rc2, "freeing an unlinked SBLK");
        ctx.new_sblk = nullptr;
        break;
      }
      link_sblk(&ctx, n);
    } else {
      rc = split(&ctx, idx);
    }
    break;
  }
  rc = finish(&ctx, rc);
  zvkv_unlock_db(db);
  // Runs after the locks are dropped, and just for writes that succeeded.
  if (!rc) rc = zvkv_after_write(store, flags);
  return rc;
}

zvrc zvkv_put(ZVKV_DB *db, const ZVKV_VAL *key, const ZVKV_VAL *val, uint8_t flags) {
  if (!val) return ZV_ERROR_INVALID_ARGS;
  // Copies the struct because zvkv_opput takes a changeable val; the value bytes are still the
  // caller's.
  ZVKV_VAL v = *val;
  return zvkv_opput(db, key, &v, flags, nullptr, nullptr);
}

zvrc zvkv_del(ZVKV_DB *db, const ZVKV_VAL *key, uint8_t flags) {
  if (!db || !key || !db->store || (key->size && !key->data)) return ZV_ERROR_INVALID_ARGS;
  ZVKV *store = db->store;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, db);
  zvrc rc = zvkv_key_prepare(db, key, ctx.ikeybuf, &ctx.ikey);
  if (rc) return rc;
  ctx.key = &ctx.ikey;
  ctx.op_flags = flags;
  rc = zvkv_check(store);
  if (rc) return rc;
  rc = zvkv_lock_db(db, true, true, &ctx, nullptr);
  if (rc) return rc;
  rc = zvkv_find_bounds(&ctx);
  bool found = false;
  uint8_t idx = 0;
  if (!rc) rc = zvkv_sblk_find_index(&ctx, ctx.lower, &found, &idx);
  if (!rc && !found) rc = ZVKV_ERROR_NOTFOUND;
  if (!rc) {
    // Removing the last pair removes the whole SBLK, since searches compare each block's lowest
    // key and an empty one has none.
    if (ctx.lower->pnum > 1) {
      rc = zvkv_sblk_rmkv(&ctx, ctx.lower, idx);
    } else {
      rc = zvkv_sblk_destroy(&ctx, ctx.lower, idx);
    }
  }
  rc = finish(&ctx, rc);
  zvkv_unlock_db(db);
  if (!rc) rc = zvkv_after_write(store, flags);
  return rc;
}
