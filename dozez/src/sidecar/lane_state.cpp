/*
 * Answers a lane's state from one process-wide slot: an installed source decides alone, and with
 * the slot empty the registry's reading does.
 */
#include "sidecar/lane_state.hpp"

#include <mutex>
#include <utility>

#include "sidecar/lifecycle.hpp"

namespace dozez::sidecar {

namespace {

struct InstalledSource {
  std::mutex mutex;
  LaneStateSource source;
};

// Never destroyed: a lane may be read while the process ends.
InstalledSource& installed_source() {
  static auto* one = new InstalledSource();
  return *one;
}

}  // namespace

boost::asio::awaitable<WarmState> lane_state(SidecarLane lane) {
  LaneStateSource source;
  {
    // Copied out so that the mutex is free before the source runs or the coroutine suspends.
    std::lock_guard lock(installed_source().mutex);
    source = installed_source().source;
  }
  if (source) co_return source(lane);
  co_return co_await lane_state(registry(), lane);
}

void install_lane_state_source(LaneStateSource source) {
  std::lock_guard lock(installed_source().mutex);
  installed_source().source = std::move(source);
}

}  // namespace dozez::sidecar
