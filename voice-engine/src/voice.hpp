#pragma once
// How the text-to-speech engine chooses a voice. espeak-ng cannot clone a voice, so a reference
// clip only lends its measured median pitch, which picks the variant and the pitch; a seed picks
// variant, pitch and rate. Both are pure functions, so one clip or one seed always sounds the same.
#include <cstdint>
#include <optional>
#include <string>

#include "audio.hpp"

namespace voice_engine {

struct VoiceParams {
  std::string variant;  // an espeak-ng variant ("m3", "f2")
  int pitch = 50;       // espeak-ng's 0..100
  int range = 50;       // pitch range, 0..100
  int rate = 175;       // words per minute

  friend bool operator==(const VoiceParams&, const VoiceParams&) = default;
};

// The median fundamental frequency, in Hz, of the clip's voiced frames; nothing when no frame
// is voiced (silence, noise).
std::optional<double> median_pitch_hz(const Clip& clip);

// The voice for a speaker whose median pitch is `hz` (nothing: a neutral voice).
VoiceParams voice_for_pitch(std::optional<double> hz);

// The voice grown from a seed.
VoiceParams voice_for_seed(std::uint64_t seed);

}  // namespace voice_engine
