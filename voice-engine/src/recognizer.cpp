/*
 * Recognizes speech in a clip with one PocketSphinx decoder that is loaded once and reused.
 * Loading checks the model files, then builds the settings and from them the decoder. Each
 * transcription converts the clip to the model's rate and to 16-bit samples, then runs a single
 * utterance under a lock.
 */
#include "recognizer.hpp"

#include <pocketsphinx.h>

#include <filesystem>

namespace voice_engine {

namespace {
constexpr int kModelRate = 16000;
}

// Either pointer may still be null when load() gives up halfway, hence the checks. The decoder is
// freed before the settings it was built from.
struct Recognizer::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  std::mutex lock;
  ~Impl() {
    if (decoder) ps_free(decoder);
    if (config) cmd_ln_free_r(config);
  }
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Recognizer::~Recognizer() = default;

std::expected<std::unique_ptr<Recognizer>, std::string> Recognizer::load(const std::string& model_dir) {
  const std::filesystem::path dir(model_dir);
  const std::string hmm = dir / "en-us", lm = dir / "en-us.lm.bin", dict = dir / "cmudict-en-us.dict";
  // Checking first lets the error name the missing path.
  for (const auto& p : {hmm, lm, dict})
    if (!std::filesystem::exists(p)) return std::unexpected("speech model missing: " + p);
  auto impl = std::make_unique<Impl>();
  // The decoder's own chatter would fill the lane's log at every utterance.
  impl->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                             "-logfn", "/dev/null", nullptr);
  if (!impl->config) return std::unexpected(std::string("the speech model's settings were refused"));
  impl->decoder = ps_init(impl->config);
  if (!impl->decoder) return std::unexpected(std::string("the speech model could not be loaded"));
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<Recognizer>(new Recognizer(std::move(impl)));
}

std::expected<std::string, std::string> Recognizer::transcribe(const Clip& clip) {
  // Conversion needs no decoder, so it is done before the lock and does not hold up other callers.
  auto at_rate = resample(clip, kModelRate);
  if (!at_rate) return std::unexpected(at_rate.error());
  const auto pcm = to_pcm16(at_rate->samples);
  std::lock_guard hold(impl_->lock);
  if (ps_start_utt(impl_->decoder) < 0) return std::unexpected(std::string("the recognizer could not start"));
  // The last two arguments ask for a full search and say that the buffer is the whole utterance.
  ps_process_raw(impl_->decoder, pcm.data(), pcm.size(), FALSE, TRUE);
  if (ps_end_utt(impl_->decoder) < 0) return std::unexpected(std::string("the recognizer failed on this audio"));
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(impl_->decoder, &score);
  // The text belongs to the decoder, so it is copied while the lock is held. A null result,
  // nothing recognized, becomes an empty string.
  return std::string(hyp ? hyp : "");
}

}  // namespace voice_engine
