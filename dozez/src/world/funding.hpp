#pragma once
// The coin an act pays with and the tidy step that moves it to output 0 (a token category is
// the txid of an outpoint at index 0). Pure; no lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <vesk/keys.hpp>
#include <vesk/wallet.hpp>

#include "chain/coins.hpp"

namespace dozez::world {

inline constexpr std::string_view kMalformedFundingTxid = "malformed funding txid";

// The coin of largest value; of several with that value, the one listed last. Nothing for an
// empty list.
std::optional<chain::Utxo> pick_latest(std::span<const chain::Utxo> coins);

// The tidy transaction that spends `coin` back to the key's own address as a single output 0
// of value − fee: "malformed funding txid" when the coin's txid is not a transaction id, else
// the tidy builder's answer unchanged (its error texts included).
vesk::wallet::BuildResult funding_outpoint(const chain::Utxo& coin, const vesk::SecretKey& key,
                                           std::uint64_t fee);

}  // namespace dozez::world
