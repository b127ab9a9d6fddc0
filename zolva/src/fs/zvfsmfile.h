// The block-allocated file: an extensible file of fixed-size blocks with a free-space
// bitmap inside the file and an in-memory set of free extents for best-fit allocation.
// Layout: 77-byte header (magic 0x019CC7CC) + custom header in [0, hdr_len); the bitmap on a
// page boundary; all other blocks handed out by allocation. Own read-write lock: I/O, sync,
// state and checks shared; allocation, clear and close exclusive. Lock order: this file's
// lock before the extensible file's.
#pragma once

#include "zvexfile.h"

enum : uint8_t {
  ZVFSM_OPEN_NO_LOCKING = 0x01,
  ZVFSM_OPEN_STRICT_CHECKS = 0x02,
  ZVFSM_OPEN_KEEP_SIZE = 0x04,
};

enum : uint8_t {
  ZVFSM_ALLOC_EXACT = 0x01,
  ZVFSM_ALLOC_NO_ENLARGE = 0x02,
  ZVFSM_ALLOC_PAGE_ALIGN = 0x04,
  ZVFSM_ALLOC_SKIP_STATS = 0x08,
  ZVFSM_ALLOC_EXTEND_FILE = 0x10,
  ZVFSM_ALLOC_FLUSH_BITMAP = 0x20,
};

enum : uint8_t { ZVFSM_CLEAR_TRIM = 0x01 };

enum : uint32_t { ZVFSM_MAGIC = 0x019CC7CC, ZVFSM_HDR_SIZE = 77 };

struct zvfs_fsm_opts {
  zvfs_exfile_opts exfile_opts;  // its locked field is replaced
  uint64_t bmlen;                // new file: rounded up to pages; 0 one page
  uint32_t custom_hdr_len;       // new file
  uint8_t open_flags;            // ZVFSM_OPEN_*
  uint8_t map_flags;             // ZVFS_MMAP_PRIVATE
  uint8_t block_pow;             // 0 means 6; at most 20; block not above the page
  uint8_t map_whole_file;
};

struct zvfsmfile_impl;

// Operation record; impl is null while closed. Offsets and lengths are in bytes.
struct zvfs_fsm {
  zvfsmfile_impl *impl;
  // Allocates at least len bytes (whole blocks); *oaddr is the hint in, the start out.
  zvrc (*allocate)(zvfs_fsm *f, int64_t len, int64_t *oaddr, int64_t *olen, uint8_t opts);
  // Resizes [*oaddr, *oaddr + *olen) to nlen; growing always moves and copies the data.
  zvrc (*reallocate)(zvfs_fsm *f, int64_t nlen, int64_t *oaddr, int64_t *olen, uint8_t opts);
  zvrc (*deallocate)(zvfs_fsm *f, int64_t addr, int64_t len);
  zvrc (*check_allocation)(zvfs_fsm *f, int64_t addr, int64_t len, bool allocated);
  zvrc (*writehdr)(zvfs_fsm *f, int64_t off, const void *buf, int64_t siz);
  zvrc (*readhdr)(zvfs_fsm *f, int64_t off, void *buf, int64_t siz);
  zvrc (*clear)(zvfs_fsm *f, uint8_t flags);
  zvrc (*ensure_size)(zvfs_fsm *f, int64_t size);
  zvrc (*add_mmap)(zvfs_fsm *f, int64_t off, int64_t maxlen, uint8_t flags);
  zvrc (*remap_all)(zvfs_fsm *f);
  zvrc (*acquire_mmap)(zvfs_fsm *f, int64_t off, uint8_t **mm, int64_t *sp);
  zvrc (*probe_mmap)(zvfs_fsm *f, int64_t off, uint8_t **mm, int64_t *sp);
  zvrc (*release_mmap)(zvfs_fsm *f);
  zvrc (*remove_mmap)(zvfs_fsm *f, int64_t off);
  zvrc (*sync_mmap)(zvfs_fsm *f, int64_t off, int flags);
  zvrc (*write)(zvfs_fsm *f, int64_t off, const void *buf, size_t siz, size_t *sp);
  zvrc (*read)(zvfs_fsm *f, int64_t off, void *buf, size_t siz, size_t *sp);
  zvrc (*close)(zvfs_fsm *f);
  zvrc (*sync)(zvfs_fsm *f, uint8_t flags);
  zvrc (*state)(zvfs_fsm *f, zvfs_fsm_state *state);
  zvrc (*extfile)(zvfs_fsm *f, zvfs_exfile **ef);
};

// Opens or creates the file. 74002/74006 for the block size; an existing file with a damaged
// header (magic, block power, bitmap placement or bits, header length) fails with 74005.
[[nodiscard]] zvrc zvfsmfile_open(zvfs_fsm *f, const zvfs_fsm_opts *opts);

// Registers the explainer of 74001-74007 once per process.
[[nodiscard]] zvrc zvfsmfile_init();
const char *zvfsmfile_explain(locale_t locale, uint32_t code);

// Debug helpers (not used by the system): the free extents in set order to stderr, their
// count (shared lock), and the bitmap place and the tail extent.
void zvfsmfile_dump_free_set(zvfs_fsm *f, const char *title);
// The bitmap from the byte of the first block after the header area, bit 0 first, to stderr.
void zvfsmfile_dump_bitmap(zvfs_fsm *f);
// Eight characters '0'/'1' for byte, bit 0 first, and a NUL.
void zvfsmfile_byte_bits(uint8_t byte, char out[9]);
uint64_t zvfsmfile_free_extent_count(zvfs_fsm *f);
struct zvfsmfile_debug {
  zvfs_fsm_state state;
  uint64_t bitmap_off;
  uint64_t bmlen;
  uint64_t tail_len;  // blocks
  uint64_t tail_off;  // block number
};
[[nodiscard]] zvrc zvfsmfile_debug_state(zvfs_fsm *f, zvfsmfile_debug *out);
