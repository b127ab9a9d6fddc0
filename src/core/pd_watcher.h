// The file watcher: the files named by [private_overlays] watch are watched through inotify
// (their directories, so that a save by rename, which puts a new file in place, is still seen),
// and every signalling session gets {"cmd":"watcher"} once a burst of changes has settled for
// 800 ms. Threads: the readiness callback and the broadcast run on poller pool threads; one
// flag (compare-and-swap) keeps at most one broadcast scheduled.
#pragma once

#include "zvlog.h"

// Delay between the first change of a burst and the broadcast.
#define PD_WATCHER_DELAY_MS 800

// Starts watching paths (null-terminated, borrowed for the process's life; [private_overlays]
// watch) on pd_env's poller; 0 without any path. A path that cannot be watched is logged and
// skipped. 70001 with errno when inotify is refused; the poller's codes.
[[nodiscard]] zvrc pd_watcher_init(char *const *paths);
