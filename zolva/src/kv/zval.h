// Private to zolva/src/kv: the write-ahead log of a store. It is the data file's listener:
// every fill, copy, write and resize becomes a record, while the data file is mapped with
// private pages, so the file on disk changes only when a checkpoint replays the log.
// Savepoints append a fixpoint (a consistent point) and sync the log; a worker thread per
// store takes savepoints and checkpoints on time and on request; recovery at open replays up
// to the last fixpoint; online backups copy data file and log into one file.
//
// Records (little-endian, packed; a one-byte code then 3 bytes):
//   1 WBSET      24: u32 value, u64 offset, u64 length
//   2 WBCOPY     28: u64 offset, u64 length, u64 new offset
//   3 WBWRITE    20 + n: u32 CRC of data, u32 n, u64 offset, data
//   4 WBRESIZE   20: u64 old size, u64 new size
//   5 WBFIXPOINT 12: u64 time (ms since the epoch)
//   6 WBRESET     4: everything before is already in the data file
//   127 WBSEP    12: 3 bytes log salt (this log generation), u32 CRC of the segment, u32 length
// A WBSEP opens the bytes of one flush; WBWRITE data that did not fit the buffer follows its
// segment directly. Segments with another salt belong to an older generation of the log.
// Lock order: lock hook, the store's exclusive lock, the log mutex.
#pragma once

#include "zvkv_int.h"

// Creates the log for a writable store with the log enabled (else 0 and none), installs it
// as the data file's listener with private mappings, and replays an existing log (mode 2
// after an unpacked backup, 1 otherwise). Failure is also the store's fatal error.
[[nodiscard]] zvrc zval_create(ZVKV *store, const ZVKV_OPTS *opts, zvfs_fsm_opts *fsm_opts, bool unpacked);
// Tells the log the data file's descriptor (after the block file is open).
void zval_set_data_fd(zval *wal, int fd);
[[nodiscard]] zvrc zval_start_worker(zval *wal);
// Stops the worker (waits for a running backup first); the log stays usable for the last
// checkpoint of the closing data file.
void zval_shutdown(ZVKV *store);
// Closes and frees the log; the worker must have been stopped.
void zval_destroy(zval *wal);

// A fixpoint, flushed and (sync) synced. Log mutex held.
[[nodiscard]] zvrc zval_savepoint(zval *wal, uint64_t *out_ts, bool sync);
// zval_savepoint under the log mutex; 0 without a log. Called under the exclusive lock.
[[nodiscard]] zvrc zval_store_savepoint(ZVKV *store, bool sync);
// Replays the log into the data file and empties it. Log mutex held (or at close).
[[nodiscard]] zvrc zval_checkpoint(zval *wal, uint64_t *out_ts, bool no_fixpoint);
[[nodiscard]] zvrc zval_request_checkpoint(ZVKV *store, bool force);
[[nodiscard]] zvrc zval_request_savepoint(ZVKV *store);
// Waits until every record appended before the call is covered by a synced fixpoint
// (group commit). Call with no store lock held.
[[nodiscard]] zvrc zval_commit(ZVKV *store);
// Hands every record appended so far to the kernel, ended by a fixpoint, without a sync: a
// write that returned then survives the death of the process (not a power loss). 0 without a
// log. Call with no store lock held.
[[nodiscard]] zvrc zval_write_through(ZVKV *store);
// A writer enters and leaves an operation that may append records (the database's exclusive
// lock held, inside the store's shared lock). The last one to leave appends a fixpoint and
// hands the log to the kernel, so a write-through needs neither the store's write lock nor a
// write of its own while other writers are busy. Nothing without a log.
void zval_writer_enter(ZVKV *store);
void zval_writer_leave(ZVKV *store);
[[nodiscard]] zvrc zval_lock(zval *wal);
[[nodiscard]] zvrc zval_unlock(zval *wal);
bool zval_is_synced(ZVKV *store);
[[nodiscard]] zvrc zval_sync(ZVKV *store);
// Reports a direct write of the data file's mapping.
[[nodiscard]] zvrc zval_note_write(zval *wal, uint64_t off, const void *data, uint64_t len);
[[nodiscard]] zvrc zval_online_backup(ZVKV *store, uint64_t *out_ts, const char *target);

// Before a writable open with the log: when path holds an online backup and no log lies beside
// it, writes the backup's log (with a leading resize back to the data part) to the log file
// through a temporary name. The data file is cut by the replay, so a crash while unpacking
// leaves either the untouched backup or a complete log. *unpacked tells which.
[[nodiscard]] zvrc zval_unpack_backup(const char *path, const char *wal_path, uint8_t lock_nowait, bool *unpacked);
