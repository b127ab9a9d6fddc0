// The cached media worker library, run as the server's "w" mode runs it: a child execs this
// binary afresh (the worker takes its pid at start-up, so a bare fork would announce the
// parent's) with its channel on descriptors 3-6, and calls mediasoup_worker_run. The parent
// speaks the channel (4-byte native-endian length, then JSON; log lines are frames that do
// not start with '{'), gets an answer, then stops the worker with a signal and expects a
// prompt exit with status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "mediasoup-worker/lib.hpp"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// Reads exactly len bytes before the deadline; false on EOF, error or timeout.
bool read_full(int fd, void* buf, size_t len, clk::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t r = read(fd, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

bool read_frame(int fd, std::string* out, clk::time_point deadline) {
  uint32_t len = 0;
  if (!read_full(fd, &len, sizeof len, deadline)) return false;
  out->resize(len);
  return len == 0 || read_full(fd, out->data(), len, deadline);
}

bool write_frame(int fd, const std::string& msg) {
  std::string buf(sizeof(uint32_t), '\0');
  auto len = static_cast<uint32_t>(msg.size());
  std::memcpy(buf.data(), &len, sizeof len);
  buf += msg;
  return write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
}

// Waits for the child until the deadline; false if it is still running then.
bool wait_exit(pid_t pid, int* status, clk::time_point deadline) {
  while (clk::now() < deadline) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    usleep(10 * 1000);
  }
  return false;
}

constexpr const char* kWorkerFlag = "--run-media-worker";

// The child's side: the four channel ends go to 3-6 (lifted above 6 first, so no dup2
// lands on an end still to be moved); the pipes' other descriptors are close-on-exec.
[[noreturn]] void exec_worker(const int ends[4]) {
  int lifted[4];
  for (int i = 0; i < 4; i++) lifted[i] = fcntl(ends[i], F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 4; i++)
    if (lifted[i] < 0 || dup2(lifted[i], 3 + i) < 0) _exit(120);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execl("/proc/self/exe", "media_worker_tests", kWorkerFlag, static_cast<char*>(nullptr));
  _exit(121);
}

struct StopCase {
  const char* name;
  int signo;
  const char* method;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name << " after " << c.method; }

class MediaWorkerSmoke : public ::testing::TestWithParam<StopCase> {};

TEST_P(MediaWorkerSmoke, AnswersARequestThenExitsWithZeroOnSignal) {
  const StopCase& c = GetParam();
  // Pipes: request (to the worker), reply (from it), payload request, payload reply.
  int p[4][2];
  for (auto& fds : p) ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  int child_ends[4] = {p[0][0], p[1][1], p[2][0], p[3][1]};
  int our_ends[4] = {p[0][1], p[1][0], p[2][1], p[3][0]};

  pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) exec_worker(child_ends);
  for (int fd : child_ends) close(fd);
  int to_worker = our_ends[0], from_worker = our_ends[1];

  auto deadline = clk::now() + 10s;
  std::string frame;
  bool running = false;
  while (!running && read_frame(from_worker, &frame, deadline)) {
    if (frame.empty() || frame[0] != '{') continue;  // a log line
    auto msg = nlohmann::json::parse(frame, nullptr, false);
    running = msg.is_object() && msg.value("event", "") == "running" &&
              msg.value("targetId", 0) == pid;
  }
  EXPECT_TRUE(running) << "no running notification";

  std::string req = std::string(R"({"id":1,"method":")") + c.method + R"("})";
  EXPECT_TRUE(write_frame(to_worker, req));
  nlohmann::json reply;
  while (read_frame(from_worker, &frame, deadline)) {
    if (frame.empty() || frame[0] != '{') continue;
    auto msg = nlohmann::json::parse(frame, nullptr, false);
    if (msg.is_object() && msg.value("id", 0) == 1) {
      reply = msg;
      break;
    }
  }
  EXPECT_EQ(reply.value("accepted", false), true) << reply.dump();
  EXPECT_TRUE(reply.contains("data") && reply["data"].is_object()) << reply.dump();

  ASSERT_EQ(kill(pid, c.signo), 0);
  int status = 0;
  bool exited = wait_exit(pid, &status, clk::now() + 5s);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(exited) << "worker still running 5 s after the signal";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  for (int fd : our_ends) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Stops, MediaWorkerSmoke,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM, "worker.dump"},
                                           StopCase{"Sigint", SIGINT, "worker.getResourceUsage"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The worker process: channel on 3-6, as the server's "w" mode sets it up.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kWorkerFlag) == 0) {
    char arg0[] = "media_worker_tests";
    char* wargv[] = {arg0, nullptr};
    int rc = mediasoup_worker_run(1, wargv, "3.9.9", 3, 4, 5, 6, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
    _exit(rc);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
