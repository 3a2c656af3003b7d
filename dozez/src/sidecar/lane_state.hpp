#pragma once
// The state of the two voice-engine lanes as the rest of the daemon reads it, from the daemon's
// registry; a test may install a scripted source in its place.
#include <boost/asio/awaitable.hpp>

#include <functional>

namespace dozez::sidecar {

// The text-to-speech lane ("tts") and the speech-recognition lane ("asr").
enum class SidecarLane { tts, asr };

// "off": no answer and no process of ours; "warming": our process is up, not ready yet;
// "warm": the engine reports itself ready.
enum class WarmState { off, warming, warm };

// The lane's state: the installed source's, else the reading on sidecar::registry().
boost::asio::awaitable<WarmState> lane_state(SidecarLane lane);

using LaneStateSource = std::function<WarmState(SidecarLane)>;

// Replaces the source lane_state reads; an empty one gives the real lanes back. Tests only.
void install_lane_state_source(LaneStateSource source);

}  // namespace dozez::sidecar
