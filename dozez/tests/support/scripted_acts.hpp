#pragma once
// An act runner for Worlds whose tests script the genesis mint: it counts the mints started and
// runs the body the test gave (by default it returns at once), anchoring nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "world/act_runner.hpp"

namespace dozez::testing {

class ScriptedActRunner final : public world::ActRunner {
 public:
  using Body = std::function<boost::asio::awaitable<void>(world::WorldPtr)>;

  boost::asio::awaitable<void> mint_genesis(world::WorldPtr world) override {
    starts_.fetch_add(1);
    Body body;
    {
      std::lock_guard lock(mutex_);
      body = body_;
    }
    if (body) co_await body(std::move(world));
  }

  // Mints started so far.
  std::uint64_t starts() const { return starts_.load(); }
  // What every later mint does once counted; an empty body returns at once.
  void script(Body body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }

 private:
  std::atomic<std::uint64_t> starts_{0};
  std::mutex mutex_;
  Body body_;
};

}  // namespace dozez::testing
