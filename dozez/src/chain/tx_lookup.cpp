#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/electrum_backend.hpp"
#include "chain/rpc_async.hpp"
#include "chain/watch_book.hpp"
#include "electrum/reply.hpp"
#include "runtime/clock.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

constexpr int kRpcNotFound = -5;  // the node's RPC_INVALID_ADDRESS_OR_KEY: no such transaction

bool not_found(const std::string& error, std::string_view method) {
  const auto answer = node_error(error, method);
  const Json code = answer && answer->is_object() ? answer->value("code", Json()) : Json();
  return code.is_number_integer() && code.get<std::int64_t>() == kRpcNotFound;
}

Json txid_params(const std::string& txid) {
  Json params = Json::array();
  params.push_back(txid);
  return params;
}

// The watch wallet's record of `txid`. The wallet keeps every transaction of the addresses it
// watches, confirmed or not, where "getrawtransaction" finds confirmed ones only on a node that
// indexes them all.
boost::asio::awaitable<std::expected<Json, std::string>> wallet_transaction(const NodeConfig& config,
                                                                            std::string txid) {
  Json params = txid_params(txid);
  params.push_back(true);  // include_watchonly
  co_return co_await rpc_call_async(config, std::string(kWatchWallet), "gettransaction", std::move(params));
}

// The server's raw hex of `txid`.
boost::asio::awaitable<std::expected<Json, std::string>> electrum_transaction(const std::string& server,
                                                                              std::string txid) {
  auto client = co_await electrum_connect(server);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await electrum::request(*client, "blockchain.transaction.get", txid_params(txid));
}

boost::asio::awaitable<std::expected<bool, std::string>> node_knows(const NodeConfig& config, std::string txid) {
  const auto entry = co_await rpc_call_async(config, std::nullopt, "getmempoolentry", txid_params(txid));
  if (entry) co_return true;
  if (!not_found(entry.error(), "getmempoolentry")) co_return std::unexpected(entry.error());
  // Not in the mempool: perhaps in a block already. Without a transaction index only the
  // wallet can tell, and it sees every transaction that spends a coin it watches.
  const auto wallet_tx = co_await wallet_transaction(config, txid);
  if (!wallet_tx) {
    if (not_found(wallet_tx.error(), "gettransaction")) co_return false;
    co_return std::unexpected(wallet_tx.error());
  }
  const Json confirmations = wallet_tx->is_object() ? wallet_tx->value("confirmations", Json()) : Json();
  co_return confirmations.is_number_integer() && confirmations.get<std::int64_t>() > 0;
}

// The Electrum names of the scripts to look the transaction up by: its spendable outputs', last
// first (change to the Vesk itself comes last and has the shorter history), then `spender`.
std::vector<std::string> lookup_scripthashes(const vesk::tx::FinalTransaction& tx, const vesk::Bytes& spender) {
  std::vector<std::string> out;
  for (auto it = tx.outputs.rbegin(); it != tx.outputs.rend(); ++it) {
    const vesk::Bytes& script = it->script_pubkey;
    if (script.empty() || script.front() == 0x6a) continue;  // OP_RETURN: never indexed
    out.push_back(vesk::identity::script_scripthash(script).hex());
  }
  if (!spender.empty()) out.push_back(vesk::identity::script_scripthash(spender).hex());
  return out;
}

bool history_holds(const Json& history, const std::string& txid) {
  for (const auto& row : history) {
    if (row.is_object() && row.value("tx_hash", Json()) == txid) return true;
  }
  return false;
}

// Whether `answer`, a transaction.get answer, is the hex of the transaction `txid` itself.
bool is_transaction(const Json& answer, const vesk::tx::Txid& txid) {
  if (!answer.is_string()) return false;
  const auto raw = vesk::hex::decode(answer.get<std::string>());
  return raw && vesk::tx::Txid(vesk::crypto::sha256d(*raw).bytes()) == txid;
}

constexpr std::string_view kListedOnly = "the Electrum server lists the transaction but does not give it";

// One look: the transaction itself, then the first history the server gives of `scripthashes`.
// Only the transaction's own bytes make it known: a broken or lying server must not make a
// refused transaction read as sent, neither with another transaction's bytes nor with a listing.
boost::asio::awaitable<std::expected<bool, std::string>> electrum_look(const std::string& server,
                                                                       const vesk::tx::Txid& id,
                                                                       const std::vector<std::string>& scripthashes) {
  const std::string txid = id.hex();
  const auto raw = co_await electrum_transaction(server, txid);
  if (raw && is_transaction(*raw, id)) co_return true;
  // A refusal of transaction.get says little (servers word "unknown" and "busy" alike); a history
  // of a script the transaction touches that lacks it says it is not known yet.
  std::string error = raw ? std::string("nothing to look the transaction up by") : raw.error();
  for (const auto& scripthash : scripthashes) {
    auto client = co_await electrum_connect(server);
    if (!client) co_return std::unexpected(std::move(client.error()));
    const auto history = co_await electrum::request(*client, "blockchain.scripthash.get_history", txid_params(scripthash));
    if (history && history->is_array()) {
      if (!history_holds(*history, txid)) co_return false;
      // Listed without its bytes: neither known nor unknown, the outcome stays open.
      co_return std::unexpected(std::string(kListedOnly));
    }
    error = history ? std::string("the Electrum server sent no history") : history.error();
  }
  co_return std::unexpected(std::move(error));
}

boost::asio::awaitable<std::expected<bool, std::string>> electrum_knows(const std::string& server,
                                                                        runtime::Clock& clock,
                                                                        const vesk::tx::FinalTransaction& tx,
                                                                        const vesk::Bytes& spender) {
  const auto scripthashes = lookup_scripthashes(tx, spender);
  auto first = co_await electrum_look(server, tx.id(), scripthashes);
  if (first ? *first : first.error() != kListedOnly) co_return first;
  co_await runtime::sleep_for(clock, kElectrumIndexPause);
  co_return co_await electrum_look(server, tx.id(), scripthashes);
}

// The wallet's transactions that may pay `script`: every one listed with an entry whose address
// is that lock, names none or cannot be read here (a form the reader does not take), in order.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> wallet_paying(const NodeConfig& config,
                                                                                          const vesk::Bytes& script) {
  co_await ensure_watch_wallet(config);
  Json params = Json::array();
  params.push_back(nullptr);  // from the first block
  params.push_back(1);
  params.push_back(true);  // include_watchonly
  const auto listed = co_await rpc_call_async(config, std::string(kWatchWallet), "listsinceblock", std::move(params));
  if (!listed) {
    forget_if_unloaded(config, listed.error(), "listsinceblock");
    co_return std::unexpected(listed.error());
  }
  const Json rows = listed->is_object() ? listed->value("transactions", Json()) : Json();
  if (!rows.is_array()) co_return std::unexpected(std::string("listsinceblock returned no list of transactions"));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    const Json txid = row.is_object() ? row.value("txid", Json()) : Json();
    if (!txid.is_string()) continue;
    const Json address = row.value("address", Json());
    if (address.is_string()) {
      const auto paid = vesk::identity::address_to_script(address.get<std::string>());
      if (paid && *paid != script) continue;
    }
    if (std::find(out.begin(), out.end(), txid.get<std::string>()) == out.end()) out.push_back(txid.get<std::string>());
  }
  co_return out;
}

// The server's history of `script`: the txid of each row.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> electrum_paying(std::string server,
                                                                                            const vesk::Bytes& script) {
  auto client = co_await electrum_connect(server);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto history = co_await electrum::request(*client, "blockchain.scripthash.get_history",
                                                  txid_params(vesk::identity::script_scripthash(script).hex()));
  if (!history) co_return std::unexpected(history.error());
  if (!history->is_array()) co_return std::unexpected(std::string("the Electrum server sent no history"));
  std::vector<std::string> out;
  for (const auto& row : *history) {
    const Json txid = row.is_object() ? row.value("tx_hash", Json()) : Json();
    if (txid.is_string() && std::find(out.begin(), out.end(), txid.get<std::string>()) == out.end()) {
      out.push_back(txid.get<std::string>());
    }
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> paying_transactions(
    ChainBackend& backend, std::string script) {
  const auto bytes = vesk::hex::decode(script);
  if (!bytes) co_return std::unexpected(std::string("the locking script is not hex"));
  if (auto* node = std::get_if<LocalNode>(&backend.form())) co_return co_await wallet_paying(node->config, *bytes);
  if (auto* server = std::get_if<Electrum>(&backend.form())) co_return co_await electrum_paying(server->server, *bytes);
  co_return sim_paying(std::get<Sim>(backend.form()).chain, *bytes);
}

boost::asio::awaitable<std::expected<bool, std::string>> transaction_known(ChainBackend& backend,
                                                                           runtime::Clock& clock, vesk::Bytes raw,
                                                                           vesk::Bytes spender) {
  const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
  if (!tx) co_return std::unexpected(std::string("the transaction does not decode"));
  if (auto* node = std::get_if<LocalNode>(&backend.form())) co_return co_await node_knows(node->config, tx->id().hex());
  if (auto* server = std::get_if<Electrum>(&backend.form())) {
    co_return co_await electrum_knows(server->server, clock, *tx, spender);
  }
  co_return sim_knows(std::get<Sim>(backend.form()).chain, tx->id().hex());
}

boost::asio::awaitable<std::expected<vesk::Bytes, TxUnread>> own_transaction(ChainBackend& backend,
                                                                             std::string txid) {
  const auto id = vesk::tx::txid_from_hex(txid);
  if (!id) co_return std::unexpected(TxUnread{true, "no such transaction id"});
  std::expected<Json, std::string> hex = std::unexpected(std::string(kSimNoSuchTransaction));
  if (auto* node = std::get_if<LocalNode>(&backend.form())) {
    hex = co_await wallet_transaction(node->config, txid);
    if (!hex && not_found(hex.error(), "gettransaction")) {
      // Outside the wallet: in the mempool, still holding an unspent output, or in an index.
      Json params = txid_params(txid);
      params.push_back(false);
      hex = co_await rpc_call_async(node->config, std::nullopt, "getrawtransaction", std::move(params));
      if (!hex && not_found(hex.error(), "getrawtransaction")) co_return std::unexpected(TxUnread{true, hex.error()});
    } else if (hex) {
      hex = hex->is_object() ? hex->value("hex", Json()) : Json();
    }
  } else if (auto* server = std::get_if<Electrum>(&backend.form())) {
    hex = co_await electrum_transaction(server->server, txid);
    if (!hex && electrum::says_no_such_transaction(hex.error())) co_return std::unexpected(TxUnread{true, hex.error()});
  } else if (auto raw = sim_transaction(std::get<Sim>(backend.form()).chain, txid)) {
    hex = vesk::hex::encode(*raw);
  } else {
    co_return std::unexpected(TxUnread{true, std::string(kSimNoSuchTransaction)});
  }
  if (!hex) co_return std::unexpected(TxUnread{false, std::move(hex.error())});
  auto bytes = hex->is_string() ? vesk::hex::decode(hex->get<std::string>()) : std::nullopt;
  if (!bytes || vesk::tx::Txid(vesk::crypto::sha256d(*bytes).bytes()) != *id) {
    co_return std::unexpected(TxUnread{false, "the transaction came back unreadable"});
  }
  co_return std::move(*bytes);
}

}  // namespace dozez::chain
