// Debug dumps of the key-value store (see zvkvdbg.h): text renderings of database blocks,
// SBLKs and KVBLKs for a developer's terminal. They print user keys and values.
#include "dbg/zvkvdbg.h"

#include "zvkv_ops.h"

namespace {

// Goes through the slots in index order, not key order, and stops at the first slot whose pair
// can't be read, so a failed dump leaves the earlier slots already printed.
zvrc dump_kvblk_ctx(FILE *out, ZVKV_SEARCH_CTX *ctx, KVBLK *kb, int maxval) {
  fprintf(out, "\n === KVBLK[%u] maxoff=%lx, zidx=%d, idxsz=%d, szpow=%u, flg=%x, db=%d\n",
          (unsigned)(kb->addr / ZVKV_BLOCK_SIZE), (unsigned long)kb->maxoff, kb->zidx, kb->idxsz, kb->szpow,
          kb->flags, (int)kb->db->id);
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
    const uint8_t *k = nullptr, *v = nullptr;
    uint64_t kl = 0, vl = 0;
    zvrc rc = zvkv_kvblk_pair(ctx, kb, i, &k, &kl, &v, &vl);
    if (rc) {
      ZVL_ERROR(rc, "dumping KVBLK %lu", (unsigned long)kb->addr);
      return rc;
    }
    // Keys and values are printed by length, not up to a NUL, so this bound also limits how much
    // is read: a 200-byte value with maxval 96 prints its first 96 bytes.
    if (vl > (uint64_t)maxval) vl = (uint64_t)(maxval < 0 ? 0 : maxval);
    fprintf(out, "\n    %02d: [%04lx, %02u, %02d]: %.*s:%.*s", i, (unsigned long)kb->pidx[i].off, kb->pidx[i].len,
            kb->pidx[i].ridx, (int)kl, (const char *)k, (int)vl, (const char *)v);
  }
  fputc('\n', out);
  return 0;
}

}  // namespace

zvrc zvkv_dump_sblk(FILE *out, ZVKV_SEARCH_CTX *ctx, SBLK *s, uint8_t flags) {
  // Must come first: the header lines below read zidx and szpow through s->kvblk.
  zvrc rc = zvkv_sblk_kvblk(ctx, s);
  if (rc) {
    ZVL_ERROR(rc, "dumping SBLK %lu", (unsigned long)s->addr);
    return rc;
  }
  unsigned bn = (unsigned)(s->addr / ZVKV_BLOCK_SIZE);
  int lvl = (flags & ZVKV_DUMP_NO_LEVELS) ? -1 : s->lvl;
  fprintf(out, "\n === SBLK[%u] lvl=%d, pnum=%d, flg=%x, kvzidx=%d, p0=%u, db=%u", bn, lvl, s->pnum, s->flags,
          s->kvblk->zidx, s->p0, s->db->id);
  fprintf(out, "\n === SBLK[%u] szpow=%d, lkl=%d, lk=%.*s\n", bn, s->kvblk->szpow, s->lkl, (int)s->lkl,
          (const char *)s->lk);
  // pi maps a position in the SBLK to a slot of its KVBLK; both numbers are printed, so [002,017]
  // is the third pair, held in slot 17.
  for (int i = 0; i < s->pnum; ++i) {
    const uint8_t *k, *v;
    uint64_t kl, vl;
    rc = zvkv_kvblk_pair(ctx, s->kvblk, s->pi[i], &k, &kl, &v, &vl);
    if (rc) {
      ZVL_ERROR(rc, "dumping SBLK %lu", (unsigned long)s->addr);
      return rc;
    }
    // Three pairs to a row: i = 0, 3, 6 start one and repeat the block number.
    if (i % 3 == 0) fprintf(out, "%s === SBLK[%u]", i ? "\n" : "", bn);
    if (flags & ZVKV_DUMP_VALUES) {
      fprintf(out, "    [%03d,%03d] %.*s:%.*s", i, s->pi[i], (int)kl, (const char *)k, (int)(vl > 96 ? 96 : vl),
              (const char *)v);
    } else {
      fprintf(out, "    [%03d,%03d] %.*s", i, s->pi[i], (int)kl, (const char *)k);
    }
  }
  fputs("\n\n", out);
  return 0;
}

// Uses a context of its own and releases it even when the dump fails; the dump's error wins over
// the release's.
zvrc zvkv_dump_kvblk(FILE *out, KVBLK *kb, int maxval) {
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, kb->db);
  zvrc rc = dump_kvblk_ctx(out, &ctx, kb, maxval);
  zvrc rc2 = zvkv_mm_release(&ctx);
  return rc ? rc : rc2;
}

zvrc zvkv_dump_db(FILE *out, ZVKV_DB *db, uint8_t flags, int level) {
  // level indexes the n array of each block, hence the range check before any lock is taken.
  if (!out || !db || !db->store || level < 0 || level >= ZVKV_SLEVELS) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = zvkv_check(db->store);
  if (rc) return rc;
  ZVKV_SEARCH_CTX ctx;
  zvkv_ctx_init(&ctx, db);
  rc = zvkv_lock_db(db, false, false, &ctx, nullptr);
  if (rc) return rc;
  rc = zvkv_dblk_load(&ctx);
  if (!rc) {
    SBLK *h = &ctx.dblk;
    uint32_t p0 = zvkv_get_u32(ctx.mm + db->addr + ZVKV_DOFF_P0);
    fprintf(out, "\n\n== DB[%u] lvl=%d, blk=%u, dbflg=%x, p0=%u", db->id, (flags & ZVKV_DUMP_NO_LEVELS) ? -1 : h->lvl,
            (unsigned)(db->addr / ZVKV_BLOCK_SIZE), db->dbflg, p0);
    if (!(flags & ZVKV_DUMP_NO_LEVELS)) {
      fprintf(out, "\n== DB[%u]->n=[", db->id);
      for (int i = 0; i <= h->lvl; ++i) fprintf(out, i ? ", %d:%u" : "%d:%u", i, h->n[i]);
      fputc(']', out);
    }
    // Bounds the walk by the number of SBLKs the mapping could hold plus one, so a chain that
    // loops back on itself still ends.
    uint64_t guard = ctx.msz / ZVKV_SBLK_SIZE + 1;
    for (uint32_t bn = h->n[level]; !rc && bn && guard--;) {
      SBLK *s;
      rc = zvkv_sblk_load(&ctx, (uint64_t)bn * ZVKV_BLOCK_SIZE, 0, &s);
      if (rc) {
        ZVL_ERROR(rc, "dumping database %u", db->id);
        break;
      }
      // Pinned because the dump may load a KVBLK through the same context while s is in use; the
      // next block number is read before another SBLK is loaded.
      zvkv_pin(&ctx, s, true);
      rc = zvkv_dump_sblk(out, &ctx, s, flags);
      zvkv_pin(&ctx, s, false);
      bn = s->n[level];
    }
  }
  fflush(out);
  // Reached after a failed load or dump too; the context is released while the database lock is
  // still held.
  zvrc rc2 = zvkv_ctx_release(&ctx, false);
  zvkv_unlock_db(db);
  return rc ? rc : rc2;
}
