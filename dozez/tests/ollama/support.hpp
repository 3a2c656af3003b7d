#pragma once
// A job of its own per test, a fake Ollama, a manual clock and a runtime for the tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fakes/fake_ollama.hpp"
#include "fakes/manual_clock.hpp"
#include "ollama/context.hpp"
#include "ollama/job.hpp"
#include "runtime/runtime.hpp"

namespace dozez::ollama::testing {

using namespace std::chrono_literals;

// Polls (real time) until `done` holds; false after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class OllamaTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  fakes::FakeOllama ollama;
  std::shared_ptr<fakes::ManualClock> clock = std::make_shared<fakes::ManualClock>();
  std::shared_ptr<OllamaJob> job = std::make_shared<OllamaJob>();

  Context context() const {
    Context ctx;
    ctx.job = job;
    ctx.address = ollama.address();
    ctx.clock = clock;
    return ctx;
  }

  OllamaState state() const { return job_fields(*job).state; }

  // The job's fields once it is no longer busy.
  JobFields wait_idle() {
    EXPECT_TRUE(eventually([&] { return !is_busy(*job); })) << "still " << state_word(state());
    return job_fields(*job);
  }

  // Moves the clock by `step` once the code under test sleeps on it.
  void advance_when_asleep(std::chrono::seconds step) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(step);
  }
};

}  // namespace dozez::ollama::testing
