// Private to zolva/src/kv: the store and database handles, the block records (SBLK, KVBLK),
// the search context, the cursor, the varint and the helpers every store operation shares.
// Never included from outside the folder.
//
// Data file layout (block size 128, all little-endian, packed):
//   store header at 77 (255 bytes): u32 magic 0x7A766B76 | u64 first database address |
//     u32 format version | 239 zero bytes
//   database block (256 bytes): u32 magic 0x7A766462 | u8 dbflg | u32 id | u32 next block |
//     u32 p0 | u32 n[24] | u32 lcnt[24] | u32 meta_blk | u32 meta_blkn | 39 unused
//   SBLK (256 bytes): u8 flags | u8 lvl | u8 lkl | u8 pnum | u32 p0 | u32 kvblkn | u8 pi[32] |
//     u32 n[lvl + 1] at 44 | format 2: u8 bpos at 140, lk from 141; else lk from 140
//   KVBLK (2^szpow bytes): u8 szpow | u16 idxsz | 32 x (varint off, varint len) | ... pairs
//     packed against the end: varint klen, key, value
//
// Locks, in order: the log's lock hook; the store's rwl (shared by operations, exclusive
// through zvkv_exclusive_lock, which first waits for open cursors to close); a database's
// rwl; the database's cursor spin lock. cursor_mtx is never taken while holding rwl.
// Reads skip all three read locks (store, database, mapping) while no writer is in: they hold
// a reader slot instead, and every holder of a lock that lets it change the mapping, the
// records or a lookup cache (a database's exclusive lock, the store's exclusive lock) first
// counts itself in and waits for the busy slots to empty (zvkv_writers_in).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_map>

#include "zvfsmfile.h"
#include "zvkv.h"

struct zval;

enum : uint32_t {
  ZVKV_MAGIC = 0x7A766B76,
  ZVKV_DB_MAGIC = 0x7A766462,
  ZVKV_BACKUP_MAGIC = 0xBACBAC69,
};

enum : uint64_t {
  ZVKV_FSM_BPOW = 7,
  ZVKV_BLOCK_SIZE = 128,
  ZVKV_CUSTOM_HDR_LEN = 255,
  ZVKV_STORE_HDR_OFF = 77,  // file offset of the store header
  ZVKV_DB_BLOCK_SIZE = 256,
  ZVKV_SBLK_SIZE = 256,
  ZVKV_SBLK_PAGE_SIZE = 4096,
  ZVKV_MAX_OFFSET = 0x7FFFFFFF80ULL,
  ZVKV_MAXKVSZ = 0xfffffff,
};

enum : int {
  ZVKV_SLEVELS = 24,
  ZVKV_KVBLK_SLOTS = 32,
  ZVKV_KVBLK_IDXMAX = 416,
  ZVKV_KVBLK_MINPOW = 9,
  ZVKV_LKMAX_V2 = 115,
  ZVKV_LKMAX_V01 = 116,
  ZVKV_CTX_POOL = 50,
};

// Database block field offsets.
enum : int {
  ZVKV_DOFF_FLG = 4,
  ZVKV_DOFF_ID = 5,
  ZVKV_DOFF_NEXT = 9,
  ZVKV_DOFF_P0 = 13,
  ZVKV_DOFF_N = 17,
  ZVKV_DOFF_LCNT = 113,
  ZVKV_DOFF_METABLK = 209,
  ZVKV_DOFF_METABLKN = 213,
};

// SBLK flags: the first is stored, the others live in memory only.
enum : uint8_t {
  SBLK_FULL_LKEY = 0x01,
  SBLK_DB = 0x08,
  SBLK_DIRTY = 0x10,
  SBLK_CACHE_PUT = 0x20,
  SBLK_CACHE_UPDATE = 0x40,
  SBLK_CACHE_REMOVE = 0x80,
};

enum : uint8_t { KVBLK_DIRTY = 0x01 };

struct ZVKV_DBCACHE {
  uint8_t *nodes;
  size_t num;
  size_t nsize;  // node size in bytes
  size_t asize;  // allocated bytes
  uint8_t lvl;
  bool valid;
  // Plain keys: per node the 8 bytes of its first key after the prefix cp that all first keys
  // share, big-endian, so that a search compares integers in one small array and reads a node
  // only on a tie. pfx_ok false: searches compare whole keys (tests compare both ways).
  uint64_t *pfx;
  uint8_t cp[64];
  uint8_t cplen;
  bool pfx_ok;
};

enum : int { ZVKV_RSLOTS = 64 };

// A reader slot: 1 while a read without locks runs, 2 while a writer also waits for it to end;
// a cache line of its own.
struct ZVKV_RSLOT {
  alignas(64) std::atomic<uint32_t> busy{0};
};

struct ZVKV {
  zvfs_fsm fsm;
  zvfs_exfile *ef = nullptr;           // the block file's mapped file (reads without locks)
  std::atomic<uint32_t> writers{0};    // writers in (zvkv_writers_in); reads lock while above 0
  ZVKV_RSLOT rslots[ZVKV_RSLOTS];
  pthread_rwlock_t rwl;                // the API lock
  std::atomic<zvrc> fatal{0};          // 0 until the store becomes unusable
  ZVKV_DB *first_db = nullptr;
  ZVKV_DB *last_db = nullptr;
  zval *wal = nullptr;
  std::unordered_map<uint32_t, ZVKV_DB *> dbs;
  uint8_t oflags = 0;                  // effective open flags
  int32_t fmt_version = 2;
  uint8_t max_lkl = ZVKV_LKMAX_V2;
  std::atomic<bool> open{false};
  pthread_mutex_t cursor_mtx;
  pthread_cond_t cursor_cond;
  int64_t cursor_num = 0;              // open cursors, under cursor_mtx
  std::mutex rnd_mtx;                  // the store's own level generator
  std::mt19937 rnd;
  char *path = nullptr;
  bool locks_ready = false;
  bool general_search = false;  // tests: searches skip zvkv_search_in_place
  zvkv_fatal_hook fatal_hook = nullptr;
  void *fatal_hook_data = nullptr;
};

struct ZVKV_DB {
  ZVKV *store;
  uint64_t addr;        // byte address of the database block
  uint8_t dbflg;
  uint32_t id;
  ZVKV_DB *prev;
  ZVKV_DB *next;
  uint64_t next_db_addr;  // as last written
  std::atomic<bool> open;
  pthread_rwlock_t rwl;
  // Set while rwl is held exclusive: the holder counts as a writer of the log, and cursors'
  // copies may lag its changes, so in-block steps wait for the lock meanwhile.
  std::atomic<bool> writer_in;
  pthread_spinlock_t cursors_slk;  // guards cursors
  ZVKV_DBCACHE cache;
  uint32_t lcnt[ZVKV_SLEVELS];
  bool lcnt_dirty;
  uint32_t meta_blk;
  uint32_t meta_blkn;
  ZVKV_CURSOR *cursors;  // open cursors of this database, newest first
  int64_t cursors_num;
};

struct KVP {
  uint64_t off;  // distance of the record's first byte from the block's end
  uint32_t len;
  uint8_t ridx;  // the entry's own slot
};

struct KVBLK {
  ZVKV_DB *db;
  uint64_t addr;
  uint64_t maxoff;
  uint16_t idxsz;
  int8_t zidx;  // first free slot, -1 when none
  uint8_t szpow;
  uint8_t flags;
  KVP pidx[ZVKV_KVBLK_SLOTS];
};

struct SBLK {
  ZVKV_DB *db;
  uint64_t addr;  // 0 for the tail sentinel
  uint8_t flags;
  uint8_t lvl;
  uint8_t bpos;  // format 2
  uint32_t p0;
  uint32_t n[ZVKV_SLEVELS];
  KVBLK *kvblk;
  uint32_t kvblkn;
  int8_t pnum;
  uint8_t lkl;
  uint8_t pi[ZVKV_KVBLK_SLOTS];
  uint8_t lk[ZVKV_LKMAX_V01];
};

struct ZVKV_SEARCH_CTX;
typedef ZVKV_PUT_HANDLER zvkv_put_handler;

// The per-operation context (one embedded in every cursor). Only the control fields, up to
// ZVKV_SEARCH_CTX_CONTROL_END, are zeroed per operation; the pools are not.
struct ZVKV_SEARCH_CTX {
  ZVKV_DB *db;
  const ZVKV_VAL *key;  // stored form (ikey for integer keys)
  ZVKV_VAL *val;
  SBLK *lower;
  SBLK *upper;
  SBLK *lower_at[ZVKV_SLEVELS];
  SBLK *upper_at[ZVKV_SLEVELS];
  int8_t new_level;  // -1 when none
  SBLK *new_sblk;
  uint64_t stop_addr;
  uint64_t skip_addr;
  uint8_t op_flags;
  zvkv_put_handler ph;
  void *phop;
  bool rebuild_dbcache;
  bool dblk_loaded;
  uint8_t sblk_npool;       // next SBLK pool slot
  uint8_t kvblk_npool;      // next KVBLK pool slot
  uint64_t sblk_pinned;     // bit i: SBLK pool slot i is still referenced
  uint64_t kvblk_pinned;    // bit i: KVBLK pool slot i is still referenced
  ZVKV_VAL ikey;
  uint8_t ikeybuf[10];
  uint8_t *mm;     // the data file's mapping while this context holds it, else null
  uint64_t msz;    // its length
  bool changed;    // the operation has changed the mapping or the allocation bitmap
  ZVKV_RSLOT *rslot;  // the reader slot while the operation reads without locks
  // ---- end of control fields ----
  SBLK dblk;
  SBLK sblk_pool[ZVKV_CTX_POOL];
  KVBLK kvblk_pool[ZVKV_CTX_POOL];
};
#define ZVKV_SEARCH_CTX_CONTROL_END offsetof(ZVKV_SEARCH_CTX, dblk)

struct ZVKV_CURSOR {
  uint8_t cur_index;
  bool is_closed;
  int8_t pending_step;  // -1, 0, +1
  SBLK *cur_sblk;
  ZVKV_CURSOR *next_cursor;
  int64_t reload_addr;
  ZVKV_SEARCH_CTX ctx;
  ZVKV_VAL key;   // the cursor's own copy of the caller's key
  void *key_buf;  // heap copy behind key.data
  size_t key_cap;
  uint8_t ikeybuf[10];
};

// ---- shared helpers (zvkv.cpp) ----

// 0 when the store is open and usable, else 70014 or the fatal code.
[[nodiscard]] zvrc zvkv_check(ZVKV *store);
// Records rc as the store's fatal error unless one is recorded; returns the recorded one.
zvrc zvkv_set_fatal(ZVKV *store, zvrc rc);
// Reads without locks. reader_in takes this thread's slot when no writer is in (null: lock as
// usual). A writer counts itself in (announce) before it waits for its exclusive lock, and once
// it holds the lock waits until no slot is busy (wait) before it changes anything; writers_in
// does both, writers_out counts it out.
ZVKV_RSLOT *zvkv_reader_in(ZVKV *store);
void zvkv_reader_out(ZVKV_RSLOT *slot);
void zvkv_writers_announce(ZVKV *store);
void zvkv_writers_wait(ZVKV *store);
void zvkv_writers_in(ZVKV *store);
void zvkv_writers_out(ZVKV *store);
// Waits for open cursors to close, then takes the store's rwl exclusively.
[[nodiscard]] zvrc zvkv_exclusive_lock(ZVKV *store);
[[nodiscard]] zvrc zvkv_exclusive_unlock(ZVKV *store);
// Creates database id under the exclusive lock.
[[nodiscard]] zvrc zvkv_db_create(ZVKV *store, uint32_t id, uint8_t dbflg, ZVKV_DB **out);
// The store's own random numbers (SBLK levels); never touches the process-wide generator.
uint32_t zvkv_rand_u32(ZVKV *store);
// Reports bytes written straight into the data file's mapping to the log (0 without one).
// A failure makes the store fatal and is returned.
[[nodiscard]] zvrc zvkv_note_write(ZVKV *store, uint64_t off, const void *data, uint64_t len);
// After a put, delete, cursor set or cursor delete: with ZVKV_PUT_SYNC waits until the change
// is durable (log: a covering savepoint; no log: the data file synced); otherwise wakes the
// log's worker. Call with no store lock held.
[[nodiscard]] zvrc zvkv_after_write(ZVKV *store, uint8_t put_flags);

// Block allocation for store operations: as zvfsmfile allocate/deallocate, but any failure
// other than 74001 (nothing changed) makes the store fatal, since the bitmap in the mapping
// may already have changed. Callers hold the store's read or exclusive lock.
[[nodiscard]] zvrc zvkv_alloc(ZVKV *store, int64_t len, int64_t *oaddr, int64_t *olen, uint8_t flags);
[[nodiscard]] zvrc zvkv_dealloc(ZVKV *store, int64_t addr, int64_t len);

// The resize policy of the data file: doubling below 64 MiB, then +10 MiB.
int64_t zvkv_szpolicy(int64_t wanted, int64_t size, zvfs_exfile *f, void **ctx);

// Varint: 7-bit groups, least significant first; non-final bytes hold group ^ 0xFF.
// put returns the byte count (at most 10); get returns the count read, 0 when the bytes run
// past end or past 10 bytes.
int zvkv_varint_put(uint64_t v, uint8_t *out);
int zvkv_varint_get(const uint8_t *p, const uint8_t *end, uint64_t *out);
int zvkv_varint_len(uint64_t v);
// zvkv_varint_get with the one- and two-byte forms (nearly every KVBLK index entry) inline.
inline int zvkv_varint_short(const uint8_t *p, const uint8_t *end, uint64_t *out) {
  if (p < end && !(p[0] & 0x80)) {
    *out = p[0];
    return 1;
  }
  if (p + 1 < end && !(p[1] & 0x80)) {
    *out = (uint64_t)(uint8_t)(p[0] ^ 0xff) | ((uint64_t)p[1] << 7);
    return 2;
  }
  return zvkv_varint_get(p, end, out);
}

inline uint32_t zvkv_get_u32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t zvkv_get_u64(const uint8_t *p) {
  return (uint64_t)zvkv_get_u32(p) | ((uint64_t)zvkv_get_u32(p + 4) << 32);
}
inline void zvkv_put_u32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
inline void zvkv_put_u64(uint8_t *p, uint64_t v) {
  zvkv_put_u32(p, (uint32_t)v);
  zvkv_put_u32(p + 4, (uint32_t)(v >> 32));
}
