// The audio clips the speech engines read (voice_engine::read_clip: WAV, FLAC, Ogg and every
// other container libsndfile opens), and what the engines do with one: the recogniser resamples
// it to 16 kHz and takes 16-bit samples, the text-to-speech engine picks a voice from its median
// pitch. Properties:
//  - nothing crashes, throws or allocates past the fuzzer's limit, whatever a header claims;
//  - a clip that reads has a positive rate, at least one sample and no more than an hour at
//    48 kHz, every sample within -1..1;
//  - the resampled clip has the asked rate and the length the ratio gives, within a few samples;
//  - a median pitch lies in the range the pitch search covers (60 to 400 Hz);
//  - round trip: the clip's 16-bit samples written as a WAV (wav_bytes) read back as the same
//    samples at the same rate, each within one step.
#include <cmath>
#include <cstdlib>
#include <string>

#include "audio.hpp"
#include "support/check.hpp"
#include "support/scratch.hpp"
#include "voice.hpp"

namespace {

namespace fs = std::filesystem;
using voice_engine::Clip;

constexpr int kRecogniserRate = 16000;
// Past this many samples a clip skips the slow checks: the fuzzer's inputs are small, but a
// compressed container can unpack to far more.
constexpr std::size_t kCheckedSamples = std::size_t{1} << 20;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void check_round_trip(const Clip& clip, const fs::path& file) {
  const auto pcm = voice_engine::to_pcm16(clip.samples);
  fuzz::write_file(file, as_bytes(voice_engine::wav_bytes(pcm, clip.rate)));
  const auto again = voice_engine::read_clip(file);
  FUZZ_CHECK_MSG(again, again.error());
  FUZZ_CHECK(again->rate == clip.rate);
  const auto back = voice_engine::to_pcm16(again->samples);
  FUZZ_CHECK(back.size() == pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) FUZZ_CHECK(std::abs(back[i] - pcm[i]) <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = fuzz::scratch_folder() / "clip";
  fuzz::write_file(file, {data, size});
  const auto clip = voice_engine::read_clip(file);
  if (!clip) return 0;
  FUZZ_CHECK(clip->rate > 0);
  FUZZ_CHECK(!clip->samples.empty() && clip->samples.size() <= std::size_t{3600} * 48000);
  for (float s : clip->samples) FUZZ_CHECK_MSG(s >= -1.0f && s <= 1.0f, std::to_string(s));
  if (clip->samples.size() > kCheckedSamples) return 0;

  if (const auto heard = voice_engine::resample(*clip, kRecogniserRate)) {
    FUZZ_CHECK(heard->rate == kRecogniserRate);
    const double wanted = static_cast<double>(clip->samples.size()) * kRecogniserRate / clip->rate;
    FUZZ_CHECK_MSG(std::abs(static_cast<double>(heard->samples.size()) - wanted) <= 4,
                   std::to_string(heard->samples.size()) + " samples for " + std::to_string(wanted));
    (void)voice_engine::to_pcm16(heard->samples);
  }
  const auto pitch = voice_engine::median_pitch_hz(*clip);
  if (pitch) FUZZ_CHECK_MSG(*pitch >= 60 && *pitch <= 400, std::to_string(*pitch));
  (void)voice_engine::voice_for_pitch(pitch);

  check_round_trip(*clip, fuzz::scratch_folder() / "again.wav");
  return 0;
}
