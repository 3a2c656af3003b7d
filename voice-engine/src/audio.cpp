/*
 * Turns sound files into mono float clips and clips into 16-bit PCM or a WAV held in memory. A
 * clip is decoded block by block and averaged to one channel, may then be brought to another rate,
 * and is scaled to integers last, so rounding happens once. Failures from the sound libraries come
 * back as error texts. No state is shared between calls.
 */
#include "audio.hpp"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace voice_engine {

namespace {

// unique_ptr calls this only for a non-null handle, so a failed open closes nothing.
struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// RIFF numbers are little-endian, so the low byte goes first whatever the host's byte order: 36
// becomes 24 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::expected<Clip, std::string> read_clip(const std::filesystem::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  // With no handle to ask, libsndfile keeps the reason for a failed open under the null handle.
  if (!file) return std::unexpected(std::string(sf_strerror(nullptr)));
  // Both values are divisors later: the channel count in the averaging below, the rate in
  // resample().
  if (info.channels < 1 || info.samplerate < 1) return std::unexpected(std::string("no audio channels"));
  // An hour at 48 kHz: far past any clip.
  constexpr sf_count_t kMaxFrames = 3600LL * 48000;
  if (info.frames <= 0) return std::unexpected(std::string("the file holds no audio"));
  if (info.frames > kMaxFrames) return std::unexpected(std::string("the audio is longer than an hour"));
  // Read in blocks, not at the length the header claims: a few bytes of FLAC or Ogg can claim an
  // hour on many channels, gigabytes that nothing in the file backs.
  constexpr sf_count_t kBlockFrames = 4096;
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * channels);
  Clip clip;
  clip.rate = info.samplerate;
  // The reservation follows the header only up to 4096 × 256 = 1,048,576 samples; beyond that the
  // vector grows with what is really decoded.
  clip.samples.reserve(static_cast<std::size_t>(std::min(info.frames, kBlockFrames * 256)));
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    // The limit is checked again on decoded frames, since the header's count may be lower than
    // what the file yields.
    if (static_cast<sf_count_t>(clip.samples.size()) + got > kMaxFrames) {
      return std::unexpected(std::string("the audio is longer than an hour"));
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      float sum = 0;
      // Samples are interleaved by channel, so frame i starts at i × channels. A stereo frame of
      // 0.5 and -0.1 gives 0.2.
      for (std::size_t c = 0; c < channels; ++c) sum += block[i * channels + c];
      // Float formats carry any value; the engines take -1..1.
      const float mono = sum / static_cast<float>(channels);
      // The finite test must come first, because clamp lets NaN through and to_pcm16 could not
      // round it.
      clip.samples.push_back(std::isfinite(mono) ? std::clamp(mono, -1.0f, 1.0f) : 0.0f);
    }
  }
  if (clip.samples.empty()) {
    return std::unexpected(std::string("the audio could not be decoded: ") + sf_strerror(file.get()));
  }
  return clip;
}

std::expected<Clip, std::string> resample(const Clip& clip, int rate) {
  // An empty clip has nothing to convert and only takes on the new rate.
  if (clip.rate == rate || clip.samples.empty()) return Clip{clip.samples, rate};
  const double ratio = static_cast<double>(rate) / clip.rate;
  // Checked before the output is sized by it: a clip at 1 Hz would ask for gigabytes.
  if (src_is_valid_ratio(ratio) == 0) {
    return std::unexpected("resampling failed: " + std::to_string(clip.rate) + " Hz is out of the resampler's range");
  }
  Clip out;
  out.rate = rate;
  // Room for the rounded-up length plus 16 spare frames: 48,000 samples from 48 kHz to 16 kHz get
  // 16,016. The buffer is cut to the frames really produced after the conversion.
  out.samples.resize(static_cast<std::size_t>(std::ceil(clip.samples.size() * ratio)) + 16);
  SRC_DATA data{};
  data.data_in = clip.samples.data();
  data.input_frames = static_cast<long>(clip.samples.size());
  data.data_out = out.samples.data();
  data.output_frames = static_cast<long>(out.samples.size());
  data.src_ratio = ratio;
  const int rc = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
  if (rc != 0) return std::unexpected(std::string("resampling failed: ") + src_strerror(rc));
  out.samples.resize(static_cast<std::size_t>(data.output_frames_gen));
  return out;
}

std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples) {
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float s) {
    // 1.0 maps to 32767 and -1.0 to -32767. Without the clamp 1.5 would give 49151, which does not
    // fit in 16 bits.
    return static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
  });
  return pcm;
}

// The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data. Three
// samples make 6 data bytes, a RIFF size of 42 and a file of 50 bytes.
std::string wav_bytes(const std::vector<std::int16_t>& pcm, int rate) {
  const auto data_len = static_cast<std::uint32_t>(pcm.size() * 2);
  std::string out;
  out.reserve(44 + data_len);
  out += "RIFF";
  put_u32(out, 36 + data_len);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, static_cast<std::uint32_t>(rate));
  // Bytes per second: one channel of two-byte samples, so 16,000 Hz gives 32,000.
  put_u32(out, static_cast<std::uint32_t>(rate) * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_len);
  for (std::int16_t s : pcm) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace voice_engine
