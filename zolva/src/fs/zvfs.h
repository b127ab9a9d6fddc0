// File layers of Zolva: the shapes shared by the plain file (zvfile.h), the extensible
// memory-mapped file (zvexfile.h) and the block-allocated file (zvfsmfile.h): open options,
// state records, the data listener every layer reports content and size changes to, and
// the error families 73001-73004 and 74001-74007.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvlog.h"

// Extensible-file and block-file errors: code, name, text.
#define ZVFS_ERROR_LIST(X)                                                                             \
  X(73001, ZVFS_ERROR_MMAP_OVERLAP, "Region is mmaped already, mmaping overlaps. (ZVFS_ERROR_MMAP_OVERLAP)") \
  X(73002, ZVFS_ERROR_NOT_MMAPED, "Region is not mmaped. (ZVFS_ERROR_NOT_MMAPED)")                           \
  X(73003, ZVFS_ERROR_RESIZE_POLICY_FAIL,                                                                    \
    "Invalid result of resize policy function. (ZVFS_ERROR_RESIZE_POLICY_FAIL)")                             \
  X(73004, ZVFS_ERROR_MAXOFF, "Maximum file offset reached. (ZVFS_ERROR_MAXOFF)")                            \
  X(74001, ZVFS_ERROR_NO_FREE_SPACE, "No free space. (ZVFS_ERROR_NO_FREE_SPACE)")                            \
  X(74002, ZVFS_ERROR_INVALID_BLOCK_SIZE, "Invalid block size specified. (ZVFS_ERROR_INVALID_BLOCK_SIZE)")   \
  X(74003, ZVFS_ERROR_RANGE_NOT_ALIGNED,                                                                     \
    "Specified range/offset is not aligned with page/block. (ZVFS_ERROR_RANGE_NOT_ALIGNED)")                 \
  X(74004, ZVFS_ERROR_FSM_SEGMENTATION, "Free-space map segmentation error. (ZVFS_ERROR_FSM_SEGMENTATION)")  \
  X(74005, ZVFS_ERROR_INVALID_FILEMETA, "Invalid file metadata. (ZVFS_ERROR_INVALID_FILEMETA)")              \
  X(74006, ZVFS_ERROR_PLATFORM_PAGE,                                                                         \
    "The block size incompatible with platform page size, data migration required. "                         \
    "(ZVFS_ERROR_PLATFORM_PAGE)")                                                                            \
  X(74007, ZVFS_ERROR_RESIZE_FAIL,                                                                           \
    "Failed to resize file, conflicting with free-space map location (ZVFS_ERROR_RESIZE_FAIL)")

enum zvfs_error : uint32_t {
#define ZVFS_X(code, name, text) name = code,
  ZVFS_ERROR_LIST(ZVFS_X)
#undef ZVFS_X
};

// Open mode bits.
enum : uint8_t {
  ZVFS_OPEN_READ = 0x01,
  ZVFS_OPEN_WRITE = 0x02,
  ZVFS_OPEN_CREATE = 0x04,
  ZVFS_OPEN_TRUNC = 0x08,
  ZVFS_OPEN_UNLINK = 0x10,  // remove the file at close
  ZVFS_OPEN_TMP = 0x20,     // path is a prefix under /tmp; a fresh name is generated
};

// Whole-file advisory lock bits.
enum : uint8_t { ZVFS_LOCK_SHARED = 0x01, ZVFS_LOCK_EXCLUSIVE = 0x02, ZVFS_LOCK_NOWAIT = 0x04 };

enum : uint8_t { ZVFS_STATUS_NEW = 1, ZVFS_STATUS_EXISTING = 2 };

enum : uint8_t { ZVFS_SYNC_DATA = 0x01 };

// Mapping option of a region: private copy-on-write pages that never reach the file.
enum : uint8_t { ZVFS_MMAP_PRIVATE = 0x01 };

// Longest path a file layer accepts (longer paths are refused, never cut).
enum : size_t { ZVFS_MAX_PATH = 4096 };

// The data listener: told of every change of a file's content or size. Every slot must be
// set. The data pointer of on_write is valid only during the call. flags is always 0.
struct zvfs_dlsnr {
  zvrc (*on_open)(zvfs_dlsnr *self);
  zvrc (*on_close)(zvfs_dlsnr *self);
  zvrc (*on_fill)(zvfs_dlsnr *self, uint64_t off, uint8_t val, uint64_t len, int flags);
  zvrc (*on_copy)(zvfs_dlsnr *self, uint64_t off, uint64_t len, uint64_t noff, int flags);
  zvrc (*on_write)(zvfs_dlsnr *self, uint64_t off, const void *buf, uint64_t len, int flags);
  // *handled = true makes the resize succeed without the file layer changing anything.
  zvrc (*on_resize)(zvfs_dlsnr *self, uint64_t osize, uint64_t nsize, int flags, bool *handled);
  zvrc (*on_sync)(zvfs_dlsnr *self, int flags);
};

struct zvfs_file_opts {
  const char *path;     // with ZVFS_OPEN_TMP the prefix of a temporary name
  uint8_t open_mode;    // ZVFS_OPEN_*
  uint8_t lock_flags;   // ZVFS_LOCK_*
  uint32_t permissions; // creation mode; 0 means 0666
  zvfs_dlsnr *dlsnr;    // or null
};

struct zvfs_state {
  uint32_t is_open;
  uint8_t status;       // ZVFS_STATUS_*
  zvfs_file_opts opts;  // path points into the file's own copy
  int fd;
};

struct zvfs_exfile_state {
  zvfs_state file;
  uint64_t fsize;
};

struct zvfs_fsm_state {
  zvfs_exfile_state exfile;
  uint64_t block_size;
  uint8_t open_flags;
  uint32_t hdr_len;
  uint64_t blocks_num;       // blocks covered by the bitmap
  uint64_t free_segments_num;
  double avg_alloc_size;
  double alloc_dispersion;
};

// Registers the file layers' explainers once per process; called by zv_init.
// The first failure is returned, later ones are logged.
[[nodiscard]] zvrc zvfs_init();
