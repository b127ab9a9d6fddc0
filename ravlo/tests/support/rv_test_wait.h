// The tests' one wait for something another thread or process does: polls a condition until
// it holds or a deadline passes. Deadlines are sized for a busy two-processor machine under
// the sanitizers; a wait that holds returns at once, so they cost nothing when all is well.
#pragma once

#include <chrono>
#include <thread>

// Polls cond every 2 ms for up to limit_ms; whether it held.
template <class F>
bool rvtest_wait(F cond, int limit_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}
