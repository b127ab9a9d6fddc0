// Stored tasks and the periodic maintenance pass. Tasks are documents of "tasks" that survive a
// restart; the executor "pdtw" runs them one at a time, oldest pending first, dispatching each
// by its "type" through a table that later modules fill (recording post-processing). The
// periodic pass expires sessions, guests, tickets, gauge samples and whiteboards, then wakes
// the runner, and re-arms itself on the server poller every check interval.
// Task document: {"ts": ms, "status": 0 pending | handler result | -1 not runnable,
//                 "type": int, "hook": text, "spec": object, "log": reason when it failed}.
// Threads: tasks run on "pdtw" only; the pass runs in the main thread at start-up, then on the
// poller's pool. The handler table is written before the worker starts and read-only after.
#pragma once

#include <cstdint>

#include "core/pd_settings.h"
#include "kul.h"
#include "zvlog.h"

// The periodic pass's settings ([periodic_worker]); their defaults are the key table's
// (pd_task_worker.cpp). The lifetimes are also those the sessions and tickets are checked
// against.
struct pd_periodic_conf {
  int32_t check_timeout_sec;  // between passes
  int32_t expire_session_timeout_sec;
  int32_t expire_guest_session_timeout_sec;
  int32_t expire_ws_ticket_timeout_sec;
  int32_t dispose_gauges_older_than_sec;
  int32_t board_ttl_sec;  // handed by pd_periodic_board_ttl_set
};
// The periodic pass's record (the sessions and the channel read its lifetimes).
const pd_periodic_conf *pd_periodic_conf_get();
// The key table of [periodic_worker] over the periodic pass's record.
extern const pd_settings_section pd_periodic_conf_section;

// Post-processing of a room recording; spec {"uuid": the room's uuid}, hook the room's cid.
#define PD_TASK_RECORDING_POSTPROC 1
// Types are 1 .. PD_TASK_TYPES_MAX - 1.
#define PD_TASK_TYPES_MAX 16

// Runs one task: doc is the stored task (borrowed for the call). Returns 0 to postpone (the
// task stays pending and the run ends), PD_TASK_LATER after pd_task_later (the task stays
// pending and the run goes on), any other value becomes its status.
typedef int (*pd_task_handler_fn)(int64_t task_id, const KUL *doc);

// A handler's answer: not now, again once the time pd_task_later stored has come.
#define PD_TASK_LATER 0x7ffffff0

// Keeps the task pending and merges {"after": after_ms (wall clock), "wait": wait (null when
// none), "log": why, counter: count (when counter is given)} into it: runs skip it until
// after_ms, and one is woken then. A task that waits for "space" is due at once when the disk
// has room again (pd_tasks_space_returned). Storage errors.
[[nodiscard]] zvrc pd_task_later(int64_t task_id, int64_t after_ms, const char *wait, const char *why,
                                 const char *counter, int64_t count);

// Space is back on the disk: every pending task that waits for "space" is due now, and a run
// is woken. Any thread; errors are logged.
void pd_tasks_space_returned();

// Sets (or with null clears) the handler of a type. 70017 for a type out of range. Call before
// pd_task_worker_start.
[[nodiscard]] zvrc pd_task_handler_register(int32_t type, pd_task_handler_fn fn);

// Stores a pending task and wakes the runner. 70017 without spec (copied). A type without a
// handler logs a warning and stores nothing (0). On a full disk the task is kept in memory
// until pd_task_store_unstored (0). Other storage errors are logged and returned.
[[nodiscard]] zvrc pd_task_create(int32_t type, const char *hook, const KUL *spec);

// Stores the tasks pd_task_create kept in memory because the disk was full (it answers 0 for
// them), oldest first, and wakes the runner; what still fails stays kept. Any thread.
void pd_task_store_unstored();

// Merges {"status": status, "log": text} into the task; with code the log is the code's
// explanation instead of text; with neither only the status is written. Storage errors.
[[nodiscard]] zvrc pd_task_status_set(int64_t task_id, int64_t status, const char *log, zvrc code);

// Starts "pdtw" (queue limit 10000), registers its stop as a shutdown hook, and runs the first
// periodic pass in the calling thread (which re-arms itself on pd_env's poller). The executor's
// errors.
[[nodiscard]] zvrc pd_task_worker_start();
// The boards' lifetime ([whiteboard] room_data_ttl_sec), handed before the start; 0: boards stay.
void pd_periodic_board_ttl_set(int32_t sec);
// Stops "pdtw" after the run in progress and what is queued (runs see the shutdown flag and end
// between tasks). Idempotent; pd_shutdown calls it before it signals child processes, so a
// running task is never cut short. Not from a task.
void pd_task_worker_stop();

// The runner: runs pending tasks oldest first until a scan finds none left that this run has
// not tried (a task whose document cannot be read or whose status cannot be stored is tried
// once per run); a task whose "after" has not come is skipped, and a run is woken at the
// earliest such time (on pd_env's poller). Ends at once when the shutdown flag is set. Queued
// on "pdtw"; callable directly where no worker runs.
void pd_tasks_process(void *unused);

// One maintenance pass without re-arming: the expiries, then a wake-up of the runner.
// Configuration from pd_env; errors are logged. A query that cannot be built skips the rest.
void pd_periodic_pass();
// The timed task: one pass, then re-arms itself after the check interval (a failure to re-arm
// is logged and stops the server). Not re-armed once the shutdown has begun.
void pd_periodic_run(void *unused);
