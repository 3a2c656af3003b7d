#pragma once
// What a lane's engine says of itself over its local HTTP.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

inline constexpr std::chrono::seconds kHealthProbeLimit{3};
// The engines status asks each lane with this bound.
inline constexpr std::chrono::seconds kStatusLimit{2};

// The lane's endpoint (VESKS_VOICE or VESKS_ASR, else the default).
std::string lane_endpoint(SidecarLane lane);

// GET /health within 3 s: true exactly when a 2xx JSON body has "status" "ready" and
// "model_loaded" true. Any failure is false, without a reason.
boost::asio::awaitable<bool> probe_health(SidecarLane lane);

// The engines status's view of the lane's model download: GET /health within 2 s, the body's
// "download" as sent (the status is not examined); null when it is absent, null, or the request
// or body fails.
boost::asio::awaitable<nlohmann::json> download_reading(SidecarLane lane);

}  // namespace dozez::sidecar
