// Private to the write-ahead log's files (zval.cpp, zval_backup.cpp): the log handle and the
// record helpers they share. See zval.h for the record layout.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "zval.h"

enum : uint8_t {
  ZVAL_WBSET = 1,
  ZVAL_WBCOPY = 2,
  ZVAL_WBWRITE = 3,
  ZVAL_WBRESIZE = 4,
  ZVAL_WBFIXPOINT = 5,
  ZVAL_WBRESET = 6,
  ZVAL_WBSEP = 127,
};

struct zval {
  zvfs_dlsnr lsnr;  // first: the listener record is the handle
  std::atomic<bool> replaying{false};
  std::atomic<bool> running{false};
  std::atomic<bool> checkpoint_requested{false};
  std::atomic<bool> synced{true};
  std::atomic<bool> savepoint_requested{false};
  std::atomic<bool> closing{false};  // shrinks are recorded from now on
  bool check_crc = true;
  uint8_t oflags = 0;
  std::atomic<int> bkstate{0};  // online backup state 0..5
  uint64_t bufsz = 0;
  uint64_t checkpoint_bufsz = 0;
  uint32_t savepoint_sec = 0;
  uint32_t checkpoint_sec = 0;
  uint8_t *buf = nullptr;  // first 12 bytes kept for the segment header
  uint64_t bufpos = 0;     // bytes buffered after them
  int fd = -1;
  int data_fd = -1;
  std::string path;
  pthread_mutex_t mtx;  // the log mutex
  pthread_cond_t cond;  // monotonic clock
  bool sync_ready = false;
  pthread_t thr;
  bool thr_started = false;
  zvkv_wal_lock_hook lock_hook = nullptr;
  void *lock_hook_data = nullptr;
  std::atomic<uint64_t> mbytes{0};  // recorded since the last checkpoint
  uint64_t rollforward = 0;
  uint64_t checkpoint_ts = 0;  // monotonic ms
  ZVKV *store = nullptr;
  uint64_t foff = 0;  // end of the log file (last good offset)
  uint32_t salt = 0;  // 24 bits, this generation of the log
  uint64_t append_seq = 0;   // bytes appended, ever (log mutex)
  uint64_t durable_seq = 0;  // appended bytes covered by a synced fixpoint (log mutex)
  uint64_t point_seq = 0;    // appended bytes covered by a fixpoint in the file (log mutex)
  uint32_t busy = 0;         // writers inside an operation, their records not complete (log mutex)
  pthread_cond_t point_cond; // point_seq moved (log mutex)
  std::mutex commit_mtx;
};

// CRC-32 (MSB first, init 0) of any length.
uint32_t zval_crc(const void *data, uint64_t len);
// Appends a record (and its data) to the buffer; log mutex held. Refused once the store is fatal.
[[nodiscard]] zvrc zval_append_lk(zval *wal, const uint8_t *rec, size_t rlen, const uint8_t *data, size_t dlen);
// Writes the buffer as one segment; on failure the log is cut back and the store made fatal.
[[nodiscard]] zvrc zval_flush_lk(zval *wal);
// Replays the log into ef: mode 0 checkpoint, 1 recovery, 2 recovery of an unpacked backup.
[[nodiscard]] zvrc zval_recover(zval *wal, zvfs_exfile *ef, int mode, int data_fd);

struct zval_scan_res {
  uint64_t end;      // end of the last whole valid segment
  uint64_t fix_end;  // end of the last fixpoint in a valid segment
  bool has_fix;
  int64_t reset_off;
  uint32_t salt;
  bool torn;  // the segment at end runs past the end of the image
};
// Scans a log image from its start without applying anything.
[[nodiscard]] zvrc zval_scan(zval *wal, const uint8_t *log, uint64_t size, zval_scan_res *out);

// What follows the last whole segment of a log: nothing, a write a crash cut short (or zeros,
// or an older generation's segments), or damage (a whole segment of this log follows it, or
// bytes no crash leaves). valid_at: the first whole segment found after the damage, or 0.
enum zval_tail : uint8_t { ZVAL_TAIL_NONE, ZVAL_TAIL_TORN, ZVAL_TAIL_OLDER, ZVAL_TAIL_DAMAGED };
zval_tail zval_classify_tail(zval *wal, const uint8_t *log, uint64_t size, uint64_t end, bool torn, uint32_t salt,
                             uint64_t *valid_at);
// Copies the log image to "<log>.damaged-<UTC time>" beside it, synced; *out its name.
[[nodiscard]] zvrc zval_keep_copy(zval *wal, const uint8_t *log, uint64_t size, std::string *out);
