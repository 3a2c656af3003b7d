#pragma once
// Runs a coroutine to completion from a test, with a guard deadline so a broken wait fails the
// test instead of hanging it.
#include <chrono>
#include <stdexcept>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/generous_wait.hpp"

namespace dozez::fakes {

inline constexpr std::chrono::seconds kTestGuard = dozez::testing::kGenerousWait;

template <class T>
T run_for(runtime::Runtime& rt, boost::asio::awaitable<T> task,
          std::chrono::steady_clock::duration guard = kTestGuard) {
  auto out = rt.block_on(runtime::with_timeout(std::move(task), guard));
  if (!out) throw std::runtime_error("test task ran past its guard deadline");
  return std::move(*out);
}

inline void run_for(runtime::Runtime& rt, boost::asio::awaitable<void> task,
                    std::chrono::steady_clock::duration guard = kTestGuard) {
  if (!rt.block_on(runtime::with_timeout(std::move(task), guard)))
    throw std::runtime_error("test task ran past its guard deadline");
}

}  // namespace dozez::fakes
