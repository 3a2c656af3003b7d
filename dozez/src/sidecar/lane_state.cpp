#include "sidecar/lane_state.hpp"

#include <mutex>
#include <utility>

namespace dozez::sidecar {

namespace {

struct Installed {
  std::mutex mutex;
  LaneStateSource source;
};

// Never destroyed: a lane may be read while the process ends.
Installed& installed() {
  static auto* one = new Installed();
  return *one;
}

}  // namespace

WarmState lane_state(SidecarLane lane) {
  LaneStateSource source;
  {
    std::lock_guard lock(installed().mutex);
    source = installed().source;
  }
  return source ? source(lane) : WarmState::off;
}

void install_lane_state_source(LaneStateSource source) {
  std::lock_guard lock(installed().mutex);
  installed().source = std::move(source);
}

}  // namespace dozez::sidecar
