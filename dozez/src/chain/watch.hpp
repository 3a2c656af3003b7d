#pragma once
// The node's watch-only wallet "vesks-watch": the node tracks the Vesks' addresses through it,
// and coin listings on the node read it.
#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "chain/coins.hpp"
#include "chain/node_conf.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::chain {

inline constexpr std::string_view kWatchWallet = "vesks-watch";

struct WatchState {
  // Serializes the create-and-load step of one NodeConfig; held across those two node calls
  // only, so concurrent first listings create the wallet once. Lock order: taken with no other
  // lock held, and no other lock is taken under it.
  runtime::AsyncMutex setup;
  // True once the wallet was created or loaded through this NodeConfig; cleared when the node
  // says the wallet is not loaded (a node restart), so the next listing loads it again.
  std::atomic<bool> ready{false};
  // The first half of import labels. A leaf lock, held only to copy the text.
  runtime::NamedMutex<std::string> label_prefix{"the watch label prefix", "vesk"};
};

class ChainBackend;

// A listing that tells failure from an empty wallet.
using CoinList = std::expected<std::vector<Utxo>, std::string>;

// "{prefix} · {role}".
std::string watch_label(const NodeConfig& config, std::string_view role);

// Creates or loads the watch wallet once per NodeConfig, then imports `address` under `label`
// without a rescan: the import's error text (an answer naming "already" counts as done), nothing
// when it took.
boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(const NodeConfig& config,
                                                                             std::string address, std::string label);
// The same on a local node, for a step that must not go on unless the node watches `address`;
// nothing on an Electrum server or the simulated chain, which keep no watch wallet.
boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(ChainBackend& backend,
                                                                             std::string address, std::string label);

// On a local node, makes `prefix` the first half of its import labels from now on ("{name}
// {id}" for a named Vesk). Nothing on the other back ends; a poisoned prefix lock keeps the old
// prefix.
void set_watch_prefix(ChainBackend& backend, std::string prefix);

// The coins of `address` in the watch wallet (unconfirmed ones included); when it lists none,
// unspent outputs paying the address in the mempool. Failures give an error text: a failed
// import ("watch-wallet setup failed: {error}", also written to the console), a failed or
// malformed listing, an unreachable node during the mempool search.
boost::asio::awaitable<CoinList> node_list_coins_checked(const NodeConfig& config, std::string address);

// The same with every failure as an empty list.
boost::asio::awaitable<std::vector<Utxo>> node_list_coins(const NodeConfig& config, std::string address);

// The watch wallet's token outputs paying `address`, unconfirmed ones included: the rows of
// "listunspent" [0, 9999999, [address], true, {"tokensOnly": true}]. The node leaves every
// token output out of a listing that does not ask for them. The call's error text, or
// "listunspent returned no list".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> wallet_token_rows(const NodeConfig& config,
                                                                                     std::string address);

}  // namespace dozez::chain
