#pragma once
// The state of the two voice-engine lanes as the rest of the daemon reads it. The engines are
// not supervised here yet, so every lane reads "off" until something installs a source that
// knows better (the supervisor once it exists; tests that script a lane).
#include <functional>

namespace dozez::sidecar {

// The text-to-speech lane ("tts") and the speech-recognition lane ("asr").
enum class SidecarLane { tts, asr };

// "off": no answer and no process of ours; "warming": our process is up, not ready yet;
// "warm": the engine reports itself ready.
enum class WarmState { off, warming, warm };

// The lane's state; never fails.
WarmState lane_state(SidecarLane lane);

using LaneStateSource = std::function<WarmState(SidecarLane)>;

// Replaces the source lane_state reads; an empty one puts every lane back to "off".
void install_lane_state_source(LaneStateSource source);

}  // namespace dozez::sidecar
