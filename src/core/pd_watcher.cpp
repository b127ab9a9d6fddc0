// inotify over the directories of the watched files. Each watch descriptor maps to the names
// it stands for (or to every name, when a directory itself is watched); an event for another
// name of the same directory is ignored. Editors that save by writing a new file and renaming it
// over the old one produce IN_MOVED_TO for the watched name, so the watch never goes stale.
// The pending flag is cleared before the broadcast is sent: a change during the send schedules
// the next one instead of being lost.
#include "core/pd_watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/pd_env.h"
#include "core/pdh_ws.h"
#include "rv_poller.h"
#include "rv_schedule.h"

namespace {

const uint32_t k_dir_mask =
    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

struct watch {
  int wd;
  bool every_name;
  std::vector<std::string> names;
};

struct watcher {
  std::vector<watch> watches;
};

std::atomic<uint8_t> g_pending{0};

void broadcast_run(void *) {
  g_pending.store(0);
  static const char k_msg[] = "{\"cmd\":\"watcher\"}";
  pdh_ws_broadcast(k_msg, (int64_t)sizeof k_msg - 1);
}

void broadcast_cancel(void *) { g_pending.store(0); }

void changed(rv_poller *poller) {
  uint8_t expected = 0;
  if (!g_pending.compare_exchange_strong(expected, 1)) return;  // one is on its way
  rv_schedule_task t{};
  t.run = broadcast_run;
  t.on_cancel = broadcast_cancel;
  t.poller = poller;
  t.timeout_ms = PD_WATCHER_DELAY_MS;
  zvrc rc = rv_schedule(&t);
  if (rc) {
    g_pending.store(0);
    ZVL_ERROR(rc, "Watcher broadcast not scheduled");
  }
}

bool relevant(const watcher *w, const inotify_event *e) {
  for (const watch &x : w->watches) {
    if (x.wd != e->wd) continue;
    if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      ZVL_WARN(0, "A watched directory went away; its files are no longer watched");
      return true;
    }
    if (x.every_name) return true;
    if (!e->len) return false;
    for (const std::string &n : x.names) {
      if (strcmp(n.c_str(), e->name) == 0) return true;
    }
    return false;
  }
  return false;
}

int64_t on_event(rv_poller_slot *slot, uint32_t) {
  auto *w = (watcher *)slot->user_data;
  alignas(inotify_event) char buf[4096];
  bool hit = false;
  for (;;) {
    ssize_t n = read(slot->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char *p = buf; p < buf + n;) {
      auto *e = (inotify_event *)p;
      hit = relevant(w, e) || hit;
      p += sizeof(inotify_event) + e->len;
    }
  }
  if (hit) changed(slot->poller);
  return 0;
}

void on_dispose(rv_poller_slot *slot) { delete (watcher *)slot->user_data; }

// Adds the watch for one configured path; false (logged) when it cannot be watched.
bool watch_add(int fd, watcher *w, const char *path) {
  struct stat st;
  std::string dir, name;
  bool whole = false;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    dir = path;
    whole = true;
  } else if (errno = 0, stat(path, &st) == 0) {
    std::string p = path;
    size_t slash = p.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    name = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  int wd = dir.empty() ? -1 : inotify_add_watch(fd, dir.c_str(), k_dir_mask);
  if (wd < 0) {
    ZVL_ERROR(zvrc_with_errno(ZV_ERROR_ERRNO, errno ? errno : ENOENT), "Failed to add file to the watch list: %s", path);
    return false;
  }
  for (watch &x : w->watches) {
    if (x.wd != wd) continue;
    x.every_name = x.every_name || whole;
    if (!whole) x.names.push_back(name);
    return true;
  }
  w->watches.push_back(watch{wd, whole, whole ? std::vector<std::string>{} : std::vector<std::string>{name}});
  return true;
}

}  // namespace

zvrc pd_watcher_init(char *const *paths) {
  pd_env *env = pd_env_get();
  if (!paths || !paths[0]) return 0;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    zvrc rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
    ZVL_ERROR(rc, "inotify is not available");
    return rc;
  }
  auto *w = new (std::nothrow) watcher();
  if (!w) {
    close(fd);
    return zvrc_alloc_error();
  }
  try {
    for (char *const *p = paths; *p; ++p) {
      if (!**p) continue;
      ZVL_INFO("\tWatching: %s", *p);
      (void)watch_add(fd, w, *p);  // logged; the other paths are still watched
    }
  } catch (...) {
    delete w;
    close(fd);
    return zvrc_alloc_error();
  }
  rv_poller_slot slot{};
  slot.fd = fd;
  slot.user_data = w;
  slot.on_ready = on_event;
  slot.on_dispose = on_dispose;
  slot.events = EPOLLIN;
  slot.events_mod = EPOLLET;
  slot.poller = env->poller;
  zvrc rc = rv_poller_add(&slot);
  if (rc) {
    ZVL_ERROR(rc, "Watcher not added to the poller");
    delete w;
    if (rc != ZV_ERROR_IO_ERRNO) close(fd);  // epoll's refusal has closed it already
  }
  return rc;
}
