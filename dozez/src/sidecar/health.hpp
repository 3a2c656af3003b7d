#pragma once
// What a lane's engine says of itself over its local HTTP.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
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

// What the engines status reads of a lane: GET /health within 2 s, whatever the status; none when
// the request fails or the body is no JSON object.
boost::asio::awaitable<std::optional<nlohmann::json>> status_health(SidecarLane lane);
// The body's "download" as sent; null when it is absent, there is no body, or the value nests too
// deeply to be written two levels down, where the engines status carries it.
nlohmann::json download_of(const std::optional<nlohmann::json>& health);
// The name the engine gives itself ("engine", a text that is not empty).
std::optional<std::string> engine_of(const std::optional<nlohmann::json>& health);

// download_of a health body's text: null when it is no JSON object.
nlohmann::json health_download(std::string_view body);

}  // namespace dozez::sidecar
