// Platform layer: thin wrappers over Linux system calls that map errno to zvrc.
// Whole-file locks are open-file-description locks, so they follow the descriptor that took
// them, not the process. Only the page size is cached (written once, same value by any thread).
#include "zvp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <ftw.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t COPY_CHUNK = 4096;
constexpr size_t PATH_LIMIT = 4096;

std::atomic<size_t> g_page_size{0};

bool fd_invalid(int fd) {
  return fd < 0 || fd == 0xFFFF;
}

// A would-block result becomes ZV_ERROR_TRY_AGAIN without an errno, so callers can tell it from a
// real failure. Reads and writes come through here; set_lock does not, which is why a conflicting
// lock is reported as ZV_ERROR_IO_ERRNO.
zvrc io_errno(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return ZV_ERROR_TRY_AGAIN;
  return zvrc_with_errno(ZV_ERROR_IO_ERRNO, e);
}

// Adding half a millisecond before dividing rounds to nearest, and the result may carry into the
// next second: 1 s and 999500000 ns gives 1000 + 1000 = 2000.
uint64_t ts_ms(const struct timespec &ts) {
  return (uint64_t)ts.tv_sec * 1000 + ((uint64_t)ts.tv_nsec + 500000) / 1000000;
}

void fill_stat(const struct stat &st, struct zvp_stat *out) {
  out->size = (uint64_t)st.st_size;
  out->atime = ts_ms(st.st_atim);
  out->ctime = ts_ms(st.st_ctim);
  out->mtime = ts_ms(st.st_mtim);
  if (S_ISREG(st.st_mode)) {
    out->ftype = ZVP_FTYPE_FILE;
  } else if (S_ISDIR(st.st_mode)) {
    out->ftype = ZVP_FTYPE_DIR;
  } else if (S_ISLNK(st.st_mode)) {
    // stat follows links, so a path never ends here; a descriptor can, when it was opened on the
    // link itself with O_PATH and O_NOFOLLOW.
    out->ftype = ZVP_FTYPE_LINK;
  } else {
    out->ftype = ZVP_FTYPE_OTHER;
  }
}

zvrc set_lock(int fd, short type, bool wait) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));  // l_pid must be 0 for open-file-description locks
  fl.l_type = type;
  // l_start and l_len stay 0 from the memset, and a length of 0 means up to the end of the file
  // however far it grows, so the lock covers the whole file.
  fl.l_whence = SEEK_SET;
  int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  // Only a signal during the wait is retried; a conflict under F_OFD_SETLK leaves the loop at once
  // as an error.
  while (fcntl(fd, cmd, &fl) == -1) {
    if (errno != EINTR) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  }
  return 0;
}

// A reader or writer result: count bytes, or -1 with errno.
zvrc io_result(ssize_t n, size_t *out_count) {
  if (n < 0) {
    if (out_count) *out_count = 0;
    return io_errno(errno);
  }
  if (out_count) *out_count = (size_t)n;
  return 0;
}

// Callback of the nftw walk in zvp_removedir. A nonzero return stops the walk and becomes nftw's
// own result, so the errno travels back to the caller as that value.
int remove_entry(const char *fpath, const struct stat *, int type, struct FTW *) {
  int rv = (type == FTW_DP || type == FTW_D || type == FTW_DNR) ? rmdir(fpath) : unlink(fpath);
  if (rv) {
    // Saved first, because perror may change errno.
    int e = errno;
    perror(fpath);
    // Must not be 0 here, or nftw would go on as if the entry had been removed.
    return e ? e : EIO;
  }
  return 0;
}

}  // namespace

zvrc zvp_clock_get(clockid_t clock, struct timespec *out) {
  if (clock_gettime(clock, out)) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  return 0;
}

zvrc zvp_time_ms(uint64_t *out, bool monotonic) {
  struct timespec ts;
  zvrc rc = zvp_clock_get(monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts);
  if (rc) {
    *out = 0;
    return rc;
  }
  *out = ts_ms(ts);
  return 0;
}

zvrc zvp_sleep_ms(uint64_t ms) {
  struct timespec ts;
  // Split so that tv_nsec stays below one second, as nanosleep requires: 1500 ms becomes 1 s and
  // 500000000 ns.
  ts.tv_sec = (time_t)(ms / 1000);
  ts.tv_nsec = (long)(ms % 1000) * 1000000;
  if (nanosleep(&ts, nullptr)) return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, errno);
  return 0;
}

zvrc zvp_fstat_any(const char *path, int fd, struct zvp_stat *out) {
  memset(out, 0, sizeof(*out));
  struct stat st;
  int rv = path ? stat(path, &st) : fstat(fd, &st);
  if (rv) {
    // A dangling symbolic link also lands here, since stat looks for its target.
    if (errno == ENOENT) return ZV_ERROR_NOT_EXISTS;
    return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  }
  fill_stat(st, out);
  return 0;
}

zvrc zvp_fstat_path(const char *path, struct zvp_stat *out) {
  // Null has to be refused here: zvp_fstat_any would read it as a request to use the descriptor,
  // which is -1.
  if (!path) {
    memset(out, 0, sizeof(*out));
    return ZV_ERROR_INVALID_ARGS;
  }
  return zvp_fstat_any(path, -1, out);
}

zvrc zvp_fstat_fd(int fd, struct zvp_stat *out) {
  return zvp_fstat_any(nullptr, fd, out);
}

zvrc zvp_flock(int fd, uint8_t mode) {
  if (fd_invalid(fd)) return ZV_ERROR_INVALID_HANDLE;
  if (!mode) return 0;
  // The write bit wins over the read bit, and ZVP_LOCK_NOWAIT alone (0x04) asks for a shared lock
  // without waiting.
  return set_lock(fd, (mode & ZVP_LOCK_WRITE) ? F_WRLCK : F_RDLCK, !(mode & ZVP_LOCK_NOWAIT));
}

zvrc zvp_unlock(int fd) {
  if (fd_invalid(fd)) return ZV_ERROR_INVALID_HANDLE;
  return set_lock(fd, F_UNLCK, true);
}

zvrc zvp_pread(int fd, off_t off, void *buf, size_t len, size_t *out_count) {
  ssize_t n;
  // EINTR means nothing was transferred yet, so repeating the call cannot skip or duplicate bytes.
  do {
    n = pread(fd, buf, len, off);
  } while (n < 0 && errno == EINTR);
  return io_result(n, out_count);
}

zvrc zvp_read(int fd, void *buf, size_t len, size_t *out_count) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return io_result(n, out_count);
}

zvrc zvp_pwrite(int fd, off_t off, const void *data, size_t len, size_t *out_count) {
  ssize_t n;
  do {
    n = pwrite(fd, data, len, off);
  } while (n < 0 && errno == EINTR);
  return io_result(n, out_count);
}

zvrc zvp_write(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  // p and len move together, so each round offers only the rest: if 4 of 10 bytes are taken, the
  // next call gets p + 4 and 6. A len of 0 succeeds without a system call.
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_errno(errno);
    }
    if (n == 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, EIO);  // no progress: never spin
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

zvrc zvp_lseek(int fd, off_t off, int origin, off_t *out_pos) {
  if (out_pos) *out_pos = 0;
  if (fd_invalid(fd)) return ZV_ERROR_INVALID_HANDLE;
  // The ZVP_SEEK_* values differ from the system's and must be translated: ZVP_SEEK_SET is 1,
  // which Linux takes for SEEK_CUR.
  int whence = origin == ZVP_SEEK_CUR ? SEEK_CUR : origin == ZVP_SEEK_END ? SEEK_END : SEEK_SET;
  off_t pos = lseek(fd, off, whence);
  if (pos == (off_t)-1) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  if (out_pos) *out_pos = pos;
  return 0;
}

zvrc zvp_copy_range(int fd, off_t off, off_t len, off_t new_off) {
  if (fd_invalid(fd)) return ZV_ERROR_INVALID_HANDLE;
  // With negatives excluded, the subtractions below cannot overflow.
  if (off < 0 || len < 0 || new_off < 0) return ZV_ERROR_INVALID_ARGS;
  // A forward copy onto a later, overlapping range would read bytes it already overwrote.
  if (new_off > off && new_off - off < len) return ZV_ERROR_OVERFLOW;
  // Copy only what exists now: past the end, the writes would grow the file and later reads
  // would pick up the zeros of the gap they left.
  struct stat st;
  if (fstat(fd, &st)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  // For a 10000-byte file, off 8000 and len 5000 leave 2000 bytes to copy; off 12000 leaves 0, not
  // a negative length. Other file types keep len, as their st_size does not tell what can be read.
  if (S_ISREG(st.st_mode)) len = std::min(len, std::max<off_t>(st.st_size - off, 0));
  bool advised = (uint64_t)len > COPY_CHUNK;
  if (advised) (void)posix_fadvise(fd, off, len, POSIX_FADV_SEQUENTIAL);  // a hint only
  char buf[COPY_CHUNK];
  zvrc rc = 0;
  off_t done = 0;
  // Going upwards is right for an overlapping move to a lower offset: each write ends below the
  // next byte to be read. A len of 10000 takes steps of 4096, 4096 and 1808.
  while (done < len) {
    size_t want = (size_t)std::min<off_t>(len - done, (off_t)COPY_CHUNK);
    size_t got = 0;
    rc = zvp_pread(fd, off + done, buf, want, &got);
    // No bytes without an error means the source ended early, for example because the file was cut
    // after fstat; the copy then ends with success.
    if (rc || !got) break;
    size_t put = 0;
    rc = zvp_pwrite(fd, new_off + done, buf, got, &put);
    if (rc) break;
    if (put != got) {
      rc = ZV_ERROR_INVALID_STATE;
      break;
    }
    done += (off_t)got;
  }
  // The loop leaves by break, not return, so that this reset of the read-ahead hint also runs
  // after an error.
  if (advised) (void)posix_fadvise(fd, off, len, POSIX_FADV_NORMAL);
  return rc;
}

zvrc zvp_ftruncate(int fd, off_t len) {
  if (ftruncate(fd, len)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  return 0;
}

// A len below the current size cuts the file, so this must not be used merely to reserve room.
zvrc zvp_fallocate(int fd, off_t len) {
  return zvp_ftruncate(fd, len);
}

zvrc zvp_fsync(int fd) {
  if (fsync(fd)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  return 0;
}

zvrc zvp_fdatasync(int fd) {
  if (fdatasync(fd)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  return 0;
}

zvrc zvp_close(int fd) {
  if (fd_invalid(fd)) return 0;
  // Not repeated on EINTR: on Linux the descriptor is gone whatever close returns.
  if (close(fd)) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  return 0;
}

size_t zvp_page_size() {
  // 0 stands for not asked yet. Relaxed order is enough because no other data is published through
  // this value.
  size_t ps = g_page_size.load(std::memory_order_relaxed);
  if (!ps) {
    long v = sysconf(_SC_PAGESIZE);
    ps = v > 0 ? (size_t)v : 4096;
    g_page_size.store(ps, std::memory_order_relaxed);
  }
  return ps;
}

int zvp_num_cpu_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

int zvp_cpu_max_cores(const char *cpu_max) {
  long long quota = 0, period = 0;
  // "max 100000" fails to parse as two numbers and v1's unlimited quota of -1 is not positive, so
  // both give 0, meaning no limit.
  if (!cpu_max || sscanf(cpu_max, "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0) return 0;
  // Rounds up: 150000 of 100000 gives 249999 / 100000 = 2.
  long long n = (quota + period - 1) / period;
  // An absurdly large count is treated as no limit, which also keeps the cast to int in range.
  return n > 1024 * 1024 ? 0 : (int)n;
}

namespace {

std::string read_small_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "re");
  // A file that cannot be opened reads as empty text, which zvp_cpu_max_cores turns into no limit.
  if (!f) return out;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  return std::string(buf, n);
}

// The CPU quota of the process's control group and of every group above it (v2 "cpu.max",
// or v1's cfs quota and period), the smallest; 0 when none limits it.
int cgroup_cpu_cores() {
  std::string groups = read_small_file("/proc/self/cgroup");
  int best = 0;
  auto take = [&best](int n) {
    if (n > 0 && (best == 0 || n < best)) best = n;
  };
  size_t pos = 0;
  while (pos < groups.size()) {
    size_t end = groups.find('\n', pos);
    if (end == std::string::npos) end = groups.size();
    std::string line = groups.substr(pos, end - pos);
    pos = end + 1;
    // A line reads id:controllers:path. In "4:cpu,cpuacct:/app" the colons are at 1 and 13; only
    // the first two split, so a path may contain more.
    size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string ctrl = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    bool v2 = line.compare(0, a, "0") == 0 && ctrl.empty();
    bool v1 = false;
    // Compares whole names between commas, so "cpuset" or "cpuacct" alone does not count as "cpu".
    for (size_t s = 0; s <= ctrl.size();) {
      size_t e = ctrl.find(',', s);
      if (e == std::string::npos) e = ctrl.size();
      if (ctrl.compare(s, e - s, "cpu") == 0) v1 = true;
      s = e + 1;
    }
    if (!v1 && !v2) continue;
    std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + ctrl;
    // Climbs from the group to the root, "/a/b", "/a", "/", because a limit on a parent also binds
    // its children.
    for (;;) {
      std::string dir = root + (path == "/" ? "" : path);
      if (v2) {
        take(zvp_cpu_max_cores(read_small_file(dir + "/cpu.max").c_str()));
      } else {
        std::string q = read_small_file(dir + "/cpu.cfs_quota_us"), p = read_small_file(dir + "/cpu.cfs_period_us");
        // Joined, the two v1 files have the same "QUOTA PERIOD" form as cpu.max; if either is
        // missing, fewer than two numbers parse and the level sets no limit.
        take(zvp_cpu_max_cores((q + " " + p).c_str()));
      }
      if (path.empty() || path == "/") break;
      size_t up = path.rfind('/');
      path = up == 0 || up == std::string::npos ? "/" : path.substr(0, up);
    }
  }
  return best;
}

}  // namespace

int zvp_usable_cpu_cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // If the affinity call fails, 0 selects the count of online processors instead.
  int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (n <= 0) n = zvp_num_cpu_cores();
  int quota = cgroup_cpu_cores();
  // The quota can only lower the count: 8 processors with a quota of 3 give 3, but 2 with a quota
  // of 3 stay 2.
  if (quota > 0 && quota < n) n = quota;
  return n > 0 ? n : 1;
}

zvrc zvp_exec_path(char *buf, size_t size) {
  if (!buf) return ZV_ERROR_INVALID_ARGS;
  if (!size) return zvrc_with_errno(ZV_ERROR_ERRNO, ENAMETOOLONG);
  // readlink truncates silently: a result that fills the whole buffer may have been cut.
  ssize_t n = readlink("/proc/self/exe", buf, size);
  if (n < 0) {
    int e = errno;
    buf[0] = '\0';
    return zvrc_with_errno(ZV_ERROR_ERRNO, e);
  }
  if ((size_t)n >= size) {
    buf[0] = '\0';
    return zvrc_with_errno(ZV_ERROR_ERRNO, ENAMETOOLONG);
  }
  buf[n] = '\0';
  return 0;
}

size_t zvp_tmpdir(char *buf, size_t size) {
  size_t n = size < 4 ? size : 4;
  memcpy(buf, "/tmp", n);
  return n;
}

void zvp_set_thread_name(const char *name) {
  if (!name) return;
  char comm[16];
  // Linux holds 16 bytes for a thread name including the NUL, hence 15 copied and the last one set
  // by hand.
  strncpy(comm, name, 15);
  comm[15] = '\0';
  // A thread name is cosmetic; a failure changes nothing else.
  (void)prctl(PR_SET_NAME, comm, 0, 0, 0);
}

zvrc zvp_init() {
  (void)zvp_page_size();
  return 0;
}

zvrc zvp_mkdirs(const char *path) {
  if (!path) return ZV_ERROR_INVALID_ARGS;
  size_t len = strlen(path);
  if (len >= PATH_LIMIT) {
    errno = ENAMETOOLONG;
    return zvrc_with_errno(ZV_ERROR_ERRNO, ENAMETOOLONG);
  }
  char copy[PATH_LIMIT];
  memcpy(copy, path, len + 1);
  // Starts at 1 so that a leading slash is not cut to an empty path. For "/a/b" the loop makes
  // "/a" and the call after it makes "/a/b".
  for (size_t i = 1; i < len; ++i) {
    if (copy[i] != '/') continue;
    copy[i] = '\0';
    int rv = mkdir(copy, 0700);
    int e = errno;
    copy[i] = '/';
    // A plain file in the middle of the path passes this test too, but the next mkdir below it
    // then fails with ENOTDIR.
    if (rv && e != EEXIST) return zvrc_with_errno(ZV_ERROR_ERRNO, e);
  }
  if (mkdir(copy, 0700)) {
    int e = errno;
    if (e != EEXIST) return zvrc_with_errno(ZV_ERROR_ERRNO, e);
    // EEXIST also covers a file of that name, which is no directory to work in.
    struct stat st;
    if (stat(copy, &st)) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    if (!S_ISDIR(st.st_mode)) return zvrc_with_errno(ZV_ERROR_ERRNO, ENOTDIR);
  }
  return 0;
}

zvrc zvp_removedir(const char *path) {
  if (!path) return ZV_ERROR_INVALID_ARGS;
  // 10 bounds the directory descriptors nftw holds open at once, not the depth of the tree.
  int rv = nftw(path, remove_entry, 10, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  // -1 is a failure of nftw itself, with errno; a positive value is the errno remove_entry
  // returned.
  if (rv == -1) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno ? errno : EIO);
  if (rv) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, rv);
  return 0;
}
