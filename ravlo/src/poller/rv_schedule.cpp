// Timed tasks: the copy of the task is the timer slot's user data; firing clears on_cancel so that
// the slot's disposal (which always follows) only frees the copy.
#include "rv_schedule.h"

#include <cerrno>
#include <new>

namespace {

int64_t task_fire(rv_poller_slot *slot, uint32_t) {
  rv_schedule_task *t = (rv_schedule_task *)slot->user_data;
  t->on_cancel = nullptr;
  t->run(t->user_data);
  return -1;
}

void task_dispose(rv_poller_slot *slot) {
  rv_schedule_task *t = (rv_schedule_task *)slot->user_data;
  if (t->on_cancel) t->on_cancel(t->user_data);
  delete t;
}

}  // namespace

zvrc rv_schedule(const rv_schedule_task *task) {
  if (!task || !task->timeout_ms || !task->run || !task->poller) return ZV_ERROR_INVALID_ARGS;
  rv_schedule_task *copy = new (std::nothrow) rv_schedule_task(*task);
  if (!copy) return zvrc_alloc_error();
  rv_poller_slot t{0, copy, task_fire, task_dispose, RV_POLLTIMEOUT, 0, (int64_t)task->timeout_ms, task->poller};
  zvrc rc = rv_poller_add(&t);
  if (rc) {
    // A failed add never disposes with on_dispose, so the copy is still ours.
    delete copy;
  }
  return rc;
}
