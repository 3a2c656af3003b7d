#pragma once
// The voice engine lanes and the recognition model; none looks at the vault or at a Vesk:
//   GET  /v1/engines           get_engines       the engines status
//   POST /v1/engines/:lane     post_engine_lane  EngineToggle; {"state"} or 503 {"error"}
//   GET  /v1/asr-model         get_asr_model     {"model", "options"}
//   PUT  /v1/asr-model         put_asr_model     AsrModelBody; 400 with the refusal as plain text
//   GET  /v1/vesks/:id/asr     get_vesk_asr      {"available", "state"}; the id is not looked at
// and the guard the speaking and listening routes put before their work.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/table.hpp"
#include "http/message.hpp"
#include "sidecar/registry.hpp"

namespace dozez::api {

// The lanes the routes act on, looked up per request: the process-wide registry in the daemon.
using SidecarAccess = std::function<sidecar::SidecarRegistry&()>;

Endpoint get_engines(SidecarAccess lanes);
Endpoint post_engine_lane(SidecarAccess lanes);
Endpoint get_asr_model(SidecarAccess lanes);
Endpoint put_asr_model(SidecarAccess lanes);
Endpoint get_vesk_asr(SidecarAccess lanes);

// {"model": the configured size, "options": [{"downloadMb", "id"} × 3]}, read afresh.
nlohmann::ordered_json asr_model_choice();
nlohmann::ordered_json asr_model_options();

// Starts the lane when it is down: nothing once it is warm, else the 503 the route answers
// ({"warming": true}, or {"error": the refusal}).
boost::asio::awaitable<std::optional<http::Response>> require_voice_lane(sidecar::SidecarRegistry& lanes,
                                                                        sidecar::SidecarLane lane);
// On the daemon's registry, or through the runner a test installed (sidecar::install_lane_runner).
boost::asio::awaitable<std::optional<http::Response>> require_voice_lane(sidecar::SidecarLane lane);

}  // namespace dozez::api
