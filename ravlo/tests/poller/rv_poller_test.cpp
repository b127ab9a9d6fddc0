// Poller, plain adapter and timed tasks over socket pairs, with the loop on its own thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rv_poller.h"
#include "rv_poller_adapter.h"
#include "rv_schedule.h"
#include "rv_test_wait.h"

namespace {

using namespace std::chrono_literals;

// Drives the poller with real descriptors, while handlers note what happened in atomics that the
// test thread waits on. The fixture makes a poller with four threads and one idle slot that keeps
// the loop from ending; slots may be added before or after start(). Most slots carry a probe as
// user data: its handler drains the descriptor and returns the result the test chose, and its
// dispose function counts. Shutdown, join and destroy must follow in that order, and the probes
// must outlive them.
bool fd_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Shared between the poller's threads and the test. The test sets result and sleep_ms, the handler
// and dispose functions write the rest.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> disposed{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> bytes{0};
  std::atomic<int64_t> result{0};
  std::atomic<int> sleep_ms{0};
  std::atomic<uint32_t> last_events{0};
};

// Reads until nothing is left, because an edge-triggered slot gets no new event for bytes it left
// behind. The result is loaded last, so a test can still change it during a run.
int64_t probe_ready(rv_poller_slot *s, uint32_t events) {
  Probe *p = (Probe *)s->user_data;
  // fetch_add returns the count before this run; anything but 0 means that another run of the same
  // slot has not finished.
  if (p->inside.fetch_add(1)) p->overlap++;
  p->last_events = events;
  if (int ms = p->sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  char buf[256];
  ssize_t n;
  while ((n = read(s->fd, buf, sizeof(buf))) > 0) p->bytes += (int)n;
  // Raised after the reading, so a test that sees the run also sees its bytes.
  p->runs++;
  p->inside--;
  return p->result.load();
}

void probe_dispose(rv_poller_slot *s) {
  ((Probe *)s->user_data)->disposed++;
}

// The poller owns each descriptor registered with it and closes it with its slot; tests close just
// the other ends. A test that joins the loop itself must clear running, or TearDown would join the
// thread twice.
class RvPoller : public ::testing::Test {
 protected:
  rv_poller *poller = nullptr;
  pthread_t loop{};
  bool running = false;
  int keep[2] = {-1, -1};  // a user slot that keeps the loop alive
  // A deque does not move its elements when it grows at the end, so references handed out earlier
  // stay valid.
  std::deque<Probe> probes;  // outlive the poller: slots may be disposed in TearDown

  Probe &probe() {
    return probes.emplace_back();
  }

  void SetUp() override {
    ASSERT_EQ(rv_poller_create(4, 8, &poller), 0u);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, keep), 0);
    // Nothing is written to the other end, so this slot needs no handler; it only counts as a user
    // slot.
    rv_poller_slot t{keep[0], nullptr, nullptr, nullptr, EPOLLIN, 0, 0, poller};
    ASSERT_EQ(rv_poller_add(&t), 0u);
  }
  void start() {
    ASSERT_EQ(rv_poller_poll_in_thread(poller, &loop), 0u);
    running = true;
  }
  void TearDown() override {
    // Asked for even if no loop was started. The join comes before the destroy because the loop
    // thread works on the poller.
    rv_poller_shutdown_request(poller);
    if (running) pthread_join(loop, nullptr);
    rv_poller_destroy(&poller);
    EXPECT_EQ(poller, nullptr);
    if (keep[1] >= 0) close(keep[1]);
  }
  // Registers one end of a new socket pair; returns the other end.
  int add_pair(Probe *p, uint32_t events = EPOLLIN, uint32_t mod = EPOLLET, int64_t timeout = 0, int *mine = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    // From here sv[0] belongs to the slot, with probe_dispose called when it goes; mine only lets
    // a test name it.
    rv_poller_slot t{sv[0], p, probe_ready, probe_dispose, events, mod, timeout, poller};
    EXPECT_EQ(rv_poller_add(&t), 0u);
    if (mine) *mine = sv[0];
    return sv[1];
  }
};

TEST(RvPollerCreate, ArgumentLimits) {
  // Not null, so that the check for null below proves that a failed create clears it.
  rv_poller *p = (rv_poller *)1;
  EXPECT_EQ(rv_poller_create(1025, 1, &p), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(rv_poller_create(1, 1025, &p), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(rv_poller_create(1, 1, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_NE(rv_poller_create(1024, 1, &p), 0u);  // the pool refuses more than 1023 threads
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(rv_poller_create(1, 0, &p), 0u);
  rv_poller_poll(p);  // no user slot: returns at once
  rv_poller_poll(p);  // and can be polled again
  rv_poller_destroy(&p);
  // The first destroy cleared the pointer, so this call and the one with null have nothing to do.
  rv_poller_destroy(&p);
  rv_poller_destroy(nullptr);
}

TEST_F(RvPoller, HandlerResultDecidesRearm) {
  Probe &p = probe();
  int peer = add_pair(&p);
  start();
  ASSERT_EQ(write(peer, "abc", 3), 3);
  ASSERT_TRUE(rvtest_wait([&] { return p.runs == 1; }));
  ASSERT_EQ(write(peer, "de", 2), 2);  // 0: re-armed with its own events
  ASSERT_TRUE(rvtest_wait([&] { return p.runs == 2 && p.bytes == 5; }));
  // Set before the write, so the third run is the one that returns -1 and ends the slot.
  p.result = -1;
  ASSERT_EQ(write(peer, "f", 1), 1);
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));
  EXPECT_EQ(p.runs, 3);
  char c;
  // A read of 0 bytes is end of stream.
  EXPECT_EQ(read(peer, &c, 1), 0);  // our end was closed
  close(peer);
}

TEST_F(RvPoller, PositiveResultArmsThatMaskOnly) {
  Probe &p = probe();
  // The handler asks for EPOLLOUT in place of its own EPOLLIN, so later runs come without any
  // write from the peer.
  p.result = EPOLLOUT;
  int peer = add_pair(&p);
  start();
  ASSERT_EQ(write(peer, "x", 1), 1);
  ASSERT_TRUE(rvtest_wait([&] { return p.runs >= 2; }));  // the socket is writable at once
  EXPECT_TRUE(p.last_events & EPOLLOUT);
  // The socket stays writable, so runs go on and the next one picks up this result.
  p.result = -1;
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));
  close(peer);
}

TEST_F(RvPoller, DuplicateAddRefusedFirstKeepsWorking) {
  Probe &p = probe();
  int mine = -1;
  int peer = add_pair(&p, EPOLLIN, EPOLLET, 0, &mine);
  Probe &q = probe();
  // One descriptor holds one slot. The refused add must neither close the descriptor nor call the
  // dispose function of the second probe, since the first slot still owns both.
  rv_poller_slot t{mine, &q, probe_ready, probe_dispose, EPOLLIN, 0, 0, poller};
  EXPECT_EQ(rv_poller_add(&t), (zvrc)ZV_ERROR_INVALID_STATE);
  EXPECT_TRUE(fd_open(mine));
  start();
  ASSERT_EQ(write(peer, "x", 1), 1);
  ASSERT_TRUE(rvtest_wait([&] { return p.runs == 1; }));
  EXPECT_EQ(q.runs, 0);
  EXPECT_EQ(q.disposed, 0);
  close(peer);
}

TEST_F(RvPoller, RemoveOfUnknownDescriptorLeavesItOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The descriptor was not added, so removing it must not close it: the caller still owns it.
  rv_poller_remove(poller, fds[0]);
  EXPECT_TRUE(fd_open(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(RvPoller, BadTemplatesRefused) {
  EXPECT_EQ(rv_poller_add(nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  rv_poller_slot t{-1, nullptr, nullptr, nullptr, EPOLLIN, 0, 0, poller};
  EXPECT_EQ(rv_poller_add(&t), (zvrc)ZV_ERROR_INVALID_ARGS);
  // A timer template that gives neither a handler nor a timeout.
  rv_poller_slot timer{0, nullptr, nullptr, nullptr, RV_POLLTIMEOUT, 0, 0, poller};
  EXPECT_EQ(rv_poller_add(&timer), (zvrc)ZV_ERROR_INVALID_ARGS);
}

TEST_F(RvPoller, LastUserSlotRemovalEndsLoop) {
  Probe &p = probe();
  p.result = -1;
  int peer = add_pair(&p);
  // Takes away the idle slot before the loop starts, so the probe's slot is the only one left and
  // its end is the end of the loop.
  rv_poller_remove(poller, keep[0]);
  start();
  ASSERT_EQ(write(peer, "x", 1), 1);
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));
  pthread_join(loop, nullptr);  // ends by itself
  running = false;
  close(peer);
}

TEST_F(RvPoller, IdleTimeoutClosesSlot) {
  Probe &p = probe();
  // The peer stays silent, so only the timeout can dispose of the slot, and it does so without
  // running the handler.
  int peer = add_pair(&p, EPOLLIN, EPOLLET, 1);
  start();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(p.runs, 0);
  close(peer);
}

TEST_F(RvPoller, RunningHandlerNeverExpires) {
  Probe &p = probe();
  // Longer than the timeout of the slot, so the timeout passes while the handler is inside.
  p.sleep_ms = 2500;
  int peer = add_pair(&p, EPOLLIN, EPOLLET, 1);
  start();
  ASSERT_EQ(write(peer, "x", 1), 1);
  ASSERT_TRUE(rvtest_wait([&] { return p.inside == 1; }));
  // 2000 ms of a run of 2500 ms: the check falls inside the run.
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(p.disposed, 0);
  // The current run has already read its sleep time, so this shortens only later ones.
  p.sleep_ms = 0;
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));  // expires after the run
  close(peer);
}

TEST_F(RvPoller, HangupWithDataReadsFirst) {
  Probe &p = probe();
  int peer = add_pair(&p, EPOLLIN | EPOLLRDHUP);
  // Data and hang-up are both waiting before the loop starts, so the slot must hand over the ten
  // bytes before it is disposed of.
  ASSERT_EQ(write(peer, "last words", 10), 10);
  close(peer);
  start();
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));
  EXPECT_EQ(p.bytes, 10);
}

TEST_F(RvPoller, HangupWithoutReadableDataClosesWithoutRun) {
  Probe &p = probe();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // A pipe end open for writing has nothing to read, so on an error the poller can close the slot
  // without asking the handler.
  rv_poller_slot t{fds[1], &p, probe_ready, probe_dispose, EPOLLOUT, EPOLLET, 0, poller};
  close(fds[0]);  // the write end now reports EPOLLERR alone
  ASSERT_EQ(rv_poller_add(&t), 0u);
  start();
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));
  EXPECT_EQ(p.runs, 0);
}

TEST_F(RvPoller, SetTimeoutAndVisit) {
  Probe &p = probe();
  int mine = -1;
  int peer = add_pair(&p, EPOLLIN, EPOLLET, 0, &mine);
  int seen = 0;
  // The visitor gets the slot's user data and the caller's argument. It runs before the call
  // returns, so seen can be checked right after.
  EXPECT_TRUE(rv_poller_fd_visit(
      poller, mine, [](rv_poller *, void *ud, void *arg) { *(int *)arg = ud ? 1 : 2; }, &seen));
  EXPECT_EQ(seen, 1);
  // The return value tells whether the descriptor is managed at all.
  EXPECT_FALSE(rv_poller_fd_visit(poller, 12345, [](rv_poller *, void *, void *) {}, nullptr));
  EXPECT_TRUE(rv_poller_fd_is_managed(poller, mine));
  start();
  // The slot was added without a timeout; setting one while the loop runs must take effect on it.
  rv_poller_set_timeout(poller, mine, 1);
  ASSERT_TRUE(rvtest_wait([&] { return p.disposed == 1; }));
  EXPECT_FALSE(rv_poller_fd_is_managed(poller, mine));
  close(peer);
}

TEST_F(RvPoller, DestroyDisposesEverySlotOnce) {
  Probe &p = probe();
  int peers[3];
  // Three slots share one probe, so a count of exactly 3 rules out both a missed and a doubled
  // dispose.
  for (int &x : peers) x = add_pair(&p);
  start();
  rv_poller_shutdown_request(poller);
  pthread_join(loop, nullptr);
  running = false;
  // Checked without waiting: the slots are disposed of before the loop thread ends.
  EXPECT_EQ(p.disposed, 3);
  for (int x : peers) close(x);
}

TEST_F(RvPoller, PlainAdapterForwardsAndDisposes) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  struct State {
    std::atomic<int> events{0};
    std::atomic<int> disposed{0};
    std::atomic<bool> pending{true};
  } st;
  auto on_event = [](rv_poller_adapter *pa, void *ud, uint32_t) -> int64_t {
    State *s = (State *)ud;
    char buf[16];
    // Reads until the adapter returns 0 or less, so no bytes of the edge are left behind.
    while (pa->read(pa, buf, sizeof(buf)) > 0) {
    }
    EXPECT_EQ(pa->write(pa, "pong", 4), 4);
    // Four bytes fit into the socket at once, so nothing should be pending after the write.
    s->pending = pa->has_pending_write(pa);
    s->events++;
    return -1;
  };
  auto on_dispose = [](rv_poller_adapter *, void *ud) { ((State *)ud)->disposed++; };
  ASSERT_EQ(rv_direct_poller_adapter_create(poller, sv[0], on_event, on_dispose, &st, EPOLLIN, EPOLLET, 0), 0u);
  start();
  ASSERT_EQ(write(sv[1], "ping", 4), 4);
  // Dispose comes after the handler's last run, so the other fields are final once it is seen.
  ASSERT_TRUE(rvtest_wait([&] { return st.disposed == 1; }));
  EXPECT_EQ(st.events, 1);
  EXPECT_FALSE(st.pending);
  char buf[8];
  EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 4);
  close(sv[1]);
}

TEST_F(RvPoller, PlainAdapterFailureOwnsSocketOnce) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  // A regular file cannot go into epoll: the poller closes it, and nobody closes it twice.
  int f = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  // The descriptor is taken over even though the call fails, so the caller must not close it
  // afterwards.
  EXPECT_NE(rv_direct_poller_adapter_create(poller, f, nullptr, nullptr, nullptr, EPOLLIN, 0, 0), 0u);
  EXPECT_FALSE(fd_open(f));
  // Already managed: the call is refused, but the descriptor stays open because the idle slot owns
  // it.
  EXPECT_EQ(rv_direct_poller_adapter_create(poller, keep[0], nullptr, nullptr, nullptr, EPOLLIN, 0, 0),
            (zvrc)ZV_ERROR_INVALID_STATE);
  EXPECT_TRUE(fd_open(keep[0]));
  close(sv[0]);
  close(sv[1]);
}

// A plain-adapter handler that reads at most `per_run` bytes per run: one that stops before
// "again" must be run again for what it left, one that read to "again" for what comes later.
TEST_F(RvPoller, PlainAdapterRunsAgainForUnreadBytes) {
  struct State {
    size_t per_run;
    std::atomic<int> bytes{0};
    std::atomic<int> runs{0};
  };
  // With 1, "abcde" needs five runs from a single write; with 64, one run can read everything up
  // to "again".
  for (size_t per_run : {size_t(1), size_t(64)}) {
    SCOPED_TRACE(per_run);
    State st{per_run};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    auto on_event = [](rv_poller_adapter *pa, void *ud, uint32_t) -> int64_t {
      State *s = (State *)ud;
      char buf[64];
      for (size_t left = s->per_run; left;) {
        // Asks for no more than the run has left, so with 1 the handler stops before it has seen
        // "again".
        ssize_t n = pa->read(pa, buf, left < sizeof(buf) ? left : sizeof(buf));
        if (n <= 0) break;
        s->bytes += (int)n;
        left -= (size_t)n;
      }
      s->runs++;
      return 0;
    };
    ASSERT_EQ(rv_direct_poller_adapter_create(poller, sv[0], on_event, nullptr, &st, EPOLLIN, EPOLLET, 0), 0u);
    // The second pass finds the loop already running.
    if (!running) start();
    ASSERT_EQ(write(sv[1], "abcde", 5), 5);
    ASSERT_TRUE(rvtest_wait([&] { return st.bytes == 5; }));
    ASSERT_EQ(write(sv[1], "fg", 2), 2);
    ASSERT_TRUE(rvtest_wait([&] { return st.bytes == 7; }));
    // Seven bytes at one per run need at least seven runs.
    if (per_run == 1) EXPECT_GE(st.runs, 7);
    rv_poller_remove(poller, sv[0]);
    close(sv[1]);
  }
}

// A slot added ready runs on the adding thread: at once outside a handler (even before a loop
// runs), after the adding handler's run inside one; a slot removed before that first run never
// runs. Afterwards each is an ordinary edge-triggered slot.
TEST_F(RvPoller, AddReadyRunsOnTheAddingThread) {
  Probe &direct = probe();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "hello", 5), 5);
  rv_poller_slot t{sv[0], &direct, probe_ready, probe_dispose, EPOLLIN, EPOLLET, 0, poller};
  ASSERT_EQ(rv_poller_add_ready(&t, EPOLLIN), 0u);
  // Checked without waiting and with no loop started: the run happened inside the add.
  EXPECT_EQ(direct.runs, 1);
  EXPECT_EQ(direct.bytes, 5);
  // The handler gets the event mask that was passed to the add.
  EXPECT_EQ(direct.last_events, (uint32_t)EPOLLIN);
  // A timer cannot be added as ready, even with a handler and a timeout set.
  rv_poller_slot timer{-1, &direct, probe_ready, nullptr, RV_POLLTIMEOUT, 0, 10, poller};
  EXPECT_EQ(rv_poller_add_ready(&timer, EPOLLIN), (zvrc)ZV_ERROR_INVALID_ARGS);

  // Shared by the parent's and the child's handlers: the parent notes its thread and its end, the
  // child compares itself with both.
  struct Adder {
    rv_poller_slot child;       // added ready by the parent's handler
    bool remove_first;          // and removed by it before its first run
    std::atomic<bool> parent_done{false};
    std::atomic<bool> child_after_parent{false};
    std::atomic<bool> same_thread{false};
    std::atomic<int> child_runs{0};
    std::atomic<int> child_disposed{0};
    pthread_t parent_thread{};
  };
  auto child_ready = [](rv_poller_slot *s, uint32_t) -> int64_t {
    Adder *a = (Adder *)s->user_data;
    a->child_after_parent = a->parent_done.load();
    a->same_thread = pthread_equal(pthread_self(), a->parent_thread) != 0;
    char buf[64];
    while (read(s->fd, buf, sizeof(buf)) > 0) {
    }
    a->child_runs++;
    return 0;
  };
  auto child_dispose = [](rv_poller_slot *s) { ((Adder *)s->user_data)->child_disposed++; };
  auto parent_ready = [](rv_poller_slot *s, uint32_t) -> int64_t {
    Adder *a = (Adder *)s->user_data;
    char buf[64];
    while (read(s->fd, buf, sizeof(buf)) > 0) {
    }
    // Stored before the child is added, since the child's handler compares its own thread with it.
    a->parent_thread = pthread_self();
    EXPECT_EQ(rv_poller_add_ready(&a->child, EPOLLIN), 0u);
    if (a->remove_first) rv_poller_remove(s->poller, a->child.fd);
    // Set as the last step, so a child run nested in the add would still read false here.
    a->parent_done = true;
    return -1;
  };
  start();
  // The count starts again at 0, so the wait below sees just the run for the new byte.
  direct.runs = 0;
  ASSERT_EQ(write(sv[1], "x", 1), 1);  // registered like any slot after its first run
  EXPECT_TRUE(rvtest_wait([&] { return direct.runs == 1; }));
  for (bool remove_first : {false, true}) {
    SCOPED_TRACE(remove_first);
    int pa[2], ch[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pa), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ch), 0);
    Adder a;
    a.child = rv_poller_slot{ch[0], &a, child_ready, child_dispose, EPOLLIN, EPOLLET, 0, poller};
    a.remove_first = remove_first;
    rv_poller_slot parent{pa[0], &a, parent_ready, nullptr, EPOLLIN, EPOLLET, 0, poller};
    ASSERT_EQ(rv_poller_add(&parent), 0u);
    ASSERT_EQ(write(pa[1], "go", 2), 2);
    if (remove_first) {
      // A slot that never ran is still disposed of, and its descriptor is closed.
      ASSERT_TRUE(rvtest_wait([&] { return a.child_disposed == 1; }));
      EXPECT_EQ(a.child_runs, 0);
      EXPECT_FALSE(fd_open(ch[0]));
    } else {
      ASSERT_TRUE(rvtest_wait([&] { return a.child_runs == 1; }));
      EXPECT_TRUE(a.child_after_parent);
      EXPECT_TRUE(a.same_thread);
      // The first run was given by the add; this byte must bring the second through the loop.
      ASSERT_EQ(write(ch[1], "y", 1), 1);
      EXPECT_TRUE(rvtest_wait([&] { return a.child_runs == 2; }));
      rv_poller_remove(poller, ch[0]);
      // The handlers use a, which lives only for this pass, so the slot has to be gone before it
      // ends.
      ASSERT_TRUE(rvtest_wait([&] { return a.child_disposed == 1; }));
    }
    close(pa[1]);
    close(ch[1]);
  }
  close(sv[1]);
}

// A closed edge-triggered slot leaves the epoll set with its descriptor: the number, reused,
// serves the next slot, and nothing more reaches the old one.
TEST_F(RvPoller, ClosedSlotsNumberServesTheNextSlot) {
  Probe &first = probe();
  first.result = -1;
  int mine = -1;
  int peer = add_pair(&first, EPOLLIN, EPOLLET, 0, &mine);
  start();
  ASSERT_EQ(write(peer, "a", 1), 1);
  ASSERT_TRUE(rvtest_wait([&] { return first.disposed == 1; }));
  EXPECT_FALSE(fd_open(mine));
  Probe &next = probe();
  int reused = -1;
  int peer2 = add_pair(&next, EPOLLIN, EPOLLET, 0, &reused);
  // The system hands out the lowest free number, so the new socket gets the one just closed.
  EXPECT_EQ(reused, mine);  // the lowest free number
  ASSERT_EQ(write(peer2, "bc", 2), 2);
  ASSERT_TRUE(rvtest_wait([&] { return next.bytes == 2; }));
  // Still 1: the bytes for the reused number must not reach the closed slot.
  EXPECT_EQ(first.runs, 1);
  close(peer);
  close(peer2);
}

// A listener shared by every thread's set: a connection left in the backlog while one run
// serves another wakes a second thread, the runs overlap; a run that drops the interest stops
// them until it is armed again.
TEST_F(RvPoller, SharedListenerServesABacklogOnAnotherThreadAtOnce) {
  // Counts runs that are inside at once and keeps the highest count in most_inside.
  struct Listener {
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> accepted{0};
    std::atomic<int> disposed{0};
    std::atomic<int64_t> result{0};
  } l;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(lfd, 16), 0);
  // The bind left the port at 0 for the system to choose; this writes the chosen one back into the
  // address that dial uses.
  ASSERT_EQ(getsockname(lfd, (sockaddr *)&a, &len), 0);
  auto on_accept = [](rv_poller_slot *s, uint32_t) -> int64_t {
    Listener *l = (Listener *)s->user_data;
    // Accepts one connection per run, so a second one stays in the backlog and can wake another
    // thread.
    int c = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The connection may have gone to another thread; 0 keeps the listener armed.
    if (c < 0) return 0;
    int n = ++l->inside;
    // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends once m is
    // no smaller than n.
    for (int m = l->most_inside; n > m && !l->most_inside.compare_exchange_weak(m, n);) {
    }
    // The first connection waits (at most 5 s) for a second run to join it.
    (void)rvtest_wait([&] { return l->most_inside.load() >= 2 || l->accepted.load() >= 1; }, 5000);
    close(c);
    l->inside--;
    l->accepted++;
    return l->result.load();
  };
  auto on_dispose = [](rv_poller_slot *s) { ((Listener *)s->user_data)->disposed++; };
  // An exclusive slot takes neither edge-triggered nor one-shot mode, nor a timeout, nor an add as
  // ready. Each refusal leaves the listener open, so the same descriptor can be added properly
  // below.
  for (uint32_t bad : {(uint32_t)EPOLLET, (uint32_t)EPOLLONESHOT}) {
    rv_poller_slot t{lfd, &l, on_accept, on_dispose, EPOLLIN, EPOLLEXCLUSIVE | bad, 0, poller};
    EXPECT_EQ(rv_poller_add(&t), (zvrc)ZV_ERROR_INVALID_ARGS);
  }
  rv_poller_slot timed{lfd, &l, on_accept, on_dispose, EPOLLIN, EPOLLEXCLUSIVE, 5, poller};
  EXPECT_EQ(rv_poller_add(&timed), (zvrc)ZV_ERROR_INVALID_ARGS);
  rv_poller_slot t{lfd, &l, on_accept, on_dispose, EPOLLIN, EPOLLEXCLUSIVE, 0, poller};
  EXPECT_EQ(rv_poller_add_ready(&t, EPOLLIN), (zvrc)ZV_ERROR_INVALID_ARGS);
  ASSERT_EQ(rv_poller_add(&t), 0u);
  start();
  std::vector<int> clients;
  // A connect completes once the connection is in the backlog, so dialling does not wait for an
  // accept.
  auto dial = [&] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, (sockaddr *)&a, sizeof a), 0);
    clients.push_back(c);
  };
  dial();
  dial();
  ASSERT_TRUE(rvtest_wait([&] { return l.accepted == 2; }));
  EXPECT_EQ(l.most_inside, 2);

  l.result = EPOLLERR;  // no interest: the listener leaves every set
  dial();
  ASSERT_TRUE(rvtest_wait([&] { return l.accepted == 3; }));
  dial();
  // Gives a wrong wake-up time to show; the fourth connection stays in the backlog meanwhile.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(l.accepted, 3);
  l.result = 0;
  // The waiting connection is reported as soon as the interest is back; no new one is needed. The
  // result was set to 0 first, so this run leaves the listener armed.
  ASSERT_EQ(rv_poller_arm_events(poller, lfd, EPOLLIN), 0u);
  EXPECT_TRUE(rvtest_wait([&] { return l.accepted == 4; }));

  rv_poller_remove(poller, lfd);
  EXPECT_TRUE(rvtest_wait([&] { return l.disposed == 1; }));
  EXPECT_FALSE(fd_open(lfd));
  for (int c : clients) close(c);
}

// Slots that one event thread adds in a burst (connections it accepted) spread over every
// thread's set: their later events run on all four threads.
TEST_F(RvPoller, SlotsAddedInABurstSpreadOverTheThreads) {
  // on_burst cannot capture anything as a plain function, so the poller and the handler for the
  // new slots reach it through here.
  struct Spread {
    std::mutex mtx;
    std::set<pthread_t> threads;
    std::atomic<int> runs{0};
    std::vector<int> peers;
    std::vector<int> mine;
    std::atomic<bool> added{false};
    rv_poller *poller;
    rv_poller_on_ready on_run;
  } sp;
  sp.poller = poller;
  auto on_run = [](rv_poller_slot *s, uint32_t) -> int64_t {
    Spread *sp = (Spread *)s->user_data;
    char buf[8];
    while (read(s->fd, buf, sizeof buf) > 0) {
    }
    {
      // Runs of different slots may insert at the same time, and the set has no protection of its
      // own.
      std::lock_guard<std::mutex> lk(sp->mtx);
      sp->threads.insert(pthread_self());
    }
    sp->runs++;
    return 0;
  };
  auto on_burst = [](rv_poller_slot *s, uint32_t) -> int64_t {
    Spread *sp = (Spread *)s->user_data;
    char buf[8];
    while (read(s->fd, buf, sizeof buf) > 0) {
    }
    // All sixteen adds come from inside one handler run, and so from one thread; that thread must
    // not keep all the slots.
    for (int i = 0; i < 16; ++i) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
      rv_poller_slot t{sv[0], sp, sp->on_run, nullptr, EPOLLIN, EPOLLET, 0, sp->poller};
      EXPECT_EQ(rv_poller_add(&t), 0u);
      sp->mine.push_back(sv[0]);
      sp->peers.push_back(sv[1]);
    }
    // Set after both vectors are filled; the test reads them only once it sees this.
    sp->added = true;
    return -1;
  };
  sp.on_run = on_run;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  rv_poller_slot burst{sv[0], &sp, on_burst, nullptr, EPOLLIN, EPOLLET, 0, poller};
  ASSERT_EQ(rv_poller_add(&burst), 0u);
  start();
  ASSERT_EQ(write(sv[1], "go", 2), 2);
  ASSERT_TRUE(rvtest_wait([&] { return sp.added.load(); }));
  ASSERT_EQ(sp.peers.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(write(sp.peers[(size_t)i], "x", 1), 1);
    // Waits for each run before the next write, so at most one slot is ready at a time and the
    // spread does not come from busy threads.
    ASSERT_TRUE(rvtest_wait([&] { return sp.runs == i + 1; }));
  }
  std::lock_guard<std::mutex> lk(sp.mtx);
  // Four is the thread count given in SetUp.
  EXPECT_EQ(sp.threads.size(), 4u);
  for (int fd : sp.mine) rv_poller_remove(poller, fd);
  for (int fd : sp.peers) close(fd);
  close(sv[1]);
}

TEST_F(RvPoller, EventsBetweenLoopsGoToTheNextLoop) {
  start();
  rv_poller_shutdown_request(poller);
  pthread_join(loop, nullptr);
  running = false;
  // Slots can be added while no loop runs, after an earlier one has ended.
  Probe &p = probe();
  int peer = add_pair(&p);
  close(keep[1]);  // the first loop's end closed every slot: a new one keeps the next loop alive
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, keep), 0);
  rv_poller_slot t{keep[0], nullptr, nullptr, nullptr, EPOLLIN, 0, 0, poller};
  ASSERT_EQ(rv_poller_add(&t), 0u);
  ASSERT_EQ(write(peer, "x", 1), 1);
  // Time for a stray run to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.runs, 0);  // no loop runs
  start();
  // The byte that arrived between the loops must still bring a run.
  ASSERT_TRUE(rvtest_wait([&] { return p.runs == 1 && p.bytes == 1; }));
  close(peer);
}

// The default pool has one thread per processor the process may run on.
TEST(RvPollerCreate, DefaultPoolFollowsAffinity) {
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  CPU_ZERO(&one);
  // Keeps just the first processor the process is allowed to use, so the default must come out as
  // one thread.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  // Counts the pool's threads by the names the kernel lists for this process. A thread that ends
  // during the walk has no file left to open and is passed over; without the directory the count
  // is 0.
  auto pool_threads = [] {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
      char path[64], name[32] = {};
      snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
      if (FILE *f = fopen(path, "r")) {
        if (fgets(name, sizeof(name), f) && strncmp(name, "poller-tp-", 10) == 0) n++;
        fclose(f);
      }
    }
    if (d) closedir(d);
    return n;
  };
  // Only the difference counts, so pool threads that exist already do not disturb the result.
  const int before = pool_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  rv_poller *p = nullptr;
  // A thread count of 0 asks for the default.
  zvrc rc = rv_poller_create(0, 1, &p);
  // Restored before the result is checked, so a failed create does not leave the test thread bound
  // to one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(pool_threads() - before, 1);
  rv_poller_destroy(&p);
}

// cancels counts dropped tasks; poller and chained serve the task that schedules another from
// inside its run.
struct TaskProbe {
  std::atomic<int> runs{0};
  std::atomic<int> cancels{0};
  std::chrono::steady_clock::time_point fired;
  rv_poller *poller = nullptr;
  std::atomic<int> chained{0};
};

void task_run(void *ud) {
  TaskProbe *t = (TaskProbe *)ud;
  // A plain field, so it is written before runs is raised; a test that has seen the run may read
  // it.
  t->fired = std::chrono::steady_clock::now();
  t->runs++;
}

void task_cancel(void *ud) {
  ((TaskProbe *)ud)->cancels++;
}

TEST_F(RvPoller, ScheduleFiresOnce) {
  TaskProbe a, b;
  start();
  auto t0 = std::chrono::steady_clock::now();
  rv_schedule_task ta{task_run, task_cancel, &a, poller, 1};
  // The last field is the delay in milliseconds.
  rv_schedule_task tb{task_run, task_cancel, &b, poller, 1500};
  ASSERT_EQ(rv_schedule(&ta), 0u);
  ASSERT_EQ(rv_schedule(&tb), 0u);
  ASSERT_TRUE(rvtest_wait([&] { return b.runs == 1; }));
  EXPECT_EQ(a.runs, 1);
  // A task that ran is not cancelled as well.
  EXPECT_EQ(a.cancels + b.cancels, 0);
  EXPECT_LT(a.fired - t0, 500ms);
  // The bound lies a little under the 1500 ms asked for, which leaves room for coarse timing.
  EXPECT_GE(b.fired - t0, 1400ms);
  // A delay of 0 is refused, and so is the task without a run function below.
  rv_schedule_task bad{task_run, nullptr, &a, poller, 0};
  EXPECT_EQ(rv_schedule(&bad), (zvrc)ZV_ERROR_INVALID_ARGS);
  bad = {nullptr, nullptr, &a, poller, 5};
  EXPECT_EQ(rv_schedule(&bad), (zvrc)ZV_ERROR_INVALID_ARGS);
}

TEST_F(RvPoller, ScheduleDroppedAtShutdownCancelsOnce) {
  TaskProbe a, b;
  start();
  // A minute is far beyond the test, so only the shutdown can end these tasks.
  rv_schedule_task ta{task_run, task_cancel, &a, poller, 60000};
  // The cancel function may be null; the task is then dropped without a call.
  rv_schedule_task tb{task_run, nullptr, &b, poller, 60000};
  ASSERT_EQ(rv_schedule(&ta), 0u);
  ASSERT_EQ(rv_schedule(&tb), 0u);
  rv_poller_shutdown_request(poller);
  pthread_join(loop, nullptr);
  running = false;
  // Cancelling is finished when the loop thread ends, so no wait is needed.
  EXPECT_EQ(a.cancels, 1);
  EXPECT_EQ(a.runs, 0);
  EXPECT_EQ(b.runs, 0);
}

TEST_F(RvPoller, ScheduleFromRunIsIndependent) {
  TaskProbe a;
  a.poller = poller;
  start();
  rv_schedule_task t{[](void *ud) {
                       TaskProbe *p = (TaskProbe *)ud;
                       p->runs++;
                       // The count before the increment is 0 only in the first run, so just one
                       // more task is scheduled.
                       if (p->chained++ == 0) {
                         rv_schedule_task next{task_run, task_cancel, p, p->poller, 5};
                         EXPECT_EQ(rv_schedule(&next), 0u);
                       }
                     },
                     task_cancel, &a, poller, 5};
  ASSERT_EQ(rv_schedule(&t), 0u);
  // One run of the first task and one of the task it scheduled.
  ASSERT_TRUE(rvtest_wait([&] { return a.runs == 2; }));
  EXPECT_EQ(a.cancels, 0);
}

// Many connections written to from many threads: one run per slot at a time, nothing lost.
class RvPollerConcurrency : public RvPoller {};

TEST_F(RvPollerConcurrency, OneRunPerSlotNothingLost) {
  constexpr int N = 16;
  Probe *ps[N];
  int peers[N];
  for (int i = 0; i < N; ++i) {
    ps[i] = &probe();
    // Holds each run open for a moment, which gives a second run of the same slot a chance to
    // overlap if the poller allowed it.
    ps[i]->sleep_ms = 1;
    peers[i] = add_pair(ps[i]);
  }
  start();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < 200; ++k) {
        // Each writer visits all sixteen slots but starts one further on than the one before, so
        // the writers mix on every slot.
        int i = (k + w) % N;
        while (write(peers[i], "z", 1) != 1) std::this_thread::yield();
      }
    });
  }
  for (auto &t : writers) t.join();
  int total = 0;
  ASSERT_TRUE(rvtest_wait([&] {
    // The condition is evaluated again and again, so the sum must start from 0 each time.
    total = 0;
    for (Probe *p : ps) total += p->bytes;
    // Four writers with 200 bytes each make 800.
    return total == 800;
  }));
  for (Probe *p : ps) EXPECT_EQ(p->overlap, 0);
  for (int x : peers) close(x);
  for (Probe *p : ps) {
    EXPECT_TRUE(rvtest_wait([&] { return p->disposed == 1; }));  // peer close: hang-up
  }
}

}  // namespace
