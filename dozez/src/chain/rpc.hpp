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

// The beginnings of rpc_call's error texts for a call that got no JSON-RPC reply: no answer at
// all (no connection, or the connection cut before the answer), and an answer that is no reply.
inline constexpr std::string_view kNodeUnreachable = "node unreachable: ";
inline constexpr std::string_view kBadResponse = "bad RPC response: ";
// The beginning of rpc_call's error text for a call the node refused for its credentials.
inline constexpr std::string_view kCredentialsRefused = "wrong RPC credentials: ";

// One call: POST to the node's url (plus "/wallet/<name>" when a wallet is named) with Basic
// credentials. Gives the reply's `result` (null when absent or when the reply is no object), or
// one of the error texts: the credential texts of rpc_credentials, "node unreachable: {error}",
// "bad RPC response: {error}" and "wrong RPC credentials: …" (rpc_reply), or "{method}: {compact
// JSON of the error}".
// Blocks; asynchronous callers run it on the blocking pool.
// `total_timeout` replaces the client's limit for this one call (a scan of the whole UTXO set).
std::expected<nlohmann::json, std::string> rpc_call(const NodeConfig& config, std::optional<std::string_view> wallet,
                                                    std::string_view method, const nlohmann::json& params,
                                                    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt);

// The reading of an answer of HTTP `status`: the `result` (null when absent or when the reply is
// no object), "{method}: {compact JSON of the error}" for the node's error reply, or for a body
// that is not JSON "bad RPC response: " and what it is: the parser's words under status 200,
// else "HTTP {status}" and what the body says (the title of a page, the first line of a text;
// one line of at most 80 bytes), as a node that is stopping answers every call ("HTTP 503: 503
// Service Unavailable", then "HTTP 500: Unhandled request"). A node that refuses the credentials
// (HTTP 401, and 403 for an address its rpcallowip leaves out) gives "wrong RPC credentials: the
// node answered HTTP {status} — check rpcuser and rpcpassword in its bitcoin.conf, or its .cookie".
std::expected<nlohmann::json, std::string> rpc_reply(std::string_view method, std::string_view body,
                                                     long status = 200);

// The request body: {"id":"dozez","jsonrpc":"1.0","method":...,"params":...}, compact.
std::string rpc_body(std::string_view method, const nlohmann::json& params);

}  // namespace dozez::chain
