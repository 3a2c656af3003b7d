/*
 * Turns text into speech by POSTing JSON to the voice sidecar, which answers with a whole audio
 * body or a stream of chunks. The entry points trim the text and turn blank input away before they
 * build a request. The two whole-body calls share one tail: the send goes through run_blocking,
 * refused_status picks out a non-2xx answer, and audio_of sorts what is left. The streaming call
 * goes through open_stream instead and hands the open body to its caller. Failures travel as
 * finished sentences in the unexpected side of the result.
 */
#include "voice/synthesis.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/status_text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/env.hpp"
#include "text/text.hpp"

namespace dozez::voice {

namespace asio = boost::asio;

namespace {

using Synthesis = std::expected<vesk::Bytes, std::string>;

std::string errored(long status) { return std::string(kEngineErrored) + http::status_text(status) + ")."; }

// `path` must bring its own leading slash, since it is joined straight onto the host and port.
http_client::ClientRequest speech_request(std::string_view path, const nlohmann::json& body) {
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = "http://" + endpoint() + std::string(path);
  http_client::set_json_body(request, body);
  return request;
}

nlohmann::json text_and_voice(std::string_view words, const std::string& voice_path) {
  nlohmann::json body = nlohmann::json::object();
  body["text"] = std::string(words);
  body["voice_path"] = voice_path;
  return body;
}

// The audio of a 2xx answer, or the failure of a request whose refusals the caller has handled.
Synthesis audio_of(std::expected<http_client::ClientResponse, http_client::Error>& answer) {
  if (!answer) {
    // The head had come: the body is what broke.
    if (answer.error().status == 0) return std::unexpected(std::string(kNoAnswer));
    return std::unexpected(std::string(kGarbled) + answer.error().message + ".");
  }
  // A 2xx answer with nothing in it counts as a failure, so a caller that gets a value always has
  // at least one byte.
  if (answer->body.empty()) return std::unexpected(std::string(kNoAudio));
  return vesk::Bytes(answer->body.begin(), answer->body.end());
}

// Gives 0 both for a 2xx answer and for a request that never got a head, so callers can test the
// result directly and leave those two cases to audio_of. A 404 gives 404 and a 204 gives 0; an
// error that carries status 500 because its body broke off still gives 500.
long refused_status(const std::expected<http_client::ClientResponse, http_client::Error>& answer) {
  const long status = answer ? answer->status : answer.error().status;
  return status != 0 && (status < 200 || status > 299) ? status : 0;
}

}  // namespace

std::string endpoint() { return env::get_or("VESKS_VOICE", kDefaultEndpoint); }

// Building the client can throw; the catch turns that into a text, so the callers only have one
// kind of failure to pass on.
std::expected<http_client::Client, std::string> client(std::chrono::milliseconds limit) {
  try {
    http_client::ClientOptions options;
    options.timeouts.total = limit;
    return http_client::Client(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kConnectionNotReady) + e.what() + ".");
  }
}

// The parameters are taken by value so that they live in the coroutine's frame: `words` is a view
// into `text` and must stay valid across the co_await.
asio::awaitable<Synthesis> synthesize(std::string voice_path, std::string text) {
  const std::string_view words = text::trim_white_space(text);
  if (words.empty()) co_return std::unexpected(std::string(kNothingToSay));
  if (voice_path.empty()) co_return std::unexpected(std::string(kNoVoice));
  auto built = client();
  if (!built) co_return std::unexpected(std::move(built.error()));

  const http_client::ClientRequest request = speech_request("/synthesize", text_and_voice(words, voice_path));
  // The lambda borrows `built` and `request` from this frame, which holds them until the awaited
  // send is done.
  auto answer = co_await runtime::run_blocking([&] { return built->send(request); });
  if (const long status = refused_status(answer)) {
    if (status == 404) co_return std::unexpected(std::string(kClipMissing));
    // A refusal whose body broke off quotes nothing.
    const std::string body = answer ? text::repair_utf8(answer->body) : std::string();
    // The body is repaired before it is cut, so the limit counts characters of valid UTF-8 and not
    // raw bytes.
    co_return std::unexpected(std::string(kEngineErrored) + http::status_text(status) + "): " +
                              std::string(text::first_chars(body, kQuotedBodyChars)));
  }
  co_return audio_of(answer);
}

asio::awaitable<std::expected<SpeechStream, std::string>> synthesize_stream(std::string voice_path, std::string text,
                                                                            std::chrono::milliseconds limit) {
  const std::string_view words = text::trim_white_space(text);
  if (words.empty()) co_return std::unexpected(std::string(kNothingToSay));
  if (voice_path.empty()) co_return std::unexpected(std::string(kNoVoice));
  // The replace handler puts a substitute character where the text is not valid UTF-8; the default
  // handler would throw out of the coroutine. The indent of -1 keeps the JSON on one line.
  const std::string body =
      text_and_voice(words, voice_path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Read on this thread straight from the engine's connection, as a bare relay would: no hand-over
  // between threads for the head or for any chunk. Leaving before the head is in (a dropped
  // caller) closes the connection.
  auto opening = co_await detail::open_stream(endpoint(), "/synthesize_stream", body, limit);
  // The connection now belongs to the caller's stream, and `limit` goes on running while the
  // chunks are read.
  if (opening.stream) co_return std::move(*opening.stream);
  if (opening.status == 0) co_return std::unexpected(std::string(kNoAnswer));
  if (opening.status == 404) co_return std::unexpected(std::string(kStreamClipMissing));
  co_return std::unexpected(errored(opening.status));
}

asio::awaitable<Synthesis> synthesize_genesis(std::string text, std::uint64_t seed, std::chrono::milliseconds limit) {
  const std::string_view words = text::trim_white_space(text);
  if (words.empty()) co_return std::unexpected(std::string(kNothingToSay));
  auto built = client(limit);
  if (!built) co_return std::unexpected(std::move(built.error()));

  nlohmann::json body = nlohmann::json::object();  // keys in byte order: "seed", then "text"
  body["seed"] = seed;
  body["text"] = std::string(words);
  const http_client::ClientRequest request = speech_request("/synthesize_genesis", body);
  auto answer = co_await runtime::run_blocking([&] { return built->send(request); });
  // Unlike synthesize, this has no special case for 404: no reference clip is sent, so a missing
  // one can't be the reason.
  if (const long status = refused_status(answer)) co_return std::unexpected(errored(status));
  co_return audio_of(answer);
}

}  // namespace dozez::voice
