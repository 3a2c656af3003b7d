// vesks-tts-sidecar: text to speech with espeak-ng, on the sidecar wire the daemon speaks.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio.hpp"
#include "engine.hpp"
#include "json/number.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/blocking.hpp"
#include "speaker.hpp"
#include "text/text.hpp"
#include "voice.hpp"

namespace voice_engine {
namespace {

namespace http = dozez::http;
using dozez::runtime::run_blocking;

// One mebibyte, 1048576 bytes; main gives it to all three synthesis routes as their body limit.
constexpr std::uint64_t kBodyLimit = 1 << 20;

// Set once by the load step in main. speak_wav dereferences it without a check, so no handler may
// run before that; main wraps the three handlers in when_ready for this reason.
std::optional<Speaker> g_speaker;

// Three bytes become four characters of six bits each. The "RIF" that opens a WAV is 0x524946,
// which splits into 20, 36, 37 and 6 and so gives "UklG".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, as a started group of three still takes four characters: 4 bytes give
  // (4 + 2) / 3 * 4 = 8. The integer division has to come before the multiplication.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise widen
    // to -1 and overwrite the bits of its neighbours.
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One or two bytes are left. The absent ones count as zero bits and "=" fills the group up to
  // four: "R" alone gives "Ug==", while two bytes give three characters and one "=".
  if (i < bytes.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Sentences end at ".", "!" or "?" followed by white space or the end; each comes back trimmed.
std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    // A run of marks such as "?!" or "..." closes one sentence together, so it leaves no pieces
    // made of lone marks.
    std::size_t end = i + 1;
    while (end < text.size() && (text[end] == '.' || text[end] == '!' || text[end] == '?')) ++end;
    // A mark inside a word or number does not split: in "3.14 is pi." the first dot is followed by
    // "1", so start stays put and the whole text is one sentence.
    if (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '\t' && text[end] != '\r') continue;
    const auto piece = dozez::text::trim_white_space(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end;
    // The loop's own increment then lands on end, just past the run of marks.
    i = end - 1;
  }
  // Words after the last closing mark are spoken too: "Hi. Bye" gives "Hi." and "Bye". A text
  // without marks comes back whole.
  const auto rest = dozez::text::trim_white_space(text.substr(std::min(start, text.size())));
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

// Blocks until the whole text is spoken, so the handlers call it through run_blocking. Its error
// is the speaker's own text, which they pass on in a 500 or in a line of the stream.
std::expected<std::string, std::string> speak_wav(std::string_view text, const VoiceParams& voice) {
  auto pcm = g_speaker->speak(text, voice);
  if (!pcm) return std::unexpected(pcm.error());
  return wav_bytes(*pcm, g_speaker->rate());
}

Answer wav_answer(std::string wav) {
  Answer a = Answer::text(200, std::move(wav));
  a.headers.set("Content-Type", "audio/wav");
  return a;
}

// The text to speak, trimmed; a 400 when nothing is left.
std::expected<std::string, Answer> spoken_text(const nlohmann::json& body) {
  auto text = text_field(body, "text");
  if (!text) return std::unexpected(text.error());
  // Checked before trimming, so broken UTF-8 gets its own message and reaches neither the speaker
  // nor the JSON lines of the stream.
  if (!dozez::text::is_valid_utf8(*text)) return std::unexpected(Answer::json_error(400, "text is not valid UTF-8"));
  std::string trimmed(dozez::text::trim_white_space(*text));
  if (trimmed.empty()) return std::unexpected(Answer::json_error(400, "text is empty"));
  return trimmed;
}

// The voice a reference clip lends: 404 when the clip is missing, 422 when it is no audio.
std::expected<VoiceParams, Answer> clip_voice(const std::string& path) {
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as no regular file
  // instead of throwing. A directory ends in the same 404.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec))
    return std::unexpected(Answer::json_error(404, "reference clip not found"));
  auto clip = read_clip(path);
  if (!clip) return std::unexpected(Answer::json_error(422, "cannot read the reference clip: " + clip.error()));
  // A readable clip without a voiced frame is no error: the pitch is then empty and
  // voice_for_pitch falls back to its neutral voice.
  return voice_for_pitch(median_pitch_hz(*clip));
}

struct ClipRequest {
  std::string text;
  VoiceParams voice;
};

// Checks run from cheap to costly and the first failure is the answer: an empty text gives 400
// even when the clip is missing too.
boost::asio::awaitable<std::expected<ClipRequest, Answer>> read_clip_request(const http::Request& req) {
  auto body = json_object_body(req);
  if (!body) co_return std::unexpected(body.error());
  auto text = spoken_text(*body);
  if (!text) co_return std::unexpected(text.error());
  auto path = text_field(*body, "voice_path");
  if (!path) co_return std::unexpected(path.error());
  // Decoding the clip and measuring its pitch is long work. The reference to path stays valid,
  // since this coroutine's frame lives until the await is over.
  auto voice = co_await run_blocking([&] { return clip_voice(*path); });
  if (!voice) co_return std::unexpected(voice.error());
  co_return ClipRequest{std::move(*text), std::move(*voice)};
}

boost::asio::awaitable<Answer> synthesize(http::Request& req) {
  auto request = co_await read_clip_request(req);
  if (!request) co_return std::move(request.error());
  auto wav = co_await run_blocking([&] { return speak_wav(request->text, request->voice); });
  if (!wav) co_return Answer::json_error(500, wav.error());
  co_return wav_answer(std::move(*wav));
}

boost::asio::awaitable<Answer> synthesize_stream(http::Request& req) {
  auto request = co_await read_clip_request(req);
  if (!request) co_return std::move(request.error());
  // The streaming function runs after this coroutine has returned, so it must not refer to
  // request. Shared ownership keeps the sentences and the voice alive, also when the function is
  // copied.
  auto parts = std::make_shared<std::vector<std::string>>(sentences(request->text));
  auto voice = std::make_shared<VoiceParams>(request->voice);
  co_return Answer::streamed(200, "application/x-ndjson", [parts, voice](http::StreamWriter& out) -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const std::string& sentence = (*parts)[i];
      auto wav = co_await run_blocking([&] { return speak_wav(sentence, *voice); });
      nlohmann::ordered_json line;
      // The status 200 is already settled here, so a failure can only be told inside the stream:
      // an error line with the sentence's index, and no "done" line after it.
      if (!wav) {
        line = {{"error", wav.error()}, {"index", i}};
        co_await out.write(dozez::json::write_compact(line) + "\n");
        co_return;
      }
      line = {{"audio", base64(*wav)}, {"index", i}, {"text", sentence}};
      // A false result from write ends the loop, so the remaining sentences are not synthesized.
      if (!co_await out.write(dozez::json::write_compact(line) + "\n")) co_return;
    }
    co_await out.write("{\"done\":true}\n");
  });
}

boost::asio::awaitable<Answer> synthesize_genesis(http::Request& req) {
  auto body = json_object_body(req);
  if (!body) co_return std::move(body.error());
  auto text = spoken_text(*body);
  if (!text) co_return std::move(text.error());
  const auto seed_it = body->find("seed");
  // A missing seed and one that is negative, fractional or no number all become an empty optional,
  // so the check below answers them alike.
  const auto seed = seed_it == body->end() ? std::nullopt : dozez::json::non_negative_integer(*seed_it);
  if (!seed) co_return Answer::json_error(400, "seed must be an unsigned integer");
  const VoiceParams voice = voice_for_seed(*seed);
  auto wav = co_await run_blocking([&] { return speak_wav(*text, voice); });
  if (!wav) co_return Answer::json_error(500, wav.error());
  co_return wav_answer(std::move(*wav));
}

}  // namespace
}  // namespace voice_engine

int main(int argc, char** argv) {
  using namespace voice_engine;
  Engine engine;
  engine.name = "vesks-tts-sidecar";
  engine.label = VOICE_ENGINE_LABEL;
  // The result is the error text; an empty optional means the engine loaded.
  engine.load = []() -> std::optional<std::string> {
    auto speaker = Speaker::load();
    if (!speaker) return speaker.error();
    g_speaker = *speaker;
    return std::nullopt;
  };
  engine.routes = [](dozez::http::Router& router, const std::atomic<bool>& ready) {
    const dozez::http::RouteOptions json_body{kBodyLimit, dozez::http::BodyInput::json};
    router.post("/synthesize", when_ready(ready, synthesize), json_body);
    router.post("/synthesize_stream", when_ready(ready, synthesize_stream), json_body);
    router.post("/synthesize_genesis", when_ready(ready, synthesize_genesis), json_body);
  };
  return run(argc, argv, ArgumentSet{.model_size = false, .voices_dir = true}, std::move(engine));
}
