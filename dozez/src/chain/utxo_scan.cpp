#include <algorithm>

#include <nlohmann/json.hpp>

#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "chain/backend_forms.hpp"
#include "chain/rpc_async.hpp"
#include "json/read.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

// The plain coins among a scan's "unspents"; rows of another shape are passed over.
std::vector<Utxo> scanned_coins(const Json& answer) {
  std::vector<Utxo> coins;
  if (!answer.is_object()) return coins;
  const auto rows = answer.find("unspents");
  if (rows == answer.end() || !rows->is_array()) return coins;
  for (const auto& row : *rows) {
    if (!row.is_object() || row.contains("tokenData")) continue;
    const auto txid = row.find("txid");
    const auto vout = row.find("vout");
    const auto amount = row.find("amount");
    if (txid == row.end() || !txid->is_string()) continue;
    const auto n = vout == row.end() ? std::nullopt : json::non_negative_integer(*vout);
    if (!n || *n > UINT32_MAX) continue;
    if (amount == row.end() || !amount->is_number()) continue;
    coins.push_back(Utxo{txid->get<std::string>(), static_cast<std::uint32_t>(*n), bch_to_sats(*amount)});
  }
  return coins;
}

}  // namespace

boost::asio::awaitable<CoinList> all_coins_checked(ChainBackend& backend, std::string address) {
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (!node) co_return co_await list_coins_checked(backend, std::move(address));

  Json scan = Json::array({"start", Json::array({"addr(" + address + ")"})});
  const auto confirmed = co_await rpc_call_async(node->config, std::nullopt, "scantxoutset", std::move(scan),
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(kUtxoScanTimeout));
  if (!confirmed) co_return std::unexpected(confirmed.error());
  if (!confirmed->is_object() || !confirmed->value("success", true)) {
    co_return std::unexpected(std::string("scantxoutset did not complete"));
  }
  auto listed = co_await list_coins_checked(backend, std::move(address));
  if (!listed) co_return listed;

  std::vector<Utxo> coins = scanned_coins(*confirmed);
  for (auto& coin : *listed) {
    const bool known = std::any_of(coins.begin(), coins.end(), [&](const Utxo& c) {
      return c.txid == coin.txid && c.vout == coin.vout;
    });
    if (!known) coins.push_back(std::move(coin));
  }
  co_return coins;
}

}  // namespace dozez::chain
