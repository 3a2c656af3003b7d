#include "voice/synthesis.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/status_text.hpp"
#include "http_client/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/env.hpp"
#include "text/text.hpp"

namespace dozez::voice {

namespace {

using Synthesis = std::expected<vesk::Bytes, std::string>;

std::string errored(long status) { return std::string(kEngineErrored) + http::status_text(status) + ")."; }

}  // namespace

std::string endpoint() { return env::get_or("VESKS_VOICE", kDefaultEndpoint); }

boost::asio::awaitable<Synthesis> synthesize_genesis(std::string text, std::uint64_t seed,
                                                     std::chrono::milliseconds limit) {
  const std::string_view words = text::trim_white_space(text);
  if (words.empty()) co_return std::unexpected(std::string(kNothingToSay));

  std::unique_ptr<http_client::Client> client;
  try {
    http_client::ClientOptions options;
    options.timeouts.total = limit;
    client = std::make_unique<http_client::Client>(std::move(options));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(kConnectionNotReady) + e.what() + ".");
  }

  http_client::ClientRequest request;
  request.method = "POST";
  request.url = "http://" + endpoint() + "/synthesize_genesis";
  nlohmann::json body = nlohmann::json::object();  // keys in byte order: "seed", then "text"
  body["seed"] = seed;
  body["text"] = std::string(words);
  http_client::set_json_body(request, body);

  auto answer = co_await runtime::run_blocking([&] { return client->send(request); });
  if (!answer) {
    // The head had come: the body is what broke (or the status was already a refusal).
    if (answer.error().status == 0) co_return std::unexpected(std::string(kNoAnswer));
    if (answer.error().status < 200 || answer.error().status > 299) co_return std::unexpected(errored(answer.error().status));
    co_return std::unexpected(std::string(kGarbled) + answer.error().message + ".");
  }
  if (!answer->ok()) co_return std::unexpected(errored(answer->status));
  if (answer->body.empty()) co_return std::unexpected(std::string(kNoAudio));
  co_return vesk::Bytes(answer->body.begin(), answer->body.end());
}

}  // namespace dozez::voice
