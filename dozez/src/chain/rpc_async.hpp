#pragma once
// rpc_call for coroutines: the blocking call runs on the blocking pool.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chain/node_conf.hpp"

namespace dozez::chain {

using RpcResult = std::expected<nlohmann::json, std::string>;

// rpc_call's result or error text. `config` must outlive the call (awaiting it at once does).
boost::asio::awaitable<RpcResult> rpc_call_async(const NodeConfig& config, std::optional<std::string> wallet,
                                                 std::string method, nlohmann::json params,
                                                 std::optional<std::chrono::milliseconds> total_timeout = std::nullopt);

// The node's own error value when `error` is rpc_call's text for a reply that carried one
// ("{method}: {json}"); nothing for failures that never reached an answer (unreachable node,
// bad reply, missing credentials).
std::optional<nlohmann::json> node_error(std::string_view error, std::string_view method);

// Whether `error` (rpc_call's) says the node is not serving calls just now, rather than answering
// this one: no answer came (it is down or refuses connections, or it cut the call), its answer was
// no JSON-RPC reply (the page it answers every call with while it stops, "Unhandled request" as
// its port closes), or it said it is still starting (-28) or shutting down (-9). A node that
// refuses the credentials serves: it is asked again no sooner than after any other refusal.
bool node_not_serving(std::string_view error);

// Whether `error` (rpc_call's) is the node's refusal of the RPC credentials (kCredentialsRefused).
bool credentials_refused(std::string_view error);

}  // namespace dozez::chain
