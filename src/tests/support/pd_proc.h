// A helper process for tests (an ACME test authority, a file server): started with its output in
// a file, killed by its pid when the object goes. Also shell commands run to their end and a
// wait for a TCP port of 127.0.0.1 to accept, and the processes whose command line names a text.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pd_server.h"

namespace pd_test {

class BgProc {
 public:
  BgProc() = default;
  ~BgProc() { stop(); }
  BgProc(const BgProc &) = delete;
  BgProc &operator=(const BgProc &) = delete;

  // Runs argv[0] (looked up in PATH) in cwd with extra environment; output to log_path.
  bool start(const std::vector<std::string> &argv, const std::string &cwd, const std::string &log_path,
             const std::vector<std::pair<std::string, std::string>> &env = {}) {
    log_ = log_path;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || nul < 0 || dup2(nul, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(cwd.c_str()) != 0)
        _exit(126);
      for (auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char *> a;
      for (auto &s : argv) a.push_back((char *)s.c_str());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::string log() const { return file_read(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Runs a shell command; its exit status (-1 when it could not run).
inline int sh(const std::string &cmd) {
  int st = system(cmd.c_str());
  return st == -1 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Standard output of a shell command.
inline std::string sh_out(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// True once 127.0.0.1:port accepts (timeout_ms).
inline bool wait_port(int port, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = connect_local(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The processes whose command line names text (a recorder's or composer's output file).
inline std::vector<pid_t> processes_naming(const std::string &text) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    if (file_read(std::string("/proc/") + e->d_name + "/cmdline").find(text) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

}  // namespace pd_test
