#pragma once
// Waits in real time, bounded, for something another thread does.
#include <chrono>
#include <functional>
#include <thread>

#include "support/generous_wait.hpp"

namespace dozez::testing {

// True once `done` holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kGenerousWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dozez::testing
