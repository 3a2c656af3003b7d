/*
 * Looks the node up and sends it one JSON-RPC request; the short overload hands the system's
 * directory sources to the long one.
 */
#include "node/call.hpp"

#include "chain/rpc.hpp"

namespace dozez::node {

std::expected<nlohmann::json, std::string> call(std::string_view method, const nlohmann::json& params) {
  return call(method, params, chain::system_node_dir_sources());
}

std::expected<nlohmann::json, std::string> call(std::string_view method, const nlohmann::json& params,
                                                const chain::NodeDirSources& sources,
                                                http_client::ClientOptions client_options) {
  auto config = chain::node_config(chain::node_datadir(sources), std::move(client_options));
  // Whatever kept the config from being built, the caller sees this one text.
  if (!config) return std::unexpected(std::string("node not reachable"));
  return chain::rpc_call(*config, std::nullopt, method, params);
}

}  // namespace dozez::node
