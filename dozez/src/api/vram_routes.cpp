/*
 * Answers the routes that report GPU memory and telemetry and those that load, unload or reload
 * what occupies it. A read finds the Ollama address on a blocking thread, reads both sidecar lanes
 * side by side and hands all of it to the summary. An action is routed by its row id: a model row
 * becomes an HTTP request to Ollama, a lane row a call into the sidecar lifecycle. Refusals on
 * either path come back as a 400 with a message, and accepted actions as a bare 202.
 */
#include "api/vram_routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "api/answer.hpp"
#include "http/status_text.hpp"
#include "http_client/client.hpp"
#include "llm/mind.hpp"
#include "runtime/blocking.hpp"
#include "sidecar/health.hpp"
#include "sidecar/lifecycle.hpp"
#include "vram/gpu_stats.hpp"
#include "world/settings_ops.hpp"

namespace dozez::api {

namespace {

// Everything after this prefix is the model name, further colons included: "ollama:llama3:8b"
// names the model "llama3:8b".
constexpr std::string_view kModelRowPrefix = "ollama:";

http::Response action_refused(std::string message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(message);
  return json_answer(body, 400);
}

// The off case breaks out to the final return, so a value outside the enum also reads as down.
vram::LaneReading::State reading_state(sidecar::WarmState state) {
  switch (state) {
    case sidecar::WarmState::warm:
      return vram::LaneReading::State::ready;
    case sidecar::WarmState::warming:
      return vram::LaneReading::State::starting;
    case sidecar::WarmState::off:
      break;
  }
  return vram::LaneReading::State::down;
}

// The state is awaited first because running_engine takes it as an argument. The registry is held
// by reference and must outlive the coroutine.
boost::asio::awaitable<vram::LaneReading> read_lane(sidecar::SidecarRegistry& registry, sidecar::SidecarLane lane) {
  vram::LaneReading out;
  const sidecar::WarmState state = co_await sidecar::lane_state(registry, lane);
  out.state = reading_state(state);
  out.pid = co_await sidecar::lane_pid(registry, lane);
  out.endpoint = sidecar::lane_endpoint(lane);
  out.engine = co_await sidecar::running_engine(registry, lane, state);
  co_return out;
}

// Asks the runtime to drop the model from memory: nothing on success, else the message.
std::optional<std::string> unload_model(const std::string& address, const std::string& model,
                                        std::chrono::milliseconds limit) {
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = llm::ollama_root(address) + "/api/generate";
  request.total_timeout = limit;
  // A keep_alive of 0 tells Ollama to release the model once this request is done instead of
  // keeping it loaded for its idle period.
  http_client::set_json_body(request, nlohmann::json{{"keep_alive", 0}, {"model", model}, {"prompt", ""}});
  std::expected<http_client::ClientResponse, http_client::Error> answer;
  try {
    answer = http_client::Client().send(request);
  } catch (const std::exception& e) {  // an address the client cannot form
    return "cannot reach ollama: " + std::string(e.what());
  }
  // Transport failures arrive here as a value and above as an exception; both get the same prefix,
  // so the caller sees one kind of message.
  if (!answer) return "cannot reach ollama: " + answer.error().message;
  if (!answer->ok()) return "ollama unload returned " + http::status_text(answer->status);
  return std::nullopt;
}

std::optional<sidecar::SidecarLane> lane_row(std::string_view id) {
  if (id == "tts") return sidecar::SidecarLane::tts;
  if (id == "asr") return sidecar::SidecarLane::asr;
  return std::nullopt;
}

}  // namespace

// The default is reached in two ways: no World is found, or the World found has no Ollama address.
// The lookup can read the registry file, which is why both handlers below call this inside
// run_blocking.
std::string active_ollama_address(AppState& state) {
  if (const WorldLookup found = state.active_world()) {
    if (auto base = world::ollama_base_url(**found)) return *base;
  }
  return std::string(vram::kDefaultOllamaAddress);
}

Endpoint get_vram(std::shared_ptr<AppState> state, SidecarAccess lanes, vram::SummarySources sources) {
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the stored
  // handler must outlive each request it is running.
  return {[state = std::move(state), access = std::move(lanes),
           sources = std::move(sources)](http::Request&) -> boost::asio::awaitable<http::Response> {
    std::string address = co_await runtime::run_blocking([&] { return active_ollama_address(*state); });
    using namespace boost::asio::experimental::awaitable_operators;
    sidecar::SidecarRegistry& registry = access();
    // The && operator runs both readings concurrently and resumes when both are done; if one
    // throws, the other is cancelled.
    auto [tts, asr] = co_await (read_lane(registry, sidecar::SidecarLane::tts) &&
                                read_lane(registry, sidecar::SidecarLane::asr));
    const vram::VramSummary summary =
        co_await vram::summary(std::move(address), std::move(tts), std::move(asr), sources);
    co_return json_answer(summary.to_json());
  }};
}

Endpoint post_vram_action(std::shared_ptr<AppState> state, SidecarAccess lanes, std::chrono::milliseconds ollama_limit) {
  return {[state = std::move(state), access = std::move(lanes),
           ollama_limit](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const std::string id(req.param("id"));
    const std::string action(req.param("action"));

    if (id.starts_with(kModelRowPrefix)) {
      // This check comes before any network work, so "load" on a model row is refused without
      // contacting Ollama.
      if (action != "unload") co_return action_refused("model rows only support unload (got " + action + ")");
      const std::string model = id.substr(kModelRowPrefix.size());
      // The address lookup and the HTTP exchange both block, so they share one blocking job. The
      // limit covers the exchange, not the lookup.
      auto failed = co_await runtime::run_blocking(
          [&] { return unload_model(active_ollama_address(*state), model, ollama_limit); });
      if (failed) co_return action_refused(std::move(*failed));
      co_return http::Response::bare(202);
    }
    const auto lane = lane_row(id);
    if (!lane) co_return action_refused("no VRAM action for " + id);
    // The registry is fetched only once the id has proved to be a lane.
    sidecar::SidecarRegistry& registry = access();
    sidecar::RunAnswer answer;
    if (action == "load") {
      answer = co_await sidecar::ensure_running(registry, *lane);
    } else if (action == "unload") {
      // Stopping yields no RunAnswer, so unload answers here, while load and reload go on to the
      // shared refusal check below.
      co_await sidecar::stop(registry, *lane);
      co_return http::Response::bare(202);
    } else if (action == "reload") {
      answer = co_await sidecar::reload(registry, *lane);
    } else {
      co_return action_refused("unknown action " + action);
    }
    if (answer.kind == sidecar::RunAnswer::Kind::refused) co_return action_refused(std::move(answer.refusal));
    co_return http::Response::bare(202);
  }};
}

Endpoint get_gpu(std::filesystem::path nvml) {
  return {[nvml = std::move(nvml)](http::Request&) -> boost::asio::awaitable<http::Response> {
    vram::GpuStats stats;
    try {
      stats = co_await runtime::run_blocking([&] { return vram::gpu_stats(nvml); });
    } catch (const std::exception&) {
      // A reading that throws is answered with default-constructed stats, so a failed GPU query
      // does not fail the request.
      stats = vram::GpuStats{};
    }
    co_return json_answer(stats.to_json());
  }};
}

}  // namespace dozez::api
