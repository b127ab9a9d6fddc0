// Start-up time (exec to the port accepting) and idle resident memory of the velmo server,
// each against its goal (1 s, 50 MB): ratio = goal / ours, so above 1 means within the goal.
// Every start gets a fresh data directory under /tmp and listens on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <ftw.h>

namespace {

// Each run starts the server in a child process on a port the kernel chose, polls that port until
// a connection succeeds, lets the server idle, reads its resident memory, then stops it and
// deletes its directory. main repeats this seven times, gives up at the first run that lacks
// either figure, and reports the two medians separately, so they may come from different runs.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 asks the kernel for a free port and getsockname reads it back; the result stays 0 if
  // either call fails.
  if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0) port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return -1;
}

// A negative value means not measured, which main treats as a failed run.
struct Sample {
  double start_ms = -1;
  double rss_mb = -1;
};

Sample one_run() {
  Sample s;
  char tmpl[] = "/tmp/velmo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return s;
  std::string dir = tmpl;
  int port = free_port();
  std::string ports = std::to_string(port), data = dir + "/data";
  // The clock starts before fork, so process creation and exec count as start-up time.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(VELMO_EXE, VELMO_EXE, "-s", "-l", "127.0.0.1", "-p", ports.c_str(), "-d", data.c_str(), (char *)nullptr);
    // _exit ends the child without flushing stdio buffers or running exit handlers inherited from
    // the parent.
    _exit(127);
  }
  auto deadline = t0 + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port)) {
      s.start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // The child has been reaped, so its pid must not be used again. The block below skips -1;
      // passing that to kill would signal every process this user may signal.
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (pid > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle: every thread started and parked
    long kb = rss_kb(pid);
    if (kb > 0) s.rss_mb = kb / 1024.0;
    kill(pid, SIGTERM);
    // Waiting for the exit means the server is no longer writing when its directory is removed.
    waitpid(pid, nullptr, 0);
  }
  // FTW_DEPTH visits contents before their directory, since remove fails on a non-empty one;
  // FTW_PHYS keeps the walk from following symbolic links.
  nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
  return s;
}

}  // namespace

int main() {
  const int runs = 7;
  std::vector<double> starts, rss;
  for (int i = 0; i < runs; ++i) {
    Sample s = one_run();
    if (s.start_ms < 0 || s.rss_mb < 0) {
      fprintf(stderr, "run %d: the server did not start\n", i);
      return 1;
    }
    starts.push_back(s.start_ms);
    rss.push_back(s.rss_mb);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(rss.begin(), rss.end());
  // With seven sorted samples, index 3 is the middle one.
  double start = starts[runs / 2], mem = rss[runs / 2];
  printf("velmo server, median of %d fresh starts (data directory created each time)\n", runs);
  printf("%-34s %10s %10s %8s\n", "metric", "ours", "goal", "goal/ours");
  printf("%-34s %10.1f %10.1f %8.2f\n", "start-up, exec to accept (ms)", start, 1000.0, 1000.0 / start);
  printf("%-34s %10.1f %10.1f %8.2f\n", "idle resident memory (MB)", mem, 50.0, 50.0 / mem);
  return 0;
}
