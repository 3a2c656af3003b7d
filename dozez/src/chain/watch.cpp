#include "chain/watch.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>

#include "chain/amount.hpp"
#include "chain/backend_forms.hpp"
#include "chain/rpc_async.hpp"
#include "chain/token_rows.hpp"
#include "chain/watch_book.hpp"
#include "json/read.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/owed_scans.hpp"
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

}  // namespace

void forget_if_unloaded(const NodeConfig& config, std::string_view error, std::string_view method) {
  if (config.watch && wallet_not_loaded(error, method)) config.watch->ready.store(false);
}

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
  if (!created && !loaded && !already_loaded) co_return;
  // Perhaps a wallet made afresh: what it watches is asked again.
  if (auto book = state->book.lock_unless_poisoned()) {
    (*book)->watched.clear();
    if (created) ++(*book)->wallets_made;
  }
  state->ready.store(true);
}

namespace {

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

// Whether the wallet watches `address`, as its "getaddressinfo" says; asked once per address
// while the wallet stays loaded. The call's error text.
boost::asio::awaitable<std::expected<bool, std::string>> watched(const NodeConfig& config, const std::string& address) {
  if (auto book = config.watch->book.lock_unless_poisoned(); book && (*book)->watched.contains(address)) co_return true;
  co_return co_await wallet_watches(config, address);
}

}  // namespace

namespace {

// Whether `text` is a locking script in hex rather than an address.
bool is_script(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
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
// the node did not answer so (node_not_serving: no answer at all, or a node stopping or starting)
// makes the listing incomplete.
boost::asio::awaitable<void> mempool_coins(const NodeConfig& config, const std::string& address, bool stop_at_failure,
                                           Listing& listing) {
  const auto pool = co_await rpc_call_async(config, std::nullopt, "getrawmempool", Json::array());
  if (!pool || !pool->is_array()) {
    if (!listing.failure) listing.failure = pool ? std::string("getrawmempool returned no list") : pool.error();
    co_return;
  }
  const auto lost = [&](const std::string& error, std::string_view method) {
    if (node_error(error, method) && !node_not_serving(error)) return false;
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
  if (const auto failed = co_await setup_watch_wallet_checked(config, address, watch_label(config, kOperatingRole))) {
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
    const auto found = co_await found_unlisted(config, script_of(address), false, listing.coins);
    if (!found) {
      listing.failure = found.error();
    } else {
      for (auto& coin : listunspent_rows(*found)) listing.coins.push_back(std::move(coin));
    }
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

namespace {

// Counts an import under way for as long as it lives, so that a showing of the past that starts
// meanwhile waits for it.
class Importing {
 public:
  explicit Importing(std::shared_ptr<WatchState> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->history_done.mutex());
    ++state_->importing;
  }
  Importing(const Importing&) = delete;
  Importing& operator=(const Importing&) = delete;
  ~Importing() { done(); }
  void done() {
    if (!state_) return;
    std::lock_guard lock(state_->history_done.mutex());
    --state_->importing;
    state_->history_done.notify_all_locked();
    state_.reset();
  }

 private:
  std::shared_ptr<WatchState> state_;
};

// setup_watch_wallet_checked without the showing of the past that follows it.
boost::asio::awaitable<std::optional<std::string>> import_watched(const NodeConfig& config, std::string address,
                                                                 std::string label) {
  co_await ensure_watch_wallet(config);
  if (const auto unread = co_await read_owed_again(config)) co_return unread;
  // A script's address is imported beside it, and asked about there.
  const bool asked = config.watch && !is_script(address);
  if (asked) {
    bool owed = false;
    bool doubted = false;
    bool on_record = false;
    if (auto book = config.watch->book.lock_unless_poisoned()) {
      owed = (*book)->unscanned.contains(address);
      doubted = (*book)->doubt_watched && !(*book)->watched.contains(address);
      on_record = (*book)->history_read.contains(address);
    }
    // Blocks of the past on record are checked against this wallet whatever else the address
    // owes: once the import below has gone through, the wallet watches it either way, and blocks
    // another wallet read would be counted read.
    if (!owed || on_record) {
      const auto known = co_await watched(config, address);
      if (!known) co_return known.error();
      // Noted before the import: a listing that finds the wallet watching it once this import has
      // gone through waits for its look-up, and a start after a stop, or after a failed look-up,
      // still owes it.
      if (!*known || doubted) {
        bool history_owed_before = false;
        if (auto book = config.watch->book.lock_unless_poisoned()) {
          (*book)->unscanned.insert(address);
          history_owed_before = !(*book)->history_owed.insert(address).second;
          // A wallet that does not watch the address never read its past: what is on record was
          // another wallet's (one made afresh since), and the past is read again from the start.
          if (!*known) (*book)->history_read.erase(address);
        }
        std::vector<std::string> noted{address};
        if (const auto unwritten = co_await write_owed(config, std::move(noted))) {
          if (auto book = config.watch->book.lock_unless_poisoned()) {
            if (!owed) (*book)->unscanned.erase(address);
            if (!history_owed_before) (*book)->history_owed.erase(address);
          }
          co_return "cannot note the look-up owed to " + address + ": " + *unwritten;
        }
      }
    }
  }
  const auto imported = co_await import_address(config, address, label);
  if (!imported && !contains_already(imported.error())) co_return imported.error();
  if (!asked) co_return std::nullopt;
  bool waiting = false;
  if (auto book = config.watch->book.lock_unless_poisoned()) {
    (*book)->watched.insert(address);
    (*book)->labels[address] = label;
    waiting = !(*book)->unscanned.empty() || (*book)->resume;
  }
  if (waiting) co_await look_up_unscanned(config);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> import_reloading(const NodeConfig& config, std::string address,
                                                                   std::string label) {
  const bool loaded = config.watch && config.watch->ready.load();
  auto failed = co_await import_watched(config, address, label);
  if (failed && loaded && !config.watch->ready.load()) {
    failed = co_await import_watched(config, std::move(address), std::move(label));
  }
  co_return failed;
}

boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(const NodeConfig& config,
                                                                             std::string address, std::string label) {
  Importing importing(config.watch);
  auto failed = co_await import_reloading(config, std::move(address), std::move(label));
  importing.done();
  co_await start_history(config);
  co_return failed;
}

boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(ChainBackend& backend,
                                                                             std::string address, std::string label) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr) co_return std::nullopt;
  co_return co_await setup_watch_wallet_checked(node->config, std::move(address), std::move(label));
}

boost::asio::awaitable<std::optional<std::string>> watch_address(ChainBackend& backend, std::string address,
                                                                std::string_view role) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr) co_return std::nullopt;
  std::string label = watch_label(node->config, role);
  co_return co_await setup_watch_wallet_checked(node->config, std::move(address), std::move(label));
}

boost::asio::awaitable<std::optional<std::string>> watch_addresses(ChainBackend& backend,
                                                                  std::vector<ToWatch> addresses) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr) co_return std::nullopt;
  const NodeConfig& config = node->config;
  Importing importing(config.watch);
  std::optional<std::string> failed;
  for (auto& a : addresses) {
    std::string label = a.label.empty() ? watch_label(config, kOperatingRole) : std::move(a.label);
    failed = co_await import_reloading(config, std::move(a.address), std::move(label));
    if (failed) break;
  }
  importing.done();
  co_await start_history(config);
  co_return failed;
}

boost::asio::awaitable<void> end_watch(ChainBackend& backend) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr || !node->config.watch) co_return;
  const std::shared_ptr<WatchState> state = node->config.watch;
  // Taken where a write under way may hold it for a while (an fsync).
  co_await runtime::run_blocking([&] {
    std::lock_guard writing(state->writing);
    state->ended.store(true);
  });
  std::lock_guard lock(state->history_done.mutex());
  state->history_done.notify_all_locked();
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
                                                                           std::string address, std::string script) {
  if (script.empty()) script = script_of(address);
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
  const auto listed = outpoints_of(*rows);
  const auto found = co_await found_unlisted(config, script, true, listed);
  if (!found) co_return std::unexpected(found.error());
  for (const auto& row : *found) rows->push_back(row);
  co_return std::move(*rows);
}

}  // namespace dozez::chain
