/*
 * Prepares the inputs of a covenant act: current_covenant brings the tracked State NFT up to the
 * chain, and covenant_spend turns it and a funding coin into the binary coins a builder takes. The
 * first asks the chain and the second does not, so they must run in that order.
 */
#include "acts/covenant_spend.hpp"

#include <vesk/covenant.hpp>

#include "acts/locate.hpp"

namespace dozez::acts {

boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> current_covenant(
    world::World& world, const world::CovenantTracker& tracked, const world::OraclePublicKey& oracle) {
  // Without a redeem script there is nothing to look for; the build reports why.
  const auto redeem = vesk::covenant::redeem_script(oracle);
  if (!redeem) co_return tracked;
  co_return co_await locate_covenant(world, tracked, *redeem);
}

// Trusts the tracker as given: txid, commitment and sats must describe the same output, or the
// coin built here will not match the one on chain.
std::expected<CovenantSpend, std::string> covenant_spend(const world::CovenantTracker& tracker,
                                                         const world::OraclePublicKey& oracle,
                                                         const chain::Utxo& funding) {
  auto redeem = covenant_assemble_err(vesk::covenant::redeem_script(oracle));
  if (!redeem) return std::unexpected(redeem.error());
  // Output 0 is fixed here, so a transaction that moves the State NFT must leave it at output 0
  // for the next act to find it.
  const auto covenant_outpoint = vesk::tx::outpoint_from_hex(tracker.txid, 0);
  const auto funding_outpoint = vesk::tx::outpoint_from_hex(funding.txid, funding.vout);
  const auto category = vesk::tx::txid_from_hex(tracker.category);
  // All three ids are parsed from hex before any is dereferenced; one bad id refuses the whole
  // spend.
  if (!covenant_outpoint || !funding_outpoint || !category) {
    return std::unexpected(std::string(kMalformedReference));
  }
  CovenantSpend spend;
  spend.redeem = std::move(*redeem);
  spend.covenant.token.category = *category;
  // The capability is not tracked but set here, so a covenant NFT of another capability could not
  // be described by this spend.
  spend.covenant.token.capability = vesk::tx::NftCapability::Mutable;
  spend.covenant.token.commitment = tracker.commitment;
  spend.covenant.value = tracker.sats;
  spend.covenant.outpoint = *covenant_outpoint;
  spend.funding = vesk::tx::Coin{*funding_outpoint, funding.value};
  return spend;
}

// The holding is the sum of all coins while the floor applies to a single one, so the sentence
// names both: many small coins can add up to more than the floor and still not do.
std::string unaffordable_text(std::string_view opening, std::uint64_t holding, std::string_view address) {
  return std::string(opening) + " ~" + std::to_string(kProvisionalChangeFee) + " sats in fees and I hold " +
         std::to_string(holding) + " sats (I need one coin over " + std::to_string(kCovenantFundingFloor) +
         "). Send a little BCH to " + std::string(address) + " first.";
}

}  // namespace dozez::acts
