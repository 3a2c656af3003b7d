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

namespace {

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
  if (!created && !loaded && !already_loaded) co_return;
  // Perhaps a wallet made afresh: what it watches is asked again.
  if (auto book = state->book.lock_unless_poisoned()) (*book)->watched.clear();
  state->ready.store(true);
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

// ---- addresses the wallet did not watch yet ----

constexpr std::chrono::seconds kBusyPause{5};

// `call` asked again after a pause while the node answers that it is busy (it runs one scan of
// the UTXO set at a time), until kUtxoScanTimeout has passed.
template <class Call>
boost::asio::awaitable<std::expected<Json, std::string>> when_free(runtime::Clock& clock, std::string_view method,
                                                                   std::string_view words, Call call) {
  const auto deadline = clock.now() + kUtxoScanTimeout;
  for (;;) {
    auto answer = co_await call();
    if (answer || !busy(answer.error(), method, words) || clock.now() + kBusyPause > deadline) co_return answer;
    co_await runtime::sleep_for(clock, kBusyPause);
  }
}

// Whether the wallet watches `address`, as its "getaddressinfo" says; asked once per address
// while the wallet stays loaded. The call's error text.
boost::asio::awaitable<std::expected<bool, std::string>> watched(const NodeConfig& config, const std::string& address) {
  if (auto book = config.watch->book.lock_unless_poisoned(); book && (*book)->watched.contains(address)) co_return true;
  co_return co_await wallet_watches(config, address);
}

}  // namespace

boost::asio::awaitable<std::expected<bool, std::string>> wallet_watches(const NodeConfig& config, std::string address) {
  Json params = Json::array();
  params.push_back(address);
  const auto info = co_await rpc_call_async(config, std::string(kWatchWallet), "getaddressinfo", std::move(params));
  if (!info) {
    forget_if_unloaded(config, info.error(), "getaddressinfo");
    co_return std::unexpected(info.error());
  }
  const auto flag = [&](const char* name) { return info->is_object() && info->value(name, Json()) == Json(true); };
  co_return flag("iswatchonly") || flag("ismine");
}

namespace {


// The outpoint of a node's row ("txid", "vout"); none for a row of another shape.
std::optional<Utxo> outpoint_of(const Json& row) {
  if (!row.is_object() || !row.value("txid", Json()).is_string() || !row.contains("vout")) return std::nullopt;
  const auto vout = json::non_negative_integer(row["vout"]);
  if (!vout || *vout > UINT32_MAX) return std::nullopt;
  return Utxo{row["txid"].get<std::string>(), static_cast<std::uint32_t>(*vout), 0};
}

std::vector<Utxo> outpoints_of(const Json& rows) {
  std::vector<Utxo> out;
  for (const auto& row : rows) {
    if (auto o = outpoint_of(row)) out.push_back(std::move(*o));
  }
  return out;
}

std::string script_of(const std::string& address) {
  const auto script = vesk::identity::address_to_script(address);
  return script ? vesk::hex::encode(*script) : std::string();
}

// A scan's row as a found output of `address`; none for a row of another shape.
std::optional<FoundOutput> found_output(const Json& row, std::string address) {
  const auto o = outpoint_of(row);
  if (!o) return std::nullopt;
  const Json script = row.value("scriptPubKey", Json());
  return FoundOutput{script.is_string() ? script.get<std::string>() : std::string(), o->txid, o->vout, row,
                     std::move(address)};
}

// The rows of a scan of `addresses` whose outpoints the wallet's `listed` rows lack, each with
// the address whose script it pays.
std::vector<FoundOutput> unlisted(const Json& rows, const Json& listed, const std::vector<std::string>& addresses) {
  const auto have = outpoints_of(listed);
  std::vector<std::string> scripts;
  for (const auto& a : addresses) scripts.push_back(script_of(a));
  std::vector<FoundOutput> out;
  for (const auto& row : rows) {
    auto f = found_output(row, addresses.empty() ? std::string() : addresses.front());
    if (!f || holds_outpoint(have, f->txid, f->vout) || holds_outpoint(out, f->txid, f->vout)) continue;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (scripts[i] == f->script) f->address = addresses[i];
    }
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// ---- the owed file ----

boost::asio::awaitable<std::optional<std::string>> write_owed(const NodeConfig& config,
                                                              std::vector<std::string> addresses) {
  const std::shared_ptr<WatchState> state = config.watch;
  if (!state || state->owed_file.empty() || addresses.empty()) co_return std::nullopt;
  // Named, and holding references only: GCC 12 destroys a temporary with members twice inside
  // co_await.
  const auto write = [&] {
    return store::change_owed_scans(state->owed_file, [&](store::OwedScans& owed) {
      // Lock order: the file's lock, then the book's.
      auto book = state->book.lock_unless_poisoned();
      if (!book) return;
      for (const auto& address : addresses) {
        const auto asked = (*book)->history_asked.find(address);
        store::OwedScan entry{address, !(*book)->unscanned.contains(address), Json::array(),
                              (*book)->history_owed.contains(address),
                              asked != (*book)->history_asked.end() ? std::optional(asked->second) : std::nullopt};
        for (const auto& f : (*book)->found) {
          if (f.address == address) entry.found.push_back(f.row);
        }
        const bool owed_still = !entry.scanned || !entry.found.empty() || entry.history;
        auto at = std::find_if(owed.begin(), owed.end(),
                               [&](const store::OwedScan& o) { return o.address == address; });
        if (at == owed.end() && owed_still) {
          owed.push_back(std::move(entry));
        } else if (at != owed.end() && owed_still) {
          *at = std::move(entry);
        } else if (at != owed.end()) {
          owed.erase(at);
        }
      }
    });
  };
  auto written = co_await runtime::run_blocking(write);
  if (!written) co_return std::move(written.error());
  co_return std::nullopt;
}

void tell_unwritten(const NodeConfig& config, const std::string& error) {
  console::failure("cannot keep the owed look-ups in " + config.watch->owed_file.string() + ": " + error +
                   " — a later start may look for them again");
}

namespace {

// The book's owed addresses looked up in one scan of the UTXO set, and the found outputs of an
// earlier run checked with the wallet (see setup_watch_wallet_checked).
boost::asio::awaitable<void> look_up_unscanned(const NodeConfig& config) {
  const std::shared_ptr<WatchState> state = config.watch;
  auto guard = co_await state->look_up.lock();
  runtime::Clock& clock = *state->clock;
  std::vector<std::string> addresses;  // to scan
  std::vector<std::string> asked;      // to list: those and the addresses of found outputs taken over
  if (auto book = state->book.lock_unless_poisoned()) {
    if ((*book)->retry_at && clock.now() < *(*book)->retry_at) co_return;
    addresses.assign((*book)->unscanned.begin(), (*book)->unscanned.end());
    asked = addresses;
    if ((*book)->resume) {
      for (const auto& f : (*book)->found) {
        if (!f.address.empty() && std::find(asked.begin(), asked.end(), f.address) == asked.end()) {
          asked.push_back(f.address);
        }
      }
    }
  }
  if (asked.empty()) co_return;
  const auto failed = [&](const std::string& error) {
    console::failure("looking for coins mined before the node watched " + joined(asked) + " failed: " + error);
    if (auto book = state->book.lock_unless_poisoned()) (*book)->retry_at = clock.now() + kLookUpRetry;
  };

  Json rows = Json::array();
  if (!addresses.empty()) {
    const auto scanned = co_await when_free(clock, "scantxoutset", "already in progress", [&] {
      std::vector<std::string> descriptors;
      for (const auto& a : addresses) descriptors.push_back("addr(" + a + ")");
      return node_scan(config, std::move(descriptors));
    });
    if (!scanned) {
      failed(scanned.error());
      co_return;
    }
    rows = scanned->value("unspents", Json::array());
  }
  Json filter = Json::array();
  for (const auto& a : asked) filter.push_back(a);
  Json params = Json::array();
  params.push_back(0);
  params.push_back(9999999);
  params.push_back(std::move(filter));
  params.push_back(true);
  params.push_back(Json{{"includeTokens", true}});
  const auto listed = co_await rpc_call_async(config, std::string(kWatchWallet), "listunspent", std::move(params));
  if (!listed || !listed->is_array()) {
    failed(listed ? std::string("listunspent returned no list") : listed.error());
    co_return;
  }

  std::vector<FoundOutput> found = unlisted(rows, *listed, addresses);
  const std::size_t count = found.size();
  const auto have = outpoints_of(*listed);
  if (auto book = state->book.lock_unless_poisoned()) {
    for (const auto& a : addresses) (*book)->unscanned.erase(a);
    (*book)->retry_at.reset();
    (*book)->resume = false;
    // Those of an earlier run that the wallet lists by now are owed no more.
    std::erase_if((*book)->found, [&](const FoundOutput& f) { return holds_outpoint(have, f.txid, f.vout); });
    for (auto& f : found) {
      if (!holds_outpoint((*book)->found, f.txid, f.vout)) (*book)->found.push_back(std::move(f));
    }
    // The wallet lists them once it is shown the past of their address.
    for (const auto& f : (*book)->found) {
      if (std::find(asked.begin(), asked.end(), f.address) != asked.end()) (*book)->history_owed.insert(f.address);
    }
  }
  if (const auto unwritten = co_await write_owed(config, asked)) tell_unwritten(config, *unwritten);
  if (count > 0) {
    console::progress(std::to_string(count) + " output(s) of " + joined(asked) +
                      " were on chain before the node's watch wallet knew them — listed from the scan until the "
                      "wallet is shown their past");
  }
}

// The found outputs of `script` (token outputs or plain coins) that `listed` (what the wallet
// lists of the script) lacks and the node still has unspent, as rows. Those the wallet lists, or
// that were spent, leave the book.
boost::asio::awaitable<std::expected<Json, std::string>> found_unlisted(const NodeConfig& config,
                                                                        const std::string& script, bool tokens,
                                                                        const std::vector<Utxo>& listed) {
  Json rows = Json::array();
  if (!config.watch || script.empty()) co_return rows;
  std::vector<FoundOutput> candidates;
  std::vector<std::string> settled;  // the addresses of the outputs that leave the book
  const auto leaves = [&](const FoundOutput& f) {
    if (std::find(settled.begin(), settled.end(), f.address) == settled.end()) settled.push_back(f.address);
    return true;
  };
  if (auto book = config.watch->book.lock_unless_poisoned()) {
    std::erase_if((*book)->found, [&](const FoundOutput& f) {
      return f.script == script && f.row.contains("tokenData") == tokens && holds_outpoint(listed, f.txid, f.vout) &&
             leaves(f);
    });
    for (const auto& f : (*book)->found) {
      if (f.script == script && f.row.contains("tokenData") == tokens) candidates.push_back(f);
    }
  }
  std::vector<FoundOutput> gone;
  if (!candidates.empty()) {
    Outpoints outpoints;
    for (const auto& f : candidates) outpoints.emplace_back(f.txid, f.vout);
    const auto spent = co_await node_spent_outputs(config, std::move(outpoints));
    if (!spent) co_return std::unexpected(spent.error());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if ((*spent)[i]) {
        gone.push_back(candidates[i]);
      } else {
        rows.push_back(candidates[i].row);
      }
    }
  }
  if (!gone.empty()) {
    if (auto book = config.watch->book.lock_unless_poisoned()) {
      std::erase_if((*book)->found,
                    [&](const FoundOutput& f) { return holds_outpoint(gone, f.txid, f.vout) && leaves(f); });
    }
  }
  // Listed by the wallet or spent: owed no more.
  if (!settled.empty()) {
    if (const auto unwritten = co_await write_owed(config, std::move(settled))) tell_unwritten(config, *unwritten);
  }
  co_return rows;
}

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

boost::asio::awaitable<std::optional<std::string>> setup_watch_wallet_checked(const NodeConfig& config,
                                                                             std::string address, std::string label) {
  co_await ensure_watch_wallet(config);
  // A script's address is imported beside it, and asked about there.
  const bool asked = config.watch && !is_script(address);
  if (asked) {
    bool owed = false;
    bool doubted = false;
    if (auto book = config.watch->book.lock_unless_poisoned()) {
      owed = (*book)->unscanned.contains(address);
      doubted = (*book)->doubt_watched && !(*book)->watched.contains(address);
    }
    if (!owed) {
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
        }
        std::vector<std::string> noted{address};
        if (const auto unwritten = co_await write_owed(config, std::move(noted))) {
          if (auto book = config.watch->book.lock_unless_poisoned()) {
            (*book)->unscanned.erase(address);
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
  co_await start_history(config);
  co_return std::nullopt;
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

void keep_owed_scans(ChainBackend& backend, std::filesystem::path file, std::int64_t since) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr || !node->config.watch) return;
  WatchState& state = *node->config.watch;
  const auto owed = store::load_owed_scans(file);
  state.owed_file = std::move(file);
  state.history_since = since;
  auto book = state.book.lock_unless_poisoned();
  if (!book) return;
  if (!owed) {
    (*book)->doubt_watched = true;
    return;
  }
  for (const auto& o : *owed) {
    if (!o.scanned) (*book)->unscanned.insert(o.address);
    if (o.history) (*book)->history_owed.insert(o.address);
    if (o.history && o.asked) (*book)->history_asked[o.address] = *o.asked;
    for (const auto& row : o.found) {
      auto f = found_output(row, o.address);
      if (f && !holds_outpoint((*book)->found, f->txid, f->vout)) (*book)->found.push_back(std::move(*f));
    }
  }
  (*book)->resume = !(*book)->found.empty();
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
