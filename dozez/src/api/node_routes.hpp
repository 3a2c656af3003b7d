#pragma once
// The chain dashboard's read-only routes:
//   GET /v1/own-txs       get_own_txs       [{"ageSecs","label","txid"}], youngest first
//   GET /v1/node/summary  get_node_summary  NodeSummary
//   GET /v1/node/status   get_node_status   NodeSync of the default Vesk; bare 423 or 500
//   GET /v1/node/blocks   get_node_blocks   [BlockRow], newest first; query `n`
// A node or Electrum server that fails or stays silent is never an error status: the summary
// answers what it has read and the block list the rows it has. Nothing is kept between requests.
// The status asks no peer: it answers what the default Vesk's chain sync last stored.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/table.hpp"
#include "app/app_state.hpp"
#include "electrum/client.hpp"
#include "http_client/client.hpp"
#include "node/mempool.hpp"
#include "node/registries.hpp"

namespace dozez::api {

// The most a dashboard route waits for one node call: the summary is polled, and a node that
// accepts and stays silent must not hold it for the client's usual two minutes.
inline constexpr std::chrono::seconds kDashboardNodeCallLimit{10};

// The node client's usual options with the whole exchange cut to kDashboardNodeCallLimit.
http_client::ClientOptions dashboard_node_client_options();

// What the dashboard routes reach; the daemon's own by default, tests hand in theirs.
struct NodeDashboardOptions {
  http_client::ClientOptions node_client = dashboard_node_client_options();
  electrum::ElectrumLimits electrum;
  // Whether the node's process runs; node::process_running when empty. Blocking.
  std::function<bool()> node_running;
  // The own-transaction list; the daemon's (node::own_tx_registry) when null.
  node::OwnTxRegistry* own_txs = nullptr;
  // The mempool's kind cache and the payment sightings; the daemon's when null.
  node::KindCache* kind_cache = nullptr;
  node::IncomingPaymentQueue* sightings = nullptr;
};

// One call to the local node, found afresh, on the blocking pool with the dashboard's client.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> dashboard_node_call(const NodeDashboardOptions& options,
                                                                                      std::string method,
                                                                                      nlohmann::json params);

// GET /v1/node/summary. Keys in this order; a number that is not finite is written null.
struct NodeSummary {
  bool reachable = false;
  std::string chain;
  std::string subversion;
  bool dirty = false;
  std::uint64_t height = 0;
  std::uint64_t headers = 0;
  double sync_percent = 0;
  bool synced = false;
  std::string tip_hash;  // display order
  std::uint64_t tip_time = 0;
  std::uint64_t peers = 0;
  double difficulty = 0;
  double network_hashps = 0;
  double subsidy_bch = 0;
  std::uint64_t next_halving = 0;
  std::uint64_t blocks_to_halving = 0;
  double days_to_halving = 0;
  std::uint64_t mempool_count = 0;
  std::uint64_t mempool_bytes = 0;
  std::string mode;

  nlohmann::ordered_json to_json() const;
};

// One element of GET /v1/node/blocks, keys in this order.
struct BlockRow {
  std::uint64_t height = 0;
  std::string hash;  // as asked of the node
  std::uint64_t time = 0;
  std::string miner;
  double reward_bch = 0;  // the coinbase's outputs: subsidy plus fees

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::size_t kDefaultBlockCount = 12;
inline constexpr std::size_t kMaxBlockCount = 30;

// The count of GET /v1/node/blocks from its `n`: an unsigned decimal with an optional leading
// "+"; missing or unreadable gives 12; then kept within 1 .. 30.
std::size_t blocks_wanted(const std::optional<std::string>& n);

// The summary under the chain mode that `data_dir`'s settings (or VESKS_CHAIN) name now:
// read from the Electrum server in "electrum" mode, from the node in every other.
boost::asio::awaitable<NodeSummary> node_summary(std::filesystem::path data_dir, NodeDashboardOptions options);

// Up to `count` blocks from the node's tip back, newest first; the walk ends at genesis, at a
// block without a previous hash or at the first failed call.
boost::asio::awaitable<std::vector<BlockRow>> recent_blocks(std::size_t count, NodeDashboardOptions options);

Endpoint get_own_txs(NodeDashboardOptions options);
Endpoint get_node_summary(std::shared_ptr<AppState> state, NodeDashboardOptions options);
Endpoint get_node_blocks(NodeDashboardOptions options);
// The default Vesk (the first loaded in registry order, not the selected one): bare 423 while
// none is loaded, bare 500 when its state lock is poisoned.
Endpoint get_node_status(std::shared_ptr<AppState> state);

}  // namespace dozez::api
