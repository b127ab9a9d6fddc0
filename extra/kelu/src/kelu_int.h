// Private to Kelu's database files: the handle, collection and index records, the database
// and collection locks, and the steps shared by collections, documents and queries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kelu2.h"
#include "kul_ptr.h"

// A writer-preferring read-write lock that a thread may take again while it holds it (for
// reading under its own read or write hold, for writing under its own write hold). Readers
// that already hold it never wait for a waiting writer, so nested reads cannot deadlock.
struct kelu_rwlock {
  std::mutex m;
  std::condition_variable cv;
  int readers = 0;
  int writers_waiting = 0;
  bool writer = false;
};

// 70014 when the thread holds the lock for reading only (no upgrades).
[[nodiscard]] zvrc kelu_rw_rdlock(kelu_rwlock *l);
[[nodiscard]] zvrc kelu_rw_wrlock(kelu_rwlock *l);
// A write lock that waits for the readers without holding new ones back: for the store's log,
// which then waits for every open cursor anyway, so a query stalled by a slow client would
// otherwise stop every other reader until it ends.
[[nodiscard]] zvrc kelu_rw_wrlock_after_readers(kelu_rwlock *l);
void kelu_rw_unlock(kelu_rwlock *l);
// Whether the calling thread holds l (for writing).
bool kelu_rw_held(const kelu_rwlock *l);
bool kelu_rw_held_write(const kelu_rwlock *l);

struct KUCOLL;

struct KUIDX {
  KUIDX *next;
  std::atomic<int64_t> rnum;
  // Documents whose value under the pointer is not of the index's own type (a decimal index
  // also takes integers of up to 32 bits), or that are not objects; -1 while unknown. While 0
  // the index keys every value a range can match, in the matcher's order. Kept in memory only: counted on first need after an open, then kept
  // along with every change (under the collection's write lock); any failed update forgets it.
  std::atomic<int64_t> foreign{-1};
  KUCOLL *collection;
  KUL_PTR *ptr;  // heap block
  ZVKV_DB *db;
  uint32_t dbid;
  uint8_t mode;
  uint8_t idbf;
};

struct KUCOLL {
  uint32_t dbid;
  std::string name;
  ZVKV_DB *db;
  KELU *owner;
  KUIDX *indexes;
  std::atomic<int64_t> rnum;
  kelu_rwlock lock;
  std::atomic<int64_t> last_id;  // highest id ever handed out or stored (kept in the db's meta blob)
};

struct KELU {
  ZVKV *store;
  ZVKV_DB *meta;
  ZVKV_DB *counts;
  std::unordered_map<std::string, KUCOLL *> collections;
  uint8_t store_flags;
  kelu_rwlock lock;
  KELU_OPTS opts;
  std::string bind, token;
  struct KUR *endpoint;
  std::atomic<uint8_t> open;
  // Set by kelu_reopen: the store is closed while this holds a code (the failed reopen's),
  // and the log's worker gives up waiting for the database lock meanwhile.
  std::atomic<zvrc> down{0};
  std::atomic<bool> reopening{false};
};

// Collection lock modes.
#define KELU_LOCK_WRITE 0x01
#define KELU_LOCK_EXISTING 0x02

// What kelu_coll_acquire took; kelu_coll_release gives it back (collection lock, then database).
struct kelu_acq {
  KUCOLL *c = nullptr;
  bool db_taken = false;
  bool coll_taken = false;
};

// Finds (or creates) the collection and returns holding the database lock and its lock.
// 85001, 70014 (logged), 70004, 70008.
[[nodiscard]] zvrc kelu_coll_acquire(KELU *db, const char *name, uint8_t lock_mode, kelu_acq *out);
void kelu_coll_release(kelu_acq *acq);

// Loads a collection record from its metadata bytes and inserts it into the map; the database
// lock is held for writing (or the handle is being opened).
[[nodiscard]] zvrc kelu_coll_load(KELU *db, const void *meta, size_t size);
void kelu_coll_free(KUCOLL *c);

// Brings one index in line with one document change (new or old may be null).
[[nodiscard]] zvrc kelu_idx_record_update(KUIDX *idx, int64_t id, const KUL *newdoc, const KUL *olddoc);
// Whether doc counts as foreign for the index (see KUIDX::foreign).
bool kelu_idx_foreign(const KUIDX *idx, const KUL *doc);
// The foreign count of an index, counted over the collection when unknown (collection lock
// held). 0 when every document fits.
[[nodiscard]] zvrc kelu_idx_foreign_count(KUIDX *idx, int64_t *out);
// 85006 when newdoc's value under a unique index belongs to another document than id. With
// stored (id's current version, may be null) an unchanged value is not looked up.
[[nodiscard]] zvrc kelu_idx_check_unique(KUIDX *idx, int64_t id, const KUL *newdoc, const KUL *stored = nullptr);

// Counts database entry of a collection or index: adds delta (failures are logged only).
void kelu_count_add(KELU *db, uint32_t dbid, int64_t delta);
int64_t kelu_count_get(KELU *db, uint32_t dbid);

// Document steps shared with query execution (collection write lock held).
// With a cursor (positioned on the record) the record under it is replaced or deleted; stored
// (the record's current version, may be null) spares the unique checks of unchanged values.
[[nodiscard]] zvrc kelu_put_in_scan(KUCOLL *c, KUL *doc, int64_t id, ZVKV_CURSOR *cur = nullptr,
                                    const KUL *stored = nullptr);
[[nodiscard]] zvrc kelu_del_in_scan(KUCOLL *c, const KUL *stored, int64_t id, ZVKV_CURSOR *cur = nullptr);
// Raises the collection's id high-water mark to id and persists it.
[[nodiscard]] zvrc kelu_raise_last_id(KUCOLL *c, int64_t id);

bool kelu_check_open(KELU *db);
// 0 when the store is there (database lock held), else the code its failed reopen left.
zvrc kelu_store_missing_lk(KELU *db);  // logs "Database is not open" when it is not
