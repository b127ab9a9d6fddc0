// Worker control against the real media worker: velmo's own "w" mode, started as the server
// starts it (arguments, empty environment, descriptors 3-6). Skipped when the build has no
// worker library.
#include <signal.h>

#include <thread>

#include "wrc_fixture.h"

namespace {

using wrc_test::WrcFixture;
using namespace std::chrono_literals;

class WrcRealWorker : public WrcFixture {
 protected:
  void SetUp() override {
#ifndef VELMO_HAS_WORKER
    GTEST_SKIP() << "built without the media worker library";
#endif
    WrcFixture::SetUp();
    cfg_.worker_program = nullptr;  // this executable in mode "w"
    cfg_.exe_path = VELMO_EXE;
    cfg_.rtc_port_min = 40000;
    cfg_.rtc_port_max = 40999;
  }
  void TearDown() override {
#ifdef VELMO_HAS_WORKER
    WrcFixture::TearDown();
#endif
  }
};

bool shutdown_seen(const std::vector<wrc_test::event_rec> &ev, int32_t pid) {
  for (auto &e : ev)
    if (e.code == WRC_EVT_WORKER_SHUTDOWN && e.rid == pid) return true;
  return false;
}

TEST_F(WrcRealWorker, AnnouncesRunningAndAnswersADump) {
  int32_t pid = worker();
  ASSERT_GT(pid, 0);
  auto r = request(pid, WRC_WORKER_DUMP, 10);
  ASSERT_EQ(r.rc, 0u) << log();
  EXPECT_NE(r.json.find("\"pid\":" + std::to_string(pid)), std::string::npos) << r.json;
}

TEST_F(WrcRealWorker, RefusalIsLoggedWithTheWorkersReason) {
  int32_t pid = worker();
  KUL *internal = nullptr;
  ASSERT_EQ(kul_from_json(&internal, "{\"routerId\":\"00000000-0000-0000-0000-000000000000\"}"), 0u);
  auto r = request(pid, WRC_ROUTER_DUMP, 10, nullptr, internal);
  EXPECT_EQ(r.rc, (zvrc)PD_ERROR_WORKER_ANSWER) << r.json;
  EXPECT_NE(r.json.find("\"reason\""), std::string::npos) << r.json;
  EXPECT_TRUE(log_has("router.dump refused: ")) << log();
  EXPECT_FALSE(log_has("(no reason given)")) << log();
}

TEST_F(WrcRealWorker, SigkillFailsTheWaitingRequestWithWorkerGone) {
  int32_t pid = worker();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);  // it cannot answer now
  zvrc rc = 0;
  std::thread waiter([&] { rc = request(pid, WRC_WORKER_DUMP, -1).rc; });
  EXPECT_TRUE(eventually([&] { return pending_to(pid) == 1; }, 10000));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  waiter.join();
  EXPECT_EQ(rc, (zvrc)PD_ERROR_WORKER_EXIT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(wait_events([pid](auto &ev) { return shutdown_seen(ev, pid); }));
}

// A stopped worker is found within the command timeout whether it owes a reply or not: it is
// killed, its waiting request fails with the timeout, it is reported gone as after a crash,
// and the next acquire starts another.
TEST_F(WrcRealWorker, StoppedWorkerIsFoundWithinTheTimeoutAndReplaced) {
  cfg_.worker_command_timeout_sec = 3;
  cfg_.max_workers = 1;
  for (bool owing : {false, true}) {
    SCOPED_TRACE(owing ? "a request waits" : "nothing is owed");
    int32_t pid = worker();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(request(pid, WRC_WORKER_DUMP, 10).rc, 0u) << log();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    auto t0 = std::chrono::steady_clock::now();
    if (owing) EXPECT_EQ(request(pid, WRC_WORKER_DUMP, -1).rc, (zvrc)PD_ERROR_WORKER_COMMAND_TIMEOUT);
    EXPECT_TRUE(wait_events([pid](auto &ev) { return shutdown_seen(ev, pid); }, 10000)) << log();
    // The timeout plus the time a busy machine takes to tell of the kill.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
    EXPECT_TRUE(log_has("WRC[" + std::to_string(pid) + "] answered no request for ")) << log();
    EXPECT_TRUE(eventually([&] { return log_has("WRC[" + std::to_string(pid) + "] exited, code: -1"); }, 10000))
        << log();
    EXPECT_EQ(request(pid, WRC_WORKER_DUMP).rc, (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
    int32_t next = worker();
    ASSERT_GT(next, 0);
    EXPECT_NE(next, pid);
    EXPECT_EQ(request(next, WRC_WORKER_DUMP, 10).rc, 0u) << log();
    wrc_worker_shutdown(next);
    EXPECT_TRUE(wait_events([next](auto &ev) { return shutdown_seen(ev, next); }, 20000)) << log();
  }
}

// A live worker left alone is asked at a steady pace and answers: it is never taken for hung.
TEST_F(WrcRealWorker, QuietLiveWorkerIsKept) {
  cfg_.worker_command_timeout_sec = 2;
  int32_t pid = worker();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(shutdown_seen(events(), pid)) << log();
  EXPECT_EQ(request(pid, WRC_WORKER_DUMP, 10).rc, 0u) << log();
}

TEST_F(WrcRealWorker, BadSettingsExitAtOnceAreReportedAndNotRetried) {
  cfg_.worker_log_level = "loud";  // refused by the configuration; forced here
  int32_t pid = worker({}, false);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_events([pid](auto &ev) { return shutdown_seen(ev, pid); }, 10000)) << log();
  EXPECT_TRUE(eventually([&] { return log_has("WRC[" + std::to_string(pid) + "] exited, code: 42"); }, 10000)) << log();
  EXPECT_TRUE(log_has("exited before it was running, code: 42"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wrc_worker_count(), 0);
}

TEST_F(WrcRealWorker, StopEndsTheWorkerCleanlyOnSigint) {
  int32_t pid = worker();
  wrc_worker_shutdown(pid);
  EXPECT_TRUE(wait_events([pid](auto &ev) { return shutdown_seen(ev, pid); }, 10000)) << log();
  EXPECT_TRUE(log_has("WRC[" + std::to_string(pid) + "] exited, code: 0")) << log();
  EXPECT_FALSE(log_has("Last killing attempt"));
}

}  // namespace
