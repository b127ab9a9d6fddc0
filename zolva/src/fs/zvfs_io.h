// Private to the file layers and the write-ahead log: the descriptor calls that change
// files (write, truncate, sync), routed through one hook so that tests can inject faults
// (fail the Nth call with EIO or ENOSPC). Without a hook they are plain calls that retry
// after EINTR. Not part of the public API.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvlog.h"

enum zvfs_io_op { ZVFS_IO_WRITE = 1, ZVFS_IO_TRUNCATE = 2, ZVFS_IO_SYNC = 3 };

// Returns an errno to make the call fail (with EIO/ENOSPC the write writes nothing), or 0.
typedef int (*zvfs_io_fault_fn)(zvfs_io_op op, int fd, void *user);

// Installs (or with null removes) the process-wide fault hook; tests only.
void zvfs_io_set_fault(zvfs_io_fault_fn fn, void *user);

// One positioned write; the count may be short. 70002 with errno on failure.
[[nodiscard]] zvrc zvfs_io_pwrite(int fd, uint64_t off, const void *buf, size_t len, size_t *out);
// Writes all bytes at off (short writes continued); 70002 with errno, *out the bytes written.
[[nodiscard]] zvrc zvfs_io_pwrite_all(int fd, uint64_t off, const void *buf, size_t len, size_t *out);
// One positioned read (EINTR retried); the count may be short, 0 at the end.
[[nodiscard]] zvrc zvfs_io_pread(int fd, uint64_t off, void *buf, size_t len, size_t *out);
[[nodiscard]] zvrc zvfs_io_ftruncate(int fd, uint64_t len);
// data true: fdatasync, else fsync.
[[nodiscard]] zvrc zvfs_io_sync(int fd, bool data);
// fsync of the directory holding path (after a create or rename).
[[nodiscard]] zvrc zvfs_io_sync_dir(const char *path);
// Whole-file lock (mode as ZVFS_LOCK_*; 0 does nothing) with OFD locks; zvfs_io_unlock releases.
[[nodiscard]] zvrc zvfs_io_lock(int fd, uint8_t mode);
[[nodiscard]] zvrc zvfs_io_unlock(int fd);
// Copies len bytes inside fd from off to noff (overlap only with noff below off).
[[nodiscard]] zvrc zvfs_io_copy_range(int fd, uint64_t off, uint64_t len, uint64_t noff);
// The page size, cached.
size_t zvfs_page_size();
