#include "sidecar/health.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "asr/transcribe.hpp"
#include "json/write.hpp"
#include "runtime/blocking.hpp"
#include "voice/synthesis.hpp"

namespace dozez::sidecar {

namespace {

// The engines status writes a lane's download at {lane: {"download": value}}.
constexpr int kDownloadPlace = 2;

// How many levels below `value` the writer descends: 0 for a scalar or an empty array or object.
int nesting(const nlohmann::json& value) {
  int below = 0;
  if (value.is_structured()) {
    for (const auto& item : value) below = std::max(below, 1 + nesting(item));
  }
  return below;
}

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
  co_return answer && answer->ok() && health_says_ready(answer->body);
}

bool health_says_ready(std::string_view text) {
  auto body = http_client::parse_json(text);
  if (!body || !body->is_object()) return false;
  auto status = body->find("status");
  if (status == body->end() || *status != "ready") return false;
  auto loaded = body->find("model_loaded");
  return loaded != body->end() && loaded->is_boolean() && loaded->get<bool>();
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
  // The reader takes a body as deep as the writer goes, and the status holds the value one level
  // deeper than the body: a value that deep would make the whole engines status unwritable.
  if (nesting(*download) > json::kMaxDepth - kDownloadPlace) return nullptr;
  return *download;
}

nlohmann::json health_download(std::string_view text) {
  auto body = http_client::parse_json(text);
  if (!body || !body->is_object()) return nullptr;
  return download_of(std::optional<nlohmann::json>(std::move(*body)));
}

std::optional<std::string> engine_of(const std::optional<nlohmann::json>& health) {
  if (!health) return std::nullopt;
  auto engine = health->find("engine");
  if (engine == health->end() || !engine->is_string() || engine->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return engine->get<std::string>();
}

}  // namespace dozez::sidecar
