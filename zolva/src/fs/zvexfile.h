// The extensible memory-mapped file: a plain file that grows by a pluggable policy up to an
// optional maximum, with regions mapped into memory; reads and writes inside a mapped
// region are memory copies, the rest goes through the plain file. Optional read-write lock:
// I/O, probes and acquires take it shared; growth, truncation and region changes exclusive.
// Resizing keeps every mapping's pages (mremap), so private copy-on-write pages survive growth.
#pragma once

#include "zvfile.h"

struct zvexfile_impl;
struct zvfs_exfile;

// Growth policy: returns the new size (>= wanted, page multiple). Called with wanted -1 at
// close to release *ctx; the result is then ignored.
typedef int64_t (*zv_exfile_rspolicy)(int64_t wanted, int64_t size, zvfs_exfile *f, void **ctx);

struct zv_exfile_szpolicy_mul_ctx {
  int32_t num;
  int32_t den;
};

struct zvfs_exfile_opts {
  zvfs_file_opts file_opts;
  uint64_t min_size;            // rounded up to the page size
  uint8_t locked;               // guard with a read-write lock
  zv_exfile_rspolicy resize_policy;  // null: zv_exfile_szpolicy_page
  void *resize_policy_ctx;
  uint64_t max_offset;          // >= one page: rounded down to pages; below: no limit
};

// Operation record; impl is null while closed. Lock column of each slot: S shared, X exclusive.
struct zvfs_exfile {
  zvexfile_impl *impl;
  zvrc (*ensure_size)(zvfs_exfile *f, int64_t size);      // S, X while growing
  zvrc (*truncate)(zvfs_exfile *f, int64_t size);         // X, no policy
  zvrc (*truncate_unlocked)(zvfs_exfile *f, int64_t size);
  zvrc (*add_mmap)(zvfs_exfile *f, int64_t off, int64_t maxlen, uint8_t flags);  // X
  zvrc (*add_mmap_unlocked)(zvfs_exfile *f, int64_t off, int64_t maxlen, uint8_t flags);
  // S kept until release_mmap on success.
  zvrc (*acquire_mmap)(zvfs_exfile *f, int64_t off, uint8_t **mm, int64_t *sp);
  zvrc (*probe_mmap)(zvfs_exfile *f, int64_t off, uint8_t **mm, int64_t *sp);  // S
  zvrc (*probe_mmap_unlocked)(zvfs_exfile *f, int64_t off, uint8_t **mm, int64_t *sp);
  zvrc (*release_mmap)(zvfs_exfile *f);
  zvrc (*remove_mmap)(zvfs_exfile *f, int64_t off);  // X
  zvrc (*remove_mmap_unlocked)(zvfs_exfile *f, int64_t off);
  zvrc (*sync_mmap)(zvfs_exfile *f, int64_t off, int flags);  // S
  zvrc (*sync_mmap_unlocked)(zvfs_exfile *f, int64_t off, int flags);
  zvrc (*remap_all)(zvfs_exfile *f);  // X
  zvrc (*write)(zvfs_exfile *f, int64_t off, const void *buf, size_t siz, size_t *sp);
  zvrc (*read)(zvfs_exfile *f, int64_t off, void *buf, size_t siz, size_t *sp);
  zvrc (*close)(zvfs_exfile *f);
  zvrc (*sync)(zvfs_exfile *f, uint8_t flags);
  zvrc (*state)(zvfs_exfile *f, zvfs_exfile_state *state);
  zvrc (*copy)(zvfs_exfile *f, int64_t off, uint64_t siz, uint64_t noff);
};

// Opens the file (size taken from fstat) and grows it to min_size. Errors of zvfile_open;
// 70005 when a read-only file would need resizing; 70013, 70008 for the lock.
[[nodiscard]] zvrc zvexfile_open(zvfs_exfile *f, const zvfs_exfile_opts *opts);

// Registers the explainer of 73001-73004 once per process.
[[nodiscard]] zvrc zvexfile_init();
const char *zvexfile_explain(locale_t locale, uint32_t code);

// Resize policies: wanted rounded up to pages; num * (wanted / den) rounded (context
// zv_exfile_szpolicy_mul_ctx); max(wanted, size + previous size) rounded.
int64_t zv_exfile_szpolicy_page(int64_t wanted, int64_t size, zvfs_exfile *f, void **ctx);
int64_t zv_exfile_szpolicy_mul(int64_t wanted, int64_t size, zvfs_exfile *f, void **ctx);
int64_t zv_exfile_szpolicy_additive(int64_t wanted, int64_t size, zvfs_exfile *f, void **ctx);
