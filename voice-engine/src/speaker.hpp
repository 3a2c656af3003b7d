#pragma once
// espeak-ng behind one lock: the library keeps its voice and synthesis state in globals.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "voice.hpp"

namespace voice_engine {

class Speaker {
 public:
  // Loads espeak-ng with its voices from `data_dir` (empty: the library's own place). The error
  // says why it could not.
  static std::expected<Speaker, std::string> load(const std::filesystem::path& data_dir = {});

  // The text spoken in US English with the given voice, as 16-bit samples at rate().
  std::expected<std::vector<std::int16_t>, std::string> speak(std::string_view text, const VoiceParams& voice) const;

  int rate() const { return rate_; }

 private:
  explicit Speaker(int rate) : rate_(rate) {}
  int rate_;
};

}  // namespace voice_engine
