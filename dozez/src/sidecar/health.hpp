#pragma once
// What a lane's engine says of itself over its local HTTP.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

inline constexpr std::chrono::seconds kHealthProbeLimit{3};
// The engines status asks each lane with this bound.
inline constexpr std::chrono::seconds kStatusLimit{2};

// The lane's endpoint (VESKS_VOICE or VESKS_ASR, else the default).
std::string lane_endpoint(SidecarLane lane);

// GET /health within 3 s: true exactly when a 2xx body says ready (health_says_ready). Any
// failure is false, without a reason.
boost::asio::awaitable<bool> probe_health(SidecarLane lane);

// Whether a health body is a JSON object with "status" "ready" and "model_loaded" true.
bool health_says_ready(std::string_view body);

// The engines status's view of the lane's model download: GET /health within 2 s, the body's
// "download" (health_download; the status is not examined); null when the request fails.
boost::asio::awaitable<nlohmann::json> download_reading(SidecarLane lane);

// A health body's "download" as sent; null when it is absent, the body is no JSON object, or the
// value nests too deeply to be written two levels down, where the engines status carries it.
nlohmann::json health_download(std::string_view body);

}  // namespace dozez::sidecar
