// Worker control against the stand-in worker (wrc_fake_worker): start and arguments, the
// request/reply round trip with split and limit-sized frames, refusals, timeouts with late
// replies, a hung worker killed and a slow one kept, a killed worker, an over-limit frame and
// a closed channel, events (and the wings' tasks among them) and payloads, the choice of
// worker with idle stops, a worker that exits at once, the shutdown's delayed SIGKILL; and
// the text checks and log masking.
#include <signal.h>

#include <atomic>
#include <thread>

#include "media/wrc/wrc_int.h"
#include "wrc_fixture.h"

namespace {

using wrc_test::WrcFixture;
using namespace std::chrono_literals;

// Runs the worker-control module against real child processes whose behaviour is chosen by mode
// strings at start. A typical test gets a worker from worker(), which waits for its launch event,
// sends commands through request(), which blocks until a reply or a failure, and then checks the
// return code, the recorded events and the captured log. Events are recorded on the module's event
// thread, so tests wait for them rather than read them straight away. Settings in cfg_ that shape
// a worker must be changed before worker() is called. The tests of error texts, text checks and
// redaction need no worker and run without the fixture.
class Wrc : public WrcFixture {};

// The macro body is expanded for each entry of WRC_ERROR_LIST. It turns the entry's name into text
// with #name and compares the end of the explanation with that name in parentheses, so a new entry
// is covered without touching the test.
TEST(WrcErrors, EveryTextEndsWithItsName) {
#define WRC_X(code, name, text)                                           \
  {                                                                       \
    const char *t = wrc_ecode_explain(nullptr, code);                     \
    ASSERT_NE(t, nullptr);                                                \
    std::string s(t), tail = std::string("(") + #name + ")";              \
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);                    \
  }
  WRC_ERROR_LIST(WRC_X)
#undef WRC_X
  // The server's codes around the worker's, and the slots the worker's codes left.
  for (uint32_t other : {170005u, 170013u, 170015u, 172001u, 172007u, 172010u})
    EXPECT_EQ(wrc_ecode_explain(nullptr, other), nullptr) << other;
}
// Adds nothing to the fixture; the separate suite name lets a gtest filter such as
// WrcConcurrency.* pick the tests that block many threads at once.
class WrcConcurrency : public WrcFixture {};

// Reads a number from the "data" object of a reply. Text that does not parse gives -100, a value
// no caller expects, so the empty JSON of a failed request cannot pass for a real 0.
int64_t member_i64(const std::string &json, const char *key) {
  KUL *doc = nullptr;
  int64_t v = -100;
  if (kul_from_json(&doc, json.c_str())) return v;
  KUL data{};
  if (!kul_object_get_kul(doc, "data", &data)) (void)kul_object_get_i64(&data, key, &v);
  kul_destroy(&doc);
  return v;
}

// The two rows differ in how the worker is launched. With worker_program set, the worker sees the
// options alone and reports env as 1; with it null, exe_path is started with a leading "w"
// argument and env is 0.
TEST_F(Wrc, WorkerGetsItsArgumentsAndEnvironmentAndAnnouncesRunning) {
  struct {
    bool own;
    const char *args;
    int64_t env;
  } cases[] = {
      {false, "[\"--logTags=info\",\"--logLevel=warn\",\"--rtcMinPort=40000\",\"--rtcMaxPort=40100\"]", 1},
      {true, "[\"w\",\"--logTags=info\",\"--logLevel=warn\",\"--rtcMinPort=40000\",\"--rtcMaxPort=40100\"]", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.own);
    cfg_.rtc_port_min = 40000;
    cfg_.rtc_port_max = 40100;
    // These changes to cfg_ are not undone, so the row with own set has to stay last.
    if (c.own) {
      cfg_.worker_program = nullptr;
      cfg_.exe_path = WRC_FAKE_WORKER;  // stands in for this executable
    }
    // The mode string travels as a log tag, which is why "--logTags=info" is expected among the
    // arguments.
    int32_t pid = worker({"info"});
    ASSERT_GT(pid, 0);
    auto r = request(pid, WRC_WORKER_DUMP);
    ASSERT_EQ(r.rc, 0u) << log();
    EXPECT_NE(r.json.find(std::string("\"args\":") + c.args), std::string::npos) << r.json;
    EXPECT_EQ(member_i64(r.json, "env"), c.env) << r.json;
    EXPECT_EQ(member_i64(r.json, "fds"), 0) << "descriptors above 6 leaked into the worker: " << r.json;
    wrc_worker_shutdown(pid);
    // The next row needs a fresh process: while this worker remained, acquiring could hand it out
    // again with the old command line.
    ASSERT_TRUE(eventually([] { return wrc_worker_count() == 0; }, 10000));
  }
}

TEST_F(Wrc, RepliesSplitByteByByteAndLimitSizedFramesAreRead) {
  for (const char *mode : {"split", "exact"}) {
    SCOPED_TRACE(mode);
    int32_t pid = worker({mode});
    // Repeated on one worker, because a reader that lost its place in the byte stream after the
    // first frame would only fail on a later one.
    for (int i = 0; i < 3; ++i) {
      auto r = request(pid, WRC_WORKER_DUMP, 10);
      ASSERT_EQ(r.rc, 0u) << log();
      EXPECT_NE(r.json.find("\"accepted\":true"), std::string::npos);
    }
    wrc_worker_shutdown(pid);
    ASSERT_TRUE(eventually([] { return wrc_worker_count() == 0; }, 10000));
  }
}

TEST_F(Wrc, RefusedRequestFailsAndItsReasonIsLogged) {
  int32_t pid = worker({"refuse"});
  // The reply document is kept even though the return code is an error, so the worker's reason can
  // be checked in r.json as well as in the log.
  auto r = request(pid, WRC_ROUTER_DUMP);
  EXPECT_EQ(r.rc, (zvrc)PD_ERROR_WORKER_ANSWER);
  EXPECT_NE(r.json.find("no such router"), std::string::npos) << r.json;
  EXPECT_TRUE(log_has("router.dump refused: TypeError: no such router")) << log();
}

TEST_F(Wrc, RequestsToUnknownOrBadTargetsFailAtOnce) {
  struct {
    int32_t pid;
    int32_t method;
    zvrc rc;
  } cases[] = {{999999, WRC_WORKER_DUMP, PD_ERROR_RESOURCE_NOT_FOUND}, {0, 52, ZV_ERROR_INVALID_ARGS},
               {0, 0, ZV_ERROR_INVALID_ARGS}};
  int32_t pid = worker();
  for (auto &c : cases) {
    // A pid of 0 in the table stands for the live worker, so the second and third rows test the
    // method number alone.
    auto r = request(c.pid ? c.pid : pid, c.method);
    EXPECT_EQ(r.rc, c.rc) << c.method;
  }
  EXPECT_EQ(request(pid, WRC_WORKER_DUMP).rc, 0u);  // the worker is unharmed
}

TEST_F(Wrc, TimedOutWaiterFailsAndTheLateReplyIsDropped) {
  EXPECT_EQ(wrc_command_timeout_sec(), WRC_COMMAND_TIMEOUT_DEFAULT_SEC);  // 0 configured
  // The answer takes 1.5 s and the first waiter gives up after 1 s, so the reply finds its request
  // gone. The second request has 5 s, enough for the rest of the first delay and its own, about 2
  // s together.
  int32_t pid = worker({"delay=1500"});
  auto t0 = std::chrono::steady_clock::now();
  auto r = request(pid, WRC_WORKER_DUMP, 1);
  EXPECT_EQ(r.rc, (zvrc)PD_ERROR_WORKER_COMMAND_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
  // The late reply arrives while nobody waits; the next request is answered normally.
  EXPECT_EQ(request(pid, WRC_WORKER_DUMP, 5).rc, 0u) << log();
}

TEST_F(Wrc, TimeoutPassFailsRequestsWithoutOwnDeadline) {
  // The request below passes -1 and so brings no deadline of its own; this configured second is
  // what ends it. The 3.5 s bound leaves room for the pass that looks for overdue requests to come
  // round.
  cfg_.worker_command_timeout_sec = 1;
  int32_t pid = worker({"hang"});
  auto t0 = std::chrono::steady_clock::now();
  auto r = request(pid, WRC_WORKER_DUMP, -1);
  EXPECT_EQ(r.rc, (zvrc)PD_ERROR_WORKER_COMMAND_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_TRUE(log_has("reply timeout")) << log();
  // A worker silent that long while it owes a reply is hung: killed and reported gone.
  EXPECT_TRUE(wait_event(WRC_EVT_WORKER_SHUTDOWN, pid)) << log();
  EXPECT_TRUE(log_has("WRC[" + std::to_string(pid) + "] answered no request for ")) << log();
}

// Slow is not hung: a worker that answers its queued requests one after another, each within
// the command timeout of the one before, is kept, though the last waits longer than that.
TEST_F(Wrc, WorkerThatKeepsAnsweringSlowlyIsNotTakenForHung) {
  // With 1 s per answer the three replies are due at about 1, 2 and 3 s. The third waits longer
  // than the 2 s timeout, but the worker is never silent for more than about 1 s. The waiters'
  // return codes are ignored, because the last one may rightly time out.
  cfg_.worker_command_timeout_sec = 2;
  int32_t pid = worker({"delay=1000"});
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([pid] { (void)request(pid, WRC_WORKER_DUMP, -1); });
  for (auto &t : waiters) t.join();
  // An answer to a new request shows that the same process is still alive and serving, beyond the
  // absence of a shutdown event.
  EXPECT_EQ(request(pid, WRC_WORKER_DUMP, 10).rc, 0u) << log();
  EXPECT_EQ(count_events(WRC_EVT_WORKER_SHUTDOWN, pid), 0u);
  EXPECT_FALSE(log_has("killing it as hung")) << log();
}

TEST_F(Wrc, KilledWorkerFailsItsWaitingRequestsPromptly) {
  int32_t pid = worker({"hang"});
  std::vector<std::thread> waiters;
  std::atomic<int> gone{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      // Only PD_ERROR_WORKER_EXIT counts, the code for a request that was waiting when the worker
      // died; one sent afterwards gets PD_ERROR_RESOURCE_NOT_FOUND, as the end of the test shows.
      if (request(pid, WRC_WORKER_DUMP, -1).rc == PD_ERROR_WORKER_EXIT) ++gone;
    });
  // The kill must wait until all four requests are pending, or a late one would miss the worker
  // and gone would stay below 4.
  EXPECT_TRUE(eventually([&] { return pending_to(pid) == 4; }, 10000));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(gone.load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(wait_events([pid](auto &ev) {
    for (auto &e : ev)
      if (e.code == WRC_EVT_WORKER_SHUTDOWN && e.rid == pid) return true;
    return false;
  }));
  // Polled separately, since the shutdown event does not imply that the exit line is already in
  // the log. A death by signal has no exit status and is logged as -1.
  EXPECT_TRUE(eventually([&] { return log_has("WRC[" + std::to_string(pid) + "] exited, code: -1"); }, 10000)) << log();
  EXPECT_EQ(request(pid, WRC_WORKER_DUMP).rc, (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
}

// Every thread of the server's poller waits for a reply at once, as signalling handlers do
// when members act together: the replies still come, since no server poller thread reads them.
TEST_F(WrcConcurrency, EveryServerPollerThreadWaitingForRepliesAtOnceGetsThem) {
  int32_t pid = worker();
  // Static because on_ready is a lambda without captures and can reach no locals of the test. They
  // are reset on each run, so that repeating the test in one process starts from zero.
  static std::atomic<int> entered, left;
  entered.store(0);
  left.store(0);
  struct waiter {
    int32_t pid;
    int fd = -1;
    std::atomic<zvrc> rc{ZV_ERROR_FAIL};
    std::atomic<bool> done{false};
  };
  static constexpr int k_threads = 4;  // the fixture poller's pool
  waiter w[k_threads];
  for (auto &x : w) {
    x.pid = pid;
    x.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    rv_poller_slot t{};
    t.fd = x.fd;
    t.user_data = &x;
    t.events = EPOLLIN;
    t.poller = poller_;
    t.on_ready = [](rv_poller_slot *s, uint32_t) -> int64_t {
      auto *me = (waiter *)s->user_data;
      uint64_t v;
      // Empties the eventfd: the first read takes the counter and resets it, and the next one
      // fails because the descriptor is non-blocking, which ends the loop.
      while (read(s->fd, &v, sizeof v) > 0) {
      }
      // A second call for the same descriptor must do nothing, or entered and left would be
      // counted twice and the checks against k_threads would no longer mean four different
      // handlers.
      if (!me->done.load()) {
        // Held until every handler runs, so that all the pool's threads wait at once.
        entered.fetch_add(1);
        // Gives up after 20 s and sends the request anyway, so one handler that never starts
        // cannot hold the other pool threads for good.
        eventually([] { return entered.load() >= k_threads; }, 20000);
        me->rc.store(request(me->pid, WRC_WORKER_DUMP, 30).rc);
        me->done.store(true);
        // Raised after the last access to me; the final wait of the test relies on that order
        // before w goes out of scope.
        left.fetch_add(1);
      }
      return 0;
    };
    ASSERT_EQ(rv_poller_add(&t), 0u);
  }
  uint64_t one = 1;
  // An eventfd write takes exactly eight bytes and adds them to the counter, which makes the
  // descriptor readable and starts that waiter's handler.
  for (auto &x : w) ASSERT_EQ(write(x.fd, &one, sizeof one), (ssize_t)sizeof one);
  EXPECT_TRUE(eventually([&] {
    for (auto &x : w)
      if (!x.done.load()) return false;
    return true;
  }, 60000));
  for (auto &x : w) EXPECT_EQ(x.rc.load(), 0u) << log();
  for (auto &x : w) rv_poller_remove(poller_, x.fd);
  // The handlers point into this frame: none may still run when it ends, even after a failure.
  EXPECT_TRUE(eventually([] { return left.load() == k_threads; }, 60000));
}

TEST_F(Wrc, OverLimitFrameStopsTheWorkerAndFailsItsRequest) {
  int32_t pid = worker({"big"});
  auto r = request(pid, WRC_WORKER_DUMP, 10);
  // The code is the channel error and not the timeout, which shows that the bad frame itself ends
  // the waiting request well before its 10 s deadline would.
  EXPECT_EQ(r.rc, (zvrc)PD_ERROR_WORKER_COMM);
  EXPECT_TRUE(log_has("data length exceeds the max buffer size: 1048576")) << log();
  EXPECT_TRUE(eventually([] { return wrc_worker_count() == 0; }, 10000));
}

TEST_F(Wrc, ClosedReplyChannelStopsTheWorker) {
  // The test sends neither a request nor a shutdown, so the module has to notice the closed
  // channel by itself.
  int32_t pid = worker({"closereply"});
  EXPECT_TRUE(eventually([] { return wrc_worker_count() == 0; }, 15000));
  EXPECT_TRUE(wait_events([pid](auto &ev) {
    for (auto &e : ev)
      if (e.code == WRC_EVT_WORKER_SHUTDOWN && e.rid == pid) return true;
    return false;
  }));
  EXPECT_TRUE(log_has("channel closed; stopping the worker")) << log();
}

TEST_F(Wrc, WorkerThatExitsAtOnceIsReportedAndNotRestarted) {
  // Passes false because this worker never announces itself; waiting for the launch event would
  // use up the 20 s limit and fail.
  int32_t pid = worker({"exit=42"}, false);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_events([pid](auto &ev) {
    for (auto &e : ev)
      if (e.code == WRC_EVT_WORKER_SHUTDOWN && e.rid == pid) return true;
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return log_has("WRC[" + std::to_string(pid) + "] exited, code: 42"); }, 10000));
  EXPECT_TRUE(log_has("exited before it was running, code: 42")) << log();
  // A restart cannot be waited for when none is expected, so a second is left for one to show up
  // before the count is checked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(wrc_worker_count(), 0);
  for (auto &e : events()) EXPECT_NE(e.code, (uint32_t)WRC_EVT_WORKER_LAUNCHED);
}

TEST_F(Wrc, WorkerChoicePrefersIdleThenNewThenLowestAndStopsLongIdleOnes) {
  cfg_.worker_idle_timeout_sec = 1;
  int32_t a = worker();
  int32_t again = -1;
  ASSERT_EQ(wrc_worker_acquire(&again), 0u);
  EXPECT_EQ(again, a) << "an idle worker is reused";
  EXPECT_EQ(wrc_worker_count(), 1);
  // From here the scores of a and b go 3 and 0, 3 and 3, 3 and 4, then 0 and 0. SetUp allows two
  // workers, so once b exists each further acquire has to choose between these two.
  wrc_worker_load_adjust(a, 3);
  int32_t b = worker();
  EXPECT_NE(b, a) << "a busy worker below max_workers gets a sibling";
  wrc_worker_load_adjust(b, 3);
  int32_t c = -1;
  ASSERT_EQ(wrc_worker_acquire(&c), 0u);
  EXPECT_EQ(c, b) << "a tie goes to the newer worker";
  wrc_worker_load_adjust(b, 1);
  ASSERT_EQ(wrc_worker_acquire(&c), 0u);
  EXPECT_EQ(c, a) << "the lower score wins";
  // Takes both scores back to 0 (3-3 and 4-4), which makes both workers idle. The 1.1 s sleep then
  // passes the 1 s limit for both, yet the one that is chosen, b, is kept and only a is stopped.
  wrc_worker_load_adjust(a, -3);
  wrc_worker_load_adjust(b, -4);
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(wrc_worker_acquire(&c), 0u);
  EXPECT_EQ(c, b);
  EXPECT_TRUE(log_has("Shutting down idle worker: " + std::to_string(a))) << log();
  EXPECT_TRUE(eventually([] { return wrc_worker_count() == 1; }, 10000));
  EXPECT_EQ(request(b, WRC_WORKER_DUMP).rc, 0u);
}

TEST_F(Wrc, NeverUsedWorkerIsNotStoppedAsIdle) {
  // The worker outlives the 1 s limit during the sleep, but its load was never adjusted, so it is
  // handed out again instead of being stopped. With max_workers at 1 no sibling can be returned in
  // its place.
  cfg_.worker_idle_timeout_sec = 1;
  cfg_.max_workers = 1;
  int32_t a = worker();
  std::this_thread::sleep_for(1100ms);
  int32_t c = -1;
  ASSERT_EQ(wrc_worker_acquire(&c), 0u);
  EXPECT_EQ(c, a);
  EXPECT_FALSE(log_has("Shutting down idle worker"));
}

TEST_F(Wrc, ShutdownKillsAWorkerIgnoringSigintAfterTheDelayWithoutTheLoop) {
  // Has to be set before wrc_workers_kill for the short delay to apply; TearDown puts 10000 back
  // for the tests that follow.
  wrc_kill_delay_set(1000);
  int32_t pid = worker({"ignoresig"});
  loop_stop();  // as at shutdown: the poller loop has ended
  auto t0 = std::chrono::steady_clock::now();
  wrc_workers_kill();
  // The worker ignores the first signal and is still inside its 1 s delay here, yet requests to it
  // already fail as if it had exited.
  EXPECT_EQ(request(pid, WRC_WORKER_DUMP).rc, (zvrc)PD_ERROR_WORKER_EXIT);
  ASSERT_TRUE(eventually([] { return wrc_worker_count() == 0; }, 10000)) << log();
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the worker was given its delay before SIGKILL, with 100 ms of slack
  // for timing; the upper one shows that the kill did not depend on the stopped poller loop.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(log_has("Last killing attempt, pid: " + std::to_string(pid) + ", signal: 9")) << log();
}

TEST_F(Wrc, WorkerEventsReachEveryHandlerInOrderOnTheEventThread) {
  // Filled on the event thread and read by the test's thread, hence the lock and the copy that get
  // returns.
  struct seen_list {
    std::mutex mtx;
    std::vector<int64_t> n;
    std::vector<int64_t> get() {
      std::lock_guard lk(mtx);
      return n;
    }
  } second;
  uint32_t failing = 0, later = 0;
  // Fails on every event. It is registered between the fixture's recorder and the later handler,
  // and both of those must still see all 200 events.
  ASSERT_EQ(wrc_event_handler_add([](uint32_t, int32_t, KUL *, void *) -> zvrc { return ZV_ERROR_FAIL; }, nullptr,
                                  &failing),
            0u);
  ASSERT_EQ(wrc_event_handler_add(
                [](uint32_t code, int32_t, KUL *data, void *ud) -> zvrc {
                  KUL d{};
                  int64_t n = -1;
                  // The code is tested first, so the document is opened for score events only;
                  // others may come without data.
                  if (code == WRC_EVT_RESOURCE_SCORE && !kul_object_get_kul(data, "data", &d) &&
                      !kul_object_get_i64(&d, "n", &n))
                  {
                    auto *l = (seen_list *)ud;
                    std::lock_guard lk(l->mtx);
                    l->n.push_back(n);
                  }
                  return 0;
                },
                &second, &later),
            0u);
  int32_t pid = worker({"events=200"});
  ASSERT_EQ(request(pid, WRC_WORKER_DUMP).rc, 0u);
  ASSERT_TRUE(wait_events([](auto &ev) {
    size_t n = 0;
    for (auto &e : ev) n += e.code == WRC_EVT_RESOURCE_SCORE;
    return n == 200;
  }));
  int64_t expect = 0;
  for (auto &e : events()) {
    EXPECT_EQ(e.thread, "wrc_stw");
    if (e.code != WRC_EVT_RESOURCE_SCORE) continue;
    // The fixture's resolver maps "uuid-1" to 7, so this checks that the event's resource was
    // looked up through it.
    EXPECT_EQ(e.rid, 7);
    // The closing brace pins the whole number: without it, a search for 1 would also match 12.
    // Other events are skipped above, so expect counts score events alone, from 0 to 199.
    EXPECT_NE(e.data.find("\"n\":" + std::to_string(expect++) + "}"), std::string::npos) << e.data;
  }
  // Needs its own wait, because the recorder having the last event does not mean that the later
  // handler has run for it too.
  ASSERT_TRUE(eventually([&] { return second.get().size() == 200; }, 10000));
  auto got = second.get();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (int64_t)i);
  EXPECT_TRUE(log_has("Failed to call event handler:" + std::to_string(failing))) << log();
  EXPECT_EQ(wrc_event_handler_remove(failing), 0u);
  // This handler holds a pointer to second, which ends with the test body, so it must be
  // unregistered before then.
  EXPECT_EQ(wrc_event_handler_remove(later), 0u);
}

// A wing's task queued between two events runs between them, on the event thread.
TEST_F(Wrc, WingTasksRunInTheirPlaceAmongEvents) {
  ASSERT_EQ(wrc_event_post(WRC_EVT_WING_FIRST, 1, nullptr), 0u);
  // The task records the same event code with rid 2, so it leaves its mark in the same list as the
  // two posted events and the order can be compared directly.
  auto task = [](void *self) { (void)record(WRC_EVT_WING_FIRST, 2, nullptr, self); };
  ASSERT_EQ(wrc_event_thread_run(task, this), 0u);
  ASSERT_EQ(wrc_event_post(WRC_EVT_WING_FIRST, 3, nullptr), 0u);
  // Waiting for the third entry is enough: the queue is served in order, so 1 and 2 must be
  // recorded by then, and a missing one shows in the comparison.
  ASSERT_TRUE(wait_event(WRC_EVT_WING_FIRST, 3));
  std::vector<int32_t> order;
  for (auto &e : events()) {
    if (e.code != WRC_EVT_WING_FIRST) continue;
    order.push_back(e.rid);
    EXPECT_EQ(e.thread, "wrc_stw");
  }
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(wrc_event_thread_run(nullptr, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
}

TEST_F(Wrc, EventsOfUnknownResourcesAreDropped) {
  // Without a resolver the worker's resource names cannot be turned into an rid. The launch event
  // is still expected below, since it carries the pid and needs no lookup.
  wrc_resource_id_resolver_set(nullptr);
  int32_t pid = worker({"events=5"});
  ASSERT_EQ(request(pid, WRC_WORKER_DUMP).rc, 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_events(WRC_EVT_RESOURCE_SCORE, 7), 0u);
  EXPECT_EQ(count_events(WRC_EVT_WORKER_LAUNCHED, pid), 1u);
}

TEST_F(Wrc, HandlerIdsFollowTheLargestAndRestartAtOne) {
  // The recorder goes first so that the handler list is empty and numbering starts at 1.
  ASSERT_EQ(wrc_event_handler_remove(recorder_id_), 0u);
  auto fn = [](uint32_t, int32_t, KUL *, void *) -> zvrc { return 0; };
  uint32_t ids[3];
  for (auto &id : ids) ASSERT_EQ(wrc_event_handler_add(fn, nullptr, &id), 0u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[2], 3u);
  uint32_t id = 0;
  ASSERT_EQ(wrc_event_handler_remove(2), 0u);
  // With 1 and 3 left the new id is 4, one past the largest; the gap at 2 is not filled.
  ASSERT_EQ(wrc_event_handler_add(fn, nullptr, &id), 0u);
  EXPECT_EQ(id, 4u);
  // 99 was never given out, yet removing it succeeds like the others. Afterwards the list is empty
  // and the next id is 1 again.
  for (uint32_t x : {1u, 3u, 4u, 99u}) ASSERT_EQ(wrc_event_handler_remove(x), 0u);
  ASSERT_EQ(wrc_event_handler_add(fn, nullptr, &id), 0u);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(wrc_event_handler_remove(id), 0u);
  ASSERT_EQ(wrc_event_handler_add(record, this, &recorder_id_), 0u);
}

TEST_F(Wrc, FullEventQueueRefusesAtOnceAndLeavesTheData) {
  static std::atomic<bool> release{false};
  release = false;
  uint32_t blocker = 0;
  // Holds the event thread inside the first event until release is set; other codes pass straight
  // through. It relies on the recorder being called before it, or the wait below would never see
  // that first event.
  ASSERT_EQ(wrc_event_handler_add(
                [](uint32_t code, int32_t, KUL *, void *) -> zvrc {
                  while (code == WRC_EVT_WING_FIRST && !release) std::this_thread::sleep_for(1ms);
                  return 0;
                },
                nullptr, &blocker),
            0u);
  ASSERT_EQ(wrc_event_post(WRC_EVT_WING_FIRST, 1, nullptr), 0u);
  ASSERT_TRUE(wait_events([](auto &ev) { return !ev.empty(); }));  // the blocker now holds the thread
  // The event being handled no longer takes up a place, so 10000 more fit. The loop also stops at
  // 10000, so the count alone does not prove the limit; the refusal of the next post does.
  int posted = 0;
  while (posted < 10000 && wrc_event_post(WRC_EVT_WING_FIRST + 1, 2, nullptr) == 0) ++posted;
  EXPECT_EQ(posted, 10000);
  KUL *data = nullptr;
  ASSERT_EQ(kul_from_json(&data, "{\"a\":1}"), 0u);
  EXPECT_EQ(wrc_event_post(WRC_EVT_WING_FIRST + 1, 3, data), (zvrc)ZV_ERROR_OVERFLOW);
  kul_destroy(&data);  // still ours
  release = true;
  // One blocked event plus 10000 queued ones make 10001; the refused post must not appear among
  // them.
  EXPECT_TRUE(wait_events([](auto &ev) { return ev.size() == 10001; }, 10000));
  EXPECT_EQ(wrc_event_handler_remove(blocker), 0u);
}

TEST_F(Wrc, PayloadNotificationsTravelBothWays) {
  int32_t pid = worker({"payload"});
  ASSERT_EQ(request(pid, WRC_WORKER_DUMP).rc, 0u);
  ASSERT_TRUE(wait_events([pid](auto &ev) {
    for (auto &e : ev)
      if (e.code == WRC_EVT_PAYLOAD && e.rid == pid) return true;
    return false;
  }));
  // The worker's payload frame rides on the event's document: length, bytes, NUL.
  static std::atomic<bool> seen{false};
  seen = false;
  uint32_t h = 0;
  // Added after the first payload has been recorded, so it is the next request that makes the
  // worker send the one this handler sees.
  ASSERT_EQ(wrc_event_handler_add(
                [](uint32_t code, int32_t, KUL *data, void *) -> zvrc {
                  const char *b = (const char *)kul_user_data(data);
                  // The first length byte is 3 and the text starts at offset 4. Comparing four
                  // bytes of "abc" takes in the closing NUL as well.
                  if (code == WRC_EVT_PAYLOAD && b && b[0] == 3 && !memcmp(b + 4, "abc", 4)) seen = true;
                  return 0;
                },
                nullptr, &h),
            0u);
  ASSERT_EQ(request(pid, WRC_WORKER_DUMP).rc, 0u);
  EXPECT_TRUE(eventually([] { return seen.load(); }, 10000));
  EXPECT_EQ(wrc_event_handler_remove(h), 0u);

  // To the worker: a borrowed payload is copied when queued, so the caller may reuse it.
  char packet[5] = {'r', 't', 'p', '!', '!'};
  wrc_msg t{};
  t.kind = WRC_MSG_PAYLOAD;
  t.worker_id = pid;
  t.number = WRC_PAYLOAD_PRODUCER_SEND;
  ASSERT_EQ(kul_from_json(&t.internal, "{\"producerId\":\"p1\"}"), 0u);
  t.payload_borrowed = packet;
  t.payload_len = sizeof packet;
  wrc_msg *m = wrc_msg_create(&t);
  ASSERT_NE(m, nullptr);
  // The refusal leaves m with the caller, which is why the same message can still be sent below.
  EXPECT_EQ(wrc_msg_send_wait(m, 1), (zvrc)ZV_ERROR_INVALID_ARGS) << "a payload notification is never waited for";
  ASSERT_EQ(wrc_msg_send(m), 0u);  // the module owns and frees it
  memset(packet, 0, sizeof packet);
  // "last" becomes 5, the size of packet. It is polled with fresh requests because a notification
  // has no reply that would tell when the worker has read it.
  EXPECT_TRUE(eventually([&] { return member_i64(request(pid, WRC_WORKER_DUMP).json, "last") == 5; }, 10000));
}

TEST_F(Wrc, RequestWithInvalidUtf8IsRefusedBeforeTheWorker) {
  int32_t pid = worker();
  KUL *data = nullptr;
  ASSERT_EQ(kul_create_object(&data), 0u);
  ASSERT_EQ(kul_set_str(data, "routerId", "ab\xed\xa0\x80"), 0u);  // an encoded surrogate
  EXPECT_EQ(request(pid, WRC_ROUTER_DUMP, 5, data).rc, (zvrc)WRC_ERROR_INVALID_INPUT);
  // An ordinary request still gets its answer, so the refusal left the worker and its channel
  // usable.
  EXPECT_EQ(request(pid, WRC_WORKER_DUMP, 5).rc, 0u);
}

TEST_F(Wrc, VerboseFrameLogsMaskSecrets) {
  cfg_.log_verbose = true;
  int32_t pid = worker();
  KUL *data = nullptr;
  ASSERT_EQ(kul_from_json(&data, "{\"iceParameters\":{\"usernameFragment\":\"uf\",\"password\":\"hunter2\"},"
                                 "\"srtpParameters\":{\"keyBase64\":\"c2VjcmV0a2V5\"}}"),
            0u);
  ASSERT_EQ(request(pid, WRC_TRANSPORT_CONNECT, 5, data).rc, 0u);
  EXPECT_TRUE(log_has("send command: ")) << log();
  EXPECT_TRUE(log_has("\"password\":\"***\"")) << log();
  // Searches the whole captured log, so a raw value in any line fails the test, not just in the
  // line of the sent command.
  EXPECT_FALSE(log_has("hunter2"));
  EXPECT_FALSE(log_has("c2VjcmV0a2V5"));
}

TEST(WrcText, ChecksTextsByClassAndLength) {
  // Lengths are given in bytes and explicitly, since one row contains a NUL that strlen would stop
  // at. A max of 0 means no limit; otherwise the limit is inclusive, so with 5 "abcde" passes and
  // "abcdef" fails.
  struct {
    const char *text;
    size_t len;
    unsigned cls;
    size_t max;
    bool ok;
  } cases[] = {
      {"plain", 5, WRC_TEXT_UTF8, 0, true},
      {"h\xc3\xa9llo", 6, WRC_TEXT_UTF8, 0, true},
      {"\xf0\x9f\x98\x80", 4, WRC_TEXT_UTF8, 0, true},
      {"\xc3", 1, WRC_TEXT_UTF8, 0, false},              // cut sequence
      {"\xc0\xaf", 2, WRC_TEXT_UTF8, 0, false},          // overlong
      {"\xed\xa0\x80", 3, WRC_TEXT_UTF8, 0, false},      // surrogate
      {"\xf4\x90\x80\x80", 4, WRC_TEXT_UTF8, 0, false},  // above U+10FFFF
      {"a\0b", 3, WRC_TEXT_UTF8, 0, false},
      {"h\xc3\xa9", 3, WRC_TEXT_ASCII, 0, false},
      {"tab\t", 4, WRC_TEXT_ASCII, 0, false},
      {"sha-256", 7, WRC_TEXT_ASCII, 0, true},
      {"0aF9", 4, WRC_TEXT_HEX, 0, true},
      {"0aG9", 4, WRC_TEXT_HEX, 0, false},
      {"abcdef", 6, WRC_TEXT_ASCII, 5, false},
      {"abcde", 5, WRC_TEXT_ASCII, 5, true},
  };
  for (auto &c : cases)
    EXPECT_EQ(wrc_text_check(c.text, c.len, c.cls, c.max) == 0, c.ok) << c.text << " class " << c.cls;
}

TEST(WrcText, RedactionMasksSecretValuesOnly) {
  // The rows fix the rules of masking: key names match in any letter case, an escaped quote does
  // not end a value, "password" as a value is left alone, and a number is not masked. An
  // unterminated secret is masked to the end of the text and gets a closing quote.
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"{\"password\":\"x\"}", "{\"password\":\"***\"}"},
      {"{\"PassWord\" : \"a\\\"b\",\"n\":1}", "{\"PassWord\" : \"***\",\"n\":1}"},
      {"{\"keyBase64\":\"QUJD\",\"cryptoSuite\":\"AES_CM_128_HMAC_SHA1_80\"}",
       "{\"keyBase64\":\"***\",\"cryptoSuite\":\"AES_CM_128_HMAC_SHA1_80\"}"},
      {"{\"note\":\"password\",\"password\":5}", "{\"note\":\"password\",\"password\":5}"},
      {"{\"password\":\"unterminated", "{\"password\":\"***\""},
      {"no json at all", "no json at all"},
  };
  for (auto &c : cases) {
    zvxstr *x = zvxstr_create();
    ASSERT_EQ(wrc_log_redact(c.in, strlen(c.in), x), 0u);
    EXPECT_STREQ(zvxstr_data(x), c.out);
    zvxstr_destroy(x);
  }
}

TEST_F(WrcConcurrency, ManyWaitersRaceAKilledWorkerAndLateReplies) {
  int32_t slow = worker({"delay=50"});
  wrc_worker_load_adjust(slow, 1);  // busy: the next router gets a new worker
  int32_t hung = worker({"hang"}, true);
  ASSERT_NE(slow, hung);
  std::atomic<int> ok{0}, timed_out{0}, gone{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 6; ++k) {
        // Even threads use the hung worker without a deadline, odd ones the slow worker with 1 s.
        // That makes four threads of six requests, 24, for each worker.
        zvrc rc = request(i % 2 ? slow : hung, WRC_WORKER_DUMP, i % 2 ? 1 : -1).rc;
        if (rc == 0) ++ok;
        else if (rc == PD_ERROR_WORKER_COMMAND_TIMEOUT) ++timed_out;
        else if (rc == PD_ERROR_WORKER_EXIT || rc == PD_ERROR_RESOURCE_NOT_FOUND) ++gone;
        else ++other;
      }
    });
  // Each thread's first request to the hung worker waits for it.
  EXPECT_TRUE(eventually([&] { return pending_to(hung) == 4; }, 10000));
  ASSERT_EQ(kill(hung, SIGKILL), 0);
  for (auto &t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  // The first request of each even thread fails when the worker dies and the other five find it
  // dying or gone, so all 24 end here whichever of the two codes they get.
  EXPECT_EQ(gone.load(), 24);
  // Timeouts are allowed for the slow worker, since a loaded machine can push a 50 ms answer past
  // 1 s; the check after this one still demands at least one real reply.
  EXPECT_EQ(ok.load() + timed_out.load(), 24);
  EXPECT_GT(ok.load(), 0);
}

}  // namespace
