#pragma once
// Asking a voice-engine lane to run, and waiting until it is warm, on the daemon's registry. A
// test may install a scripted runner in its place.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

inline constexpr std::string_view kSidecarNotInitialised = "sidecar::init must run at boot";

// How often a lane that is not ready yet is asked again.
inline constexpr std::chrono::seconds kWarmPoll{2};

// What a lane answers when asked to run.
struct RunAnswer {
  enum class Kind { ready, not_ready_yet, refused };
  Kind kind = Kind::not_ready_yet;
  std::string refusal;  // meant for the owner; only when refused

  static RunAnswer ready() { return {Kind::ready, {}}; }
  static RunAnswer not_ready_yet() { return {Kind::not_ready_yet, {}}; }
  static RunAnswer refused(std::string why) { return {Kind::refused, std::move(why)}; }

  friend bool operator==(const RunAnswer&, const RunAnswer&) = default;
};

// "tts" or "asr".
std::string_view lane_name(SidecarLane lane);

// Asks a lane to run; it may launch the lane's process.
using LaneRunner = std::function<boost::asio::awaitable<RunAnswer>(SidecarLane)>;

// Replaces any runner installed before; an empty one gives the real lanes back. Tests only.
void install_lane_runner(LaneRunner runner);

// The installed runner's answer, else the lane's start on sidecar::registry() (which throws
// runtime::FatalError(kSidecarNotInitialised) before sidecar::init).
boost::asio::awaitable<RunAnswer> ensure_running(SidecarLane lane);

// Asks ensure_running at once and then every kWarmPoll (on `clock`) while the lane is not ready
// yet. Nothing once it is ready; its refusal text; or "the {lane} engine didn't warm up within
// {limit}s" when it is still not ready `limit` after the first call.
boost::asio::awaitable<std::expected<void, std::string>> ensure_warm(SidecarLane lane, std::chrono::seconds limit,
                                                                     runtime::Clock& clock);

}  // namespace dozez::sidecar
