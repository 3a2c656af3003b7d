/*
 * Serves the voice engine lanes and the recognition model over HTTP by calling the sidecar module
 * and shaping its results as JSON. Handlers that need the lane registry ask their accessor for it
 * on each request. Lane starts go through sidecar::ensure_running, and its outcome is read in two
 * ways: the guard turns anything but ready into a 503, while the lane route reports a start still
 * under way as an ordinary state. A model change is stored first and then stops the recognition
 * lane, so the two steps must keep that order.
 */
#include "api/engine_routes.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/requests.hpp"
#include "sidecar/lifecycle.hpp"
#include "sidecar/models.hpp"
#include "sidecar/warm_up.hpp"

namespace dozez::api {

namespace {

struct AsrOption {
  std::string_view id;
  std::uint64_t download_mb;
};

// Rows are offered in this order. put_asr_model does not consult them: sidecar::set_asr_model
// alone decides what is accepted, so a size added here is usable only if it is accepted there too.
constexpr AsrOption kAsrOptions[] = {{"small", 484}, {"medium", 1530}, {"large-v3-turbo", 1550}};

// Byte for byte: "TTS" is no lane.
std::optional<sidecar::SidecarLane> lane_named(std::string_view text) {
  if (text == "tts") return sidecar::SidecarLane::tts;
  if (text == "asr") return sidecar::SidecarLane::asr;
  return std::nullopt;
}

nlohmann::json one_member(std::string_view key, nlohmann::json value) {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

http::Response state_answer(sidecar::WarmState state) {
  return json_answer(one_member("state", sidecar::warm_state_text(state)));
}

}  // namespace

// The ordered JSON type keeps insertion order, so the first row reads
// {"downloadMb":484,"id":"small"}.
nlohmann::ordered_json asr_model_options() {
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (const AsrOption& option : kAsrOptions) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["downloadMb"] = option.download_mb;
    row["id"] = option.id;
    options.push_back(std::move(row));
  }
  return options;
}

nlohmann::ordered_json asr_model_choice() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["model"] = sidecar::asr_model_size();
  out["options"] = asr_model_options();
  return out;
}

namespace {

// An empty result means the caller may go on; otherwise it must return the response as its own
// answer. The answer comes by value so that the refusal text can be moved out.
std::optional<http::Response> lane_gate(sidecar::RunAnswer answer) {
  switch (answer.kind) {
    case sidecar::RunAnswer::Kind::ready:
      return std::nullopt;
    case sidecar::RunAnswer::Kind::not_ready_yet:
      return json_answer(one_member("warming", true), 503);
    case sidecar::RunAnswer::Kind::refused:
      break;
  }
  return json_answer(one_member("error", std::move(answer.refusal)), 503);
}

}  // namespace

boost::asio::awaitable<std::optional<http::Response>> require_voice_lane(sidecar::SidecarRegistry& lanes,
                                                                        sidecar::SidecarLane lane) {
  co_return lane_gate(co_await sidecar::ensure_running(lanes, lane));
}

boost::asio::awaitable<std::optional<http::Response>> require_voice_lane(sidecar::SidecarLane lane) {
  co_return lane_gate(co_await sidecar::ensure_running(lane));
}

Endpoint get_engines(SidecarAccess lanes) {
  return {[access = std::move(lanes)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return json_answer(co_await sidecar::engines_status(access()));
  }};
}

Endpoint post_engine_lane(SidecarAccess lanes) {
  auto handler = [access = std::move(lanes)](http::Request& req,
                                             EngineToggle body) -> boost::asio::awaitable<http::Response> {
    const auto lane = lane_named(req.param("lane"));
    if (!lane) co_return json_answer(one_member("error", "unknown engine"), 404);
    // Fetched once and used across the waits below, so the registry must outlive the request.
    sidecar::SidecarRegistry& registry = access();
    // Switching off returns before the consent step, so accept_download has no effect when sent
    // with on = false.
    if (!body.on) {
      co_await sidecar::stop(registry, *lane);
      co_return state_answer(sidecar::WarmState::off);
    }
    // Before the start, so that a missing model no longer holds it back.
    if (body.accept_download) sidecar::record_download_consent(registry, *lane);
    sidecar::RunAnswer answer = co_await sidecar::ensure_running(registry, *lane);
    if (answer.kind == sidecar::RunAnswer::Kind::refused) {
      co_return json_answer(one_member("error", std::move(answer.refusal)), 503);
    }
    // A refusal has already returned, so what is not ready here is still starting.
    co_return state_answer(answer.kind == sidecar::RunAnswer::Kind::ready ? sidecar::WarmState::warm
                                                                          : sidecar::WarmState::warming);
  };
  return {with_body<EngineToggle>(std::move(handler)), Input::json};
}

// The accessor is ignored: the answer needs the configured size and the fixed table, not the
// lanes.
Endpoint get_asr_model(SidecarAccess) {
  return {http::sync_handler([](http::Request&) { return json_answer(asr_model_choice()); })};
}

Endpoint put_asr_model(SidecarAccess lanes) {
  auto handler = [access = std::move(lanes)](http::Request&,
                                             AsrModelBody body) -> boost::asio::awaitable<http::Response> {
    // A refused size returns before the stop, so a running lane is left alone.
    if (auto set = sidecar::set_asr_model(body.model); !set) co_return settings_failure(set.error());
    // The next start loads the new size.
    co_await sidecar::stop(access(), sidecar::SidecarLane::asr);
    co_return json_answer(asr_model_choice());
  };
  return {with_body<AsrModelBody>(std::move(handler)), Input::json};
}

Endpoint get_vesk_asr(SidecarAccess lanes) {
  return {[access = std::move(lanes)](http::Request&) -> boost::asio::awaitable<http::Response> {
    sidecar::SidecarRegistry& registry = access();
    const sidecar::WarmState state = co_await sidecar::lane_state(registry, sidecar::SidecarLane::asr);
    // A warm lane counts as available without the second query. Otherwise being managed is enough:
    // a managed lane that is off answers available true with state off.
    const bool available =
        state == sidecar::WarmState::warm || co_await sidecar::lane_managed(registry, sidecar::SidecarLane::asr);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["available"] = available;
    out["state"] = sidecar::warm_state_text(state);
    co_return json_answer(out);
  }};
}

}  // namespace dozez::api
