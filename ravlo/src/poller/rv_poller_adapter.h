// Transport of one connection: a poller slot plus read, write and arm, so that the HTTP and
// WebSocket servers work the same over a plain socket or a TLS session. The adapter belongs to
// its slot (freed at disposal, after the owner's on_dispose); the owner never frees it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "rv_poller.h"

struct rv_poller_adapter;

typedef int64_t (*rv_poller_adapter_on_event)(rv_poller_adapter *pa, void *user_data, uint32_t events);
typedef void (*rv_poller_adapter_on_dispose)(rv_poller_adapter *pa, void *user_data);

struct rv_poller_adapter {
  rv_poller *poller;
  // A count, 0 at end of stream, -1 with errno (EAGAIN: nothing now).
  ssize_t (*read)(rv_poller_adapter *pa, void *buf, size_t len);
  // A count, or -1 with errno (EAGAIN: no room now).
  ssize_t (*write)(rv_poller_adapter *pa, const void *buf, size_t len);
  // Asks for the next readiness (EPOLLIN, EPOLLOUT).
  zvrc (*arm)(rv_poller_adapter *pa, uint32_t events);
  // True while the transport holds bytes not yet on the socket.
  bool (*has_pending_write)(rv_poller_adapter *pa);
  int32_t fd;
  rv_poller_adapter_on_event on_event;      // its result is the next interest (negative closes)
  rv_poller_adapter_on_dispose on_dispose;  // called once when the slot is disposed
  void *user_data;
};

// Makes a plain adapter over fd and registers its slot (events, events_mod and timeout go to the
// slot unchanged). The socket is taken in every case: on failure it is closed, unless the
// poller already manages it (70014). With ready events the first run is this thread's, as with
// rv_poller_add_ready. Codes: 70013, and those of rv_poller_add.
[[nodiscard]] zvrc rv_direct_poller_adapter_create(rv_poller *poller, int fd, rv_poller_adapter_on_event on_event,
                                                   rv_poller_adapter_on_dispose on_dispose, void *user_data,
                                                   uint32_t events, uint32_t events_mod, int64_t timeout,
                                                   uint32_t ready = 0);
