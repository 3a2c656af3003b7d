#include "sidecar/lane_state.hpp"

#include <mutex>
#include <utility>

namespace dozez::sidecar {

namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

LaneStateSource& source_slot() {
  static auto* slot = new LaneStateSource();
  return *slot;
}

}  // namespace

std::string_view lane_name(SidecarLane lane) { return lane == SidecarLane::tts ? "tts" : "asr"; }

std::string_view warm_state_text(WarmState state) {
  switch (state) {
    case WarmState::warming: return "warming";
    case WarmState::warm: return "warm";
    case WarmState::off: break;
  }
  return "off";
}

WarmState lane_state(SidecarLane lane) {
  LaneStateSource source;
  {
    std::lock_guard lock(source_mutex());
    source = source_slot();
  }
  return source ? source(lane) : WarmState::off;
}

void install_lane_state_source(LaneStateSource source) {
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(source);
}

}  // namespace dozez::sidecar
