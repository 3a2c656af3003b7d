// vesks-asr-sidecar: speech recognition with PocketSphinx and its US English model, on the
// sidecar wire the daemon speaks.
#include <memory>
#include <optional>
#include <string>

#include "audio.hpp"
#include "engine.hpp"
#include "json/write.hpp"
#include "recognizer.hpp"
#include "runtime/blocking.hpp"

namespace voice_engine {
namespace {

namespace http = dozez::http;

// Set once on the loader thread by engine.load and read by request handlers only after `ready` is
// true. That store and load order the two threads, so the pointer needs no lock.
std::unique_ptr<Recognizer> g_recognizer;

// A malformed request gets 400, audio that cannot be read or recognized gets 422. Decoding and
// recognition are long synchronous calls, so they go through run_blocking. The lambda may capture
// `path` by reference because the coroutine frame holds it until co_await returns.
boost::asio::awaitable<Answer> transcribe(http::Request& req) {
  auto body = json_object_body(req);
  if (!body) co_return std::move(body.error());
  auto path = text_field(*body, "wav_path");
  if (!path) co_return std::move(path.error());
  // The prompt steers the maker's recognizer; this one has no use for it.
  auto heard = co_await dozez::runtime::run_blocking([&]() -> std::expected<std::string, Answer> {
    auto clip = read_clip(*path);
    if (!clip) return std::unexpected(Answer::json_error(422, "cannot read the audio: " + clip.error()));
    auto text = g_recognizer->transcribe(*clip);
    if (!text) return std::unexpected(Answer::json_error(422, text.error()));
    return std::move(*text);
  });
  if (!heard) co_return std::move(heard.error());
  // Silence is not an error: an empty transcript is answered as 200 with an empty text.
  co_return Answer::json(200, dozez::json::write_compact(nlohmann::ordered_json{{"text", *heard}}));
}

}  // namespace
}  // namespace voice_engine

int main(int argc, char** argv) {
  using namespace voice_engine;
  Engine engine;
  engine.name = "vesks-asr-sidecar";
  engine.label = VOICE_ENGINE_LABEL;
  // The pointer is stored before the empty result reports success, and run() sets `ready` only
  // after that.
  engine.load = []() -> std::optional<std::string> {
    auto recognizer = Recognizer::load(VOICE_ENGINE_ASR_MODEL_DIR);
    if (!recognizer) return recognizer.error();
    g_recognizer = std::move(*recognizer);
    return std::nullopt;
  };
  engine.routes = [](http::Router& router, const std::atomic<bool>& ready) {
    // Without when_ready a request during loading would dereference a null g_recognizer.
    router.post("/transcribe", when_ready(ready, transcribe), http::RouteOptions{1 << 20, http::BodyInput::json});
  };
  return run(argc, argv, ArgumentSet{.model_size = true, .voices_dir = false}, std::move(engine));
}
