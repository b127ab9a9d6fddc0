// The write-ahead log (see zval.h): creation, record appends, the listener callbacks,
// savepoints, checkpoints, replay (checkpoint and recovery), the worker and group commit.
// Online backup and its unpacking live in zval_backup.cpp.
//
// Durability rules kept here:
// - growth of the data file is recorded (WBRESIZE) and done at once by the file layer, which
//   keeps the private pages; a shrink is recorded only while the store closes and is carried
//   out by the closing checkpoint, so no checkpoint ever runs inside an operation;
// - a failed or short log write cuts the log back to its last good end and makes the store
//   fatal, so no record head is left without its data;
// - a replay never writes outside the data file's mapping, and the data file is synced before
//   the log is emptied; a recovery stops at the first damaged or foreign segment, and one that
//   meets damage rather than a crash's leftovers keeps a copy of the whole log before it goes;
// - a replay never makes the data file smaller: a shrink is carried out only once the log is
//   empty (or reset), since a crash before that replays the log again from its start, and its
//   earlier records may lie in the part the shrink cuts off.
#include "zval_int.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "zvfs_io.h"
#include "zvp.h"
#include "zvu_hash.h"

namespace {

uint64_t now_ms(bool monotonic) {
  uint64_t t = 0;
  (void)zvp_time_ms(&t, monotonic);  // 0 on failure is acceptable for timing decisions
  return t;
}

zvrc mtx_lock(zval *wal) {
  int e = pthread_mutex_lock(&wal->mtx);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

void mtx_unlock(zval *wal) {
  int e = pthread_mutex_unlock(&wal->mtx);
  if (e) ZVL_ERROR(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e), "log mutex");
}

zval *me(zvfs_dlsnr *l) {
  return reinterpret_cast<zval *>(l);
}

// Appends one record under the log mutex; a failed lock makes the store fatal.
zvrc append_locked(zval *wal, const uint8_t *rec, size_t rlen, const uint8_t *data, size_t dlen) {
  zvrc rc = mtx_lock(wal);
  if (rc) return zvkv_set_fatal(wal->store, rc);
  rc = zval_append_lk(wal, rec, rlen, data, dlen);
  mtx_unlock(wal);
  return rc;
}

// ---- listener callbacks ----

zvrc on_open(zvfs_dlsnr *) {
  return 0;
}

zvrc on_fill(zvfs_dlsnr *l, uint64_t off, uint8_t val, uint64_t len, int) {
  zval *wal = me(l);
  if (wal->replaying) return 0;
  wal->mbytes += len;
  uint8_t rec[24] = {ZVAL_WBSET};
  zvkv_put_u32(rec + 4, val);
  zvkv_put_u64(rec + 8, off);
  zvkv_put_u64(rec + 16, len);
  return append_locked(wal, rec, sizeof(rec), nullptr, 0);
}

zvrc on_copy(zvfs_dlsnr *l, uint64_t off, uint64_t len, uint64_t noff, int) {
  zval *wal = me(l);
  if (wal->replaying) return 0;
  wal->mbytes += len;
  uint8_t rec[28] = {ZVAL_WBCOPY};
  zvkv_put_u64(rec + 4, off);
  zvkv_put_u64(rec + 12, len);
  zvkv_put_u64(rec + 20, noff);
  return append_locked(wal, rec, sizeof(rec), nullptr, 0);
}

zvrc on_write(zvfs_dlsnr *l, uint64_t off, const void *buf, uint64_t len, int) {
  zval *wal = me(l);
  if (wal->replaying) return 0;
  const uint8_t *p = (const uint8_t *)buf;
  do {
    // A record holds at most 4 GiB - 1 of data.
    uint32_t piece = len > 0xFFFFFFF0u ? 0xFFFFFFF0u : (uint32_t)len;
    uint32_t crc = wal->check_crc ? zval_crc(p, piece) : 0;
    wal->mbytes += piece;
    uint8_t rec[20] = {ZVAL_WBWRITE};
    zvkv_put_u32(rec + 4, crc);
    zvkv_put_u32(rec + 8, piece);
    zvkv_put_u64(rec + 12, off);
    zvrc rc = append_locked(wal, rec, sizeof(rec), p, piece);
    if (rc) return rc;
    p += piece;
    off += piece;
    len -= piece;
  } while (len > 0);
  return 0;
}

zvrc on_resize(zvfs_dlsnr *l, uint64_t osize, uint64_t nsize, int, bool *handled) {
  zval *wal = me(l);
  *handled = false;
  if (wal->replaying) return 0;
  if (nsize < osize && !wal->closing) {
    // Blocks past the end may still be live in the last checkpoint: keep them until close.
    *handled = true;
    return 0;
  }
  uint8_t rec[20] = {ZVAL_WBRESIZE};
  zvkv_put_u64(rec + 4, osize);
  zvkv_put_u64(rec + 12, nsize);
  zvrc rc = append_locked(wal, rec, sizeof(rec), nullptr, 0);
  // A shrink at close is carried out by the closing checkpoint.
  if (!rc && nsize < osize) *handled = true;
  return rc;
}

zvrc on_sync(zvfs_dlsnr *l, int) {
  zval *wal = me(l);
  if (wal->replaying) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return zvkv_set_fatal(wal->store, rc);
  rc = zval_flush_lk(wal);
  if (!rc) rc = zvfs_io_sync(wal->fd, true);
  if (rc) rc = zvkv_set_fatal(wal->store, rc);
  mtx_unlock(wal);
  return rc;
}

zvrc on_close(zvfs_dlsnr *l) {
  zval *wal = me(l);
  // A fatal store keeps its log for the next open; a failed open has nothing to checkpoint.
  if (wal->store->fatal || wal->data_fd < 0) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return zvkv_set_fatal(wal->store, rc);
  uint64_t ts;
  rc = zval_checkpoint(wal, &ts, false);
  mtx_unlock(wal);
  return rc;
}

uint32_t new_salt(zval *wal) {
  uint32_t s;
  do {
    s = zvkv_rand_u32(wal->store) & 0xFFFFFF;
  } while (s == 0 || s == wal->salt);
  return s;
}

// ---- replay ----

struct walk_res {
  uint64_t end;      // scan: end of the last whole valid segment
  uint64_t fix_end;  // end of the last fixpoint inside a valid segment
  uint64_t fix_ts;
  int64_t reset_off;  // last WBRESET inside a valid segment, -1 none
  bool has_fix;
  uint32_t salt;
  uint64_t size;  // applying: the data file's size as the applied records left it
  bool torn;      // scan: it stopped at a segment that runs past the end of the log
};

// The log's pages are let go every MiB as a replay walks it, so that a replay holds no
// more memory than the data file's pages it changes, however long the log. The log is a
// read-only mapping of its file: a page read again comes back from the file.
constexpr uint64_t kReplayDropBytes = 1 << 20;

void drop_pages(const uint8_t *base, uint64_t from, uint64_t to) {
  uint64_t ps = zvfs_page_size();
  from = from / ps * ps;
  to = to / ps * ps;
  if (to > from) (void)madvise((void *)(base + from), (size_t)(to - from), MADV_DONTNEED);  // advice only
}

// Walks [start, stop). Without ef it only scans and stops quietly at the first bad record or
// segment; with ef it applies the records and a bad one is 75009. In recovery modes applying
// stops after the fixpoint that ends at stop. mapped: log is a read-only mapping of the log
// file (from its start), whose pages may be dropped once walked.
zvrc walk(zval *wal, const uint8_t *log, uint64_t start, uint64_t stop, uint32_t salt, zvfs_exfile *ef, int mode,
          bool mapped, walk_res *res) {
  memset(res, 0, sizeof(*res));
  res->reset_off = -1;
  res->end = start;
  res->salt = salt;
  bool apply = ef != nullptr;
  uint8_t *mm = nullptr;
  int64_t msz = 0;
  uint64_t &lsz = res->size;  // the file's size for the records; the file itself may be longer
  auto bad = [&](const char *msg) -> zvrc {
    if (!apply) return 0;
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED_WAL_FILE, "%s", msg);
    return ZVKV_ERROR_CORRUPTED_WAL_FILE;
  };
  auto cut_short = [&](const char *msg) -> zvrc {
    res->torn = true;
    return bad(msg);
  };
  auto inside = [&](uint64_t off, uint64_t len) { return off <= lsz && len <= lsz - off; };
  if (apply) {
    zvrc rc = ef->probe_mmap_unlocked(ef, 0, &mm, &msz);
    if (rc) return rc;
    lsz = (uint64_t)msz;
  }
  uint64_t pos = start, log_kept = start;
  while (pos < stop) {
    if (mapped && pos - log_kept >= kReplayDropBytes) {
      drop_pages(log, log_kept, pos);
      log_kept = pos;
    }
    if (log[pos] != ZVAL_WBSEP) return bad("Invalid WAL command");
    if (stop - pos < 12) return cut_short("Premature end of WAL (WBSEP)");
    uint32_t s = (uint32_t)log[pos + 1] | ((uint32_t)log[pos + 2] << 8) | ((uint32_t)log[pos + 3] << 16);
    if (!res->salt) res->salt = s;
    if (s != res->salt) return bad("Foreign segment in WAL (WBSEP)");
    uint32_t crc = zvkv_get_u32(log + pos + 4), slen = zvkv_get_u32(log + pos + 8);
    if (slen > stop - pos - 12) return cut_short("Premature end of WAL (WBSEP)");
    uint64_t segend = pos + 12 + slen, next = segend;
    if (wal->check_crc && crc && crc != zval_crc(log + pos + 12, slen))
      return bad("Invalid CRC32 checksum of WAL segment (WBSEP)");
    bool seg_fix = false;
    uint64_t seg_fix_end = 0, seg_fix_ts = 0;
    int64_t seg_reset = -1;
    for (uint64_t p = pos + 12; p < segend;) {
      uint8_t code = log[p];
      uint64_t left = segend - p;
      if (code == ZVAL_WBSET) {
        if (left < 24) return bad("Premature end of WAL (WBSET)");
        uint8_t v = log[p + 4];
        uint64_t off = zvkv_get_u64(log + p + 8), len = zvkv_get_u64(log + p + 16);
        if (apply) {
          if (!inside(off, len)) return bad("WAL record out of the data file (WBSET)");
          memset(mm + off, v, len);
        }
        p += 24;
      } else if (code == ZVAL_WBCOPY) {
        if (left < 28) return bad("Premature end of WAL (WBCOPY)");
        uint64_t off = zvkv_get_u64(log + p + 4), len = zvkv_get_u64(log + p + 12), noff = zvkv_get_u64(log + p + 20);
        if (apply) {
          if (!inside(off, len) || !inside(noff, len)) return bad("WAL record out of the data file (WBCOPY)");
          memmove(mm + noff, mm + off, len);
        }
        p += 28;
      } else if (code == ZVAL_WBWRITE) {
        if (left < 20) return bad("Premature end of WAL (WBWRITE)");
        uint32_t dcrc = zvkv_get_u32(log + p + 4), len = zvkv_get_u32(log + p + 8);
        uint64_t off = zvkv_get_u64(log + p + 12);
        const uint8_t *d;
        if (left == 20) {  // the data follows the segment
          if (len > stop - segend) return cut_short("Premature end of WAL (WBWRITE)");
          d = log + segend;
          next = segend + len;
          p += 20;
        } else {
          if (len > left - 20) return bad("Premature end of WAL (WBWRITE)");
          d = log + p + 20;
          p += 20 + (uint64_t)len;
        }
        if (wal->check_crc && dcrc && dcrc != zval_crc(d, len))
          return bad("Invalid CRC32 checksum of WAL segment (WBWRITE)");
        if (apply) {
          if (!inside(off, len)) return bad("WAL record out of the data file (WBWRITE)");
          memcpy(mm + off, d, len);
        }
      } else if (code == ZVAL_WBRESIZE) {
        if (left < 20) return bad("Premature end of WAL (WBRESIZE)");
        uint64_t osz = zvkv_get_u64(log + p + 4), nsz = zvkv_get_u64(log + p + 12);
        if (nsz > ZVKV_MAX_OFFSET + 4096) return bad("Invalid size in WAL (WBRESIZE)");
        if (apply) {
          // Growth is applied as "at least" (the file may already be larger). A shrink only
          // lowers the size the records see; the file is cut after the replay (see the top).
          // Growth after such a shrink finds zeros, as it would after a real cut.
          if (nsz > osz && nsz > lsz) {
            if (lsz < (uint64_t)msz) memset(mm + lsz, 0, (size_t)((nsz < (uint64_t)msz ? nsz : (uint64_t)msz) - lsz));
            lsz = nsz;
          } else if (nsz < osz) {
            lsz = nsz;
          }
          if (lsz > (uint64_t)msz) {
            zvrc rc = ef->truncate_unlocked(ef, (int64_t)lsz);
            if (!rc) rc = ef->probe_mmap_unlocked(ef, 0, &mm, &msz);
            if (rc) return rc;
          }
        }
        p += 20;
      } else if (code == ZVAL_WBFIXPOINT) {
        if (left < 12) return bad("Premature end of WAL (WBFIXPOINT)");
        seg_fix = true;
        seg_fix_end = p + 12;
        seg_fix_ts = zvkv_get_u64(log + p + 4);
        p += 12;
        if (apply && mode != 0 && seg_fix_end == stop) {
          zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Database recovered at point of time: %lu ms since epoch\n",
                (unsigned long)seg_fix_ts);
          res->has_fix = true;
          res->fix_end = seg_fix_end;
          res->end = stop;
          return 0;
        }
      } else if (code == ZVAL_WBRESET) {
        if (left < 4) return bad("Premature end of WAL (WBRESET)");
        seg_reset = (int64_t)p;
        p += 4;
      } else {
        return bad("Invalid WAL command");
      }
    }
    if (seg_fix) {
      res->has_fix = true;
      res->fix_end = seg_fix_end;
      res->fix_ts = seg_fix_ts;
    }
    if (seg_reset >= 0) res->reset_off = seg_reset;
    pos = next;
    res->end = pos;
  }
  return 0;
}

// A store's data file is never empty once it has a header: an empty one beside records was
// cut or lost, and the records alone would replay onto nothing.
bool data_empty(int data_fd) {
  struct stat st;
  return fstat(data_fd, &st) == 0 && st.st_size == 0;
}

}  // namespace

zval_tail zval_classify_tail(zval *wal, const uint8_t *log, uint64_t size, uint64_t end, bool torn, uint32_t salt,
                             uint64_t *valid_at) {
  *valid_at = 0;
  if (end >= size) return ZVAL_TAIL_NONE;
  if (end == 0) salt = 0;  // the first segment's salt may be the damaged part: any will do
  auto whole_at = [&](uint64_t q, uint32_t s) {
    walk_res r;
    (void)walk(wal, log, q, size, s, nullptr, 1, false, &r);  // a scan only stops, never fails
    return r.end > q;
  };
  // A whole segment of this log after the bad one: the bad one is damage, not a crash.
  for (uint64_t q = end + 1; q + 12 <= size; ++q) {
    if (log[q] != ZVAL_WBSEP) continue;
    uint32_t s = (uint32_t)log[q + 1] | ((uint32_t)log[q + 2] << 8) | ((uint32_t)log[q + 3] << 16);
    if ((salt ? s == salt : s != 0) && whole_at(q, s)) {
      *valid_at = q;
      return ZVAL_TAIL_DAMAGED;
    }
  }
  // What a crash leaves: a segment cut short, zeros where the file grew but nothing landed,
  // or whole segments of an older generation the emptying did not reach.
  if (torn) return ZVAL_TAIL_TORN;
  uint64_t z = end;
  while (z < size && log[z] == 0) ++z;
  if (z == size) return ZVAL_TAIL_TORN;
  if (log[end] == ZVAL_WBSEP && size - end >= 12) {
    uint32_t s = (uint32_t)log[end + 1] | ((uint32_t)log[end + 2] << 8) | ((uint32_t)log[end + 3] << 16);
    if (s != salt && s != 0 && whole_at(end, s)) return ZVAL_TAIL_OLDER;
  }
  return ZVAL_TAIL_DAMAGED;
}

zvrc zval_keep_copy(zval *wal, const uint8_t *log, uint64_t size, std::string *out) {
  time_t now = time(nullptr);
  struct tm tm;
  char stamp[32] = "";
  if (gmtime_r(&now, &tm)) strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
  int fd = -1;
  std::string name;
  for (int n = 0; fd < 0 && n < 100; ++n) {
    name = wal->path + ".damaged-" + stamp + (n ? "-" + std::to_string(n) : "");
    do {
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  }
  if (fd < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, EEXIST);
  size_t n = 0;
  zvrc rc = zvfs_io_pwrite_all(fd, 0, log, (size_t)size, &n);
  if (!rc) rc = zvfs_io_sync(fd, false);
  if (close(fd) < 0 && !rc) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  if (!rc) rc = zvfs_io_sync_dir(name.c_str());
  if (rc) {
    (void)unlink(name.c_str());  // a partial copy would pass for the whole log
    return rc;
  }
  *out = name;
  return 0;
}

namespace {

// Says what the bytes after the last whole segment are. Damage keeps a copy of the whole
// log before anything is cut; without the copy the store is not opened.
zvrc report_tail(zval *wal, const uint8_t *log, uint64_t size, const walk_res &sr) {
  uint64_t valid_at = 0, left = size - sr.end;
  zval_tail t = zval_classify_tail(wal, log, size, sr.end, sr.torn, sr.salt, &valid_at);
  if (t == ZVAL_TAIL_TORN) {
    ZVL_WARN(0, "The log %s ends with %lu bytes of a write a crash cut short (at offset %lu); they are dropped",
             wal->path.c_str(), (unsigned long)left, (unsigned long)sr.end);
    return 0;
  }
  if (t == ZVAL_TAIL_OLDER) {
    ZVL_WARN(0, "The log %s ends with %lu bytes of an older generation of the log (at offset %lu); they are dropped",
             wal->path.c_str(), (unsigned long)left, (unsigned long)sr.end);
    return 0;
  }
  std::string copy;
  zvrc rc = zval_keep_copy(wal, log, size, &copy);
  if (rc) {
    ZVL_ERROR(rc, "The log %s is damaged at offset %lu and no copy of it could be kept; the store is not opened "
              "and the log is left as it is", wal->path.c_str(), (unsigned long)sr.end);
    return rc;
  }
  if (valid_at) {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED_WAL_FILE, "The log %s is damaged at offset %lu, with valid records after the "
              "damage (from offset %lu): the %lu bytes from offset %lu on are left out; the whole log is kept as %s",
              wal->path.c_str(), (unsigned long)sr.end, (unsigned long)valid_at, (unsigned long)left,
              (unsigned long)sr.end, copy.c_str());
  } else {
    ZVL_ERROR(ZVKV_ERROR_CORRUPTED_WAL_FILE, "The log %s is damaged at offset %lu: the %lu bytes from there on are "
              "left out; the whole log is kept as %s", wal->path.c_str(), (unsigned long)sr.end, (unsigned long)left,
              copy.c_str());
  }
  return 0;
}

}  // namespace

uint32_t zval_crc(const void *data, uint64_t len) {
  const uint8_t *p = (const uint8_t *)data;
  uint32_t crc = 0;
  while (len > 0) {
    int piece = len > 0x40000000 ? 0x40000000 : (int)len;
    crc = zvu_crc32(p, piece, crc);
    p += piece;
    len -= (uint64_t)piece;
  }
  return crc;
}

zvrc zval_scan(zval *wal, const uint8_t *log, uint64_t size, zval_scan_res *out) {
  walk_res r;
  zvrc rc = walk(wal, log, 0, size, 0, nullptr, 1, false, &r);
  out->end = r.end;
  out->fix_end = r.fix_end;
  out->has_fix = r.has_fix;
  out->reset_off = r.reset_off;
  out->salt = r.salt;
  out->torn = r.torn;
  return rc;
}

zvrc zval_flush_lk(zval *wal) {
  if (wal->bufpos == 0) return 0;
  uint8_t *h = wal->buf;
  h[0] = ZVAL_WBSEP;
  h[1] = (uint8_t)wal->salt;
  h[2] = (uint8_t)(wal->salt >> 8);
  h[3] = (uint8_t)(wal->salt >> 16);
  zvkv_put_u32(h + 4, wal->check_crc ? zval_crc(h + 12, wal->bufpos) : 0);
  zvkv_put_u32(h + 8, (uint32_t)wal->bufpos);
  size_t n = 0;
  zvrc rc = zvfs_io_pwrite_all(wal->fd, wal->foff, h, 12 + wal->bufpos, &n);
  if (rc) {
    // Cut back to the last good end: no half segment stays behind.
    zvrc rc2 = zvfs_io_ftruncate(wal->fd, wal->foff);
    if (rc2) ZVL_ERROR(rc2, "Cutting the log back after a failed write");
    ZVL_ERROR(rc, "Write to the log failed; the store is unusable until reopened");
    return zvkv_set_fatal(wal->store, rc);
  }
  wal->foff += 12 + wal->bufpos;
  wal->bufpos = 0;
  return 0;
}

zvrc zval_append_lk(zval *wal, const uint8_t *rec, size_t rlen, const uint8_t *data, size_t dlen) {
  if (zvrc f = wal->store->fatal.load()) return f;
  wal->synced = false;
  uint64_t room = wal->bufsz - 12 - wal->bufpos;
  zvrc rc = 0;
  if (room < rlen) {
    rc = zval_flush_lk(wal);
    if (rc) return rc;
  }
  memcpy(wal->buf + 12 + wal->bufpos, rec, rlen);
  wal->bufpos += rlen;
  if (dlen) {
    room = wal->bufsz - 12 - wal->bufpos;
    if (room >= dlen) {
      memcpy(wal->buf + 12 + wal->bufpos, data, dlen);
      wal->bufpos += dlen;
    } else {
      uint64_t seg_start = wal->foff;
      rc = zval_flush_lk(wal);
      if (rc) return rc;
      size_t n = 0;
      rc = zvfs_io_pwrite_all(wal->fd, wal->foff, data, dlen, &n);
      if (rc) {
        // The segment ends with this record's head: drop it with its missing data.
        zvrc rc2 = zvfs_io_ftruncate(wal->fd, seg_start);
        if (rc2) ZVL_ERROR(rc2, "Cutting the log back after a failed write");
        wal->foff = seg_start;
        ZVL_ERROR(rc, "Write to the log failed; the store is unusable until reopened");
        return zvkv_set_fatal(wal->store, rc);
      }
      wal->foff += dlen;
    }
  }
  wal->append_seq += rlen + dlen;
  return 0;
}

zvrc zval_recover(zval *wal, zvfs_exfile *ef, int mode, int data_fd) {
  uint64_t size = wal->foff;
  if (mode != 0) {
    struct stat st;
    if (fstat(wal->fd, &st) < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    size = (uint64_t)st.st_size;
  }
  if (size == 0) return 0;
  uint64_t ps = zvfs_page_size();
  size_t mlen = (size_t)((size + ps - 1) / ps * ps);
  void *lm = mmap(nullptr, mlen, PROT_READ, MAP_PRIVATE, wal->fd, 0);
  if (lm == MAP_FAILED) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  (void)madvise(lm, mlen, MADV_DONTFORK);  // advice only
  const uint8_t *log = (const uint8_t *)lm;
  wal->replaying = true;

  zvrc rc = ef->remove_mmap_unlocked(ef, 0);
  if (rc == ZVFS_ERROR_NOT_MMAPED) rc = 0;
  if (!rc) rc = ef->add_mmap_unlocked(ef, 0, INT64_MAX, 0);
  if (rc) {
    munmap(lm, mlen);
    wal->replaying = false;
    ZVL_ERROR(rc, "Mapping the data file for a replay");
    return zvkv_set_fatal(wal->store, rc);
  }

  uint64_t start = 0, stop = 0;
  int64_t cut_to = -1;  // the size the replay left the data file at, when smaller
  uint32_t salt = 0;
  if (mode == 0) {
    start = wal->rollforward;
    stop = size;
    salt = wal->salt;
    if (start >= size) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED_WAL_FILE, "Invalid rollforward offset");
      rc = ZVKV_ERROR_CORRUPTED_WAL_FILE;
    }
  } else {
    walk_res sr;
    rc = walk(wal, log, 0, size, 0, nullptr, mode, true, &sr);
    salt = sr.salt;
    if (!rc && sr.end > 0 && data_empty(data_fd)) {
      ZVL_ERROR(ZVKV_ERROR_CORRUPTED, "The data file %.*s is empty but its log %s holds %lu bytes of records: "
                "it is not opened as a new store (restore the data file, or move both files away to start afresh)",
                (int)(wal->path.size() - 4), wal->path.c_str(), wal->path.c_str(), (unsigned long)sr.end);
      rc = ZVKV_ERROR_CORRUPTED;
    }
    if (!rc && sr.end < size) rc = report_tail(wal, log, size, sr);
    if (sr.has_fix) {
      stop = sr.fix_end;
      if (mode == 1 && sr.reset_off >= 0) {
        if (sr.fix_end < (uint64_t)sr.reset_off) {
          stop = 0;
        } else {
          start = (uint64_t)sr.reset_off - 12;
        }
      }
    }
  }
  if (!rc && start < stop) {
    walk_res ar;
    rc = walk(wal, log, start, stop, salt, ef, mode, true, &ar);
    int64_t msz = 0;
    uint8_t *mm = nullptr;
    if (!rc) rc = ef->probe_mmap_unlocked(ef, 0, &mm, &msz);
    if (!rc && ar.size < (uint64_t)msz) cut_to = (int64_t)ar.size;
  }
  if (!rc) rc = ef->sync_mmap_unlocked(ef, 0, 0);
  if (!rc) rc = zvfs_io_sync(data_fd, true);  // the data file is on disk before the log goes
  munmap(lm, mlen);
  zvrc_keep_first(&rc, ef->remove_mmap_unlocked(ef, 0), "unmap after a replay");
  if (mode == 0) zvrc_keep_first(&rc, ef->add_mmap_unlocked(ef, 0, INT64_MAX, ZVFS_MMAP_PRIVATE), "map after a replay");
  if (!rc) {
    int bk = wal->bkstate;
    if (bk == 1 || bk == 3 || bk == 4 || bk == 5) {
      // A backup copies the log: mark what is already in the data file instead of cutting it.
      uint8_t rec[4] = {ZVAL_WBRESET};
      rc = zval_flush_lk(wal);
      if (!rc) rc = zval_append_lk(wal, rec, sizeof(rec), nullptr, 0);
      if (!rc) rc = zval_flush_lk(wal);
      if (!rc) rc = zvfs_io_sync(wal->fd, true);
      if (!rc) wal->rollforward = wal->foff - 16;
    } else {
      rc = zvfs_io_ftruncate(wal->fd, 0);
      if (!rc) {
        wal->foff = 0;
        wal->rollforward = 0;
        wal->salt = new_salt(wal);
        rc = zvfs_io_sync(wal->fd, false);
      }
    }
  }
  if (!rc && cut_to >= 0) {
    // The log no longer reaches before this point, so the tail can go. A failure only leaves
    // the file longer than it needs to be.
    zvrc crc = ef->truncate_unlocked(ef, cut_to);
    if (crc) ZVL_WARN(crc, "Cutting the data file to %ld bytes after a replay", (long)cut_to);
  }
  wal->replaying = false;
  if (rc) rc = zvkv_set_fatal(wal->store, rc);
  wal->synced = true;
  return rc;
}

zvrc zval_savepoint(zval *wal, uint64_t *out_ts, bool sync) {
  if (out_ts) *out_ts = 0;
  if (sync) wal->savepoint_requested = false;  // an unsynced one does not answer a request
  uint64_t ts = now_ms(false);
  uint8_t rec[12] = {ZVAL_WBFIXPOINT};
  zvkv_put_u64(rec + 4, ts);
  zvrc rc = zval_append_lk(wal, rec, sizeof(rec), nullptr, 0);
  if (!rc) rc = zval_flush_lk(wal);
  if (!rc) {
    wal->point_seq = wal->append_seq;
    pthread_cond_broadcast(&wal->point_cond);
  }
  if (!rc && sync) {
    rc = zvfs_io_sync(wal->fd, true);
    if (rc) {
      rc = zvkv_set_fatal(wal->store, rc);
    } else {
      wal->synced = true;
      wal->durable_seq = wal->append_seq;
    }
  }
  if (!rc && out_ts) *out_ts = ts;
  return rc;
}

zvrc zval_store_savepoint(ZVKV *store, bool sync) {
  zval *wal = store->wal;
  if (!wal) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return rc;
  rc = zval_savepoint(wal, nullptr, sync);
  mtx_unlock(wal);
  return rc;
}

zvrc zval_checkpoint(zval *wal, uint64_t *out_ts, bool no_fixpoint) {
  if (out_ts) *out_ts = 0;
  if (wal->bkstate == 3) return 0;  // the backup copies the data file now
  zvrc rc = 0;
  if (!no_fixpoint) {
    wal->checkpoint_requested = false;
    wal->savepoint_requested = false;
    uint8_t rec[12] = {ZVAL_WBFIXPOINT};
    zvkv_put_u64(rec + 4, now_ms(false));
    rc = zval_append_lk(wal, rec, sizeof(rec), nullptr, 0);
  }
  if (!rc) rc = zval_flush_lk(wal);
  if (!rc) rc = zvfs_io_sync(wal->fd, true);
  zvfs_exfile *ef = nullptr;
  if (!rc) rc = wal->store->fsm.extfile(&wal->store->fsm, &ef);
  if (!rc) rc = zval_recover(wal, ef, 0, wal->data_fd);
  if (!rc) {
    wal->mbytes = 0;
    wal->synced = true;
    wal->durable_seq = wal->append_seq;
    wal->point_seq = wal->append_seq;
    pthread_cond_broadcast(&wal->point_cond);
    wal->checkpoint_ts = now_ms(true);
    if (out_ts) *out_ts = wal->checkpoint_ts;
  } else {
    rc = zvkv_set_fatal(wal->store, rc);
  }
  return rc;
}

zvrc zval_lock(zval *wal) {
  if (wal->lock_hook) {
    zvrc rc = wal->lock_hook(true, wal->lock_hook_data);
    if (rc) return rc;
  }
  zvrc rc = zvkv_exclusive_lock(wal->store);
  if (rc) {
    if (wal->lock_hook) {
      zvrc rc2 = wal->lock_hook(false, wal->lock_hook_data);
      if (rc2) ZVL_ERROR(rc2, "lock hook");
    }
    return rc;
  }
  rc = mtx_lock(wal);
  if (rc) {
    zvrc rc2 = zvkv_exclusive_unlock(wal->store);
    if (rc2) ZVL_ERROR(rc2, "exclusive unlock");
    if (wal->lock_hook) {
      rc2 = wal->lock_hook(false, wal->lock_hook_data);
      if (rc2) ZVL_ERROR(rc2, "lock hook");
    }
  }
  return rc;
}

zvrc zval_unlock(zval *wal) {
  zvrc rc = 0;
  int e = pthread_mutex_unlock(&wal->mtx);
  if (e) rc = zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  zvrc_keep_first(&rc, zvkv_exclusive_unlock(wal->store), "exclusive unlock");
  if (wal->lock_hook) zvrc_keep_first(&rc, wal->lock_hook(false, wal->lock_hook_data), "lock hook");
  return rc;
}

zvrc zval_request_checkpoint(ZVKV *store, bool force) {
  zval *wal = store->wal;
  if (!wal) return 0;
  if (!force && !wal->checkpoint_requested && wal->mbytes < wal->checkpoint_bufsz) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return rc;
  if (!wal->checkpoint_requested) {
    if (force) wal->checkpoint_requested = true;
    if (force || wal->mbytes >= wal->checkpoint_bufsz) pthread_cond_broadcast(&wal->cond);
  }
  mtx_unlock(wal);
  return 0;
}

zvrc zval_request_savepoint(ZVKV *store) {
  zval *wal = store->wal;
  if (!wal) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return rc;
  if (!wal->savepoint_requested) {
    wal->savepoint_requested = true;
    pthread_cond_broadcast(&wal->cond);
  }
  mtx_unlock(wal);
  return 0;
}

zvrc zval_commit(ZVKV *store) {
  zval *wal = store->wal;
  if (!wal) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return rc;
  uint64_t target = wal->append_seq;
  bool done = wal->durable_seq >= target;
  mtx_unlock(wal);
  if (done) return 0;
  std::lock_guard<std::mutex> cg(wal->commit_mtx);  // one committer at a time; others ride along
  rc = mtx_lock(wal);
  if (rc) return rc;
  done = wal->durable_seq >= target;
  uint64_t covered = wal->point_seq;  // the last writer to leave has usually appended the fixpoint
  mtx_unlock(wal);
  if (done) return store->fatal.load();
  if (covered < target) {
    // The store's write lock (not the cursor-waiting exclusive lock): no operation is half
    // done while the fixpoint is appended. The sync runs without it, so writers go on meanwhile.
    int e = pthread_rwlock_wrlock(&store->rwl);
    if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
    rc = mtx_lock(wal);
    if (!rc) {
      rc = zval_savepoint(wal, nullptr, false);
      covered = wal->append_seq;
      mtx_unlock(wal);
    }
    pthread_rwlock_unlock(&store->rwl);
    if (rc) return rc;
  }
  rc = zvfs_io_sync(wal->fd, true);
  if (rc) return zvkv_set_fatal(store, rc);
  rc = mtx_lock(wal);
  if (rc) return rc;
  if (wal->durable_seq < covered) wal->durable_seq = covered;
  mtx_unlock(wal);
  return store->fatal.load();
}

void zval_writer_enter(ZVKV *store) {
  zval *wal = store->wal;
  if (!wal) return;
  if (zvrc rc = mtx_lock(wal)) {
    zvkv_set_fatal(store, rc);
    return;
  }
  wal->busy++;
  mtx_unlock(wal);
}

void zval_writer_leave(ZVKV *store) {
  zval *wal = store->wal;
  if (!wal) return;
  if (zvrc rc = mtx_lock(wal)) {
    zvkv_set_fatal(store, rc);
    return;
  }
  // No operation is half done now (the caller still holds the store's shared lock, so no
  // exclusive one runs either): the fixpoint marks a consistent point. A failed write makes
  // the store fatal, which every waiter sees.
  if (--wal->busy == 0 && wal->point_seq != wal->append_seq && !store->fatal) (void)zval_savepoint(wal, nullptr, false);
  mtx_unlock(wal);
}

zvrc zval_write_through(ZVKV *store) {
  zval *wal = store->wal;
  if (!wal) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return rc;
  // Usually the last writer to leave has written everything appended so far; while others are
  // busy, one of them will, so wait for it a little before taking it on.
  uint64_t target = wal->append_seq;
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += 2000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000;
  }
  while (wal->point_seq < target && wal->busy > 0 && !store->fatal) {
    if (pthread_cond_timedwait(&wal->point_cond, &wal->mtx, &until)) break;  // timed out: take it on
  }
  bool done = wal->point_seq >= target;
  mtx_unlock(wal);
  if (done) return store->fatal.load();
  // As in zval_commit: the store's write lock, so no operation is half done at the fixpoint.
  int e = pthread_rwlock_wrlock(&store->rwl);
  if (e) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  rc = mtx_lock(wal);
  if (!rc) {
    if (wal->point_seq != wal->append_seq) rc = zval_savepoint(wal, nullptr, false);
    mtx_unlock(wal);
  }
  pthread_rwlock_unlock(&store->rwl);
  return rc;
}

bool zval_is_synced(ZVKV *store) {
  return store->wal && store->wal->synced;
}

zvrc zval_sync(ZVKV *store) {
  zval *wal = store->wal;
  if (!wal) return 0;
  zvrc rc = mtx_lock(wal);
  if (rc) return rc;
  rc = zval_flush_lk(wal);
  if (!rc) rc = zvfs_io_sync(wal->fd, true);
  mtx_unlock(wal);
  return rc;
}

zvrc zval_note_write(zval *wal, uint64_t off, const void *data, uint64_t len) {
  return on_write(&wal->lsnr, off, data, len, 0);
}

void zval_set_data_fd(zval *wal, int fd) {
  wal->data_fd = fd;
}

namespace {

void *worker(void *arg) {
  zval *wal = (zval *)arg;
  ZVKV *store = wal->store;
  uint64_t savepoint_ts = 0;
  zvrc rc = 0;
  while (wal->running) {
    rc = mtx_lock(wal);
    if (rc) break;
    // Checkpoints wait while a backup copies the data file; the worker sleeps meanwhile.
    bool can_ckpt = wal->bkstate != 3;
    int act = 0;  // 1 checkpoint, 2 savepoint
    uint64_t now = now_ms(true);
    if (can_ckpt && (wal->checkpoint_requested || wal->mbytes >= wal->checkpoint_bufsz)) {
      act = 1;
    } else if (wal->savepoint_requested) {
      act = 2;
    } else if (!wal->running) {
      mtx_unlock(wal);
      break;
    } else {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      ts.tv_sec += 1;
      now = (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
      int e = pthread_cond_timedwait(&wal->cond, &wal->mtx, &ts);
      if (e && e != ETIMEDOUT) {
        mtx_unlock(wal);
        rc = zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
        break;
      }
      if (!wal->running || store->fatal) {
        mtx_unlock(wal);
        break;
      }
      can_ckpt = wal->bkstate != 3;
      if (can_ckpt && (wal->checkpoint_requested || wal->mbytes >= wal->checkpoint_bufsz ||
                       (wal->mbytes > 0 && now - wal->checkpoint_ts >= (uint64_t)wal->checkpoint_sec * 1000))) {
        act = 1;
      } else if (!wal->synced &&
                 (wal->savepoint_requested || now - savepoint_ts >= (uint64_t)wal->savepoint_sec * 1000)) {
        act = 2;
      }
    }
    mtx_unlock(wal);
    if (!act) continue;
    rc = zval_lock(wal);
    if (rc) break;
    zvrc arc = 0;
    if (store->open) {
      uint64_t t;
      arc = act == 1 ? zval_checkpoint(wal, &t, false) : zval_savepoint(wal, &t, true);
    }
    zvrc urc = zval_unlock(wal);
    savepoint_ts = now_ms(true);
    if (arc) ZVL_ERROR(arc, "WAL worker savepoint/checkpoint error\n");
    if (urc) {
      rc = urc;
      break;
    }
    rc = 0;
  }
  if (rc) {
    zvkv_set_fatal(store, rc);
    ZVL_ERROR(rc, "WAL worker exited with error\n");
  }
  return nullptr;
}

}  // namespace

zvrc zval_start_worker(zval *wal) {
  wal->running = true;
  int e = pthread_create(&wal->thr, nullptr, worker, wal);
  if (e) {
    wal->running = false;
    return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  }
  wal->thr_started = true;
  return 0;
}

void zval_shutdown(ZVKV *store) {
  zval *wal = store->wal;
  if (!wal) return;
  while (wal->bkstate != 0) usleep(50 * 1000);  // a backup ends by itself
  wal->running = false;
  if (!mtx_lock(wal)) {
    pthread_cond_broadcast(&wal->cond);
    mtx_unlock(wal);
  }
  if (wal->thr_started) {
    pthread_join(wal->thr, nullptr);
    wal->thr_started = false;
  }
  wal->closing = true;
}

void zval_destroy(zval *wal) {
  if (!wal) return;
  wal->running = false;
  if (wal->fd >= 0) {
    zvrc rc = zvfs_io_unlock(wal->fd);
    if (rc) ZVL_ERROR(rc, "log unlock");
    if (close(wal->fd) < 0) ZVL_ERROR(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno), "log close");
  }
  if (wal->sync_ready) {
    pthread_cond_destroy(&wal->point_cond);
    pthread_cond_destroy(&wal->cond);
    pthread_mutex_destroy(&wal->mtx);
  }
  free(wal->buf);
  delete wal;
}

zvrc zval_create(ZVKV *store, const ZVKV_OPTS *opts, zvfs_fsm_opts *fsm_opts, bool unpacked) {
  if (!opts) return ZV_ERROR_INVALID_ARGS;
  if ((store->oflags & ZVKV_OPEN_READONLY) || !opts->wal.enabled) return 0;
  zval *wal = new (std::nothrow) zval();
  if (!wal) return zvrc_alloc_error();
  wal->lsnr = {on_open, on_close, on_fill, on_copy, on_write, on_resize, on_sync};
  wal->store = store;
  wal->path = std::string(opts->path) + "-wal";
  wal->lock_hook = opts->wal.lock_hook;
  wal->lock_hook_data = opts->wal.lock_hook_data;
  wal->oflags = store->oflags;
  wal->checkpoint_ts = now_ms(true);
  wal->check_crc = opts->wal.check_crc >= 0;
  zvrc rc = 0;
  pthread_condattr_t ca;
  int e = pthread_mutex_init(&wal->mtx, nullptr);
  if (!e) {
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    e = pthread_cond_init(&wal->cond, &ca);
    if (!e) {
      e = pthread_cond_init(&wal->point_cond, &ca);
      if (e) pthread_cond_destroy(&wal->cond);
    }
    pthread_condattr_destroy(&ca);
    if (e) pthread_mutex_destroy(&wal->mtx);
  }
  if (e) {
    delete wal;
    return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
  }
  wal->sync_ready = true;
  store->wal = wal;

  wal->bufsz = opts->wal.buffer_size ? opts->wal.buffer_size : 0x800000;
  if (wal->bufsz < 4096) wal->bufsz = 4096;
  if (wal->bufsz > 0x40000000) wal->bufsz = 0x40000000;  // segment lengths are 32-bit
  wal->checkpoint_bufsz = opts->wal.checkpoint_buffer_size ? opts->wal.checkpoint_buffer_size : 0x40000000;
  if (wal->checkpoint_bufsz < 0x100000) wal->checkpoint_bufsz = 0x100000;
  wal->checkpoint_sec = opts->wal.checkpoint_sec ? opts->wal.checkpoint_sec : 300;
  if (wal->checkpoint_sec < 10) wal->checkpoint_sec = 10;
  wal->savepoint_sec = opts->wal.savepoint_sec ? opts->wal.savepoint_sec : 10;
  if (wal->savepoint_sec >= wal->checkpoint_sec) wal->savepoint_sec = wal->checkpoint_sec / 2;
  wal->buf = (uint8_t *)malloc(wal->bufsz);
  if (!wal->buf) rc = zvrc_alloc_error();

  if (!rc) {
    do {
      wal->fd = open(wal->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (wal->fd < 0 && errno == EINTR);
    if (wal->fd < 0) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  }
  if (!rc) rc = zvfs_io_lock(wal->fd, ZVFS_LOCK_EXCLUSIVE | (opts->lock_nowait ? ZVFS_LOCK_NOWAIT : 0));
  if (!rc) {
    fsm_opts->exfile_opts.file_opts.dlsnr = &wal->lsnr;
    fsm_opts->map_flags |= ZVFS_MMAP_PRIVATE;
  }
  struct stat st;
  if (!rc && fstat(wal->fd, &st) < 0) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  if (!rc && (store->oflags & ZVKV_OPEN_TRUNCATE)) {
    rc = zvfs_io_ftruncate(wal->fd, 0);
    if (!rc) rc = zvfs_io_sync(wal->fd, false);
  } else if (!rc && st.st_size > 0) {
    zvfs_exfile ef;
    zvfs_exfile_opts xo = fsm_opts->exfile_opts;
    xo.file_opts.open_mode = ZVFS_OPEN_WRITE | ZVFS_OPEN_CREATE;
    xo.file_opts.dlsnr = nullptr;
    xo.locked = 0;
    rc = zvexfile_open(&ef, &xo);
    if (!rc) {
      zvfs_exfile_state xs;
      (void)ef.state(&ef, &xs);  // always 0 on an open file
      rc = zval_recover(wal, &ef, unpacked ? 2 : 1, xs.file.fd);
      zvrc rc2 = ef.close(&ef);
      zvrc_keep_first(&rc, rc2, "close after recovery");
    }
  }
  if (!rc) {
    if (fstat(wal->fd, &st) < 0) {
      rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    } else {
      wal->foff = (uint64_t)st.st_size;
      wal->salt = new_salt(wal);
    }
  }
  if (rc) {
    store->wal = nullptr;
    zvkv_set_fatal(store, rc);
    zval_destroy(wal);
  }
  return rc;
}
