// The extensible memory-mapped file (see zvexfile.h). Every size change goes through
// truncate_unlocked, which tells the listener first. Mapped regions follow the size:
// a region is unmapped while it starts at or past the end, else it maps
// min(maximum length, size - offset) bytes. Regions are resized in place with mremap so
// that private copy-on-write pages are kept across growth (the log relies on it).
// Lock order: the block file's lock (if any) before this file's lock.
#include "zvexfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

#include "zolva.h"
#include "zvfs_io.h"

namespace {

// One mapped window of the file. While len is 0 nothing is mapped, although the entry still
// reserves [off, off + maxlen) against overlap, and addr may hold the former address as a hint for
// the next mmap. off is the region's identity and never changes.
struct region {
  int64_t off;
  int64_t len;     // mapped now
  int64_t maxlen;  // page multiple
  uint8_t flags;
  uint8_t *addr;
};

}  // namespace

// State behind an open zvfs_exfile. rwl guards regions, fsize and the policy context, while
// maxoff, psize, fd and omode are fixed by zvexfile_open and may be read without it. regions stays
// sorted by off and free of overlaps, which walk_lk depends on.
struct zvexfile_impl {
  zvfs_file file;
  zvfs_dlsnr *dlsnr;
  pthread_rwlock_t rwl;
  // When false, rwl is never initialised and rlock, wlock and unlock succeed without doing
  // anything, so the caller has to serialise access.
  bool locked;
  std::vector<region> regions;
  zv_exfile_rspolicy rspolicy;
  void *rspolicy_ctx;
  // File size as the mappings see it. truncate_lk rounds each new size up to a page and puts the
  // old value back when the resize of the file fails.
  int64_t fsize;
  int64_t maxoff;  // 0: no limit
  int64_t psize;
  // Borrowed from file, which closes it; nothing here closes it directly.
  int fd;
  uint8_t omode;
};

namespace {

// Yields text only for listed codes below 74000; a listed code from there up gives nullptr, just
// like an unknown one.
const char *explain(locale_t, uint32_t code) {
  switch (code) {
#define ZVFS_X(c, name, text) \
  case c:                     \
    return (c) < 74000 ? text : nullptr;
    ZVFS_ERROR_LIST(ZVFS_X)
#undef ZVFS_X
    default:
      return nullptr;
  }
}

std::atomic<int> g_explainer_added{0};

// Needs v >= 0 and v + p - 1 within int64_t; truncate_lk and add_mmap_lk check the range first.
// With p = 4096, 1 becomes 4096, while 4096 and 0 stay as they are.
int64_t round_up(int64_t v, int64_t p) {
  return (v + p - 1) / p * p;
}

zvrc rlock(zvexfile_impl *impl) {
  if (!impl->locked) return 0;
  int e = pthread_rwlock_rdlock(&impl->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

zvrc wlock(zvexfile_impl *impl) {
  if (!impl->locked) return 0;
  int e = pthread_rwlock_wrlock(&impl->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

zvrc unlock(zvexfile_impl *impl) {
  if (!impl->locked) return 0;
  int e = pthread_rwlock_unlock(&impl->rwl);
  return e ? zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e) : 0;
}

// Brings one region in line with fsize, which the caller must have set already. With off 8192,
// maxlen 1 MiB and fsize 20480 it maps 12288 bytes; with fsize 8192 it maps none. Growth may move
// the region, so addresses handed out earlier are good only while a lock keeps resizes out.
zvrc remap_region(zvexfile_impl *impl, region &r) {
  int64_t want = r.off < impl->fsize ? std::min(r.maxlen, impl->fsize - r.off) : 0;
  if (want == r.len) return 0;
  bool priv = r.flags & ZVFS_MMAP_PRIVATE;
  if (r.len > 0 && want > 0) {
    void *p = mremap(r.addr, (size_t)r.len, (size_t)want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      zvrc rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
      ZVL_ERROR(rc, "mremap");
      return rc;
    }
    r.addr = (uint8_t *)p;
    r.len = want;
    return 0;
  }
  if (r.len > 0) {
    zvrc rc = 0;
    // Shared pages are flushed before they are unmapped. A failure is remembered, but the
    // unmapping still goes ahead.
    if (!priv && msync(r.addr, (size_t)r.len, MS_SYNC) < 0) rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    if (munmap(r.addr, (size_t)r.len) < 0 && !rc) rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    // addr is left in place on purpose: the mmap below passes it as a hint, so a region that comes
    // back may land where it was.
    r.len = 0;
    if (rc) return rc;
  }
  if (want == 0) return 0;
  // Asking for PROT_WRITE on a shared mapping of a descriptor opened for reading only would make
  // mmap fail, so protection follows the open mode.
  int prot = PROT_READ | ((impl->omode & ZVFS_OPEN_WRITE) ? PROT_WRITE : 0);
  int flags = priv ? (MAP_PRIVATE | MAP_NORESERVE) : MAP_SHARED;
  void *p = mmap(r.addr, (size_t)want, prot, flags, impl->fd, (off_t)r.off);
  if (p == MAP_FAILED) {
    zvrc rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    ZVL_ERROR(rc, "mmap of %ld bytes", (long)want);
    r.addr = nullptr;
    return rc;
  }
  (void)madvise(p, (size_t)want, MADV_DONTFORK);  // advice only
  r.addr = (uint8_t *)p;
  r.len = want;
  return 0;
}

// Goes on after a failure, so one region that cannot be mapped does not leave the others at a
// stale length.
zvrc remap_all_lk(zvexfile_impl *impl) {
  zvrc rc = 0;
  for (region &r : impl->regions) zvrc_keep_first(&rc, remap_region(impl, r), "remap");
  return rc;
}

// Sets the size to the given one rounded up to a page; the caller holds the exclusive lock or is
// the sole user. If the rounded size equals fsize, it succeeds even on a read-only file and the
// listener is not called.
zvrc truncate_lk(zvfs_exfile *f, int64_t size) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  // Leaves room for round_up to add up to a page without overflowing.
  if (size < 0 || size > INT64_MAX - impl->psize) return ZV_ERROR_OUT_OF_BOUNDS;
  int64_t n = round_up(size, impl->psize), s = impl->fsize;
  if (n == s) return 0;
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  // The limit applies to growth only, so a file already beyond maxoff can still be cut down.
  if (n > s && impl->maxoff && n > impl->maxoff) return ZVFS_ERROR_MAXOFF;
  if (impl->dlsnr) {
    bool handled = false;
    zvrc rc = impl->dlsnr->on_resize(impl->dlsnr, (uint64_t)s, (uint64_t)n, 0, &handled);
    if (rc) return rc;
    // The listener took the resize on itself, so neither the file nor the mappings are touched
    // here.
    if (handled) return 0;
  }
  zvrc rc = 0;
  if (n > s) {
    // The file grows first, then the mappings.
    impl->fsize = n;
    rc = zvfs_io_ftruncate(impl->fd, (uint64_t)n);
    if (!rc) {
      // Reserve the blocks: a write through a mapping into a hole on a full disk is a SIGBUS,
      // this way it is an error here. File systems without fallocate keep the sparse tail.
      int r;
      do {
        r = fallocate(impl->fd, 0, (off_t)s, (off_t)(n - s));
      } while (r < 0 && errno == EINTR);
      if (r < 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
        rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
        // fallocate may fail after ftruncate has already lengthened the file, so the old length is
        // restored to match the fsize put back below.
        zvrc rc2 = zvfs_io_ftruncate(impl->fd, (uint64_t)s);
        if (rc2) ZVL_ERROR(rc2, "cutting back a failed growth");
      }
    }
    if (rc) {
      impl->fsize = s;
      zvrc_keep_first(&rc, remap_all_lk(impl), "remap after a failed resize");
      return rc;
    }
    return remap_all_lk(impl);
  }
  // Mappings shrink before the file does.
  impl->fsize = n;
  rc = remap_all_lk(impl);
  if (!rc) rc = zvfs_io_ftruncate(impl->fd, (uint64_t)n);
  if (rc) {
    impl->fsize = s;
    zvrc_keep_first(&rc, remap_all_lk(impl), "remap after a failed resize");
  }
  return rc;
}

// Grows to cover end E by the policy; exclusive lock held.
zvrc grow_lk(zvfs_exfile *f, int64_t e) {
  zvexfile_impl *impl = f->impl;
  // Checked again under the exclusive lock, because another thread may have grown the file while
  // lock_to_end was between its two locks.
  if (e <= impl->fsize) return 0;
  int64_t n = impl->rspolicy(e, impl->fsize, f, &impl->rspolicy_ctx);
  // A policy must return a page multiple that covers e; any other result is refused before the
  // file is touched.
  if (n < e || n % impl->psize) return ZVFS_ERROR_RESIZE_POLICY_FAIL;
  // Policies may ask for more than is needed, so a result past the limit is trimmed as long as e
  // still fits. With e = 10000, a policy result of 16384 and maxoff 12288, the file grows to
  // 12288; with e = 13000 the call fails.
  if (impl->maxoff && impl->maxoff < n) {
    if (impl->maxoff < e) return ZVFS_ERROR_MAXOFF;
    n = impl->maxoff;
  }
  return truncate_lk(f, n);
}

// Matches only the exact start of a region; an offset inside one is not found. The pointer is
// valid until regions is next changed.
region *find_region(zvexfile_impl *impl, int64_t off) {
  for (region &r : impl->regions) {
    if (r.off == off) return &r;
  }
  return nullptr;
}

// Takes the read lock, or the write lock when the file must first grow to end.
// On failure no lock is held.
zvrc lock_to_end(zvfs_exfile *f, int64_t end) {
  zvexfile_impl *impl = f->impl;
  zvrc rc = rlock(impl);
  if (rc || end <= impl->fsize) return rc;
  rc = unlock(impl);
  if (rc) return rc;
  rc = wlock(impl);
  if (rc) return rc;
  rc = grow_lk(f, end);
  if (rc) zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

// Never shrinks: a size at or below the current one only takes and drops the read lock.
zvrc x_ensure_size(zvfs_exfile *f, int64_t size) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = lock_to_end(f, size);
  if (rc) return rc;
  return unlock(impl);
}

zvrc x_truncate(zvfs_exfile *f, int64_t size) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  rc = truncate_lk(f, size);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc add_mmap_lk(zvfs_exfile *f, int64_t off, int64_t maxlen, uint8_t flags) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  if (off < 0 || off % impl->psize) return ZV_ERROR_NOT_ALIGNED;
  if (maxlen <= 0) return ZV_ERROR_OUT_OF_BOUNDS;
  // Keeps off + maxlen within int64_t, so the overlap test and later sums cannot overflow. With
  // 4096-byte pages, off 4096 and maxlen INT64_MAX, the length is first cut to INT64_MAX - 4096
  // and then rounded down, as rounding up would overflow.
  int64_t lim = INT64_MAX - off;
  if (maxlen > lim) maxlen = lim;
  if (maxlen > lim - (impl->psize - 1)) {
    maxlen = maxlen / impl->psize * impl->psize;
  } else {
    maxlen = round_up(maxlen, impl->psize);
  }
  // Reached when off lies in the last page of the int64_t range, where no whole page fits.
  if (maxlen == 0) return ZV_ERROR_OUT_OF_BOUNDS;
  for (const region &r : impl->regions) {
    // Compares maximum lengths rather than mapped ones, so two regions cannot collide later when
    // the file grows.
    if (off < r.off + r.maxlen && r.off < off + maxlen) return ZVFS_ERROR_MMAP_OVERLAP;
  }
  // Mapped before it is inserted, so a failed mmap leaves the list unchanged. A region starting at
  // or past the end is accepted with len 0 and gets mapped once the file reaches it.
  region nr = {off, 0, maxlen, flags, nullptr};
  zvrc rc = remap_region(impl, nr);
  if (rc) return rc;
  // Inserting before the first region with a larger offset keeps the list sorted.
  auto it = std::find_if(impl->regions.begin(), impl->regions.end(), [off](const region &r) { return r.off > off; });
  impl->regions.insert(it, nr);
  return 0;
}

zvrc x_add_mmap(zvfs_exfile *f, int64_t off, int64_t maxlen, uint8_t flags) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  rc = add_mmap_lk(f, off, maxlen, flags);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

// The caller must hold a lock, both for the lookup and for as long as it uses the address. A
// region that is registered but not mapped yet reports ZVFS_ERROR_NOT_MMAPED, like an unknown one.
zvrc probe_lk(zvfs_exfile *f, int64_t off, uint8_t **mm, int64_t *sp) {
  if (mm) *mm = nullptr;
  if (sp) *sp = 0;
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  region *r = find_region(impl, off);
  if (!r || r->len == 0) return ZVFS_ERROR_NOT_MMAPED;
  if (mm) *mm = r->addr;
  if (sp) *sp = r->len;
  return 0;
}

// On success it returns with the read lock still held, which keeps the address stable; the caller
// must pair it with release_mmap and must not resize the file from the same thread in between. On
// failure the lock has been dropped.
zvrc x_acquire_mmap(zvfs_exfile *f, int64_t off, uint8_t **mm, int64_t *sp) {
  if (mm) *mm = nullptr;
  if (sp) *sp = 0;
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = rlock(impl);
  if (rc) return rc;
  rc = probe_lk(f, off, mm, sp);
  if (rc) zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

// Drops the lock before returning, so the address holds only until some thread resizes the file or
// removes the region.
zvrc x_probe_mmap(zvfs_exfile *f, int64_t off, uint8_t **mm, int64_t *sp) {
  zvrc rc = x_acquire_mmap(f, off, mm, sp);
  if (rc) return rc;
  return unlock(f->impl);
}

zvrc x_release_mmap(zvfs_exfile *f) {
  if (!f->impl) return ZV_ERROR_INVALID_STATE;
  return unlock(f->impl);
}

zvrc remove_mmap_lk(zvfs_exfile *f, int64_t off) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  auto it = std::find_if(impl->regions.begin(), impl->regions.end(), [off](const region &r) { return r.off == off; });
  if (it == impl->regions.end()) return ZVFS_ERROR_NOT_MMAPED;
  // Copied first, because erase invalidates the iterator and the address is still needed for
  // munmap.
  region r = *it;
  impl->regions.erase(it);
  if (r.len > 0 && munmap(r.addr, (size_t)r.len) < 0) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  return 0;
}

zvrc x_remove_mmap(zvfs_exfile *f, int64_t off) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  rc = remove_mmap_lk(f, off);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

// The flags argument is ignored: the flush is always synchronous. A private region succeeds
// without work, since its changes never reach the file.
zvrc sync_mmap_lk(zvfs_exfile *f, int64_t off, int) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  region *r = find_region(impl, off);
  if (!r || r->len == 0) return ZVFS_ERROR_NOT_MMAPED;
  if (r->flags & ZVFS_MMAP_PRIVATE) return 0;
  if (msync(r->addr, (size_t)r->len, MS_SYNC) < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  return 0;
}

zvrc x_sync_mmap(zvfs_exfile *f, int64_t off, int flags) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = rlock(impl);
  if (rc) return rc;
  rc = sync_mmap_lk(f, off, flags);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc x_remap_all(zvfs_exfile *f) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  rc = remap_all_lk(impl);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

// Walks [off, off + len) over the mapped regions: mapped pieces are copied, gaps and the
// rest go through the plain file. Lock held by the caller.
zvrc walk_lk(zvexfile_impl *impl, bool wr, int64_t off, uint8_t *buf, size_t len, size_t *done) {
  *done = 0;
  int64_t pos = off;
  size_t rem = len;
  zvrc rc = 0;
  for (region &r : impl->regions) {
    // Regions are sorted and the mapped ones come first, so an unmapped region, or one starting
    // past the range, ends the walk.
    if (rem == 0 || r.len == 0 || r.off >= pos + (int64_t)rem) break;
    if (r.off + r.len <= pos) continue;
    // Example: a region maps [4096, 12288) and 9000 bytes start at 4000. The plain file serves 96
    // bytes, the mapping 8192, and the tail after the loop the last 712.
    if (pos < r.off) {
      size_t gap = (size_t)(r.off - pos), n = 0;
      rc = wr ? impl->file.write(&impl->file, pos, buf + *done, gap, &n)
              : impl->file.read(&impl->file, pos, buf + *done, gap, &n);
      if (rc) return rc;
      *done += n;
      if (n < gap) return 0;  // short read at the end of the file
      pos += (int64_t)gap;
      rem -= gap;
    }
    size_t piece = std::min<uint64_t>(rem, (uint64_t)(r.off + r.len - pos));
    if (wr) {
      if (impl->dlsnr) {
        // The listener hears of the bytes before they are copied, so its error stops the write
        // with this piece of the mapping unchanged.
        rc = impl->dlsnr->on_write(impl->dlsnr, (uint64_t)pos, buf + *done, piece, 0);
        if (rc) return rc;
      }
      memcpy(r.addr + (pos - r.off), buf + *done, piece);
    } else {
      memcpy(buf + *done, r.addr + (pos - r.off), piece);
    }
    *done += piece;
    pos += (int64_t)piece;
    rem -= piece;
  }
  if (rem > 0) {
    size_t n = 0;
    rc = wr ? impl->file.write(&impl->file, pos, buf + *done, rem, &n)
            : impl->file.read(&impl->file, pos, buf + *done, rem, &n);
    if (rc) return rc;
    *done += n;
  }
  return 0;
}

zvrc x_write(zvfs_exfile *f, int64_t off, const void *buf, size_t siz, size_t *sp) {
  if (sp) *sp = 0;
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  if (off < 0 || siz > (size_t)INT64_MAX || off > INT64_MAX - (int64_t)siz) return ZV_ERROR_OUT_OF_BOUNDS;
  int64_t end = off + (int64_t)siz;
  // maxoff and omode don't change after open, so these tests need no lock and refuse the write
  // before anything grows.
  if (impl->maxoff && end > impl->maxoff) return ZVFS_ERROR_MAXOFF;
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  zvrc rc = lock_to_end(f, end);
  if (rc) return rc;
  size_t done = 0;
  // On failure *sp stays 0, even though earlier pieces of the range may already have been written.
  rc = walk_lk(impl, true, off, (uint8_t *)buf, siz, &done);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  if (!rc && sp) *sp = done;
  return rc;
}

zvrc x_read(zvfs_exfile *f, int64_t off, void *buf, size_t siz, size_t *sp) {
  if (sp) *sp = 0;
  zvexfile_impl *impl = f->impl;
  if (off < 0 || siz > (size_t)INT64_MAX || off > INT64_MAX - (int64_t)siz) return ZV_ERROR_OUT_OF_BOUNDS;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = rlock(impl);
  if (rc) return rc;
  // Reads are cut at the end of the file: with fsize 8192, 500 bytes wanted at 8000 give 192.
  // Starting at or past the end succeeds with 0 bytes.
  size_t len = off >= impl->fsize ? 0 : std::min<uint64_t>(siz, (uint64_t)(impl->fsize - off));
  size_t done = 0;
  rc = walk_lk(impl, false, off, (uint8_t *)buf, len, &done);
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  if (!rc && sp) *sp = done;
  return rc;
}

zvrc x_copy(zvfs_exfile *f, int64_t off, uint64_t siz, uint64_t noff) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  if (!(impl->omode & ZVFS_OPEN_WRITE)) return ZV_ERROR_READONLY;
  if (off < 0 || siz > (uint64_t)INT64_MAX || noff > (uint64_t)INT64_MAX - siz ||
      (uint64_t)off > (uint64_t)INT64_MAX - siz)
    return ZV_ERROR_OUT_OF_BOUNDS;
  // Only the destination makes the file grow; the source range is not extended.
  zvrc rc = lock_to_end(f, (int64_t)(noff + siz));
  if (rc) return rc;
  region *r = impl->regions.empty() ? nullptr : &impl->regions.front();
  // The in-memory copy needs one region starting at 0 that holds both source and destination;
  // otherwise the plain file does the copying. memmove is used because the two ranges may overlap.
  if (r && r->off == 0 && r->len > 0 && (uint64_t)off + siz <= (uint64_t)r->len && noff + siz <= (uint64_t)r->len) {
    if (impl->dlsnr) rc = impl->dlsnr->on_write(impl->dlsnr, noff, r->addr + off, siz, 0);
    if (!rc) memmove(r->addr + noff, r->addr + off, siz);
  } else {
    rc = impl->file.copy(&impl->file, off, siz, noff);
  }
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc x_sync(zvfs_exfile *f, uint8_t flags) {
  zvexfile_impl *impl = f->impl;
  if (!impl) return ZV_ERROR_INVALID_STATE;
  zvrc rc = rlock(impl);
  if (rc) return rc;
  // The file's own sync runs even when an msync fails; if several regions fail, the last error is
  // the one kept.
  zvrc mrc = 0;
  for (region &r : impl->regions) {
    if (r.len > 0 && !(r.flags & ZVFS_MMAP_PRIVATE) && msync(r.addr, (size_t)r.len, MS_SYNC) < 0)
      mrc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  }
  rc = mrc;
  zvrc_keep_first(&rc, impl->file.sync(&impl->file, flags), "sync");
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

zvrc x_state(zvfs_exfile *f, zvfs_exfile_state *st) {
  memset(st, 0, sizeof(*st));
  zvexfile_impl *impl = f->impl;
  // A closed file is no error here: the caller gets an all-zero state.
  if (!impl) return 0;
  zvrc rc = rlock(impl);
  if (rc) return rc;
  rc = impl->file.state(&impl->file, &st->file);
  st->fsize = (uint64_t)impl->fsize;
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  return rc;
}

void impl_destroy(zvexfile_impl *impl) {
  if (impl->locked) pthread_rwlock_destroy(&impl->rwl);
  delete impl;
}

// Closing a null or already closed file returns 0. The write lock waits for acquired mappings to
// be released; if it cannot be taken, the file stays open. After that, each step runs whatever the
// earlier ones returned. No other thread may still use f or wait for its lock, as the lock is
// destroyed at the end.
zvrc x_close(zvfs_exfile *f) {
  if (!f || !f->impl) return 0;
  zvexfile_impl *impl = f->impl;
  zvrc rc = wlock(impl);
  if (rc) return rc;
  if (impl->dlsnr) rc = impl->dlsnr->on_close(impl->dlsnr);
  while (!impl->regions.empty()) zvrc_keep_first(&rc, remove_mmap_lk(f, impl->regions.front().off), "unmap at close");
  zvrc_keep_first(&rc, impl->file.close(&impl->file), "close");
  // Cleared before the policy's release call, so a policy that looks at f sees a closed file.
  f->impl = nullptr;
  (void)impl->rspolicy(-1, impl->fsize, f, &impl->rspolicy_ctx);  // releases the policy's context
  zvrc_keep_first(&rc, unlock(impl), "unlock");
  impl_destroy(impl);
  return rc;
}

}  // namespace

// The atomic exchange lets only the first caller register the explainer; later calls return 0 at
// once.
zvrc zvexfile_init() {
  int expected = 0;
  if (!g_explainer_added.compare_exchange_strong(expected, 1)) return 0;
  return zvlog_add_explainer(explain);
}

const char *zvexfile_explain(locale_t locale, uint32_t code) {
  return explain(locale, code);
}

// The default policy: just enough whole pages. Like the other policies, it takes wanted == -1 as
// the release call made at close, and this one has nothing to free.
int64_t zv_exfile_szpolicy_page(int64_t wanted, int64_t, zvfs_exfile *, void **) {
  if (wanted == -1) return 0;
  int64_t ps = (int64_t)zvfs_page_size();
  return round_up(wanted, ps);
}

// Scales the wanted size by num/den, dividing first. With 3/2, 4096-byte pages and wanted 10000:
// 5000 * 3 = 15000, rounded up to 16384. A missing context, a zero den or a ratio below 1 falls
// back to whole pages. The context stays the caller's.
int64_t zv_exfile_szpolicy_mul(int64_t wanted, int64_t size, zvfs_exfile *f, void **ctx) {
  if (wanted == -1) return 0;
  zv_exfile_szpolicy_mul_ctx *mc = ctx ? (zv_exfile_szpolicy_mul_ctx *)*ctx : nullptr;
  if (!mc || mc->den == 0 || mc->num < mc->den) {
    zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__,
          "Invalid zv_exfile_szpolicy_mul context arguments, fallback to the default resize policy");
    return zv_exfile_szpolicy_page(wanted, size, f, ctx);
  }
  uint64_t ps = zvfs_page_size();
  // The product is taken in 128 bits so that it cannot wrap before the cap at INT64_MAX; grow_lk
  // refuses that cap, as it is not a page multiple.
  unsigned __int128 n = (unsigned __int128)(uint64_t)mc->num * ((uint64_t)wanted / (uint64_t)mc->den);
  n = (n + ps - 1) / ps * ps;
  return n > (unsigned __int128)INT64_MAX ? INT64_MAX : (int64_t)n;
}

// Grows to the current size plus the size before the previous growth, or to wanted if that is
// larger. With 4096-byte pages and small requests, 4096 goes to 8192, then 12288, then 20480. The
// earlier size lives in *ctx, allocated on first use and released with free at close, so a context
// supplied by the caller must come from malloc or calloc.
int64_t zv_exfile_szpolicy_additive(int64_t wanted, int64_t size, zvfs_exfile *f, void **ctx) {
  if (wanted == -1) {
    if (ctx && *ctx) {
      free(*ctx);
      *ctx = nullptr;
    }
    return 0;
  }
  if (!ctx) return zv_exfile_szpolicy_page(wanted, size, f, ctx);
  if (!*ctx) {
    *ctx = calloc(1, sizeof(uint64_t));
    if (!*ctx) return zv_exfile_szpolicy_page(wanted, size, f, ctx);
  }
  uint64_t *prev = (uint64_t *)*ctx;
  uint64_t ps = zvfs_page_size();
  unsigned __int128 n = std::max<unsigned __int128>((uint64_t)wanted, (unsigned __int128)(uint64_t)size + *prev);
  n = (n + ps - 1) / ps * ps;
  *prev = (uint64_t)size;
  return n > (unsigned __int128)INT64_MAX ? INT64_MAX : (int64_t)n;
}

// Fills in the method table before anything that can fail after the argument check, so after a
// failed open the methods exist but find a null impl. Methods with the "_unlocked" suffix take no
// lock; their caller must hold it.
zvrc zvexfile_open(zvfs_exfile *f, const zvfs_exfile_opts *opts) {
  if (!f || !opts) return ZV_ERROR_INVALID_ARGS;
  memset(f, 0, sizeof(*f));
  f->ensure_size = x_ensure_size;
  f->truncate = x_truncate;
  f->truncate_unlocked = truncate_lk;
  f->add_mmap = x_add_mmap;
  f->add_mmap_unlocked = add_mmap_lk;
  f->acquire_mmap = x_acquire_mmap;
  f->probe_mmap = x_probe_mmap;
  f->probe_mmap_unlocked = probe_lk;
  f->release_mmap = x_release_mmap;
  f->remove_mmap = x_remove_mmap;
  f->remove_mmap_unlocked = remove_mmap_lk;
  f->sync_mmap = x_sync_mmap;
  f->sync_mmap_unlocked = sync_mmap_lk;
  f->remap_all = x_remap_all;
  f->write = x_write;
  f->read = x_read;
  f->close = x_close;
  f->sync = x_sync;
  f->state = x_state;
  f->copy = x_copy;
  if (!opts->file_opts.path) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = zv_init();
  if (!rc) rc = zvexfile_init();
  if (rc) return rc;

  zvexfile_impl *impl = new (std::nothrow) zvexfile_impl();
  if (!impl) return zvrc_alloc_error();
  impl->psize = (int64_t)zvfs_page_size();
  impl->dlsnr = opts->file_opts.dlsnr;
  impl->rspolicy = opts->resize_policy ? opts->resize_policy : zv_exfile_szpolicy_page;
  impl->rspolicy_ctx = opts->resize_policy_ctx;
  // Rounded down to a page so that grow_lk can use it as a size: with 4096-byte pages, 10000
  // becomes 8192, and anything under one page means no limit.
  impl->maxoff = opts->max_offset >= (uint64_t)impl->psize
                     ? (int64_t)(std::min<uint64_t>(opts->max_offset, INT64_MAX) / impl->psize * impl->psize)
                     : 0;
  impl->fd = -1;
  if (opts->locked) {
    int e = pthread_rwlock_init(&impl->rwl, nullptr);
    if (e) {
      // Deleted directly, since there is no initialised lock to destroy; locked is set only once
      // the lock exists.
      delete impl;
      return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, e);
    }
    impl->locked = true;
  }
  rc = zvfile_open(&impl->file, &opts->file_opts);
  if (rc) {
    impl_destroy(impl);
    return rc;
  }
  zvfs_state fst;
  (void)impl->file.state(&impl->file, &fst);  // always 0
  impl->fd = fst.fd;
  impl->omode = fst.opts.open_mode;
  struct stat st;
  if (fstat(impl->fd, &st) < 0) {
    rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  } else {
    impl->fsize = st.st_size;
    // Set before the resize because truncate_lk works through f->impl. No lock is taken, as f has
    // not been handed to anyone yet.
    f->impl = impl;
    if ((uint64_t)impl->fsize < opts->min_size) {
      // The cap keeps an oversized min_size within the range truncate_lk accepts.
      rc = truncate_lk(f, (int64_t)std::min<uint64_t>(opts->min_size, (uint64_t)INT64_MAX - impl->psize));
    } else if (impl->fsize % impl->psize) {
      // Asking for the current size rounds the file up to a whole page: with 4096-byte pages, 5000
      // bytes become 8192. This changes the file, so opening such a file read-only fails with
      // ZV_ERROR_READONLY.
      rc = truncate_lk(f, impl->fsize);
    }
  }
  if (rc) {
    // The policy gets no release call on this path, so a context passed in opts still belongs to
    // the caller.
    f->impl = nullptr;
    zvrc rc2 = impl->file.close(&impl->file);
    if (rc2) ZVL_ERROR(rc2, "close after a failed open");
    impl_destroy(impl);
    return rc;
  }
  return 0;
}
