// Private to zolva/src/kv: the record operations shared by the block, search, pair, put and
// cursor files. Every function here runs inside one operation's locks (store shared, the
// database's lock shared for reads, exclusive for changes). Addresses are byte addresses in
// the data file; the mapping is reached only through ctx->mm, which is dropped around every
// allocation (a growing file may move the mapping).
#pragma once

#include "zvkv_int.h"

// No pair slot is free: the caller splits first. Never reaches a caller of the store.
enum : uint32_t { ZVKV_ERROR_KVBLOCK_FULL = 75014 };

enum : uint8_t { ZVKV_ALLOC_FLAGS = ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_SKIP_STATS | ZVFSM_ALLOC_EXTEND_FILE };

// kvblk_rmkv flags
enum : uint8_t { ZVKV_RMKV_SYNC = 0x01, ZVKV_RMKV_NO_RESIZE = 0x02 };

// ---- context and mapping (zvkv_blk.cpp) ----

// Zeroes the control fields only (the pools are left as they are).
void zvkv_ctx_init(ZVKV_SEARCH_CTX *ctx, ZVKV_DB *db);
// Acquires the mapping when the context does not hold it yet.
[[nodiscard]] zvrc zvkv_mm_acquire(ZVKV_SEARCH_CTX *ctx);
[[nodiscard]] zvrc zvkv_mm_release(ZVKV_SEARCH_CTX *ctx);
// Reports len bytes of the mapping at off to the log as a write (or fill). Marks the context
// changed; a log failure makes the store fatal.
[[nodiscard]] zvrc zvkv_note(ZVKV_SEARCH_CTX *ctx, uint64_t off, uint64_t len);
[[nodiscard]] zvrc zvkv_note_fill(ZVKV_SEARCH_CTX *ctx, uint64_t off, uint8_t val, uint64_t len);
// Block-file calls with the mapping dropped first; a failure after the context changed
// anything (or any failure but "no free space") makes the store fatal.
[[nodiscard]] zvrc zvkv_alloc(ZVKV_SEARCH_CTX *ctx, uint64_t len, uint64_t hint, uint64_t *out_addr);
[[nodiscard]] zvrc zvkv_dealloc(ZVKV_SEARCH_CTX *ctx, uint64_t addr, uint64_t len);
[[nodiscard]] zvrc zvkv_realloc_shrink(ZVKV_SEARCH_CTX *ctx, uint64_t addr, uint64_t olen, uint64_t nlen);
// The result of a failed operation: once it changed anything, the store becomes fatal.
zvrc zvkv_ctx_fail(ZVKV_SEARCH_CTX *ctx, zvrc rc);

// ---- records (zvkv_blk.cpp) ----

// A free SBLK / KVBLK pool record (skipping every record still referenced); null with the
// error logged when all 50 are in use.
SBLK *zvkv_sblk_slot(ZVKV_SEARCH_CTX *ctx);
KVBLK *zvkv_kvblk_slot(ZVKV_SEARCH_CTX *ctx);
void zvkv_pin(ZVKV_SEARCH_CTX *ctx, const SBLK *s, bool on);
// The database block as the context's head record (loaded once per context).
[[nodiscard]] zvrc zvkv_dblk_load(ZVKV_SEARCH_CTX *ctx);
// Loads the SBLK at addr: the head for the database block's address, a tail sentinel for 0.
[[nodiscard]] zvrc zvkv_sblk_load(ZVKV_SEARCH_CTX *ctx, uint64_t addr, uint8_t xflags, SBLK **out);
void zvkv_tail_init(ZVKV_SEARCH_CTX *ctx, SBLK *s);
[[nodiscard]] zvrc zvkv_kvblk_load(ZVKV_SEARCH_CTX *ctx, uint64_t addr, KVBLK **out);
// Loads s's KVBLK when the record has none.
[[nodiscard]] zvrc zvkv_sblk_kvblk(ZVKV_SEARCH_CTX *ctx, SBLK *s);
[[nodiscard]] zvrc zvkv_sblk_sync(ZVKV_SEARCH_CTX *ctx, SBLK *s);
[[nodiscard]] zvrc zvkv_kvblk_sync(ZVKV_SEARCH_CTX *ctx, KVBLK *kb);
// Writes back (with write_back) and forgets every record of the context; releases the mapping.
[[nodiscard]] zvrc zvkv_ctx_release(ZVKV_SEARCH_CTX *ctx, bool write_back);
// The pair in slot of kb: pointers into the mapping. 75004 (logged) for a damaged record.
[[nodiscard]] zvrc zvkv_kvblk_pair(ZVKV_SEARCH_CTX *ctx, const KVBLK *kb, int slot, const uint8_t **key,
                                   uint64_t *klen, const uint8_t **val, uint64_t *vlen);
// Order of the search key against stored key bytes: positive when key is the greater.
int zvkv_cmp_keys(uint8_t dbflg, const uint8_t *stored, uint64_t slen, const ZVKV_VAL *key);
// The search key against an SBLK's first key.
[[nodiscard]] zvrc zvkv_sblk_cmp_key(ZVKV_SEARCH_CTX *ctx, SBLK *s, int *out);
// Sets lk, lkl and SBLK_FULL_LKEY from a stored key; requests a cache update.
void zvkv_sblk_set_lk(ZVKV_SEARCH_CTX *ctx, SBLK *s, const uint8_t *stored, uint64_t slen);
// Refreshes every cursor of the database standing in the SBLK s (same address). Spin lock taken.
void zvkv_cursors_refresh(ZVKV_DB *db, const SBLK *s);
// Puts cursor c on a fresh copy of s at index idx. Cursor spin lock held.
void zvkv_cursor_place_lk(ZVKV_CURSOR *c, const SBLK *s, uint8_t idx);
void zvkv_cursor_unplace(ZVKV_CURSOR *c);

// ---- lookup cache (zvkv_blk.cpp) ----

[[nodiscard]] zvrc zvkv_dbcache_fill(ZVKV_SEARCH_CTX *ctx);
// The key against a cache node's first key.
[[nodiscard]] zvrc zvkv_dbcache_cmp(ZVKV_SEARCH_CTX *ctx, const uint8_t *node, const ZVKV_VAL *key, int *out);
// Index of the first node whose first key is not greater than key.
[[nodiscard]] zvrc zvkv_dbcache_find(ZVKV_SEARCH_CTX *ctx, const ZVKV_VAL *key, size_t *out);
void zvkv_dbcache_remove(ZVKV_DB *db, uint32_t sblkn);

// ---- search (zvkv_search.cpp) ----

// Prepares the context's key from the caller's (integer keys become varints in ctx->ikeybuf).
[[nodiscard]] zvrc zvkv_key_prepare(ZVKV_DB *db, const ZVKV_VAL *key, uint8_t *buf, ZVKV_VAL *out);
[[nodiscard]] zvrc zvkv_find_bounds(ZVKV_SEARCH_CTX *ctx);
// Where zvkv_find_bounds and zvkv_sblk_find_index put ctx->key, read in place in the mapping.
struct ZVKV_PLACE {
  uint64_t sblk;  // the lower SBLK's address; 0 for the database block (idx is then 32)
  int8_t pnum;    // its pair count
  uint8_t idx;    // the pair's index when found, else the index the key would take
  bool found;
  const uint8_t *val;  // found: the value in the mapping (valid while the context holds it)
  uint64_t vlen;
};
// The search of zvkv_find_bounds and zvkv_sblk_find_index without copying SBLKs and KVBLKs into
// the context's pools, which is where most of a search's time goes. Only for a context without
// lower bound or new level. False whenever it cannot settle the search for certain (a cut first
// key, any check that fails): the caller then takes the general path, which reports damage.
[[nodiscard]] bool zvkv_search_in_place(ZVKV_SEARCH_CTX *ctx, ZVKV_PLACE *out);
[[nodiscard]] zvrc zvkv_sblk_find_index(ZVKV_SEARCH_CTX *ctx, SBLK *s, bool *found, uint8_t *idx);
// Heap copies of a pair's stored key and/or value (the key with at least 8 bytes).
[[nodiscard]] zvrc zvkv_kvblk_get_kv(ZVKV_SEARCH_CTX *ctx, const KVBLK *kb, int slot, ZVKV_VAL *key, ZVKV_VAL *val);
// Takes the store lock shared and the database lock (exclusive when asked, or when the cache
// must be filled, which then happens). *out_excl tells which was taken.
[[nodiscard]] zvrc zvkv_lock_db(ZVKV_DB *db, bool excl, bool fill_cache, ZVKV_SEARCH_CTX *ctx, bool *out_excl);
void zvkv_unlock_db(ZVKV_DB *db);

// ---- pairs (zvkv_pairs.cpp) ----

[[nodiscard]] zvrc zvkv_kvblk_addkv(ZVKV_SEARCH_CTX *ctx, KVBLK *kb, const ZVKV_VAL *key, const ZVKV_VAL *val,
                                    int *out_slot, bool raw);
// Makes room in kb for a record of rlen bytes (compacting or growing) so that adding it cannot
// fail for want of space. A failure leaves the block as it was.
[[nodiscard]] zvrc zvkv_kvblk_reserve(ZVKV_SEARCH_CTX *ctx, KVBLK *kb, uint64_t rlen, uint64_t freed);
[[nodiscard]] zvrc zvkv_kvblk_compact(ZVKV_SEARCH_CTX *ctx, KVBLK *kb);
[[nodiscard]] zvrc zvkv_kvblk_rmkv(ZVKV_SEARCH_CTX *ctx, KVBLK *kb, int slot, uint8_t flags);
[[nodiscard]] zvrc zvkv_sblk_addkv(ZVKV_SEARCH_CTX *ctx, SBLK *s);
[[nodiscard]] zvrc zvkv_sblk_addkv_at(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos, const ZVKV_VAL *key,
                                      const ZVKV_VAL *val, bool raw);
[[nodiscard]] zvrc zvkv_sblk_rmkv(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos);
[[nodiscard]] zvrc zvkv_sblk_create(ZVKV_SEARCH_CTX *ctx, int level, int kvpow, uint64_t addr, uint8_t bpos,
                                    SBLK **out);
[[nodiscard]] zvrc zvkv_sblk_destroy(ZVKV_SEARCH_CTX *ctx, SBLK *s, int pos);
// Frees an SBLK that was never linked (its page slot or block, its KVBLK).
[[nodiscard]] zvrc zvkv_sblk_free_space(ZVKV_SEARCH_CTX *ctx, SBLK *s);
// Length of the stored form of key (compound varint included when not raw).
uint64_t zvkv_stored_len(const ZVKV_DB *db, const ZVKV_VAL *key, bool raw);

// Forgets the faults logged so far (zvkv_blk.cpp logs each once): a new open logs them anew.
void zvkv_faults_forget();

// ---- put (zvkv_put.cpp) ----

[[nodiscard]] zvrc zvkv_sblk_update_value(ZVKV_SEARCH_CTX *ctx, SBLK *s, uint8_t idx, const ZVKV_VAL *key,
                                          const ZVKV_VAL *val);
