// Block-allocated file: layout of a new file, best-fit and hint rules, the leftover rule,
// merging on free, bitmap growth and trim, damaged headers, double frees.
#include "zvfsmfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvtest_dir.h"

namespace {

// Read at run time because the bitmap's place and size, and so many expected offsets, are tied to
// the system's page size.
const uint64_t PS = (uint64_t)sysconf(_SC_PAGESIZE);

// Shared setup for the file tests. Sizes and addresses passed to the allocator are in bytes, while
// the expected extents are in blocks of 128 bytes, hence the many factors of 128.
class ZvfsmfileTest : public ZvTmpDir {
 protected:
  // The key-value store's settings.
  zvfs_fsm_opts kv_opts(const std::string &p) {
    // The options hold only a raw pointer, so the member keeps the string alive after this call
    // returns. A second call changes path_ and with it the string behind options returned earlier.
    path_ = p;
    zvfs_fsm_opts o{};
    o.exfile_opts.file_opts.path = path_.c_str();
    o.custom_hdr_len = 255;
    // Blocks are 1 << 7 = 128 bytes. The tests write 128 out as a number, so changing this breaks
    // their arithmetic.
    o.block_pow = 7;
    o.map_whole_file = 1;
    return o;
  }
  // Returns the free runs as (first block, number of blocks) in ascending order. A clear bit means
  // free, and the lowest bit of each byte stands for the lowest block.
  std::vector<std::pair<uint64_t, uint64_t>> extents(zvfs_fsm *f) {
    // Probe through the debug state and allocation checks: list free runs from the bitmap.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    zvfsmfile_debug d;
    EXPECT_EQ(zvfsmfile_debug_state(f, &d), 0u);
    uint8_t *mm;
    int64_t sp;
    EXPECT_EQ(f->probe_mmap(f, 0, &mm, &sp), 0u);
    const uint8_t *bm = mm + d.bitmap_off;
    uint64_t run = 0, start = 0;
    for (uint64_t b = 0; b < 8 * d.bmlen; ++b) {
      bool set = (bm[b / 8] >> (b % 8)) & 1;
      if (!set) {
        if (!run) start = b;
        ++run;
      } else if (run) {
        out.push_back({start, run});
        run = 0;
      }
    }
    // A run that reaches the end of the bitmap meets no set bit to close it, so it is added here.
    // In a new file this is the large run up to block 32767.
    if (run) out.push_back({start, run});
    // The allocator's own count must match the runs in the bitmap. Two neighbouring extents left
    // unmerged would count as two there but as one run here.
    EXPECT_EQ(out.size(), zvfsmfile_free_extent_count(f));
    return out;
  }
  std::string path_;
};

TEST_F(ZvfsmfileTest, NewFileLayoutAndFirstAllocation) {
  if (PS != 4096) GTEST_SKIP() << "layout numbers assume 4096-byte pages";
  zvfs_fsm f;
  auto o = kv_opts(path("kv"));
  ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
  zvfs_fsm_state st;
  ASSERT_EQ(f.state(&f, &st), 0u);
  EXPECT_EQ(st.hdr_len, 384u);
  // One 4096-byte page of bitmap gives 8 * 4096 = 32768 blocks, which is 4 MiB of address space.
  EXPECT_EQ(st.blocks_num, 32768u);
  EXPECT_GE(st.exfile.fsize, 8192u);
  // Blocks 0 to 2 hold the 384-byte header and blocks 32 to 63 the bitmap page at offset 4096.
  // That leaves 3 to 31 (29 blocks) and 64 to 32767 (32704 blocks).
  EXPECT_EQ(extents(&f), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 29}, {64, 32704}}));
  int64_t addr = 0, len = 0;
  ASSERT_EQ(f.allocate(&f, 3 * 128, &addr, &len, ZVFSM_ALLOC_EXACT), 0u);
  EXPECT_EQ(addr, 384);
  EXPECT_EQ(len, 384);
  EXPECT_EQ(extents(&f), (std::vector<std::pair<uint64_t, uint64_t>>{{6, 26}, {64, 32704}}));
  // The last argument picks the question: true asks whether the whole range is allocated, false
  // whether it is free. Byte 768 is block 6, the first one after the new allocation.
  EXPECT_EQ(f.check_allocation(&f, 384, 384, true), 0u);
  EXPECT_EQ(f.check_allocation(&f, 768, 128, true), (zvrc)ZVFS_ERROR_FSM_SEGMENTATION);
  EXPECT_EQ(f.check_allocation(&f, 768, 128, false), 0u);
  // Custom header bounds: 77 + 53 + 255 = 385 > 384.
  std::vector<uint8_t> hdr(255, 7);
  EXPECT_EQ(f.writehdr(&f, 0, hdr.data(), 255), 0u);
  EXPECT_EQ(f.writehdr(&f, 53, hdr.data(), 255), (zvrc)ZV_ERROR_OUT_OF_BOUNDS);
  ASSERT_EQ(f.close(&f), 0u);

  // Reopen with other options: the stored values win.
  o.custom_hdr_len = 10;
  o.bmlen = 5 * PS;
  ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
  ASSERT_EQ(f.state(&f, &st), 0u);
  EXPECT_EQ(st.hdr_len, 384u);
  // The allocation made before the close is still marked, so the bitmap was stored along with the
  // header.
  EXPECT_EQ(f.check_allocation(&f, 384, 384, true), 0u);
  std::vector<uint8_t> back(255);
  ASSERT_EQ(f.readhdr(&f, 0, back.data(), 255), 0u);
  EXPECT_EQ(back, hdr);
  ASSERT_EQ(f.close(&f), 0u);
}

TEST_F(ZvfsmfileTest, HintAndBestFit) {
  zvfs_fsm f;
  auto o = kv_opts(path("hint"));
  ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
  int64_t a = 0, l = 0;
  // Take everything, then free (10,4) and (20,4).
  ASSERT_EQ(f.allocate(&f, 29 * 128, &a, &l, ZVFSM_ALLOC_EXACT), 0u);
  ASSERT_EQ(a, 3 * 128);
  // The address argument carries the hint in and the result out, so it is set before the call.
  a = 64 * 128;
  // Takes all that remains after block 63. Without growth allowed, a wrong size fails here instead
  // of quietly enlarging the bitmap.
  ASSERT_EQ(f.allocate(&f, (int64_t)(8 * PS - 64) * 128, &a, &l, ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_NO_ENLARGE), 0u);
  ASSERT_EQ(f.deallocate(&f, 10 * 128, 4 * 128), 0u);
  ASSERT_EQ(f.deallocate(&f, 20 * 128, 4 * 128), 0u);
  // Both free extents are 4 blocks long, so size cannot decide and the hint must. Hint 15 is 5
  // blocks from either start and gets the lower one, 10.
  struct {
    int64_t hint, want;
  } cases[] = {{15, 10}, {25, 20}, {5, 10}};
  for (auto c : cases) {
    a = c.hint * 128;
    ASSERT_EQ(f.allocate(&f, 4 * 128, &a, &l, ZVFSM_ALLOC_EXACT), 0u);
    EXPECT_EQ(a, c.want * 128) << "hint " << c.hint;
    // Giving the blocks back restores both extents, so each case starts from the same state.
    ASSERT_EQ(f.deallocate(&f, a, l), 0u);
  }
  // Double free and frees of metadata are refused and change nothing.
  ASSERT_EQ(f.deallocate(&f, 10 * 128, 4 * 128), (zvrc)ZVFS_ERROR_FSM_SEGMENTATION);
  // The first address lies in the bitmap page and the next in the header. The third, 100, is not a
  // multiple of the block size and gets a different code.
  EXPECT_EQ(f.deallocate(&f, (int64_t)PS, 128), (zvrc)ZVFS_ERROR_FSM_SEGMENTATION);
  EXPECT_EQ(f.deallocate(&f, 128, 128), (zvrc)ZVFS_ERROR_FSM_SEGMENTATION);
  EXPECT_EQ(f.deallocate(&f, 100, 128), (zvrc)ZVFS_ERROR_RANGE_NOT_ALIGNED);
  a = 0;
  // Eight blocks are free in total, but no single extent holds five, and growing is forbidden.
  EXPECT_EQ(f.allocate(&f, 5 * 128, &a, &l, ZVFSM_ALLOC_NO_ENLARGE), (zvrc)ZVFS_ERROR_NO_FREE_SPACE);
  EXPECT_EQ(extents(&f).size(), 2u);
  // Freeing the blocks between the two extents merges all three runs into one.
  ASSERT_EQ(f.deallocate(&f, 14 * 128, 6 * 128), 0u);
  // Blocks 10 to 13, 14 to 19 and 20 to 23 become one run of 14.
  EXPECT_EQ(extents(&f), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 14}}));
  ASSERT_EQ(f.close(&f), 0u);
}

// Statistics count 4, sum 40, dev 4 are planted in the header; the leftover rule decides.
TEST_F(ZvfsmfileTest, LeftoverRule) {
  // The planted mean is 40 / 4 = 10 blocks. A leftover of 12 - 10 = 2 is handed out with the
  // request. Leftovers of 8 and 10 stay free, so being just below the mean is not enough.
  struct {
    uint64_t extent, ask, granted;
  } cases[] = {{12, 10, 12}, {17, 9, 9}, {20, 10, 10}};
  int i = 0;
  for (auto c : cases) {
    std::string p = path(("lo" + std::to_string(i++)).c_str());
    zvfs_fsm f;
    auto o = kv_opts(p);
    ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
    int64_t a = 0, l = 0;
    ASSERT_EQ(f.allocate(&f, 29 * 128, &a, &l, ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_SKIP_STATS), 0u);
    a = 64 * 128;
    ASSERT_EQ(f.allocate(&f, (int64_t)(8 * PS - 64) * 128, &a, &l,
                         ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_NO_ENLARGE | ZVFSM_ALLOC_SKIP_STATS),
              0u);
    // This leaves a single free extent, so the allocation under test can only come from block 100.
    ASSERT_EQ(f.deallocate(&f, 100 * 128, (int64_t)c.extent * 128), 0u);
    // The header is patched on disk between this close and the next open, so that the open loads
    // the planted numbers.
    ASSERT_EQ(f.close(&f), 0u);
    int fd = open(p.c_str(), O_RDWR);
    // The three fields lie packed as 8 + 4 + 8 bytes from offset 21. They are copied one by one
    // because a struct could add padding after the 4-byte count.
    uint8_t st[20];
    uint64_t sum = 40, dev = 4;
    uint32_t cnt = 4;
    memcpy(st, &sum, 8);
    memcpy(st + 8, &cnt, 4);
    memcpy(st + 12, &dev, 8);
    ASSERT_EQ(pwrite(fd, st, 20, 21), 20);
    close(fd);
    o.open_flags = ZVFSM_OPEN_KEEP_SIZE;
    ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
    a = 0;
    ASSERT_EQ(f.allocate(&f, (int64_t)c.ask * 128, &a, &l, ZVFSM_ALLOC_NO_ENLARGE), 0u);
    EXPECT_EQ(a, 100 * 128);
    EXPECT_EQ((uint64_t)l, c.granted * 128) << c.extent << "/" << c.ask;
    zvfs_fsm_state fst;
    ASSERT_EQ(f.state(&f, &fst), 0u);
    // The statistics count the size asked for, not the size granted: the first case gives (40 +
    // 10) / 5 = 10, where the granted 12 would give 10.4.
    EXPECT_DOUBLE_EQ(fst.avg_alloc_size, (40.0 + c.ask) / 5);
    ASSERT_EQ(f.close(&f), 0u);
  }
}

TEST_F(ZvfsmfileTest, BitmapGrowsThenMovesLowerAtClose) {
  zvfs_fsm f;
  auto o = kv_opts(path("grow"));
  ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
  zvfsmfile_debug d;
  ASSERT_EQ(zvfsmfile_debug_state(&f, &d), 0u);
  uint64_t cov = 8 * d.bmlen;
  std::vector<std::pair<int64_t, int64_t>> got;
  // Fill the whole coverage, then one more allocation doubles the bitmap.
  for (int64_t piece : {1024, 1}) {
    // Pieces of 1024 blocks run until none fits, then single blocks use up the remains, so no free
    // block is left. Any code other than no free space fails the test.
    for (;;) {
      int64_t a = 0, l = 0;
      zvrc rc =
          f.allocate(&f, piece * 128, &a, &l, ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_NO_ENLARGE | ZVFSM_ALLOC_EXTEND_FILE);
      if (rc == ZVFS_ERROR_NO_FREE_SPACE) break;
      ASSERT_EQ(rc, 0u);
      got.push_back({a, l});
    }
  }
  int64_t a = 0, l = 0;
  ASSERT_EQ(f.allocate(&f, 1024 * 128, &a, &l, ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_EXTEND_FILE), 0u);
  got.push_back({a, l});
  ASSERT_EQ(zvfsmfile_debug_state(&f, &d), 0u);
  EXPECT_EQ(8 * d.bmlen, 2 * cov);
  // Every block of the old coverage was in use, so the larger bitmap can only lie past its end.
  EXPECT_GE(d.bitmap_off, cov * 128);
  // Data written to a block survives; everything freed, the close moves the bitmap down
  // and cuts the file.
  size_t n;
  ASSERT_EQ(f.write(&f, got.back().first, "tail", 4, &n), 0u);
  char buf[4];
  ASSERT_EQ(f.read(&f, got.back().first, buf, 4, &n), 0u);
  EXPECT_EQ(std::string(buf, 4), "tail");
  for (auto &g : got) ASSERT_EQ(f.deallocate(&f, g.first, g.second), 0u);
  ASSERT_EQ(f.close(&f), 0u);
  ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
  ASSERT_EQ(zvfsmfile_debug_state(&f, &d), 0u);
  // With everything freed there is room lower down, and the bitmap has moved there. It keeps its
  // doubled length, as the next check shows.
  EXPECT_LT(d.bitmap_off, cov * 128);
  EXPECT_EQ(8 * d.bmlen, 2 * cov);
  EXPECT_LE(d.state.exfile.fsize, d.bitmap_off + d.bmlen + PS);
  // Only the header and the bitmap are still allocated, so free space is one run on each side of
  // the bitmap.
  EXPECT_EQ(extents(&f).size(), 2u);
  ASSERT_EQ(f.close(&f), 0u);
}

TEST_F(ZvfsmfileTest, ReallocateAndClear) {
  zvfs_fsm f;
  auto o = kv_opts(path("re"));
  ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
  int64_t a = 0, l = 0;
  ASSERT_EQ(f.allocate(&f, 4 * 128, &a, &l, ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_EXTEND_FILE), 0u);
  size_t n;
  ASSERT_EQ(f.write(&f, a, "keepme", 6, &n), 0u);
  // Reallocation overwrites the address, so the old one is kept to tell shrinking in place from
  // moving, and to check later that the old blocks were freed.
  int64_t a0 = a;
  ASSERT_EQ(f.reallocate(&f, 2 * 128, &a, &l, ZVFSM_ALLOC_EXACT), 0u);
  EXPECT_EQ(a, a0);
  EXPECT_EQ(l, 2 * 128);
  ASSERT_EQ(f.reallocate(&f, 8 * 128, &a, &l, ZVFSM_ALLOC_EXACT | ZVFSM_ALLOC_EXTEND_FILE), 0u);
  EXPECT_NE(a, a0);
  EXPECT_EQ(l, 8 * 128);
  char buf[6];
  ASSERT_EQ(f.read(&f, a, buf, 6, &n), 0u);
  EXPECT_EQ(std::string(buf, 6), "keepme");
  EXPECT_EQ(f.check_allocation(&f, a0, 2 * 128, false), 0u);
  // Clearing frees the extent still held without a deallocate call. Header and bitmap stay
  // allocated, which again leaves two free runs.
  ASSERT_EQ(f.clear(&f, ZVFSM_CLEAR_TRIM), 0u);
  EXPECT_EQ(extents(&f).size(), 2u);
  EXPECT_EQ(f.check_allocation(&f, a, 8 * 128, false), 0u);
  ASSERT_EQ(f.close(&f), 0u);
}

// Damaged headers fail with 74005 (or 74006) and never reach outside the mapping.
TEST_F(ZvfsmfileTest, DamagedHeadersAreRefused) {
  // One patch of raw bytes, lowest byte first. For example, the huge bitmap length is 1 << 62, and
  // multiplying it by 8 to count blocks wraps to 0 in 64 bits. The last case clears the first
  // bitmap byte, so the header's own blocks look free.
  struct Patch {
    const char *name;
    uint64_t off;
    std::vector<uint8_t> bytes;
    zvrc rc;
  } cases[] = {
      {"magic", 0, {0, 0, 0, 0}, ZVFS_ERROR_INVALID_FILEMETA},
      {"pow21", 4, {21}, ZVFS_ERROR_INVALID_FILEMETA},
      {"pow13", 4, {13}, ZVFS_ERROR_PLATFORM_PAGE},
      {"bmlen63", 13, {63, 0, 0, 0, 0, 0, 0, 0}, ZVFS_ERROR_INVALID_FILEMETA},
      {"bmlen0", 13, {0, 0, 0, 0, 0, 0, 0, 0}, ZVFS_ERROR_INVALID_FILEMETA},
      {"bmoff_far", 5, {0, 0, 0, 0, 0, 1, 0, 0}, ZVFS_ERROR_INVALID_FILEMETA},
      {"bmoff_odd", 5, {0x80, 0, 0, 0, 0, 0, 0, 0}, ZVFS_ERROR_INVALID_FILEMETA},
      {"bmlen_huge", 13, {0, 0, 0, 0, 0, 0, 0, 0x40}, ZVFS_ERROR_INVALID_FILEMETA},
      {"hdrlen_big", 73, {0, 0, 1, 0}, ZVFS_ERROR_INVALID_FILEMETA},
      {"hdrlen_small", 73, {10, 0, 0, 0}, ZVFS_ERROR_INVALID_FILEMETA},
      {"bits_clear", PS, {0}, ZVFS_ERROR_INVALID_FILEMETA},
  };
  // Each case damages its own freshly made file, so the patch is the only thing wrong with it.
  for (const Patch &c : cases) {
    std::string p = path(c.name);
    zvfs_fsm f;
    auto o = kv_opts(p);
    ASSERT_EQ(zvfsmfile_open(&f, &o), 0u);
    ASSERT_EQ(f.close(&f), 0u);
    int fd = open(p.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, c.bytes.data(), c.bytes.size(), (off_t)c.off), (ssize_t)c.bytes.size());
    close(fd);
    EXPECT_EQ(zvfsmfile_open(&f, &o), c.rc) << c.name;
    // A refused open leaves no state behind, which is why the loop goes on without a close.
    EXPECT_EQ(f.impl, nullptr);
  }
}

}  // namespace
