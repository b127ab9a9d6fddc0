// The process's entry and its start-up and shutdown sequence: the modes, the steps that bring
// the wings up in order and take them down again, the usage and version output, and the
// extension points. Main thread, except pd_shutdown (see there).
#pragma once

#include "zvlog.h"

struct rv_wf_route;

// Process entry: modes, start-up, the poller loop, shutdown. Returns the exit status:
// 0 after a clean run, 1 after any failure.
int pd_main(int argc, char **argv);

// Mode "w": runs the media worker over descriptors 3-6 and returns its exit status. Without
// the worker library in the build: a message and 1.
int pd_run_worker(int argc, char **argv);

// Start-up up to the route trees (signals, libraries, configuration, database, poller,
// executors). Configuration errors exit the process with status 1; later errors run
// pd_shutdown and are returned.
[[nodiscard]] zvrc pd_init(int argc, char **argv);

// The shutdown sequence, once: a second (or concurrent) call returns 0 at once. Tolerates
// every handle that was never created. Returns the executor/pool result.
[[nodiscard]] zvrc pd_shutdown();

// Prints the usage (after message, when given) to stdout, frees the configuration, exits 1.
[[noreturn]] void pd_usage(const char *message);
// Prints "Version: <pd_version()>" to stdout, frees the configuration, exits 0.
[[noreturn]] void pd_version_print();
// Frees what the configuration allocated (mutex, public overlays, pool, router options
// buffer) and nulls each pointer. Idempotent.
void pd_config_dispose();

// Extension points; each does nothing and returns 0. A failing one counts as a failed
// start-up step.
[[nodiscard]] zvrc pd_ext_after_init(int argc, char **argv);
[[nodiscard]] zvrc pd_ext_routes(rv_wf_route *basic_route);
void pd_ext_before_exit();
