// Platform layer: clocks, file status, whole-file locks, interrupt-safe reads and writes,
// truncation, sync, directories, the executable's path and thread names.
// Turns every OS failure into a zvrc (70001/70002 carry errno, 70010 bad descriptor,
// 70003 would block; descriptors below 0 and 0xFFFF are invalid).
// Stateless apart from the cached page size; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "zvlog.h"

struct zvp_stat {
  uint64_t size;
  uint64_t atime;  // ms since the epoch
  uint64_t ctime;
  uint64_t mtime;
  uint32_t ftype;  // ZVP_FTYPE_*
};

enum : uint32_t { ZVP_FTYPE_FILE = 0, ZVP_FTYPE_DIR = 1, ZVP_FTYPE_LINK = 2, ZVP_FTYPE_OTHER = 3 };

// Lock modes: 0 no lock; any other value a whole-file lock, shared unless ZVP_LOCK_WRITE;
// ZVP_LOCK_NOWAIT fails at once on a conflicting lock instead of waiting.
enum : uint8_t { ZVP_LOCK_NONE = 0, ZVP_LOCK_READ = 0x01, ZVP_LOCK_WRITE = 0x02, ZVP_LOCK_NOWAIT = 0x04 };
// Seek origins; any other value counts as ZVP_SEEK_SET.
enum : int { ZVP_SEEK_SET = 1, ZVP_SEEK_CUR = 2, ZVP_SEEK_END = 3 };

// clock_gettime; failure: ZV_ERROR_ERRNO with errno.
[[nodiscard]] zvrc zvp_clock_get(clockid_t clock, struct timespec *out);
// Milliseconds of the real-time (monotonic false, epoch origin) or monotonic clock, rounded
// to nearest; *out is 0 on failure.
[[nodiscard]] zvrc zvp_time_ms(uint64_t *out, bool monotonic);
// Sleeps ms milliseconds; an interrupted or failed sleep is not resumed and returns
// ZV_ERROR_THREADING_ERRNO with errno.
[[nodiscard]] zvrc zvp_sleep_ms(uint64_t ms);

// Status of path (symbolic links followed). *out is zeroed first.
// ZV_ERROR_NOT_EXISTS (no errno) when the path does not exist.
[[nodiscard]] zvrc zvp_fstat_path(const char *path, struct zvp_stat *out);
// Status of an open descriptor. *out is zeroed first.
[[nodiscard]] zvrc zvp_fstat_fd(int fd, struct zvp_stat *out);
// Status of path, or of fd when path is null. *out is zeroed first.
[[nodiscard]] zvrc zvp_fstat_any(const char *path, int fd, struct zvp_stat *out);

// Takes a whole-file lock in mode (see ZVP_LOCK_*); mode 0 does nothing. The lock belongs to
// the open file description, so another descriptor of the same process conflicts with it and
// closing that other descriptor leaves it in place. ZV_ERROR_INVALID_HANDLE for a bad fd; a
// conflicting lock under ZVP_LOCK_NOWAIT is ZV_ERROR_IO_ERRNO with EAGAIN.
[[nodiscard]] zvrc zvp_flock(int fd, uint8_t mode);
// Releases the whole-file lock taken through fd. ZV_ERROR_INVALID_HANDLE for a bad fd.
[[nodiscard]] zvrc zvp_unlock(int fd);

// One positioned read; *out_count may be short (0 at end of file) and is 0 on any error.
// EINTR is repeated; ZV_ERROR_TRY_AGAIN on EAGAIN.
[[nodiscard]] zvrc zvp_pread(int fd, off_t off, void *buf, size_t len, size_t *out_count);
// One read at the current position, same rules as zvp_pread.
[[nodiscard]] zvrc zvp_read(int fd, void *buf, size_t len, size_t *out_count);
// One positioned write, same rules as zvp_pread; the count may be short.
[[nodiscard]] zvrc zvp_pwrite(int fd, off_t off, const void *data, size_t len, size_t *out_count);
// Writes all len bytes at the current position, repeating after EINTR and short writes.
// ZV_ERROR_TRY_AGAIN on EAGAIN (some bytes may have been written).
[[nodiscard]] zvrc zvp_write(int fd, const void *data, size_t len);
// Moves the position (origin ZVP_SEEK_*); *out_pos (may be null) is set to 0 first, then to
// the new position. ZV_ERROR_INVALID_HANDLE for a bad fd.
[[nodiscard]] zvrc zvp_lseek(int fd, off_t off, int origin, off_t *out_pos);
// Copies len bytes inside one file from off to new_off in 4096-byte steps; only the bytes
// the file holds at the call are copied (success when the source runs past the end). ZV_ERROR_INVALID_HANDLE for a bad fd, ZV_ERROR_INVALID_ARGS for a
// negative value, ZV_ERROR_OVERFLOW when the ranges overlap with new_off after off,
// ZV_ERROR_INVALID_STATE on a short write.
[[nodiscard]] zvrc zvp_copy_range(int fd, off_t off, off_t len, off_t new_off);

// Sets the file size.
[[nodiscard]] zvrc zvp_ftruncate(int fd, off_t len);
// Sets the file size like zvp_ftruncate (it reserves no blocks).
[[nodiscard]] zvrc zvp_fallocate(int fd, off_t len);
[[nodiscard]] zvrc zvp_fsync(int fd);
[[nodiscard]] zvrc zvp_fdatasync(int fd);
// Closes fd; an invalid descriptor is ignored (0).
[[nodiscard]] zvrc zvp_close(int fd);

// The system page size, asked once and cached.
size_t zvp_page_size();
// The number of online processors, at least 1.
int zvp_num_cpu_cores();
// The processors this process may run on, at least 1: those of its affinity, at most its
// control group's CPU quota (rounded up).
int zvp_usable_cpu_cores();
// The processors a cgroup "cpu.max" text ("QUOTA PERIOD") allows, rounded up; 0 for "max" or
// a text that is not one.
int zvp_cpu_max_cores(const char *cpu_max);
// Writes the running executable's path with a NUL into buf. When it does not fit in size
// bytes, returns ZV_ERROR_ERRNO with ENAMETOOLONG and leaves an empty text (when size > 0).
[[nodiscard]] zvrc zvp_exec_path(char *buf, size_t size);
// Writes the first min(size, 4) bytes of "/tmp" (no terminator) and returns that count.
size_t zvp_tmpdir(char *buf, size_t size);
// Names the calling thread (its first 15 characters); a null name does nothing.
void zvp_set_thread_name(const char *name);
// Caches the page size; returns 0. Called by zv_init.
[[nodiscard]] zvrc zvp_init();

// Creates every missing directory of path with mode 0700; existing directories are fine.
// ZV_ERROR_ERRNO with errno on failure (ENAMETOOLONG from 4096 characters; ENOTDIR when
// path itself exists and is no directory).
[[nodiscard]] zvrc zvp_mkdirs(const char *path);
// Removes a whole directory tree, contents first, following no symbolic links and staying on
// one file system. An entry that cannot be removed is reported with perror on stderr and
// stops the walk: ZV_ERROR_IO_ERRNO with errno.
[[nodiscard]] zvrc zvp_removedir(const char *path);
