// The server tests' one wait for something another thread or process does: polls a condition
// until it holds or a deadline passes. Deadlines are sized for a busy two-processor machine
// under the sanitizers; a wait that holds returns at once, so they cost nothing when all is well.
#pragma once

#include <chrono>
#include <thread>

namespace pd_test {

// Polls pred every 10 ms for up to timeout_ms; whether it held.
template <class P>
bool wait_until(P pred, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace pd_test
