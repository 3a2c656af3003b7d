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

}  // namespace dozez::chain
