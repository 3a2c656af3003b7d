#pragma once
// What a lane's engine says of itself over its local HTTP.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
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

// What the engines status reads of a lane: GET /health within 2 s, whatever the status; none when
// the request fails or the body is no JSON object.
boost::asio::awaitable<std::optional<nlohmann::json>> status_health(SidecarLane lane);
// The body's "download" as sent; null when it is absent or there is no body.
nlohmann::json download_of(const std::optional<nlohmann::json>& health);
// The name the engine gives itself ("engine", a text that is not empty).
std::optional<std::string> engine_of(const std::optional<nlohmann::json>& health);

// The engines status's view of the lane's model download: download_of(status_health).
boost::asio::awaitable<nlohmann::json> download_reading(SidecarLane lane);

}  // namespace dozez::sidecar
