// Key-value store: open (backup unpacking, log recovery, header and database chain checks),
// close, sync, state, the database handles (get, create, destroy), the exclusive lock, the
// reader slots and writer count of reads without locks, the data file's resize policy,
// varints and the error family. Record operations (search, put,
// delete, cursors) live in their own files on top of zvkv_int.h.
//
// Store states: closed -> open (zvkv_open) -> fatal (a log failure; every call returns the
// fatal code) -> released (zvkv_close, from open or fatal).
#include "zvkv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "zolva.h"
#include "zval.h"
#include "zvfs_io.h"
#include "zvkv_int.h"
#include "zvkv_ops.h"

namespace {

// Goes from 0 to 1 in the first zvkv_init call of the process. A later call fails the exchange and
// returns 0, so the explainer is not registered twice.
std::atomic<int> g_explainer_added{0};

// Returns null for a code outside ZVKV_ERROR_LIST. The locale argument is ignored: there is one
// text per code.
const char *explain(locale_t, uint32_t code) {
  switch (code) {
// Each list entry expands to one case label, so two entries with the same code fail to compile.
#define ZVKV_X(c, name, text) \
  case c:                     \
    return text;
    ZVKV_ERROR_LIST(ZVKV_X)
#undef ZVKV_X
    default:
      return nullptr;
  }
}

// Frees the handle's memory and locks and nothing else. It does not unlink the handle from the
// store's list or from store->dbs, so a caller that has linked it must take it out of both first,
// or be tearing down the whole store as release does.
void db_free(ZVKV_DB *db) {
  free(db->cache.nodes);
  free(db->cache.pfx);
  pthread_rwlock_destroy(&db->rwl);
  pthread_spin_destroy(&db->cursors_slk);
  delete db;
}

// Returns an unlinked handle, or null if the memory or either lock can't be had. Callers report
// null as an allocation error and put the handle into the map and the list themselves.
ZVKV_DB *db_new(ZVKV *store) {
  ZVKV_DB *db = new (std::nothrow) ZVKV_DB();
  if (!db) return nullptr;
  db->store = store;
  // Writers first: with the default a steady stream of readers holds a put back without end;
  // this way a writer waits only for the calls already under way. No call takes the lock
  // again while it holds it (a second read lock would wait behind a waiting writer).
  pthread_rwlockattr_t a;
  pthread_rwlockattr_init(&a);
  pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int e = pthread_rwlock_init(&db->rwl, &a);
  pthread_rwlockattr_destroy(&a);
  // db_free can't be used on these two failure paths, because it would destroy locks that were
  // never initialised. Each path undoes just what was set up before it.
  if (e) {
    delete db;
    return nullptr;
  }
  if (pthread_spin_init(&db->cursors_slk, PTHREAD_PROCESS_PRIVATE)) {
    pthread_rwlock_destroy(&db->rwl);
    delete db;
    return nullptr;
  }
  return db;
}

// A failed state call counts as size 0, which makes block_ok refuse whatever address it is given.
uint64_t file_size(ZVKV *store) {
  zvfs_fsm_state st;
  return store->fsm.state(&store->fsm, &st) ? 0 : st.exfile.fsize;
}

// A block address read from the file must be a whole block inside the file and allocated.
bool block_ok(ZVKV *store, uint64_t addr, uint64_t len) {
  uint64_t fs = file_size(store);
  // The test addr > fs comes before fs - addr, so the unsigned subtraction can't wrap. With fs =
  // 8192, an addr of 8192 passes the first comparison but leaves 0 bytes, so a positive len is
  // refused.
  if (addr == 0 || addr % ZVKV_BLOCK_SIZE || addr > fs || len > fs - addr) return false;
  return store->fsm.check_allocation(&store->fsm, (int64_t)addr, (int64_t)len, true) == 0;
}

// Writes bytes of the data file through the block file (the log is told).
zvrc fwrite_at(ZVKV *store, uint64_t off, const void *buf, size_t len) {
  size_t n;
  return store->fsm.write(&store->fsm, (int64_t)off, buf, len, &n);
}

// Follows the on-disk chain from first and appends a handle per database block, so the list in
// memory has the order of the chain in the file. A first of 0 is a store without databases and
// returns 0 at once. On an error the handles linked so far stay in the store; the failed open
// frees them through release.
zvrc load_dbs(ZVKV *store, uint64_t first) {
  std::unordered_set<uint64_t> seen;
  uint8_t *mm;
  int64_t msz;
  for (uint64_t addr = first; addr;) {
    // An address met a second time means the chain loops. It is reported as corruption, where the
    // walk would otherwise not end.
    if (!block_ok(store, addr, ZVKV_DB_BLOCK_SIZE) || !seen.insert(addr).second) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Invalid database block address: %lu", (unsigned long)addr);
      return ZVKV_ERROR_CORRUPTED;
    }
    zvrc rc = store->fsm.acquire_mmap(&store->fsm, 0, &mm, &msz);
    if (rc) return rc;
    // The mapping can be shorter than the file size block_ok went by, so the block's end is
    // checked against it before the copy.
    if ((uint64_t)msz < addr + ZVKV_DB_BLOCK_SIZE) {
      zvrc_keep_first(&rc, store->fsm.release_mmap(&store->fsm), "release");
      return ZVKV_ERROR_CORRUPTED;
    }
    // The block is copied out so that the mapping can be given back before the fields are parsed;
    // no later error path has to release it.
    uint8_t b[ZVKV_DB_BLOCK_SIZE];
    memcpy(b, mm + addr, sizeof(b));
    rc = store->fsm.release_mmap(&store->fsm);
    if (rc) return rc;
    if (zvkv_get_u32(b) != ZVKV_DB_MAGIC) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Invalid database block magic at %lu", (unsigned long)addr);
      return ZVKV_ERROR_CORRUPTED;
    }
    ZVKV_DB *db = db_new(store);
    if (!db) return zvrc_alloc_error();
    db->addr = addr;
    db->dbflg = b[ZVKV_DOFF_FLG];
    db->id = zvkv_get_u32(b + ZVKV_DOFF_ID);
    // The link is stored as a 32-bit block number. It is widened before the multiplication, as the
    // byte address can exceed 32 bits. A stored 0 gives address 0, which ends the walk.
    db->next_db_addr = (uint64_t)zvkv_get_u32(b + ZVKV_DOFF_NEXT) * ZVKV_BLOCK_SIZE;
    for (int i = 0; i < ZVKV_SLEVELS; ++i) db->lcnt[i] = zvkv_get_u32(b + ZVKV_DOFF_LCNT + 4 * i);
    // Format 0 blocks have no metadata fields, so these bytes are not read as such.
    if (store->fmt_version > 0) {
      db->meta_blk = zvkv_get_u32(b + ZVKV_DOFF_METABLK);
      db->meta_blkn = zvkv_get_u32(b + ZVKV_DOFF_METABLKN);
    }
    if (store->dbs.count(db->id)) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Duplicate database id %u", db->id);
      db_free(db);
      return ZVKV_ERROR_CORRUPTED;
    }
    // Inserting into the map can throw when memory runs out; here that becomes an error code. The
    // handle is not yet in the list, so it has to be freed here.
    try {
      store->dbs[db->id] = db;
    } catch (...) {
      db_free(db);
      return zvrc_alloc_error();
    }
    // The list is touched after the map insert has succeeded, so a handle is in both or in
    // neither.
    db->open = true;
    db->prev = store->last_db;
    if (store->last_db) {
      store->last_db->next = db;
    } else {
      store->first_db = db;
    }
    store->last_db = db;
    addr = db->next_db_addr;
  }
  return 0;
}

// Frees everything the store holds; rc is the result so far. The log is shut down first and
// destroyed last, after the block file's closing checkpoint.
zvrc release(ZVKV *store, zvrc rc) {
  if (store->wal) zval_shutdown(store);
  bool xlocked = false;
  // Taking the exclusive lock waits until no cursor is open and no read without locks is under
  // way, so the handles freed below are no longer in use by them. If the lock fails, teardown goes
  // on and xlocked stays false, so that no unlock is tried.
  if (store->locks_ready) {
    zvrc lrc = zvkv_exclusive_lock(store);
    zvrc_keep_first(&rc, lrc, "exclusive lock at close");
    xlocked = !lrc;
  }
  // next is read before db_free, which deletes the node that holds it.
  for (ZVKV_DB *db = store->first_db, *next; db; db = next) {
    next = db->next;
    db_free(db);
  }
  store->first_db = store->last_db = nullptr;
  store->dbs.clear();
  // The pointer is tested because a failed open can get here before the block file was opened.
  if (store->fsm.close) zvrc_keep_first(&rc, store->fsm.close(&store->fsm), "closing the data file");
  // A fatal code replaces whatever result was collected so far, including one that arose during
  // this close. It is read after the block file is closed for that reason.
  if (zvrc f = store->fatal.load()) rc = f;
  if (store->wal) {
    zval_destroy(store->wal);
    store->wal = nullptr;
  }
  // The unlock has to come before the lock is destroyed below.
  if (xlocked) zvrc_keep_first(&rc, zvkv_exclusive_unlock(store), "exclusive unlock at close");
  if (store->locks_ready) {
    pthread_rwlock_destroy(&store->rwl);
    pthread_cond_destroy(&store->cursor_cond);
    pthread_mutex_destroy(&store->cursor_mtx);
  }
  free(store->path);
  delete store;
  return rc;
}

}  // namespace

zvrc zvkv_init() {
  int expected = 0;
  if (!g_explainer_added.compare_exchange_strong(expected, 1)) return 0;
  return zvlog_add_explainer(explain);
}

const char *zvkv_explain(locale_t locale, uint32_t code) {
  return explain(locale, code);
}

// Counts seven bits per byte: 0 to 127 take 1 byte, 300 takes 2 (300 >> 7 = 2, which is below
// 0x80), and the largest 64-bit value takes 10.
int zvkv_varint_len(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes low groups first. A byte that is followed by another has its top bit set and its seven
// value bits inverted; the last byte is stored plain. For 300 the low group is 0x2c, stored as
// 0x2c ^ 0xff = 0xd3, then 0x02 ends the number. out needs room for zvkv_varint_len(v) bytes, at
// most 10.
int zvkv_varint_put(uint64_t v, uint8_t *out) {
  int n = 0;
  while (v >= 0x80) {
    out[n++] = (uint8_t)((v & 0x7f) ^ 0xff);
    v >>= 7;
  }
  out[n++] = (uint8_t)v;
  return n;
}

// Returns the number of bytes read, or 0 when the input ends before a byte with a clear top bit,
// when ten bytes pass without one, or when the value is too large; *out is written on success
// alone. For d3 02 the first byte gives 0xd3 ^ 0xff = 0x2c, the second adds 2 << 7 = 256, and 44 +
// 256 is 300 again.
int zvkv_varint_get(const uint8_t *p, const uint8_t *end, uint64_t *out) {
  uint64_t v = 0;
  for (int i = 0; i < 10 && p + i < end; ++i) {
    uint8_t c = p[i];
    if (c & 0x80) {
      v |= (uint64_t)(uint8_t)(c ^ 0xff) << (7 * i);
    } else {
      // The tenth byte is shifted by 63, so just its lowest bit fits.
      if (i == 9 && c > 1) return 0;  // beyond 64 bits
      v |= (uint64_t)c << (7 * i);
      *out = v;
      return i + 1;
    }
  }
  return 0;
}

// Picks the new file size for a wanted size. Up to 64 MiB the current size is doubled until it is
// enough: 1 MiB with 3 MiB wanted becomes 4 MiB, and a smaller wanted size leaves it as it is. An
// empty file starts from one page. Above that the result is wanted plus 10 MiB, so 101 MiB wanted
// gives 111 MiB. This keeps small files from being resized often and large ones from doubling.
int64_t zvkv_szpolicy(int64_t wanted, int64_t size, zvfs_exfile *, void **) {
  if (wanted == -1) return 0;
  int64_t ps = (int64_t)zvfs_page_size(), n;
  if (size <= 0x3ffffff) {
    n = size > 0 ? size : ps;
    while (n < wanted) n *= 2;
  } else {
    n = wanted + 0xa00000;
  }
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  return (n + ps - 1) / ps * ps;
}

// The gate at the start of the public calls. open is set as the last step of zvkv_open and cleared
// by zvkv_close; in between the result is the fatal code, or 0 while there is none.
zvrc zvkv_check(ZVKV *store) {
  if (!store || !store->open) return ZV_ERROR_INVALID_STATE;
  return store->fatal.load();
}

zvrc zvkv_fault(ZVKV *store) { return zvkv_check(store); }

// The first error wins: it is stored once, and later callers get that first code back instead of
// their own. An rc of 0 changes nothing and just reads the state. Callers can therefore return the
// result directly.
zvrc zvkv_set_fatal(ZVKV *store, zvrc rc) {
  zvrc expected = 0;
  if (!rc) return store->fatal.load();
  // The exchange lets one thread through, so the hook runs at most once per store. It runs on the
  // failing thread with whatever locks that thread holds: zvkv_db_destroy gets here under the
  // exclusive lock. A hook therefore can't count on being able to take the store's locks.
  if (store->fatal.compare_exchange_strong(expected, rc)) {
    ZVL_ERROR(rc, "The store is now in its fatal state; reopen it to recover the last savepoint");
    if (store->fatal_hook) store->fatal_hook(rc, store->fatal_hook_data);
    return rc;
  }
  // After the failed exchange, expected holds the code stored first. A repeat of the same code is
  // not logged again.
  if (expected != rc) ZVL_ERROR(rc, "Error after the store's fatal error");
  return expected;
}

// The generator changes its state on each draw, so threads have to take turns.
uint32_t zvkv_rand_u32(ZVKV *store) {
  std::lock_guard<std::mutex> g(store->rnd_mtx);
  return (uint32_t)store->rnd();
}

// A change that the log failed to record could not be replayed, so the failure ends the use of the
// store instead of being returned as an ordinary error. Without a log there is nothing to do.
zvrc zvkv_note_write(ZVKV *store, uint64_t off, const void *data, uint64_t len) {
  if (!store->wal) return 0;
  zvrc rc = zval_note_write(store->wal, off, data, len);
  return rc ? zvkv_set_fatal(store, rc) : 0;
}

// Finishes a write operation according to its flags. This function can take the store lock for
// reading itself, so the caller must not hold it for writing.
zvrc zvkv_after_write(ZVKV *store, uint8_t put_flags) {
  if (!(put_flags & ZVKV_PUT_SYNC)) {
    // The log's buffer would die with the process: the kernel gets the bytes now.
    zvrc rc = zval_write_through(store);
    return rc ? rc : zval_request_checkpoint(store, false);
  }
  // A synced put is committed through the log when there is one; otherwise the data file itself is
  // synced, under the shared store lock.
  if (store->wal) return zval_commit(store);
  int e = pthread_rwlock_rdlock(&store->rwl);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  zvrc rc = store->fsm.sync(&store->fsm, ZVFS_SYNC_DATA);
  pthread_rwlock_unlock(&store->rwl);
  return rc;
}

zvrc zvkv_alloc(ZVKV *store, int64_t len, int64_t *oaddr, int64_t *olen, uint8_t flags) {
  zvrc rc = store->fsm.allocate(&store->fsm, len, oaddr, olen, flags);
  // These two codes go back to the caller and leave the store usable. Another failure may have
  // left the allocation state half changed, so it is fatal.
  if (!rc || rc == ZVFS_ERROR_NO_FREE_SPACE || rc == ZV_ERROR_INVALID_ARGS) return rc;
  return zvkv_set_fatal(store, rc);
}

zvrc zvkv_dealloc(ZVKV *store, int64_t addr, int64_t len) {
  zvrc rc = store->fsm.deallocate(&store->fsm, addr, len);
  return rc ? zvkv_set_fatal(store, rc) : 0;
}

namespace {

// Slots are handed to threads in turn; two threads on one slot only make each other lock.
std::atomic<uint32_t> g_rslot_next{0};
// Chosen at the thread's first read without locks and kept for its life; -1 means not chosen yet.
// The same index is used in whichever store the thread reads.
thread_local int t_rslot = -1;

}  // namespace

// Tries to start a read without locks. Null means the caller has to read under the locks instead;
// a slot returned must be given back with zvkv_reader_out, or the next writer waits for it without
// end.
ZVKV_RSLOT *zvkv_reader_in(ZVKV *store) {
  // A cheap early exit. It can be relaxed because the load that decides comes after the slot is
  // taken.
  if (store->writers.load(std::memory_order_relaxed)) return nullptr;
  if (t_rslot < 0) t_rslot = (int)(g_rslot_next.fetch_add(1) % ZVKV_RSLOTS);
  ZVKV_RSLOT *s = &store->rslots[t_rslot];
  uint32_t idle = 0;
  // The slot is also found busy when the same thread is already inside such a read, so a nested
  // read gets null and takes the locks.
  if (!s->busy.compare_exchange_strong(idle, 1)) return nullptr;
  // Slot first, then the count (both sequentially consistent, as the writer's count and then
  // slots): either this read sees the writer and locks, or the writer waits for this slot.
  if (store->writers.load()) {
    zvkv_reader_out(s);  // a writer may be waiting for it already
    return nullptr;
  }
  return s;
}

void zvkv_reader_out(ZVKV_RSLOT *slot) {
  // A previous value of 2 means that a writer sleeps on this slot; after a 1 the wake-up is saved.
  // The release order makes what the reader did in the slot come before the 0 that a writer sees.
  if (slot->busy.exchange(0, std::memory_order_release) == 2) slot->busy.notify_all();
}

// Announce and wait are also separate calls, because zvkv_exclusive_lock takes the store lock
// between the two.
void zvkv_writers_in(ZVKV *store) {
  zvkv_writers_announce(store);
  zvkv_writers_wait(store);
}

// A count and not a flag, since writers on different databases can overlap; reads without locks
// resume when the last one has left. While it is above 0, zvkv_reader_in returns null.
void zvkv_writers_announce(ZVKV *store) {
  store->writers.fetch_add(1);
}

void zvkv_writers_wait(ZVKV *store) {
  // Only slots handed out so far can be busy: a thread that takes its slot after this load
  // sees the count.
  uint32_t n = g_rslot_next.load();
  // The counter counts threads, not slots, and goes on past the array's size. From ZVKV_RSLOTS on,
  // each slot has been handed out and all are checked.
  if (n > ZVKV_RSLOTS) n = ZVKV_RSLOTS;
  for (uint32_t i = 0; i < n; ++i) {
    // A read is short: spin a little. But its thread may be preempted: then mark the slot
    // waited for (2) and sleep until the reader leaves it, which wakes whoever marked it.
    std::atomic<uint32_t> &busy = store->rslots[i].busy;
    for (int spin = 0;; ++spin) {
      uint32_t v = busy.load();
      if (!v) break;
      if (spin < 200) continue;
      // If the slot changed since the load, the exchange fails and the loop looks again. A value
      // of 2 was set by another writer, and this one just sleeps along; the reader's notify_all
      // wakes both.
      if (v == 1 && !busy.compare_exchange_strong(v, 2)) continue;
      // Returns at once if the slot no longer holds 2, so a reader that left just before is not
      // missed. The loop then reads the slot again and does not rely on the wake-up.
      busy.wait(2);
    }
  }
}

void zvkv_writers_out(ZVKV *store) {
  store->writers.fetch_sub(1);
}

// Shuts out cursors, then calls that hold the store lock, then reads without locks, in that order.
// A thread that itself has a cursor open would wait here for itself. Must be paired with
// zvkv_exclusive_unlock when it returns 0.
zvrc zvkv_exclusive_lock(ZVKV *store) {
  int e = pthread_mutex_lock(&store->cursor_mtx);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  while (store->cursor_num > 0) {
    e = pthread_cond_wait(&store->cursor_cond, &store->cursor_mtx);
    if (e) break;
  }
  if (!e) {
    // Announced before the store lock is requested, so that no new read without locks gets through
    // meanwhile. cursor_mtx is still held, which keeps the cursor count at 0 until the lock is
    // taken. If the lock fails, the count is taken back, or reads without locks would stay off.
    zvkv_writers_announce(store);
    e = pthread_rwlock_wrlock(&store->rwl);
    if (e) zvkv_writers_out(store);
  }
  pthread_cond_broadcast(&store->cursor_cond);
  pthread_mutex_unlock(&store->cursor_mtx);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  // The slots are drained after cursor_mtx has been released, so waiting for a slow reader does
  // not hold up threads that need that mutex.
  zvkv_writers_wait(store);
  return 0;
}

zvrc zvkv_exclusive_unlock(ZVKV *store) {
  // The count drops before the store lock is released, so a read without locks can start while the
  // lock is still held. All changes must be complete before this function is called.
  zvkv_writers_out(store);
  int e = pthread_rwlock_unlock(&store->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

// Opens in a fixed order: checks on a leftover log, backup unpacking, locks, log handle, block
// file, header, database chain, log worker. Once the locks exist, a failure in a later step skips
// the rest and ends in the one cleanup block below.
zvrc zvkv_open(const ZVKV_OPTS *opts, ZVKV **out) {
  if (!opts || !out || !opts->path) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  zvrc rc = zv_init();
  zvrc_keep_first(&rc, zvfs_init(), "zvfs_init");
  zvrc_keep_first(&rc, zvkv_init(), "zvkv_init");
  if (rc) return rc;
  if (opts->format_version > 2) {
    ZVL_ERROR(ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT, "Unsupported store format version %d", opts->format_version);
    return ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT;
  }
  // Leaves 8 characters for what is added to the path, such as "-wal" and its terminating zero.
  if (strnlen(opts->path, ZVFS_MAX_PATH) > ZVFS_MAX_PATH - 8) return zvrc_with_errno(ZV_ERROR_ERRNO, ENAMETOOLONG);
  zvkv_faults_forget();
  uint8_t oflags = opts->open_flags;
  // Truncating needs to write, so it overrides read-only.
  if (oflags & ZVKV_OPEN_TRUNCATE) oflags &= (uint8_t)~ZVKV_OPEN_READONLY;
  std::string wal_path = std::string(opts->path) + "-wal";
  // A read-only open does not use the log even if the options enable it. It is then refused below
  // when a non-empty log lies beside the store.
  bool use_wal = opts->wal.enabled && !(oflags & ZVKV_OPEN_READONLY);
  if (!use_wal) {
    struct stat st;
    if (stat(wal_path.c_str(), &st) == 0) {
      if (oflags & ZVKV_OPEN_TRUNCATE) {
        if (unlink(wal_path.c_str()) < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
      } else if (st.st_size > 0) {
        // Its changes since the last checkpoint would be invisible, then lost.
        ZVL_ERROR(ZVKV_ERROR_WAL_MODE_REQUIRED, "A non-empty log %s lies beside the store; open it with the log",
                  wal_path.c_str());
        return ZVKV_ERROR_WAL_MODE_REQUIRED;
      }
    }
  }
  if (!(oflags & (ZVKV_OPEN_TRUNCATE | ZVKV_OPEN_READONLY))) {
    // A store writes its header at creation: an empty file was cut or lost its copy. Beside
    // records in the log it is refused by the recovery.
    struct stat st, wst;
    if (stat(opts->path, &st) == 0 && st.st_size == 0 && (stat(wal_path.c_str(), &wst) != 0 || wst.st_size == 0))
      ZVL_WARN(0, "The data file %s is empty: a new store is started in it", opts->path);
  }
  bool unpacked = false;
  // Done before the data file is opened. A truncating open skips it, as the contents would be
  // thrown away anyway.
  if (use_wal && !(oflags & ZVKV_OPEN_TRUNCATE)) {
    rc = zval_unpack_backup(opts->path, wal_path.c_str(), opts->lock_nowait, &unpacked);
    if (rc) return rc;
  }

  ZVKV *store = new (std::nothrow) ZVKV();
  if (!store) return zvrc_alloc_error();
  store->path = strdup(opts->path);
  if (!store->path) {
    delete store;
    return zvrc_alloc_error();
  }
  store->oflags = oflags;
  // A requested version below 1 means the newest, 2. This matters for a new file; for an existing
  // one the version in its header replaces it below, and there 0 is accepted too.
  store->fmt_version = opts->format_version < 1 ? 2 : opts->format_version;
  store->max_lkl = store->fmt_version == 2 ? ZVKV_LKMAX_V2 : ZVKV_LKMAX_V01;
  // A given seed makes the sequence of random numbers repeatable; with 0 each open gets its own.
  if (opts->seed) {
    store->rnd.seed(opts->seed);
  } else {
    std::random_device rd;
    store->rnd.seed(rd());
  }
  // Each failed step destroys the locks made before it. locks_ready is set once all three exist,
  // and release uses and destroys them on the strength of it.
  int e = pthread_rwlock_init(&store->rwl, nullptr);
  if (!e) {
    e = pthread_mutex_init(&store->cursor_mtx, nullptr);
    if (e) pthread_rwlock_destroy(&store->rwl);
  }
  if (!e) {
    e = pthread_cond_init(&store->cursor_cond, nullptr);
    if (e) {
      pthread_mutex_destroy(&store->cursor_mtx);
      pthread_rwlock_destroy(&store->rwl);
    }
  }
  if (e) {
    free(store->path);
    delete store;
    return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  }
  store->locks_ready = true;

  zvfs_fsm_opts fo{};
  fo.exfile_opts.file_opts.path = store->path;
  fo.exfile_opts.file_opts.permissions = 0600;
  // Read-only opens take a shared file lock, so several can exist side by side; an open for
  // writing takes an exclusive one.
  if (oflags & ZVKV_OPEN_READONLY) {
    fo.exfile_opts.file_opts.open_mode = ZVFS_OPEN_READ;
    fo.exfile_opts.file_opts.lock_flags = ZVFS_LOCK_SHARED;
    fo.open_flags = ZVFSM_OPEN_NO_LOCKING;
  } else {
    fo.exfile_opts.file_opts.open_mode = ZVFS_OPEN_READ | ZVFS_OPEN_WRITE | ZVFS_OPEN_CREATE;
    if (oflags & ZVKV_OPEN_TRUNCATE) fo.exfile_opts.file_opts.open_mode |= ZVFS_OPEN_TRUNC;
    fo.exfile_opts.file_opts.lock_flags = ZVFS_LOCK_EXCLUSIVE;
  }
  if (opts->lock_nowait) fo.exfile_opts.file_opts.lock_flags |= ZVFS_LOCK_NOWAIT;
  if (oflags & ZVKV_OPEN_KEEP_SIZE) fo.open_flags |= ZVFSM_OPEN_KEEP_SIZE;
  fo.exfile_opts.locked = 1;
  fo.exfile_opts.resize_policy = zvkv_szpolicy;
  fo.exfile_opts.max_offset = ZVKV_MAX_OFFSET;
  fo.custom_hdr_len = ZVKV_CUSTOM_HDR_LEN;
  fo.block_pow = ZVKV_FSM_BPOW;
  fo.map_whole_file = 1;

  // The log comes first: it is handed the block file's options before they are used to open the
  // file.
  rc = zval_create(store, opts, &fo, unpacked);
  if (!rc) rc = zvfsmfile_open(&store->fsm, &fo);
  if (!rc) rc = store->fsm.extfile(&store->fsm, &store->ef);
  zvfs_fsm_state st{};
  if (!rc) rc = store->fsm.state(&store->fsm, &st);
  if (!rc && store->wal) zval_set_data_fd(store->wal, st.exfile.file.fd);
  if (!rc && st.exfile.file.status == ZVFS_STATUS_NEW) {
    // The header holds the magic at 0, the byte address of the first database block at 4 (eight
    // bytes, zero for a new store) and the format version at 12.
    uint8_t h[ZVKV_CUSTOM_HDR_LEN] = {};
    zvkv_put_u32(h, ZVKV_MAGIC);
    zvkv_put_u32(h + 12, (uint32_t)store->fmt_version);
    rc = store->fsm.writehdr(&store->fsm, 0, h, sizeof(h));
    if (!rc && store->wal) {
      // The new store is durable once its first savepoint is on disk.
      rc = zvkv_exclusive_lock(store);
      if (!rc) {
        rc = zval_store_savepoint(store, true);
        zvrc_keep_first(&rc, zvkv_exclusive_unlock(store), "exclusive unlock");
      }
    } else if (!rc) {
      rc = store->fsm.sync(&store->fsm, 0);
    }
  } else if (!rc) {
    uint8_t h[ZVKV_CUSTOM_HDR_LEN];
    rc = store->fsm.readhdr(&store->fsm, 0, h, sizeof(h));
    if (!rc) {
      uint64_t first = zvkv_get_u64(h + 4);
      uint32_t ver = zvkv_get_u32(h + 12);
      // File offsets are signed in the block file's calls, so an address with its top bit set
      // would turn negative.
      if (zvkv_get_u32(h) != ZVKV_MAGIC || (int64_t)first < 0) {
        ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Invalid store header in %s", store->path);
        rc = ZVKV_ERROR_CORRUPTED;
      } else if (ver > 2) {
        ZVL_ERROR(ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT, "Unsupported store format version %u", ver);
        rc = ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT;
      } else {
        store->fmt_version = (int32_t)ver;
        store->max_lkl = ver == 2 ? ZVKV_LKMAX_V2 : ZVKV_LKMAX_V01;
        rc = load_dbs(store, first);
      }
    }
  }
  // Told only about an open store: a failed open is its caller's to handle.
  store->fatal_hook_data = opts->fatal_hook_data;
  store->fatal_hook = opts->fatal_hook;
  // Started after the header and the chain have been accepted, as the last step that can fail.
  if (!rc && store->wal) rc = zval_start_worker(store->wal);
  if (rc) {
    // Cleared before the cleanup, so that errors during it do not reach the hook.
    store->fatal_hook = nullptr;
    // Nothing of a failed open reaches the files: the log refuses further records.
    zvrc expected = 0;
    // Set directly and not through zvkv_set_fatal, whose message is meant for a store that was in
    // use. A fatal code already there is kept.
    store->fatal.compare_exchange_strong(expected, rc);
    zvrc rc2 = release(store, rc);
    if (rc2 != rc) ZVL_ERROR(rc2, "closing after a failed open");
    // The caller gets the error that stopped the open; a different one from the cleanup is just
    // logged.
    return rc;
  }
  store->open = true;
  *out = store;
  return 0;
}

// Also closes a store in its fatal state, and then returns the fatal code. Past the first check
// the handle is gone whatever the result, so a failed close can't be tried again. Waits for open
// cursors to be closed.
zvrc zvkv_close(ZVKV **pstore) {
  if (!pstore || !*pstore || !(*pstore)->open) return ZV_ERROR_INVALID_STATE;
  ZVKV *store = *pstore;
  store->open = false;
  *pstore = nullptr;
  return release(store, 0);
}

uint8_t zvkv_open_flags(ZVKV *store) {
  return store ? store->oflags : 0;
}

zvrc zvkv_state(ZVKV *store, zvfs_fsm_state *out) {
  // Cleared first, so the caller finds zeros when the check or the lock fails.
  memset(out, 0, sizeof(*out));
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  int e = pthread_rwlock_rdlock(&store->rwl);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  rc = store->fsm.state(&store->fsm, out);
  pthread_rwlock_unlock(&store->rwl);
  return rc;
}

// With a log this takes a savepoint under the exclusive lock, which waits for open cursors, and
// flags is not used. Without one the data file is synced under the store's write lock alone.
zvrc zvkv_sync(ZVKV *store, uint8_t flags) {
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  if (store->wal) {
    rc = zvkv_exclusive_lock(store);
    if (rc) return rc;
    rc = zval_store_savepoint(store, true);
    zvrc_keep_first(&rc, zvkv_exclusive_unlock(store), "exclusive unlock");
    return rc;
  }
  int e = pthread_rwlock_wrlock(&store->rwl);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  rc = store->fsm.sync(&store->fsm, flags | ZVFS_SYNC_DATA);
  pthread_rwlock_unlock(&store->rwl);
  return rc;
}

zvrc zvkv_online_backup(ZVKV *store, uint64_t *out_ts, const char *target) {
  if (out_ts) *out_ts = 0;
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  return zval_online_backup(store, out_ts, target);
}

// The caller holds the exclusive lock and has made sure that id is not in use: a handle already in
// the map under it would be replaced. The new database goes to the end of the chain. Its own block
// is written before the previous block's link to it, and a failure after the allocation makes the
// store fatal.
zvrc zvkv_db_create(ZVKV *store, uint32_t id, uint8_t dbflg, ZVKV_DB **out) {
  *out = nullptr;
  ZVKV_DB *db = db_new(store);
  if (!db) return zvrc_alloc_error();
  int64_t addr = 0, len = 0;
  zvrc rc = zvkv_alloc(store, ZVKV_DB_BLOCK_SIZE, &addr, &len,
                       ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_SKIP_STATS | ZVFSM_ALLOC_EXTEND_FILE);
  // Nothing has been linked or written yet, so running out of space here does not by itself end
  // the use of the store.
  if (rc) {
    db_free(db);
    return rc;
  }
  db->addr = (uint64_t)addr;
  db->dbflg = dbflg;
  db->id = id;
  ZVKV_DB *prev = store->last_db;
  db->prev = prev;
  try {
    store->dbs[id] = db;
  } catch (...) {
    rc = zvrc_alloc_error();
  }
  if (!rc) {
    if (prev) {
      prev->next = db;
    } else {
      store->first_db = db;
    }
    store->last_db = db;
  }
  bool linked = !rc;
  // The first database is reached through the store header, which holds a full byte address in
  // eight bytes. The links between database blocks are 32-bit block numbers.
  if (!rc && !prev) {
    uint8_t a[8];
    zvkv_put_u64(a, db->addr);
    rc = store->fsm.writehdr(&store->fsm, 4, a, 8);
  }
  uint8_t b[ZVKV_DB_BLOCK_SIZE] = {};
  zvkv_put_u32(b, ZVKV_DB_MAGIC);
  b[ZVKV_DOFF_FLG] = dbflg;
  zvkv_put_u32(b + ZVKV_DOFF_ID, id);
  // The first 13 bytes are the magic, the flags byte, the id and the next link (4 + 1 + 4 + 4).
  // The link stays 0, as this block is now the last.
  if (!rc) rc = fwrite_at(store, db->addr, b, 13);
  if (!rc) {
    // The rest of the fields are written as zeros, which clears what an earlier use of the space
    // left. Format 0 ends before the two metadata fields.
    size_t end = store->fmt_version > 0 ? ZVKV_DOFF_METABLKN + 4 : ZVKV_DOFF_METABLK;
    rc = fwrite_at(store, db->addr + 13, b + 13, end - 13);
  }
  if (!rc && prev) {
    // The previous block's first 13 bytes are rebuilt from its handle; the link is the part that
    // changes.
    uint8_t pb[13];
    zvkv_put_u32(pb, ZVKV_DB_MAGIC);
    pb[ZVKV_DOFF_FLG] = prev->dbflg;
    zvkv_put_u32(pb + ZVKV_DOFF_ID, prev->id);
    zvkv_put_u32(pb + ZVKV_DOFF_NEXT, (uint32_t)(db->addr / ZVKV_BLOCK_SIZE));
    rc = fwrite_at(store, prev->addr, pb, 13);
    if (!rc && store->fmt_version > 0) {
      uint8_t mb[8];
      zvkv_put_u32(mb, prev->meta_blk);
      zvkv_put_u32(mb + 4, prev->meta_blkn);
      rc = fwrite_at(store, prev->addr + ZVKV_DOFF_METABLK, mb, 8);
    }
    if (!rc) prev->next_db_addr = db->addr;
  }
  if (rc) {
    // The new handle was the tail, so undoing the link means cutting it off after prev, or
    // emptying the list if there was no prev.
    if (linked) {
      store->dbs.erase(id);
      if (prev) {
        prev->next = nullptr;
      } else {
        store->first_db = nullptr;
      }
      store->last_db = prev;
    }
    db_free(db);
    // The mapping has been changed: the store goes back to its last savepoint on reopen.
    return zvkv_set_fatal(store, rc);
  }
  db->open = true;
  *out = db;
  return 0;
}

// Returns the database with this id and creates it if there is none. Existing databases are found
// under the shared lock; creating needs the exclusive lock and a writable store. Different flags
// are an error and do not change the database.
zvrc zvkv_db_get(ZVKV *store, uint32_t id, uint8_t dbflg, ZVKV_DB **out) {
  *out = nullptr;
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  int e = pthread_rwlock_rdlock(&store->rwl);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  auto it = store->dbs.find(id);
  ZVKV_DB *db = it == store->dbs.end() ? nullptr : it->second;
  pthread_rwlock_unlock(&store->rwl);
  if (db) {
    if (db->dbflg != dbflg) return ZVKV_ERROR_INCOMPATIBLE_DB_MODE;
    *out = db;
    return 0;
  }
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  rc = zvkv_exclusive_lock(store);
  if (rc) return rc;
  // Another thread may have created the database between the two locks, so the lookup is repeated.
  it = store->dbs.find(id);
  if (it != store->dbs.end()) {
    db = it->second;
    if (db->dbflg != dbflg) {
      rc = ZVKV_ERROR_INCOMPATIBLE_DB_MODE;
    } else {
      *out = db;
    }
  } else {
    rc = zvkv_db_create(store, id, dbflg, out);
  }
  // The savepoint is taken before the handle is given out, so the caller does not get a database
  // that is not yet covered by one.
  if (!rc) rc = zval_store_savepoint(store, true);
  zvrc_keep_first(&rc, zvkv_exclusive_unlock(store), "exclusive unlock");
  if (rc) *out = nullptr;
  return rc;
}

// Takes the highest id in use plus 1 and does not fill gaps: 1, 2 and 7 give 8, and an empty store
// gives 1. After 7 is destroyed the next is 3, so an id can come back.
zvrc zvkv_new_db(ZVKV *store, uint8_t dbflg, uint32_t *out_id, ZVKV_DB **out) {
  *out = nullptr;
  if (out_id) *out_id = 0;
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  rc = zvkv_exclusive_lock(store);
  if (rc) return rc;
  uint32_t id = 0;
  for (auto &kv : store->dbs) id = kv.first > id ? kv.first : id;
  // Adding 1 would wrap to 0.
  if (id == UINT32_MAX) {
    rc = ZV_ERROR_OVERFLOW;
  } else {
    rc = zvkv_db_create(store, id + 1, dbflg, out);
  }
  if (!rc && out_id) *out_id = id + 1;
  if (!rc) rc = zval_store_savepoint(store, true);
  zvrc_keep_first(&rc, zvkv_exclusive_unlock(store), "exclusive unlock");
  if (rc) *out = nullptr;
  return rc;
}

// Takes the database out of the map and the chain first, then frees its blocks, then takes a
// savepoint. The caller's handle is set to null even when the call is refused. From the unlinking
// on, an error makes the store fatal.
zvrc zvkv_db_destroy(ZVKV_DB **pdb) {
  if (!pdb || !*pdb) return ZV_ERROR_INVALID_ARGS;
  ZVKV_DB *db = *pdb;
  ZVKV *store = db->store;
  *pdb = nullptr;
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  if (store->oflags & ZVKV_OPEN_READONLY) return ZV_ERROR_READONLY;
  rc = zvkv_exclusive_lock(store);
  if (rc) return rc;
  if (!store->dbs.erase(db->id)) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "Database %u is not in the store", db->id);
    zvrc_keep_first(&rc, zvkv_exclusive_unlock(store), "exclusive unlock");
    return rc ? rc : (zvrc)ZV_ERROR_INVALID_STATE;
  }
  ZVKV_DB *prev = db->prev, *next = db->next;
  // 0 when the last database goes, which marks the new end of the chain.
  uint64_t next_addr = next ? next->addr : 0;
  if (prev) {
    uint8_t pb[13];
    zvkv_put_u32(pb, ZVKV_DB_MAGIC);
    pb[ZVKV_DOFF_FLG] = prev->dbflg;
    zvkv_put_u32(pb + ZVKV_DOFF_ID, prev->id);
    zvkv_put_u32(pb + ZVKV_DOFF_NEXT, (uint32_t)(next_addr / ZVKV_BLOCK_SIZE));
    rc = fwrite_at(store, prev->addr, pb, 13);
    if (!rc && store->fmt_version > 0) {
      uint8_t mb[8];
      zvkv_put_u32(mb, prev->meta_blk);
      zvkv_put_u32(mb + 4, prev->meta_blkn);
      rc = fwrite_at(store, prev->addr + ZVKV_DOFF_METABLK, mb, 8);
    }
    prev->next = next;
    prev->next_db_addr = next_addr;
  } else {
    // The first database has no block before it, so the store header is pointed at the next one,
    // or at 0 if the store is now empty.
    uint8_t a[8];
    zvkv_put_u64(a, next_addr);
    rc = store->fsm.writehdr(&store->fsm, 4, a, 8);
    store->first_db = next;
  }
  if (next) {
    next->prev = prev;
  } else {
    store->last_db = prev;
  }
  db->open = false;

  // Free every SBLK (or SBLK page), its KVBLK, the metadata blob and the database block.
  uint8_t *mm = nullptr;
  int64_t msz = 0;
  uint32_t first = 0;
  if (!rc) rc = store->fsm.probe_mmap(&store->fsm, 0, &mm, &msz);
  if (!rc) first = zvkv_get_u32(mm + db->addr + ZVKV_DOFF_N);
  // page is the SBLK page seen last and not yet freed. limit is the number of blocks in the
  // mapping; a chain with more steps than that must have looped.
  uint64_t page = 0, limit = (uint64_t)msz / ZVKV_BLOCK_SIZE;
  for (uint64_t blk = first, steps = 0; !rc && blk; ++steps) {
    uint64_t a = blk * ZVKV_BLOCK_SIZE;
    if (a + ZVKV_SBLK_SIZE > (uint64_t)msz || steps > limit) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "Invalid SBLK address %lu in database %u", (unsigned long)a, db->id);
      rc = ZVKV_ERROR_CORRUPTED;
      break;
    }
    const uint8_t *s = mm + a;
    // What is needed from this SBLK is read before anything is freed: its KVBLK's block number at
    // 8 and the next SBLK's at 44. The first byte of the KVBLK is its size as a power of two, read
    // if the block starts inside the mapping.
    uint64_t kv = (uint64_t)zvkv_get_u32(s + 8) * ZVKV_BLOCK_SIZE;
    uint32_t nxt = zvkv_get_u32(s + 44);
    uint8_t szpow = kv && kv < (uint64_t)msz ? mm[kv] : 0;
    if (store->fmt_version < 2) {
      rc = store->fsm.deallocate(&store->fsm, (int64_t)a, ZVKV_SBLK_SIZE);
    } else {
      // In format 2 up to 16 SBLKs share a page, which is freed as a whole. Byte 140 is the
      // position in it, counted from 1: at position 3 the page starts two SBLK sizes before this
      // one.
      uint8_t bpos = s[140];
      if (bpos >= 1 && bpos <= 16 && a >= ZVKV_SBLK_SIZE * (uint64_t)(bpos - 1)) {
        uint64_t pg = a - ZVKV_SBLK_SIZE * (uint64_t)(bpos - 1);
        if (pg != page) {
          // A page is freed when the walk moves on to another. The chain can come back to a page:
          // for A, B, A the first A is freed on reaching B, and the allocation check keeps it from
          // being freed again at the end.
          if (page && !store->fsm.check_allocation(&store->fsm, (int64_t)page, ZVKV_SBLK_PAGE_SIZE, true))
            rc = store->fsm.deallocate(&store->fsm, (int64_t)page, ZVKV_SBLK_PAGE_SIZE);
          page = pg;
        }
      }
    }
    // The size is 1 << szpow bytes, so 12 means 4096. The bounds keep a damaged byte from giving
    // an absurd length.
    if (!rc && kv && szpow >= ZVKV_KVBLK_MINPOW && szpow < 40)
      rc = store->fsm.deallocate(&store->fsm, (int64_t)kv, (int64_t)1 << szpow);
    blk = nxt;
  }
  // The loop frees a page on leaving it, so the last one is still pending here.
  if (!rc && page && !store->fsm.check_allocation(&store->fsm, (int64_t)page, ZVKV_SBLK_PAGE_SIZE, true))
    rc = store->fsm.deallocate(&store->fsm, (int64_t)page, ZVKV_SBLK_PAGE_SIZE);
  if (!rc && db->meta_blk && db->meta_blkn)
    rc = store->fsm.deallocate(&store->fsm, (int64_t)db->meta_blk * ZVKV_BLOCK_SIZE,
                               (int64_t)db->meta_blkn * ZVKV_BLOCK_SIZE);
  // Freed after everything that was reached through it.
  if (!rc) rc = store->fsm.deallocate(&store->fsm, (int64_t)db->addr, ZVKV_DB_BLOCK_SIZE);
  db_free(db);
  if (!rc) rc = zval_store_savepoint(store, true);
  if (rc) rc = zvkv_set_fatal(store, rc);  // the chain in the mapping is half changed
  zvrc_keep_first(&rc, zvkv_exclusive_unlock(store), "exclusive unlock");
  return rc;
}

// Drops the cached arrays while the database stays usable. The order is store lock shared,
// database lock exclusive, then the wait for reads without locks; with all three nobody is left
// looking at the arrays.
zvrc zvkv_db_cache_release(ZVKV_DB *db) {
  if (!db || !db->store) return ZV_ERROR_INVALID_ARGS;
  ZVKV *store = db->store;
  zvrc rc = zvkv_check(store);
  if (rc) return rc;
  int e = pthread_rwlock_rdlock(&store->rwl);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  e = pthread_rwlock_wrlock(&db->rwl);
  if (!e) {
    zvkv_writers_in(store);  // reads without locks search the cache
    free(db->cache.nodes);
    free(db->cache.pfx);
    // With the pointers zeroed, a later db_free or second release frees null, which does nothing.
    memset(&db->cache, 0, sizeof(db->cache));
    zvkv_writers_out(store);
    pthread_rwlock_unlock(&db->rwl);
  }
  pthread_rwlock_unlock(&store->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

uint32_t zvkv_db_id(const ZVKV_DB *db) {
  return db->id;
}

uint8_t zvkv_db_flags(const ZVKV_DB *db) {
  return db->dbflg;
}

// Frees the data, not the ZVKV_VAL itself. Clearing the fields makes a second call harmless, and
// null is accepted.
void zvkv_val_dispose(ZVKV_VAL *v) {
  if (!v) return;
  free(v->data);
  v->data = nullptr;
  v->size = 0;
}

// Either argument may be null, for a caller that fetched just one of the two.
void zvkv_kv_dispose(ZVKV_VAL *key, ZVKV_VAL *value) {
  zvkv_val_dispose(key);
  zvkv_val_dispose(value);
}
