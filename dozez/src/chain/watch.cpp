#include "chain/watch.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "chain/amount.hpp"
#include "chain/backend_forms.hpp"
#include "chain/rpc_async.hpp"
#include "json/read.hpp"
#include "runtime/console.hpp"
#include "text/text.hpp"

namespace dozez::chain {

std::shared_ptr<WatchState> make_watch_state() { return std::make_shared<WatchState>(); }

namespace {

using Json = nlohmann::json;

bool contains_already(std::string_view error) { return text::ascii_lower(error).find("already") != std::string::npos; }

// The node's answer to a call on a wallet it has not loaded (a restart unloads it):
// RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded".
bool wallet_not_loaded(std::string_view error, std::string_view method) {
  const auto value = node_error(error, method);
  if (!value) return false;
  if (value->is_object()) {
    if (auto code = value->find("code"); code != value->end() && code->is_number_integer() &&
                                          code->get<std::int64_t>() == -18) {
      return true;
    }
  }
  return text::ascii_lower(error).find("not loaded") != std::string::npos;
}

// After a restart the node has forgotten the wallet; the next listing must load it again.
void forget_if_unloaded(const NodeConfig& config, std::string_view error, std::string_view method) {
  if (config.watch && wallet_not_loaded(error, method)) config.watch->ready.store(false);
}

// The create-and-load step, once per NodeConfig. The flag is set only when the wallet is known
// to be there (created, loaded, or reported loaded already), so a node that was down gets asked
// again at the next listing.
boost::asio::awaitable<void> ensure_watch_wallet(const NodeConfig& config) {
  const std::shared_ptr<WatchState> state = config.watch;
  if (!state) co_return;
  // Held across the two node calls below, so concurrent first listings create the wallet once.
  auto guard = co_await state->setup.lock();
  if (state->ready.load()) co_return;
  const std::string wallet(kWatchWallet);
  Json create_params = Json::array();
  create_params.push_back(wallet);
  create_params.push_back(true);  // no private keys
  const auto created = co_await rpc_call_async(config, std::nullopt, "createwallet", std::move(create_params));
  Json load_params = Json::array();
  load_params.push_back(wallet);
  const auto loaded = co_await rpc_call_async(config, std::nullopt, "loadwallet", std::move(load_params));
  const bool already_loaded =
      !loaded && node_error(loaded.error(), "loadwallet") &&
      (contains_already(loaded.error()) || text::ascii_lower(loaded.error()).find("duplicate") != std::string::npos);
  if (created || loaded || already_loaded) state->ready.store(true);
}

boost::asio::awaitable<RpcResult> import_address(const NodeConfig& config, const std::string& address,
                                                 const std::string& label) {
  Json params = Json::array();
  params.push_back(address);
  params.push_back(label);
  params.push_back(false);  // no rescan
  auto result = co_await rpc_call_async(config, std::string(kWatchWallet), "importaddress", std::move(params));
  if (!result) forget_if_unloaded(config, result.error(), "importaddress");
  co_return result;
}

// Whether a mempool output pays `address` exactly.
bool pays(const Json& script, const std::string& address) {
  if (auto a = script.find("address"); a != script.end() && a->is_string()) {
    if (a->get_ref<const std::string&>() == address) return true;
  }
  auto list = script.find("addresses");
  if (list == script.end() || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(),
                     [&](const Json& a) { return a.is_string() && a.get_ref<const std::string&>() == address; });
}

struct Listing {
  std::vector<Utxo> coins;
  std::optional<std::string> failure;  // the first thing that made the listing incomplete
};

// Unspent outputs paying `address` in the mempool. A transaction or output the node no longer
// knows (a node error answer) is passed over: it left the mempool or was spent meanwhile. A call
// that got no answer at all makes the listing incomplete.
boost::asio::awaitable<void> mempool_coins(const NodeConfig& config, const std::string& address, bool stop_at_failure,
                                           Listing& listing) {
  const auto pool = co_await rpc_call_async(config, std::nullopt, "getrawmempool", Json::array());
  if (!pool || !pool->is_array()) {
    if (!listing.failure) listing.failure = pool ? std::string("getrawmempool returned no list") : pool.error();
    co_return;
  }
  const auto lost = [&](const std::string& error, std::string_view method) {
    if (node_error(error, method)) return false;
    if (!listing.failure) listing.failure = error;
    return stop_at_failure;
  };
  for (const auto& entry : *pool) {
    if (!entry.is_string()) continue;
    const std::string txid = entry.get<std::string>();
    Json tx_params = Json::array();
    tx_params.push_back(txid);
    tx_params.push_back(true);
    const auto tx = co_await rpc_call_async(config, std::nullopt, "getrawtransaction", std::move(tx_params));
    if (!tx) {
      if (lost(tx.error(), "getrawtransaction")) co_return;
      continue;
    }
    if (!tx->is_object()) continue;
    const auto outputs = tx->find("vout");
    if (outputs == tx->end() || !outputs->is_array()) continue;
    for (const auto& output : *outputs) {
      if (!output.is_object()) continue;
      const auto script = output.find("scriptPubKey");
      if (script == output.end() || !script->is_object() || !pays(*script, address)) continue;
      if (output.contains("tokenData")) continue;
      const auto n = output.find("n");
      const auto value = output.find("value");
      if (n == output.end() || !json::non_negative_integer(*n)) continue;
      if (value == output.end() || !value->is_number()) continue;
      Json out_params = Json::array();
      out_params.push_back(txid);
      out_params.push_back(*n);
      out_params.push_back(true);
      const auto unspent = co_await rpc_call_async(config, std::nullopt, "gettxout", std::move(out_params));
      if (!unspent) {
        if (lost(unspent.error(), "gettxout")) co_return;
        continue;
      }
      if (unspent->is_null()) continue;  // spent by another mempool transaction
      listing.coins.push_back(Utxo{txid, static_cast<std::uint32_t>(n->get<std::uint64_t>()), bch_to_sats(*value)});
    }
  }
}

boost::asio::awaitable<Listing> list_node_coins(const NodeConfig& config, const std::string& address,
                                                bool stop_at_failure) {
  Listing listing;
  if (const auto failed = co_await setup_watch_wallet_checked(config, address, watch_label(config, "operating"))) {
    console::failure("watch-wallet setup failed: " + *failed);
    listing.failure = "watch-wallet setup failed: " + *failed;
    co_return listing;
  }

  Json filter = Json::array();
  filter.push_back(address);
  Json params = Json::array();
  params.push_back(0);  // unconfirmed outputs count
  params.push_back(9999999);
  params.push_back(std::move(filter));
  const auto unspent = co_await rpc_call_async(config, std::string(kWatchWallet), "listunspent", std::move(params));
  if (!unspent) {
    forget_if_unloaded(config, unspent.error(), "listunspent");
    listing.failure = unspent.error();
  } else if (!unspent->is_array()) {
    listing.failure = "listunspent returned no list";
  } else {
    listing.coins = listunspent_rows(*unspent);
  }
  if (!listing.coins.empty()) co_return listing;
  if (listing.failure && stop_at_failure) co_return listing;

  // Nothing in the wallet: a payment may still be on its way, unconfirmed, in the mempool.
  co_await mempool_coins(config, address, stop_at_failure, listing);
  co_return listing;
}

}  // namespace

std::string watch_label(const NodeConfig& config, std::string_view role) {
  std::string prefix = "vesk";
  if (config.watch) {
    if (auto guard = config.watch->label_prefix.lock_unless_poisoned()) prefix = **guard;
  }
  return prefix + " \u00b7 " + std::string(role);
}

boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(const NodeConfig& config,
                                                                             std::string address, std::string label) {
  co_await ensure_watch_wallet(config);
  const auto imported = co_await import_address(config, address, label);
  if (imported || contains_already(imported.error())) co_return std::nullopt;
  co_return imported.error();
}

boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(ChainBackend& backend,
                                                                             std::string address, std::string label) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr) co_return std::nullopt;
  co_return co_await setup_watch_wallet_checked(node->config, std::move(address), std::move(label));
}

void set_watch_prefix(ChainBackend& backend, std::string prefix) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr || !node->config.watch) return;
  if (auto guard = node->config.watch->label_prefix.lock_unless_poisoned()) **guard = std::move(prefix);
}

boost::asio::awaitable<CoinList> node_list_coins_checked(const NodeConfig& config, std::string address) {
  Listing listing = co_await list_node_coins(config, address, true);
  if (listing.failure) co_return std::unexpected(std::move(*listing.failure));
  co_return std::move(listing.coins);
}

boost::asio::awaitable<std::vector<Utxo>> node_list_coins(const NodeConfig& config, std::string address) {
  Listing listing = co_await list_node_coins(config, address, false);
  co_return std::move(listing.coins);
}

boost::asio::awaitable<std::expected<Json, std::string>> wallet_token_rows(const NodeConfig& config,
                                                                           std::string address) {
  co_await ensure_watch_wallet(config);
  Json filter = Json::array();
  filter.push_back(std::move(address));
  Json params = Json::array();
  params.push_back(0);
  params.push_back(9999999);
  params.push_back(std::move(filter));
  params.push_back(true);  // outputs of others' unconfirmed transactions too
  params.push_back(Json{{"tokensOnly", true}});
  auto rows = co_await rpc_call_async(config, std::string(kWatchWallet), "listunspent", std::move(params));
  if (!rows) {
    forget_if_unloaded(config, rows.error(), "listunspent");
    co_return std::unexpected(std::move(rows.error()));
  }
  if (!rows->is_array()) co_return std::unexpected(std::string("listunspent returned no list"));
  co_return std::move(*rows);
}

}  // namespace dozez::chain
