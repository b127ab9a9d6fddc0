// The database's watch: when the store fails (a full disk above all) it is reopened from its
// files by itself, with back-off, and every write that was answered is kept. While the disk
// is full clients are told so (pd_db_disk_full: HTTP 507, "error.disk_full"), a warning with
// the free space is logged once, and reads go on once the reopen is done. When space is back
// the steps that a full disk stopped run again: tasks that could not be stored, tasks that
// wait for space, recorders of rooms still recording.
// States: healthy -> failed (the store's fatal hook) -> reopened (or closed until the next
// try) -> healthy once the store works and the disk has room again.
// Threads: its own thread "pddbw"; the hook and the queries from any thread.
#pragma once

#include "zvlog.h"

// Room the data directory needs before the disk counts as usable again: one log buffer.
#define PD_DB_WATCH_SPACE_MIN (8u << 20)

// The store's fatal hook (ZVKV_OPTS fatal_hook, data unused): notes a full disk and wakes the
// watch. Takes only its own mutex.
void pd_db_watch_on_fatal(zvrc rc, void *data);

// Starts the watch over pd_env's database; stopped by pd_db_watch_stop (also a shutdown
// hook). 70008 when the thread cannot start.
[[nodiscard]] zvrc pd_db_watch_start();
// Stops the thread (idempotent); before the database closes.
void pd_db_watch_stop();
// Sets what runs on the watch's thread when space is back, after the tasks are stored again
// (start-up sets the rooms' recorders); null removes it. Any thread.
void pd_db_watch_space_hook_set(void (*fn)());

// Whether the file system of dir has PD_DB_WATCH_SPACE_MIN free.
bool pd_db_watch_has_room(const char *dir);

// Whether writes fail now because the disk is full.
bool pd_db_disk_full();
// Whether rc, or the database's state while rc is a failure, means a full disk.
bool pd_db_rc_disk_full(zvrc rc);

// The text of 507 answers and the error word of the signalling channel.
#define PD_DISK_FULL_TEXT "Insufficient Storage: the server's disk is full; changes cannot be saved until space is freed"
#define PD_DISK_FULL_WORD "error.disk_full"
