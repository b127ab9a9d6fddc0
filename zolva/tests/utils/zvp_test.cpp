// Tests of the platform layer: status, locks between descriptors and processes, I/O error
// mapping, in-file copies, directories and the executable's path.
#include "zvp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Short form for the results the tests expect: a code with an errno packed in.
zvrc errno_rc(zvrc code, int e) {
  return zvrc_with_errno(code, e);
}

// Gives each test a fresh directory under /tmp and removes it afterwards. Descriptors in fds_
// belong to the fixture, so a test must not close those itself.
class ZvpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name into it.
    char tmpl[] = "/tmp/zvp_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int fd : fds_) (void)close(fd);
    // The clean-up goes through zvp_removedir, so a failure there shows up in every test of this
    // fixture.
    EXPECT_EQ(zvp_removedir(dir_.c_str()), 0u);
  }
  std::string path(const char *name) const {
    return dir_ + "/" + name;
  }
  int open_rw(const char *name) {
    int fd = open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Replaces the file's content by data.
  static void put(int fd, const std::string &data) {
    // Truncating first keeps the tail of a longer earlier content from surviving behind the new
    // data.
    ASSERT_EQ(zvp_ftruncate(fd, 0), 0u);
    size_t n = 0;
    ASSERT_EQ(zvp_pwrite(fd, 0, data.data(), data.size(), &n), 0u);
    ASSERT_EQ(n, data.size());
  }
  // Reads at most 65536 bytes from offset 0, which is more than the largest file built here (24832
  // bytes).
  static std::string contents(int fd) {
    std::string out(1 << 16, '\0');
    size_t n = 0;
    EXPECT_EQ(zvp_pread(fd, 0, out.data(), out.size(), &n), 0u);
    out.resize(n);
    return out;
  }
  std::string dir_;
  std::vector<int> fds_;
};

TEST(Zvp, ClockRoundsMillisecondsToNearest) {
  uint64_t real = 0, mono1 = 0, mono2 = 0;
  ASSERT_EQ(zvp_time_ms(&real, false), 0u);
  EXPECT_NEAR((double)real / 1000.0, (double)time(nullptr), 2.0);
  ASSERT_EQ(zvp_time_ms(&mono1, true), 0u);
  ASSERT_EQ(zvp_sleep_ms(20), 0u);
  ASSERT_EQ(zvp_time_ms(&mono2, true), 0u);
  // One millisecond less than the time slept is tolerated.
  EXPECT_GE(mono2 - mono1, 19u);

  uint64_t out = 123;
  EXPECT_EQ(zvp_time_ms(&out, false), 0u);
  struct timespec ts;
  // No such clock exists, so the system's EINVAL must come back packed into the code.
  EXPECT_EQ(zvp_clock_get((clockid_t)1000, &ts), errno_rc(ZV_ERROR_ERRNO, EINVAL));
}

TEST_F(ZvpFiles, StatTypesSizesAndRoundedTimes) {
  int fd = open_rw("f");
  put(fd, "hello");
  // Nanosecond parts: 999.6 ms rounds into the next second, 1.5 ms rounds away from zero.
  struct timespec times[2] = {{1000, 1500000}, {2000, 999600000}};
  ASSERT_EQ(futimens(fd, times), 0);

  zvp_stat st;
  ASSERT_EQ(zvp_fstat_path(path("f").c_str(), &st), 0u);
  EXPECT_EQ(st.ftype, ZVP_FTYPE_FILE);
  EXPECT_EQ(st.size, 5u);
  // 1000 s and 1.5 ms give 1000002 ms; 2000 s and 999.6 ms give 2001000 ms, with the carry into
  // the seconds.
  EXPECT_EQ(st.atime, 1000002u);
  EXPECT_EQ(st.mtime, 2001000u);

  zvp_stat by_fd;
  ASSERT_EQ(zvp_fstat_fd(fd, &by_fd), 0u);
  EXPECT_EQ(by_fd.size, 5u);
  EXPECT_EQ(by_fd.mtime, st.mtime);
  // With a null path the descriptor is the one that is examined.
  ASSERT_EQ(zvp_fstat_any(nullptr, fd, &by_fd), 0u);
  EXPECT_EQ(by_fd.mtime, st.mtime);

  ASSERT_EQ(zvp_fstat_path(dir_.c_str(), &st), 0u);
  EXPECT_EQ(st.ftype, ZVP_FTYPE_DIR);
  ASSERT_EQ(zvp_fstat_path("/dev/null", &st), 0u);
  EXPECT_EQ(st.ftype, ZVP_FTYPE_OTHER);
  // Links are followed.
  ASSERT_EQ(symlink(path("f").c_str(), path("l").c_str()), 0);
  ASSERT_EQ(zvp_fstat_path(path("l").c_str(), &st), 0u);
  EXPECT_EQ(st.ftype, ZVP_FTYPE_FILE);
}

TEST_F(ZvpFiles, StatMissingPathIsNotExistsWithZeroedRecord) {
  zvp_stat st;
  // Filled with a pattern first, so that the zeroing on failure is visible. The comparison record
  // is cleared with memset because memcmp also looks at padding bytes.
  memset(&st, 0xAB, sizeof(st));
  EXPECT_EQ(zvp_fstat_path(path("missing").c_str(), &st), (zvrc)ZV_ERROR_NOT_EXISTS);
  zvp_stat zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);

  int fd = open_rw("f");
  put(fd, "x");
  // Only a missing path has a code of its own without an errno. Other failures, such as a regular
  // file used as a directory, keep the errno.
  EXPECT_EQ(zvp_fstat_path(path("f/sub").c_str(), &st), errno_rc(ZV_ERROR_IO_ERRNO, ENOTDIR));
  EXPECT_EQ(zvp_fstat_fd(-1, &st), errno_rc(ZV_ERROR_IO_ERRNO, EBADF));
}

TEST_F(ZvpFiles, LockBelongsToItsDescriptor) {
  int a = open_rw("lock");
  // Kept out of fds_ because the test closes it itself; TearDown would otherwise close the same
  // number again, by then possibly held by c.
  int b = open(path("lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(b, 0);
  const uint8_t x_nowait = ZVP_LOCK_WRITE | ZVP_LOCK_NOWAIT;

  EXPECT_EQ(zvp_flock(a, 0), 0u);  // mode 0 locks nothing
  // An exclusive lock on b succeeds, which shows that mode 0 left nothing locked through a.
  EXPECT_EQ(zvp_flock(b, x_nowait), 0u);
  ASSERT_EQ(zvp_unlock(b), 0u);

  ASSERT_EQ(zvp_flock(a, ZVP_LOCK_WRITE), 0u);
  // A second descriptor of the same process conflicts instead of sharing the lock...
  EXPECT_EQ(zvp_flock(b, x_nowait), errno_rc(ZV_ERROR_IO_ERRNO, EAGAIN));
  EXPECT_EQ(zvp_flock(b, ZVP_LOCK_READ | ZVP_LOCK_NOWAIT), errno_rc(ZV_ERROR_IO_ERRNO, EAGAIN));
  // ...and closing it does not drop the lock of the first.
  EXPECT_EQ(zvp_close(b), 0u);
  // A fresh descriptor is needed to probe the lock after b is gone. With classic POSIX record
  // locks, closing b would have released the lock held through a.
  int c = open(path("lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(c, 0);
  fds_.push_back(c);
  EXPECT_EQ(zvp_flock(c, x_nowait), errno_rc(ZV_ERROR_IO_ERRNO, EAGAIN));

  ASSERT_EQ(zvp_unlock(a), 0u);
  EXPECT_EQ(zvp_flock(c, x_nowait), 0u);
  EXPECT_EQ(zvp_unlock(c), 0u);

  // Shared locks share.
  EXPECT_EQ(zvp_flock(a, ZVP_LOCK_READ), 0u);
  EXPECT_EQ(zvp_flock(c, ZVP_LOCK_READ | ZVP_LOCK_NOWAIT), 0u);
  // c cannot turn its shared lock into an exclusive one while a still holds a shared one.
  EXPECT_EQ(zvp_flock(c, x_nowait), errno_rc(ZV_ERROR_IO_ERRNO, EAGAIN));

  for (int bad : {-1, 0xFFFF}) {
    EXPECT_EQ(zvp_flock(bad, ZVP_LOCK_WRITE), (zvrc)ZV_ERROR_INVALID_HANDLE);
    // The handle is checked even for mode 0, which would otherwise have nothing to do.
    EXPECT_EQ(zvp_flock(bad, 0), (zvrc)ZV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(zvp_unlock(bad), (zvrc)ZV_ERROR_INVALID_HANDLE);
  }
}

TEST_F(ZvpFiles, NonWaitingLockFailsAtOnceInAnotherProcess) {
  int a = open_rw("lock");
  ASSERT_EQ(zvp_flock(a, ZVP_LOCK_WRITE), 0u);
  std::string p = path("lock");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file again, since the descriptor inherited from the parent would share
    // the parent's lock instead of competing with it.
    int fd = open(p.c_str(), O_RDWR);
    zvrc rc = zvp_flock(fd, 0x06);
    // The result travels as the exit status. _exit skips the exit handlers and stream buffers
    // copied from the parent.
    _exit(rc == zvrc_with_errno(ZV_ERROR_IO_ERRNO, EAGAIN) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A waiting lock in another process gets the file once it is released.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(p.c_str(), O_RDWR);
    _exit(zvp_flock(fd, ZVP_LOCK_WRITE) == 0 ? 0 : 1);
  }
  // Gives the child time to block in the lock call. If it starts later it finds the file free and
  // the test still passes.
  ASSERT_EQ(zvp_sleep_ms(50), 0u);
  // An explicit unlock is used because the child also holds a copy of this descriptor, so a mere
  // close in the parent would not release the lock.
  ASSERT_EQ(zvp_unlock(a), 0u);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ZvpFiles, ReadWriteSeekRoundTrip) {
  int fd = open_rw("rw");
  ASSERT_EQ(zvp_write(fd, "abcdef", 6), 0u);
  off_t pos = -1;
  // After the write the position is 6; the seek to 1 lets the read fetch "bcd" and leaves the
  // position at 4.
  ASSERT_EQ(zvp_lseek(fd, 1, ZVP_SEEK_SET, &pos), 0u);
  EXPECT_EQ(pos, 1);
  char buf[16] = {};
  size_t n = 0;
  ASSERT_EQ(zvp_read(fd, buf, 3, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "bcd");

  // Origins: 2 current, 3 end, anything else the start.
  struct {
    off_t off;
    int origin;
    off_t want;
  } seeks[] = {{1, ZVP_SEEK_CUR, 5}, {-2, ZVP_SEEK_END, 4}, {2, 0, 2}, {3, 99, 3}};
  for (auto &s : seeks) {
    ASSERT_EQ(zvp_lseek(fd, s.off, s.origin, &pos), 0u);
    EXPECT_EQ(pos, s.want) << "origin " << s.origin;
  }
  EXPECT_EQ(zvp_lseek(fd, 0, ZVP_SEEK_SET, nullptr), 0u);
  // Starts at 7 so that the reset to 0 on failure can be seen.
  pos = 7;
  EXPECT_EQ(zvp_lseek(fd, -10, ZVP_SEEK_SET, &pos), errno_rc(ZV_ERROR_IO_ERRNO, EINVAL));
  EXPECT_EQ(pos, 0);
  // Seeking recognises the invalid handle itself, while the read and write calls below pass on the
  // system's EBADF.
  EXPECT_EQ(zvp_lseek(-1, 0, ZVP_SEEK_SET, &pos), (zvrc)ZV_ERROR_INVALID_HANDLE);

  // Overwrites "ef", which makes the file "abcdXY"; reading from offset 2 then yields "cdXY".
  ASSERT_EQ(zvp_pwrite(fd, 4, "XY", 2, &n), 0u);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(zvp_pread(fd, 2, buf, sizeof(buf), &n), 0u);
  EXPECT_EQ(std::string(buf, n), "cdXY");
  // Reading past the end is a success with 0 bytes, not an error.
  ASSERT_EQ(zvp_pread(fd, 100, buf, sizeof(buf), &n), 0u);
  EXPECT_EQ(n, 0u);

  n = 5;
  EXPECT_EQ(zvp_pread(-1, 0, buf, 1, &n), errno_rc(ZV_ERROR_IO_ERRNO, EBADF));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zvp_write(-1, "a", 1), errno_rc(ZV_ERROR_IO_ERRNO, EBADF));
}

TEST(Zvp, NonBlockingPipeReportsTryAgain) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  char buf[8];
  size_t n = 9;
  // An empty non-blocking pipe gives the bare code with no errno packed in, so callers can compare
  // it directly.
  EXPECT_EQ(zvp_read(p[0], buf, sizeof(buf), &n), (zvrc)ZV_ERROR_TRY_AGAIN);
  EXPECT_EQ(n, 0u);

  std::string big(1 << 20, 'x');  // larger than the pipe's buffer
  // The pipe takes what fits before the call gives up, and the result does not tell how much that
  // was. The read below finds those bytes.
  EXPECT_EQ(zvp_write(p[1], big.data(), big.size()), (zvrc)ZV_ERROR_TRY_AGAIN);
  ASSERT_EQ(zvp_read(p[0], buf, sizeof(buf), &n), 0u);
  EXPECT_EQ(n, sizeof(buf));
  EXPECT_EQ(zvp_close(p[0]), 0u);
  EXPECT_EQ(zvp_close(p[1]), 0u);
}

TEST_F(ZvpFiles, CopyRangeDirectionAndEnd) {
  int fd = open_rw("c");
  const std::string base = "0123456789ABCDEF";

  put(fd, base);
  // Arguments are source, size, destination. Bytes 0 to 9 copied to 5 would overwrite source bytes
  // not yet read, so the call is refused before anything is written.
  EXPECT_EQ(zvp_copy_range(fd, 0, 10, 5), (zvrc)ZV_ERROR_OVERFLOW);
  EXPECT_EQ(contents(fd), base);

  ASSERT_EQ(zvp_copy_range(fd, 5, 10, 0), 0u);  // destination before source may overlap
  EXPECT_EQ(contents(fd), "56789ABCDEABCDEF");

  put(fd, base);
  // Only 6 bytes follow offset 10. They land at 200, and the gap from 16 to 199 reads as 184 zero
  // bytes.
  ASSERT_EQ(zvp_copy_range(fd, 10, 100, 200), 0u);  // past the end: copies what there is
  EXPECT_EQ(contents(fd), base + std::string(184, '\0') + "ABCDEF");

  put(fd, base);
  ASSERT_EQ(zvp_copy_range(fd, 0, 4, 4), 0u);  // adjacent ranges do not overlap
  EXPECT_EQ(contents(fd), "0123012389ABCDEF");

  EXPECT_EQ(zvp_copy_range(-1, 0, 1, 2), (zvrc)ZV_ERROR_INVALID_HANDLE);
  EXPECT_EQ(zvp_copy_range(fd, 0, -1, 2), (zvrc)ZV_ERROR_INVALID_ARGS);
}

TEST_F(ZvpFiles, CopyRangeAcrossManyChunks) {
  int fd = open_rw("big");
  std::string data(3 * 4096 + 123, '\0');
  // i * 7 alone repeats every 256 bytes and would make all 4096-byte blocks equal. The added block
  // number makes a swapped or repeated block visible.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7 + i / 4096);
  put(fd, data);

  ASSERT_EQ(zvp_copy_range(fd, 0, (off_t)data.size(), (off_t)data.size() + 10), 0u);
  std::string got = contents(fd);
  ASSERT_EQ(got.size(), 2 * data.size() + 10);
  EXPECT_EQ(got.substr(data.size() + 10), data);

  // Backward overlapping copy over several chunks.
  put(fd, data);
  // Moves 11411 bytes down by 1000. This works only if the chunks are copied front to back, as
  // each write lands on source bytes already read.
  ASSERT_EQ(zvp_copy_range(fd, 1000, (off_t)data.size() - 1000, 0), 0u);
  got = contents(fd);
  EXPECT_EQ(got.substr(0, data.size() - 1000), data.substr(1000));
}

TEST_F(ZvpFiles, SizeSyncAndClose) {
  int fd = open_rw("s");
  zvp_stat st;
  ASSERT_EQ(zvp_ftruncate(fd, 1000), 0u);
  ASSERT_EQ(zvp_fstat_fd(fd, &st), 0u);
  EXPECT_EQ(st.size, 1000u);
  ASSERT_EQ(zvp_fallocate(fd, 10), 0u);  // also shrinks
  ASSERT_EQ(zvp_fstat_fd(fd, &st), 0u);
  EXPECT_EQ(st.size, 10u);
  EXPECT_EQ(zvp_fsync(fd), 0u);
  EXPECT_EQ(zvp_fdatasync(fd), 0u);
  EXPECT_EQ(zvp_ftruncate(-1, 1), errno_rc(ZV_ERROR_IO_ERRNO, EBADF));
  EXPECT_EQ(zvp_fsync(-1), errno_rc(ZV_ERROR_IO_ERRNO, EBADF));
  EXPECT_EQ(zvp_fdatasync(-1), errno_rc(ZV_ERROR_IO_ERRNO, EBADF));

  // -1 and 0xFFFF stand for "no file", and closing them succeeds without doing anything.
  EXPECT_EQ(zvp_close(-1), 0u);
  EXPECT_EQ(zvp_close(0xFFFF), 0u);
  // A duplicate is closed here so that the descriptor in fds_ remains valid for TearDown. Nothing
  // is opened between the two closes, so the second must fail.
  int other = dup(fd);
  ASSERT_GE(other, 0);
  EXPECT_EQ(zvp_close(other), 0u);
  EXPECT_EQ(zvp_close(other), errno_rc(ZV_ERROR_IO_ERRNO, EBADF));
}

TEST_F(ZvpFiles, MkdirsCreatesEveryLevel) {
  std::string deep = path("a/b//c/d");
  ASSERT_EQ(zvp_mkdirs(deep.c_str()), 0u);
  zvp_stat st;
  ASSERT_EQ(zvp_fstat_path(deep.c_str(), &st), 0u);
  EXPECT_EQ(st.ftype, ZVP_FTYPE_DIR);
  struct stat raw;
  ASSERT_EQ(stat(path("a/b").c_str(), &raw), 0);
  // Intermediate levels are also created for the owner only.
  EXPECT_EQ(raw.st_mode & 0777, 0700u);
  EXPECT_EQ(zvp_mkdirs(deep.c_str()), 0u);  // all exist
  EXPECT_EQ(zvp_mkdirs((deep + "/").c_str()), 0u);

  int fd = open_rw("file");
  put(fd, "x");
  // An existing regular file at the end of the path is an error too, unlike an existing directory.
  EXPECT_EQ(zvp_mkdirs(path("file").c_str()), errno_rc(ZV_ERROR_ERRNO, ENOTDIR));
  EXPECT_EQ(zvp_mkdirs(path("file/sub").c_str()), errno_rc(ZV_ERROR_ERRNO, ENOTDIR));

  std::string longp = "/tmp/" + std::string(4091, 'n');  // 4096 characters
  // Cleared so that the last check shows the call itself setting errno, besides packing it into
  // the result.
  errno = 0;
  EXPECT_EQ(zvp_mkdirs(longp.c_str()), errno_rc(ZV_ERROR_ERRNO, ENAMETOOLONG));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(ZvpFiles, RemovedirRemovesTreeButNotLinkTargets) {
  // This directory lies outside the fixture's own, so the test has to remove it at the end.
  char outside_tmpl[] = "/tmp/zvp_keep_XXXXXX";
  ASSERT_NE(mkdtemp(outside_tmpl), nullptr);
  std::string outside = outside_tmpl;
  // Creates an empty file. If the open fails, close gets -1 and fails as well, so one check covers
  // both.
  ASSERT_EQ(close(open((outside + "/keep").c_str(), O_CREAT | O_WRONLY, 0600)), 0);

  std::string root = path("tree");
  ASSERT_EQ(zvp_mkdirs((root + "/x/y").c_str()), 0u);
  ASSERT_EQ(close(open((root + "/x/y/f").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(close(open((root + "/g").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  // The link points to a directory: it must be removed as a link. Following it would delete the
  // "keep" file.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/x/link").c_str()), 0);

  ASSERT_EQ(zvp_removedir(root.c_str()), 0u);
  zvp_stat st;
  EXPECT_EQ(zvp_fstat_path(root.c_str(), &st), (zvrc)ZV_ERROR_NOT_EXISTS);
  EXPECT_EQ(zvp_fstat_path((outside + "/keep").c_str(), &st), 0u);
  EXPECT_EQ(zvp_removedir(outside.c_str()), 0u);

  // A missing root is reported with ENOENT packed in, not with the separate code that the stat
  // call uses.
  EXPECT_EQ(zvp_removedir(root.c_str()), errno_rc(ZV_ERROR_IO_ERRNO, ENOENT));
}

TEST(Zvp, ExecPathFailsInsteadOfTruncating) {
  char want[4096];
  // readlink writes no terminator, so one byte is held back for the one set below.
  ssize_t n = readlink("/proc/self/exe", want, sizeof(want) - 1);
  // At least 4 characters, so that the size of 4 tried below is too small even before the
  // terminator is counted.
  ASSERT_GT(n, 3);
  want[n] = '\0';

  char buf[4096];
  ASSERT_EQ(zvp_exec_path(buf, sizeof(buf)), 0u);
  EXPECT_STREQ(buf, want);
  ASSERT_EQ(zvp_exec_path(buf, (size_t)n + 1), 0u);  // exact fit
  EXPECT_STREQ(buf, want);

  const zvrc too_long = zvrc_with_errno(ZV_ERROR_ERRNO, ENAMETOOLONG);
  // Size n would hold the path but not its terminator. Each failure must leave an empty string,
  // not a cut path.
  for (size_t size : {(size_t)4, (size_t)n, (size_t)1}) {
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(zvp_exec_path(buf, size), too_long) << size;
    EXPECT_EQ(buf[0], '\0');
  }
  EXPECT_EQ(zvp_exec_path(buf, 0), too_long);
}

TEST(Zvp, SystemFactsTmpdirAndThreadName) {
  EXPECT_EQ(zvp_init(), 0u);
  EXPECT_EQ(zvp_page_size(), (size_t)sysconf(_SC_PAGESIZE));
  EXPECT_GE(zvp_num_cpu_cores(), 1);
  // Each text is a quota and a period. The quotient is rounded up, so 150000 / 100000 gives 2 and
  // 50000 / 100000 gives 1. No quota, a negative one, an empty text or a zero period gives 0.
  for (auto [text, n] : std::vector<std::pair<const char *, int>>{
           {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1}, {"max 100000", 0},
           {"-1 100000", 0}, {"", 0}, {"100000 0", 0}})
    EXPECT_EQ(zvp_cpu_max_cores(text), n) << text;
  // Pinned to two processors of many, the process counts two.
  cpu_set_t was, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  // Skipped where the process may use fewer than two processors. The loop picks the first two from
  // the allowed set, since processors 0 and 1 may be excluded.
  if (CPU_COUNT(&was) >= 2) {
    CPU_ZERO(&two);
    for (int i = 0, k = 0; i < CPU_SETSIZE && k < 2; ++i)
      if (CPU_ISSET(i, &was)) CPU_SET(i, &two), ++k;
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(zvp_usable_cpu_cores(), 2);
    // The old mask is put back at once, because later checks and tests run on the same thread.
    ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
  }
  EXPECT_LE(zvp_usable_cpu_cores(), zvp_num_cpu_cores());

  char buf[8];
  memset(buf, '#', sizeof(buf));
  // The return value is the number of bytes written, and the caller has to terminate the text. The
  // '#' fill shows that nothing is written beyond it.
  EXPECT_EQ(zvp_tmpdir(buf, sizeof(buf)), 4u);
  EXPECT_EQ(std::string(buf, 5), "/tmp#");  // no terminator
  memset(buf, '#', sizeof(buf));
  EXPECT_EQ(zvp_tmpdir(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 3), "/t#");

  char old[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, old, 0, 0, 0), 0);
  zvp_set_thread_name("abcdefghijklmnopqrst");
  char now[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, now, 0, 0, 0), 0);
  // Linux keeps 15 characters of a thread name plus the terminator; the longer name is cut instead
  // of refused.
  EXPECT_STREQ(now, "abcdefghijklmno");
  zvp_set_thread_name(old);
}

}  // namespace
