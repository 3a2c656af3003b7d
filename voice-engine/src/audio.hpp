#pragma once
// Audio in and out of the engines: clips read with libsndfile (WAV, FLAC, Ogg), mixed to mono,
// resampled with libsamplerate, and 16-bit mono PCM written as a RIFF WAV.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace voice_engine {

struct Clip {
  std::vector<float> samples;  // mono, -1..1
  int rate = 0;                // samples per second
};

// The whole file, its channels averaged, each sample clipped to -1..1 (a float format may hold
// any value; one that is not finite becomes 0). At most an hour at 48 kHz. The error names what
// failed, as libsndfile tells it.
std::expected<Clip, std::string> read_clip(const std::filesystem::path& path);

// The clip at `rate` samples per second (unchanged when it is there already); an error when the
// two rates are more than 256 times apart.
std::expected<Clip, std::string> resample(const Clip& clip, int rate);

// Floats clipped to 16-bit signed samples.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples);

// A complete RIFF WAV: 44-byte header, PCM, 16-bit, one channel.
std::string wav_bytes(const std::vector<std::int16_t>& pcm, int rate);

}  // namespace voice_engine
