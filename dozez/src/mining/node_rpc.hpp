#pragma once
// The miner's own node client: one blocking JSON-RPC 1.0 call over a plain TCP connection, an
// HTTP/1.1 POST written by hand and read until the node closes the connection. The miner thread
// blocks freely, so it does not go through the daemon's shared HTTP client.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <vesk/bytes.hpp>

namespace dozez::mining {

// Where and as whom to call: the node's RPC address ("http://127.0.0.1:<port>", maybe with a
// path) and its credentials.
struct NodeEndpoint {
  std::string url;
  std::string user;
  vesk::SecureString password;
};

inline constexpr std::chrono::milliseconds kNodeReadTimeout{30'000};

// What the node answered: its "result", and whether the answer had that member at all.
struct NodeReply {
  nlohmann::json result;
  bool has_result = false;
};

// Finds the node afresh (bitcoin.conf, then its credentials or cookie) and makes one call.
// Gives the node's "result" (null when it sends none), or an error text.
std::expected<nlohmann::json, std::string> node_rpc(std::string_view method, const nlohmann::json& params);

// The node as bitcoin.conf and its credentials or cookie describe it now.
std::expected<NodeEndpoint, std::string> locate_node();

// One call to a node already found. `read_timeout` bounds every wait for data from the node.
std::expected<nlohmann::json, std::string> node_rpc_at(const NodeEndpoint& node, std::string_view method,
                                                       const nlohmann::json& params,
                                                       std::chrono::milliseconds read_timeout = kNodeReadTimeout);
// The same call, keeping apart an answer with a null "result" and one with no "result" at all.
std::expected<NodeReply, std::string> node_reply_at(const NodeEndpoint& node, std::string_view method,
                                                    const nlohmann::json& params,
                                                    std::chrono::milliseconds read_timeout = kNodeReadTimeout);

// Submits a found block ("submitblock" with the block's hex) and judges the answer: accepted
// only when the answer carries "result": null and no error. Otherwise "submitblock error: "
// followed by the call's error, or "submitblock rejected: " followed by the result as compact
// JSON (or by "no result" when the answer had none).
std::expected<void, std::string> submit_block(std::string_view block_hex);
std::expected<void, std::string> submit_block_at(const NodeEndpoint& node, std::string_view block_hex);
std::expected<void, std::string> judge_submission(const std::expected<NodeReply, std::string>& reply);

// The pieces of a call, exposed for tests.

struct HostAndPath {
  std::string host;  // name or address with its port
  std::string path;  // "/" or "/..." as given
};
// Every leading "http://" removed; the host runs to the first "/", the rest is the path.
HostAndPath split_rpc_address(std::string_view url);

// {"id":"vmine","jsonrpc":"1.0","method":...,"params":...}, compact.
std::string node_rpc_body(std::string_view method, const nlohmann::json& params);

// Standard Base64 of "user:password".
std::string basic_credentials(std::string_view user, std::string_view password);

// The request head and body as written to the socket.
std::string node_rpc_request(const HostAndPath& target, std::string_view user, std::string_view password,
                             std::string_view body);

// The node's answer from the raw bytes read: the body after the first blank line, as JSON.
std::expected<NodeReply, std::string> read_node_reply(std::string_view raw);

}  // namespace dozez::mining
