#include "api/speech_routes.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/answer.hpp"
#include "api/engine_routes.hpp"
#include "api/requests.hpp"
#include "api/vesk_frame.hpp"
#include "asr/transcribe.hpp"
#include "mining/pause.hpp"
#include "voice/synthesis.hpp"
#include "world/speech.hpp"
#include "world/voice_ops.hpp"

namespace dozez::api {

namespace asio = boost::asio;

namespace {

using sidecar::SidecarLane;

http::Response voice_failed() { return http::Response::bare(503); }

// The engine's streamed body on its way to the browser, with the hold it keeps until it ends.
struct SpeechRelay {
  explicit SpeechRelay(voice::SpeechStream s) : stream(std::move(s)) { hold.emplace(); }

  // Lets the engine go (its exchange stops) and gives the hold back.
  void finish() {
    stream.reset();
    hold.reset();
  }

  std::optional<voice::SpeechStream> stream;
  std::optional<mining::VoiceHold> hold;
};

// One chunk in flight: the next is read only once the last has gone out, so a slow browser holds
// the engine back instead of piling its audio up here.
asio::awaitable<void> relay_speech(std::shared_ptr<SpeechRelay> relay, http::StreamWriter& out) {
  struct FinishAtEnd {
    SpeechRelay& relay;
    ~FinishAtEnd() { relay.finish(); }
  } finish_at_end{*relay};
  try {
    for (;;) {
      auto chunk = co_await relay->stream->next();
      if (!chunk) {
        out.cut();  // the engine broke off: the browser must not take the audio for whole
        co_return;
      }
      if (!*chunk) co_return;
      if (!co_await out.write(**chunk)) co_return;
    }
  } catch (const boost::system::system_error& e) {
    // The browser left while the next chunk was awaited: that ends the relay, quietly.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

asio::awaitable<http::Response> speak(world::WorldPtr world, SpeakBody body) {
  if (auto gate = co_await require_voice_lane(SidecarLane::tts)) co_return std::move(*gate);
  auto voice = world::voice_view(*world);
  if (!voice || voice->empty()) co_return voice_failed();
  std::expected<vesk::Bytes, std::string> audio;
  {
    mining::VoiceHold hold;
    audio = co_await voice::synthesize(std::move(*voice), world::speakable_text(body.text));
  }
  if (!audio) co_return voice_failed();
  http::Response r;
  r.headers.set("Content-Type", std::string(kWavType));
  r.body.assign(audio->begin(), audio->end());
  co_return r;
}

asio::awaitable<http::Response> speak_stream(world::WorldPtr world, SpeakBody body) {
  if (auto gate = co_await require_voice_lane(SidecarLane::tts)) co_return std::move(*gate);
  auto voice = world::voice_view_stream(*world);
  if (!voice || voice->empty()) co_return voice_failed();
  std::string text = body.raw ? std::move(body.text) : world::speakable_text(body.text);
  std::shared_ptr<SpeechRelay> relay;
  {
    mining::VoiceHold hold;
    auto stream = co_await voice::synthesize_stream(std::move(*voice), std::move(text));
    if (!stream) co_return voice_failed();
    // The body's hold is taken before this one goes, so the miner never slips in between.
    relay = std::make_shared<SpeechRelay>(std::move(*stream));
  }
  co_return http::Response::streamed(200, std::string(kSpeechStreamType),
                                     [relay](http::StreamWriter& out) { return relay_speech(relay, out); });
}

asio::awaitable<http::Response> hear(http::Request& req) {
  if (auto gate = co_await require_voice_lane(SidecarLane::asr)) co_return std::move(*gate);
  std::expected<std::string, std::string> heard;
  {
    mining::VoiceHold hold;
    heard = co_await asr::transcribe(vesk::Bytes(req.body.begin(), req.body.end()));
  }
  if (!heard) co_return voice_failed();
  nlohmann::json out = nlohmann::json::object();
  out["text"] = std::move(*heard);
  co_return json_answer(out);
}

}  // namespace

Endpoint post_agent_speak(std::shared_ptr<AppState> state) {
  return vesk_body_route<SpeakBody>(std::move(state), "post_agent_speak",
                                    [](http::Request&, world::WorldPtr world, SpeakBody body) {
                                      return speak(std::move(world), std::move(body));
                                    });
}

Endpoint post_agent_speak_stream(std::shared_ptr<AppState> state) {
  return vesk_body_route<SpeakBody>(std::move(state), "post_agent_speak_stream",
                                    [](http::Request&, world::WorldPtr world, SpeakBody body) {
                                      return speak_stream(std::move(world), std::move(body));
                                    });
}

Endpoint post_agent_listen(std::shared_ptr<AppState> state) {
  // The World is only looked up: listening changes nothing of the Vesk's.
  return vesk_route(std::move(state), "post_agent_listen",
                    [](http::Request& req, world::WorldPtr) { return hear(req); });
}

}  // namespace dozez::api
