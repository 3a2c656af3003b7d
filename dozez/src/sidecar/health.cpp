#include "sidecar/health.hpp"

#include <exception>
#include <utility>

#include "asr/transcribe.hpp"
#include "runtime/blocking.hpp"
#include "voice/synthesis.hpp"

namespace dozez::sidecar {

namespace {

std::expected<http_client::Client, std::string> lane_client(SidecarLane lane) {
  return lane == SidecarLane::tts ? voice::client() : asr::client();
}

}  // namespace

std::string lane_endpoint(SidecarLane lane) {
  return lane == SidecarLane::tts ? voice::endpoint() : asr::endpoint();
}

boost::asio::awaitable<bool> probe_health(SidecarLane lane) {
  const std::string endpoint = lane_endpoint(lane);
  auto client = lane_client(lane);
  if (!client) co_return false;
  http_client::ClientRequest request;
  request.url = "http://" + endpoint + "/health";
  request.total_timeout = kHealthProbeLimit;
  auto answer = co_await runtime::run_blocking([&] { return client->send(request); });
  if (!answer || !answer->ok()) co_return false;
  auto body = http_client::parse_json(answer->body);
  if (!body || !body->is_object()) co_return false;
  auto status = body->find("status");
  if (status == body->end() || *status != "ready") co_return false;
  auto loaded = body->find("model_loaded");
  co_return loaded != body->end() && loaded->is_boolean() && loaded->get<bool>();
}

boost::asio::awaitable<std::optional<nlohmann::json>> status_health(SidecarLane lane) {
  http_client::ClientOptions options;
  options.timeouts.total = kStatusLimit;
  http_client::ClientRequest request;
  request.url = "http://" + lane_endpoint(lane) + "/health";
  auto answer = co_await runtime::run_blocking(
      [&]() -> std::expected<http_client::ClientResponse, http_client::Error> {
        try {
          return http_client::Client(options).send(request);
        } catch (const std::exception& e) {  // no client: no request
          return std::unexpected(http_client::Error{http_client::ErrorKind::bad_request, e.what(), 0});
        }
      });
  if (!answer) co_return std::nullopt;
  auto body = http_client::parse_json(answer->body);
  if (!body || !body->is_object()) co_return std::nullopt;
  co_return std::move(*body);
}

nlohmann::json download_of(const std::optional<nlohmann::json>& health) {
  if (!health) return nullptr;
  auto download = health->find("download");
  if (download == health->end()) return nullptr;
  return *download;
}

std::optional<std::string> engine_of(const std::optional<nlohmann::json>& health) {
  if (!health) return std::nullopt;
  auto engine = health->find("engine");
  if (engine == health->end() || !engine->is_string() || engine->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return engine->get<std::string>();
}

boost::asio::awaitable<nlohmann::json> download_reading(SidecarLane lane) {
  co_return download_of(co_await status_health(lane));
}

}  // namespace dozez::sidecar
