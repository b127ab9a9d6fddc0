// Key-value store pair storage: storing, compacting, growing and shrinking KVBLKs, inserting
// and removing pairs of an SBLK, creating an SBLK with its KVBLK and destroying an emptied one.
// Open cursors of the database are kept on their pair (positions here, fresh copies at
// write-back). Runs under the database's exclusive lock; cursor lists under the spin lock.
//
// KVBLK: u8 szpow | u16 idxsz | 32 x (varint off, varint len) | free | records packed against
// the end, each: varint klen | key (compound varint first) | value.
#include <cstdlib>
#include <cstring>

#include "zvkv_ops.h"

namespace {

// Equals maxoff exactly when the records lie packed against the block's end with no gap, which is
// how compaction tells that it has nothing to do.
uint64_t sum_len(const KVBLK *kb) {
  uint64_t t = 0;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) t += kb->pidx[i].len;
  return t;
}

// An empty slot still takes two bytes, one each for its zero offset and zero length, so an empty
// block has an index of 64 bytes.
uint16_t index_size(const KVBLK *kb) {
  int n = 0;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) n += zvkv_varint_len(kb->pidx[i].off) + zvkv_varint_len(kb->pidx[i].len);
  return (uint16_t)n;
}

// Rebuilds the three values derived from pidx: the lowest free slot, the farthest offset and the
// index size. Length 0 is what marks a slot as free.
void refresh_free(KVBLK *kb) {
  kb->zidx = -1;
  kb->maxoff = 0;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
    if (!kb->pidx[i].len && kb->zidx < 0) kb->zidx = (int8_t)i;
    if (kb->pidx[i].off > kb->maxoff) kb->maxoff = kb->pidx[i].off;
  }
  kb->idxsz = index_size(kb);
}

// Space for a record whose own offset will be base + rlen, with its index entry. With base 100 and
// rlen 50 that is 50 + 2 + 1 = 53 bytes. The two bytes the free slot already holds in idxsz are
// not deducted, so the result errs on the high side.
uint64_t need_for(uint64_t base, uint64_t rlen) {
  return rlen + (uint64_t)zvkv_varint_len(base + rlen) + (uint64_t)zvkv_varint_len(rlen);
}

// Moves the records of kb into a new block of 2^p bytes (allocated first).
zvrc kvblk_grow(ZVKV_SEARCH_CTX *ctx, KVBLK *kb, int p) {
  uint64_t na = 0;
  zvrc rc = zvkv_alloc(ctx, 1ULL << p, kb->addr, &na);
  if (rc) return rc;
  // Compaction makes maxoff the length of the live records, so the copy below is one run without
  // gaps. It may return without touching the mapping, which the allocation dropped, hence the
  // acquire that follows.
  rc = zvkv_kvblk_compact(ctx, kb);
  if (!rc) rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  uint64_t obs = 1ULL << kb->szpow, nbs = 1ULL << p;
  // Offsets count back from the block's end, so the records keep their pidx values when they are
  // copied against the end of the larger block.
  memcpy(ctx->mm + na + nbs - kb->maxoff, ctx->mm + kb->addr + obs - kb->maxoff, kb->maxoff);
  rc = zvkv_note(ctx, na + nbs - kb->maxoff, kb->maxoff);
  uint64_t oa = kb->addr;
  uint8_t opow = kb->szpow;
  kb->addr = na;
  kb->szpow = (uint8_t)p;
  kb->flags |= KVBLK_DIRTY;
  // The index must be written in the new block before the old block, which still holds the
  // previous copy, is given back.
  if (!rc) rc = zvkv_kvblk_sync(ctx, kb);
  if (!rc) rc = zvkv_dealloc(ctx, oa, 1ULL << opow);
  return rc;
}

void cursors_shift(ZVKV_DB *db, const SBLK *s, int pos) {
  pthread_spin_lock(&db->cursors_slk);
  for (ZVKV_CURSOR *c = db->cursors; c; c = c->next_cursor) {
    // Cursors at or after the insert position move up by one to stay on their pair: after an
    // insert at 3, a cursor at 3 goes to 4 and one at 2 stays. The database block has no pairs, so
    // cursors on it are passed over.
    if (c->cur_sblk && !(c->cur_sblk->flags & SBLK_DB) && c->cur_sblk->addr == s->addr && c->cur_index >= pos)
      c->cur_index++;
  }
  pthread_spin_unlock(&db->cursors_slk);
}

// Run whenever the pair at position 0 changes, since the SBLK carries a copy of its first key's
// leading bytes that must match the pair. It needs s->kvblk loaded and at least one pair.
zvrc set_lk_from_pair(ZVKV_SEARCH_CTX *ctx, SBLK *s) {
  const uint8_t *k, *v;
  uint64_t kl, vl;
  zvrc rc = zvkv_kvblk_pair(ctx, s->kvblk, s->pi[0], &k, &kl, &v, &vl);
  if (rc) return rc;
  if (!kl) {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Empty first pair in SBLK %lu", (unsigned long)s->addr);
    return ZVKV_ERROR_CORRUPTED;
  }
  zvkv_sblk_set_lk(ctx, s, k, kl);
  return 0;
}

// Stores the pair in any free slot of the KVBLK and keeps the key order in pi alone, so records
// never move to make room in the order. The caller must pass the position that keeps pi sorted; it
// is not checked here.
zvrc insert_at(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos, const ZVKV_VAL *key, const ZVKV_VAL *val, bool raw) {
  if (s->pnum >= ZVKV_KVBLK_SLOTS || pos > s->pnum) return ZVKV_ERROR_KVBLOCK_FULL;
  zvrc rc = zvkv_sblk_kvblk(ctx, s);
  if (rc) return rc;
  uint64_t oa = s->kvblk->addr;
  int slot = 0;
  rc = zvkv_kvblk_addkv(ctx, s->kvblk, key, val, &slot, raw);
  if (rc) return rc;
  memmove(s->pi + pos + 1, s->pi + pos, (size_t)(s->pnum - pos));
  s->pi[pos] = (uint8_t)slot;
  s->pnum++;
  s->flags |= SBLK_DIRTY;
  // Adding the pair may have grown the KVBLK into a new place, so the stored block number must
  // follow. A cache action already pending is kept rather than joined by an update.
  if (s->kvblk->addr != oa) {
    s->kvblkn = (uint32_t)(s->kvblk->addr / ZVKV_BLOCK_SIZE);
    if (!(s->flags & (SBLK_CACHE_PUT | SBLK_CACHE_UPDATE | SBLK_CACHE_REMOVE))) s->flags |= SBLK_CACHE_UPDATE;
  }
  if (pos == 0) rc = set_lk_from_pair(ctx, s);
  // Raw inserts leave cursors alone. For the others the shift runs even if setting the first key
  // failed, because the pair is already in pi.
  if (!raw) cursors_shift(ctx->db, s, pos);
  return rc;
}

}  // namespace

uint64_t zvkv_stored_len(const ZVKV_DB *db, const ZVKV_VAL *key, bool raw) {
  uint64_t k = key->size;
  if (!raw && (db->dbflg & ZVKV_DB_COMPOUND_KEYS)) k += (uint64_t)zvkv_varint_len(key->compound);
  return k;
}

// Closes the gaps left by removed records by sliding the live ones towards the block's end. Slots
// keep their numbers, so the pi of the owning SBLK stays valid, but pointers into the mapping
// taken earlier do not.
zvrc zvkv_kvblk_compact(ZVKV_SEARCH_CTX *ctx, KVBLK *kb) {
  if (sum_len(kb) == kb->maxoff) return 0;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  int ord[ZVKV_KVBLK_SLOTS], n = 0;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
    if (kb->pidx[i].len) ord[n++] = i;
  }
  // An insertion sort of the live slots by offset, nearest to the end first. Moving them in this
  // order means a record only lands on a gap, on itself or on records already moved.
  for (int i = 1; i < n; ++i) {
    int x = ord[i], j = i;
    for (; j > 0 && kb->pidx[ord[j - 1]].off > kb->pidx[x].off; --j) ord[j] = ord[j - 1];
    ord[j] = x;
  }
  uint64_t bs = 1ULL << kb->szpow, t = 0;
  uint8_t *base = ctx->mm + kb->addr;
  for (int i = 0; i < n; ++i) {
    KVP &e = kb->pidx[ord[i]];
    uint64_t target = t + e.len;
    // With a 30-byte record at offset 30 and a 20-byte one at offset 80, t is 30 at the second, so
    // it moves from offset 80 to 50. Source and target may overlap, hence memmove.
    if (target < e.off) {
      memmove(base + bs - target, base + bs - e.off, e.len);
      zvrc rc2 = zvkv_note(ctx, kb->addr + bs - target, e.len);
      // The first failure is kept but the moves go on, so that pidx and the bytes in the block
      // still agree on return.
      if (rc2 && !rc) rc = rc2;
      e.off = target;
    }
    t += e.len;
  }
  refresh_free(kb);
  kb->flags |= KVBLK_DIRTY;
  return rc;
}

// Tries three ways in order of cost: the space in front of the farthest record, the space that
// compaction would win, then a larger block. freed is the length of a record still in the block
// that the caller is about to remove.
zvrc zvkv_kvblk_reserve(ZVKV_SEARCH_CTX *ctx, KVBLK *kb, uint64_t rlen, uint64_t freed) {
  uint64_t bs = 1ULL << kb->szpow;
  uint64_t used = 3 + (uint64_t)kb->idxsz + kb->maxoff;
  // The first test keeps the unsigned subtraction from wrapping.
  if (used <= bs && bs - used >= need_for(kb->maxoff, rlen)) return 0;
  uint64_t live = sum_len(kb) - freed;
  uint64_t need = need_for(live, rlen);
  uint64_t cused = 3 + (uint64_t)kb->idxsz + live;
  // With freed set the old record is still live, so compacting now could not win its space. It is
  // left to zvkv_kvblk_addkv, which reserves again with freed 0 once the record is gone.
  if (cused <= bs && bs - cused >= need) return freed ? 0 : zvkv_kvblk_compact(ctx, kb);
  // The block at least doubles: a 512-byte block with cused 400 and need 300 goes to 1024.
  int p = kb->szpow + 1;
  while ((1ULL << p) < cused + need) ++p;
  return kvblk_grow(ctx, kb, p);
}

// Writes the record's bytes into the mapping at once, but changes the index only in kb and marks
// it dirty. Until zvkv_kvblk_sync runs, the block on file does not list the new pair.
zvrc zvkv_kvblk_addkv(ZVKV_SEARCH_CTX *ctx, KVBLK *kb, const ZVKV_VAL *key, const ZVKV_VAL *val, int *out_slot,
                      bool raw) {
  ZVKV_DB *db = ctx->db;
  uint64_t k = zvkv_stored_len(db, key, raw);
  uint64_t L = k + (uint64_t)zvkv_varint_len(k) + val->size;
  if (kb->zidx < 0) return ZVKV_ERROR_KVBLOCK_FULL;
  if (L > ZVKV_MAXKVSZ) return ZVKV_ERROR_MAXKVSZ;
  // This may move the block and renumber the offsets, so the slot, offset and address are taken
  // from kb only afterwards.
  zvrc rc = zvkv_kvblk_reserve(ctx, kb, L, 0);
  if (!rc) rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  int slot = kb->zidx;
  KVP &e = kb->pidx[slot];
  e.off = kb->maxoff + L;
  e.len = (uint32_t)L;
  e.ridx = (uint8_t)slot;
  kb->maxoff = e.off;
  kb->flags |= KVBLK_DIRTY;
  // The free slot's two one-byte zeros were already counted in idxsz, hence the 2 taken off.
  kb->idxsz = (uint16_t)(kb->idxsz + zvkv_varint_len(e.off) + zvkv_varint_len(L) - 2);
  kb->zidx = -1;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
    if (i != slot && !kb->pidx[i].len) {
      kb->zidx = (int8_t)i;
      break;
    }
  }
  uint64_t bs = 1ULL << kb->szpow;
  uint8_t *r = ctx->mm + kb->addr + bs - e.off, *w = r;
  w += zvkv_varint_put(k, w);
  if (!raw && (db->dbflg & ZVKV_DB_COMPOUND_KEYS)) w += zvkv_varint_put(key->compound, w);
  if (key->size) memcpy(w, key->data, key->size);
  w += key->size;
  if (val->size) memcpy(w, val->data, val->size);
  *out_slot = slot;
  return zvkv_note(ctx, kb->addr + bs - e.off, L);
}

// Only clears the slot; the record's bytes stay as a gap until a compaction. Unless resizing is
// turned off, a block that has become at least twice as large as needed is cut down in place.
zvrc zvkv_kvblk_rmkv(ZVKV_SEARCH_CTX *ctx, KVBLK *kb, int slot, uint8_t flags) {
  KVP &e = kb->pidx[slot];
  // Must come before the entry is cleared, since it needs the old varint lengths. The 2 added back
  // are the zeros of the now free slot.
  kb->idxsz = (uint16_t)(kb->idxsz - zvkv_varint_len(e.off) - zvkv_varint_len(e.len) + 2);
  bool was_max = e.off >= kb->maxoff;
  e.off = 0;
  e.len = 0;
  // Only removing the farthest record widens the free space at once, so only then is maxoff
  // searched anew.
  if (was_max) {
    kb->maxoff = 0;
    for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
      if (kb->pidx[i].off > kb->maxoff) kb->maxoff = kb->pidx[i].off;
    }
  }
  kb->flags |= KVBLK_DIRTY;
  if (kb->zidx < 0 || kb->zidx > slot) kb->zidx = (int8_t)slot;
  zvrc rc = 0;
  if (!(flags & ZVKV_RMKV_NO_RESIZE) && kb->szpow > ZVKV_KVBLK_MINPOW) {
    uint64_t needed = 3;
    for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
      const KVP &x = kb->pidx[i];
      needed += (uint64_t)zvkv_varint_len(x.len) + x.len + (uint64_t)zvkv_varint_len(x.off);
    }
    uint64_t bs = 1ULL << kb->szpow;
    // A 4096-byte block that needs 700 bytes passes (4096 >= 1400) and shrinks to 1024. Offsets
    // are measured before compaction, which can only lower them, so needed is never too small.
    if (bs >= 2 * needed) {
      int p = ZVKV_KVBLK_MINPOW;
      while ((1ULL << p) < needed) ++p;
      rc = zvkv_kvblk_compact(ctx, kb);
      if (!rc) rc = zvkv_mm_acquire(ctx);
      if (!rc) {
        uint64_t nbs = 1ULL << p;
        uint8_t *base = ctx->mm + kb->addr;
        // The block keeps its address and loses its tail, so the records must first slide down to
        // end at nbs, and the index be written, before the tail is freed.
        memmove(base + nbs - kb->maxoff, base + bs - kb->maxoff, kb->maxoff);
        rc = zvkv_note(ctx, kb->addr + nbs - kb->maxoff, kb->maxoff);
        kb->szpow = (uint8_t)p;
        kb->flags |= KVBLK_DIRTY;
        if (!rc) rc = zvkv_kvblk_sync(ctx, kb);
        if (!rc) rc = zvkv_realloc_shrink(ctx, kb->addr, bs, nbs);
      }
    }
  }
  if (!rc && (flags & ZVKV_RMKV_SYNC)) rc = zvkv_kvblk_sync(ctx, kb);
  return rc;
}

// Whether the key was found is not looked at, so the caller must already know that s does not hold
// it.
zvrc zvkv_sblk_addkv(ZVKV_SEARCH_CTX *ctx, SBLK *s) {
  if (s->pnum >= ZVKV_KVBLK_SLOTS) return ZVKV_ERROR_KVBLOCK_FULL;
  bool found = false;
  uint8_t idx = 0;
  zvrc rc = zvkv_sblk_find_index(ctx, s, &found, &idx);
  if (rc) return rc;
  return insert_at(ctx, s, idx, ctx->key, ctx->val, false);
}

zvrc zvkv_sblk_addkv_at(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos, const ZVKV_VAL *key, const ZVKV_VAL *val, bool raw) {
  return insert_at(ctx, s, pos, key, val, raw);
}

namespace {

// Removing the last remaining pair leaves an SBLK without a first key, marked for removal from the
// lookup cache. Unlinking it and freeing its space is left to zvkv_sblk_destroy.
zvrc sblk_rmkv(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos, uint8_t kvflags) {
  zvrc rc = zvkv_sblk_kvblk(ctx, s);
  if (rc) return rc;
  if (pos >= s->pnum) return ZVKV_ERROR_CORRUPTED;
  uint64_t oa = s->kvblk->addr;
  int opnum = s->pnum;
  rc = zvkv_kvblk_rmkv(ctx, s->kvblk, s->pi[pos], kvflags);
  if (rc) return rc;
  if (s->kvblk->addr != oa) {
    s->kvblkn = (uint32_t)(s->kvblk->addr / ZVKV_BLOCK_SIZE);
    if (!(s->flags & (SBLK_CACHE_PUT | SBLK_CACHE_UPDATE | SBLK_CACHE_REMOVE))) s->flags |= SBLK_CACHE_UPDATE;
  }
  s->pnum--;
  s->flags |= SBLK_DIRTY;
  memmove(s->pi + pos, s->pi + pos + 1, (size_t)(s->pnum - pos));
  if (pos == 0) {
    if (s->pnum == 0) {
      s->lkl = 0;
      s->flags |= SBLK_CACHE_REMOVE | SBLK_DIRTY;
    } else {
      rc = set_lk_from_pair(ctx, s);
    }
  }
  ZVKV_DB *db = ctx->db;
  pthread_spin_lock(&db->cursors_slk);
  for (ZVKV_CURSOR *c = db->cursors; c; c = c->next_cursor) {
    if (!c->cur_sblk || (c->cur_sblk->flags & SBLK_DB) || c->cur_sblk->addr != s->addr) continue;
    int ci = c->cur_index;
    // With five pairs and position 2 removed, a cursor at 4 goes to 3, and one at 2 stays at 2,
    // now the following pair, with step +1. With position 4 removed, a cursor there goes to 3 with
    // step -1. The step tells on which side of the removed pair the cursor stands.
    c->pending_step = 0;
    if (ci > pos) {
      c->cur_index = (uint8_t)(ci - 1);
    } else if (ci == pos) {
      if (pos > 0 && pos == opnum - 1) {
        c->cur_index = (uint8_t)(pos - 1);
        c->pending_step = -1;
      } else {
        c->pending_step = 1;
      }
    }
  }
  pthread_spin_unlock(&db->cursors_slk);
  return rc;
}

}  // namespace

zvrc zvkv_sblk_rmkv(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos) {
  return sblk_rmkv(ctx, s, pos, 0);
}

// Makes an empty SBLK in memory, not yet linked: the caller sets its neighbours and adds pairs. It
// is counted in lcnt already here.
zvrc zvkv_sblk_create(ZVKV_SEARCH_CTX *ctx, int level, int kvpow, uint64_t addr, uint8_t bpos, SBLK **out) {
  *out = nullptr;
  if (kvpow < ZVKV_KVBLK_MINPOW) kvpow = ZVKV_KVBLK_MINPOW;
  uint64_t kvsz = 1ULL << kvpow, saddr = 0, kvaddr = 0;
  zvrc rc;
  // Without a page position, the SBLK and its KVBLK come from one allocation, the SBLK in the
  // first 256 bytes, and addr is only a hint. Otherwise addr is the page slot the SBLK will take,
  // and only the KVBLK is allocated.
  if (bpos == 0) {
    rc = zvkv_alloc(ctx, ZVKV_SBLK_SIZE + kvsz, addr, &saddr);
    kvaddr = saddr + ZVKV_SBLK_SIZE;
  } else {
    saddr = addr;
    rc = zvkv_alloc(ctx, kvsz, 0, &kvaddr);
  }
  if (rc) return rc;
  KVBLK *kb = zvkv_kvblk_slot(ctx);
  if (!kb) return ZV_ERROR_INVALID_STATE;
  memset((void *)kb, 0, sizeof(*kb));
  kb->db = ctx->db;
  kb->addr = kvaddr;
  // The size of an index of 32 free slots at two bytes each, as index_size would count it.
  kb->idxsz = 2 * ZVKV_KVBLK_SLOTS;
  kb->zidx = 0;
  kb->szpow = (uint8_t)kvpow;
  kb->flags = KVBLK_DIRTY;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) kb->pidx[i].ridx = (uint8_t)i;
  SBLK *s = zvkv_sblk_slot(ctx);
  if (!s) return ZV_ERROR_INVALID_STATE;
  memset((void *)s, 0, sizeof(*s));
  s->db = ctx->db;
  s->addr = saddr;
  s->flags = SBLK_DIRTY | SBLK_CACHE_PUT;
  s->lvl = (uint8_t)level;
  s->kvblk = kb;
  s->kvblkn = (uint32_t)(kvaddr / ZVKV_BLOCK_SIZE);
  s->bpos = bpos;
  ctx->db->lcnt[level]++;
  ctx->db->lcnt_dirty = true;
  *out = s;
  return 0;
}

// Does not touch lcnt or any links; zvkv_sblk_destroy deals with both before it calls this.
zvrc zvkv_sblk_free_space(ZVKV_SEARCH_CTX *ctx, SBLK *s) {
  ZVKV *store = ctx->db->store;
  zvrc rc = 0;
  if (store->fmt_version < 2 || s->bpos < 1 || s->bpos > 16) {
    if (store->fmt_version < 2) {
      rc = zvkv_dealloc(ctx, s->addr, ZVKV_SBLK_SIZE);
    } else {
      rc = zvkv_mm_acquire(ctx);
      if (!rc) {
        ctx->mm[s->addr + 140] = 0;
        rc = zvkv_note_fill(ctx, s->addr + 140, 0, 1);
      }
    }
  } else {
    // A page holds 16 SBLKs and bpos counts from 1, so an SBLK with bpos 3 lies 512 bytes into its
    // page.
    uint64_t page = s->addr - ZVKV_SBLK_SIZE * (uint64_t)(s->bpos - 1);
    rc = zvkv_mm_acquire(ctx);
    bool others = false;
    for (int k = 1; !rc && k <= 16; ++k) {
      uint64_t a = page + ZVKV_SBLK_SIZE * (uint64_t)(k - 1);
      // Byte 140 of a slot is its stored bpos, and zero there marks the slot as free. The page is
      // given back only when every other slot is free; otherwise just this slot's byte is cleared.
      if (a != s->addr && ctx->mm[a + 140]) others = true;
    }
    if (!rc && others) {
      ctx->mm[s->addr + 140] = 0;
      rc = zvkv_note_fill(ctx, s->addr + 140, 0, 1);
    } else if (!rc) {
      rc = zvkv_dealloc(ctx, page, ZVKV_SBLK_PAGE_SIZE);
    }
  }
  uint8_t szpow = s->kvblk ? s->kvblk->szpow : 0;
  // If the KVBLK was never loaded, its size comes from its first byte in the file. The mapping is
  // acquired again because freeing the SBLK's space drops it.
  if (!rc && !szpow) {
    rc = zvkv_mm_acquire(ctx);
    uint64_t ka = (uint64_t)s->kvblkn * ZVKV_BLOCK_SIZE;
    if (!rc && ka + 512 <= ctx->msz) szpow = ctx->mm[ka];
  }
  if (!rc && szpow >= ZVKV_KVBLK_MINPOW && szpow <= 36)
    rc = zvkv_dealloc(ctx, (uint64_t)s->kvblkn * ZVKV_BLOCK_SIZE, 1ULL << szpow);
  return rc;
}

// The pair at pos must be the only one left, since the whole SBLK is unlinked and freed whatever
// else it holds. Records in the context are forgotten without being written, so no unsaved changes
// may be pending in it.
zvrc zvkv_sblk_destroy(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos) {
  ZVKV_DB *db = ctx->db;
  SBLK x = *s;  // the pool record may be reused by the new search
  zvrc rc = zvkv_ctx_release(ctx, false);
  if (rc) return rc;
  // Searching again at the SBLK's own level yields its predecessor on each level from 0 to lvl,
  // all of which must be relinked.
  ctx->new_level = (int8_t)x.lvl;
  ctx->stop_addr = x.addr;
  rc = zvkv_find_bounds(ctx);
  if (rc) return rc;
  SBLK *xs = ctx->upper;
  if (!xs || xs->addr != x.addr || (xs->flags & SBLK_DB)) {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "SBLK %lu not found on its level chains", (unsigned long)x.addr);
    return ZVKV_ERROR_CORRUPTED;
  }
  // The KVBLK is freed as a whole at the end, so shrinking it first would be wasted work.
  rc = sblk_rmkv(ctx, xs, pos, ZVKV_RMKV_NO_RESIZE);
  if (rc) return rc;
  for (int l = 0; l <= x.lvl; ++l) {
    SBLK *lo = ctx->lower_at[l];
    // Checked on each level before relinking, so that a wrong predecessor is never made to skip
    // other SBLKs.
    if (!lo || lo->n[l] != (uint32_t)(x.addr / ZVKV_BLOCK_SIZE)) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "SBLK %lu: predecessor on level %d not found", (unsigned long)x.addr, l);
      return ZVKV_ERROR_CORRUPTED;
    }
    lo->n[l] = xs->n[l];
    lo->flags |= SBLK_DIRTY;
    if (ctx->upper_at[l] == xs) ctx->upper_at[l] = nullptr;
  }
  // The top level: the highest level whose chain from the database block is still linked.
  int top = -1;
  // If the SBLK was the only one on level 3, the database block's n[3] is now 0 and the top level
  // falls to 2.
  for (int i = 0; i < ZVKV_SLEVELS && ctx->dblk.n[i]; ++i) top = i;
  ctx->dblk.lvl = (uint8_t)(top < 0 ? 0 : top);
  SBLK *succ;
  rc = zvkv_sblk_load(ctx, (uint64_t)xs->n[0] * ZVKV_BLOCK_SIZE, 0, &succ);
  if (rc) return rc;
  ctx->new_sblk = succ;
  succ->p0 = xs->p0;
  succ->flags |= SBLK_DIRTY;
  SBLK *pred = ctx->lower_at[0];
  pthread_spin_lock(&db->cursors_slk);
  for (ZVKV_CURSOR *c = db->cursors; c; c = c->next_cursor) {
    if (!c->cur_sblk || (c->cur_sblk->flags & SBLK_DB) || c->cur_sblk->addr != x.addr) continue;
    // Cursors on the vanished SBLK go to the first pair of the next one, else to the last pair of
    // the one before. With neither, the database is empty and they are left without a place.
    if (succ->addr) {
      zvkv_cursor_place_lk(c, succ, 0);
      c->pending_step = 1;
    } else if (!(pred->flags & SBLK_DB)) {
      zvkv_cursor_place_lk(c, pred, (uint8_t)(pred->pnum - 1));
      c->pending_step = -1;
    } else {
      zvkv_cursor_unplace(c);
      c->cur_index = 0;
      c->pending_step = 0;
      c->reload_addr = 0;
    }
  }
  pthread_spin_unlock(&db->cursors_slk);
  ctx->skip_addr = x.addr;
  if (db->lcnt[x.lvl]) db->lcnt[x.lvl]--;
  db->lcnt_dirty = true;
  ZVKV_DBCACHE *c = &db->cache;
  // An SBLK below the cache's level is not among its nodes, so the cache needs no change for it.
  if (x.lvl >= c->lvl && c->num) {
    if (c->lvl >= 6 && ctx->dblk.lvl < x.lvl) {
      ctx->rebuild_dbcache = true;
    } else {
      zvkv_dbcache_remove(db, (uint32_t)(x.addr / ZVKV_BLOCK_SIZE));
    }
  }
  // Space is freed last, when neither links, cursors nor the lookup cache lead to the SBLK any
  // more.
  return zvkv_sblk_free_space(ctx, xs);
}
