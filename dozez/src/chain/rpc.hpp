#pragma once
// JSON-RPC 1.0 calls to the local node.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chain/node_conf.hpp"

namespace dozez::chain {

// One call: POST to the node's url (plus "/wallet/<name>" when a wallet is named) with Basic
// credentials. Gives the reply's `result` (null when absent or when the reply is no object), or
// one of the error texts: the credential texts of rpc_credentials, "node unreachable: {error}",
// "bad RPC response: {error}", or "{method}: {compact JSON of the error}".
// Blocks; asynchronous callers run it on the blocking pool.
// `total_timeout` replaces the client's limit for this one call (a scan of the whole UTXO set).
std::expected<nlohmann::json, std::string> rpc_call(const NodeConfig& config, std::optional<std::string_view> wallet,
                                                    std::string_view method, const nlohmann::json& params,
                                                    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt);

// The reading of a reply body, whatever its status: the `result` (null when absent or when the
// reply is no object), "bad RPC response: {error}" for text that is not JSON, or
// "{method}: {compact JSON of the error}".
std::expected<nlohmann::json, std::string> rpc_reply(std::string_view method, std::string_view body);

// The request body: {"id":"dozez","jsonrpc":"1.0","method":...,"params":...}, compact.
std::string rpc_body(std::string_view method, const nlohmann::json& params);

}  // namespace dozez::chain
