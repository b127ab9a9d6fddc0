// The plain file (see zvfile.h): open with mode normalisation, lock, positional I/O and
// listener notifications. Truncation happens after the lock is taken, and "new or existing"
// is read from fstat then, so two processes never both take a file for new.
#include "zvfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "zolva.h"
#include "zvfs_io.h"
#include "zvu.h"

// Fills a caller's record with function slots over one heap-allocated state, which owns the
// descriptor and a private copy of the path. zvfile_open sets the slots first and attaches the
// state last, so an open that fails in between leaves a record whose reads and writes return
// ZV_ERROR_INVALID_STATE. Writes, copies and syncs act on the descriptor first and reach the
// listener only when that succeeded. Closing frees the state and clears the pointer, so a second
// close returns 0.
struct zvfile_impl {
  int fd;
  uint8_t status;
  zvfs_file_opts opts;
  char *path;
  zvfs_dlsnr *dlsnr;
};

namespace {

// The slots are called later without a null test, so one empty slot must reject the listener at
// open.
bool dlsnr_complete(const zvfs_dlsnr *l) {
  return l->on_open && l->on_close && l->on_fill && l->on_copy && l->on_write && l->on_resize && l->on_sync;
}

zvrc f_write(zvfs_file *f, int64_t off, const void *buf, size_t siz, size_t *sp) {
  zvfile_impl *impl = f->impl;
  if (sp) *sp = 0;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  if (!(impl->opts.open_mode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  if (off < 0) return ZV_ERROR_OUT_OF_BOUNDS;
  size_t n = 0;
  zvrc rc = zvfs_io_pwrite_all(impl->fd, (uint64_t)off, buf, siz, &n);
  // The count is stored before the error check, so a failed write still reports how many bytes
  // went out before it.
  if (sp) *sp = n;
  if (rc) return rc;
  // A listener error becomes the result even though the bytes are already in the file.
  if (impl->dlsnr) rc = impl->dlsnr->on_write(impl->dlsnr, (uint64_t)off, buf, siz, 0);
  return rc;
}

zvrc f_read(zvfs_file *f, int64_t off, void *buf, size_t siz, size_t *sp) {
  zvfile_impl *impl = f->impl;
  if (sp) *sp = 0;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  if (off < 0) return ZV_ERROR_OUT_OF_BOUNDS;
  size_t done = 0;
  zvrc rc = 0;
  // Loops over short reads until the buffer is full or the file ends. Reading 100 bytes at 950 of
  // a 1000-byte file gets 50, then 0, and returns success with a count of 50.
  while (done < siz) {
    size_t n = 0;
    rc = zvfs_io_pread(impl->fd, (uint64_t)off + done, (uint8_t *)buf + done, siz - done, &n);
    if (rc || n == 0) break;
    done += n;
  }
  // After an error the count is 0, although earlier rounds may already have changed the buffer.
  if (sp) *sp = rc ? 0 : done;
  return rc;
}

zvrc f_copy(zvfs_file *f, int64_t off, uint64_t siz, uint64_t noff) {
  zvfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  if (!(impl->opts.open_mode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  if (off < 0) return ZV_ERROR_OUT_OF_BOUNDS;
  zvrc rc = zvfs_io_copy_range(impl->fd, (uint64_t)off, siz, noff);
  if (!rc && impl->dlsnr) rc = impl->dlsnr->on_copy(impl->dlsnr, (uint64_t)off, siz, noff, 0);
  return rc;
}

zvrc f_sync(zvfs_file *f, uint8_t flags) {
  zvfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = zvfs_io_sync(impl->fd, flags & ZVFS_SYNC_DATA);
  if (!rc && impl->dlsnr) rc = impl->dlsnr->on_sync(impl->dlsnr, 0);
  return rc;
}

zvrc f_state(zvfs_file *f, zvfs_state *st) {
  // Clearing first makes a closed file read as is_open 0; fd is then 0 too, so test is_open before
  // using it.
  memset(st, 0, sizeof(*st));
  zvfile_impl *impl = f->impl;
  if (!impl) return 0;
  st->is_open = 1;
  st->status = impl->status;
  st->opts = impl->opts;
  st->fd = impl->fd;
  return 0;
}

void impl_free(zvfile_impl *impl) {
  free(impl->path);
  free(impl);
}

zvrc f_close(zvfs_file *f) {
  if (!f || !f->impl) return 0;
  zvfile_impl *impl = f->impl;
  zvrc rc = 0;
  // The name goes while the lock is still held, and before impl_free releases the path it needs.
  if (impl->opts.open_mode & ZVFS_OPEN_UNLINK) (void)unlink(impl->path);  // result ignored by design
  if (impl->opts.lock_flags) rc = zvfs_io_unlock(impl->fd);
  if (close(impl->fd) < 0) {
    zvrc crc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    // The unlock error came first and is the one returned, so the close error is only logged.
    if (rc) {
      ZVL_ERROR(crc, "close of %s", impl->path);
    } else {
      rc = crc;
    }
  }
  impl_free(impl);
  f->impl = nullptr;
  return rc;
}

}  // namespace

zvrc zvfile_init() {
  return zv_init();
}

zvrc zvfile_open(zvfs_file *f, const zvfs_file_opts *opts) {
  if (!f || !opts || !opts->path) return ZV_ERROR_INVALID_ARGS;
  memset(f, 0, sizeof(*f));
  f->write = f_write;
  f->read = f_read;
  f->close = f_close;
  f->sync = f_sync;
  f->state = f_state;
  f->copy = f_copy;
  zvrc rc = zvfile_init();
  if (rc) return rc;

  zvfile_impl *impl = (zvfile_impl *)calloc(1, sizeof(*impl));
  if (!impl) return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  impl->fd = -1;
  impl->opts = *opts;
  impl->dlsnr = opts->dlsnr;
  if (impl->dlsnr && !dlsnr_complete(impl->dlsnr)) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "Invalid 'opts->dlsnr' specified");
    free(impl);
    return ZV_ERROR_INVALID_ARGS;
  }
  uint8_t omode = opts->open_mode;
  if (omode & ZVFS_OPEN_TMP) {
    impl->path = zvp_tmp_path(opts->path);
    if (!impl->path) {
      // The code is built before free, while errno still belongs to the failed call; ENOMEM stands
      // in when errno is 0.
      rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno ? errno : ENOMEM);
      free(impl);
      return rc;
    }
  } else {
    // The scan stops one byte past the limit: a 4096-byte path passes, and anything longer counts
    // as 4097 and is refused.
    size_t len = strnlen(opts->path, ZVFS_MAX_PATH + 1);
    if (len > ZVFS_MAX_PATH) {
      free(impl);
      return zvrc_with_errno(ZV_ERROR_ERRNO, ENAMETOOLONG);
    }
    impl->path = strdup(opts->path);
    if (!impl->path) {
      free(impl);
      return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    }
  }
  // State records hand out this pointer, so it must not depend on the caller's string; it stays
  // valid until close.
  impl->opts.path = impl->path;

  uint8_t lmode = opts->lock_flags;
  // The order of these steps matters, since later ones build on bits set earlier. Mode 0 becomes
  // create, read and write (0x07); ZVFS_OPEN_TMP alone (0x20) gains read and truncate, then write
  // and create, ending as 0x2F.
  if (!omode) omode = ZVFS_OPEN_CREATE;
  omode |= ZVFS_OPEN_READ;
  if (omode & ZVFS_OPEN_TMP) {
    omode |= ZVFS_OPEN_READ | ZVFS_OPEN_TRUNC;
    lmode |= ZVFS_LOCK_EXCLUSIVE;
  }
  if (omode & ZVFS_OPEN_TRUNC) omode |= ZVFS_OPEN_WRITE | ZVFS_OPEN_CREATE;
  // Unlink brings write access but not creation, so a missing file still fails to open.
  if (omode & (ZVFS_OPEN_CREATE | ZVFS_OPEN_UNLINK)) omode |= ZVFS_OPEN_WRITE;
  if (!(omode & ZVFS_OPEN_WRITE)) lmode &= (uint8_t)~ZVFS_LOCK_EXCLUSIVE;
  // ZVFS_LOCK_NOWAIT names no kind of lock, so alone (0x04) it becomes a shared request (0x05).
  if (lmode && !(lmode & (ZVFS_LOCK_SHARED | ZVFS_LOCK_EXCLUSIVE))) lmode |= ZVFS_LOCK_SHARED;
  impl->opts.open_mode = omode;
  impl->opts.lock_flags = lmode;
  if (!impl->opts.permissions) impl->opts.permissions = 0666;

  // The truncation waits for the lock: another holder of the file must not see it cut.
  int oflags = O_CLOEXEC;
  if (omode & ZVFS_OPEN_WRITE) {
    oflags |= O_RDWR;
    if (omode & ZVFS_OPEN_CREATE) oflags |= O_CREAT;
  } else {
    oflags |= O_RDONLY;
  }
  do {
    impl->fd = open(impl->path, oflags, (mode_t)impl->opts.permissions);
  } while (impl->fd < 0 && errno == EINTR);
  if (impl->fd < 0) {
    rc = errno == ENOENT ? (zvrc)ZV_ERROR_NOT_EXISTS : zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    goto fail;
  }
  if (lmode) {
    rc = zvfs_io_lock(impl->fd, lmode);
    if (rc) goto fail;
  }
  if (omode & ZVFS_OPEN_TRUNC) {
    rc = zvfs_io_ftruncate(impl->fd, 0);
    if (rc) goto fail;
    impl->status = ZVFS_STATUS_NEW;
  } else {
    struct stat st;
    if (fstat(impl->fd, &st) < 0) {
      rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
      goto fail;
    }
    // An existing but empty file also counts as new.
    impl->status = st.st_size == 0 ? ZVFS_STATUS_NEW : ZVFS_STATUS_EXISTING;
  }
  f->impl = impl;
  return 0;

fail:
  // rc already holds the error, so this close cannot disturb it; fd is still negative when open
  // itself failed.
  if (impl->fd >= 0) close(impl->fd);
  impl_free(impl);
  f->impl = nullptr;
  return rc;
}
