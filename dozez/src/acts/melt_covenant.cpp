// The melt of the Vesk's covenant: each State NFT there that is the Vesk's burned for its
// reserve, paid from the largest coin, before the sweeps.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <vesk/covenant.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>

#include "acts/frame.hpp"
#include "acts/melt_parts.hpp"
#include "chain/amount.hpp"
#include "runtime/console.hpp"
#include "world/memory_log.hpp"

namespace dozez::acts {

namespace {

constexpr std::string_view kMalformedMeltReference = "One of my on-chain references was malformed — nothing melted.";
constexpr std::string_view kMalformedMeltFunding = "A coin had a malformed id — nothing melted.";

}  // namespace

// An empty result means the melt can go ahead; any number, even 0, means it can't yet. Both
// margins sit on top of the estimate: the first decides whether the holding is enough, the second
// sizes the amount asked for. With an estimate of 1000 and a holding of 900, the answer is 100
// plus kMeltTopUpMargin. The comparison before the subtraction keeps the unsigned difference from
// wrapping.
std::optional<std::uint64_t> melt_top_up(std::uint64_t operating, std::uint64_t reserve, std::uint64_t estimate) {
  const std::uint64_t holding = chain::add_sats(operating, reserve);
  if (holding > chain::add_sats(estimate, kMeltAffordMargin)) return std::nullopt;
  const std::uint64_t asked = chain::add_sats(estimate, kMeltTopUpMargin);
  return asked > holding ? asked - holding : 0;
}

namespace melt_parts {

// Compares locking scripts, not address text, with the Vesk's own address first and its covenant
// second. An address or key that yields no script counts as no match.
bool strands(const world::MeltPlan& plan, const vesk::Bytes& sweep_script) {
  if (const auto own = vesk::identity::address_to_script(plan.address); own && *own == sweep_script) return true;
  if (const auto redeem = vesk::covenant::redeem_script(plan.oracle_public_key)) {
    if (vesk::covenant::locking_script(*redeem) == sweep_script) return true;
  }
  return false;
}

// The State NFT on record goes first, ahead of the others. One malformed reference fails the whole
// call, so the caller never gets a partial list. The list can be empty: that happens when the
// recorded NFT turns out to be melted already and there are no others.
boost::asio::awaitable<std::expected<std::vector<vesk::tx::TokenCoin>, std::string>> covenant_coins(
    const world::WorldPtr& world, const world::MeltPlan& plan, const vesk::Bytes& redeem,
    const std::vector<CovenantToken>& others) {
  std::vector<vesk::tx::TokenCoin> out;
  if (const auto& tracked = plan.covenant) {
    const auto category = vesk::tx::txid_from_hex(tracked->category);
    // This outpoint is built only to check the recorded txid before the chain is asked. The one
    // that gets spent is built below from where the NFT was located.
    if (!category || !vesk::tx::outpoint_from_hex(tracked->txid, 0)) co_return fail(std::string(kMalformedMeltReference));
    const auto located = co_await locate_covenant(*world, *tracked, redeem);
    if (!located) {
      // Only kCovenantMissing may lead to record_melt. Another error, such as a failed lookup,
      // says nothing about the NFT being spent, and recording a melt on it would drop a live
      // reserve from the record.
      if (located.error() != kCovenantMissing) co_return fail(located.error());
      // Spent, and no State NFT of this Vesk anywhere: an earlier melt went through on chain but
      // was never recorded. Its output is among the coins.
      world::record_melt(*world);
      console::progress("covenant of " + world->vesk_id() + " was already melted on chain — the record caught up");
    } else {
      const auto outpoint = vesk::tx::outpoint_from_hex(located->txid, 0);
      if (!outpoint) co_return fail(std::string(kMalformedMeltReference));
      // The outpoint and commitment come from the located NFT, while the value is the recorded
      // sats.
      out.push_back(vesk::tx::TokenCoin{
          .token = {.category = *category, .capability = vesk::tx::NftCapability::Mutable, .commitment = located->commitment},
          .value = tracked->sats,
          .outpoint = *outpoint});
    }
  }
  for (const auto& other : others) {
    const auto category = vesk::tx::txid_from_hex(other.out.category);
    const auto outpoint = vesk::tx::outpoint_from_hex(other.out.txid, other.out.vout);
    auto commitment = vesk::hex::decode(other.out.commitment);
    if (!category || !outpoint || !commitment) co_return fail(std::string(kMalformedMeltReference));
    out.push_back(vesk::tx::TokenCoin{
        .token = {.category = *category, .capability = vesk::tx::NftCapability::Mutable, .commitment = std::move(*commitment)},
        .value = other.out.value,
        .outpoint = *outpoint});
  }
  co_return out;
}

// Needs at least one state, since the estimate below subtracts one from the unsigned count. States
// are melted strictly one after another, because a later melt may be funded by the output of an
// earlier one.
boost::asio::awaitable<std::expected<void, MeltFailure>> melt_covenant(const world::WorldPtr& world,
                                                                       const world::MeltPlan& plan,
                                                                       std::vector<chain::Utxo>& coins,
                                                                       std::size_t inscription_bytes,
                                                                       const std::vector<vesk::tx::TokenCoin>& states,
                                                                       const std::vector<vesk::tx::TokenCoin>& dust,
                                                                       MeltProgress& progress) {
  // Work is done on a copy, so the caller's coins stay as they were on every failure and are
  // replaced only once all the melts have gone out.
  std::vector<chain::Utxo> sorted = coins;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const chain::Utxo& a, const chain::Utxo& b) { return a.value > b.value; });
  const std::uint64_t operating = chain::total_value(sorted);
  // An overflowing reserve is refused here rather than saturated, as it feeds the affordability
  // check and not just a message.
  const auto reserve = checked_sum(states, [](const vesk::tx::TokenCoin& c) { return c.value; });
  if (!reserve) co_return fail("My covenant melt wouldn't build — " + std::string(kAmountOverflow) + ". Nothing melted.");
  // Each State NFT beyond the first costs one more melt.
  const std::uint64_t estimate =
      chain::add_sats(melt_sweep_estimate(sorted.size(), inscription_bytes), (states.size() - 1) * kMeltExitAllowance);
  if (const auto top_up = melt_top_up(operating, *reserve, estimate)) {
    co_return fail("Melting reclaims my " + std::to_string(*reserve) + "-sat bonded reserve, but the exit costs ~" +
                   std::to_string(kMeltExitAllowance * states.size()) + " sats (burning the covenant) plus ~" +
                   std::to_string(melt_sweep_estimate(sorted.size(), inscription_bytes)) + " sats (the sweep), and I hold " +
                   std::to_string(operating) + " sats operating. Send ~" + std::to_string(*top_up) + " sats to " +
                   plan.address + " first — you get it all back in the sweep. Nothing melted, nothing wiped.");
  }
  const auto redeem = vesk::covenant::redeem_script(plan.oracle_public_key);
  if (!redeem) co_return fail(wrap_err(kCovenantAssemblePrefix, redeem.error()));

  // What stays when the melt of states[from] fails: it and those after it, and all at the address.
  const auto stays = [&](std::size_t from) {
    // Reads the working list as it stands at the call, so spent funding coins are gone and melt
    // outputs are counted. With three states and two coins, a failure of the second melt reports
    // two states and two coins: one coin was spent and one output took its place.
    MeltStays out{.coins = sorted.size(),
                  .coin_sats = chain::total_value(sorted),
                  .tokens = dust.size(),
                  .token_sats = dust_sats(dust)};
    for (std::size_t i = from; i < states.size(); ++i) {
      ++out.states;
      out.state_sats = chain::add_sats(out.state_sats, states[i].value);
    }
    return out;
  };
  for (std::size_t at = 0; at < states.size(); ++at) {
    const auto& covenant = states[at];
    // Stays empty only when there are no coins at all. The first melt then pays its fee out of the
    // reserve alone, and its output funds the next one.
    std::optional<chain::Utxo> funding;
    std::optional<vesk::tx::Coin> funding_coin;
    if (!sorted.empty()) {
      // The largest: the first of the sorted coins, or a melt's output after them.
      funding = *std::max_element(sorted.begin(), sorted.end(), [](const chain::Utxo& a, const chain::Utxo& b) {
        return a.value < b.value;
      });
      const auto funding_outpoint = vesk::tx::outpoint_from_hex(funding->txid, funding->vout);
      if (!funding_outpoint) {
        // "Nothing melted" is true only before the first send; after it, the text has to name what
        // went out. The empty argument is never printed, as failed uses it only while nothing was
        // sent.
        co_return fail(progress.nothing_sent() ? std::string(kMalformedMeltFunding)
                                               : progress.failed("A coin had a malformed id.", {}, stays(at)));
      }
      funding_coin = vesk::tx::Coin{*funding_outpoint, funding->value};
    }
    // An overflow is kept as an empty value and reported from inside the builder, so it leaves
    // through the same failure path as other build errors.
    const auto in =
        funding ? checked_add(covenant.value, funding->value) : std::optional<std::uint64_t>(covenant.value);
    // Only the payout changes with the fee handed in; the inputs are the same on each call.
    const auto built = build_two_pass(kMeltExitAllowance, [&](std::uint64_t fee) -> vesk::covenant::BuildResult {
      if (!in) return std::unexpected(std::string(kAmountOverflow));
      const auto payout = change_after(*in, fee);
      if (!payout) return std::unexpected(payout.error());
      if (funding_coin) return vesk::covenant::build_melt_funded(covenant, *redeem, plan.agent_key, *funding_coin, *payout);
      return vesk::covenant::build_melt(covenant, *redeem, plan.agent_key, *payout);
    });
    if (!built) {
      co_return fail(progress.failed("My covenant melt wouldn't build — " + built.error() + ".", "Nothing melted.", stays(at)));
    }
    const std::uint64_t melt_value = built->tx.outputs.at(0).value;

    const auto sent = co_await send_melt_tx(world, built->tx.wire(), std::string(kCovenantMelt));
    if (!sent) {
      const SendFailure& failure = sent.error();
      // Takes the busy, unkept and unjudged cases. When it gives no text, the refusal is set,
      // which the dereferences below rely on.
      if (auto unsent = unsent_text(failure, kCovenantMelt)) {
        std::string text = progress.failed(*unsent, "Nothing melted, nothing wiped.", stays(at));
        if (failure.unkept) co_return std::unexpected(MeltFailure(std::move(text), *failure.unkept));
        co_return fail(std::move(text));
      }
      const std::string& reason = failure.refusal->reason;
      switch (failure.refusal->step) {
        case ChainRefusal::Step::Validation:
          co_return fail(progress.failed("The node wouldn't accept my covenant melt — " + reason + ".",
                                         "Nothing melted, nothing wiped.", stays(at)));
        case ChainRefusal::Step::Broadcast:
          co_return fail(
              progress.failed("My covenant melt failed to broadcast — " + reason + ".", "Nothing wiped.", stays(at)));
        case ChainRefusal::Step::Unknown: break;
      }
      // No list of what stays is given, since this State NFT and its funding coin may or may not
      // be spent. The transaction remains kept as unsent, and settle_earlier_sends asks the chain
      // about it on a later run.
      co_return fail(progress.unknown(unknown_outcome_text(*failure.refusal)));
    }
    // Matched by category, not by position, because covenant_coins may have left the recorded NFT
    // out. Recorded before the next melt starts, so a later failure can't undo it.
    if (plan.covenant && covenant.token.category.hex() == plan.covenant->category) world::record_melt(*world);
    world::memory_append(*world, Kind::System,
                         "covenant melted — State NFT burned, " + std::to_string(covenant.value) +
                             "\u2011sat reserve reclaimed txid=" + *sent);
    world::note_own_tx(*world, kMeltLabel, *sent);
    progress.sent(kCovenantMelt, *sent);
    // The sweep spends the coins largest first, then the melts' outputs.
    if (funding) {
      // Without this, the next melt or the sweep would try to spend the same coin again. The
      // funding is a copy, so it stays valid while the list is edited.
      std::erase_if(sorted, [&](const chain::Utxo& c) { return c.txid == funding->txid && c.vout == funding->vout; });
    }
    // Appended without sorting again, which is why funding is picked with max_element. Coins of
    // 5000 and 3000 with a reserve of 1000 leave 3000, then 6000 less the fee, and the last is
    // normally the larger.
    sorted.push_back(chain::Utxo{*sent, 0, melt_value});
  }
  coins = std::move(sorted);
  co_return std::expected<void, MeltFailure>();
}

}  // namespace melt_parts

}  // namespace dozez::acts
