// Waiting for a condition with a deadline, in place of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace support {

// Checks cond every stepMs until it holds or timeoutMs have passed; whether it held.
template <class Cond>
bool eventually(Cond cond, int timeoutMs = 10000, int stepMs = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

}  // namespace support
