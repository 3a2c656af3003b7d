#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>

#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/electrum_backend.hpp"
#include "chain/rpc_async.hpp"
#include "chain/watch.hpp"
#include "json/read.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

bool known(const std::vector<TokenUtxo>& out, const TokenUtxo& utxo) {
  for (const auto& seen : out) {
    if (seen.txid == utxo.txid && seen.vout == utxo.vout) return true;
  }
  return false;
}

// The NFT of a token member when it is of `category` (any when empty): its category and
// commitment. Fungible-only tokens and other shapes give none.
std::optional<std::pair<std::string, std::string>> nft_of(const Json& token, const std::string& category) {
  if (!token.is_object() || !token.contains("nft") || !token.value("category", Json()).is_string()) return std::nullopt;
  std::string of = token["category"].get<std::string>();
  if (!category.empty() && of != category) return std::nullopt;
  const auto& nft = token["nft"];
  std::string commitment;
  if (nft.is_object() && nft.value("commitment", Json()).is_string()) commitment = nft["commitment"].get<std::string>();
  return std::pair{std::move(of), std::move(commitment)};
}

// The node's rows (scantxoutset's "unspents", listunspent) that carry an NFT of `category` and,
// when `script` is given, pay it; rows of any other shape are passed over.
void node_rows(const Json& rows, const std::string& category, const std::string& script,
               std::vector<TokenUtxo>& out) {
  if (!rows.is_array()) return;
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("tokenData")) continue;
    auto nft = nft_of(row["tokenData"], category);
    if (!nft) continue;
    if (!row.value("txid", Json()).is_string() || !row.value("vout", Json()).is_number_unsigned()) continue;
    TokenUtxo utxo;
    utxo.txid = row["txid"].get<std::string>();
    utxo.vout = row["vout"].get<std::uint32_t>();
    utxo.value = bch_to_sats(row.value("amount", Json(0)));
    utxo.category = std::move(nft->first);
    utxo.commitment = std::move(nft->second);
    if (row.value("scriptPubKey", Json()).is_string()) utxo.script = row["scriptPubKey"].get<std::string>();
    if (!script.empty() && !utxo.script.empty() && utxo.script != script) continue;
    if (!known(out, utxo)) out.push_back(std::move(utxo));
  }
}

// The Electrum name of the locking script `script` (hex); none when it is no hex.
std::optional<std::string> scripthash_of(const std::string& script) {
  const auto bytes = vesk::hex::decode(script);
  if (!bytes) return std::nullopt;
  return vesk::identity::ScriptHash(vesk::crypto::sha256(*bytes).bytes()).hex();
}

// The Electrum server's unspent rows of `script`, token rows included.
boost::asio::awaitable<std::expected<Json, std::string>> electrum_unspent_rows(const std::string& server,
                                                                              const std::string& script) {
  const auto scripthash = scripthash_of(script);
  if (!scripthash) co_return std::unexpected(std::string("the locking script is no hex"));
  auto client = co_await electrum_connect(server);
  if (!client) co_return std::unexpected(std::move(client.error()));
  Json params = Json::array();
  params.push_back(*scripthash);
  auto rows = co_await electrum::request(*client, "blockchain.scripthash.listunspent", std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (!rows->is_array()) co_return std::unexpected(std::string("The Electrum server sent no list of coins."));
  co_return std::move(*rows);
}

// The rows with an NFT of `category` (any when empty); Electrum rows carry "token_data" and
// values in satoshis.
void electrum_rows(const Json& rows, const std::string& category, const std::string& script,
                   std::vector<TokenUtxo>& out) {
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("token_data")) continue;
    auto nft = nft_of(row["token_data"], category);
    if (!nft || !row.value("tx_hash", Json()).is_string() || !row.contains("tx_pos")) continue;
    const auto vout = json::non_negative_integer(row["tx_pos"]);
    const auto value = row.contains("value") ? json::non_negative_integer(row["value"]) : std::nullopt;
    if (!vout || *vout > UINT32_MAX || !value) continue;
    TokenUtxo utxo{row["tx_hash"].get<std::string>(), static_cast<std::uint32_t>(*vout), *value,
                   std::move(nft->first), std::move(nft->second), script};
    if (!known(out, utxo)) out.push_back(std::move(utxo));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<bool, std::string>> output_unspent(ChainBackend& backend, std::string txid,
                                                                        std::uint32_t vout, std::string script) {
  if (auto* electrum = std::get_if<Electrum>(&backend.form())) {
    if (script.empty()) co_return true;
    const auto rows = co_await electrum_unspent_rows(electrum->server, script);
    if (!rows) co_return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      if (!row.is_object() || row.value("tx_hash", Json()) != txid || !row.contains("tx_pos")) continue;
      if (json::non_negative_integer(row["tx_pos"]) == vout) co_return true;
    }
    co_return false;
  }
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (!node) co_return true;
  Json params = Json::array({std::move(txid), vout, true});
  const auto out = co_await rpc_call_async(node->config, std::nullopt, "gettxout", std::move(params));
  if (!out) co_return std::unexpected(out.error());
  co_return !out->is_null();
}

boost::asio::awaitable<std::expected<std::vector<TokenUtxo>, std::string>> locked_token_outputs(
    ChainBackend& backend, std::string script, std::string address, std::string category) {
  std::vector<TokenUtxo> found;
  if (auto* electrum = std::get_if<Electrum>(&backend.form())) {
    if (script.empty()) co_return found;
    const auto rows = co_await electrum_unspent_rows(electrum->server, script);
    if (!rows) co_return std::unexpected(rows.error());
    electrum_rows(*rows, category, script, found);
    co_return found;
  }
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (!node) co_return found;
  // A scan of the whole UTXO set takes minutes on a busy chain; it is asked only for a known
  // category, when a tracked output went missing.
  if (!category.empty()) {
    Json scan = Json::array({"start", Json::array({"tok(" + category + ")"})});
    const auto confirmed = co_await rpc_call_async(node->config, std::nullopt, "scantxoutset", std::move(scan));
    if (!confirmed) co_return std::unexpected(confirmed.error());
    if (confirmed->is_object()) node_rows(confirmed->value("unspents", Json::array()), category, script, found);
  }
  Json list = Json::array({0, 9999999, Json::array({std::move(address)})});
  const auto unconfirmed = co_await rpc_call_async(node->config, std::string(kWatchWallet), "listunspent", std::move(list));
  if (!unconfirmed) co_return std::unexpected(unconfirmed.error());
  node_rows(*unconfirmed, category, script, found);
  co_return found;
}

boost::asio::awaitable<std::expected<std::vector<TokenUtxo>, std::string>> token_outputs(ChainBackend& backend,
                                                                                        std::string address,
                                                                                        std::string category) {
  if (!std::holds_alternative<LocalNode>(backend.form())) co_return std::vector<TokenUtxo>{};
  co_return co_await locked_token_outputs(backend, {}, std::move(address), std::move(category));
}

}  // namespace dozez::chain
