#pragma once
// What the checkpoint and the level-up share: the funding coin, the covenant coin with its
// redeem script, and the step from a built spend to the chain.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include <vesk/bytes.hpp>
#include <vesk/tx.hpp>

#include "acts/frame.hpp"
#include "world/act_ops.hpp"

namespace dozez::acts {

inline constexpr std::string_view kMalformedReference = "One of my on-chain references was malformed.";

struct CovenantSpend {
  vesk::Bytes redeem;
  vesk::tx::TokenCoin covenant;  // output 0 of the tracked txid, the State NFT on it
  vesk::tx::Coin funding;
};

// The funding coin by the covenant rule; Err with `unaffordable(holding)` when none is worth
// enough, or the listing's sentence.
template <class Unaffordable>
boost::asio::awaitable<std::expected<chain::Utxo, std::string>> covenant_coin(world::World& world,
                                                                              const std::string& address,
                                                                              Unaffordable unaffordable) {
  const auto coins = co_await chain::list_coins_checked(*world.chain(), address);
  if (!coins) co_return std::unexpected(coin_listing_err(coins.error()));
  const auto funding = covenant_funding(*coins);
  if (!funding.coin) co_return std::unexpected(unaffordable(funding.holding));
  co_return *funding.coin;
}

// The covenant as the chain has it (locate_covenant), or its refusal.
boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> current_covenant(
    world::World& world, const world::CovenantTracker& tracked, const world::OraclePublicKey& oracle);

// The redeem script and the two coins; the wrappers' sentences on failure.
std::expected<CovenantSpend, std::string> covenant_spend(const world::CovenantTracker& tracker,
                                                         const world::OraclePublicKey& oracle,
                                                         const chain::Utxo& funding);

// "{what} costs ~1500 sats …": the affordability sentence of a covenant act.
std::string unaffordable_text(std::string_view opening, std::uint64_t holding, std::string_view address);

}  // namespace dozez::acts
