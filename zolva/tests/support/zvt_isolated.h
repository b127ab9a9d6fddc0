// Runs one test of this test binary in a fresh process, for checks of once-per-process state
// (the explainer table, the library's once flag) that earlier tests would already have touched.
// The isolated test is a DISABLED_ one that ends with ZVT_ISOLATED_END().
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Exit status of an isolated test that ran to its end; gtest's own codes are 0 and 1.
#define ZVT_ISOLATED_OK 42
#define ZVT_ISOLATED_END() _exit(::testing::Test::HasFailure() ? 1 : ZVT_ISOLATED_OK)

// Runs "Suite.DISABLED_Name" alone in a new process of this binary; returns its exit status,
// or -1 when it could not be run or did not exit normally.
inline int zvt_run_isolated(const char *full_name) {
  std::string filter = std::string("--gtest_filter=") + full_name;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests",
          (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
