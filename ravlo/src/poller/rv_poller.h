// Event poller: a pool of threads ("poller-tp-"), each waiting on an epoll set of its own and
// running the handlers of what it reads, while a loop runs (rv_poller_poll); idle time-outs per
// slot (whole seconds, coarse monotonic clock) and one-shot timer slots. A slot's events are
// read by the thread of the set it joined (that of the event thread adding it, as a rule).
// A registered descriptor belongs to its slot: disposal calls on_dispose, then closes it. One mutex guards the slot map and every slot's refs, flags and
// event fields; it is never held while a handler, on_dispose or a visit callback runs.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <cstdint>

#include "zvlog.h"

// Event-mask bit of a template that describes a one-shot timer (timeout in milliseconds).
#define RV_POLLTIMEOUT 0x200000u

struct rv_poller;
struct rv_poller_slot;

// Result: negative closes the slot, 0 re-arms with the slot's events, positive re-arms with it
// (a shared slot stays armed, unless the mask holds none of EPOLLIN, EPOLLOUT, EPOLLPRI: then
// it waits for rv_poller_arm_events).
typedef int64_t (*rv_poller_on_ready)(rv_poller_slot *slot, uint32_t events);
typedef void (*rv_poller_on_dispose)(rv_poller_slot *slot);

// Template given to rv_poller_add (copied); handlers get the poller's copy.
struct rv_poller_slot {
  int32_t fd;                     // ignored in a timer template; -1 once disposed
  void *user_data;
  rv_poller_on_ready on_ready;    // may be null (counts as 0)
  rv_poller_on_dispose on_dispose;  // may be null
  uint32_t events;                // interest; with RV_POLLTIMEOUT a timer
  uint32_t events_mod;            // added to every registration and re-arm (e.g. EPOLLET); with
                                  // EPOLLEXCLUSIVE the slot is shared (a listener): in every
                                  // thread's set, level-triggered, one thread woken per readiness,
                                  // runs that may overlap; no EPOLLET, EPOLLONESHOT or time-out
  int64_t timeout;                // idle seconds (<= 0 none); for a timer the delay in ms
  rv_poller *poller;
};

// Makes a poller with num_threads pool threads (< 1: one per processor this process may run on)
// each fetching at most max_poll_events per wait (< 1: 1). 70017 beyond 1024 either, or more
// than 1023 threads; 70013 alloc; 70001 descriptors; 70008 when no thread could be started.
[[nodiscard]] zvrc rv_poller_create(int num_threads, int max_poll_events, rv_poller **out);

// Registers a copy of the template. 70017 bad template; 70014 descriptor already managed (the
// caller keeps it); 70001 timer creation; 70002 epoll refused it (the descriptor is then closed,
// on_dispose not called). Once registered the descriptor belongs to the slot.
[[nodiscard]] zvrc rv_poller_add(const rv_poller_slot *tmpl);

// Registers like rv_poller_add, then runs the handler with events as if they had been read, on
// this thread: inside a handler run once that run has ended, elsewhere at once. For a descriptor
// that is likely ready already (an accepted connection whose request is on its way): no other
// thread is woken for it. 70017 also for a timer template.
[[nodiscard]] zvrc rv_poller_add_ready(const rv_poller_slot *tmpl, uint32_t events);

// Sets the interest of a registered descriptor; inside its handler run the bits join the re-arm.
// 0 for an unknown descriptor; 70002 when epoll refuses.
[[nodiscard]] zvrc rv_poller_arm_events(rv_poller *poller, int fd, uint32_t events);

// Removes and disposes the slot of fd (once its handler run, if any, has ended). An unknown
// descriptor is left alone.
void rv_poller_remove(rv_poller *poller, int fd);

// Changes a slot's idle time-out (seconds, <= 0 none); timer slots are not touched.
void rv_poller_set_timeout(rv_poller *poller, int fd, int64_t timeout_s);

// Calls fn(poller, user_data, arg) holding a reference on the slot (without the lock);
// false when fd has no live slot.
bool rv_poller_fd_visit(rv_poller *poller, int fd, void (*fn)(rv_poller *, void *user_data, void *arg), void *arg);

bool rv_poller_fd_is_managed(rv_poller *poller, int fd);

// Runs the loop until a shutdown request, an epoll failure, or the removal of the last user slot
// (the pool's threads handle the events; the calling thread waits); then removes every slot.
// May be called again afterwards.
void rv_poller_poll(rv_poller *poller);

// Starts a thread running rv_poller_poll. 70001 with the error of thread creation.
[[nodiscard]] zvrc rv_poller_poll_in_thread(rv_poller *poller, pthread_t *out);

// Asks the loop to end (a compare-and-swap and one write: safe from any thread and from a
// signal handler). A null poller is ignored.
void rv_poller_shutdown_request(rv_poller *poller);

// Frees the poller after the loop has returned: waits for queued handler runs and disposes every
// slot. Clears *ref; null ref or *ref is ignored. Never from a handler.
void rv_poller_destroy(rv_poller **ref);

bool rv_poller_alive(rv_poller *poller);

// Schedules fn(arg) on a task pool of as many threads, started on first use. The pool's codes
// (70014 after shutdown).
[[nodiscard]] zvrc rv_poller_task(rv_poller *poller, void (*fn)(void *), void *arg);

// Wakes the loop without a stop request.
void rv_poller_wake(rv_poller *poller);
