#include "voice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

namespace voice_engine {

namespace {

// Only the formant variants: the Klatt ones draw random noise, which would make a voice's bytes
// differ between runs.
constexpr std::array<std::string_view, 8> kLow = {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"};
constexpr std::array<std::string_view, 5> kHigh = {"f1", "f2", "f3", "f4", "f5"};

// Between typical low and high speaking voices; the variants change at the middle.
constexpr double kLowestHz = 70, kMiddleHz = 165, kHighestHz = 300;

constexpr int kPitchRate = 16000;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Where `x` stands between `lo` and `hi`, on a log scale, as 0..1.
double position(double x, double lo, double hi) {
  return std::clamp(std::log(x / lo) / std::log(hi / lo), 0.0, 1.0);
}

template <std::size_t N>
std::string pick(const std::array<std::string_view, N>& list, double at) {
  const auto i = std::min(N - 1, static_cast<std::size_t>(at * static_cast<double>(N)));
  return std::string(list[i]);
}

}  // namespace

std::optional<double> median_pitch_hz(const Clip& input) {
  auto clip = resample(input, kPitchRate);
  if (!clip || clip->samples.empty()) return std::nullopt;
  const auto& s = clip->samples;
  constexpr std::size_t kFrame = 640, kHop = 160;  // 40 ms frames every 10 ms
  constexpr std::size_t kMinLag = kPitchRate / 400, kMaxLag = kPitchRate / 60;
  static_assert(kMaxLag + 1 < kFrame);
  if (s.size() < kFrame) return std::nullopt;

  // Frames well below the loudest are pauses or breath, not voice.
  std::vector<double> energy;
  for (std::size_t at = 0; at + kFrame <= s.size(); at += kHop) {
    double e = 0;
    for (std::size_t i = 0; i < kFrame; ++i) e += double(s[at + i]) * s[at + i];
    energy.push_back(e);
  }
  const double loudest = *std::max_element(energy.begin(), energy.end());
  if (loudest <= 1e-6) return std::nullopt;

  std::vector<double> found;
  for (std::size_t f = 0; f < energy.size(); ++f) {
    if (energy[f] < 0.1 * loudest) continue;
    const float* x = s.data() + f * kHop;
    std::vector<double> r(kMaxLag + 2, 0.0);
    double best = 0;
    for (std::size_t lag = kMinLag; lag <= kMaxLag + 1; ++lag) {
      double xy = 0, xx = 0, yy = 0;
      for (std::size_t i = 0; i + lag < kFrame; ++i) {
        xy += double(x[i]) * x[i + lag];
        xx += double(x[i]) * x[i];
        yy += double(x[i + lag]) * x[i + lag];
      }
      r[lag] = xy / std::sqrt(xx * yy + 1e-12);
      if (lag <= kMaxLag) best = std::max(best, r[lag]);
    }
    // A strong repeat is a voiced frame; weak ones are consonants and noise. Its period is the
    // first peak nearly as strong as the best: multiples of the period repeat as well.
    if (best < 0.6) continue;
    for (std::size_t lag = kMinLag + 1; lag <= kMaxLag; ++lag) {
      if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
        found.push_back(double(kPitchRate) / double(lag));
        break;
      }
    }
  }
  if (found.empty()) return std::nullopt;
  const auto mid = found.begin() + static_cast<std::ptrdiff_t>(found.size() / 2);
  std::nth_element(found.begin(), mid, found.end());
  return *mid;
}

VoiceParams voice_for_pitch(std::optional<double> hz) {
  if (!hz) return VoiceParams{"m3", 50, 50, 175};
  VoiceParams v;
  v.pitch = static_cast<int>(std::lround(10 + 80 * position(*hz, kLowestHz, kHighestHz)));
  v.variant = *hz < kMiddleHz ? pick(kLow, position(*hz, kLowestHz, kMiddleHz))
                              : pick(kHigh, position(*hz, kMiddleHz, kHighestHz));
  return v;
}

VoiceParams voice_for_seed(std::uint64_t seed) {
  std::uint64_t state = seed;
  VoiceParams v;
  const std::uint64_t which = splitmix64(state) % (kLow.size() + kHigh.size());
  v.variant = which < kLow.size() ? std::string(kLow[which]) : std::string(kHigh[which - kLow.size()]);
  v.pitch = 25 + static_cast<int>(splitmix64(state) % 51);
  v.range = 35 + static_cast<int>(splitmix64(state) % 41);
  v.rate = 150 + static_cast<int>(splitmix64(state) % 41);
  return v;
}

}  // namespace voice_engine
