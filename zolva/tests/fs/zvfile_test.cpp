// Plain file: mode normalisation, status, locks, temporary files, listener calls.
#include "zvfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvtest_dir.h"

namespace {

// As the cast in rec() needs ops at the start of the record, it must stay the first member.
struct RecLsnr {
  zvfs_dlsnr ops;
  std::vector<std::string> calls;
};

RecLsnr *rec(zvfs_dlsnr *l) {
  return reinterpret_cast<RecLsnr *>(l);
}

// Opening is not logged, so the expected lists start with the first operation after it. Closing is
// logged, which matters when a list is reused for a second open.
zvfs_dlsnr rec_ops() {
  zvfs_dlsnr o{};
  o.on_open = [](zvfs_dlsnr *) -> zvrc { return 0; };
  o.on_close = [](zvfs_dlsnr *l) -> zvrc {
    rec(l)->calls.push_back("close");
    return 0;
  };
  o.on_fill = [](zvfs_dlsnr *l, uint64_t off, uint8_t, uint64_t len, int) -> zvrc {
    rec(l)->calls.push_back("fill " + std::to_string(off) + " " + std::to_string(len));
    return 0;
  };
  o.on_copy = [](zvfs_dlsnr *l, uint64_t off, uint64_t len, uint64_t noff, int) -> zvrc {
    rec(l)->calls.push_back("copy " + std::to_string(off) + " " + std::to_string(len) + " " + std::to_string(noff));
    return 0;
  };
  o.on_write = [](zvfs_dlsnr *l, uint64_t off, const void *, uint64_t len, int) -> zvrc {
    rec(l)->calls.push_back("write " + std::to_string(off) + " " + std::to_string(len));
    return 0;
  };
  o.on_resize = [](zvfs_dlsnr *l, uint64_t os, uint64_t ns, int, bool *) -> zvrc {
    rec(l)->calls.push_back("resize " + std::to_string(os) + " " + std::to_string(ns));
    return 0;
  };
  o.on_sync = [](zvfs_dlsnr *l, int) -> zvrc {
    rec(l)->calls.push_back("sync");
    return 0;
  };
  return o;
}

// The lock type another open file description would meet (F_UNLCK when none).
int lock_seen(const std::string &p) {
  // A descriptor opened here has its own open file description, so locks held by the file under
  // test conflict with it even inside one process.
  int fd = open(p.c_str(), O_RDWR);
  struct flock fl;
  // Zero length means up to the end of the file however large it grows, and the OFD commands
  // require l_pid to be 0.
  memset(&fl, 0, sizeof(fl));
  // Asks about a write lock because that conflicts with shared and exclusive locks alike. The call
  // overwrites l_type with the blocking lock's type, or with F_UNLCK.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
  close(fd);
  return fl.l_type;
}

class ZvfileTest : public ZvTmpDir {};

TEST_F(ZvfileTest, ModeZeroCreatesReadWriteNew) {
  std::string p = path("a");
  zvfs_file f;
  zvfs_file_opts o{};
  o.path = p.c_str();
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  zvfs_state st;
  ASSERT_EQ(f.state(&f, &st), 0u);
  EXPECT_EQ(st.status, ZVFS_STATUS_NEW);
  // The options asked for mode 0; the state shows the mode it was turned into, along with the
  // default permissions.
  EXPECT_EQ(st.opts.open_mode, ZVFS_OPEN_READ | ZVFS_OPEN_WRITE | ZVFS_OPEN_CREATE);
  EXPECT_EQ(st.opts.permissions, 0666u);
  EXPECT_TRUE(fcntl(st.fd, F_GETFD) & FD_CLOEXEC);
  size_t n;
  ASSERT_EQ(f.write(&f, 0, "abc", 3, &n), 0u);
  EXPECT_EQ(f.close(&f), 0u);
  // Closing twice is allowed: the second call finds nothing open and returns 0.
  EXPECT_EQ(f.close(&f), 0u);

  // The same options now find the file left by the first open, so the status changes though the
  // mode does not.
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  ASSERT_EQ(f.state(&f, &st), 0u);
  EXPECT_EQ(st.status, ZVFS_STATUS_EXISTING);
  ASSERT_EQ(f.close(&f), 0u);
  o.open_mode = ZVFS_OPEN_TRUNC;
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  ASSERT_EQ(f.state(&f, &st), 0u);
  // Truncation makes the status new although the file was there before. The read below succeeds
  // with 0 bytes, so the truncating mode includes reading and the old "abc" is gone.
  EXPECT_EQ(st.status, ZVFS_STATUS_NEW);
  char buf[4];
  ASSERT_EQ(f.read(&f, 0, buf, 4, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.close(&f), 0u);
}

TEST_F(ZvfileTest, MissingFileAndLongPath) {
  std::string p = path("missing");
  zvfs_file f;
  zvfs_file_opts o{};
  o.path = p.c_str();
  o.open_mode = ZVFS_OPEN_READ;
  EXPECT_EQ(zvfile_open(&f, &o), (zvrc)ZV_ERROR_NOT_EXISTS);
  // A failed open must leave impl null, the mark of a file that is not open.
  EXPECT_EQ(f.impl, nullptr);
  std::string longp(ZVFS_MAX_PATH + 10, 'x');
  o.path = longp.c_str();
  zvrc rc = zvfile_open(&f, &o);
  // The system's error travels packed inside the zvrc, and zvrc_take_errno takes it out again.
  EXPECT_EQ(zvrc_take_errno(&rc), ENAMETOOLONG);
  EXPECT_EQ(zvfile_open(nullptr, &o), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvfile_open(&f, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
}

TEST_F(ZvfileTest, LockModes) {
  std::string p = path("l");
  zvfs_file f;
  zvfs_file_opts o{};
  o.path = p.c_str();
  // Creates the file first, since opening with ZVFS_OPEN_READ alone does not create a missing one.
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  ASSERT_EQ(f.close(&f), 0u);
  // Without write access an exclusive request alone takes no lock, and together with the shared
  // flag it becomes a read lock. With write access it is a write lock; without lock flags nothing
  // is locked.
  struct Case {
    uint8_t mode, lock;
    int seen;
  } cases[] = {
      {ZVFS_OPEN_READ, ZVFS_LOCK_EXCLUSIVE, F_UNLCK},
      {ZVFS_OPEN_READ, ZVFS_LOCK_SHARED | ZVFS_LOCK_EXCLUSIVE, F_RDLCK},
      {ZVFS_OPEN_WRITE, ZVFS_LOCK_EXCLUSIVE, F_WRLCK},
      {ZVFS_OPEN_WRITE, 0, F_UNLCK},
  };
  for (const Case &c : cases) {
    o.open_mode = c.mode;
    o.lock_flags = c.lock;
    ASSERT_EQ(zvfile_open(&f, &o), 0u);
    EXPECT_EQ(lock_seen(p), c.seen) << (int)c.mode << " " << (int)c.lock;
    ASSERT_EQ(f.close(&f), 0u);
  }
  // A second exclusive no-wait open fails at once.
  o.open_mode = ZVFS_OPEN_WRITE;
  o.lock_flags = ZVFS_LOCK_EXCLUSIVE;
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  zvfs_file g;
  // f still holds its lock in this same thread, so an open that waited would never return.
  o.lock_flags = ZVFS_LOCK_EXCLUSIVE | ZVFS_LOCK_NOWAIT;
  EXPECT_NE(zvfile_open(&g, &o), 0u);
  EXPECT_EQ(g.impl, nullptr);
  ASSERT_EQ(f.close(&f), 0u);
}

TEST_F(ZvfileTest, TmpFileWithUnlink) {
  zvfs_file f;
  zvfs_file_opts o{};
  // For a temporary file the path is only a name prefix; the directory and the rest of the name
  // are added on opening.
  o.path = "ku-";
  o.open_mode = ZVFS_OPEN_TMP | ZVFS_OPEN_UNLINK;
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  zvfs_state st;
  ASSERT_EQ(f.state(&f, &st), 0u);
  // Copied into a string because the name is still needed after the close, when the file's own
  // state is gone.
  std::string tp = st.opts.path;
  EXPECT_EQ(tp.rfind("/tmp/ku-", 0), 0u);
  // The prefix has 8 characters and 36 generated ones follow, 44 in all.
  EXPECT_EQ(tp.size(), strlen("/tmp/ku-") + 36);
  // Neither writing, truncation nor a lock was asked for; a temporary file gets all three by
  // itself.
  EXPECT_TRUE(st.opts.open_mode & ZVFS_OPEN_WRITE);
  EXPECT_TRUE(st.opts.open_mode & ZVFS_OPEN_TRUNC);
  EXPECT_TRUE(st.opts.lock_flags & ZVFS_LOCK_EXCLUSIVE);
  EXPECT_EQ(access(tp.c_str(), F_OK), 0);
  ASSERT_EQ(f.close(&f), 0u);
  // The unlink flag takes effect at close; until then the name is visible, as the check before it
  // shows.
  EXPECT_NE(access(tp.c_str(), F_OK), 0);
}

TEST_F(ZvfileTest, ListenerCallsAndRefusals) {
  std::string p = path("d");
  RecLsnr l{rec_ops(), {}};
  zvfs_file f;
  zvfs_file_opts o{};
  o.path = p.c_str();
  o.dlsnr = &l.ops;
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  size_t n;
  // Starts at offset 10 and leaves the first ten bytes as a gap. The copy then brings "01234" from
  // offset 10 to 0, where the read below finds it.
  ASSERT_EQ(f.write(&f, 10, "0123456789", 10, &n), 0u);
  ASSERT_EQ(f.copy(&f, 10, 5, 0), 0u);
  ASSERT_EQ(f.sync(&f, ZVFS_SYNC_DATA), 0u);
  EXPECT_EQ(l.calls, (std::vector<std::string>{"write 10 10", "copy 10 5 0", "sync"}));
  char buf[5];
  ASSERT_EQ(f.read(&f, 0, buf, 5, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "01234");
  ASSERT_EQ(f.close(&f), 0u);

  // Also drops the "close" entry left by the first half, so that an empty list proves the refused
  // calls never reached the listener.
  l.calls.clear();
  o.open_mode = ZVFS_OPEN_READ;
  ASSERT_EQ(zvfile_open(&f, &o), 0u);
  EXPECT_EQ(f.write(&f, 0, "x", 1, &n), (zvrc)ZV_ERROR_READONLY);
  EXPECT_EQ(f.copy(&f, 0, 1, 2), (zvrc)ZV_ERROR_READONLY);
  EXPECT_TRUE(l.calls.empty());
  ASSERT_EQ(f.close(&f), 0u);

  // One missing callback is enough to have the listener refused at open.
  l.ops.on_copy = nullptr;
  EXPECT_EQ(zvfile_open(&f, &o), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(f.impl, nullptr);
  zvfs_state st;
  // Filled with ones so that the zeros checked below must have been written by state.
  memset(&st, 0xff, sizeof(st));
  // The function pointers stay usable after a failed open: state reports a closed file with
  // success, while write and sync answer that the state is wrong.
  EXPECT_EQ(f.state(&f, &st), 0u);
  EXPECT_EQ(st.is_open, 0u);
  EXPECT_EQ(st.fd, 0);
  EXPECT_EQ(f.write(&f, 0, "x", 1, &n), (zvrc)ZV_ERROR_INVALID_STATE);
  EXPECT_EQ(f.sync(&f, 0), (zvrc)ZV_ERROR_INVALID_STATE);
}

}  // namespace
