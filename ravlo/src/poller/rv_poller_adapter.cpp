// Plain adapter: the operations go straight to the socket; the slot's handlers forward to the
// owner. No lock of its own: socket calls and rv_poller_arm_events are safe from any thread.
#include "rv_poller_adapter.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "rv_poller_int.h"

namespace {

ssize_t direct_read(rv_poller_adapter *pa, void *buf, size_t len) {
  ssize_t n = read(pa->fd, buf, len);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) rv_poller_read_again(pa->fd);
  return n;
}

ssize_t direct_write(rv_poller_adapter *pa, const void *buf, size_t len) {
  return write(pa->fd, buf, len);
}

zvrc direct_arm(rv_poller_adapter *pa, uint32_t events) {
  return rv_poller_arm_events(pa->poller, pa->fd, events);
}

bool direct_has_pending_write(rv_poller_adapter *) {
  return false;
}

int64_t direct_on_ready(rv_poller_slot *slot, uint32_t events) {
  rv_poller_adapter *pa = (rv_poller_adapter *)slot->user_data;
  return pa->on_event ? pa->on_event(pa, pa->user_data, events) : 0;
}

void direct_on_dispose(rv_poller_slot *slot) {
  rv_poller_adapter *pa = (rv_poller_adapter *)slot->user_data;
  if (pa->on_dispose) pa->on_dispose(pa, pa->user_data);
  delete pa;
}

}  // namespace

zvrc rv_direct_poller_adapter_create(rv_poller *poller, int fd, rv_poller_adapter_on_event on_event,
                                     rv_poller_adapter_on_dispose on_dispose, void *user_data, uint32_t events,
                                     uint32_t events_mod, int64_t timeout, uint32_t ready) {
  rv_poller_adapter *pa = new (std::nothrow) rv_poller_adapter();
  if (!pa) {
    if (fd >= 0) close(fd);
    return zvrc_alloc_error();
  }
  pa->poller = poller;
  pa->read = direct_read;
  pa->write = direct_write;
  pa->arm = direct_arm;
  pa->has_pending_write = direct_has_pending_write;
  pa->fd = fd;
  pa->on_event = on_event;
  pa->on_dispose = on_dispose;
  pa->user_data = user_data;
  rv_poller_slot t{fd, pa, direct_on_ready, direct_on_dispose, events, events_mod, timeout, poller};
  zvrc rc = ready ? rv_poller_add_ready(&t, ready) : rv_poller_add(&t);
  if (rc) {
    // Past registration the poller has closed fd already; before it, the socket is still open.
    const bool poller_closed = (uint32_t)rc == ZV_ERROR_IO_ERRNO;
    if (!poller_closed && rc != ZV_ERROR_INVALID_STATE && fd >= 0) close(fd);
    delete pa;
  }
  return rc;
}
