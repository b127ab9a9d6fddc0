// The plain file: positional reads and writes over one descriptor, with an optional
// whole-file advisory lock and a data listener told of every write, copy and sync.
// No lock of its own: operations are positional; higher layers serialise.
#pragma once

#include "zvfs.h"

struct zvfile_impl;

// Operation record; impl is null while closed. Every slot takes the record first.
struct zvfs_file {
  zvfile_impl *impl;
  zvrc (*write)(zvfs_file *f, int64_t off, const void *buf, size_t siz, size_t *sp);
  zvrc (*read)(zvfs_file *f, int64_t off, void *buf, size_t siz, size_t *sp);
  zvrc (*close)(zvfs_file *f);
  zvrc (*sync)(zvfs_file *f, uint8_t flags);
  zvrc (*state)(zvfs_file *f, zvfs_state *state);
  zvrc (*copy)(zvfs_file *f, int64_t off, uint64_t siz, uint64_t noff);
};

// Fills f and opens opts->path (copied). Missing f, opts or path: 70017 (nothing logged);
// a listener with a null slot: 70017; path longer than ZVFS_MAX_PATH: 70001 (ENAMETOOLONG);
// a missing file not created: 70004; other open failures 70002; lock failures as zvp_flock.
// The descriptor is close-on-exec. New or existing is decided after the lock is taken.
[[nodiscard]] zvrc zvfile_open(zvfs_file *f, const zvfs_file_opts *opts);

// Initialises the library; the plain file has no error family of its own.
[[nodiscard]] zvrc zvfile_init();
