#pragma once
// Whether the machine is ready to host Vesks, built afresh on every request:
//   GET /v1/readiness  get_readiness  {"chain","engines","fulcrum","ready","version"}, always 200
// The chain report follows the chain mode; "ready" rests on the chain alone. Nothing is cached,
// nothing written, and the vault is never looked at.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/engine_routes.hpp"
#include "api/table.hpp"
#include "http_client/client.hpp"

namespace dozez::api {

// The one limit over resolving and connecting to the Fulcrum endpoint.
inline constexpr std::chrono::milliseconds kFulcrumServingLimit{900};
// A node at this sync percentage counts as synced.
inline constexpr double kReadySyncPercent = 99.9;

struct ReadinessSources {
  // Chain mode and Electrum server come from this folder's daemon.json (or the environment).
  std::filesystem::path data_dir;
  // The node client of the request's own back end: the dashboard's, so a silent node cannot
  // hold the browser's check for the client's usual two minutes.
  http_client::ClientOptions node_client;
  SidecarAccess lanes;
};

// Whether a "key = value" line of a bitcoin.conf text sets `key` to something: the first '='
// splits, name and value are trimmed, the name compared exactly, an empty value skipped. A
// commented line never matches (its name keeps the '#'); any section counts.
bool conf_flag(std::string_view text, std::string_view key);

// The report; keys in ascending order at every level.
boost::asio::awaitable<nlohmann::json> readiness(ReadinessSources sources);

Endpoint get_readiness(ReadinessSources sources);

}  // namespace dozez::api
