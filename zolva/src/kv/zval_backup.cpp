// Online backup of a store with a log, and its unpacking at open.
//
// Backup file: [0, D) the data file as the backup's own checkpoint left it, then the log's
// segments recorded since, ending with the backup's savepoint, then u64 D and u32 0xBACBAC69.
// States: 0 none, 1 started, 2 own checkpoint, 3 copying the data file (checkpoints wait),
// 4 copying the log, 5 final savepoint and the rest of the log. The file is written as
// target + ".tmp", synced, renamed and its directory synced.
//
// Unpacking turns the backup back into data file + log without cutting anything first: the
// log written beside it starts with a segment {WBRESIZE to D, WBFIXPOINT}, followed by the
// backup's segments (reset-only segments dropped, so recovery modes 1 and 2 agree). The
// replay then cuts the data file; a crash at any point is recovered by the next open.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zval_int.h"
#include "zvfs_io.h"
#include "zvp.h"

namespace {

const size_t kPiece = 16384;

// Copies [off, off + len) of src to dst at doff; *copied the bytes copied.
zvrc copy_fd(int src, uint64_t off, uint64_t len, int dst, uint64_t doff) {
  std::vector<uint8_t> buf(kPiece);
  for (uint64_t done = 0; done < len;) {
    size_t want = len - done < kPiece ? (size_t)(len - done) : kPiece, n = 0;
    zvrc rc = zvfs_io_pread(src, off + done, buf.data(), want, &n);
    if (rc) return rc;
    if (n == 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, EIO);  // the file shrank under us
    rc = zvfs_io_pwrite_all(dst, doff + done, buf.data(), n, nullptr);
    if (rc) return rc;
    done += n;
  }
  return 0;
}

std::string canonical(const std::string &p) {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  return ec ? p : r.string();
}

bool same_file(const std::string &a, const std::string &b) {
  if (canonical(a) == canonical(b)) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void set_state(zval *wal, int s) {
  pthread_mutex_lock(&wal->mtx);
  wal->bkstate = s;
  pthread_cond_broadcast(&wal->cond);
  pthread_mutex_unlock(&wal->mtx);
}

}  // namespace

zvrc zval_online_backup(ZVKV *store, uint64_t *out_ts, const char *target) {
  if (out_ts) *out_ts = 0;
  if (!target || !*target) return ZV_ERROR_INVALID_ARGS;
  zval *wal = store->wal;
  if (!wal) return ZVKV_ERROR_WAL_MODE_REQUIRED;
  std::string tgt(target), tmp = tgt + ".tmp";
  for (const std::string &own : {std::string(store->path), wal->path}) {
    if (same_file(tgt, own) || same_file(tmp, own)) {
      ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "Backup target %s is the store's own file", target);
      return ZV_ERROR_INVALID_ARGS;
    }
  }
  pthread_mutex_lock(&wal->mtx);
  bool busy = wal->bkstate != 0;
  if (!busy) wal->bkstate = 1;
  pthread_mutex_unlock(&wal->mtx);
  if (busy) return ZVKV_ERROR_BACKUP_IN_PROGRESS;

  zvrc rc = 0;
  bool locked = false;
  uint64_t ts = 0, D = 0, lend = 0, pos = 0;
  int fd;
  do {
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);

  if (!rc) rc = zval_lock(wal);
  if (!rc) {
    locked = true;
    wal->bkstate = 2;
    uint64_t t;
    rc = zval_checkpoint(wal, &t, false);
    wal->bkstate = 3;
    zvrc urc = zval_unlock(wal);
    locked = false;
    if (!rc) rc = urc;
  }
  if (!rc) {
    struct stat st;
    if (fstat(wal->data_fd, &st) < 0) {
      rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    } else {
      // The data file only grows meanwhile (zeros past the old end); its first D bytes stay.
      D = (uint64_t)st.st_size;
      rc = copy_fd(wal->data_fd, 0, D, fd, 0);
      pos = D;
    }
  }
  if (!rc) {
    pthread_mutex_lock(&wal->mtx);
    wal->bkstate = 4;
    rc = zval_flush_lk(wal);
    lend = wal->foff;
    pthread_mutex_unlock(&wal->mtx);
  }
  if (!rc) {
    rc = copy_fd(wal->fd, 0, lend, fd, pos);
    pos += lend;
  }
  if (!rc) rc = zval_lock(wal);
  if (!rc) {
    locked = true;
    wal->bkstate = 5;
    rc = zval_savepoint(wal, &ts, true);
    if (!rc && wal->foff < lend) rc = ZV_ERROR_INVALID_STATE;  // the log cannot shrink in a backup
    if (!rc) {
      rc = copy_fd(wal->fd, lend, wal->foff - lend, fd, pos);
      pos += wal->foff - lend;
    }
    if (!rc) {
      uint8_t trailer[12];
      zvkv_put_u64(trailer, D);
      zvkv_put_u32(trailer + 8, ZVKV_BACKUP_MAGIC);
      rc = zvfs_io_pwrite_all(fd, pos, trailer, sizeof(trailer), nullptr);
    }
    wal->bkstate = 0;
    zvrc urc = zval_unlock(wal);
    locked = false;
    if (!rc) rc = urc;
  }
  (void)locked;
  if (wal->bkstate != 0) set_state(wal, 0);
  if (fd >= 0) {
    zvrc src = zvfs_io_sync(fd, true);
    if (close(fd) < 0 && !src) src = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    if (rc) {
      if (src) ZVL_ERROR(src, "closing the backup file");
    } else {
      rc = src;
    }
  }
  if (!rc && rename(tmp.c_str(), tgt.c_str()) < 0) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  if (!rc) rc = zvfs_io_sync_dir(tgt.c_str());
  if (rc) {
    (void)unlink(tmp.c_str());  // best effort; the target is untouched
    return rc;
  }
  if (out_ts) *out_ts = ts;
  zvrc crc = zval_request_checkpoint(store, true);
  if (crc) ZVL_ERROR(crc, "checkpoint request after a backup");
  return 0;
}

zvrc zval_unpack_backup(const char *path, const char *wal_path, uint8_t lock_nowait, bool *unpacked) {
  *unpacked = false;
  struct stat st;
  if (stat(wal_path, &st) == 0) return 0;  // a live store always has its log: not a backup
  int fd;
  do {
    fd = open(path, O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? 0 : zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  zvrc rc = zvfs_io_lock(fd, ZVFS_LOCK_EXCLUSIVE | (lock_nowait ? ZVFS_LOCK_NOWAIT : 0));
  uint64_t ps = zvfs_page_size(), size = 0;
  void *m = MAP_FAILED;
  size_t mlen = 0;
  const uint8_t *b = nullptr;
  bool is_backup = false;
  uint64_t D = 0;
  if (!rc && fstat(fd, &st) < 0) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  if (!rc) {
    size = (uint64_t)st.st_size;
    if (size >= ps && size >= 24) {
      mlen = (size_t)size;
      m = mmap(nullptr, mlen, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED) rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    }
  }
  if (!rc && m != MAP_FAILED) {
    b = (const uint8_t *)m;
    D = zvkv_get_u64(b + size - 12);
    is_backup = zvkv_get_u32(b) == ZVFSM_MAGIC && zvkv_get_u32(b + 77) == ZVKV_MAGIC &&
                zvkv_get_u32(b + size - 4) == ZVKV_BACKUP_MAGIC && (D == size - 12 || D <= size - 24) && D % ps == 0 &&
                D > 0 && (D == size - 12 || b[D] == ZVAL_WBSEP);
  }
  uint32_t salt = 0;
  if (is_backup && D < size - 12) {
    // The log part must parse to its very end with valid checksums.
    zval probe;
    probe.check_crc = true;
    zval_scan_res sr;
    rc = zval_scan(&probe, b + D, size - 12 - D, &sr);
    is_backup = !rc && sr.end == size - 12 - D && sr.has_fix;
    salt = sr.salt;
  }
  if (!rc && is_backup) {
    ZVL_WARN(0, "Unpacking WAL from online backup into: %s", wal_path);
    std::string tmp = std::string(wal_path) + ".tmp";
    int wfd;
    do {
      wfd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (wfd < 0 && errno == EINTR);
    if (wfd < 0) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    if (!salt) salt = 1;
    uint64_t wpos = 0;
    if (!rc) {
      uint8_t seg[12 + 20 + 12] = {ZVAL_WBSEP, (uint8_t)salt, (uint8_t)(salt >> 8), (uint8_t)(salt >> 16)};
      uint8_t *r = seg + 12;
      r[0] = ZVAL_WBRESIZE;
      zvkv_put_u64(r + 4, (size + ps - 1) / ps * ps);
      zvkv_put_u64(r + 12, D);
      r[20] = ZVAL_WBFIXPOINT;
      zvkv_put_u64(r + 24, 0);
      zvkv_put_u32(seg + 4, zval_crc(seg + 12, 32));
      zvkv_put_u32(seg + 8, 32);
      rc = zvfs_io_pwrite_all(wfd, 0, seg, sizeof(seg), nullptr);
      wpos = sizeof(seg);
    }
    // Copy the segments, leaving out those that only hold a reset marker.
    for (uint64_t p = D; !rc && p < size - 12;) {
      uint32_t slen = zvkv_get_u32(b + p + 8);
      uint64_t segend = p + 12 + slen, next = segend;
      // A WBWRITE head ending the segment carries its data behind it.
      for (uint64_t q = p + 12; q < segend;) {
        uint8_t code = b[q];
        uint64_t rl = code == ZVAL_WBSET ? 24 : code == ZVAL_WBCOPY ? 28 : code == ZVAL_WBWRITE ? 20
                    : code == ZVAL_WBRESIZE ? 20 : code == ZVAL_WBFIXPOINT ? 12 : 4;
        if (code == ZVAL_WBWRITE) {
          uint32_t dl = zvkv_get_u32(b + q + 8);
          if (q + 20 == segend) {
            next = segend + dl;
          } else {
            rl += dl;
          }
        }
        q += rl;
      }
      bool reset_only = slen == 4 && b[p + 12] == ZVAL_WBRESET;
      if (!reset_only) {
        rc = zvfs_io_pwrite_all(wfd, wpos, b + p, next - p, nullptr);
        wpos += next - p;
      }
      p = next;
    }
    if (wfd >= 0) {
      if (!rc) rc = zvfs_io_sync(wfd, true);
      if (close(wfd) < 0 && !rc) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    }
    if (!rc && rename(tmp.c_str(), wal_path) < 0) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    if (!rc) rc = zvfs_io_sync_dir(wal_path);
    if (rc) {
      (void)unlink(tmp.c_str());  // best effort; the backup itself is untouched
    } else {
      *unpacked = true;
    }
  }
  if (m != MAP_FAILED) munmap(m, mlen);
  zvrc urc = zvfs_io_unlock(fd);
  if (urc && !rc) rc = urc;
  close(fd);
  return rc;
}
