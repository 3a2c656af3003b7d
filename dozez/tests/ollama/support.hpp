#pragma once
// A job of its own per test, a fake Ollama, a manual clock and a runtime for the tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/fake_ollama.hpp"
#include "fakes/manual_clock.hpp"
#include "ollama/context.hpp"
#include "ollama/job.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace dozez::ollama::testing {

using namespace std::chrono_literals;

using dozez::testing::eventually;

// How a job ended, and what it printed on the way.
struct Outcome {
  JobFields end;
  std::string out;
  std::string err;
};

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

  // Captures the console while `start` begins a job and `during` runs, then waits for the job to
  // end, calling `tick` (when given) while it is busy.
  Outcome run_job(const std::function<bool()>& start, const std::function<void()>& during = {},
                  const std::function<void()>& tick = {}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(start());
    if (during) during();
    EXPECT_TRUE(eventually([&] {
      if (!is_busy(*job)) return true;
      if (tick) tick();
      return false;
    }, 20s)) << "still " << state_word(state());
    Outcome outcome{job_fields(*job), {}, {}};
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // The job failed with `error` and said so once on standard error after `prefix`.
  static void expect_failed(const Outcome& outcome, std::string_view prefix, const std::string& error) {
    EXPECT_EQ(outcome.end.state, OllamaState::error);
    EXPECT_EQ(outcome.end.error, error);
    EXPECT_EQ(outcome.err, "dozez: " + std::string(prefix) + error + "\n");
  }

  // Moves the clock by `step` once the code under test sleeps on it.
  void advance_when_asleep(std::chrono::seconds step) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(step);
  }
};

}  // namespace dozez::ollama::testing
