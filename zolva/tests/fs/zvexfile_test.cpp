// Extensible file: growth policies, maximum size, regions, listener order, and private
// pages surviving growth.
#include "zvexfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvtest_dir.h"

namespace {

// Read at run time, so the expected sizes below hold for any page size.
const int64_t PS = (int64_t)sysconf(_SC_PAGESIZE);

// ops must stay the first member, because me() turns the pointer a callback receives back into the
// record with a plain cast.
struct Lsnr {
  zvfs_dlsnr ops;
  std::vector<std::string> calls;
  bool handle_resize = false;
};

Lsnr *me(zvfs_dlsnr *l) {
  return reinterpret_cast<Lsnr *>(l);
}

// The callbacks are stored as plain function pointers, so the lambdas capture nothing and reach
// their record through the listener argument. Only writes and resizes are logged; the others just
// report success.
Lsnr make_lsnr() {
  Lsnr l{};
  l.ops.on_open = [](zvfs_dlsnr *) -> zvrc { return 0; };
  l.ops.on_close = [](zvfs_dlsnr *) -> zvrc { return 0; };
  l.ops.on_fill = [](zvfs_dlsnr *, uint64_t, uint8_t, uint64_t, int) -> zvrc { return 0; };
  l.ops.on_copy = [](zvfs_dlsnr *, uint64_t, uint64_t, uint64_t, int) -> zvrc { return 0; };
  l.ops.on_write = [](zvfs_dlsnr *l, uint64_t off, const void *, uint64_t len, int) -> zvrc {
    me(l)->calls.push_back("write " + std::to_string(off) + " " + std::to_string(len));
    return 0;
  };
  l.ops.on_resize = [](zvfs_dlsnr *l, uint64_t os, uint64_t ns, int, bool *h) -> zvrc {
    me(l)->calls.push_back("resize " + std::to_string(os) + " " + std::to_string(ns));
    *h = me(l)->handle_resize;
    return 0;
  };
  l.ops.on_sync = [](zvfs_dlsnr *, int) -> zvrc { return 0; };
  return l;
}

int g_policy_close_calls;

int64_t counting_policy(int64_t w, int64_t s, zvfs_exfile *f, void **ctx) {
  // A wanted size of -1 is the call made at close, when a policy gives up its context. It is
  // counted and still passed on.
  if (w == -1) ++g_policy_close_calls;
  return zv_exfile_szpolicy_page(w, s, f, ctx);
}

int64_t bad_policy(int64_t w, int64_t, zvfs_exfile *, void **) {
  // Answers one byte more than was wanted, so a request for 1 byte gives 2, which is no multiple
  // of the page size.
  return w == -1 ? 0 : w + 1;
}

class ZvexfileTest : public ZvTmpDir {
 protected:
  // The options only borrow the path's characters, so path_ keeps them alive. The next call
  // replaces path_, which makes earlier options unusable for another open.
  zvfs_exfile_opts opts(const std::string &p) {
    zvfs_exfile_opts o{};
    path_ = p;
    o.file_opts.path = path_.c_str();
    o.locked = 1;
    return o;
  }
  uint64_t size(zvfs_exfile *f) {
    zvfs_exfile_state st;
    EXPECT_EQ(f->state(f, &st), 0u);
    return st.fsize;
  }
  std::string path_;
};

TEST_F(ZvexfileTest, MinSizeAndDefaultGrowth) {
  zvfs_exfile f;
  auto o = opts(path("a"));
  o.min_size = 1;
  ASSERT_EQ(zvexfile_open(&f, &o), 0u);
  // A minimum of 1 byte is rounded up to a whole page.
  EXPECT_EQ(size(&f), (uint64_t)PS);
  std::vector<char> buf(10, 'x');
  size_t n;
  // The write ends at PS + 910, so the file must grow, and the default policy stops at the next
  // page boundary, 2 * PS.
  ASSERT_EQ(f.write(&f, PS + 900, buf.data(), buf.size(), &n), 0u);
  EXPECT_EQ(n, buf.size());
  EXPECT_EQ(size(&f), (uint64_t)(2 * PS));
  ASSERT_EQ(f.close(&f), 0u);
}

TEST_F(ZvexfileTest, Policies) {
  zv_exfile_szpolicy_mul_ctx mc{3, 2};
  void *ctx = &mc;
  // 10000 * 3 / 2 is 15000, then rounded up to pages: 16384 with pages of 4096 bytes.
  EXPECT_EQ(zv_exfile_szpolicy_mul(10000, 0, nullptr, &ctx), (15000 + PS - 1) / PS * PS);
  zv_exfile_szpolicy_mul_ctx bad{1, 2};
  ctx = &bad;
  // A ratio of 1/2 would give less than was asked for, so the policy falls back to the wanted
  // 10000, rounded up to pages.
  EXPECT_EQ(zv_exfile_szpolicy_mul(10000, 0, nullptr, &ctx), (10000 + PS - 1) / PS * PS);
  EXPECT_EQ(zv_exfile_szpolicy_mul(-1, 0, nullptr, &ctx), 0);
  void *actx = nullptr;
  // The three calls share actx and each starts from the previous result. The file grows by one,
  // one and then two pages, so the step depends on what the context remembers.
  EXPECT_EQ(zv_exfile_szpolicy_additive(PS + 1, PS, nullptr, &actx), 2 * PS);
  EXPECT_EQ(zv_exfile_szpolicy_additive(2 * PS + 1, 2 * PS, nullptr, &actx), 3 * PS);
  EXPECT_EQ(zv_exfile_szpolicy_additive(3 * PS + 1, 3 * PS, nullptr, &actx), 5 * PS);
  EXPECT_EQ(zv_exfile_szpolicy_additive(-1, 0, nullptr, &actx), 0);
  // The call with -1 must release the context and clear the pointer.
  EXPECT_EQ(actx, nullptr);
}

TEST_F(ZvexfileTest, MaxOffsetAndBadPolicy) {
  zvfs_exfile f;
  auto o = opts(path("m"));
  o.max_offset = 100;  // below a page: no limit
  ASSERT_EQ(zvexfile_open(&f, &o), 0u);
  size_t n;
  char c = 1;
  ASSERT_EQ(f.write(&f, 10 * PS, &c, 1, &n), 0u);
  ASSERT_EQ(f.close(&f), 0u);

  o = opts(path("m2"));
  o.max_offset = 2 * PS + 5;
  ASSERT_EQ(zvexfile_open(&f, &o), 0u);
  // The limit of 2 * PS + 5 is cut down to whole pages: offset 2 * PS is already refused, while
  // the byte just before it can be written.
  EXPECT_EQ(f.write(&f, 2 * PS, &c, 1, &n), (zvrc)ZVFS_ERROR_MAXOFF);
  ASSERT_EQ(f.write(&f, 2 * PS - 1, &c, 1, &n), 0u);
  EXPECT_EQ(f.write(&f, -1, &c, 1, &n), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  ASSERT_EQ(f.close(&f), 0u);

  o = opts(path("p"));
  o.resize_policy = bad_policy;
  ASSERT_EQ(zvexfile_open(&f, &o), 0u);
  EXPECT_EQ(f.write(&f, 0, &c, 1, &n), (zvrc)ZVFS_ERROR_RESIZE_POLICY_FAIL);
  // A refused policy answer must leave the file as it was, here still empty.
  EXPECT_EQ(size(&f), 0u);
  ASSERT_EQ(f.close(&f), 0u);
}

TEST_F(ZvexfileTest, RegionsAndListenerOrder) {
  Lsnr l = make_lsnr();
  zvfs_exfile f;
  auto o = opts(path("r"));
  o.file_opts.dlsnr = &l.ops;
  o.resize_policy = counting_policy;
  g_policy_close_calls = 0;
  ASSERT_EQ(zvexfile_open(&f, &o), 0u);
  ASSERT_EQ(f.add_mmap(&f, 2 * PS, 2 * PS, 0), 0u);  // beyond the end: unmapped for now
  uint8_t *mm;
  int64_t sp;
  EXPECT_EQ(f.acquire_mmap(&f, 2 * PS, &mm, &sp), (zvrc)ZVFS_ERROR_NOT_MMAPED);
  EXPECT_EQ(mm, nullptr);
  // This range would run from PS to 3 * PS and cut into the region at 2 * PS, although that one is
  // not mapped yet.
  EXPECT_EQ(f.add_mmap(&f, PS, 2 * PS, 0), (zvrc)ZVFS_ERROR_MMAP_OVERLAP);
  EXPECT_EQ(f.add_mmap(&f, 1, PS, 0), (zvrc)ZV_ERROR_NOT_ALIGNED);
  // Growing the file over the registered region is what gets it mapped; it is not added again.
  ASSERT_EQ(f.truncate(&f, 4 * PS), 0u);
  ASSERT_EQ(f.acquire_mmap(&f, 2 * PS, &mm, &sp), 0u);
  EXPECT_EQ(sp, 2 * PS);
  // Pairs the acquire that succeeded; the refused one above is not released.
  ASSERT_EQ(f.release_mmap(&f), 0u);
  // Drops the resize entry of the truncate, so that the comparison below sees the write alone.
  l.calls.clear();
  std::vector<char> buf(200, 'z');
  size_t n;
  // The 200 bytes straddle the start of the region at 2 * PS. The listener gets one call for each
  // half, in offset order: 100 bytes before the region, then 100 inside it.
  ASSERT_EQ(f.write(&f, 2 * PS - 100, buf.data(), buf.size(), &n), 0u);
  EXPECT_EQ(l.calls, (std::vector<std::string>{"write " + std::to_string(2 * PS - 100) + " 100",
                                               "write " + std::to_string(2 * PS) + " 100"}));
  ASSERT_EQ(f.probe_mmap(&f, 2 * PS, &mm, &sp), 0u);
  // Byte 99 of the region is the last one written, so the second half is visible through the
  // mapping.
  EXPECT_EQ(mm[99], 'z');
  std::vector<char> back(200);
  ASSERT_EQ(f.read(&f, 2 * PS - 100, back.data(), back.size(), &n), 0u);
  EXPECT_EQ(n, 200u);
  EXPECT_EQ(back, buf);
  ASSERT_EQ(f.remove_mmap(&f, 2 * PS), 0u);
  EXPECT_EQ(f.remove_mmap(&f, 2 * PS), (zvrc)ZVFS_ERROR_NOT_MMAPED);
  ASSERT_EQ(f.close(&f), 0u);
  // Counted over the whole life of the file: the policy gets its closing call exactly once.
  EXPECT_EQ(g_policy_close_calls, 1);
}

TEST_F(ZvexfileTest, HandledResizeKeepsSize) {
  Lsnr l = make_lsnr();
  l.handle_resize = true;
  zvfs_exfile f;
  auto o = opts(path("h"));
  o.file_opts.dlsnr = &l.ops;
  ASSERT_EQ(zvexfile_open(&f, &o), 0u);
  size_t n;
  // The listener reports the resize as handled, so the file is not resized: the write succeeds
  // with 3 bytes while the size stays 0.
  ASSERT_EQ(f.write(&f, 10, "abc", 3, &n), 0u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(size(&f), 0u);
  ASSERT_EQ(f.close(&f), 0u);
}

// Private pages must survive growth: the log keeps changes in them until a checkpoint.
TEST_F(ZvexfileTest, PrivatePagesSurviveGrowthAndShrink) {
  zvfs_exfile f;
  auto o = opts(path("cow"));
  o.min_size = PS;
  ASSERT_EQ(zvexfile_open(&f, &o), 0u);
  // The open-ended length makes the region cover whatever the file grows to, so each growth below
  // has to extend it.
  ASSERT_EQ(f.add_mmap(&f, 0, INT64_MAX, ZVFS_MMAP_PRIVATE), 0u);
  size_t n;
  ASSERT_EQ(f.write(&f, 5, "private", 7, &n), 0u);
  // Grows to 2, 9, 16, 23, 30 and 37 pages. Mapping the region afresh from the file at any of
  // these steps would lose the private bytes on page 0.
  for (int i = 2; i < 40; i += 7) ASSERT_EQ(f.ensure_size(&f, i * PS), 0u);
  ASSERT_EQ(f.truncate(&f, 2 * PS), 0u);
  char buf[8] = {};
  ASSERT_EQ(f.read(&f, 5, buf, 7, &n), 0u);
  EXPECT_STREQ(buf, "private");
  // The file itself never saw the bytes.
  int fd = open(path_.c_str(), O_RDONLY);
  char disk[8] = {};
  // Read through a separate descriptor, past the private mapping. All seven bytes exist because
  // min_size gave the file a full page.
  EXPECT_EQ(pread(fd, disk, 7, 5), 7);
  close(fd);
  // The length is given explicitly, since the expected bytes are zeros and would end a C string at
  // once.
  EXPECT_EQ(std::string(disk, 7), std::string(7, '\0'));
  ASSERT_EQ(f.close(&f), 0u);
}

}  // namespace
