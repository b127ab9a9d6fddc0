// The skip-list key-value store of Zolva: numbered databases in one block-allocated data file,
// guarded by an optional write-ahead log ("<path>-wal") with savepoints, checkpoints, crash
// recovery and online backup. Keys of every database are kept in descending order.
// Threads: any thread may call; the store's read-write lock is taken shared by ordinary
// operations and exclusively by database creation/destruction, sync and the log. Reads take
// no lock at all while no writer is in the store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvfs.h"

#define ZVKV_ERROR_LIST(X)                                                                               \
  X(75001, ZVKV_ERROR_NOTFOUND, "Key not found. (ZVKV_ERROR_NOTFOUND)")                                  \
  X(75002, ZVKV_ERROR_KEY_EXISTS, "Key exists. (ZVKV_ERROR_KEY_EXISTS)")                                 \
  X(75003, ZVKV_ERROR_MAXKVSZ,                                                                           \
    "Size of Key+value must be not greater than 0xfffffff bytes (ZVKV_ERROR_MAXKVSZ)")                   \
  X(75004, ZVKV_ERROR_CORRUPTED, "Database file invalid or corrupted (ZVKV_ERROR_CORRUPTED)")            \
  X(75005, ZVKV_ERROR_DUP_VALUE_SIZE,                                                                    \
    "Value size is not compatible for insertion into sorted values array (ZVKV_ERROR_DUP_VALUE_SIZE)")   \
  X(75006, ZVKV_ERROR_KEY_NUM_VALUE_SIZE,                                                                \
    "Given key is not compatible to store as number (ZVKV_ERROR_KEY_NUM_VALUE_SIZE)")                    \
  X(75007, ZVKV_ERROR_INCOMPATIBLE_DB_MODE, "Incompatible database open mode (ZVKV_ERROR_INCOMPATIBLE_DB_MODE)") \
  X(75008, ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT,                                                            \
    "Incompatible database format version, please migrate database data (ZVKV_ERROR_INCOMPATIBLE_DB_FORMAT)") \
  X(75009, ZVKV_ERROR_CORRUPTED_WAL_FILE, "Corrupted WAL file (ZVKV_ERROR_CORRUPTED_WAL_FILE)")          \
  X(75010, ZVKV_ERROR_VALUE_CANNOT_BE_INCREMENTED,                                                       \
    "Stored value cannot be incremented/descremented (ZVKV_ERROR_VALUE_CANNOT_BE_INCREMENTED)")          \
  X(75011, ZVKV_ERROR_WAL_MODE_REQUIRED, "Operation requires WAL enabled database. (ZVKV_ERROR_WAL_MODE_REQUIRED)") \
  X(75012, ZVKV_ERROR_BACKUP_IN_PROGRESS, "Backup operation in progress. (ZVKV_ERROR_BACKUP_IN_PROGRESS)")

enum zvkv_error : uint32_t {
#define ZVKV_X(code, name, text) name = code,
  ZVKV_ERROR_LIST(ZVKV_X)
#undef ZVKV_X
};

struct ZVKV;
struct ZVKV_DB;
struct ZVKV_CURSOR;

// A key or value. compound is used only by databases with compound keys (0 elsewhere).
// Keys and values returned by the store are heap copies freed with zvkv_val_dispose.
struct ZVKV_VAL {
  void *data;
  size_t size;
  uint64_t compound;
};

enum ZVKV_DB_FLAGS : uint8_t {
  ZVKV_DB_DECIMAL_KEYS = 0x10,
  ZVKV_DB_INT_KEYS = 0x20,
  ZVKV_DB_COMPOUND_KEYS = 0x40,
};

enum ZVKV_PUT_FLAGS : uint8_t {
  ZVKV_PUT_NO_REPLACE = 0x01,
  ZVKV_PUT_SYNC = 0x04,  // durable when the call returns
  ZVKV_PUT_INCREMENT = 0x10,
};

enum ZVKV_CURSOR_OP : uint8_t {
  ZVKV_CURSOR_BEFORE_FIRST = 1,
  ZVKV_CURSOR_AFTER_LAST = 2,
  ZVKV_CURSOR_NEXT = 3,
  ZVKV_CURSOR_PREV = 4,
  ZVKV_CURSOR_EQ = 5,
  ZVKV_CURSOR_GE = 6,
};

enum : uint8_t {
  ZVKV_OPEN_READONLY = 0x02,
  ZVKV_OPEN_TRUNCATE = 0x04,   // empties the data file and the log; clears READONLY
  ZVKV_OPEN_KEEP_SIZE = 0x08,  // no trim at close
};

// Called by the log before (true) and after (false) each exclusive use of the store.
typedef zvrc (*zvkv_wal_lock_hook)(bool before, void *data);
// Called once when the store enters its fatal state, with its fatal code, from whichever
// thread failed (store locks may be held): it must only note the fact and return.
typedef void (*zvkv_fatal_hook)(zvrc rc, void *data);

// Write-ahead-log settings; 0 means the default.
struct ZVKV_WAL_OPTS {
  bool enabled;
  int8_t check_crc;                 // 0: default (on); > 0 on; < 0 off
  uint32_t savepoint_sec;           // 10; at most half the checkpoint period
  uint32_t checkpoint_sec;          // 300; at least 10
  uint64_t buffer_size;             // 8 MiB; at least 4096
  uint64_t checkpoint_buffer_size;  // 1 GiB; at least 1 MiB
  zvkv_wal_lock_hook lock_hook;
  void *lock_hook_data;
};

struct ZVKV_OPTS {
  const char *path;        // data file; the log is path + "-wal"
  uint32_t seed;           // non-zero: seeds the store's own level generator
  int32_t format_version;  // new files: below 1 means 2; 1 or 2; above 2 refused
  uint8_t open_flags;      // ZVKV_OPEN_*
  uint8_t lock_nowait;     // fail at once when another process holds the data file
  ZVKV_WAL_OPTS wal;
  zvkv_fatal_hook fatal_hook;  // none: nobody is told
  void *fatal_hook_data;
};

// Registers the store's explainer once per process; called by zv_init.
[[nodiscard]] zvrc zvkv_init();
const char *zvkv_explain(locale_t locale, uint32_t code);

// Opens (or creates) the store; unpacks an online backup found in place of a data file that
// has no log beside it, and recovers the log up to its last savepoint. Errors: 70017,
// 75004 (damaged file, or an empty one beside records in its log), 75008 (format), 75009
// (log), 75011 (a log left beside a store opened without one), lock and I/O errors. *out is
// the caller's until zvkv_close.
[[nodiscard]] zvrc zvkv_open(const ZVKV_OPTS *opts, ZVKV **out);

// Closes the store and sets *store to null: takes a last checkpoint and releases mapping,
// descriptors, locks and memory. A store in its fatal state is released all the same and
// its fatal code returned (the data file keeps its last checkpoint, the log its savepoints).
// Waits for a running online backup. 70014 when *store is null.
[[nodiscard]] zvrc zvkv_close(ZVKV **store);

// 0 while the store is usable, else its fatal code (70014 for a closed or null store).
zvrc zvkv_fault(ZVKV *store);

// The data file's state (zvfsmfile_state) under the read lock.
[[nodiscard]] zvrc zvkv_state(ZVKV *store, zvfs_fsm_state *out);

// Makes every completed change durable before returning: with the log, a savepoint with the
// log synced; without, the data file synced. Waits for open cursors to close. 70005 read-only.
[[nodiscard]] zvrc zvkv_sync(ZVKV *store, uint8_t flags);

// The open flags the store actually uses (TRUNCATE clears READONLY, and so on).
uint8_t zvkv_open_flags(ZVKV *store);

// Writes a consistent copy of the store (data file plus log up to a savepoint) to target,
// through target + ".tmp" and a rename. *out_ts: the savepoint's time (ms since the epoch).
// 75011 without a log; 75012 while another backup runs; 70017 for a target that is the
// store's own data file or log.
[[nodiscard]] zvrc zvkv_online_backup(ZVKV *store, uint64_t *out_ts, const char *target);

// The database with id, created (and made durable) when missing. 75007 when it exists with
// other flags; 70005 for a missing id on a read-only store. *out stays valid until close/destroy.
[[nodiscard]] zvrc zvkv_db_get(ZVKV *store, uint32_t id, uint8_t dbflg, ZVKV_DB **out);

// A new database with the next free id (largest + 1, 1 when none).
[[nodiscard]] zvrc zvkv_new_db(ZVKV *store, uint8_t dbflg, uint32_t *out_id, ZVKV_DB **out);

// Removes the database and frees all its blocks; sets *db to null.
[[nodiscard]] zvrc zvkv_db_destroy(ZVKV_DB **db);

// Frees the database's lookup cache (rebuilt on demand).
[[nodiscard]] zvrc zvkv_db_cache_release(ZVKV_DB *db);

// The database's id and flags.
uint32_t zvkv_db_id(const ZVKV_DB *db);
uint8_t zvkv_db_flags(const ZVKV_DB *db);

// Frees data (when v is given) and zeroes data and size.
void zvkv_val_dispose(ZVKV_VAL *v);
void zvkv_kv_dispose(ZVKV_VAL *key, ZVKV_VAL *value);

// ---- record operations (zvkv_search.cpp, zvkv_put.cpp, zvkv_cursor.cpp) ----
// Every call takes the store's lock shared and the database's lock (shared for reads,
// exclusive for writes), but for reads while no writer is in, which take neither; absent keys
// and cursor ends are ZVKV_ERROR_NOTFOUND (an outcome).
// Integer-key databases take 4- or 8-byte non-negative keys (75006 for other sizes, 70018 for
// negative ones); keys are ordered greatest first.

// Called once per put, before anything changes: key in stored form, the caller's value record
// (what it holds on return is written; with INCREMENT the sum is written), the old value as a
// heap copy the handler owns (null for a new key). A non-zero result ends the put unchanged.
// Runs with the database locked: it must not use the same database.
typedef zvrc (*ZVKV_PUT_HANDLER)(const ZVKV_VAL *key, ZVKV_VAL *value, ZVKV_VAL *old_value, void *user_data);

// A heap copy of the value of key (freed with zvkv_val_dispose); null data for an empty value.
[[nodiscard]] zvrc zvkv_get(ZVKV_DB *db, const ZVKV_VAL *key, ZVKV_VAL *out);
// Copies min(bufsz, value length) bytes into buf; *out_size is the value length.
[[nodiscard]] zvrc zvkv_get_copy(ZVKV_DB *db, const ZVKV_VAL *key, void *buf, size_t bufsz, size_t *out_size);

// Stores value under key. 75002 with NO_REPLACE on an existing key; 75003 when key and value
// exceed 0xfffffff bytes; 75010 when INCREMENT meets a value that is not 4 or 8 bytes; 70005
// read-only. With ZVKV_PUT_SYNC the change is durable when the call returns.
[[nodiscard]] zvrc zvkv_opput(ZVKV_DB *db, const ZVKV_VAL *key, ZVKV_VAL *value, uint8_t flags,
                              ZVKV_PUT_HANDLER handler, void *user_data);
[[nodiscard]] zvrc zvkv_put(ZVKV_DB *db, const ZVKV_VAL *key, const ZVKV_VAL *value, uint8_t flags);
// Removes key (75001 when absent); of the flags only ZVKV_PUT_SYNC counts.
[[nodiscard]] zvrc zvkv_del(ZVKV_DB *db, const ZVKV_VAL *key, uint8_t flags);

// The database's raw metadata blob: set replaces it (stored in whole 128-byte blocks, no length
// kept); get copies at most len bytes of the blob's area. 70005 for set on a read-only store,
// 75008 for set on a format-0 store (no room for it in its database blocks).
[[nodiscard]] zvrc zvkv_db_set_meta(ZVKV_DB *db, const void *data, size_t len);
[[nodiscard]] zvrc zvkv_db_get_meta(ZVKV_DB *db, void *buf, size_t len, size_t *out_size);

// Opens a cursor and performs op; with a key op must be EQ or GE (else 70017). The key is
// copied. Until zvkv_cursor_close the store's exclusive lock (sync, database create/destroy,
// close, checkpoints) waits, so keep cursors short-lived; one thread uses a cursor at a time.
[[nodiscard]] zvrc zvkv_cursor_open(ZVKV_DB *db, ZVKV_CURSOR **out, uint8_t op, const ZVKV_VAL *key);
// Unlinks and frees the cursor and sets *cursor to null (always, also on a fatal store).
[[nodiscard]] zvrc zvkv_cursor_close(ZVKV_CURSOR **cursor);
// Performs op (70017 for an unknown one); EQ and GE use the cursor's key (70014 without one).
[[nodiscard]] zvrc zvkv_cursor_to(ZVKV_CURSOR *cursor, uint8_t op);
// Copies key into the cursor and performs op (EQ or GE).
[[nodiscard]] zvrc zvkv_cursor_to_key(ZVKV_CURSOR *cursor, uint8_t op, const ZVKV_VAL *key);
// Heap copies of the current key and/or value; keys come unpacked (compound number apart,
// integer keys as 8-byte numbers).
[[nodiscard]] zvrc zvkv_cursor_get(ZVKV_CURSOR *cursor, ZVKV_VAL *key, ZVKV_VAL *value);
[[nodiscard]] zvrc zvkv_cursor_key(ZVKV_CURSOR *cursor, ZVKV_VAL *key);
[[nodiscard]] zvrc zvkv_cursor_val(ZVKV_CURSOR *cursor, ZVKV_VAL *value);
[[nodiscard]] zvrc zvkv_cursor_copy_val(ZVKV_CURSOR *cursor, void *buf, size_t size, size_t *out_full);
[[nodiscard]] zvrc zvkv_cursor_copy_key(ZVKV_CURSOR *cursor, void *buf, size_t size, size_t *out_full,
                                        int64_t *out_compound);
// A record of a batch: key (unpacked as zvkv_cursor_get gives it) and value point into the
// caller's buffer.
struct ZVKV_REC {
  ZVKV_VAL key;
  ZVKV_VAL value;
};
// Steps op (NEXT or PREV) and copies the pair it reaches, up to max times under one lock,
// each key followed by its value in buf; *out_n records filled, the cursor on the last. A pair
// that does not fit in what is left of buf ends the batch and is the one the next step in op's
// direction reaches (70018 when it is the first). ZVKV_ERROR_NOTFOUND when the first step
// finds no pair.
[[nodiscard]] zvrc zvkv_cursor_batch(ZVKV_CURSOR *cursor, uint8_t op, ZVKV_REC *recs, size_t max, void *buf,
                                     size_t bufsz, size_t *out_n);
// Whether the current key (without its compound number) equals key; *out_compound its number.
[[nodiscard]] zvrc zvkv_cursor_is_matched_key(ZVKV_CURSOR *cursor, const ZVKV_VAL *key, bool *out_matched,
                                              int64_t *out_compound);
// Replaces the current value (the handler sees the stored key and old value first).
[[nodiscard]] zvrc zvkv_cursor_opset(ZVKV_CURSOR *cursor, ZVKV_VAL *value, uint8_t flags, ZVKV_PUT_HANDLER handler,
                                     void *user_data);
[[nodiscard]] zvrc zvkv_cursor_set(ZVKV_CURSOR *cursor, const ZVKV_VAL *value, uint8_t flags);
// Deletes the current pair; the cursor then reads the pair after it (or before it when it was
// the last of its block); the next move in that direction only clears the mark.
[[nodiscard]] zvrc zvkv_cursor_del(ZVKV_CURSOR *cursor, uint8_t flags);
// Unpacks a stored key in place (flag is 0).
[[nodiscard]] zvrc zvkv_key_unpack(uint8_t dbflg, ZVKV_VAL *key, int flag);
