// Child processes with real children (/bin/sh, cat): pipes, exit status, signals, descriptors
// and signal dispositions the child must not inherit, and concurrent spawns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rv_poller.h"
#include "rv_proc.h"
#include "rv_test_wait.h"

namespace {

using namespace std::chrono_literals;

struct Child {
  std::mutex mtx;
  std::string out, err;
  std::atomic<int> exits{0};
  std::atomic<int> status{-1};
  std::atomic<int> out_calls{0};
  std::atomic<bool> out_after_exit{false};
  std::string out_now() {
    std::lock_guard lk(mtx);
    return out;
  }
};

void on_out(rv_proc_ctx *ctx, const char *data, size_t len) {
  auto *c = (Child *)ctx->user_data;
  std::lock_guard lk(c->mtx);
  if (c->exits) c->out_after_exit = true;
  c->out.append(data, len);
  c->out_calls++;
}
void on_err(rv_proc_ctx *ctx, const char *data, size_t len) {
  auto *c = (Child *)ctx->user_data;
  std::lock_guard lk(c->mtx);
  c->err.append(data, len);
}
void on_exit_cb(rv_proc_ctx *ctx) {
  auto *c = (Child *)ctx->user_data;
  c->status = ctx->wstatus;
  c->exits++;
}

class RvProc : public ::testing::Test {
 protected:
  rv_poller *poller = nullptr;
  pthread_t loop{};
  int keep[2] = {-1, -1};

  void SetUp() override {
    ASSERT_EQ(rv_poller_create(4, 8, &poller), 0u);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, keep), 0);
    rv_poller_slot t{keep[0], nullptr, nullptr, nullptr, EPOLLIN, 0, 0, poller};
    ASSERT_EQ(rv_poller_add(&t), 0u);
    ASSERT_EQ(rv_poller_poll_in_thread(poller, &loop), 0u);
  }
  void TearDown() override {
    rv_proc_wait_all();
    rv_proc_dispose();
    rv_poller_shutdown_request(poller);
    pthread_join(loop, nullptr);
    rv_poller_destroy(&poller);
    close(keep[1]);
  }
  pid_t spawn(Child *c, const char *path, std::vector<const char *> args, bool stdin_pipe = false,
              const char **env = nullptr) {
    args.push_back(nullptr);
    rv_proc_spec s{};
    s.poller = poller;
    s.path = path;
    s.args = args.size() > 1 ? args.data() : nullptr;
    s.env = env;
    s.user_data = c;
    s.on_stdout = on_out;
    s.on_stderr = on_err;
    s.on_exit = on_exit_cb;
    s.write_stdin = stdin_pipe;
    pid_t pid = 0;
    EXPECT_EQ(rv_proc_spawn(&s, &pid), 0u);
    EXPECT_GT(pid, 0);
    return pid;
  }
  std::string sh_out(const char *script, const char **env = nullptr) {
    Child c;
    spawn(&c, "/bin/sh", {"-c", script}, false, env);
    EXPECT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
    std::lock_guard lk(c.mtx);
    return c.out;
  }
};

}  // namespace

TEST_F(RvProc, PipesStdinThroughCat) {
  Child c;
  pid_t pid = spawn(&c, "/bin/cat", {}, true);
  ASSERT_EQ(rv_proc_stdin_write(pid, "hello ", 6, false), 0u);
  ASSERT_EQ(rv_proc_stdin_write(pid, "world", 5, true), 0u);
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
  EXPECT_EQ(c.out, "hello world");
  EXPECT_TRUE(WIFEXITED(c.status.load()));
  EXPECT_EQ(WEXITSTATUS(c.status.load()), 0);
  EXPECT_EQ(rv_proc_stdin_write(pid, "x", 1, false), (zvrc)ZV_ERROR_NOT_EXISTS);
}

TEST_F(RvProc, CloseOnIdleStdinEndsCat) {
  Child c;
  pid_t pid = spawn(&c, "/bin/cat", {}, true);
  ASSERT_EQ(rv_proc_stdin_close(pid), 0u);
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(WEXITSTATUS(c.status.load()), 0);
}

TEST_F(RvProc, StdoutStderrAndExitStatus) {
  Child c;
  spawn(&c, "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
  EXPECT_EQ(c.out, "out\n");
  EXPECT_EQ(c.err, "err\n");
  EXPECT_TRUE(WIFEXITED(c.status.load()));
  EXPECT_EQ(WEXITSTATUS(c.status.load()), 3);
}

TEST_F(RvProc, ArgumentsAndEnvironment) {
  const char *env[] = {"FOO=bar", nullptr};
  EXPECT_EQ(sh_out("echo \"[$FOO][$HOME][$0]\"", env), "[bar][][/bin/sh]\n");
  EXPECT_EQ(sh_out("echo \"[$FOO]\""), "[]\n");
  Child c;
  spawn(&c, "/bin/echo", {});  // no args: the path is the only argument
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
  EXPECT_EQ(c.out, "\n");
}

TEST_F(RvProc, LastOutputOfShortLivedChildArrives) {
  for (int i = 0; i < 30; ++i) {
    Child c;
    spawn(&c, "/bin/sh", {"-c", "printf %5000s x"});
    ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
    EXPECT_EQ(c.out.size(), 5000u) << i;
    EXPECT_FALSE(c.out_after_exit);
  }
}

TEST_F(RvProc, MissingProgramExitsWithOne) {
  Child c;
  spawn(&c, "/nonexistent/prog", {});
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
  EXPECT_TRUE(WIFEXITED(c.status.load()));
  EXPECT_EQ(WEXITSTATUS(c.status.load()), 1);
  EXPECT_NE(c.err.find("execve: /nonexistent/prog"), std::string::npos) << c.err;
}

TEST_F(RvProc, ChildInheritsNoDescriptorsAndDefaultSignals) {
  char leak_path[] = "/tmp/rvproc-leak-XXXXXX";
  int tmp = mkstemp(leak_path);
  ASSERT_GE(tmp, 0);
  int leak = dup2(tmp, 100);  // deliberately without close-on-exec
  ASSERT_EQ(leak, 100);
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &old);
  sigset_t block, oldmask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &oldmask);
  // The glob's own directory stream shows up as descriptor 3. The masks are read by the shell's
  // own process after an exec: the shell blocks every signal for a moment around each fork,
  // so a child reading the shell's status could catch that moment.
  std::string out = sh_out("cd /proc/$$/fd && echo *; ls -l /proc/$$/fd | grep -c rvproc-leak;"
                           "exec grep -E '^Sig(Ign|Blk)' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  close(leak);
  close(tmp);
  unlink(leak_path);
  EXPECT_EQ(out.substr(0, out.find('\n')), "0 1 2 3") << out;
  EXPECT_NE(out.find("\n0\n"), std::string::npos) << out;
  // Signals 32 and 33 belong to the C library's threads: sigaction refuses them, so whatever
  // the environment set for them passes through.
  auto mask_of = [&](const char *name) {
    size_t at = out.find(name);
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + strlen(name)), nullptr, 16);
  };
  const unsigned long long reserved = 3ull << 31;
  EXPECT_EQ(mask_of("SigIgn:\t") & ~reserved, 0ull) << out;
  EXPECT_EQ(mask_of("SigBlk:\t") & ~reserved, 0ull) << out;
}

struct ForkProbe {
  Child child;
  int channel_write = -1;
  std::atomic<pid_t> parent_saw{0};
};

void on_fork_probe(rv_proc_ctx *ctx, pid_t pid) {
  auto *p = (ForkProbe *)ctx->user_data;
  if (pid == 0) {
    dup2(p->channel_write, 3);  // what a worker's channel set-up does: only async-signal-safe calls
  } else {
    p->parent_saw = pid;
  }
}

void on_exit_probe(rv_proc_ctx *ctx) {
  auto *p = (ForkProbe *)ctx->user_data;
  p->child.status = ctx->wstatus;
  p->child.exits++;
}

TEST_F(RvProc, OnForkSetsUpInheritedDescriptors) {
  int ch[2];
  ASSERT_EQ(pipe2(ch, O_CLOEXEC), 0);
  ForkProbe probe;
  probe.channel_write = ch[1];
  const char *args[] = {"-c", "echo via3 >&3", nullptr};
  rv_proc_spec s{};
  s.poller = poller;
  s.path = "/bin/sh";
  s.args = args;
  s.user_data = &probe;
  s.on_exit = on_exit_probe;
  s.on_fork = on_fork_probe;
  pid_t pid = 0;
  ASSERT_EQ(rv_proc_spawn(&s, &pid), 0u);
  EXPECT_EQ(probe.parent_saw.load(), pid);
  close(ch[1]);
  ASSERT_TRUE(rvtest_wait([&] { return probe.child.exits == 1; }));
  char buf[16] = {};
  EXPECT_EQ(read(ch[0], buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "via3\n");
  EXPECT_EQ(WEXITSTATUS(probe.child.status.load()), 0);
  close(ch[0]);
}

TEST_F(RvProc, KillRefusesWhatIsNotALiveChild) {
  errno = 0;
  EXPECT_EQ(rv_proc_kill(0, SIGTERM), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rv_proc_kill(-1, SIGTERM), -1);
  EXPECT_EQ(rv_proc_kill(getpid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(rv_proc_kill_ensure(poller, 0, SIGTERM, 1, 0), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(rv_proc_kill_ensure(poller, getpid(), SIGTERM, 1, 0), 0u);  // not ours: nothing sent
}

TEST_F(RvProc, KillAndWait) {
  Child c;
  pid_t pid = spawn(&c, "/bin/sleep", {"30"});
  EXPECT_EQ(rv_proc_kill(pid, SIGTERM), 0);
  EXPECT_EQ(rv_proc_wait(pid), 0u);
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
  EXPECT_TRUE(WIFSIGNALED(c.status.load()));
  EXPECT_EQ(WTERMSIG(c.status.load()), SIGTERM);
  EXPECT_EQ(rv_proc_kill(pid, SIGTERM), -1);
  EXPECT_EQ(rv_proc_wait(pid), (zvrc)ZV_ERROR_NOT_EXISTS);
}

TEST_F(RvProc, WaitWakesOnExitWhileOutputIsOpen) {
  Child c;
  // The grandchild keeps stdout open after the child itself has exited.
  pid_t pid = spawn(&c, "/bin/sh", {"-c", "sleep 2 & exit 0"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rv_proc_wait(pid), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(c.exits, 0);
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
}

void on_exit_slow(rv_proc_ctx *ctx) {
  std::this_thread::sleep_for(300ms);  // a callback still tearing down when the registry empties
  on_exit_cb(ctx);
}

TEST_F(RvProc, WaitAllReturnsOnlyAfterTheExitCallbacks) {
  Child c;
  rv_proc_spec s{};
  s.poller = poller;
  s.path = "/bin/true";
  s.user_data = &c;
  s.on_exit = on_exit_slow;
  pid_t pid = 0;
  ASSERT_EQ(rv_proc_spawn(&s, &pid), 0u);
  ASSERT_EQ(rv_proc_wait(pid), 0u);
  rv_proc_wait_all();
  EXPECT_EQ(c.exits, 1);
}

TEST_F(RvProc, KillEnsureEndsWithFinalSignal) {
  Child c;
  pid_t pid = spawn(&c, "/bin/sh", {"-c", "trap '' INT; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(rvtest_wait([&] { return c.out_now() == "ready\n"; }));
  ASSERT_EQ(rv_proc_kill_ensure(poller, pid, SIGINT, -1, SIGKILL), 0u);
  ASSERT_TRUE(rvtest_wait([&] { return c.exits == 1; }));
  EXPECT_TRUE(WIFSIGNALED(c.status.load()));
  EXPECT_EQ(WTERMSIG(c.status.load()), SIGKILL);
  Child d;
  pid = spawn(&d, "/bin/sleep", {"30"});
  ASSERT_EQ(rv_proc_kill_ensure(poller, pid, SIGTERM, 3, SIGKILL), 0u);
  ASSERT_TRUE(rvtest_wait([&] { return d.exits == 1; }));
  EXPECT_EQ(WTERMSIG(d.status.load()), SIGTERM);
}

TEST_F(RvProc, DisposeEndsRunningChildren) {
  Child c;
  spawn(&c, "/bin/sleep", {"30"});
  auto t0 = std::chrono::steady_clock::now();
  rv_proc_dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  Child d;  // the module starts over
  spawn(&d, "/bin/sh", {"-c", "echo again"});
  ASSERT_TRUE(rvtest_wait([&] { return d.exits == 1; }));
  EXPECT_EQ(d.out, "again\n");
}

TEST(RvProcCommandLine, NoQuoting) {
  const char *args[] = {"a", "b c", nullptr};
  rv_proc_spec s{};
  s.path = "/bin/x";
  s.args = args;
  char *t = rv_proc_command_line(&s);
  EXPECT_STREQ(t, "/bin/x a b c");
  free(t);
  s.args = nullptr;
  t = rv_proc_command_line(&s);
  EXPECT_STREQ(t, "/bin/x");
  free(t);
  pid_t pid = 7;
  EXPECT_EQ(rv_proc_spawn(&s, &pid), (zvrc)ZV_ERROR_INVALID_ARGS);  // no poller
  EXPECT_EQ(pid, -1);
}

class RvProcConcurrency : public RvProc {};

TEST_F(RvProcConcurrency, SpawnsFromManyThreads) {
  constexpr int kThreads = 4, kEach = 8;
  std::vector<Child> kids(kThreads * kEach);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        spawn(&kids[t * kEach + i], "/bin/sh", {"-c", "echo $0", "x"});
      }
    });
  }
  for (auto &t : ts) t.join();
  for (auto &k : kids) {
    ASSERT_TRUE(rvtest_wait([&] { return k.exits == 1; }));
    std::lock_guard lk(k.mtx);
    EXPECT_EQ(k.out, "x\n");
  }
}
