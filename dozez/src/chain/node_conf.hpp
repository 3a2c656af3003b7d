#pragma once
// Finding the local Bitcoin Cash Node: its bitcoin.conf, RPC port and credentials.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vesk/bytes.hpp>

#include "http_client/client.hpp"

namespace dozez::chain {

// Credentials named in bitcoin.conf.
struct UserPass {
  std::string user;
  vesk::SecureString password;
};

// The node's .cookie file beside bitcoin.conf; read afresh before every call, so a node restart
// that writes a new cookie needs nothing rebuilt.
struct Cookie {
  std::string path;
};

using NodeCredentials = std::variant<UserPass, Cookie>;

// What one NodeConfig knows of the node's watch-only wallet (chain/watch.hpp). Held through a
// pointer because its locks cannot move, and NodeConfig must.
struct WatchState;
// Not ready, label prefix "vesk".
std::shared_ptr<WatchState> make_watch_state();

// How to reach the node. Built per world (kept for its life) or per API call; never shared
// between worlds. Calls through one NodeConfig share its client and so its connections.
struct NodeConfig {
  std::string url;  // "http://127.0.0.1:<rpcport>"
  NodeCredentials credentials;
  http_client::Client client;
  std::shared_ptr<WatchState> watch = make_watch_state();
};

// What node discovery consults. The platform supplies these; tests hand in their own.
struct NodeDirSources {
  // The raw bytes of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // Runs a command without a console window and returns its standard output, or nothing when
  // it cannot be started or exits with a code other than 0.
  std::function<std::optional<std::string>(const std::vector<std::string>& command)> run_capture;
};

// The process environment, and commands run hidden through the platform layer (the registry
// query through the platform's registry where it has one). Where neither a registry nor a "reg"
// command exists, the registry step finds nothing.
NodeDirSources system_node_dir_sources();

// The path of bitcoin.conf: VESKS_NODE_CONF, the node GUI's registry value, APPDATA, HOME, or
// "bitcoin.conf" in the working directory, the first that yields a path. Never fails; a wrong
// path shows up as node_config's "cannot read" failure.
std::string node_datadir();
std::string node_datadir(const NodeDirSources& sources);

// The command that reads the node GUI's data folder from the registry.
const std::vector<std::string>& registry_query_command();
// bitcoin.conf inside the folder named by the registry query's output, when that file exists.
std::optional<std::string> registry_conf_path(std::string_view query_output);

// The trimmed value of the first "key = value" line whose trimmed key equals `key` exactly.
std::optional<std::string> conf_value(std::string_view text, std::string_view key);

// Node calls give up after a few seconds without a connection and after two minutes overall,
// so a node that accepts and never answers cannot hold a caller for ever.
http_client::ClientOptions node_client_options();

// Reads bitcoin.conf at conf_path and builds the handle, or "cannot read {path}: {error}", or
// "cannot locate the node datadir for cookie auth".
std::expected<NodeConfig, std::string> node_config(const std::string& conf_path,
                                                   http_client::ClientOptions client_options = node_client_options());

// The user and password for one call (a cookie file is read here, every time).
std::expected<UserPass, std::string> rpc_credentials(const NodeCredentials& credentials);

}  // namespace dozez::chain
