#pragma once
// PocketSphinx with its US English model, one utterance at a time (a decoder is not thread-safe).
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "audio.hpp"

namespace voice_engine {

class Recognizer {
 public:
  // Loads the acoustic model, language model and dictionary from `model_dir` (the folder that
  // holds en-us/, en-us.lm.bin and cmudict-en-us.dict).
  static std::expected<std::unique_ptr<Recognizer>, std::string> load(const std::string& model_dir);
  ~Recognizer();

  // The words heard in the clip, lower case, separated by single blanks.
  std::expected<std::string, std::string> transcribe(const Clip& clip);

 private:
  struct Impl;
  explicit Recognizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voice_engine
