/*
 * Converts a node's coin listing into Utxo values, and those into the outpoints the transaction
 * builders take, with a saturating total alongside. Unusable entries are skipped one by one, so a
 * single bad row does not cost the rest.
 */
#include "chain/coins.hpp"

#include <nlohmann/json.hpp>

#include "chain/amount.hpp"
#include "json/read.hpp"

namespace dozez::chain {

std::vector<Utxo> listunspent_rows(const nlohmann::json& elements) {
  std::vector<Utxo> coins;
  if (!elements.is_array()) return coins;
  for (const auto& row : elements) {
    // A token output spent as a plain coin would destroy its tokens, so the key's mere presence,
    // even with null, excludes the row.
    if (!row.is_object() || row.contains("tokenData")) continue;
    const auto txid = row.find("txid");
    const auto vout = row.find("vout");
    const auto amount = row.find("amount");
    if (txid == row.end() || !txid->is_string()) continue;
    if (vout == row.end() || !json::non_negative_integer(*vout)) continue;
    if (amount == row.end() || !amount->is_number()) continue;
    coins.push_back(Utxo{txid->get<std::string>(), static_cast<std::uint32_t>(vout->get<std::uint64_t>()),
                         bch_to_sats(*amount)});
  }
  return coins;
}

std::vector<vesk::tx::Coin> outpoint_list(const std::vector<Utxo>& coins) {
  std::vector<vesk::tx::Coin> out;
  out.reserve(coins.size());
  for (const auto& coin : coins) {
    auto outpoint = vesk::tx::outpoint_from_hex(coin.txid, coin.vout);
    // The result can be shorter than the input, so total_value of the same coins may exceed what
    // the returned outpoints carry.
    if (!outpoint) continue;
    out.push_back(vesk::tx::Coin{*outpoint, coin.value});
  }
  return out;
}

std::uint64_t total_value(const std::vector<Utxo>& coins) {
  std::uint64_t sum = 0;
  for (const auto& coin : coins) sum = add_sats(sum, coin.value);
  return sum;
}

}  // namespace dozez::chain
