#pragma once
// Node calls for the HTTP API's node routes: the node is found afresh for every call.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chain/node_conf.hpp"

namespace dozez::node {

// Finds bitcoin.conf, builds a NodeConfig and makes one call without a wallet. A NodeConfig that
// cannot be built gives "node not reachable"; otherwise rpc_call's result or error text. The
// client's time limits are `client_options` (a caller that polls asks for shorter ones).
// Blocks; asynchronous callers run it on the blocking pool.
std::expected<nlohmann::json, std::string> call(std::string_view method, const nlohmann::json& params);
std::expected<nlohmann::json, std::string> call(std::string_view method, const nlohmann::json& params,
                                                const chain::NodeDirSources& sources,
                                                http_client::ClientOptions client_options = chain::node_client_options());

}  // namespace dozez::node
