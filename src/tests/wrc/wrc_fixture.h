// Fixture of the worker-control tests: a poller running in its own thread (kept alive by an
// idle eventfd slot), the module started with the fixture's own settings record over it, the log captured, an event
// recorder, and helpers that send a request and wait for its reply. Teardown stops every
// worker and checks that every record was freed.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kul.h"
#include "kul_json.h"
#include "media/wrc/wrc.h"
#include "media/wrc/wrc_int.h"
#include "pd_wait.h"
#include "rv_poller.h"
#include "rv_proc.h"
#include "zvxstr.h"

namespace wrc_test {

struct event_rec {
  uint32_t code;
  int32_t rid;
  std::string data;  // JSON, "" without data
  std::string thread;
};

inline std::string json_of(const KUL *doc) {
  if (!doc) return "";
  zvxstr *x = zvxstr_create();
  std::string s;
  if (x && !kul_as_json(doc, kul_xstr_printer, x, 0)) s = zvxstr_data(x);
  zvxstr_destroy(x);
  return s;
}

struct reply {
  zvrc rc;
  std::string json;
};

class WrcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the server's start-up does: a write to a worker that just died is an error, not the
    // end of the process.
    signal(SIGPIPE, SIG_IGN);
    log_text().clear();
    zvlog_set_fn(capture, nullptr);
    ASSERT_EQ(rv_poller_create(4, 8, &poller_), 0u);
    keep_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    rv_poller_slot keep{};
    keep.fd = keep_fd_;
    keep.poller = poller_;
    ASSERT_EQ(rv_poller_add(&keep), 0u);
    ASSERT_EQ(rv_poller_poll_in_thread(poller_, &loop_), 0u);
    loop_running_ = true;
    cfg_ = wrc_config{};
    cfg_.poller = poller_;
    cfg_.exe_path = VELMO_EXE;
    cfg_.worker_program = WRC_FAKE_WORKER;
    cfg_.worker_log_level = "warn";
    cfg_.worker_idle_timeout_sec = 300;
    cfg_.max_workers = 2;
    ASSERT_EQ(wrc_init(&cfg_), 0u);
    ASSERT_EQ(wrc_event_handler_add(record, this, &recorder_id_), 0u);
    wrc_resource_id_resolver_set([](const char *uuid) { return !strcmp(uuid, "uuid-1") ? 7 : 0; });
  }

  void TearDown() override {
    wrc_workers_kill();
    EXPECT_TRUE(eventually([] { return wrc_worker_count() == 0; }, 15000)) << "workers left: " << wrc_worker_count();
    loop_stop();
    rv_poller_destroy(&poller_);
    wrc_dispose();
    rv_proc_dispose();  // stops the process layer's waiter thread; the next spawn restarts it
    wrc_kill_delay_set(10000);
    zvlog_set_fn(nullptr, nullptr);
  }

  wrc_config cfg_{};  // the module's settings, changed by tests between requests

  void loop_stop() {
    if (!loop_running_) return;
    rv_poller_shutdown_request(poller_);
    pthread_join(loop_, nullptr);
    loop_running_ = false;
  }

  static std::string &log_text() {
    static std::string t;
    return t;
  }
  static std::mutex &log_mtx() {
    static std::mutex m;
    return m;
  }
  static std::string log() {
    std::lock_guard lk(log_mtx());
    return log_text();
  }
  static bool log_has(const std::string &s) { return log().find(s) != std::string::npos; }

  static zvrc capture(FILE *, locale_t, int level, zvrc code, int, int, const char *, int, uint64_t, void *,
                      const char *fmt, va_list ap, bool plain) {
    char buf[2048];
    if (plain)
      snprintf(buf, sizeof buf, "%s", fmt);
    else
      vsnprintf(buf, sizeof buf, fmt, ap);
    static const char *const names[] = {"ERROR", "WARN", "INFO", "DEBUG"};
    std::lock_guard lk(log_mtx());
    log_text() += std::string(names[level & 3]) + " " + std::to_string((uint32_t)code) + " " + buf + "\n";
    return 0;
  }

  static zvrc record(uint32_t code, int32_t rid, KUL *data, void *ud) {
    auto *self = (WrcFixture *)ud;
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lk(self->ev_mtx_);
    self->events_.push_back({code, rid, json_of(data), name});
    self->ev_cv_.notify_all();
    return 0;
  }

  std::vector<event_rec> events() {
    std::lock_guard lk(ev_mtx_);
    return events_;
  }

  // Waits until pred holds over the recorded events.
  bool wait_events(const std::function<bool(const std::vector<event_rec> &)> &pred, int ms = 10000) {
    std::unique_lock lk(ev_mtx_);
    return ev_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(events_); });
  }

  // Waits until an event code has been recorded for resource rid.
  bool wait_event(uint32_t code, int32_t rid, int ms = 10000) {
    return wait_events(
        [&](auto &ev) {
          for (auto &e : ev)
            if (e.code == code && e.rid == rid) return true;
          return false;
        },
        ms);
  }

  size_t count_events(uint32_t code, int32_t rid) {
    size_t n = 0;
    for (auto &e : events())
      if (e.code == code && e.rid == rid) ++n;
    return n;
  }

  static bool eventually(const std::function<bool()> &pred, int ms) { return pd_test::wait_until(pred, ms); }

  // Requests to worker pid that wait for their reply: queued or sent, failed if it dies.
  static int pending_to(int32_t pid) {
    int n = 0;
    wrc_lock();
    for (wrc_msg *m = g_wrc.pending_head; m; m = m->next) n += m->worker_id == pid;
    wrc_unlock();
    return n;
  }

  // Starts (or picks) a worker with the given fake modes and waits for its "running".
  int32_t worker(std::vector<const char *> modes = {}, bool wait_running = true) {
    modes_ = modes;
    modes_.push_back(nullptr);
    cfg_.worker_log_tags = modes.empty() ? nullptr : (char **)modes_.data();
    int32_t pid = -1;
    EXPECT_EQ(wrc_worker_acquire(&pid), 0u);
    if (wait_running && pid > 0) {
      // A sanitized worker on a loaded machine can take seconds to come up.
      EXPECT_TRUE(wait_events(
          [pid](auto &ev) {
            for (auto &e : ev)
              if (e.code == WRC_EVT_WORKER_LAUNCHED && e.rid == pid) return true;
            return false;
          },
          20000))
          << log();
    }
    return pid;
  }

  static reply request(int32_t pid, int32_t method, int32_t timeout_sec = 0, KUL *data = nullptr,
                       KUL *internal = nullptr) {
    wrc_msg t{};
    t.kind = WRC_MSG_COMMAND;
    t.worker_id = pid;
    t.number = method;
    t.data = data;
    t.internal = internal;
    wrc_msg *m = wrc_msg_create(&t);
    if (!m) return {ZV_ERROR_ALLOC, ""};
    zvrc rc = wrc_msg_send_wait(m, timeout_sec);
    reply r{rc, json_of(m->reply)};
    wrc_msg_destroy(m);
    return r;
  }

  rv_poller *poller_ = nullptr;
  pthread_t loop_{};
  bool loop_running_ = false;
  int keep_fd_ = -1;
  uint32_t recorder_id_ = 0;
  std::vector<const char *> modes_;
  std::mutex ev_mtx_;
  std::condition_variable ev_cv_;
  std::vector<event_rec> events_;
};

}  // namespace wrc_test
