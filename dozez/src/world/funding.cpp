/*
 * Chooses the coin that pays for an act, then turns its textual txid into an outpoint and has the
 * wallet library build the spend.
 */
#include "world/funding.hpp"

#include <string>
#include <utility>

#include <vesk/tx.hpp>

namespace dozez::world {

std::optional<chain::Utxo> pick_latest(std::span<const chain::Utxo> coins) {
  const chain::Utxo* best = nullptr;
  for (const auto& coin : coins) {
    // For values 5, 9, 9, 2 `best` moves through indexes 0, 1 and 2, then stays at 2.
    if (!best || coin.value >= best->value) best = &coin;  // ">=": the later one wins a tie
  }
  if (!best) return std::nullopt;
  // `best` points into the caller's list, so the coin is returned as a copy.
  return *best;
}

vesk::wallet::BuildResult funding_outpoint(const chain::Utxo& coin, const vesk::SecretKey& key,
                                           std::uint64_t fee) {
  auto outpoint = vesk::tx::outpoint_from_hex(coin.txid, coin.vout);
  if (!outpoint) return std::unexpected(std::string(kMalformedFundingTxid));
  return vesk::wallet::build_tidy(vesk::tx::Coin{*outpoint, coin.value}, key, fee);
}

}  // namespace dozez::world
