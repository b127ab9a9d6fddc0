// Descriptor calls of the file layers with an optional fault hook (see zvfs_io.h), over the
// platform layer.
#include "zvfs_io.h"

#include "zvp.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Wraps the platform's descriptor calls and adds the loops and checks the file layers need on top.
// Writes, truncations and syncs first ask a process-wide hook, whose nonzero answer is returned as
// an errno-style failure without touching the file; reads and locks bypass it. The full-length
// write and the range copy are built on the single-call wrappers, so the hook sees each of their
// chunks.
std::atomic<zvfs_io_fault_fn> g_fault{nullptr};
std::atomic<void *> g_fault_user{nullptr};

int fault(zvfs_io_op op, int fd) {
  zvfs_io_fault_fn fn = g_fault.load(std::memory_order_acquire);
  return fn ? fn(op, fd, g_fault_user.load(std::memory_order_acquire)) : 0;
}

}  // namespace

void zvfs_io_set_fault(zvfs_io_fault_fn fn, void *user) {
  // The argument is stored before the function, so a thread that sees the new function also sees
  // its argument.
  g_fault_user.store(user, std::memory_order_release);
  g_fault.store(fn, std::memory_order_release);
}

size_t zvfs_page_size() {
  return zvp_page_size();
}

zvrc zvfs_io_pwrite(int fd, uint64_t off, const void *buf, size_t len, size_t *out) {
  *out = 0;
  if (int e = fault(ZVFS_IO_WRITE, fd)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, e);
  return zvp_pwrite(fd, (off_t)off, buf, len, out);
}

zvrc zvfs_io_pwrite_all(int fd, uint64_t off, const void *buf, size_t len, size_t *out) {
  const uint8_t *p = (const uint8_t *)buf;
  size_t done = 0;
  zvrc rc = 0;
  while (done < len) {
    size_t n = 0;
    rc = zvfs_io_pwrite(fd, off + done, p + done, len - done, &n);
    if (rc) break;
    // A write that makes no progress would loop forever, so it ends as ENOSPC.
    if (n == 0) {
      rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, ENOSPC);
      break;
    }
    done += n;
  }
  if (out) *out = done;
  return rc;
}

zvrc zvfs_io_pread(int fd, uint64_t off, void *buf, size_t len, size_t *out) {
  return zvp_pread(fd, (off_t)off, buf, len, out);
}

zvrc zvfs_io_ftruncate(int fd, uint64_t len) {
  if (int e = fault(ZVFS_IO_TRUNCATE, fd)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, e);
  return zvp_ftruncate(fd, (off_t)len);
}

zvrc zvfs_io_sync(int fd, bool data) {
  if (int e = fault(ZVFS_IO_SYNC, fd)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, e);
  return data ? zvp_fdatasync(fd) : zvp_fsync(fd);
}

zvrc zvfs_io_sync_dir(const char *path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  // The parent is cut from the path: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
  dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  zvrc rc = zvfs_io_sync(fd, false);
  close(fd);
  return rc;
}

zvrc zvfs_io_lock(int fd, uint8_t mode) {
  return zvp_flock(fd, mode);
}

zvrc zvfs_io_unlock(int fd) {
  return zvp_unlock(fd);
}

zvrc zvfs_io_copy_range(int fd, uint64_t off, uint64_t len, uint64_t noff) {
  if (fd < 0) return ZV_ERROR_INVALID_HANDLE;
  // Chunks are copied front to back, so a target starting inside the source would overwrite bytes
  // not yet read: with off 0, len 8192 and noff 4096, the first chunk destroys the second. A
  // target below the source may overlap, as writes stay behind the reads.
  if (noff > off && noff < off + len) return ZV_ERROR_OVERFLOW;
  if (len > 4096) (void)posix_fadvise(fd, (off_t)off, (off_t)len, POSIX_FADV_SEQUENTIAL);  // advice only
  uint8_t buf[4096];
  zvrc rc = 0;
  for (uint64_t done = 0; done < len;) {
    size_t n = 0, w = 0;
    size_t want = len - done < sizeof(buf) ? (size_t)(len - done) : sizeof(buf);
    rc = zvfs_io_pread(fd, off + done, buf, want, &n);
    // Reaching the end of the file stops the copy early and still returns success.
    if (rc || n == 0) break;
    rc = zvfs_io_pwrite_all(fd, noff + done, buf, n, &w);
    if (rc) break;
    done += n;
  }
  if (len > 4096) (void)posix_fadvise(fd, (off_t)off, (off_t)len, POSIX_FADV_NORMAL);  // advice only
  return rc;
}
