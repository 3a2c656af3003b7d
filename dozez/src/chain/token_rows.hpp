#pragma once
// Token outputs read from the back ends' answers, and the node's look at what a scan of the UTXO
// set found. For chain/ only.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "chain/node_conf.hpp"

namespace dozez::chain {

// The node's names of NFT capabilities in "tokenData": "none", "mutable", "minting".
std::string_view capability_name(vesk::tx::NftCapability capability);
// The capability a name stands for; none for another name.
std::optional<vesk::tx::NftCapability> capability_named(std::string_view name);

// The node's rows (scantxoutset's "unspents", listunspent's answer) that carry an NFT of
// `category` (any when empty) and, when `script` (hex) is given, pay it, appended to `out` unless
// their outpoint is there already. Rows of another shape, and rows with a fungible amount, are
// passed over.
void node_token_rows(const nlohmann::json& rows, const std::string& category, const std::string& script,
                     std::vector<TokenUtxo>& out);

// The same for an Electrum server's "blockchain.scripthash.listunspent" rows of `script`, which
// carry "token_data" and values in satoshis.
void electrum_token_rows(const nlohmann::json& rows, const std::string& category, const std::string& script,
                         std::vector<TokenUtxo>& out);

// "blockchain.scripthash.listunspent" of the locking script `script` (hex) with the token filter
// "include_tokens": a server that agreed on protocol 1.4 leaves token outputs out unless asked.
// The rows, the connection's or the request's error text, or why the answer is no list.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> electrum_unspent_rows(const std::string& server,
                                                                                        const std::string& script);

// "scantxoutset" ["start", [descriptor]] with kUtxoScanTimeout: the answer, the call's error text
// (the node's "Scan already in progress" among them), or "scantxoutset did not complete".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> node_scan(const NodeConfig& config,
                                                                            std::string descriptor);
// The same over several descriptors in one pass of the UTXO set: ["start", descriptors].
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> node_scan(const NodeConfig& config,
                                                                            std::vector<std::string> descriptors);

using Outpoints = std::vector<std::pair<std::string, std::uint32_t>>;  // (display txid, vout)

// For each of `outpoints`, whether "gettxout" [txid, vout, true] finds it spent, the mempool
// counted. A scan reads the confirmed set only and still lists what an unconfirmed transaction
// spent. The first call's error text ends it.
boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> node_spent_outputs(const NodeConfig& config,
                                                                                        Outpoints outpoints);

// Whether `list` (coins or token outputs) holds the outpoint (txid, vout).
template <class Out>
bool holds_outpoint(const std::vector<Out>& list, const std::string& txid, std::uint32_t vout) {
  return std::any_of(list.begin(), list.end(), [&](const Out& o) { return o.txid == txid && o.vout == vout; });
}

// Drops from `scanned` (what a scan of the confirmed set found) the outputs `listed` does not
// hold and a mempool transaction spent; the listed ones are not asked about. Order is kept. The
// error text of node_spent_outputs, with `scanned` untouched.
template <class Row, class Listed>
boost::asio::awaitable<std::expected<void, std::string>> drop_spent_unlisted(const NodeConfig& config,
                                                                            std::vector<Row>& scanned,
                                                                            const std::vector<Listed>& listed) {
  Outpoints unlisted;
  for (const auto& row : scanned) {
    if (!holds_outpoint(listed, row.txid, row.vout)) unlisted.emplace_back(row.txid, row.vout);
  }
  const auto spent = co_await node_spent_outputs(config, std::move(unlisted));
  if (!spent) co_return std::unexpected(spent.error());
  std::vector<Row> kept;
  std::size_t asked = 0;
  for (auto& row : scanned) {
    if (!holds_outpoint(listed, row.txid, row.vout) && (*spent)[asked++]) continue;
    kept.push_back(std::move(row));
  }
  scanned = std::move(kept);
  co_return std::expected<void, std::string>{};
}

}  // namespace dozez::chain
