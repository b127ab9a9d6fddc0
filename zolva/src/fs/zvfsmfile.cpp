// The block-allocated file (see zvfsmfile.h): open and close, the 77-byte header, the
// custom header, the placement of the free-space bitmap (create, grow, move lower at trim,
// reset at clear) and the allocator over an in-memory set of free extents.
//
// Header (little-endian, packed): u32 magic 0x019CC7CC | u8 block_pow | u64 bitmap_off |
// u64 bmlen | u64 alloc_sum | u32 alloc_count | u64 alloc_dev | 32 zero bytes | u32 hdr_len.
// Bitmap: bit b of byte i is block 8i+b, 1 = allocated; header and bitmap blocks always set.
// The free-extent set mirrors the maximal runs of clear bits, kept both by length (best fit)
// and by offset (neighbours on free, and the tail extent, so no cached copy can go stale).
// Every placement of the bitmap writes the header and syncs before the old area is freed.
#include "zvfsmfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <pthread.h>
#include <set>
#include <utility>

#include "zolva.h"
#include "zvfs_io.h"

// Hands out and takes back runs of fixed-size blocks inside one file, with a mapped on-disk bitmap
// as the record and an in-memory index of free runs for searching. zvfsmfile_open fills the
// caller's zvfs_fsm with the m_ functions, then lays out a new file or checks an existing header.
// After that, a request is turned from bytes into blocks, the read-write lock is taken, and
// allocate_blocks, free_blocks or init_bitmap does the work, expecting the lock to be held
// already. Bits and index change together under the exclusive lock, and m_close trims and writes
// the header before it closes the pool.
struct zvfsmfile_impl {
  zvfs_exfile pool;
  uint64_t bmlen;
  uint64_t bmoff;
  // Sum of the requested sizes, counted in blocks rather than bytes; with alloc_count it gives the
  // mean that allocate_blocks compares leftovers with.
  uint64_t alloc_sum;
  // Accumulated squared deviations from the running mean, rounded to whole numbers; divided by
  // alloc_count it serves as the variance.
  uint64_t alloc_dev;
  uint32_t hdrlen;
  uint32_t alloc_count;
  zvfs_fsm *f;
  zvfs_dlsnr *dlsnr;
  std::set<std::pair<uint32_t, uint32_t>> by_len;  // (length, offset)
  std::map<uint32_t, uint32_t> by_off;             // offset -> length
  // Set once load_free_set has run. m_close trims and writes the header only when it is true, so a
  // failed open clears it to leave the file as it is.
  bool have_set;
  pthread_rwlock_t rwl;
  // True only after rwl was initialised. When false, the lock helpers do nothing and impl_destroy
  // skips the destroy call.
  bool locked;
  uint64_t psize;
  uint8_t oflags;
  uint8_t omode;
  uint8_t bpow;
  // Nonzero when one region starting at offset 0 maps the whole file; otherwise the header and the
  // bitmap have regions of their own, and moving the bitmap also means adding and removing
  // regions.
  uint8_t mmap_all;
  uint8_t mmap_flags;
  bool fresh;  // created by this open (also a file of zeros left by a crash during creation)
};

namespace {

// Bitmap change options.
enum : uint8_t { BM_CHECK_ONLY = 0x01, BM_VERIFY = 0x02 };

// Largest bitmap: its coverage must fit block numbers in 32 bits.
const uint64_t kMaxBmlen = (uint64_t)1 << 29;

// Goes from 0 to 1 on the first zvfsmfile_init, so concurrent or repeated opens register the
// explainer once.
std::atomic<int> g_explainer_added{0};

// The list expands to one case per code. Codes up to 74000 also get a case but yield null, which
// leaves their text to another explainer.
const char *explain(locale_t, uint32_t code) {
  switch (code) {
#define ZVFS_X(c, name, text) \
  case c:                     \
    return (c) > 74000 ? text : nullptr;
    ZVFS_ERROR_LIST(ZVFS_X)
#undef ZVFS_X
    default:
      return nullptr;
  }
}

// The shift is done in 64 bits, so products with block numbers do not wrap at 32 bits.
uint64_t bsize(const zvfsmfile_impl *impl) {
  return (uint64_t)1 << impl->bpow;
}

// Shared lock for work that leaves the bitmap and the free-extent set unchanged. A file opened
// without locking gets success at once, and then the caller must keep threads apart.
zvrc rlock(zvfsmfile_impl *impl) {
  if (!impl->locked) return 0;
  int e = pthread_rwlock_rdlock(&impl->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

// Exclusive lock, needed by whatever changes bits, extents, statistics or the bitmap's place. It
// is not recursive, so code that holds it must call the inner helpers and not the m_ operations
// that lock.
zvrc wlock(zvfsmfile_impl *impl) {
  if (!impl->locked) return 0;
  int e = pthread_rwlock_wrlock(&impl->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

zvrc unlock(zvfsmfile_impl *impl) {
  if (!impl->locked) return 0;
  int e = pthread_rwlock_unlock(&impl->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

// Stores byte by byte, lowest first, so the result depends neither on the host's byte order nor on
// alignment; header fields such as the one at byte 5 are unaligned.
void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
void put_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
// Each byte is widened before the shift, because a plain promoted int would overflow when the top
// byte is 0x80 or more.
uint32_t get_u32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= (uint32_t)p[i] << (8 * i);
  return v;
}
uint64_t get_u64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= (uint64_t)p[i] << (8 * i);
  return v;
}

// ---- free-extent set ----

void fs_insert(zvfsmfile_impl *impl, uint64_t off, uint64_t len) {
  // A zero length is dropped too, so callers can pass the remainder of a split without testing it
  // first.
  if (!len || off > UINT32_MAX || len > UINT32_MAX) return;  // out of 32 bits: left out
  impl->by_len.insert({(uint32_t)len, (uint32_t)off});
  impl->by_off[(uint32_t)off] = (uint32_t)len;
}

// The length is part of the by_len key, so it must be the stored one; a different value would
// remove the extent from by_off alone and leave the two indexes out of step.
void fs_erase(zvfsmfile_impl *impl, uint32_t off, uint32_t len) {
  impl->by_len.erase({len, off});
  impl->by_off.erase(off);
}

void fs_clear(zvfsmfile_impl *impl) {
  impl->by_len.clear();
  impl->by_off.clear();
}

// The bitmap's memory: inside the whole-file region, or its own region.
zvrc bitmap_mem(zvfsmfile_impl *impl, uint8_t **out) {
  *out = nullptr;
  uint8_t *mm;
  int64_t sp;
  if (impl->mmap_all) {
    // The address is looked up on each call and not kept in impl, since the bitmap can move and
    // the mapping can change when the file grows.
    zvrc rc = impl->pool.probe_mmap(&impl->pool, 0, &mm, &sp);
    if (rc) return rc;
    // A region may reach less far than the bitmap, so its size is compared with the bitmap's end
    // before any pointer into it is handed out.
    if ((uint64_t)sp < impl->bmoff + impl->bmlen) return ZVFS_ERROR_NOT_MMAPED;
    *out = mm + impl->bmoff;
  } else {
    zvrc rc = impl->pool.probe_mmap(&impl->pool, (int64_t)impl->bmoff, &mm, &sp);
    if (rc) return rc;
    if ((uint64_t)sp < impl->bmlen) return ZVFS_ERROR_NOT_MMAPED;
    *out = mm;
  }
  return 0;
}

// Changes (or checks) bits [s, s + n). With BM_VERIFY every bit must hold the opposite value
// first, else 74004 and nothing changes. Changed bytes are reported to the listener.
zvrc bitmap_set(zvfsmfile_impl *impl, uint64_t s, uint64_t n, bool set, uint8_t opts) {
  if (n == 0) return 0;
  // Catches wraparound of the sum, which would otherwise slip past the range test below.
  if (s + n < s) return ZV_ERROR_OUT_OF_BOUNDS;
  if (s + n > 8 * impl->bmlen) return ZVFS_ERROR_FSM_SEGMENTATION;
  uint8_t *bm;
  zvrc rc = bitmap_mem(impl, &bm);
  if (rc) return rc;
  uint64_t e = s + n;
  // Setting demands clear bits and clearing demands set bits. A caller that only wants to know
  // whether bits are set therefore passes set as false with both options.
  if (opts & BM_VERIFY) {
    for (uint64_t b = s; b < e;) {
      uint64_t byte = b >> 3;
      unsigned bit = (unsigned)(b & 7);
      unsigned cnt = (unsigned)std::min<uint64_t>(8 - bit, e - b);
      // Covers the part of the range inside this byte. For s = 5 and n = 6 the first mask is 0xE0
      // (bits 5 to 7) and the second is 0x07 (bits 0 to 2 of the next byte).
      uint8_t mask = (uint8_t)(((1u << cnt) - 1) << bit);
      // Takes 64 blocks at a time once the position is on an 8-byte boundary of the bitmap. The
      // word is compared only with all zeros or all ones, so byte order plays no part.
      if (cnt == 8 && ((byte & 7) == 0) && e - b >= 64) {
        uint64_t w;
        memcpy(&w, bm + byte, 8);
        if (set ? w != 0 : w != UINT64_MAX) return ZVFS_ERROR_FSM_SEGMENTATION;
        b += 64;
        continue;
      }
      if (set ? (bm[byte] & mask) : ((uint8_t)~bm[byte] & mask)) return ZVFS_ERROR_FSM_SEGMENTATION;
      b += cnt;
    }
  }
  // Callers run the check as a separate pass before they touch the free-extent set, so a mismatch
  // is reported while both structures are still unchanged.
  if (opts & BM_CHECK_ONLY) return 0;
  for (uint64_t b = s; b < e;) {
    uint64_t byte = b >> 3;
    unsigned bit = (unsigned)(b & 7);
    // Whole bytes in the middle are filled in one go; the masked path below handles the partial
    // bytes at either end, so neighbouring blocks keep their bits.
    if (bit == 0 && e - b >= 8) {
      uint64_t nb = (e - b) / 8;
      memset(bm + byte, set ? 0xff : 0x00, nb);
      b += nb * 8;
      continue;
    }
    unsigned cnt = (unsigned)std::min<uint64_t>(8 - bit, e - b);
    uint8_t mask = (uint8_t)(((1u << cnt) - 1) << bit);
    bm[byte] = set ? (uint8_t)(bm[byte] | mask) : (uint8_t)(bm[byte] & ~mask);
    b += cnt;
  }
  if (impl->dlsnr) {
    // Reports whole bytes, first to last inclusive. Bits 5 to 10 touch bytes 0 and 1, so two bytes
    // are passed on.
    uint64_t b0 = s / 8, b1 = (e - 1) / 8;
    rc = impl->dlsnr->on_write(impl->dlsnr, impl->bmoff + b0, bm + b0, b1 - b0 + 1, 0);
  }
  return rc;
}

bool bit_at(const uint8_t *bm, uint64_t b) {
  return (bm[b >> 3] >> (b & 7)) & 1;
}

// Rebuilds the free-extent set from the bitmap.
void load_free_set(zvfsmfile_impl *impl, const uint8_t *bm, uint64_t bmlen) {
  // Starts from nothing, so runs that used to end at the old bitmap's edge come out merged with
  // the new space behind it after a growth.
  fs_clear(impl);
  impl->have_set = true;
  uint64_t nbits = bmlen * 8, run = 0, start = 0;
  for (uint64_t b = 0; b < nbits;) {
    uint8_t v = bm[b >> 3];
    // On a byte boundary a full or empty byte is handled at once. Bytes 0x03, 0x00 give one extent
    // at block 2 with length 14: six bits from the slow path, then eight from here.
    if ((b & 7) == 0 && (v == 0xff || v == 0x00)) {
      if (v == 0x00) {
        if (!run) start = b;
        run += 8;
      } else if (run) {
        fs_insert(impl, start, run);
        run = 0;
      }
      b += 8;
      continue;
    }
    if (!bit_at(bm, b)) {
      if (!run) start = b;
      ++run;
    } else if (run) {
      fs_insert(impl, start, run);
      run = 0;
    }
    ++b;
  }
  // A run that reaches the end of the bitmap meets no set bit to close it, so it is added here.
  if (run) fs_insert(impl, start, run);
}

// Writes only the fixed 77 bytes, so the caller's custom header after them is untouched. The
// memset keeps the reserved bytes 41 to 72 zero.
zvrc write_header(zvfsmfile_impl *impl) {
  uint8_t h[ZVFSM_HDR_SIZE];
  memset(h, 0, sizeof(h));
  put_u32(h, ZVFSM_MAGIC);
  h[4] = impl->bpow;
  put_u64(h + 5, impl->bmoff);
  put_u64(h + 13, impl->bmlen);
  put_u64(h + 21, impl->alloc_sum);
  put_u32(h + 29, impl->alloc_count);
  put_u64(h + 33, impl->alloc_dev);
  put_u32(h + 73, impl->hdrlen);
  size_t n;
  return impl->pool.write(&impl->pool, 0, h, sizeof(h), &n);
}

zvrc free_blocks(zvfsmfile_impl *impl, uint64_t s, uint64_t n);
zvrc alloc_page_aligned(zvfsmfile_impl *impl, uint64_t w, uint64_t *out, uint64_t maxoff);

zvrc init_bitmap(zvfsmfile_impl *impl, uint64_t off, uint64_t len) {
  uint64_t bs = bsize(impl);
  // The area must be whole blocks to be marked in the bitmap, and start on a page so that it can
  // be a mapped region of its own.
  if (off % bs || len % bs || off % impl->psize) return ZVFS_ERROR_RANGE_NOT_ALIGNED;
  if (len < impl->bmlen) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS,
              "Length of the newly initiated bitmap area (bmlen): %lu must not be lesser than the current bitmap "
              "area length %lu",
              (unsigned long)len, (unsigned long)impl->bmlen);
    return ZV_ERROR_INVALID_ARGS;
  }
  // The bitmap must have a bit for each block up to its own end, since it marks itself. With
  // 64-byte blocks, 4096 bytes at offset 4096 need 129 bits by this test and offer 32768.
  if (len == 0 || len > kMaxBmlen || 8 * len < (off + len) / bs + 1) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS,
              "Length of the newly initiated bitmap area (bmlen): %lu is not enough to handle bitmap itself and "
              "the file header area.",
              (unsigned long)len);
    return ZV_ERROR_INVALID_ARGS;
  }
  // The file has to reach the end of the new area before its mapping is probed, as the probe must
  // return enough mapped bytes.
  zvrc rc = impl->pool.ensure_size(&impl->pool, (int64_t)(off + len));
  if (rc) return rc;
  uint8_t *mm;
  int64_t sp;
  uint8_t *nb;
  if (impl->mmap_all) {
    rc = impl->pool.probe_mmap(&impl->pool, 0, &mm, &sp);
    if (rc) return rc;
    if ((uint64_t)sp < off + len) return ZVFS_ERROR_NOT_MMAPED;
    nb = mm + off;
  } else {
    rc = impl->pool.probe_mmap(&impl->pool, (int64_t)off, &mm, &sp);
    if (rc) return rc;
    if ((uint64_t)sp < len) return ZVFS_ERROR_NOT_MMAPED;
    nb = mm;
  }
  uint64_t ooff = impl->bmoff, olen = impl->bmlen;
  // A length of zero means there is no earlier bitmap: a new file, or m_clear having reset the
  // fields. Then nothing is copied and the bits start at zero.
  if (olen) {
    // Half-open ranges, so areas that merely touch are accepted. Real overlap is refused because
    // the old bitmap must stay intact until the new one is in force.
    if (off < ooff + olen && ooff < off + len) {
      ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "New and old bitmap areas are overlaped");
      return ZV_ERROR_INVALID_ARGS;
    }
    uint8_t *ob;
    rc = bitmap_mem(impl, &ob);
    if (rc) {
      ZVL_ERROR(rc, "Old bitmap area is not mmaped");
      return rc;
    }
    if (impl->dlsnr) {
      rc = impl->dlsnr->on_write(impl->dlsnr, off, ob, olen, 0);
      if (rc) return rc;
    }
    memcpy(nb, ob, olen);
    // Blocks beyond the old coverage start out free.
    memset(nb + olen, 0, len - olen);
    if (impl->dlsnr) {
      rc = impl->dlsnr->on_fill(impl->dlsnr, off + olen, 0, len - olen, 0);
      if (rc) return rc;
    }
  } else {
    memset(nb, 0, len);
    if (impl->dlsnr) {
      rc = impl->dlsnr->on_fill(impl->dlsnr, off, 0, len, 0);
      if (rc) return rc;
    }
  }
  // From here bitmap_set and bitmap_mem work on the new area, so the bits set below land in the
  // new copy and the old one stays as it was for the rollback.
  impl->bmoff = off;
  impl->bmlen = len;
  rc = bitmap_set(impl, off / bs, len / bs, true, 0);
  // A copied bitmap already has the header blocks set; only a bitmap started from zero needs them
  // marked.
  if (!rc && !olen) rc = bitmap_set(impl, 0, (impl->hdrlen + bs - 1) / bs, true, 0);
  if (!rc) {
    uint8_t *bm;
    rc = bitmap_mem(impl, &bm);
    if (!rc) load_free_set(impl, bm, impl->bmlen);
  }
  if (!rc) rc = write_header(impl);
  if (!rc) rc = impl->pool.sync(&impl->pool, ZVFS_SYNC_DATA);
  // Falls back to the previous placement and rebuilds the extents from the old bitmap, because the
  // set may already describe the new one. The first error is kept even if the sync also fails.
  if (rc) {
    impl->bmoff = ooff;
    impl->bmlen = olen;
    if (olen) {
      uint8_t *bm;
      if (!bitmap_mem(impl, &bm)) load_free_set(impl, bm, olen);
    }
    zvrc_keep_first(&rc, impl->pool.sync(&impl->pool, ZVFS_SYNC_DATA), "sync after a failed bitmap placement");
    return rc;
  }
  if (olen) {
    // Clears the old area's bits in the new bitmap. A crash before this point leaves those blocks
    // marked as used, which costs space but cannot hand them out while they are still needed.
    rc = free_blocks(impl, ooff / bs, olen / bs);
    if (!impl->mmap_all) zvrc_keep_first(&rc, impl->pool.remove_mmap(&impl->pool, (int64_t)ooff), "unmap old bitmap");
  }
  return rc;
}

// Callers ask for twice the present length, so each growth doubles the number of blocks covered.
// Past kMaxBmlen it reports no free space, which ends the retry loops in allocate_blocks.
zvrc grow_bitmap(zvfsmfile_impl *impl, uint64_t want) {
  if (impl->bmlen >= want) return 0;
  want = (want + impl->psize - 1) / impl->psize * impl->psize;
  if (want > kMaxBmlen) return ZVFS_ERROR_NO_FREE_SPACE;
  uint64_t bs = bsize(impl), blk = 0, off;
  // First tries to reserve room inside the present coverage. The reserved bits are set in the old
  // bitmap and so are carried over when init_bitmap copies it.
  zvrc rc = alloc_page_aligned(impl, want / bs, &blk, UINT64_MAX);
  if (rc == ZVFS_ERROR_NO_FREE_SPACE) {
    // With no room inside, the new bitmap goes just past the last block the old one covers, where
    // nothing can have been allocated. A 4096-byte bitmap over 64-byte blocks covers 2 MiB, so the
    // new one starts there.
    uint64_t end = 8 * impl->bmlen * bs;
    off = (end + impl->psize - 1) / impl->psize * impl->psize;
  } else if (rc) {
    return rc;
  } else {
    off = blk * bs;
  }
  if (!impl->mmap_all) {
    // The region must exist before init_bitmap, which probes the mapping at this offset; on
    // failure it is removed again below.
    rc = impl->pool.add_mmap(&impl->pool, (int64_t)off, (int64_t)want, impl->mmap_flags);
    if (rc) return rc;
  }
  rc = init_bitmap(impl, off, want);
  if (rc && !impl->mmap_all) zvrc_keep_first(&rc, impl->pool.remove_mmap(&impl->pool, (int64_t)off), "unmap new bitmap");
  return rc;
}

void stats_update(zvfsmfile_impl *impl, uint64_t w) {
  // Starts over after 65536 samples, so the mean follows recent requests and the sums stay
  // bounded.
  if (impl->alloc_count >= 65536) {
    impl->alloc_count = 1;
    impl->alloc_sum = w;
    impl->alloc_dev = 0;
    return;
  }
  impl->alloc_count += 1;
  impl->alloc_sum += w;
  // The mean already includes w. Sizes 4 and then 8 give a mean of 4 and then 6, with deviations 0
  // and 4, so the stored variance is 4 / 2 = 2.
  double mean = (double)impl->alloc_sum / impl->alloc_count;
  double d = ((double)w - mean) * ((double)w - mean);
  impl->alloc_dev += (uint64_t)(d + 0.5);
}

// Finds w blocks starting on a page boundary at block maxoff or below, and marks them. It neither
// grows the bitmap nor updates the statistics, which lets grow_bitmap and trim_lk use it for the
// bitmap itself.
zvrc alloc_page_aligned(zvfsmfile_impl *impl, uint64_t w, uint64_t *out, uint64_t maxoff) {
  *out = 0;
  if (w == 0 || w > UINT32_MAX) return ZV_ERROR_OVERFLOW;
  // Blocks per page, at least 1 because open refuses blocks larger than a page.
  uint64_t bpp = impl->psize / bsize(impl);
  auto serves = [&](uint32_t off, uint32_t len, uint64_t *a) {
    *a = ((uint64_t)off + bpp - 1) / bpp * bpp;
    return *a <= maxoff && *a + w <= (uint64_t)off + len;
  };
  auto it = impl->by_len.end();
  // An extent of w + bpp blocks holds an aligned run wherever it starts. With bpp = 64 and w = 64,
  // an extent at 2 of length 128 gives a = 64, ending at 128 and within its end of 130.
  if (w + bpp <= UINT32_MAX) it = impl->by_len.lower_bound({(uint32_t)(w + bpp), 0});
  // Shorter extents can still serve if they happen to be aligned well enough, so the search falls
  // back to length w alone.
  if (it == impl->by_len.end()) it = impl->by_len.lower_bound({(uint32_t)w, 0});
  if (it == impl->by_len.end()) return ZVFS_ERROR_NO_FREE_SPACE;
  uint64_t a = 0;
  uint32_t off = it->second, len = it->first;
  if (!serves(off, len, &a)) {
    bool found = false;
    // The best-fit pick may be misaligned or lie above maxoff. The scan then goes by rising offset
    // and takes the first extent that serves, which is the lowest placement.
    for (auto &e : impl->by_off) {
      if (serves(e.first, e.second, &a)) {
        off = e.first;
        len = e.second;
        found = true;
        break;
      }
    }
    if (!found) return ZVFS_ERROR_NO_FREE_SPACE;
  }
  zvrc rc = bitmap_set(impl, a, w, true, BM_VERIFY | BM_CHECK_ONLY);
  if (rc) return rc;
  fs_erase(impl, off, len);
  // Blocks skipped for alignment stay free as an extent of their own, and so does the rest behind
  // the run. For the extent at 2 with length 128 these are 2 to 63 and 128 to 129.
  fs_insert(impl, off, a - off);
  fs_insert(impl, a + w, (uint64_t)off + len - a - w);
  rc = bitmap_set(impl, a, w, true, 0);
  if (rc) return rc;
  *out = a;
  return 0;
}

zvrc allocate_blocks(zvfsmfile_impl *impl, uint64_t w, uint64_t *hint, uint64_t *olen, uint8_t opts) {
  *olen = 0;
  // The unaligned search builds a 32-bit key from size and hint, so larger values are refused
  // before the casts; the aligned search ignores the hint.
  if (w > UINT32_MAX || (!(opts & ZVFSM_ALLOC_PAGE_ALIGN) && *hint > UINT32_MAX)) return ZV_ERROR_OVERFLOW;
  uint64_t bs = bsize(impl);
  zvrc rc;
  if (opts & ZVFSM_ALLOC_PAGE_ALIGN) {
    uint64_t a;
    // Repeats after each growth, since one doubling may still leave no aligned run that is long
    // enough.
    for (;;) {
      rc = alloc_page_aligned(impl, w, &a, UINT64_MAX);
      if (rc != ZVFS_ERROR_NO_FREE_SPACE || (opts & ZVFSM_ALLOC_NO_ENLARGE)) break;
      rc = grow_bitmap(impl, 2 * impl->bmlen);
      if (rc) break;
    }
    if (rc) return rc;
    *hint = a;
    *olen = w;
    if (opts & ZVFSM_ALLOC_EXTEND_FILE) rc = impl->pool.ensure_size(&impl->pool, (int64_t)((a + w) * bs));
    return rc;
  }
  std::pair<uint32_t, uint32_t> key{(uint32_t)w, (uint32_t)*hint}, chosen{0, 0};
  for (;;) {
    // Extents are ordered by length, then offset. The last one not above the key is preferred if
    // its length is exactly w; otherwise the first one from the key upward is taken. For w = 4 and
    // hint 100, extents of length 4 at 40, 90 and 200 give 90, the nearest at or below the hint.
    auto up = impl->by_len.lower_bound(key);
    auto lo = impl->by_len.upper_bound(key);
    bool have_lo = lo != impl->by_len.begin();
    if (have_lo) --lo;
    if (have_lo && lo->first == w) {
      chosen = *lo;
      break;
    }
    if (up != impl->by_len.end()) {
      chosen = *up;
      break;
    }
    if (opts & ZVFSM_ALLOC_NO_ENLARGE) return ZVFS_ERROR_NO_FREE_SPACE;
    rc = grow_bitmap(impl, 2 * impl->bmlen);
    if (rc) return rc;
  }
  uint32_t o = chosen.second, p = chosen.first;
  uint64_t left = p - w, grant = w;
  // Decides whether to give away the leftover instead of keeping a fragment. It goes to the caller
  // when it is far below the mean request: with mean 20 and variance 4, a leftover of 10 is
  // granted (100 > 24), while one of 16 stays free (16 < 24). ZVFSM_ALLOC_EXACT turns this off.
  if (left && !(opts & ZVFSM_ALLOC_EXACT) && impl->alloc_count) {
    double mean = (double)impl->alloc_sum / impl->alloc_count;
    double var = (double)impl->alloc_dev / impl->alloc_count;
    if ((double)left < mean && 6 * var > 1 && (mean - (double)left) * (mean - (double)left) > 6 * var) grant = p;
  }
  // The bits must all be clear: a set bit means the set and the bitmap disagree.
  rc = bitmap_set(impl, o, grant, true, BM_VERIFY | BM_CHECK_ONLY);
  if (rc) return rc;
  fs_erase(impl, o, p);
  if (grant < p) fs_insert(impl, (uint64_t)o + grant, p - grant);
  rc = bitmap_set(impl, o, grant, true, 0);
  if (rc) return rc;
  // Counts the requested size, not the granted one, so granted leftovers do not push the mean
  // upward.
  if (!(opts & ZVFSM_ALLOC_SKIP_STATS)) stats_update(impl, w);
  *hint = o;
  *olen = grant;
  if (opts & ZVFSM_ALLOC_EXTEND_FILE) {
    rc = impl->pool.ensure_size(&impl->pool, (int64_t)((o + grant) * bs));
    if (rc) return rc;
  }
  if (opts & ZVFSM_ALLOC_FLUSH_BITMAP) {
    uint8_t *mm;
    int64_t sp;
    // A region is addressed by its start: 0 for the whole-file mapping, else the bitmap's own
    // offset. The size needed is measured from the same start.
    int64_t roff = impl->mmap_all ? 0 : (int64_t)impl->bmoff;
    uint64_t need = impl->mmap_all ? impl->bmoff + impl->bmlen : impl->bmlen;
    if (!impl->pool.probe_mmap(&impl->pool, roff, &mm, &sp) && (uint64_t)sp >= need)
      return impl->pool.sync_mmap(&impl->pool, roff, 0);
  }
  return 0;
}

zvrc free_blocks(zvfsmfile_impl *impl, uint64_t s, uint64_t n) {
  if (n == 0) return 0;
  // Every bit must be set: freeing free blocks would hand them out twice.
  zvrc rc = bitmap_set(impl, s, n, false, BM_VERIFY | BM_CHECK_ONLY);
  if (rc) return rc;
  rc = bitmap_set(impl, s, n, false, 0);
  if (rc) return rc;
  uint64_t start = s, end = s + n;
  // Finds the first extent at or after s; the one before it may end exactly at s. With extents
  // 10+5 and 20+4, freeing 15 to 19 absorbs both and leaves the single extent 10+14.
  auto it = impl->by_off.lower_bound((uint32_t)std::min<uint64_t>(s, UINT32_MAX));
  if (it != impl->by_off.begin()) {
    auto prev = std::prev(it);
    // Merging with both neighbours keeps extents maximal. Without it, long requests would fail
    // although enough adjacent blocks are free.
    if ((uint64_t)prev->first + prev->second == s) {
      start = prev->first;
      fs_erase(impl, prev->first, prev->second);
    }
  }
  if (end <= UINT32_MAX) {
    auto next = impl->by_off.find((uint32_t)end);
    if (next != impl->by_off.end()) {
      // The new end is read before fs_erase, which makes the iterator invalid.
      end = (uint64_t)next->first + next->second;
      fs_erase(impl, next->first, next->second);
    }
  }
  if (start > UINT32_MAX || end - start > UINT32_MAX) return ZV_ERROR_OVERFLOW;
  fs_insert(impl, start, end - start);
  return 0;
}

// True if the range meets the header or the bitmap. With a 128-byte header, 64-byte blocks and a
// bitmap in blocks 64 to 127, both block 1 and the range 60 to 69 count.
bool touches_meta(zvfsmfile_impl *impl, uint64_t s, uint64_t n) {
  uint64_t bs = bsize(impl);
  uint64_t h = (impl->hdrlen + bs - 1) / bs, b0 = impl->bmoff / bs, b1 = (impl->bmoff + impl->bmlen) / bs;
  return s < h || (s < b1 && b0 < s + n);
}

// Moves the bitmap as low as it can go, then cuts the free tail off the file. The caller holds the
// exclusive lock; a file not opened for writing is left alone with success.
zvrc trim_lk(zvfsmfile_impl *impl) {
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return 0;
  uint64_t bs = bsize(impl), blk;
  // Only starts no higher than the present one are accepted. Finding none is the normal outcome
  // for a bitmap that is already low, so that code is not an error here.
  zvrc rc = alloc_page_aligned(impl, impl->bmlen / bs, &blk, impl->bmoff / bs);
  if (rc && rc != ZVFS_ERROR_NO_FREE_SPACE) return rc;
  if (!rc) {
    if (blk * bs < impl->bmoff) {
      if (!impl->mmap_all) {
        (void)impl->pool.add_mmap(&impl->pool, (int64_t)(blk * bs), (int64_t)impl->bmlen, impl->mmap_flags);
      }
      // The blocks are marked in the bitmap being copied; init_bitmap keeps them allocated.
      rc = init_bitmap(impl, blk * bs, impl->bmlen);
    } else {
      rc = free_blocks(impl, blk, impl->bmlen / bs);
    }
    if (rc) return rc;
  }
  // The file can end where the last free extent begins, if that extent runs to the end of the
  // coverage. With 64-byte blocks and a 4096-byte bitmap at 4096, cov is 32768 and e0 is 128; a
  // tail extent starting at 128 cuts the file to 8192 bytes.
  uint64_t e0 = (impl->bmoff + impl->bmlen) / bs, cov = 8 * impl->bmlen, end = cov;
  if (!impl->by_off.empty()) {
    auto t = std::prev(impl->by_off.end());
    if ((uint64_t)t->first + t->second == cov) end = t->first;
  }
  // Keeps the cut from reaching into the bitmap itself.
  if (end < e0) end = e0;
  zvfs_exfile_state st;
  rc = impl->pool.state(&impl->pool, &st);
  if (rc) return rc;
  // Only ever shortens; a file already shorter than the computed end is not extended.
  if (end * bs < st.fsize) rc = impl->pool.truncate(&impl->pool, (int64_t)(end * bs));
  return rc;
}

// ---- operations ----

#define IMPL_OR_FAIL(f)                            \
  zvfsmfile_impl *impl = (f) ? (f)->impl : nullptr; \
  if (!impl) return ZV_ERROR_INVALID_STATE

zvrc m_allocate(zvfs_fsm *f, int64_t len, int64_t *oaddr, int64_t *olen, uint8_t opts) {
  IMPL_OR_FAIL(f);
  *olen = 0;
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  if (len <= 0) return ZV_ERROR_INVALID_ARGS;
  uint64_t bs = bsize(impl);
  // The address passed in is a hint, and a negative one counts as 0. The length is rounded up, so
  // 100 bytes with 64-byte blocks ask for 2 blocks.
  uint64_t hint = (uint64_t)(*oaddr < 0 ? 0 : *oaddr) / bs, w = ((uint64_t)len + bs - 1) / bs, got = 0;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  rc = allocate_blocks(impl, w, &hint, &got, opts);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  // On failure *olen is 0 and *oaddr keeps the hint. On success *olen may exceed the rounded
  // request, and that is the length now owned.
  if (!rc) {
    *oaddr = (int64_t)(hint * bs);
    *olen = (int64_t)(got * bs);
  }
  return rc;
}

zvrc m_deallocate(zvfs_fsm *f, int64_t addr, int64_t len) {
  IMPL_OR_FAIL(f);
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  uint64_t bs = bsize(impl);
  if (addr < 0 || len < 0 || (uint64_t)addr % bs) return ZVFS_ERROR_RANGE_NOT_ALIGNED;
  uint64_t s = (uint64_t)addr / bs, n = (uint64_t)len / bs;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  // Tested under the lock because the bitmap can move. Freeing its blocks or those of the header
  // would let the allocator overwrite them.
  if (touches_meta(impl, s, n)) {
    rc = ZVFS_ERROR_FSM_SEGMENTATION;
  } else {
    rc = free_blocks(impl, s, n);
  }
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc m_check_allocation(zvfs_fsm *f, int64_t addr, int64_t len, bool allocated) {
  IMPL_OR_FAIL(f);
  uint64_t bs = bsize(impl);
  if (addr < 0 || len < 0 || (uint64_t)addr % bs || (uint64_t)len % bs) return ZVFS_ERROR_RANGE_NOT_ALIGNED;
  uint64_t s = (uint64_t)addr / bs, n = (uint64_t)len / bs;
  zvrc rc = rlock(impl);
  if (rc) return rc;
  if (touches_meta(impl, s, n)) {
    rc = ZVFS_ERROR_FSM_SEGMENTATION;
  } else {
    // The flag is inverted because the verify step expects the opposite of the value to be set.
    // Nothing is written, so the shared lock is enough.
    rc = bitmap_set(impl, s, n, !allocated, BM_VERIFY | BM_CHECK_ONLY);
  }
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc m_reallocate(zvfs_fsm *f, int64_t nlen, int64_t *oaddr, int64_t *olen, uint8_t opts) {
  IMPL_OR_FAIL(f);
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  uint64_t bs = bsize(impl);
  if (*oaddr < 0 || *olen < 0 || nlen < 0 || (uint64_t)*oaddr % bs || (uint64_t)*olen % bs)
    return ZVFS_ERROR_RANGE_NOT_ALIGNED;
  uint64_t cur = (uint64_t)*olen / bs, nw = ((uint64_t)nlen + bs - 1) / bs, s = (uint64_t)*oaddr / bs;
  // A new length that rounds to the same number of blocks needs no work; the outputs keep their
  // values.
  if (nw == cur) return 0;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  if (nw < cur) {
    // Shrinks in place by freeing the tail, so the address stays. Going from 4 to 2 blocks at
    // block 10 frees 12 and 13, and a new length of 0 frees the whole run.
    rc = free_blocks(impl, s + nw, cur - nw);
    if (!rc) *olen = (int64_t)(nw * bs);
  } else {
    uint64_t hint = s, got = 0;
    // Growing always takes a new run while the old one is still marked, so the two cannot overlap.
    // The order is allocate, copy, free: if the first two steps fail, the old run and the caller's
    // values are still valid.
    rc = allocate_blocks(impl, nw, &hint, &got, opts);
    if (!rc && hint != s) rc = impl->pool.copy(&impl->pool, (int64_t)(s * bs), cur * bs, hint * bs);
    if (!rc) rc = free_blocks(impl, s, cur);
    if (!rc) {
      *oaddr = (int64_t)(hint * bs);
      *olen = (int64_t)(got * bs);
    }
  }
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

// Maps the user header for [off, off + siz); on success the caller releases the mapping.
zvrc hdr_acquire(zvfsmfile_impl *impl, int64_t off, int64_t siz, uint8_t **mm) {
  // Offsets count from the end of the fixed 77 bytes, and hdrlen, rounded to whole blocks, is the
  // limit. A header length of 128 leaves 51 usable bytes.
  if (off < 0 || (uint64_t)ZVFSM_HDR_SIZE + (uint64_t)off + (uint64_t)siz > impl->hdrlen) return ZV_ERROR_OUT_OF_BOUNDS;
  int64_t sp;
  zvrc rc = impl->pool.acquire_mmap(&impl->pool, 0, mm, &sp);
  if (rc) return rc;
  // This failure path releases the mapping itself, so callers release only after success.
  if ((uint64_t)sp < ZVFSM_HDR_SIZE + (uint64_t)off + (uint64_t)siz) {
    rc = ZVFS_ERROR_NOT_MMAPED;
    zvrc_keep_first(&rc, impl->pool.release_mmap(&impl->pool), "release");
  }
  return rc;
}

zvrc m_writehdr(zvfs_fsm *f, int64_t off, const void *buf, int64_t siz) {
  IMPL_OR_FAIL(f);
  // A length of zero or less is a successful no-op, as it is in m_readhdr.
  if (siz < 1) return 0;
  uint8_t *mm;
  zvrc rc = hdr_acquire(impl, off, siz, &mm);
  if (rc) return rc;
  if (impl->dlsnr) rc = impl->dlsnr->on_write(impl->dlsnr, ZVFSM_HDR_SIZE + (uint64_t)off, buf, (uint64_t)siz, 0);
  memcpy(mm + ZVFSM_HDR_SIZE + off, buf, (size_t)siz);
  zvrc_keep_first(&rc, impl->pool.release_mmap(&impl->pool), "release");
  return rc;
}

zvrc m_readhdr(zvfs_fsm *f, int64_t off, void *buf, int64_t siz) {
  IMPL_OR_FAIL(f);
  if (siz < 1) return 0;
  uint8_t *mm;
  zvrc rc = hdr_acquire(impl, off, siz, &mm);
  if (rc) return rc;
  memcpy(buf, mm + ZVFSM_HDR_SIZE + off, (size_t)siz);
  zvrc_keep_first(&rc, impl->pool.release_mmap(&impl->pool), "release");
  return rc;
}

zvrc m_clear(zvfs_fsm *f, uint8_t flags) {
  IMPL_OR_FAIL(f);
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  if (impl->bmlen) {
    // The bitmap keeps its length but goes back to the first page boundary after the header, where
    // a new file has it. The header length, and so the custom header, is kept.
    uint64_t len = impl->bmlen, noff = (impl->hdrlen + impl->psize - 1) / impl->psize * impl->psize;
    // The old region goes first because the new place can be the same as the old one or overlap
    // it.
    if (!impl->mmap_all) zvrc_keep_first(&rc, impl->pool.remove_mmap(&impl->pool, (int64_t)impl->bmoff), "unmap bitmap");
    if (!rc && !impl->mmap_all) rc = impl->pool.add_mmap(&impl->pool, (int64_t)noff, (int64_t)len, impl->mmap_flags);
    if (!rc) {
      // With the fields at zero, init_bitmap treats this as a first placement: it starts from
      // clear bits, makes no overlap test and marks the header blocks again.
      impl->bmoff = 0;
      impl->bmlen = 0;
      rc = init_bitmap(impl, noff, len);
    }
    if (!rc && (flags & ZVFSM_CLEAR_TRIM)) rc = trim_lk(impl);
  }
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc m_ensure_size(zvfs_fsm *f, int64_t size) {
  IMPL_OR_FAIL(f);
  zvrc rc = rlock(impl);
  if (rc) return rc;
  // A size that ends before the bitmap does is refused. The shared lock holds the bitmap still
  // between this test and the call.
  if (size < 0 || (uint64_t)size < impl->bmoff + impl->bmlen) {
    rc = ZVFS_ERROR_RESIZE_FAIL;
  } else {
    rc = impl->pool.ensure_size(&impl->pool, size);
  }
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc m_add_mmap(zvfs_fsm *f, int64_t off, int64_t maxlen, uint8_t flags) {
  IMPL_OR_FAIL(f);
  // This and the mapping calls after it go straight to the pool without taking the lock here; the
  // pool was opened with its own locking switched on or off to match.
  return impl->pool.add_mmap(&impl->pool, off, maxlen, flags);
}
zvrc m_remap_all(zvfs_fsm *f) {
  IMPL_OR_FAIL(f);
  return impl->pool.remap_all(&impl->pool);
}
zvrc m_acquire_mmap(zvfs_fsm *f, int64_t off, uint8_t **mm, int64_t *sp) {
  IMPL_OR_FAIL(f);
  return impl->pool.acquire_mmap(&impl->pool, off, mm, sp);
}
zvrc m_probe_mmap(zvfs_fsm *f, int64_t off, uint8_t **mm, int64_t *sp) {
  IMPL_OR_FAIL(f);
  return impl->pool.probe_mmap(&impl->pool, off, mm, sp);
}
zvrc m_release_mmap(zvfs_fsm *f) {
  IMPL_OR_FAIL(f);
  return impl->pool.release_mmap(&impl->pool);
}
zvrc m_remove_mmap(zvfs_fsm *f, int64_t off) {
  IMPL_OR_FAIL(f);
  return impl->pool.remove_mmap(&impl->pool, off);
}
zvrc m_sync_mmap(zvfs_fsm *f, int64_t off, int flags) {
  IMPL_OR_FAIL(f);
  return impl->pool.sync_mmap(&impl->pool, off, flags);
}

zvrc strict_check(zvfsmfile_impl *impl, int64_t off, size_t siz) {
  // Without strict checks the caller may reach any offset, including blocks that are not
  // allocated.
  if (!(impl->oflags & ZVFSM_OPEN_STRICT_CHECKS)) return 0;
  uint64_t bs = bsize(impl);
  if (off < 0 || siz == 0 || (uint64_t)off + siz < (uint64_t)off) return ZVFS_ERROR_FSM_SEGMENTATION;
  // Covers each block the bytes touch. Offset 100 with 60 bytes and 64-byte blocks gives s = 1 and
  // e = 3, so blocks 1 and 2 must be allocated.
  uint64_t s = (uint64_t)off / bs, e = ((uint64_t)off + siz + bs - 1) / bs;
  if (e > 8 * impl->bmlen) return ZVFS_ERROR_FSM_SEGMENTATION;
  return bitmap_set(impl, s, e - s, false, BM_VERIFY | BM_CHECK_ONLY);
}

zvrc m_write(zvfs_fsm *f, int64_t off, const void *buf, size_t siz, size_t *sp) {
  // Cleared before any early return, so callers see 0 bytes after a failure that comes ahead of
  // the transfer.
  if (sp) *sp = 0;
  IMPL_OR_FAIL(f);
  // Data writes can run side by side under the shared lock. It spans both check and transfer, so
  // no other thread can free the blocks or trim the file in between.
  zvrc rc = rlock(impl);
  if (rc) return rc;
  rc = strict_check(impl, off, siz);
  if (!rc) rc = impl->pool.write(&impl->pool, off, buf, siz, sp);
  (void)unlock(impl);  // a release failure of a shared lock is ignored here by design
  return rc;
}

zvrc m_read(zvfs_fsm *f, int64_t off, void *buf, size_t siz, size_t *sp) {
  if (sp) *sp = 0;
  IMPL_OR_FAIL(f);
  zvrc rc = rlock(impl);
  if (rc) return rc;
  rc = strict_check(impl, off, siz);
  if (!rc) rc = impl->pool.read(&impl->pool, off, buf, siz, sp);
  (void)unlock(impl);  // as in m_write
  return rc;
}

zvrc m_sync(zvfs_fsm *f, uint8_t flags) {
  IMPL_OR_FAIL(f);
  zvrc rc = rlock(impl);
  if (rc) return rc;
  // The header goes out before the sync so that the sync covers it; this is how updated statistics
  // reach the file between bitmap placements.
  if (impl->omode & ZVFS_OPEN_WRITE) rc = write_header(impl);
  zvrc_keep_first(&rc, impl->pool.sync(&impl->pool, flags), "sync");
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc m_state(zvfs_fsm *f, zvfs_fsm_state *st) {
  memset(st, 0, sizeof(*st));
  IMPL_OR_FAIL(f);
  zvrc rc = rlock(impl);
  if (rc) return rc;
  rc = impl->pool.state(&impl->pool, &st->exfile);
  // The pool reports a file of zeros as existing, yet this open initialised it, so callers are
  // told it is new.
  if (impl->fresh) st->exfile.file.status = ZVFS_STATUS_NEW;
  st->block_size = bsize(impl);
  st->open_flags = impl->oflags;
  st->hdr_len = impl->hdrlen;
  st->blocks_num = 8 * impl->bmlen;
  st->free_segments_num = impl->by_len.size();
  // With no samples both averages stay 0 from the memset, which avoids a division by zero.
  if (impl->alloc_count) {
    st->avg_alloc_size = (double)impl->alloc_sum / impl->alloc_count;
    st->alloc_dispersion = (double)impl->alloc_dev / impl->alloc_count;
  }
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc m_extfile(zvfs_fsm *f, zvfs_exfile **ef) {
  *ef = nullptr;
  IMPL_OR_FAIL(f);
  *ef = &impl->pool;
  return 0;
}

// The lock must already be released and the pool closed, or never opened; this frees only the lock
// object and the memory.
void impl_destroy(zvfsmfile_impl *impl) {
  if (impl->locked) {
    int e = pthread_rwlock_destroy(&impl->rwl);
    if (e) ZVL_ERROR(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e), "lock destroy");
  }
  delete impl;
}

zvrc m_close(zvfs_fsm *f) {
  // Closing twice, or after a failed open, is a success that does nothing.
  if (!f || !f->impl) return 0;
  zvfsmfile_impl *impl = f->impl;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  if (impl->have_set && (impl->omode & ZVFS_OPEN_WRITE)) {
    // Trimming comes before the header is written because it can move the bitmap. An error here is
    // remembered, but the rest of the close still runs.
    if (!(impl->oflags & ZVFSM_OPEN_KEEP_SIZE)) zvrc_keep_first(&rc, trim_lk(impl), "trim at close");
    zvrc_keep_first(&rc, write_header(impl), "header at close");
    // With a listener attached, no sync is requested here.
    if (!impl->dlsnr) zvrc_keep_first(&rc, impl->pool.sync(&impl->pool, 0), "sync at close");
  }
  zvrc_keep_first(&rc, impl->pool.close(&impl->pool), "close");
  fs_clear(impl);
  // Must come before impl_destroy, as destroying a held lock is undefined.
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  f->impl = nullptr;
  impl_destroy(impl);
  return rc;
}

// True when the header and the whole file are zeros: a creation that never reached the disk.
bool all_zero_file(zvfsmfile_impl *impl, const uint8_t *h, size_t hn, uint64_t fsize) {
  // Checks the header bytes already read first, so an ordinary file is rejected by its magic
  // number without reading further.
  for (size_t i = 0; i < hn; ++i) {
    if (h[i]) return false;
  }
  uint8_t buf[16384];
  for (uint64_t off = 0; off < fsize;) {
    size_t n = 0;
    // A failed or empty read counts as not all zeros, so a file that cannot be read to its end is
    // never initialised anew. An empty file skips the loop and counts as zeros.
    if (impl->pool.read(&impl->pool, (int64_t)off, buf, sizeof(buf), &n) || n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i]) return false;
    }
    off += n;
  }
  return true;
}

// Checks an existing file's header against the file; every field is bounded.
zvrc load_header(zvfsmfile_impl *impl, const uint8_t *h, uint64_t fsize) {
  if (get_u32(h) != ZVFSM_MAGIC) {
    ZVL_ERROR(ZVFS_ERROR_INVALID_FILEMETA, "Invalid file magic number");
    return ZVFS_ERROR_INVALID_FILEMETA;
  }
  // Bounds the exponent before it is used as a shift count.
  if (h[4] > 20) {
    ZVL_ERROR(ZVFS_ERROR_INVALID_FILEMETA, "Invalid file blocks pow: %u", (unsigned)h[4]);
    return ZVFS_ERROR_INVALID_FILEMETA;
  }
  zvrc rc = 0;
  if (((uint64_t)1 << h[4]) > impl->psize) {
    ZVL_ERROR(ZVFS_ERROR_PLATFORM_PAGE, "Block size: %u must not be greater than system page size: %zu",
              1u << h[4], (size_t)impl->psize);
    rc = ZVFS_ERROR_PLATFORM_PAGE;
  }
  impl->bpow = h[4];
  impl->bmoff = get_u64(h + 5);
  impl->bmlen = get_u64(h + 13);
  impl->alloc_sum = get_u64(h + 21);
  impl->alloc_count = get_u32(h + 29);
  impl->alloc_dev = get_u64(h + 33);
  impl->hdrlen = get_u32(h + 73);
  if (rc) return rc;
  if (impl->bmlen % 64) {
    ZVL_ERROR(ZVFS_ERROR_INVALID_FILEMETA, "Free-space bitmap length is not 64bit aligned: %lu",
              (unsigned long)impl->bmlen);
    return ZVFS_ERROR_INVALID_FILEMETA;
  }
  // The order of the tests matters: bmlen is compared with fsize - bmoff only after bmoff is known
  // not to exceed fsize, so the subtraction cannot wrap. The last test is the one init_bitmap
  // makes, that the bitmap covers its own end.
  uint64_t bs = bsize(impl);
  if (impl->bmlen == 0 || impl->bmlen > kMaxBmlen || impl->bmoff % impl->psize || impl->hdrlen < ZVFSM_HDR_SIZE ||
      impl->hdrlen % bs || impl->hdrlen > impl->bmoff || impl->bmoff > fsize || impl->bmlen > fsize - impl->bmoff ||
      8 * impl->bmlen < (impl->bmoff + impl->bmlen) / bs + 1) {
    ZVL_ERROR(ZVFS_ERROR_INVALID_FILEMETA, "Invalid block file header: bitmap at %lu+%lu, header length %u",
              (unsigned long)impl->bmoff, (unsigned long)impl->bmlen, impl->hdrlen);
    return ZVFS_ERROR_INVALID_FILEMETA;
  }
  return 0;
}

}  // namespace

zvrc zvfsmfile_init() {
  int expected = 0;
  // Only the caller that turns 0 into 1 registers; others return success at once.
  if (!g_explainer_added.compare_exchange_strong(expected, 1)) return 0;
  return zvlog_add_explainer(explain);
}

const char *zvfsmfile_explain(locale_t locale, uint32_t code) {
  return explain(locale, code);
}

zvrc zvfsmfile_open(zvfs_fsm *f, const zvfs_fsm_opts *opts) {
  if (!f || !opts) return ZV_ERROR_INVALID_ARGS;
  // Clearing first leaves impl null, so after a failed open the operations report an invalid state
  // and close is harmless.
  memset(f, 0, sizeof(*f));
  f->allocate = m_allocate;
  f->reallocate = m_reallocate;
  f->deallocate = m_deallocate;
  f->check_allocation = m_check_allocation;
  f->writehdr = m_writehdr;
  f->readhdr = m_readhdr;
  f->clear = m_clear;
  f->ensure_size = m_ensure_size;
  f->add_mmap = m_add_mmap;
  f->remap_all = m_remap_all;
  f->acquire_mmap = m_acquire_mmap;
  f->probe_mmap = m_probe_mmap;
  f->release_mmap = m_release_mmap;
  f->remove_mmap = m_remove_mmap;
  f->sync_mmap = m_sync_mmap;
  f->write = m_write;
  f->read = m_read;
  f->close = m_close;
  f->sync = m_sync;
  f->state = m_state;
  f->extfile = m_extfile;
  if (!opts->exfile_opts.file_opts.path) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = zv_init();
  if (!rc) rc = zvfsmfile_init();
  if (rc) return rc;

  // The empty parentheses zero the plain fields, so locked, have_set, bmlen and the statistics
  // have defined values on the early error paths.
  zvfsmfile_impl *impl = new (std::nothrow) zvfsmfile_impl();
  if (!impl) return zvrc_alloc_error();
  impl->f = f;
  impl->dlsnr = opts->exfile_opts.file_opts.dlsnr;
  impl->oflags = opts->open_flags;
  impl->mmap_flags = opts->map_flags;
  impl->mmap_all = opts->map_whole_file;
  impl->psize = zvfs_page_size();
  // A block_pow of 0 selects 6, meaning 64-byte blocks. For an existing file, load_header replaces
  // this by the stored value.
  impl->bpow = opts->block_pow ? opts->block_pow : 6;
  if (impl->bpow > 20) {
    delete impl;
    return ZVFS_ERROR_INVALID_BLOCK_SIZE;
  }
  if (bsize(impl) > impl->psize) {
    delete impl;
    return ZVFS_ERROR_PLATFORM_PAGE;
  }
  if (!(impl->oflags & ZVFSM_OPEN_NO_LOCKING)) {
    int e = pthread_rwlock_init(&impl->rwl, nullptr);
    if (e) {
      delete impl;
      return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
    }
    impl->locked = true;
  }
  zvfs_exfile_opts xo = opts->exfile_opts;
  xo.locked = !(impl->oflags & ZVFSM_OPEN_NO_LOCKING);
  rc = zvexfile_open(&impl->pool, &xo);
  if (rc) {
    impl_destroy(impl);
    return rc;
  }
  // Set once the pool is open, so that later failures can go through m_close, which closes the
  // pool and frees impl.
  f->impl = impl;
  zvfs_exfile_state st;
  rc = impl->pool.state(&impl->pool, &st);
  impl->omode = st.file.opts.open_mode;
  bool fresh = !rc && st.file.status == ZVFS_STATUS_NEW;
  uint8_t h[ZVFSM_HDR_SIZE];
  size_t hn = 0;
  if (!rc && !fresh) {
    rc = impl->pool.read(&impl->pool, 0, h, sizeof(h), &hn);
    if (rc) ZVL_ERROR(rc, "Reading the block file header");
    // Needs write access, because the file will be laid out again. A zero-filled file opened for
    // reading goes on to the header checks and fails on its magic number.
    if (!rc && (impl->omode & ZVFS_OPEN_WRITE) && all_zero_file(impl, h, hn, st.fsize)) {
      ZVL_WARN(0, "The block file %s holds only zeros; it is initialised anew", st.file.opts.path);
      fresh = true;
    }
  }
  impl->fresh = fresh;
  if (!rc && fresh) {
    uint64_t bs = bsize(impl);
    // Rounds up to whole blocks: with 64-byte blocks, 77 bytes and no custom header give 128, and
    // a custom header of 100 bytes gives 192.
    uint64_t hl = (ZVFSM_HDR_SIZE + (uint64_t)opts->custom_hdr_len + bs - 1) / bs * bs;
    if (hl > UINT32_MAX) rc = ZV_ERROR_INVALID_ARGS;
    impl->hdrlen = (uint32_t)hl;
    // A requested bitmap length is rounded up to whole pages, so 5000 becomes 8192 with 4096-byte
    // pages; the default is one page.
    uint64_t bml = opts->bmlen ? (opts->bmlen + impl->psize - 1) / impl->psize * impl->psize : impl->psize;
    uint64_t bmo = (hl + impl->psize - 1) / impl->psize * impl->psize;
    if (!rc) {
      if (impl->mmap_all) {
        rc = impl->pool.add_mmap(&impl->pool, 0, INT64_MAX, impl->mmap_flags);
      } else {
        // Both regions must be added before init_bitmap, which writes the bits through the
        // mapping.
        rc = impl->pool.add_mmap(&impl->pool, 0, (int64_t)hl, impl->mmap_flags);
        if (!rc) rc = impl->pool.add_mmap(&impl->pool, (int64_t)bmo, (int64_t)bml, impl->mmap_flags);
      }
    }
    if (!rc) rc = init_bitmap(impl, bmo, bml);
  } else if (!rc) {
    // A file shorter than the fixed header cannot be checked field by field, so it is refused
    // before h is parsed.
    if (hn < sizeof(h)) {
      ZVL_ERROR(ZVFS_ERROR_INVALID_FILEMETA, "Invalid file magic number");
      rc = ZVFS_ERROR_INVALID_FILEMETA;
    } else {
      rc = load_header(impl, h, st.fsize);
    }
    if (!rc) {
      if (impl->mmap_all) {
        rc = impl->pool.add_mmap(&impl->pool, 0, INT64_MAX, impl->mmap_flags);
      } else {
        // Mapped only after load_header has bounded these values, so a damaged header cannot ask
        // for regions outside the file.
        rc = impl->pool.add_mmap(&impl->pool, 0, impl->hdrlen, impl->mmap_flags);
        if (!rc) rc = impl->pool.add_mmap(&impl->pool, (int64_t)impl->bmoff, (int64_t)impl->bmlen, impl->mmap_flags);
      }
    }
    uint8_t *bm = nullptr;
    if (!rc) rc = bitmap_mem(impl, &bm);
    if (!rc) {
      uint64_t bs = bsize(impl);
      // Header and bitmap blocks must be marked, else the allocator could hand them out.
      if (bitmap_set(impl, 0, (impl->hdrlen + bs - 1) / bs, false, BM_VERIFY | BM_CHECK_ONLY) ||
          bitmap_set(impl, impl->bmoff / bs, impl->bmlen / bs, false, BM_VERIFY | BM_CHECK_ONLY)) {
        ZVL_ERROR(ZVFS_ERROR_INVALID_FILEMETA, "Free-space bitmap does not mark the header and bitmap areas");
        rc = ZVFS_ERROR_INVALID_FILEMETA;
      } else {
        load_free_set(impl, bm, impl->bmlen);
      }
    }
  }
  if (rc) {
    impl->have_set = false;  // nothing is trimmed or written back for a failed open
    // Releases the pool, the lock and impl in the usual way. Its own error is only logged; the
    // caller gets the one that made the open fail.
    zvrc rc2 = m_close(f);
    if (rc2) ZVL_ERROR(rc2, "close after a failed open");
    f->impl = nullptr;
    return rc;
  }
  return 0;
}

void zvfsmfile_dump_free_set(zvfs_fsm *f, const char *title) {
  fprintf(stderr, "FSM TREE: %s\n", title);
  zvfsmfile_impl *impl = f ? f->impl : nullptr;
  if (!impl || !impl->have_set) {
    fprintf(stderr, "NONE\n");
    return;
  }
  // Prints offset, then length, in by_len order, so the shortest extents come first. It takes no
  // lock.
  for (auto &e : impl->by_len) fprintf(stderr, "[%lu %lu]\n", (unsigned long)e.second, (unsigned long)e.first);
}

void zvfsmfile_byte_bits(uint8_t byte, char out[9]) {
  // The lowest bit comes first, so the text reads in block order: 0x03 becomes 11000000.
  for (int i = 0; i < 8; ++i) out[i] = (byte >> i) & 1 ? '1' : '0';
  out[8] = '\0';
}

void zvfsmfile_dump_bitmap(zvfs_fsm *f) {
  zvfsmfile_impl *impl = f ? f->impl : nullptr;
  uint8_t *bm;
  if (!impl || bitmap_mem(impl, &bm)) return;
  // Starts at the byte holding the first block after the header. With a 2-block header that is
  // byte 0, so the header's own two bits are printed as well.
  uint64_t first = (impl->hdrlen + bsize(impl) - 1) / bsize(impl) / 8;
  char bits[9];
  for (uint64_t i = first; i < impl->bmlen; ++i) {
    zvfsmfile_byte_bits(bm[i], bits);
    fputs(bits, stderr);
  }
  fputc('\n', stderr);
}

uint64_t zvfsmfile_free_extent_count(zvfs_fsm *f) {
  zvfsmfile_impl *impl = f ? f->impl : nullptr;
  // Returns 0 for a closed file or a failed lock as well, so 0 does not prove that no extent is
  // free.
  if (!impl || rlock(impl)) return 0;
  uint64_t n = impl->by_len.size();
  (void)unlock(impl);  // debug helper
  return n;
}

zvrc zvfsmfile_debug_state(zvfs_fsm *f, zvfsmfile_debug *out) {
  memset(out, 0, sizeof(*out));
  // m_state takes and releases the lock itself, and it is taken again below. Another thread may
  // change the file in between, so the two halves can describe different moments.
  zvrc rc = m_state(f, &out->state);
  if (rc) return rc;
  zvfsmfile_impl *impl = f->impl;
  rc = rlock(impl);
  if (rc) return rc;
  out->bitmap_off = impl->bmoff;
  out->bmlen = impl->bmlen;
  // With no free extent, the tail fields keep the zeros from the memset.
  if (!impl->by_off.empty()) {
    auto t = std::prev(impl->by_off.end());
    out->tail_off = t->first;
    out->tail_len = t->second;
  }
  return unlock(impl);
}
