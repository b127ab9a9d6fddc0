// A child process that reports to the test over a pipe and is killed by it: the crash tests
// fork a writer, read what it acknowledged, SIGKILL it and check the store it left.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Forks a child that runs body(wfd), wfd the write end of a pipe to the parent; body ends the
// process itself (_exit, or a kill). Returns the child's pid with *rfd the parent's read end,
// or -1 with nothing left open.
template <class Body>
pid_t zvt_fork_piped(int *rfd, Body &&body) {
  int fds[2];
  if (pipe(fds)) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(127);
  }
  close(fds[1]);
  *rfd = fds[0];
  return pid;
}

// Closes the parent's end and reaps the child, which must have died of a signal.
inline ::testing::AssertionResult zvt_reap_killed(pid_t pid, int rfd) {
  close(rfd);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return ::testing::AssertionFailure() << "waitpid: " << strerror(errno);
  if (!WIFSIGNALED(st)) return ::testing::AssertionFailure() << "child exited with " << WEXITSTATUS(st);
  return ::testing::AssertionSuccess();
}
