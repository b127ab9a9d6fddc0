// A helper program (an RTP source, say) started with an empty environment and its standard
// streams on /dev/null, for tests and benchmarks alike (no test framework here). The caller
// kills and reaps it by the pid returned, -1 when fork failed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace pd_test {

// args[0] is the program's path (no PATH search).
inline pid_t spawn_quiet(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    char *env[] = {nullptr};
    execve(argv[0], argv.data(), env);
    _exit(127);
  }
  return pid;
}

}  // namespace pd_test
