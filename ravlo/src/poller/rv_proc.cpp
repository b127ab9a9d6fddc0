// Child processes. Life of a record: registered (one reference for the living process plus one
// per output pipe, all taken before the registry lock is released, so a child that exits at once
// cannot be released before its pipes are read) -> running -> exited (wstatus set by the waiter)
// -> released when the output slots are gone too (on_exit, registry entry removed, waiters woken).
// Locks: the registry mutex guards the map and every record's refs, wstatus and pipe fields; a
// record's own mutex guards its stdin queue. Neither is held while a callback runs.
// Between fork and execve the child makes only async-signal-safe calls.
#include "rv_proc.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rv_schedule.h"
#include "zvpool.h"
#include "zvstw.h"
#include "zvxstr.h"

namespace {

// One child process. The record lives in its own pool, so the pool's destruction also frees the
// record, path, argv and envp.
struct proc_rec {
  rv_proc_ctx pub;  // first: callbacks get &pub
  // Changed only under g_mtx. At 0 the record leaves the registry in the same hold of the lock, so
  // whoever reaches 0 is the one to release it.
  int32_t refs;
  char *path;
  char **argv;
  char **envp;
  // Null until the first rv_proc_stdin_write; holds the bytes the pipe has not accepted yet.
  zvxstr *stdin_buf;
  bool stdin_close;  // close stdin once the queue is drained
  rv_proc_spec spec;
  // The parent's ends of the pipes, -1 when not requested or already given up. The poller slot
  // owns the descriptor; these fields only name it.
  int stdout_fd;
  int stderr_fd;
  int stdin_fd;
  pthread_mutex_t mtx;  // guards stdin_buf and stdin_close
  zvpool *pool;
};

std::mutex g_mtx;
// Notified when an exit status is stored, when a release has run its exit callback, and when
// rv_proc_dispose takes the registry away.
std::condition_variable g_cv;
// Records out of the registry whose exit callback has not returned yet (under g_mtx).
int g_releasing = 0;
// Null before the first spawn and again after rv_proc_dispose, so every user checks it under
// g_mtx. A later spawn makes a new one.
std::unordered_map<pid_t, proc_rec *> *g_registry;
zvstw *g_waiter;

constexpr auto k_term_grace = std::chrono::seconds(5);
constexpr auto k_kill_grace = std::chrono::seconds(2);

// The pool goes last because r itself was allocated from it; r must not be touched afterwards.
void rec_destroy(proc_rec *r) {
  if (r->stdin_buf) {
    zvxstr_destroy(r->stdin_buf);
  }
  pthread_mutex_destroy(&r->mtx);
  zvpool_destroy(r->pool);
}

// The record of a live pid with a temporary reference, or null.
proc_rec *find_ref(pid_t pid) {
  // A non-null result must be given back with rv_proc_unref(pid). Until then the record can't
  // reach 0 references, so its exit callback waits too.
  std::lock_guard lk(g_mtx);
  if (!g_registry) {
    return nullptr;
  }
  auto it = g_registry->find(pid);
  if (it == g_registry->end() || it->second->refs == 0) {
    return nullptr;
  }
  it->second->refs++;
  return it->second;
}

// Caller holds g_mtx. A child that has exited but still has open output pipes stays registered, so
// the wstatus test is what tells it from a running one.
bool live_child_lk(pid_t pid) {
  if (pid <= 0 || !g_registry) {
    return false;
  }
  auto it = g_registry->find(pid);
  return it != g_registry->end() && it->second->refs > 0 && it->second->pub.wstatus == -1;
}

// Runs once per record, after unref_with_status has erased it from the registry and counted it in
// g_releasing. The lock must not be held, since the poller and the exit callback are called here.
void release(proc_rec *r) {
  int fds[3];
  {
    // Normally only stdin is still set here, because each output slot holds a reference until its
    // disposal. The fields are cleared under the lock and the slots removed outside it, as
    // disposal callbacks take g_mtx themselves.
    std::lock_guard lk(g_mtx);
    fds[0] = r->stdout_fd;
    fds[1] = r->stderr_fd;
    fds[2] = r->stdin_fd;
    r->stdout_fd = r->stderr_fd = r->stdin_fd = -1;
  }
  for (int fd : fds) {
    if (fd >= 0) {
      rv_poller_remove(r->spec.poller, fd);
    }
  }
  if (r->spec.on_exit) {
    r->spec.on_exit(&r->pub);
  }
  {
    // Counted down only after on_exit has returned, which is what rv_proc_wait_all relies on. The
    // record is freed afterwards, as no waiter looks at it once it is out of the registry.
    std::lock_guard lk(g_mtx);
    g_releasing--;
    g_cv.notify_all();
  }
  rec_destroy(r);
}

// Drops one reference; a status other than -1 is also recorded as the exit status. Pids without a
// record are ignored, which matters because wait() may also report children started elsewhere in
// the process.
void unref_with_status(pid_t pid, int status) {
  proc_rec *r = nullptr;
  {
    std::lock_guard lk(g_mtx);
    if (!g_registry) {
      return;
    }
    auto it = g_registry->find(pid);
    if (it == g_registry->end() || it->second->refs == 0) {
      return;
    }
    proc_rec *rec = it->second;
    rec->refs--;
    if (status != -1) {
      // Stored even while references remain: rv_proc_wait returns at this point, whereas on_exit
      // waits for the last output pipe to be disposed.
      rec->pub.wstatus = status;
      g_cv.notify_all();
    }
    if (rec->refs == 0) {
      // Out of the registry at once, so a dispose running meanwhile cannot free it a second time.
      g_registry->erase(it);
      g_releasing++;
      r = rec;
    }
  }
  if (r) {
    release(r);
  }
}

// Serves all children with one blocking loop, since wait() returns whichever exits next. It ends
// when no child is left or the registry is gone; each rv_proc_spawn asks for it to be scheduled
// again.
void waiter_task(void *) {
  for (;;) {
    {
      std::lock_guard lk(g_mtx);
      if (!g_registry) {
        return;
      }
    }
    int status = 0;
    pid_t pid = wait(&status);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // no child left
    }
    unref_with_status(pid, status);
  }
}

// Slots carry the pid instead of a record pointer, so a handler that runs late looks the pid up
// and finds nothing rather than following a stale pointer.
pid_t slot_pid(rv_poller_slot *s) { return (pid_t)(intptr_t)s->user_data; }

// Reads until the pipe is empty, then hands everything over in one callback. With 1500 bytes
// waiting, the reads give 1024 and 476, EAGAIN ends the loop, and the callback gets 1500 bytes.
int64_t read_output(rv_poller_slot *s, uint32_t) {
  pid_t pid = slot_pid(s);
  proc_rec *r = find_ref(pid);
  if (!r) {
    return -1;
  }
  bool is_stderr;
  {
    std::lock_guard lk(g_mtx);
    is_stderr = s->fd == r->stderr_fd;  // a slot's field stays set while its handler runs
  }
  zvxstr *buf = zvxstr_create_cap(1024);
  zvrc rc = buf ? 0 : zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  int64_t result = 0;
  char chunk[1024];
  // The slot is registered with EPOLLET, so stopping before EAGAIN or end of file could leave
  // bytes behind with no new event to announce them.
  while (rc == 0) {
    ssize_t n = read(s->fd, chunk, sizeof(chunk));
    if (n > 0) {
      rc = zvxstr_cat(buf, chunk, (size_t)n);
    } else if (n == 0) {
      // End of file: the negative result closes the slot, and pipe_on_dispose then drops its
      // reference. Bytes gathered before it are still delivered below.
      result = -1;
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      break;
    } else {
      rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    }
  }
  if (buf && zvxstr_length(buf) > 0) {
    auto cb = is_stderr ? r->spec.on_stderr : r->spec.on_stdout;
    if (cb) {
      cb(&r->pub, zvxstr_data(buf), zvxstr_length(buf));
    }
  }
  if (buf) {
    zvxstr_destroy(buf);
  }
  if (rc) {
    zvrc_report(rc);
    result = -1;
  }
  rv_proc_unref(pid);
  return result;
}

// Clears whichever pipe field names this slot's descriptor; true when one did.
bool clear_fd_lk(proc_rec *r, int fd) {
  for (int *f : {&r->stdout_fd, &r->stderr_fd, &r->stdin_fd}) {
    if (*f == fd) {
      *f = -1;
      return true;
    }
  }
  return false;
}

// Runs before the poller closes the descriptor, so the field is cleared before that number can be
// reused by another file. The unref comes after the lock is released because it locks g_mtx again.
void pipe_on_dispose(rv_poller_slot *s) {
  pid_t pid = slot_pid(s);
  {
    // Looked up and cleared in one hold of the lock: once rv_proc_dispose has taken the
    // registry, a slot disposed late must not touch a record it is about to free.
    std::lock_guard lk(g_mtx);
    if (!g_registry) {
      return;
    }
    auto it = g_registry->find(pid);
    if (it == g_registry->end() || it->second->refs == 0) {
      return;
    }
    clear_fd_lk(it->second, s->fd);
  }
  rv_proc_unref(pid);  // the slot's own
}

// Unlike an output slot, the stdin slot holds no reference, so an open stdin never delays the
// release; there is only the field to clear.
void stdin_on_dispose(rv_poller_slot *s) {
  std::lock_guard lk(g_mtx);
  if (!g_registry) {
    return;
  }
  auto it = g_registry->find(slot_pid(s));
  if (it != g_registry->end()) {
    (void)clear_fd_lk(it->second, s->fd);
  }
}

// Writes the queue until it is empty or the pipe is full. An empty queue returns 0, which re-arms
// with the slot's own interest of no events, so the slot stays quiet until rv_proc_stdin_write
// arms it.
int64_t stdin_on_ready(rv_poller_slot *s, uint32_t) {
  pid_t pid = slot_pid(s);
  proc_rec *r = find_ref(pid);
  if (!r) {
    return -1;
  }
  int64_t result = 0;
  pthread_mutex_lock(&r->mtx);
  for (;;) {
    if (!r->stdin_buf) {
      result = 0;
      break;
    }
    size_t len = zvxstr_length(r->stdin_buf);
    if (len == 0) {
      // A requested close takes effect only once the queue is drained: the negative result makes
      // the poller close the pipe, and the child reads end of file after the last byte.
      result = r->stdin_close ? -1 : 0;
      break;
    }
    ssize_t n = write(s->fd, zvxstr_data(r->stdin_buf), len);
    if (n > 0) {
      zvxstr_shift(r->stdin_buf, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      pthread_mutex_unlock(&r->mtx);
      pthread_mutex_lock(&r->mtx);
      continue;
    }
    // A full pipe asks for EPOLLOUT and keeps the remaining bytes queued. Other failures, such as
    // a child that closed its stdin, close the slot.
    result = (n < 0 && errno == EAGAIN) ? (int64_t)EPOLLOUT : -1;
    break;
  }
  pthread_mutex_unlock(&r->mtx);
  rv_proc_unref(pid);
  return result;
}

// Adds the flag to the existing ones. The two ends of a pipe have separate status flags, so the
// child's end stays blocking, as ordinary programs expect.
zvrc make_non_blocking(int fd) {
  int fl;
  do {
    fl = fcntl(fd, F_GETFL);
  } while (fl < 0 && errno == EINTR);
  if (fl < 0) {
    return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  }
  int rc;
  do {
    rc = fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? zvrc_with_errno(ZV_ERROR_ERRNO, errno) : 0;
}

void close_fd(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Async-signal-safe from here to execve: no allocation, no locks, no stdio.
[[noreturn]] void child_exec(proc_rec *r, int pipes[3][2], long max_fd) {
  // Indexed like pipes: 0 is stdout, 1 stderr, 2 stdin. The child writes to the first two (end 1)
  // and reads from the last (end 0), so for i = 2 the read end becomes descriptor 0.
  static const int targets[3] = {1, 2, 0};
  static const int child_end[3] = {1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    if (pipes[i][0] < 0) {
      continue;
    }
    int from = pipes[i][child_end[i]];
    while (dup2(from, targets[i]) < 0 && errno == EINTR) {
    }
    for (int e = 0; e < 2; ++e) {
      if (pipes[i][e] != targets[i]) {
        close(pipes[i][e]);
      }
    }
  }
  // Ignored signals and the signal mask survive execve, so without this reset the new program
  // would inherit the parent's choices. The calls that fail, as for SIGKILL, are ignored.
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    (void)sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing above stderr survives execve unless on_fork dup2s it there.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a kernel that refuses the close_range call: the flag is set one descriptor at a
    // time.
    for (long fd = 3; fd < max_fd; ++fd) {
      (void)fcntl((int)fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // The hook runs in the child with pid 0, while pub.pid is still -1. The process was forked with
  // g_mtx held, so a hook calling functions here that lock it would hang; it too is limited to
  // async-signal-safe calls.
  if (r->spec.on_fork) {
    r->spec.on_fork(&r->pub, 0);
  }
  execve(r->path, r->argv, r->envp);
  const char *msg = "execve: ";
  (void)!write(2, msg, strlen(msg));
  (void)!write(2, r->path, strlen(r->path));
  const char *err = strerror(errno);  // glibc returns static texts for known errors
  (void)!write(2, ": ", 2);
  (void)!write(2, err, strlen(err));
  (void)!write(2, "\n", 1);
  // Not exit(), which would run the parent's atexit handlers and flush its copied stdio buffers.
  // The parent sees a failed execve as an ordinary exit with code 1.
  _exit(1);
}

// Builds a null-terminated vector in the pool; calloc supplies the terminator. Path "/bin/ls" with
// {"-l"} gives n = 1 and total = 3: "/bin/ls", "-l", null. A null rest gives an empty list, so a
// spec without env starts the child with an empty environment. The first string is not copied and
// must already belong to the pool.
char **copy_vec(zvpool *pool, const char *first, const char **rest) {
  size_t n = 0;
  while (rest && rest[n]) {
    ++n;
  }
  size_t total = n + (first ? 1 : 0) + 1;
  char **v = (char **)zvpool_calloc(total * sizeof(char *), pool);
  if (!v) {
    return nullptr;
  }
  size_t k = 0;
  if (first) {
    v[k++] = (char *)first;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!(v[k++] = zvpool_strdup_simple(pool, rest[i]))) {
      return nullptr;
    }
  }
  return v;
}

}  // namespace

// Prepares everything that can fail or allocate before the fork, registers the child, starts the
// waiter, and only then hands the parent's pipe ends to the poller. A stream the poller refuses is
// reported but does not fail the spawn.
zvrc rv_proc_spawn(const rv_proc_spec *spec, pid_t *out) {
  if (!out) {
    return ZV_ERROR_INVALID_ARGS;
  }
  *out = -1;
  if (!spec || !spec->path || !spec->poller) {
    return ZV_ERROR_INVALID_ARGS;
  }
  zvpool *pool = zvpool_create(208);
  proc_rec *r = pool ? (proc_rec *)zvpool_calloc(sizeof(proc_rec), pool) : nullptr;
  if (!r) {
    zvrc rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    if (pool) {
      zvpool_destroy(pool);
    }
    return rc;
  }
  r->pool = pool;
  r->pub.pid = -1;
  r->pub.wstatus = -1;
  r->pub.user_data = spec->user_data;
  // A shallow copy: only the callbacks and the poller are used from it later, while path, args and
  // env are duplicated into the pool below.
  r->spec = *spec;
  r->stdout_fd = r->stderr_fd = r->stdin_fd = -1;
  pthread_mutex_init(&r->mtx, nullptr);
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  bool want[3] = {spec->on_stdout != nullptr, spec->on_stderr != nullptr, spec->write_stdin};
  zvrc rc = 0;
  // Usable only while pipes still owns the descriptors and the record is not in the registry,
  // since it closes the former and frees the latter.
  auto fail = [&](zvrc code) {
    for (auto &p : pipes) {
      close_fd(&p[0]);
      close_fd(&p[1]);
    }
    rec_destroy(r);
    return code;
  };
  r->path = zvpool_strdup_simple(pool, spec->path);
  r->argv = r->path ? copy_vec(pool, r->path, spec->args) : nullptr;
  r->envp = r->argv ? copy_vec(pool, nullptr, spec->env) : nullptr;
  if (!r->envp) {
    return fail(zvrc_alloc_error());
  }
  for (int i = 0; i < 3; ++i) {
    if (!want[i]) {
      continue;
    }
    if (pipe2(pipes[i], O_CLOEXEC) != 0) {
      return fail(zvrc_with_errno(ZV_ERROR_ERRNO, errno));
    }
    int parent_end = pipes[i][i == 2 ? 1 : 0];
    if ((rc = make_non_blocking(parent_end)) != 0) {
      return fail(rc);
    }
  }
  // Bounds the child's fallback loop: an unknown limit (-1) or one such as 1048576 becomes 65536.
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) {
    max_fd = 65536;
  }
  // Only output slots hold references. With both outputs refs starts at 2 + 2 = 4; with none it
  // starts at 2.
  int outputs = (want[0] ? 1 : 0) + (want[1] ? 1 : 0);
  std::unique_lock lk(g_mtx);
  // The registry lock is held from before the fork to the insert, so the waiter cannot reap and
  // drop a child that is not registered yet.
  if (!g_registry) {
    g_registry = new (std::nothrow) std::unordered_map<pid_t, proc_rec *>();
    if (!g_registry) {
      lk.unlock();
      return fail(zvrc_alloc_error());
    }
  }
  if (!g_waiter && (rc = zvstw_start("proc_stw", 0, false, &g_waiter)) != 0) {
    lk.unlock();
    return fail(rc);
  }
  pid_t pid = fork();
  if (pid < 0) {
    rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    lk.unlock();
    return fail(rc);
  }
  if (pid == 0) {
    child_exec(r, pipes, max_fd);
  }
  *out = pid;
  r->pub.pid = pid;
  // The child's exit, each output pipe, and this call until its on_fork hook has run: the child
  // may exit and be reaped before we get there.
  r->refs = 2 + outputs;
  try {
    (*g_registry)[pid] = r;
  } catch (...) {
    rc = zvrc_alloc_error();
  }
  lk.unlock();
  bool scheduled = false;
  if (rc == 0) {
    rc = zvstw_schedule_if_idle(g_waiter, waiter_task, nullptr, &scheduled);
  }
  // No slot exists yet, so fail can still close the pipes. The registry entry has to go before
  // fail frees the record, and on_exit is not called on this path.
  if (rc != 0) {
    ZVL_ERROR(rc, "proc | Killing %d due to the error", pid);
    kill(pid, SIGKILL);
    {
      std::lock_guard g(g_mtx);
      auto it = g_registry ? g_registry->find(pid) : decltype(g_registry->end()){};
      if (g_registry && it != g_registry->end() && it->second == r) {
        g_registry->erase(it);
      }
    }
    *out = -1;
    return fail(rc);
  }
  for (int i = 0; i < 3; ++i) {
    if (!want[i]) {
      continue;
    }
    int child = i == 2 ? 0 : 1;
    int parent = 1 - child;
    // The parent must drop its copy of the child's end: while it held a write end of an output
    // pipe, reading would never reach end of file after the child exits.
    close_fd(&pipes[i][child]);
    int fd = pipes[i][parent];
    pipes[i][parent] = -1;
    {
      // Set before the slot is added, because its handler may run on a poller thread at once and
      // compares this field to tell stderr from stdout.
      std::lock_guard g(g_mtx);
      (i == 0 ? r->stdout_fd : i == 1 ? r->stderr_fd : r->stdin_fd) = fd;
    }
    rv_poller_slot t{};
    t.fd = fd;
    t.user_data = (void *)(intptr_t)pid;
    t.on_ready = i == 2 ? stdin_on_ready : read_output;
    t.on_dispose = i == 2 ? stdin_on_dispose : pipe_on_dispose;
    // An empty stdin pipe is always writable, so it starts with no interest and is armed only when
    // there is something to write or close.
    t.events = i == 2 ? 0u : (uint32_t)EPOLLIN;
    t.events_mod = EPOLLET;
    t.timeout = 0;
    t.poller = spec->poller;
    zvrc arc = rv_poller_add(&t);
    if (arc != 0) {
      zvrc_report(arc);
      if (ZV_ERROR_INVALID_STATE == (uint32_t)arc || (uint32_t)arc == ZV_ERROR_INVALID_ARGS) {
        close(fd);  // the poller did not take it
      }
      {
        std::lock_guard g(g_mtx);
        (void)clear_fd_lk(r, fd);
      }
      // on_dispose is not called for a slot that was never registered, so its reference is dropped
      // here; otherwise the record would never be released.
      if (i != 2) {
        rv_proc_unref(pid);  // the reference this slot would have held
      }
    }
  }
  if (spec->on_fork) {
    spec->on_fork(&r->pub, pid);
  }
  // May be the last reference if the child has already exited and its pipes are gone; on_exit then
  // runs on this thread before the spawn returns.
  rv_proc_unref(pid);
  return 0;
}

// Does nothing for an unknown pid, without telling the caller. A reference taken here holds back
// on_exit until the matching rv_proc_unref.
void rv_proc_ref(pid_t pid) { (void)find_ref(pid); }

void rv_proc_unref(pid_t pid) { unref_with_status(pid, -1); }

zvrc rv_proc_stdin_write(pid_t pid, const void *data, size_t length, bool close) {
  proc_rec *r = find_ref(pid);
  if (!r) {
    return ZV_ERROR_NOT_EXISTS;
  }
  zvrc rc = 0;
  pthread_mutex_lock(&r->mtx);
  // Created even for a bare close with length 0, because stdin_on_ready returns early on a null
  // buffer and would not look at stdin_close.
  if (!r->stdin_buf && !(r->stdin_buf = zvxstr_create_cap(length ? length : 16))) {
    rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  }
  if (rc == 0 && length > 0) {
    rc = zvxstr_cat(r->stdin_buf, data, length);
  }
  if (rc == 0 && close) {
    r->stdin_close = true;
  }
  pthread_mutex_unlock(&r->mtx);
  int fd;
  {
    std::lock_guard lk(g_mtx);
    fd = r->stdin_fd;
  }
  // Armed only after the queue is updated: a handler woken earlier could find it empty, go quiet,
  // and leave the new bytes unsent.
  if (rc == 0 && fd >= 0) {
    rc = rv_poller_arm_events(r->spec.poller, fd, EPOLLOUT);
  }
  rv_proc_unref(pid);
  return rc;
}

zvrc rv_proc_stdin_close(pid_t pid) { return rv_proc_stdin_write(pid, "", 0, true); }

// Returns once the exit status is known, which can be before the last output is read or on_exit
// has run. An unregistered pid gives ZV_ERROR_NOT_EXISTS.
zvrc rv_proc_wait(pid_t pid) {
  std::unique_lock lk(g_mtx);
  if (!g_registry) {
    return ZV_ERROR_NOT_EXISTS;
  }
  auto it = g_registry->find(pid);
  if (it == g_registry->end()) {
    return ZV_ERROR_NOT_EXISTS;
  }
  proc_rec *r = it->second;
  g_cv.wait(lk, [&] {
    if (!g_registry) {
      return true;
    }
    auto i = g_registry->find(pid);
    // The order of tests matters: r may have been freed and the pid reused, so r is read only
    // after the registry still maps the pid to it.
    return i == g_registry->end() || i->second != r || r->pub.wstatus != -1;
  });
  return 0;
}

void rv_proc_wait_all() {
  std::unique_lock lk(g_mtx);
  // Also until the last exit callbacks have returned: callers tear down what those use.
  g_cv.wait(lk, [] { return (!g_registry || g_registry->empty()) && !g_releasing; });
}

int rv_proc_kill(pid_t pid, int signal) {
  // kill() treats 0 and negative pids as process groups, so they are turned away before they can
  // reach other processes. Errors follow the kill() convention of -1 with errno.
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard lk(g_mtx);
  if (!live_child_lk(pid)) {
    errno = ESRCH;
    return -1;
  }
  return kill(pid, signal);
}

void rv_proc_kill_all(int signal) {
  std::lock_guard lk(g_mtx);
  if (!g_registry) {
    return;
  }
  for (auto &[pid, r] : *g_registry) {
    if (r->refs > 0 && r->pub.wstatus == -1) {
      (void)kill(pid, signal);
    }
  }
}

namespace {

// Allocated with malloc and passed from one scheduled step to the next; freed by the last step, by
// on_cancel, or by whoever failed to schedule it.
struct kill_state {
  pid_t pid;
  int signal;
  int attempts;
  int final_signal;
  rv_poller *poller;
};

void kill_state_free(void *arg) { free(arg); }

void kill_step(void *arg);

// On failure st still belongs to the caller, which frees it.
zvrc kill_schedule(kill_state *st, uint32_t ms) {
  rv_schedule_task t{};
  t.run = kill_step;
  t.on_cancel = kill_state_free;
  t.user_data = st;
  t.poller = st->poller;
  t.timeout_ms = ms;
  return rv_schedule(&t);
}

// One step per second until the child is gone. With attempts = 3, rv_proc_kill_ensure signals at
// once, the steps after 1 s and 2 s repeat the signal (before = 3, then 2), and the one after 3 s
// (before = 1) sends final_signal.
void kill_step(void *arg) {
  auto *st = (kill_state *)arg;
  std::unique_lock lk(g_mtx);
  if (!live_child_lk(st->pid)) {
    lk.unlock();
    free(st);
    return;
  }
  int before = st->attempts--;
  if (before <= 1) {
    lk.unlock();
    ZVL_WARN(0, "Last killing attempt, pid: %d, signal: %d", st->pid, st->final_signal);
    // The lock was released for logging, so the child may have been recorded as exited meanwhile
    // and is checked again before the signal.
    lk.lock();
    if (live_child_lk(st->pid)) {
      (void)kill(st->pid, st->final_signal);
    }
    lk.unlock();
    free(st);
    return;
  }
  (void)kill(st->pid, st->signal);
  lk.unlock();
  zvrc rc = kill_schedule(st, 1000);
  if (rc) {
    zvrc_report(rc);
    free(st);
  }
}

}  // namespace

zvrc rv_proc_kill_ensure(rv_poller *poller, pid_t pid, int signal, int attempts, int final_signal) {
  if (pid <= 0 || !poller) {
    return ZV_ERROR_INVALID_ARGS;
  }
  if (attempts == 0) {
    attempts = 1;
  }
  // Signal 0 would only test for existence and never end the process, so the last step falls back
  // to SIGKILL.
  if (final_signal <= 0) {
    final_signal = SIGKILL;
  }
  auto *st = (kill_state *)malloc(sizeof(kill_state));
  if (!st) {
    return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  }
  *st = kill_state{pid, signal, attempts, final_signal, poller};
  uint32_t delay = 1000;
  // A negative count means a single waiting period instead of repeats: -5 signals now, waits 5000
  // ms, then sends final_signal.
  if (attempts < 0) {
    delay = (uint32_t)(-(int64_t)attempts * 1000);
    st->attempts = 1;  // the next step is the last
  }
  {
    std::lock_guard lk(g_mtx);
    // A child that is already gone counts as success, and nothing is scheduled.
    if (!live_child_lk(pid)) {
      free(st);
      return 0;
    }
    (void)kill(pid, signal);
  }
  zvrc rc = kill_schedule(st, delay);
  if (rc) {
    zvrc_report(rc);
    free(st);
  }
  return rc;
}

// Joins the words with single spaces and no quoting, so {"a b"} and {"a", "b"} give the same text:
// suited to display, not to being parsed again. Returns null on failure; the caller takes over the
// text.
char *rv_proc_command_line(const rv_proc_spec *spec) {
  if (!spec || !spec->path) {
    return nullptr;
  }
  zvxstr *x = zvxstr_create();
  if (!x || zvxstr_cat_str(x, spec->path)) {
    if (x) {
      zvxstr_destroy(x);
    }
    return nullptr;
  }
  for (const char **a = spec->args; a && *a; ++a) {
    if (zvxstr_cat(x, " ", 1) || zvxstr_cat_str(x, *a)) {
      zvxstr_destroy(x);
      return nullptr;
    }
  }
  char *text = zvxstr_data(x);
  zvxstr_destroy_keep(x);
  return text;
}

// Ends all children and tears the module down: SIGTERM, up to 5 s of waiting, SIGKILL, up to 2 s
// more, then the registry is taken and the waiter shut down before the remaining records are
// freed.
void rv_proc_dispose() {
  rv_proc_kill_all(SIGTERM);
  // Evaluated with g_mtx held. It asks only for exit statuses, so a record kept by an output pipe
  // that is still open does not prolong the wait.
  auto all_exited = [] {
    if (!g_registry) {
      return true;
    }
    for (auto &[pid, r] : *g_registry) {
      if (r->pub.wstatus == -1) {
        return false;
      }
    }
    return true;
  };
  {
    std::unique_lock lk(g_mtx);
    if (!g_cv.wait_for(lk, k_term_grace, all_exited)) {
      lk.unlock();
      rv_proc_kill_all(SIGKILL);
      lk.lock();
      (void)g_cv.wait_for(lk, k_kill_grace, all_exited);
    }
  }
  std::unordered_map<pid_t, proc_rec *> *taken;
  zvstw *waiter;
  {
    std::lock_guard lk(g_mtx);
    taken = g_registry;
    // From here lookups find nothing, the waiter task stops at its next turn, and threads blocked
    // in rv_proc_wait are woken.
    g_registry = nullptr;
    waiter = g_waiter;
    g_waiter = nullptr;
    g_cv.notify_all();
  }
  zvrc rc = zvstw_shutdown(&waiter, false);
  if (rc) {
    zvrc_report(rc);
  }
  if (!taken) {
    return;
  }
  // What remains are records not yet released, for example those with an open output pipe. Their
  // slots are removed and the records freed directly, without on_exit.
  for (auto &[pid, r] : *taken) {
    for (int fd : {r->stdout_fd, r->stderr_fd, r->stdin_fd}) {
      if (fd >= 0) {
        rv_poller_remove(r->spec.poller, fd);
      }
    }
    rec_destroy(r);
  }
  delete taken;
}
