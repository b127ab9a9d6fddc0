// What the machine can give the media workers, and what a worker is expected to take: a base
// and, for each video consumer, the retransmission store the worker allocates with it. The
// rooms keep their own account against it (the worker would die of a failed allocation, and
// every room on it with it). Any thread.
#pragma once

#include <cstdint>

#include "zvlog.h"

// A worker's own memory, and what each video consumer adds to it (measured: 1.47 MiB).
#define WRC_MEM_WORKER_BASE (45LL << 20)
#define WRC_MEM_VIDEO_CONSUMER 1541407LL

// The memory of the machine or of the cgroup the process runs in, whichever is smaller: the
// MemTotal line of meminfo, and along the process's cgroup path (from self_cgroup) up to the
// root, every cgroup v2 "memory.max" under cgroup_root and every v1 "memory.limit_in_bytes"
// under cgroup_root/memory. Files that are missing or say "max" set no limit. 70004 when
// meminfo has no MemTotal.
[[nodiscard]] zvrc wrc_mem_limit_read(const char *meminfo, const char *self_cgroup, const char *cgroup_root,
                                      int64_t *out);

// Bytes the workers may take in all: [worker] memory_limit_mb, or the limit read from /proc and
// /sys/fs/cgroup once (logged), less [worker] memory_reserve_mb; 0 or below: nothing fits.
// INT64_MAX (no bound, warned once) when that limit cannot be read.
int64_t wrc_mem_budget();
