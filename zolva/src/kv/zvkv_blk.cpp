// Key-value store block records: loading SBLK and KVBLK working copies from the mapped data
// file (with bounds checks), writing changed records back (each write reported to the log),
// releasing a search context, key comparison and the per-database lookup cache (dbcache),
// searched by 8-byte prefixes of plain keys.
// Write-back refreshes every cursor standing in a written SBLK, so no cursor keeps a stale copy.
// Runs inside the caller's locks: store shared, database shared (reads) or exclusive (changes).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "zvconv.h"
#include "zvkv_ops.h"

namespace {

// Node capacity cache_grow gives a fresh cache: 1056 nodes take 25344 bytes at 24 bytes a node and
// 135168 at 128.
constexpr size_t kCacheInitNodes = 1056;
// Room for this many more nodes is asked for before an insertion, so the buffer is reallocated
// while there are still spare nodes in it.
constexpr size_t kCacheGrowNodes = 32;
// Header of a cache node as node_set writes it: SBLK number (4 bytes), KVBLK number (4), prefix
// length, full-key flag, first slot, a zero byte. The first key's prefix follows at byte 12.
constexpr size_t kNodeHdr = 12;

// Each fault is logged once per open: a damaged block is met by every look-up that passes it,
// and a start reads the same blocks many times. Past the table's size faults are logged as met.
constexpr size_t kFaultsKept = 256;
std::mutex g_faults_mtx;
// Shared by the whole process and guarded by g_faults_mtx. The text is kept as a pointer and
// compared by address, so what must be a string literal or live as long as the table.
std::vector<std::pair<const char *, uint64_t>> g_faults;

// Returns ZVKV_ERROR_CORRUPTED whether or not it logs, so a caller can return its result directly.
zvrc corrupted(const char *what, uint64_t addr) {
  bool first = true;
  {
    std::lock_guard<std::mutex> lk(g_faults_mtx);
    for (const auto &f : g_faults)
      if (f.first == what && f.second == addr) first = false;
    if (first && g_faults.size() < kFaultsKept) {
      // Running out of memory here must not hide the fault being reported: the entry is dropped,
      // the error still goes back, and the same fault is simply logged again next time.
      try {
        g_faults.emplace_back(what, addr);
      } catch (...) {
      }
    }
  }
  // Logged after the mutex is released, so other threads reporting faults do not wait for the log.
  if (first) ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "%s at %lu", what, (unsigned long)addr);
  return ZVKV_ERROR_CORRUPTED;
}

// Calls add for each SBLK the context holds: bounds, the new SBLK and the bounds per level.
template <class F>
void each_ctx_sblk(const ZVKV_SEARCH_CTX *ctx, F add) {
  add(ctx->lower);
  add(ctx->upper);
  add(ctx->new_sblk);
  // new_level is -1 when no level is in use, and the loop then does nothing. The pointers passed
  // to add may be null.
  for (int i = 0; i <= ctx->new_level; ++i) {
    add(ctx->lower_at[i]);
    add(ctx->upper_at[i]);
  }
}

// Bits of the pool records the context still refers to (bounds, new SBLK, pins).
uint64_t sblk_refs(const ZVKV_SEARCH_CTX *ctx) {
  // Bit i stands for sblk_pool[i]: lower pointing at sblk_pool[3] sets 0x8. Null pointers and the
  // context's separate dblk fall outside the pool's range and set nothing.
  uint64_t m = ctx->sblk_pinned;
  auto add = [&](const SBLK *s) {
    if (s >= ctx->sblk_pool && s < ctx->sblk_pool + ZVKV_CTX_POOL) m |= 1ULL << (s - ctx->sblk_pool);
  };
  each_ctx_sblk(ctx, add);
  return m;
}

// A KVBLK record counts as in use when it is pinned itself or when an SBLK the context holds or
// has pinned points to it, so its slot is not reused under that SBLK.
uint64_t kvblk_refs(const ZVKV_SEARCH_CTX *ctx) {
  uint64_t m = ctx->kvblk_pinned;
  auto add = [&](const SBLK *s) {
    if (!s || !s->kvblk) return;
    const KVBLK *kb = s->kvblk;
    if (kb >= ctx->kvblk_pool && kb < ctx->kvblk_pool + ZVKV_CTX_POOL) m |= 1ULL << (kb - ctx->kvblk_pool);
  };
  each_ctx_sblk(ctx, add);
  // p &= p - 1 clears the lowest set bit, so the loop visits the pinned SBLK records one by one.
  for (uint64_t p = ctx->sblk_pinned; p; p &= p - 1) add(&ctx->sblk_pool[__builtin_ctzll(p)]);
  return m;
}

// Search-key form of a stored key (the compound varint split off).
void stored_as_key(const ZVKV_DB *db, const uint8_t *k, uint64_t klen, ZVKV_VAL *out) {
  // The result points into the stored bytes and is not a copy: it lasts no longer than the memory
  // behind k.
  out->data = (void *)k;
  out->size = klen;
  out->compound = 0;
  if (db->dbflg & ZVKV_DB_COMPOUND_KEYS) {
    uint64_t c = 0;
    int n = zvkv_varint_get(k, k + klen, &c);
    out->data = (void *)(k + n);
    out->size = klen - (uint64_t)n;
    out->compound = c;
  }
}

// The key against a first key known by its prefix lk (full or cut) and, when cut, by the pair
// in slot of the KVBLK at kvaddr (kb when already loaded).
zvrc cmp_first(ZVKV_SEARCH_CTX *ctx, const uint8_t *lk, uint8_t lkl, bool full, uint64_t kvaddr, KVBLK *kb,
               int slot, int *out) {
  // *out is the sign of the search key against the stored first key: negative when the search key
  // is smaller. The comparison tries the prefix first and reads the pair from the KVBLK only when
  // the prefix leaves the order open.
  uint8_t f = ctx->db->dbflg;
  const ZVKV_VAL *key = ctx->key;
  if (full) {
    *out = zvkv_cmp_keys(f, lk, lkl, key);
    return 0;
  }
  // The shortcut needs keys that order byte by byte. A decimal key is compared as a number, so a
  // cut piece of its text decides nothing and the whole key is read.
  if (!(f & (ZVKV_DB_INT_KEYS | ZVKV_DB_DECIMAL_KEYS))) {
    const uint8_t *kb0 = lk;
    uint64_t kn = lkl, c = 0;
    if (f & ZVKV_DB_COMPOUND_KEYS) {
      int n = zvkv_varint_get(lk, lk + lkl, &c);
      if (!n) return corrupted("Invalid first key", kvaddr);
      kb0 += n;
      kn -= (uint64_t)n;
    }
    // A difference inside the prefix settles the order without touching the KVBLK: key "abd"
    // against prefix "abc" is greater whatever follows in the stored key.
    size_t m = key->size < kn ? key->size : kn;
    int r = m ? memcmp(key->data, kb0, m) : 0;
    if (r) {
      *out = r;
      return 0;
    }
    // The key ended inside the prefix with no difference, so it is a proper beginning of the
    // stored key and sorts below it: "ab" against prefix "abc". A key at least as long as the
    // prefix still needs the whole stored key.
    if (key->size < kn) {
      *out = -1;
      return 0;
    }
  }
  if (!kb) {
    zvrc rc = zvkv_kvblk_load(ctx, kvaddr, &kb);
    if (rc) return rc;
  }
  const uint8_t *k, *v;
  uint64_t kl, vl;
  zvrc rc = zvkv_kvblk_pair(ctx, kb, slot, &k, &kl, &v, &vl);
  if (rc) return rc;
  // zvkv_kvblk_pair reports an empty slot as success with length 0. The first slot of an SBLK must
  // hold a pair, so here that is a damaged block.
  if (!kl) return corrupted("Empty first pair", kb->addr);
  *out = zvkv_cmp_keys(f, k, kl, key);
  return 0;
}

// Integer keys without a compound number get 24-byte nodes, which leaves 24 - 12 = 12 bytes for
// the key. Other databases get 128-byte nodes with 116 bytes for the prefix.
size_t node_size(const ZVKV_DB *db) {
  return (db->dbflg & ZVKV_DB_INT_KEYS) && !(db->dbflg & ZVKV_DB_COMPOUND_KEYS) ? 24 : 128;
}

// Callers check lkl + kNodeHdr against the node size first, because the copy below is not bounded
// here. The node's entry in c->pfx is not touched: pfx_set must follow when prefixes are in use.
void node_set(uint8_t *node, const SBLK *s) {
  zvkv_put_u32(node, (uint32_t)(s->addr / ZVKV_BLOCK_SIZE));
  zvkv_put_u32(node + 4, s->kvblkn);
  node[8] = s->lkl;
  node[9] = s->flags & SBLK_FULL_LKEY;
  node[10] = s->pi[0];
  node[11] = 0;
  memcpy(node + kNodeHdr, s->lk, s->lkl);
}

// Zeroing the whole record also clears valid, num and the sizes, so the cache reads as absent
// afterwards and can be filled again from nothing.
void cache_free(ZVKV_DBCACHE *c) {
  free(c->nodes);
  free(c->pfx);
  memset(c, 0, sizeof(*c));
}

// Prefix numbers are kept for these databases alone, because their keys order as raw bytes.
bool plain_keys(const ZVKV_DB *db) {
  return !(db->dbflg & (ZVKV_DB_INT_KEYS | ZVKV_DB_DECIMAL_KEYS | ZVKV_DB_COMPOUND_KEYS));
}

// The 8 bytes of k after at, zero-padded, as a big-endian number: numbers compare as the
// bytes do, and a tie leaves the order to the whole keys.
uint64_t pfx_of(const uint8_t *k, uint64_t klen, uint64_t at) {
  // With k "abcd" and at 2 the bytes are 'c', 'd' and six zeros, giving 0x6364000000000000. A key
  // that ends at or before at gives 0.
  uint8_t b[8] = {};
  if (klen > at) memcpy(b, k + at, klen - at < 8 ? klen - at : 8);
  uint64_t v;
  memcpy(&v, b, 8);
  return __builtin_bswap64(v);
}

// Sets the prefix of node i. A first key that leaves the shared prefix, or is cut before the
// end of its 8 bytes, shortens the prefix and every node's bytes are taken anew: the prefix
// only shrinks, so that happens at most once per byte of it.
void pfx_set(ZVKV_DBCACHE *c, size_t i) {
  // Node i must already be written, and c->num must already count it, because the loop below
  // renews the prefixes of nodes 0 to num - 1.
  if (!c->pfx) return;
  const uint8_t *node = c->nodes + i * c->nsize, *lk = node + kNodeHdr;
  size_t lkl = node[8], l = 0, n = lkl < c->cplen ? lkl : c->cplen;
  while (l < n && lk[l] == c->cp[l]) ++l;
  // A cut key must supply 8 real bytes after the shared prefix, else zero padding would stand in
  // for bytes that exist in the whole key and could order it wrongly. With lkl 116 and l 112, 120
  // exceeds 116, so l falls back to 108.
  if (!node[9] && l + 8 > lkl) l = lkl > 8 ? lkl - 8 : 0;
  if (l < c->cplen) {
    c->cplen = (uint8_t)l;
    for (size_t j = 0; j < c->num; ++j) {
      const uint8_t *nj = c->nodes + j * c->nsize;
      c->pfx[j] = pfx_of(nj + kNodeHdr, nj[8], c->cplen);
    }
  }
  c->pfx[i] = pfx_of(lk, lkl, c->cplen);
}

// Makes room for that many nodes beyond num. asize counts bytes of the node buffer, and the prefix
// array holds one number for each node that fits in it. On failure the whole cache is freed, so
// callers must not go on using it.
zvrc cache_grow(ZVKV_DBCACHE *c, size_t nodes) {
  size_t want = (c->num + nodes) * c->nsize;
  if (want <= c->asize) return 0;
  uint8_t *p = (uint8_t *)realloc(c->nodes, want);
  uint64_t *q = p && c->pfx ? (uint64_t *)realloc(c->pfx, want / c->nsize * sizeof(uint64_t)) : nullptr;
  // realloc has already released the old buffer when it succeeds, so the new pointer is stored
  // before the failure check. cache_free then frees the right block even when the prefix array
  // could not grow.
  if (p) c->nodes = p;
  if (!p || (c->pfx && !q)) {
    cache_free(c);
    return zvrc_alloc_error();
  }
  if (q) c->pfx = q;
  c->asize = want;
  return 0;
}

// Inserts a node for the new SBLK s (loaded KVBLK needed) in first-key order.
zvrc cache_insert(ZVKV_SEARCH_CTX *ctx, SBLK *s) {
  ZVKV_DBCACHE *c = &ctx->db->cache;
  // The position is searched with the whole first key from slot pi[0], since the prefix in the
  // SBLK may be cut and could not tell near neighbours apart.
  if (!s->kvblk) return ZV_ERROR_INVALID_STATE;
  if (s->lkl + kNodeHdr > c->nsize) return corrupted("First key too long for a cache node", s->addr);
  const uint8_t *k, *v;
  uint64_t kl, vl;
  zvrc rc = zvkv_kvblk_pair(ctx, s->kvblk, s->pi[0], &k, &kl, &v, &vl);
  if (rc) return rc;
  ZVKV_VAL key;
  stored_as_key(ctx->db, k, kl, &key);
  // key lives on this stack frame, so the caller's search key is put back before the result of the
  // search is looked at.
  const ZVKV_VAL *saved = ctx->key;
  ctx->key = &key;
  size_t pos = 0;
  rc = zvkv_dbcache_find(ctx, &key, &pos);
  ctx->key = saved;
  if (rc) return rc;
  if ((rc = cache_grow(c, kCacheGrowNodes)) != 0) return rc;
  // Opens a gap at pos: with 5 nodes and pos 2, nodes 2 to 4 move to 3 to 5. cache_grow ran first,
  // so the last one lands inside the buffer.
  memmove(c->nodes + (pos + 1) * c->nsize, c->nodes + pos * c->nsize, (c->num - pos) * c->nsize);
  if (c->pfx) memmove(c->pfx + pos + 1, c->pfx + pos, (c->num - pos) * sizeof(uint64_t));
  node_set(c->nodes + pos * c->nsize, s);
  // Counted before pfx_set, so that a shortened shared prefix also renews the node that was just
  // shifted into the last place.
  c->num++;
  pfx_set(c, pos);
  return 0;
}

// dst keeps its own database pointer. The KVBLK pointer is dropped because it refers to the pool
// of the context that owns s, and the dirty and cache marks are dropped so that the cursor does
// not write back or cache the writer's change a second time.
void copy_for_cursor(SBLK *dst, const SBLK *s) {
  ZVKV_DB *db = dst->db;
  *dst = *s;
  dst->db = db;
  dst->kvblk = nullptr;
  dst->flags = s->flags & (SBLK_FULL_LKEY | SBLK_DB);
}

bool same_sblk(const SBLK *a, const SBLK *b) {
  return a->addr == b->addr && (a->flags & SBLK_DB) == (b->flags & SBLK_DB);
}

}  // namespace

void zvkv_faults_forget() {
  std::lock_guard<std::mutex> lk(g_faults_mtx);
  g_faults.clear();
}

// Clears the context up to ZVKV_SEARCH_CTX_CONTROL_END. new_level must then be -1, not 0: it keeps
// each_ctx_sblk off the per-level bounds and lets zvkv_ctx_release take its short path.
void zvkv_ctx_init(ZVKV_SEARCH_CTX *ctx, ZVKV_DB *db) {
  memset((void *)ctx, 0, ZVKV_SEARCH_CTX_CONTROL_END);
  ctx->db = db;
  ctx->new_level = -1;
}

// Repeated calls cost nothing while mm is set, so helpers call it freely and one zvkv_mm_release
// undoes them together. Pointers derived from ctx->mm end with that release.
zvrc zvkv_mm_acquire(ZVKV_SEARCH_CTX *ctx) {
  if (ctx->mm) return 0;
  ZVKV *store = ctx->db->store;
  int64_t sz = 0;
  // Without locks no writer is in, so the mapping stays where it is without the file's lock.
  zvrc rc = ctx->rslot ? store->ef->probe_mmap_unlocked(store->ef, 0, &ctx->mm, &sz)
                       : store->fsm.acquire_mmap(&store->fsm, 0, &ctx->mm, &sz);
  if (rc) {
    ctx->mm = nullptr;
    return rc;
  }
  ctx->msz = (uint64_t)sz;
  return 0;
}

// A context with a reader slot took no lock in zvkv_mm_acquire, so there is nothing to hand back.
// rslot must therefore not change between the two calls.
zvrc zvkv_mm_release(ZVKV_SEARCH_CTX *ctx) {
  if (!ctx->mm) return 0;
  ctx->mm = nullptr;
  ctx->msz = 0;
  if (ctx->rslot) return 0;
  ZVKV *store = ctx->db->store;
  return store->fsm.release_mmap(&store->fsm);
}

// Call it after the bytes are in the mapping, with the mapping still held: the log is given the
// content found at off. changed is set even without a log, because zvkv_ctx_fail depends on it.
zvrc zvkv_note(ZVKV_SEARCH_CTX *ctx, uint64_t off, uint64_t len) {
  ctx->changed = true;
  ZVKV *store = ctx->db->store;
  if (!store->wal || !len) return 0;
  return zvkv_note_write(store, off, ctx->mm + off, len);
}

// Reports a run of one repeated byte to the log by value and length. It does not fill the mapping
// itself.
zvrc zvkv_note_fill(ZVKV_SEARCH_CTX *ctx, uint64_t off, uint8_t val, uint64_t len) {
  ctx->changed = true;
  ZVKV *store = ctx->db->store;
  if (!store->wal || !len) return 0;
  zvfs_dlsnr *l = (zvfs_dlsnr *)store->wal;  // the listener record is the log handle
  zvrc rc = l->on_fill(l, off, val, len, 0);
  return rc ? zvkv_set_fatal(store, rc) : 0;
}

// An error before the first change leaves the store usable. After one, the blocks may be half
// updated, so the store goes into its fatal state. The code is passed through unchanged.
zvrc zvkv_ctx_fail(ZVKV_SEARCH_CTX *ctx, zvrc rc) {
  if (rc && ctx->changed) zvkv_set_fatal(ctx->db->store, rc);
  return rc;
}

// The mapping is released around the allocation and taken again, so pointers into ctx->mm from
// before the call must be computed anew from their file offsets.
zvrc zvkv_alloc(ZVKV_SEARCH_CTX *ctx, uint64_t len, uint64_t hint, uint64_t *out_addr) {
  ZVKV *store = ctx->db->store;
  zvrc rc = zvkv_mm_release(ctx);
  // a goes in as the hint and comes back as the address allocated.
  int64_t a = (int64_t)hint, got = 0;
  if (!rc) rc = store->fsm.allocate(&store->fsm, (int64_t)len, &a, &got, ZVKV_ALLOC_FLAGS);
  if (!rc && (uint64_t)got < len) rc = ZVFS_ERROR_NO_FREE_SPACE;
  if (rc) {
    // The bitmap may have changed before the failure: only a reopen is sure to be consistent.
    if (ctx->changed || rc != ZVFS_ERROR_NO_FREE_SPACE) zvkv_set_fatal(store, rc);
    return rc;
  }
  // Set before the mapping is taken again: a later failure in this operation is then treated as
  // fatal, since the block is already allocated.
  ctx->changed = true;
  *out_addr = (uint64_t)a;
  return zvkv_mm_acquire(ctx);
}

// Every failure is fatal here, because the bitmap may already be altered. As with zvkv_alloc,
// earlier pointers into the mapping do not survive the call.
zvrc zvkv_dealloc(ZVKV_SEARCH_CTX *ctx, uint64_t addr, uint64_t len) {
  ZVKV *store = ctx->db->store;
  zvrc rc = zvkv_mm_release(ctx);
  ctx->changed = true;
  if (!rc) rc = store->fsm.deallocate(&store->fsm, (int64_t)addr, (int64_t)len);
  if (rc) return zvkv_set_fatal(store, rc), rc;
  return zvkv_mm_acquire(ctx);
}

zvrc zvkv_realloc_shrink(ZVKV_SEARCH_CTX *ctx, uint64_t addr, uint64_t olen, uint64_t nlen) {
  ZVKV *store = ctx->db->store;
  zvrc rc = zvkv_mm_release(ctx);
  ctx->changed = true;
  int64_t a = (int64_t)addr, l = (int64_t)olen;
  if (!rc) rc = store->fsm.reallocate(&store->fsm, (int64_t)nlen, &a, &l, ZVKV_ALLOC_FLAGS);
  // The block has to shrink in place: callers go on using addr, so a moved block is treated as an
  // error, not followed.
  if (!rc && (uint64_t)a != addr) rc = ZV_ERROR_INVALID_STATE;
  if (rc) return zvkv_set_fatal(store, rc), rc;
  return zvkv_mm_acquire(ctx);
}

// Hands out records in turn, starting after the last one given and passing over those in use. The
// result is not reserved: unless the caller stores it in the context's bounds or pins it, a later
// call may hand it out again.
SBLK *zvkv_sblk_slot(ZVKV_SEARCH_CTX *ctx) {
  uint64_t refs = sblk_refs(ctx);
  for (int k = 0; k < ZVKV_CTX_POOL; ++k) {
    int i = ctx->sblk_npool;
    SBLK *s = &ctx->sblk_pool[i];
    ctx->sblk_npool = (uint8_t)((ctx->sblk_npool + 1) % ZVKV_CTX_POOL);
    if (!((refs >> i) & 1)) {
      // The old pointer would otherwise make zvkv_sblk_kvblk believe the new block's pairs are
      // already loaded.
      s->kvblk = nullptr;
      return s;
    }
  }
  ZVL_ERROR(ZV_ERROR_INVALID_STATE, "All %d SBLK records of a search context are in use", (int)ZVKV_CTX_POOL);
  return nullptr;
}

KVBLK *zvkv_kvblk_slot(ZVKV_SEARCH_CTX *ctx) {
  uint64_t refs = kvblk_refs(ctx);
  for (int k = 0; k < ZVKV_CTX_POOL; ++k) {
    int i = ctx->kvblk_npool;
    KVBLK *kb = &ctx->kvblk_pool[i];
    ctx->kvblk_npool = (uint8_t)((ctx->kvblk_npool + 1) % ZVKV_CTX_POOL);
    if (!((refs >> i) & 1)) return kb;
  }
  ZVL_ERROR(ZV_ERROR_INVALID_STATE, "All %d KVBLK records of a search context are in use", (int)ZVKV_CTX_POOL);
  return nullptr;
}

// Null and records outside the pool, such as the context's dblk, are ignored, so callers need not
// check where s lives.
void zvkv_pin(ZVKV_SEARCH_CTX *ctx, const SBLK *s, bool on) {
  if (!s || s < ctx->sblk_pool || s >= ctx->sblk_pool + ZVKV_CTX_POOL) return;
  uint64_t bit = 1ULL << (s - ctx->sblk_pool);
  ctx->sblk_pinned = on ? (ctx->sblk_pinned | bit) : (ctx->sblk_pinned & ~bit);
}

// Builds an SBLK view of the database block, the head of the skip list, once per context until
// zvkv_ctx_release clears dblk_loaded.
zvrc zvkv_dblk_load(ZVKV_SEARCH_CTX *ctx) {
  if (ctx->dblk_loaded) return 0;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  ZVKV_DB *db = ctx->db;
  if (db->addr + ZVKV_DB_BLOCK_SIZE > ctx->msz) return corrupted("Database block outside the file", db->addr);
  const uint8_t *b = ctx->mm + db->addr;
  SBLK *s = &ctx->dblk;
  memset((void *)s, 0, sizeof(*s));
  s->db = db;
  s->addr = db->addr;
  s->flags = SBLK_DB;
  s->pnum = ZVKV_KVBLK_SLOTS;
  int lvl = -1;
  for (int i = 0; i < ZVKV_SLEVELS; ++i) {
    s->n[i] = zvkv_get_u32(b + ZVKV_DOFF_N + 4 * i);
    // lvl is the top of the unbroken run of links from level 0: links 5, 9, 0, 7 give 1, because
    // level 2 is empty and level 3 no longer counts. A database without links gets level 0 below.
    if (lvl == i - 1 && s->n[i]) lvl = i;
  }
  s->lvl = (uint8_t)(lvl < 0 ? 0 : lvl);
  ctx->dblk_loaded = true;
  return 0;
}

// Builds the end marker of the list: address 0, no next links, and p0 naming the last block.
void zvkv_tail_init(ZVKV_SEARCH_CTX *ctx, SBLK *s) {
  ZVKV_DB *db = ctx->db;
  memset((void *)s, 0, sizeof(*s));
  s->db = db;
  s->flags = SBLK_DB;
  s->pnum = ZVKV_KVBLK_SLOTS;
  uint32_t p0 = ctx->mm ? zvkv_get_u32(ctx->mm + db->addr + ZVKV_DOFF_P0) : 0;
  // Without a stored last block the list is empty, and the block before its end is the database
  // block itself.
  s->p0 = p0 ? p0 : (uint32_t)(db->addr / ZVKV_BLOCK_SIZE);
}

// The address chooses the record: the database's own gives the shared dblk, 0 the end marker,
// anything else an SBLK read from the file. xflags are added to the record's flags.
zvrc zvkv_sblk_load(ZVKV_SEARCH_CTX *ctx, uint64_t addr, uint8_t xflags, SBLK **out) {
  *out = nullptr;
  ZVKV_DB *db = ctx->db;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  if (addr == db->addr) {
    rc = zvkv_dblk_load(ctx);
    if (rc) return rc;
    ctx->dblk.flags |= xflags;
    *out = &ctx->dblk;
    return 0;
  }
  SBLK *s = zvkv_sblk_slot(ctx);
  if (!s) return ZV_ERROR_INVALID_STATE;
  if (addr == 0) {
    zvkv_tail_init(ctx, s);
    s->flags |= xflags;
    *out = s;
    return 0;
  }
  if (addr % ZVKV_BLOCK_SIZE || addr + ZVKV_SBLK_SIZE > ctx->msz) return corrupted("SBLK outside the file", addr);
  const uint8_t *b = ctx->mm + addr;
  ZVKV *store = db->store;
  // These bounds come before the copies below: lkl limits the copy into lk, lvl the links read
  // into n, and pnum the slot numbers checked in pi.
  if (b[0] > 1 || b[1] >= ZVKV_SLEVELS || b[2] > store->max_lkl || b[3] > ZVKV_KVBLK_SLOTS)
    return corrupted("Invalid SBLK", addr);
  s->db = db;
  s->addr = addr;
  s->flags = (uint8_t)(b[0] | xflags);
  s->lvl = b[1];
  s->lkl = b[2];
  s->pnum = (int8_t)b[3];
  s->p0 = zvkv_get_u32(b + 4);
  s->kvblkn = zvkv_get_u32(b + 8);
  memcpy(s->pi, b + 12, ZVKV_KVBLK_SLOTS);
  for (int i = 0; i < s->pnum; ++i) {
    if (s->pi[i] >= ZVKV_KVBLK_SLOTS) return corrupted("Invalid SBLK slot number", addr);
  }
  memset(s->n, 0, sizeof(s->n));
  // Links above lvl are left at 0 and not read, since zvkv_sblk_sync does not write them and the
  // file may hold old bytes there. For lvl 2 the offsets are 44, 48 and 52.
  for (int i = 0; i <= s->lvl; ++i) s->n[i] = zvkv_get_u32(b + 44 + 4 * i);
  // Format 2 keeps bpos in byte 140, which moves the key prefix to 141. In other formats the
  // prefix begins at 140.
  if (store->fmt_version == 2) {
    s->bpos = b[140];
    memcpy(s->lk, b + 141, s->lkl);
  } else {
    s->bpos = 0;
    memcpy(s->lk, b + 140, s->lkl);
  }
  s->kvblk = nullptr;
  *out = s;
  return 0;
}

zvrc zvkv_kvblk_load(ZVKV_SEARCH_CTX *ctx, uint64_t addr, KVBLK **out) {
  *out = nullptr;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  if (!addr || addr % ZVKV_BLOCK_SIZE || addr + 512 > ctx->msz) return corrupted("KVBLK outside the file", addr);
  const uint8_t *b = ctx->mm + addr;
  uint8_t szpow = b[0];
  // The range of szpow is tested before it is used as a shift count. A szpow of 9 means a 512-byte
  // block, which must lie wholly inside the mapping.
  if (szpow < ZVKV_KVBLK_MINPOW || szpow > 36 || addr + (1ULL << szpow) > ctx->msz)
    return corrupted("Invalid KVBLK size", addr);
  uint16_t idxsz = (uint16_t)(b[1] | (b[2] << 8));
  if (idxsz > ZVKV_KVBLK_IDXMAX) return corrupted("Invalid KVBLK index size", addr);
  KVBLK *kb = zvkv_kvblk_slot(ctx);
  if (!kb) return ZV_ERROR_INVALID_STATE;
  kb->db = ctx->db;
  kb->addr = addr;
  kb->maxoff = 0;
  kb->zidx = -1;
  kb->flags = 0;
  kb->szpow = szpow;
  kb->idxsz = idxsz;
  uint64_t bs = 1ULL << szpow;
  // The index is a run of offset and length varints, one pair per slot, bounded by the stored
  // index size.
  const uint8_t *p = b + 3, *end = b + 3 + idxsz;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
    uint64_t off = 0, len = 0;
    int n = zvkv_varint_short(p, end, &off);
    if (!n) return corrupted("Invalid KVBLK index", addr);
    p += n;
    n = zvkv_varint_short(p, end, &len);
    if (!n) return corrupted("Invalid KVBLK index", addr);
    p += n;
    // Offsets count back from the block's end: in a 512-byte block, offset 40 and length 40 cover
    // bytes 472 to 511. A length above the offset would run past the end, and an offset above bs -
    // 3 would reach into the 3-byte header.
    if (len && (!off || len > off || off > bs - 3)) return corrupted("Invalid KVBLK index entry", addr);
    kb->pidx[i].off = off;
    kb->pidx[i].len = (uint32_t)len;
    kb->pidx[i].ridx = (uint8_t)i;
    // maxoff ends as the offset of the record lying farthest from the block's end. zidx is the
    // first empty slot, or -1 when the block is full.
    if (off > kb->maxoff) kb->maxoff = off;
    if (!len && kb->zidx < 0) kb->zidx = (int8_t)i;
  }
  *out = kb;
  return 0;
}

// The loaded KVBLK stays attached to s, so later calls for the same record reuse it. The database
// block and the end marker have no pairs and are refused.
zvrc zvkv_sblk_kvblk(ZVKV_SEARCH_CTX *ctx, SBLK *s) {
  if (s->kvblk) return 0;
  if (s->flags & SBLK_DB) return corrupted("The database block has no pairs", s->addr);
  return zvkv_kvblk_load(ctx, (uint64_t)s->kvblkn * ZVKV_BLOCK_SIZE, &s->kvblk);
}

// Splits a pair into key and value inside the mapping, without copying. An empty slot is not an
// error: it returns 0 with null pointers and zero lengths, so callers check klen.
zvrc zvkv_kvblk_pair(ZVKV_SEARCH_CTX *ctx, const KVBLK *kb, int slot, const uint8_t **key, uint64_t *klen,
                     const uint8_t **val, uint64_t *vlen) {
  const KVP &e = kb->pidx[slot];
  *key = *val = nullptr;
  *klen = *vlen = 0;
  if (!e.len) return 0;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  uint64_t bs = 1ULL << kb->szpow;
  if (e.off > bs || e.len > e.off || kb->addr + bs > ctx->msz) return corrupted("Invalid pair record", kb->addr);
  const uint8_t *r = ctx->mm + kb->addr + bs - e.off;
  uint64_t kl = 0;
  int n = zvkv_varint_short(r, r + e.len, &kl);
  // The key must be at least one byte and fit in the record, while the value may be empty. In a
  // 10-byte record with a 1-byte length and a 5-byte key, 4 bytes are left for the value.
  if (!n || !kl || kl > e.len - (uint64_t)n) return corrupted("Invalid pair key length", kb->addr);
  *key = r + n;
  *klen = kl;
  *val = r + n + kl;
  *vlen = e.len - (uint64_t)n - kl;
  return 0;
}

// Returns -1, 0 or 1 for key against stored, not the other way round. List order is descending, so
// -1 means that key belongs after the stored one.
int zvkv_cmp_keys(uint8_t dbflg, const uint8_t *stored, uint64_t slen, const ZVKV_VAL *key) {
  uint64_t sc = 0;
  if (dbflg & ZVKV_DB_COMPOUND_KEYS) {
    int n = zvkv_varint_get(stored, stored + slen, &sc);
    stored += n;
    slen -= (uint64_t)n;
  }
  const uint8_t *k = (const uint8_t *)key->data;
  int c;
  if (dbflg & ZVKV_DB_INT_KEYS) {
    // Integers are stored as varints, which grow with the number, so the longer one is the
    // greater: 127 takes one byte and 128 two. Equal lengths are decoded and compared as numbers.
    if (key->size != slen) {
      c = key->size < slen ? -1 : 1;
    } else {
      uint64_t a = 0, b = 0;
      zvkv_varint_get(k, k + key->size, &a);
      zvkv_varint_get(stored, stored + slen, &b);
      c = a < b ? -1 : a > b;
    }
  } else if (dbflg & ZVKV_DB_DECIMAL_KEYS) {
    c = zvconv_cmp_number_texts((const char *)k, (int)key->size, (const char *)stored, (int)slen);
  } else {
    size_t m = key->size < slen ? key->size : slen;
    c = m ? memcmp(k, stored, m) : 0;
    // When the shared bytes agree, the shorter key is the smaller: "ab" sorts below "abc".
    if (!c) c = key->size < slen ? -1 : key->size > slen;
  }
  // The compound number breaks ties between equal keys and has no say otherwise.
  if (!c && (dbflg & ZVKV_DB_COMPOUND_KEYS)) c = key->compound < sc ? -1 : key->compound > sc;
  return c < 0 ? -1 : c > 0;
}

zvrc zvkv_sblk_cmp_key(ZVKV_SEARCH_CTX *ctx, SBLK *s, int *out) {
  *out = 0;
  if (s->pnum < 1 || (s->flags & SBLK_DB)) return corrupted("Key compared with an SBLK without pairs", s->addr);
  // Integer keys are treated as complete in lk even without the flag, so they are compared without
  // loading the KVBLK.
  bool full = (s->flags & SBLK_FULL_LKEY) || (ctx->db->dbflg & ZVKV_DB_INT_KEYS);
  if (!full) {
    // Loading through s keeps the KVBLK attached to it, so whoever reads the pairs next does not
    // load the block again.
    zvrc rc = zvkv_sblk_kvblk(ctx, s);
    if (rc) return rc;
  }
  return cmp_first(ctx, s->lk, s->lkl, full, (uint64_t)s->kvblkn * ZVKV_BLOCK_SIZE, s->kvblk, s->pi[0], out);
}

// Keeps as much of the stored first key as max_lkl allows and sets the full-key flag when nothing
// was cut. It does not mark the record dirty.
void zvkv_sblk_set_lk(ZVKV_SEARCH_CTX *ctx, SBLK *s, const uint8_t *stored, uint64_t slen) {
  uint64_t n = slen < ctx->db->store->max_lkl ? slen : ctx->db->store->max_lkl;
  memcpy(s->lk, stored, n);
  s->lkl = (uint8_t)n;
  s->flags = n == slen ? (uint8_t)(s->flags | SBLK_FULL_LKEY) : (uint8_t)(s->flags & ~SBLK_FULL_LKEY);
  // A record already due to be inserted, updated or removed in the cache keeps that mark, since a
  // second one would ask for conflicting work.
  if (!(s->flags & (SBLK_CACHE_PUT | SBLK_CACHE_UPDATE | SBLK_CACHE_REMOVE))) s->flags |= SBLK_CACHE_UPDATE;
}

// Copies a written SBLK into the cursors standing on the same block, under the spin lock that
// guards the cursor list. A cursor whose own record is s is passed over: it is current, and the
// copy would drop its KVBLK.
void zvkv_cursors_refresh(ZVKV_DB *db, const SBLK *s) {
  pthread_spin_lock(&db->cursors_slk);
  for (ZVKV_CURSOR *c = db->cursors; c; c = c->next_cursor) {
    if (c->cur_sblk && c->cur_sblk != s && same_sblk(c->cur_sblk, s)) copy_for_cursor(c->cur_sblk, s);
  }
  pthread_spin_unlock(&db->cursors_slk);
}

void zvkv_cursor_place_lk(ZVKV_CURSOR *c, const SBLK *s, uint8_t idx) {
  ZVKV_SEARCH_CTX *cx = &c->ctx;
  SBLK *old = c->cur_sblk;
  // The old record is unpinned first, so that its slot is free again for reuse.
  zvkv_pin(cx, old, false);
  SBLK *d = zvkv_sblk_slot(cx);
  if (!d) d = old;  // cannot happen: a cursor holds one record between calls
  if (!d) {
    c->cur_sblk = nullptr;
    return;
  }
  // Set before the copy, because copy_for_cursor keeps the database pointer it finds in dst.
  d->db = c->ctx.db;
  copy_for_cursor(d, s);
  c->cur_sblk = d;
  c->cur_index = idx;
  // The pin keeps the record out of zvkv_sblk_slot's choices between calls: zvkv_ctx_release
  // clears the bounds but leaves sblk_pinned alone.
  zvkv_pin(cx, d, true);
}

void zvkv_cursor_unplace(ZVKV_CURSOR *c) {
  zvkv_pin(&c->ctx, c->cur_sblk, false);
  c->cur_sblk = nullptr;
}

// Writes the header and the index and reports just those bytes. The pair records in the block are
// not written here.
zvrc zvkv_kvblk_sync(ZVKV_SEARCH_CTX *ctx, KVBLK *kb) {
  if (!(kb->flags & KVBLK_DIRTY)) return 0;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  uint8_t *b = ctx->mm + kb->addr;
  uint8_t *p = b + 3;
  b[0] = kb->szpow;
  for (int i = 0; i < ZVKV_KVBLK_SLOTS; ++i) {
    p += zvkv_varint_put(kb->pidx[i].off, p);
    p += zvkv_varint_put(kb->pidx[i].len, p);
  }
  // The varints change length with their values, so the index size is taken from where writing
  // ended: p - b of 67 gives 64.
  kb->idxsz = (uint16_t)(p - b - 3);
  b[1] = (uint8_t)kb->idxsz;
  b[2] = (uint8_t)(kb->idxsz >> 8);
  kb->flags &= (uint8_t)~KVBLK_DIRTY;
  return zvkv_note(ctx, kb->addr, (uint64_t)(p - b));
}

zvrc zvkv_sblk_sync(ZVKV_SEARCH_CTX *ctx, SBLK *s) {
  ZVKV_DB *db = ctx->db;
  zvrc rc = zvkv_mm_acquire(ctx);
  if (rc) return rc;
  // Noted before the dirty flags are cleared below, since the cursor refresh near the end depends
  // on it.
  bool changed = (s->flags & SBLK_DIRTY) || (s->kvblk && (s->kvblk->flags & KVBLK_DIRTY));
  if (s->flags & SBLK_DIRTY) {
    s->flags &= (uint8_t)~SBLK_DIRTY;
    // One flag covers two records: with an address it is the database block, whose links and level
    // counts are written, and with address 0 it is the end marker, of which p0 alone is stored.
    if ((s->flags & SBLK_DB) && s->addr) {
      uint8_t *b = ctx->mm + db->addr;
      for (int i = 0; i < ZVKV_SLEVELS; ++i) zvkv_put_u32(b + ZVKV_DOFF_N + 4 * i, s->n[i]);
      for (int i = 0; i < ZVKV_SLEVELS; ++i) zvkv_put_u32(b + ZVKV_DOFF_LCNT + 4 * i, db->lcnt[i]);
      db->lcnt_dirty = false;
      rc = zvkv_note(ctx, db->addr + ZVKV_DOFF_N, 192);
    } else if (s->flags & SBLK_DB) {
      zvkv_put_u32(ctx->mm + db->addr + ZVKV_DOFF_P0, s->p0);
      rc = zvkv_note(ctx, db->addr + ZVKV_DOFF_P0, 4);
    } else {
      uint8_t *b = ctx->mm + s->addr;
      // The full-key mark is the one flag that goes to the file. The others describe the working
      // copy.
      b[0] = s->flags & SBLK_FULL_LKEY;
      b[1] = s->lvl;
      b[2] = s->lkl;
      b[3] = (uint8_t)s->pnum;
      zvkv_put_u32(b + 4, s->p0);
      zvkv_put_u32(b + 8, s->kvblkn);
      memcpy(b + 12, s->pi, ZVKV_KVBLK_SLOTS);
      for (int i = 0; i <= s->lvl; ++i) zvkv_put_u32(b + 44 + 4 * i, s->n[i]);
      uint64_t lk_at = 140;
      if (db->store->fmt_version == 2) {
        b[140] = s->bpos;
        lk_at = 141;
      }
      memcpy(b + lk_at, s->lk, s->lkl);
      // The log gets the bytes written, not the whole record: the levels above lvl and the
      // rest of lk are left as they were, in the mapping and in the file alike.
      rc = zvkv_note(ctx, s->addr, 44 + 4 * ((uint64_t)s->lvl + 1));
      if (!rc) rc = zvkv_note(ctx, s->addr + 140, lk_at - 140 + s->lkl);
    }
    if (rc) return rc;
  }
  if (s->kvblk && (s->kvblk->flags & KVBLK_DIRTY)) {
    rc = zvkv_kvblk_sync(ctx, s->kvblk);
    if (rc) return rc;
  }
  if (changed) zvkv_cursors_refresh(db, s);
  if (s->flags & SBLK_CACHE_UPDATE) {
    s->flags &= (uint8_t)~SBLK_CACHE_UPDATE;
    ZVKV_DBCACHE *c = &db->cache;
    // The cache holds blocks that reach its level, so lower ones have no node to refresh. The node
    // is found by block number, not by key, because the first key may be what changed.
    if (c->num && s->lvl >= c->lvl && !(s->flags & SBLK_DB)) {
      uint32_t bn = (uint32_t)(s->addr / ZVKV_BLOCK_SIZE);
      for (size_t i = 0; i < c->num; ++i) {
        uint8_t *node = c->nodes + i * c->nsize;
        if (zvkv_get_u32(node) != bn) continue;
        if (s->lkl + kNodeHdr > c->nsize) return corrupted("First key too long for a cache node", s->addr);
        node_set(node, s);
        pfx_set(c, i);
        break;
      }
    }
  }
  return 0;
}

zvrc zvkv_ctx_release(ZVKV_SEARCH_CTX *ctx, bool write_back) {
  if (!write_back && !ctx->lower && !ctx->upper && !ctx->new_sblk && ctx->new_level < 0 && !ctx->dblk_loaded &&
      !ctx->rebuild_dbcache) {
    // Nothing loaded (most cursor steps): the per-level bounds are all null below new_level.
    ctx->skip_addr = 0;
    ctx->stop_addr = 0;
    ctx->kvblk_pinned = 0;
    return zvkv_mm_release(ctx);
  }
  zvrc rc = 0;
  ZVKV_DB *db = ctx->db;
  if (write_back) rc = zvkv_mm_acquire(ctx);
  SBLK *ns = ctx->new_sblk;
  // A new SBLK meant for the cache is held back from the clean-up in rel, since cache_insert still
  // needs its KVBLK. It is not cached when it is the block at skip_addr.
  bool cache_put = ns && (ns->flags & SBLK_CACHE_PUT) && (!ctx->skip_addr || ns->addr != ctx->skip_addr);
  auto rel = [&](SBLK *s) {
    if (!s) return;
    // The block at skip_addr is not written back. The database block and the end marker are exempt
    // from this test.
    if (ctx->skip_addr && s->addr == ctx->skip_addr && !(s->flags & SBLK_DB)) return;
    // One record may stand at several levels and as a bound too. The first sync clears its dirty
    // flags, so meeting it again writes nothing more.
    if (write_back && !rc) rc = zvkv_sblk_sync(ctx, s);
    if (s != ns || !cache_put) {
      s->flags &= 0x0F;
      s->kvblk = nullptr;
    }
  };
  rel(ns);
  for (int i = 0; i < ZVKV_SLEVELS; ++i) {
    rel(ctx->upper_at[i]);
    rel(ctx->lower_at[i]);
  }
  rel(ctx->upper);
  rel(ctx->lower);
  if (ctx->dblk_loaded) rel(&ctx->dblk);
  // Covers changed level counts when the database block's own write, which includes them, did not
  // happen.
  if (write_back && !rc && db->lcnt_dirty) {
    uint8_t *b = ctx->mm + db->addr;
    for (int i = 0; i < ZVKV_SLEVELS; ++i) zvkv_put_u32(b + ZVKV_DOFF_LCNT + 4 * i, db->lcnt[i]);
    db->lcnt_dirty = false;
    rc = zvkv_note(ctx, db->addr + ZVKV_DOFF_LCNT, 4 * ZVKV_SLEVELS);
  }
  if (cache_put) {
    ns->flags &= (uint8_t)~SBLK_CACHE_PUT;
    ZVKV_DBCACHE *c = &db->cache;
    if (write_back && !rc && c->valid && ns->pnum > 0 && ns->lvl >= c->lvl) {
      // With a cache at level 2, a new block of level 11 is inserted as a node, while one of level
      // 12 asks for a rebuild that may choose another level. A valid cache without nodes is also
      // rebuilt, which is how a growing database gets its first ones.
      if (ns->lvl < c->lvl + 10 && c->num) {
        rc = cache_insert(ctx, ns);
      } else {
        ctx->rebuild_dbcache = true;
      }
    }
    ns->flags &= 0x0F;
    ns->kvblk = nullptr;
  }
  if (write_back && !rc && ctx->rebuild_dbcache) {
    // Makes zvkv_dbcache_fill read the database block afresh from the mapping, after the
    // write-back above.
    ctx->dblk_loaded = false;
    rc = zvkv_dbcache_fill(ctx);
  }
  // After a failed write the nodes may no longer match the blocks, so the cache is declared
  // unusable.
  if (rc && write_back) db->cache.valid = false;
  ctx->lower = ctx->upper = ctx->new_sblk = nullptr;
  memset(ctx->lower_at, 0, sizeof(ctx->lower_at));
  memset(ctx->upper_at, 0, sizeof(ctx->upper_at));
  ctx->skip_addr = 0;
  ctx->stop_addr = 0;
  ctx->rebuild_dbcache = false;
  ctx->dblk_loaded = false;
  ctx->kvblk_pinned = 0;
  // The mapping is released even after an error, and the first error is the one returned.
  zvrc rc2 = zvkv_mm_release(ctx);
  if (rc2 && !rc) rc = rc2;
  return rc;
}

// Rebuilds the cache by walking the chain of its chosen level, which meets the blocks in key
// order, so the nodes come out sorted without a sort. On an error it is left freed and invalid.
zvrc zvkv_dbcache_fill(ZVKV_SEARCH_CTX *ctx) {
  ZVKV_DB *db = ctx->db;
  ZVKV_DBCACHE *c = &db->cache;
  zvrc rc = zvkv_dblk_load(ctx);
  if (rc) return rc;
  cache_free(c);
  int top = ctx->dblk.lvl;
  // A list this low gets no nodes, but the cache still counts as valid.
  if (top <= 4) {
    c->valid = true;
    return 0;
  }
  // About a thousand nodes whatever the size: a search then starts two or three levels above
  // the pairs, and an insertion moves at most some 100 KiB of nodes.
  c->lvl = (uint8_t)(top - 10 > 2 ? top - 10 : 2);
  c->nsize = node_size(db);
  if ((rc = cache_grow(c, kCacheInitNodes)) != 0) return rc;
  // The file cannot hold more SBLKs than this, so a longer walk means that the chain runs in a
  // circle.
  uint64_t guard = ctx->msz / ZVKV_SBLK_SIZE + 1;
  for (uint32_t bn = ctx->dblk.n[c->lvl]; bn; --guard) {
    SBLK *s;
    if (!guard) rc = corrupted("SBLK chain loops", (uint64_t)bn * ZVKV_BLOCK_SIZE);
    if (!rc) rc = zvkv_sblk_load(ctx, (uint64_t)bn * ZVKV_BLOCK_SIZE, 0, &s);
    if (!rc && s->lkl + kNodeHdr > c->nsize) rc = corrupted("First key too long for a cache node", s->addr);
    if (!rc && s->lvl < c->lvl) rc = corrupted("SBLK below the cache level on its chain", s->addr);
    if (!rc && c->num * c->nsize + c->nsize > c->asize) rc = cache_grow(c, kCacheGrowNodes);
    if (rc) {
      cache_free(c);
      return rc;
    }
    node_set(c->nodes + c->num * c->nsize, s);
    c->num++;
    bn = s->n[c->lvl];
  }
  if (plain_keys(db) && c->num) {
    // Sorted keys share what the first and the last share.
    const uint8_t *first = c->nodes, *last = c->nodes + (c->num - 1) * c->nsize;
    const uint8_t *a = first + kNodeHdr, *b = last + kNodeHdr;
    size_t n = std::min({(size_t)first[8], (size_t)last[8], sizeof(c->cp)}), l = 0;
    while (l < n && a[l] == b[l]) ++l;
    c->pfx = (uint64_t *)malloc(c->asize / c->nsize * sizeof(uint64_t));
    // Without memory for the prefixes the cache still works: zvkv_dbcache_find then compares node
    // keys throughout.
    if (c->pfx) {
      memcpy(c->cp, a, l);
      c->cplen = (uint8_t)l;
      c->pfx_ok = true;
      // Needs cplen set and all nodes in place. A cut first key may shorten the shared prefix on
      // the way, and pfx_set then renews the earlier entries too.
      for (size_t i = 0; i < c->num; ++i) pfx_set(c, i);
    }
  }
  c->valid = true;
  return 0;
}

zvrc zvkv_dbcache_cmp(ZVKV_SEARCH_CTX *ctx, const uint8_t *node, const ZVKV_VAL *key, int *out) {
  const ZVKV_VAL *saved = ctx->key;
  // cmp_first reads the search key from the context, so it is swapped in for the call and the
  // former one is restored whatever the result.
  ctx->key = key;
  bool full = node[9] || (ctx->db->dbflg & ZVKV_DB_INT_KEYS);
  // The mask keeps the slot number within 0 to 31. With no KVBLK passed, one is loaded when the
  // prefix cannot decide.
  zvrc rc = cmp_first(ctx, node + kNodeHdr, node[8], full, (uint64_t)zvkv_get_u32(node + 4) * ZVKV_BLOCK_SIZE,
                      nullptr, node[10] & 31, out);
  ctx->key = saved;
  return rc;
}

// Gives the index of the first node whose first key is not greater than key, or num when there is
// none. With first keys "m", "g", "c" and key "h", the middle node "g" moves hi to 1, then "m"
// moves lo to 1, and the result is 1.
zvrc zvkv_dbcache_find(ZVKV_SEARCH_CTX *ctx, const ZVKV_VAL *key, size_t *out) {
  ZVKV_DBCACHE *c = &ctx->db->cache;
  size_t lo = 0, hi = c->num;
  bool by_pfx = c->pfx && c->pfx_ok;
  uint64_t pk = 0;
  if (by_pfx) {
    // Every node's first key begins with cp: a key that does not is beyond them all.
    const uint8_t *k = (const uint8_t *)key->data;
    size_t m = key->size < c->cplen ? key->size : c->cplen;
    int r = m ? memcmp(k, c->cp, m) : 0;
    // A key that ends inside the shared prefix is smaller than the nodes' keys, and in descending
    // order its place is after them.
    if (!r && key->size < c->cplen) r = -1;
    if (r) {
      *out = r > 0 ? 0 : c->num;
      return 0;
    }
    pk = pfx_of(k, key->size, c->cplen);
  }
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int r;
    // Different prefix numbers settle the step without reading the node. Equal ones, as with keys
    // that differ later, need the full comparison.
    if (by_pfx && pk != c->pfx[mid]) {
      r = pk > c->pfx[mid] ? 1 : -1;
    } else {
      zvrc rc = zvkv_dbcache_cmp(ctx, c->nodes + mid * c->nsize, key, &r);
      if (rc) return rc;
    }
    if (r < 0) {
      // A key below this node's first key belongs further on, because the nodes descend. An equal
      // key takes the other branch, so the search ends on the matching node.
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *out = lo;
  return 0;
}

// sblkn is a block number, not a byte address. A block that is not cached is ignored. The shared
// prefix stays as it is, since the remaining nodes still begin with it.
void zvkv_dbcache_remove(ZVKV_DB *db, uint32_t sblkn) {
  ZVKV_DBCACHE *c = &db->cache;
  for (size_t i = 0; i < c->num; ++i) {
    if (zvkv_get_u32(c->nodes + i * c->nsize) != sblkn) continue;
    memmove(c->nodes + i * c->nsize, c->nodes + (i + 1) * c->nsize, (c->num - i - 1) * c->nsize);
    if (c->pfx) memmove(c->pfx + i, c->pfx + i + 1, (c->num - i - 1) * sizeof(uint64_t));
    c->num--;
    return;
  }
}
