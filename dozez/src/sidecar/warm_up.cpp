/*
 * Puts one process-wide runner slot in front of the sidecar registry and builds the warm-up wait
 * on top of it. ensure_warm polls through ensure_running, which reads the slot afresh at each
 * call, so a runner installed during a wait answers the next poll.
 */
#include "sidecar/warm_up.hpp"

#include <mutex>
#include <utility>

#include "sidecar/lifecycle.hpp"

namespace dozez::sidecar {

namespace {

struct Installed {
  std::mutex mutex;
  LaneRunner runner;
};

// Never destroyed: a task may ask a lane while the process ends.
Installed& installed() {
  static auto* one = new Installed();
  return *one;
}

}  // namespace

std::string_view lane_name(SidecarLane lane) { return lane == SidecarLane::tts ? "tts" : "asr"; }

void install_lane_runner(LaneRunner runner) {
  std::lock_guard lock(installed().mutex);
  installed().runner = std::move(runner);
}

boost::asio::awaitable<RunAnswer> ensure_running(SidecarLane lane) {
  // Copied out so that the mutex is free again before the co_await: a coroutine may suspend for
  // long and resume on another thread, which must not unlock a std::mutex.
  LaneRunner runner;
  {
    std::lock_guard lock(installed().mutex);
    runner = installed().runner;
  }
  if (runner) co_return co_await runner(lane);
  co_return co_await ensure_running(registry(), lane);
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_warm(SidecarLane lane, std::chrono::seconds limit,
                                                                     runtime::Clock& clock) {
  const auto first = clock.now();
  for (;;) {
    RunAnswer answer = co_await ensure_running(lane);
    if (answer.kind == RunAnswer::Kind::ready) co_return std::expected<void, std::string>();
    if (answer.kind == RunAnswer::Kind::refused) co_return std::unexpected(std::move(answer.refusal));
    // Checked only after an answer, so even a limit of 0 s asks once. The pause is not shortened
    // to fit: with 5 s and instant answers the lane is asked at 0, 2, 4 and 6 s, then given up.
    if (clock.now() - first >= limit) {
      co_return std::unexpected("the " + std::string(lane_name(lane)) + " engine didn't warm up within " +
                                std::to_string(limit.count()) + "s");
    }
    co_await clock.sleep_until(clock.now() + kWarmPoll);
  }
}

}  // namespace dozez::sidecar
