#include "voice/synthesis.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/status_text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/env.hpp"
#include "runtime/wait_list.hpp"
#include "text/text.hpp"

namespace dozez::voice {

namespace asio = boost::asio;

namespace detail {

// What the streaming exchange and its reader share.
struct StreamExchange {
  runtime::WaitList changed;  // its mutex guards the fields below
  bool head = false;          // the reply's head is in
  long status = 0;
  bool done = false;          // the exchange has ended
  std::optional<http_client::Error> failure;
  std::stop_source stop;
};

}  // namespace detail

namespace {

using Synthesis = std::expected<vesk::Bytes, std::string>;

std::string errored(long status) { return std::string(kEngineErrored) + http::status_text(status) + ")."; }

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
  if (answer->body.empty()) return std::unexpected(std::string(kNoAudio));
  return vesk::Bytes(answer->body.begin(), answer->body.end());
}

long refused_status(const std::expected<http_client::ClientResponse, http_client::Error>& answer) {
  const long status = answer ? answer->status : answer.error().status;
  return status != 0 && (status < 200 || status > 299) ? status : 0;
}

// Runs the streamed exchange to its end on the blocking pool; the chunks go to `chunks`.
asio::awaitable<void> run_stream(std::shared_ptr<detail::StreamExchange> shared,
                                 std::shared_ptr<http_client::Client> client,
                                 std::shared_ptr<http_client::ClientRequest> request) {
  std::expected<http_client::ClientResponse, http_client::Error> answer;
  try {
    answer = co_await runtime::run_blocking([&] { return client->send(*request); });
  } catch (const std::exception& e) {
    answer = std::unexpected(http_client::Error{http_client::ErrorKind::broken, e.what(), 0});
  }
  {
    std::lock_guard lock(shared->changed.mutex());
    shared->done = true;
    if (!answer) shared->failure = answer.error();
    shared->changed.notify_all_locked();
  }
  // Dropping the request drops the sending end: the reader sees the end after the failure is set.
  request.reset();
}

}  // namespace

SpeechStream::SpeechStream(runtime::TextReceiver chunks, std::shared_ptr<detail::StreamExchange> exchange)
    : chunks_(std::move(chunks)), exchange_(std::move(exchange)) {}

SpeechStream::SpeechStream(SpeechStream&& other) noexcept = default;

SpeechStream::~SpeechStream() {
  chunks_.close();
  if (exchange_) exchange_->stop.request_stop();
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> SpeechStream::next() {
  auto chunk = co_await chunks_.next();
  if (chunk) co_return std::move(chunk);
  std::lock_guard lock(exchange_->changed.mutex());
  if (exchange_->failure && exchange_->failure->kind != http_client::ErrorKind::cancelled) {
    co_return std::unexpected(exchange_->failure->message);
  }
  co_return std::nullopt;
}

std::string endpoint() { return env::get_or("VESKS_VOICE", kDefaultEndpoint); }

std::expected<http_client::Client, std::string> client(std::chrono::milliseconds limit) {
  try {
    http_client::ClientOptions options;
    options.timeouts.total = limit;
    return http_client::Client(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kConnectionNotReady) + e.what() + ".");
  }
}

asio::awaitable<Synthesis> synthesize(std::string voice_path, std::string text) {
  const std::string_view words = text::trim_white_space(text);
  if (words.empty()) co_return std::unexpected(std::string(kNothingToSay));
  if (voice_path.empty()) co_return std::unexpected(std::string(kNoVoice));
  auto built = client();
  if (!built) co_return std::unexpected(std::move(built.error()));

  const http_client::ClientRequest request = speech_request("/synthesize", text_and_voice(words, voice_path));
  auto answer = co_await runtime::run_blocking([&] { return built->send(request); });
  if (const long status = refused_status(answer)) {
    if (status == 404) co_return std::unexpected(std::string(kClipMissing));
    // A refusal whose body broke off quotes nothing.
    const std::string body = answer ? text::repair_utf8(answer->body) : std::string();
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
  auto built = client(limit);
  if (!built) co_return std::unexpected(std::move(built.error()));

  auto shared = std::make_shared<detail::StreamExchange>();
  // Room for one chunk: the exchange waits until the reader has taken the last. What arrives
  // while that chunk waits joins it, up to kStreamChunkBytes, so that a fast engine is passed on
  // in large writes instead of one hand-over per piece of its chunked answer.
  runtime::TextPipe pipe = runtime::text_pipe(1);
  auto request = std::make_shared<http_client::ClientRequest>(
      speech_request("/synthesize_stream", text_and_voice(words, voice_path)));
  request->stop = shared->stop.get_token();
  request->on_head = [shared](const http_client::ClientResponse& head) {
    std::lock_guard lock(shared->changed.mutex());
    shared->head = true;
    shared->status = head.status;
    shared->changed.notify_all_locked();
    return head.ok();  // a refusal's body is not read
  };
  request->on_data = [sender = std::move(pipe.sender), stop = shared->stop.get_token()](std::string_view bytes) {
    return sender.send_blocking_joined(std::string(bytes), kStreamChunkBytes, stop);
  };

  SpeechStream stream(std::move(pipe.receiver), shared);
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_stream(shared, std::make_shared<http_client::Client>(std::move(*built)), std::move(request)),
                 asio::detached);

  // Leaving before the head is in (a dropped caller) drops the stream, which stops the exchange.
  co_await shared->changed.wait_until([&shared] { return shared->head || shared->done; });
  long status = 0;
  {
    std::lock_guard lock(shared->changed.mutex());
    if (!shared->head) co_return std::unexpected(std::string(kNoAnswer));
    status = shared->status;
  }
  if (status == 404) co_return std::unexpected(std::string(kStreamClipMissing));
  if (status < 200 || status > 299) co_return std::unexpected(errored(status));
  co_return std::move(stream);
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
  if (const long status = refused_status(answer)) co_return std::unexpected(errored(status));
  co_return audio_of(answer);
}

}  // namespace dozez::voice
