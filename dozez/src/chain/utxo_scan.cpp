/*
 * Gathers the coins and token outputs an address holds, asking whichever back end is in use. On a
 * node, a scan of the confirmed UTXO set is joined with what the watch wallet lists, once the
 * outputs spent since have been taken out of the scan. An Electrum server's single answer is read
 * twice, for coins and for tokens. A failed call ends the work with its error text, so
 * half-gathered holdings are not returned.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>

#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/electrum_backend.hpp"
#include "chain/rpc_async.hpp"
#include "chain/token_rows.hpp"
#include "electrum/queries.hpp"
#include "json/read.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

// The plain coins among a scan's "unspents"; rows of another shape are passed over.
std::vector<Utxo> scanned_coins(const Json& rows) {
  std::vector<Utxo> coins;
  if (!rows.is_array()) return coins;
  for (const auto& row : rows) {
    // Left to node_token_rows, which passes over fungible amounts, so an output holding those ends
    // up in neither list.
    if (!row.is_object() || row.contains("tokenData")) continue;
    const auto txid = row.find("txid");
    const auto vout = row.find("vout");
    const auto amount = row.find("amount");
    if (txid == row.end() || !txid->is_string()) continue;
    const auto n = vout == row.end() ? std::nullopt : json::non_negative_integer(*vout);
    // Without this bound the cast below would wrap: 4294967296 would become output 0, another
    // outpoint.
    if (!n || *n > UINT32_MAX) continue;
    if (amount == row.end() || !amount->is_number()) continue;
    coins.push_back(Utxo{txid->get<std::string>(), static_cast<std::uint32_t>(*n), bch_to_sats(*amount)});
  }
  return coins;
}

boost::asio::awaitable<std::expected<Holdings, std::string>> node_holdings(ChainBackend& backend, const NodeConfig& config,
                                                                         const std::string& address) {
  const auto confirmed = co_await node_scan(config, "addr(" + address + ")");
  if (!confirmed) co_return std::unexpected(confirmed.error());
  const Json rows = confirmed->value("unspents", Json::array());
  auto listed = co_await list_coins_checked(backend, address);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const auto token_rows = co_await wallet_token_rows(config, address);
  if (!token_rows) co_return std::unexpected(token_rows.error());
  std::vector<TokenUtxo> listed_tokens;
  node_token_rows(*token_rows, {}, {}, listed_tokens);

  // What only the scan knows may have been spent by a transaction still in the mempool.
  std::vector<Utxo> scanned = scanned_coins(rows);
  std::vector<TokenUtxo> scanned_tokens;
  node_token_rows(rows, {}, {}, scanned_tokens);
  // Must follow the scan and both listings, and precede the moves below, since it compares
  // outpoints with the intact lists. If the scan found A, B and C, the wallet lists B and D, and
  // the mempool spends C, only A and C are asked about; A and B stay, and the merge gives A, B, D.
  if (auto kept = co_await drop_spent_unlisted(config, scanned, *listed); !kept) {
    co_return std::unexpected(kept.error());
  }
  if (auto kept = co_await drop_spent_unlisted(config, scanned_tokens, listed_tokens); !kept) {
    co_return std::unexpected(kept.error());
  }

  Holdings holdings;
  holdings.coins = std::move(scanned);
  for (auto& coin : *listed) {
    if (!holds_outpoint(holdings.coins, coin.txid, coin.vout)) holdings.coins.push_back(std::move(coin));
  }
  // The wallet's row wins a shared outpoint here, while for coins the scan's does.
  holdings.tokens = std::move(listed_tokens);
  for (auto& token : scanned_tokens) {
    if (!holds_outpoint(holdings.tokens, token.txid, token.vout)) holdings.tokens.push_back(std::move(token));
  }
  co_return holdings;
}

boost::asio::awaitable<std::expected<Holdings, std::string>> electrum_holdings(const std::string& server,
                                                                             const std::string& address) {
  const auto script = vesk::identity::address_to_script(address);
  if (!script) co_return std::unexpected(std::string(electrum::kInvalidAddress));
  const auto rows = co_await electrum_unspent_rows(server, vesk::hex::encode(*script));
  if (!rows) co_return std::unexpected(rows.error());
  Holdings holdings;
  holdings.coins = electrum_coin_rows(*rows);
  electrum_token_rows(*rows, {}, vesk::hex::encode(*script), holdings.tokens);
  co_return holdings;
}

}  // namespace

// The address is taken by value so that it lives in this coroutine's frame while the helpers hold
// references to it across their suspensions.
boost::asio::awaitable<std::expected<Holdings, std::string>> holdings_checked(ChainBackend& backend,
                                                                              std::string address) {
  if (auto* node = std::get_if<LocalNode>(&backend.form())) co_return co_await node_holdings(backend, node->config, address);
  if (auto* server = std::get_if<Electrum>(&backend.form())) co_return co_await electrum_holdings(server->server, address);
  // This branch asks for coins alone, so its empty token list does not show that the address holds
  // no tokens.
  auto coins = co_await list_coins_checked(backend, std::move(address));
  if (!coins) co_return std::unexpected(std::move(coins.error()));
  co_return Holdings{std::move(*coins), {}};
}

}  // namespace dozez::chain
