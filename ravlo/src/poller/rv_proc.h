// Child processes: fork and execve with piped standard streams delivered through poller slots,
// stdin fed from a queue, exits learnt by the waiter thread "proc_stw", and signals including a
// repeated kill sequence on timed tasks. One process-wide registry keyed by pid; callers refer to
// children by pid. Callbacks run without the module's locks: output on poller pool threads,
// on_exit on whichever thread drops the last reference, on_fork on the spawning thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rv_poller.h"
#include "zvlog.h"

// The record handed to every callback; the rest of it is private.
struct rv_proc_ctx {
  int32_t pid;      // -1 until forked
  int32_t wstatus;  // wait status of the exit, -1 until known
  void *user_data;
};

struct rv_proc_spec {
  rv_poller *poller;   // required: pipe slots and kill timers live there
  const char *path;    // program, no PATH search; required
  const char **args;   // null-terminated arguments after the program name, or null
  const char **env;    // null-terminated NAME=value texts (the whole environment), or null: empty
  void *user_data;
  void (*on_stdout)(rv_proc_ctx *ctx, const char *data, size_t length);  // set: stdout is piped
  void (*on_stderr)(rv_proc_ctx *ctx, const char *data, size_t length);  // set: stderr is piped
  void (*on_exit)(rv_proc_ctx *ctx);  // once, after the exit and after both output pipes closed
  // In the child with pid 0 (after the redirections, before execve; only async-signal-safe calls;
  // descriptors it dup2s are inherited, every other one above 2 is close-on-exec), and in the
  // parent with the child's pid after set-up.
  void (*on_fork)(rv_proc_ctx *ctx, pid_t pid);
  bool write_stdin;  // stdin is piped and fed by rv_proc_stdin_write
};

// Starts a child; *out is -1 first, the pid on success. The record and its arrays are copied.
// 70017 for a null spec, path, out or poller; 70013; 70001 (with errno) for pipe and fork.
[[nodiscard]] zvrc rv_proc_spawn(const rv_proc_spec *spec, pid_t *out);

// Adds or drops a reference to a live record (unknown pids are ignored); the last one releases it.
void rv_proc_ref(pid_t pid);
void rv_proc_unref(pid_t pid);

// Queues length bytes (copied) for the child's stdin; close closes stdin once they are written.
// 70004 for an unknown pid; 70013. Without a stdin pipe the bytes stay queued.
[[nodiscard]] zvrc rv_proc_stdin_write(pid_t pid, const void *data, size_t length, bool close);
// rv_proc_stdin_write with no data and close set.
[[nodiscard]] zvrc rv_proc_stdin_close(pid_t pid);

// Blocks until the child has exited (its status known) or has been released. 70004 when unknown.
[[nodiscard]] zvrc rv_proc_wait(pid_t pid);
// Blocks until no child is registered and every exit callback has returned.
void rv_proc_wait_all();

// kill(pid, signal) for a registered child that has not exited; -1 with errno EINVAL for
// pid <= 0 and ESRCH for any other pid (never signals a process that is not ours).
int rv_proc_kill(pid_t pid, int signal);
// Signals every registered child that has not exited.
void rv_proc_kill_all(int signal);

// Sends signal now and again every second while the child lives, ending with final_signal
// (<= 0: SIGKILL) after attempts seconds (0 counts as 1; -N: only the first signal, then the
// final one after N seconds). A pid that is not a live child: 0, nothing sent. 70017 for
// pid <= 0 or a null poller; 70013; the codes of rv_schedule.
[[nodiscard]] zvrc rv_proc_kill_ensure(rv_poller *poller, pid_t pid, int signal, int attempts, int final_signal);

// "path arg1 arg2 ..." (no quoting) in a heap text the caller frees; null when out of memory.
char *rv_proc_command_line(const rv_proc_spec *spec);

// Ends the module: SIGTERM to every child, a bounded wait, SIGKILL to those left, then the
// registry is dropped (no on_exit for records still held) and the waiter stopped.
// Call after the poller's slots of the children are gone or while the poller still lives.
void rv_proc_dispose();
