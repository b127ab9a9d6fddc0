// One doubly linked list under one mutex: connections come and go far more often than they
// are ended, and an end walks the whole list, which is short (open connections).
#include "core/pdh_conns.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zvlog.h"

namespace {

std::mutex g_mtx;
pdh_conn *g_head = nullptr;

template <class F>
int drop_matching(F match) {
  int n = 0;
  std::lock_guard lk(g_mtx);
  for (pdh_conn *c = g_head; c; c = c->next) {
    if (!match(c)) continue;
    rv_ws_drop(c->ws);  // the close comes later on the connection's own thread
    ++n;
  }
  return n;
}

}  // namespace

void pdh_conn_add(pdh_conn *c, rv_ws_sess *ws, int64_t user_id, const char *sid) {
  if (!c || !ws) return;
  c->ws = ws;
  c->user_id = user_id;
  c->sid[0] = 0;
  if (sid && strlen(sid) < sizeof(c->sid)) strcpy(c->sid, sid);
  std::lock_guard lk(g_mtx);
  if (c->listed) return;
  c->prev = nullptr;
  c->next = g_head;
  if (g_head) g_head->prev = c;
  g_head = c;
  c->listed = true;
}

void pdh_conn_remove(pdh_conn *c) {
  if (!c) return;
  std::lock_guard lk(g_mtx);
  if (!c->listed) return;
  if (c->prev) {
    c->prev->next = c->next;
  } else {
    g_head = c->next;
  }
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
  c->listed = false;
}

int pdh_conns_end_session(const char *sid) {
  if (!sid || !*sid) return 0;
  int n = drop_matching([&](pdh_conn *c) { return strcmp(c->sid, sid) == 0; });
  if (n) ZVL_INFO("%d connection(s) of an ended session closed", n);
  return n;
}

int pdh_conns_end_user(int64_t user_id, const char *except_sid) {
  if (user_id <= 0) return 0;
  int n = drop_matching([&](pdh_conn *c) {
    return c->user_id == user_id && !(except_sid && *except_sid && strcmp(c->sid, except_sid) == 0);
  });
  if (n) ZVL_INFO("%d connection(s) of user %lld closed: its sign-in or rights changed", n, (long long)user_id);
  return n;
}

std::vector<std::string> pdh_conns_sessions() {
  std::vector<std::string> out;
  std::lock_guard lk(g_mtx);
  try {
    for (pdh_conn *c = g_head; c; c = c->next)
      if (c->listed && c->sid[0]) out.emplace_back(c->sid);
  } catch (...) {
    // Short of memory the list is what it has: those missing are refreshed at the next pass.
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
