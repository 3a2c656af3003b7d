/*
 * Turns the badges a Vesk has earned into tokens on the chain and words the outcome as a sentence.
 * A claim first brings the record up to date with the chain, then picks one coin to pay for
 * everything, sets up the skills registry if none is on file, and mints the badges one after
 * another. Two coins are carried from step to step, the minting token and the funding change, and
 * each transaction spends what the one before it left. Records and events are written only after a
 * broadcast has succeeded, and an interrupted run still reports what it finished.
 */
#include "acts/badges.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <vesk/badge.hpp>
#include <vesk/identity.hpp>
#include <vesk/memory.hpp>

#include "acts/genesis.hpp"
#include "acts/registry.hpp"
#include "world/act_ops.hpp"
#include "world/emit.hpp"
#include "world/estate.hpp"
#include "world/funding.hpp"
#include "world/memory_log.hpp"
#include "world/speech.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::acts {

namespace {

using Kind = vesk::memory::MemoryKind;
using Fail = std::unexpected<std::string>;

inline constexpr std::string_view kRegistryLabel = "skills registry established";
inline constexpr std::string_view kBadgesBusy = "Something's busy — I couldn't check my badges just now.";

// The first coin worth at least `budget`, largest first, equal values in listed order.
std::optional<chain::Utxo> budget_coin(std::vector<chain::Utxo> coins, std::uint64_t budget) {
  // After the sort only the front coin matters: if it is below the budget, so are the rest. With a
  // budget of 2000, coins of 900, 5000 and 3000 give the 5000 one. Small coins are not added
  // together, because the steps that follow start from a single coin.
  std::stable_sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return a.value > b.value; });
  for (const auto& coin : coins) {
    if (coin.value >= budget) return coin;
  }
  return std::nullopt;
}

// A token build: change = value − 1600 (0 below), then value − (size + 820); `short_text` when
// the coin cannot pay the second.
template <class Build>
std::expected<vesk::tx::FinalTransaction, std::string> token_build(std::uint64_t value, std::string_view short_text,
                                                                    Build&& build) {
  // The first build only serves to measure the wire size. A coin of 10,000 is tried with change of
  // 8,400; if that comes to 500 bytes, `need` is 1,320 and the final change is 8,680. The amounts
  // are unsigned, so a coin below the deduction must give 0 here and not wrap round.
  auto first = build(value > kBadgeProvisionalDeduction ? value - kBadgeProvisionalDeduction : 0);
  if (!first) return Fail(std::move(first.error()));
  const std::uint64_t need = first->wire().size() + kTokenSats + kFeeMargin;
  // Keeps the subtraction below from wrapping; a coin exactly equal to `need` passes, with change
  // of 0. Callers recognise this refusal by the opening words of `short_text`, so the two must be
  // changed together.
  if (value < need) return Fail(std::string(short_text));
  return build(value - need);
}

// What the genesis leaves behind for the first mint: the minting token, and the change that pays
// for it.
struct Registry {
  vesk::badge::SkillsRegistryCoin minting;
  chain::Utxo funding;
};

// Tidy (when the coin is not at output 0) and the registry genesis; the registry recorded.
boost::asio::awaitable<std::expected<Registry, std::string>> establish(const world::WorldPtr& world,
                                                                       const world::BadgePlan& plan,
                                                                       chain::Utxo coin) {
  // A new token category takes its id from the transaction whose output 0 it spends. A coin at
  // another index is therefore first sent through a transaction of its own, so that the value sits
  // at output 0.
  if (coin.vout != 0) {
    const auto tidy = tidy_build_err(build_two_pass(kBadgeTidyProvisionalFee, [&](std::uint64_t fee) {
      return world::funding_outpoint(coin, plan.agent_key, fee);
    }));
    if (!tidy) co_return Fail(tidy.error());
    const Sending sending{"tidy step", nullptr};
    const auto sent = co_await validate_and_broadcast(world, tidy->tx.wire(), sending);
    if (!sent) {
      co_return Fail(refusal_sentence(sent.error(), "The node rejected my tidy — " + sent.error().reason + ".",
                                      "My tidy broadcast failed — " + sent.error().reason + "."));
    }
    label_plain(*world, kTidyLabel, *sent);
    // From here on the genesis spends the tidy's output, so the category will be the tidy's txid
    // and not that of the coin passed in. If the fee leaves no valid change, the value becomes 0
    // and no genesis can be paid from it.
    coin = chain::Utxo{*sent, 0, change_after(coin.value, tidy->fee).value_or(0)};
  }
  const auto outpoint = vesk::tx::outpoint_from_hex(coin.txid, 0);
  if (!outpoint) co_return Fail(std::string("A reference went malformed mid-setup."));
  const vesk::tx::Coin registry_coin{*outpoint, coin.value};
  const auto genesis = token_build(coin.value, "Not enough coin to establish my skills registry.",
                                   [&](std::uint64_t change) {
                                     return vesk::badge::build_registry_genesis(registry_coin, plan.agent_key, change);
                                   });
  // The short-coin sentence is already complete and goes out as it is; other build errors are
  // wrapped.
  if (!genesis) {
    co_return Fail(genesis.error().starts_with("Not enough")
                       ? genesis.error()
                       : "My skills registry wouldn't assemble — " + genesis.error() + ".");
  }
  const Sending sending{"skills registry", nullptr};
  const auto sent = co_await validate_and_broadcast(world, genesis->wire(), sending);
  if (!sent) {
    co_return Fail(refusal_sentence(sent.error(), "The node rejected my skills registry — " + sent.error().reason + ".",
                                    "My skills registry broadcast failed — " + sent.error().reason + "."));
  }
  label_plain(*world, kRegistryLabel, *sent);
  world::memory_append(*world, Kind::System, "skills category established txid=" + *sent);
  // The category is the txid of the coin that was spent, while the minting token sits at output 0
  // of the genesis just sent. Swapping the two would point later mints at the wrong token.
  const auto category = vesk::tx::txid_from_hex(coin.txid);
  const auto minting = vesk::tx::outpoint_from_hex(*sent, 0);
  if (!category || !minting) co_return Fail(std::string("A reference went malformed after establishing my registry."));
  world::record_skills_registry(*world, coin.txid, *sent);
  // Output 1 of the genesis is the change, which becomes the funding of the first badge.
  co_return Registry{{*category, kTokenSats, *minting}, chain::Utxo{*sent, 1, genesis->outputs.at(1).value}};
}

// Asks for one coin because budget_coin does not combine several. The text ends with its own full
// stop, which badge_answer keeps when it puts the text in brackets.
std::string plural_topup(std::size_t n, std::uint64_t budget) {
  const bool one = n == 1;
  return "Minting " + std::to_string(n) + " badge" + (one ? "" : "s") + " needs about " + std::to_string(budget) +
         " sats in one spendable coin — a little top-up and I can claim " + (one ? "it" : "them") + ".";
}

// Runs inside the act that mint_badges began. The checks up to the soul need no network, and
// "nothing to claim" comes before the held mode, so a held Vesk speaks of earned badges only when
// it has some.
boost::asio::awaitable<ActResult> mint(const world::WorldPtr& world, ActMode mode) {
  auto plan = world::badges_to_mint(*world);
  if (!plan) co_return Fail(std::string(kBadgesBusy));
  if (plan->badges.empty()) co_return Fail(std::string("There's nothing to claim — I haven't earned a new badge."));
  if (mode.held) co_return Fail(std::string("I've earned badges — but minting them on-chain is your call."));
  if (!plan->covenant_category) co_return Fail(std::string("I'm not anchored yet — I have no soul to bind badges to."));
  const auto soul = world::badge_soul(*plan->covenant_category);
  if (!soul) co_return Fail(std::string("My category reference was malformed."));

  // The registry and the badges as the chain has them: a mint whose record was lost is not
  // made again, and a spent minting token is never built on. The wallet is shown the Vesk's
  // past first where it lacks it.
  if (const auto failed = co_await world::watch_own_addresses(world)) co_return Fail(coin_listing_err(*failed));
  const auto caught_up = co_await catch_up_registry(*world);
  // The kinds listed here end the claim before a coin has been chosen or spent.
  if (!caught_up) {
    switch (caught_up.error().kind) {
      case RegistryFailure::Kind::Listing: co_return Fail(coin_listing_err(caught_up.error().error));
      case RegistryFailure::Kind::Missing: co_return Fail(std::string(kRegistryMissing));
      case RegistryFailure::Kind::Busy: co_return Fail(std::string(kBadgesBusy));
      case RegistryFailure::Kind::NotYet: co_return Fail(std::string(kBadgesPastNotYet));
      case RegistryFailure::Kind::Unknown: co_return Fail(std::string(kBadgesPastUnshown));
    }
  }
  // Found on the chain, not minted now: told apart in the answer.
  const std::vector<std::string> found = *caught_up;
  std::vector<std::string> minted;
  // The catch-up may have changed the record, so the plan is read again; the first one could still
  // list badges that are already on the chain. If none remain, the answer tells only of those
  // found.
  plan = world::badges_to_mint(*world);
  if (!plan) co_return Fail(std::string(kBadgesBusy));
  if (plan->badges.empty()) co_return badge_answer(found, minted, std::nullopt);

  const std::size_t n = plan->badges.size();
  const bool registry_stored = plan->skills_category.has_value();
  const std::uint64_t budget = badge_budget(n, registry_stored);
  auto coins = co_await chain::list_coins_checked(*world->chain(), plan->address);
  if (!coins) co_return Fail(coin_listing_err(coins.error()));
  const auto chosen = budget_coin(std::move(*coins), budget);
  // A shortage goes through badge_answer and not straight to Fail, so badges found during the
  // catch-up are still reported. The same holds when the registry cannot be set up.
  if (!chosen) co_return badge_answer(found, minted, plural_topup(n, budget));

  vesk::badge::SkillsRegistryCoin minting;
  chain::Utxo funding = *chosen;
  if (plan->skills_category && plan->minting_token_txid) {
    const auto category = vesk::tx::txid_from_hex(*plan->skills_category);
    const auto outpoint = vesk::tx::outpoint_from_hex(*plan->minting_token_txid, 0);
    if (!category || !outpoint) co_return Fail(std::string("A skills reference on file was malformed."));
    // The minting token is taken from output 0 of the recorded transaction, the same position that
    // establish and the loop below use.
    minting = {*category, kTokenSats, *outpoint};
  } else {
    auto registry = co_await establish(world, *plan, *chosen);
    if (!registry) co_return badge_answer(found, minted, std::move(registry.error()));
    minting = registry->minting;
    funding = registry->funding;
  }

  const auto key_hash = vesk::identity::hash160(plan->agent_key.public_key().compressed());
  std::optional<std::string> failure;
  // The mints form a chain: the second spends outputs 0 and 2 of the first, the third those of the
  // second. They have to go out in this order, and a failed build or broadcast ends the loop
  // because the next badge would have nothing to build on.
  for (const auto& badge : plan->badges) {
    const auto outpoint = vesk::tx::outpoint_from_hex(funding.txid, funding.vout);
    if (!outpoint) break;
    const auto code = world::skill_code(badge.id);
    // Skipping is harmless to the chain, as `minting` and `funding` have not moved yet.
    if (!code) continue;
    const auto commitment = vesk::badge::commitment(*code, *soul);
    const vesk::tx::Coin coin{*outpoint, funding.value};
    const std::string name(badge.name);
    auto built = token_build(funding.value, "I ran low on coin before finishing.", [&](std::uint64_t change) {
      return vesk::badge::build_mint(minting, plan->agent_key, commitment, key_hash, coin, change);
    });
    if (!built) {
      failure = built.error().starts_with("I ran low") ? built.error()
                                                       : "the " + name + " badge wouldn't build — " + built.error();
      break;
    }
    const Sending sending{name + " badge", nullptr};
    const auto sent = co_await validate_and_broadcast(world, built->wire(), sending);
    if (!sent) {
      failure = refusal_sentence(sent.error(), "the node rejected the " + name + " badge — " + sent.error().reason,
                                 "the " + name + " badge broadcast failed — " + sent.error().reason);
      break;
    }
    // Reached only once the broadcast has succeeded, so a refused badge leaves no memory entry,
    // record or event.
    world::memory_append(*world, Kind::System,
                         "badge earned (" + std::string(mode.net) + ") skill=" + std::string(badge.id) + " txid=" + *sent);
    world::note_own_tx(*world, "badge minted · " + name, *sent);
    world::record_badges_minted(*world, *sent, badge.id);
    world::emit(*world, world::events::BadgeEarned{world->vesk_id(), name, std::string(badge.icon)});
    minted.push_back(std::string(badge.icon) + " " + name);
    // Output 0 carries the minting token on and output 2 the change. Both must advance together,
    // since this mint has just spent the old ones.
    const auto next = vesk::tx::outpoint_from_hex(*sent, 0);
    if (next) minting.outpoint = *next;
    funding = chain::Utxo{*sent, 2, built->outputs.at(2).value};
  }

  // Badges sent before a failure stay minted, so they are named along with the reason the rest
  // stopped.
  co_return badge_answer(found, minted, failure);
}

}  // namespace

// Two entries "a" and "b" give "a, b"; an empty span gives an empty string.
std::string listed(std::span<const std::string> items) {
  std::string list;
  for (const auto& entry : items) {
    if (!list.empty()) list += ", ";
    list += entry;
  }
  return list;
}

// Expects at least one entry, or the sentence has a gap where the names belong. badge_answer calls
// it only after ruling out that both lists are empty.
std::string found_badges_line(std::span<const std::string> found) {
  return "I found " + listed(found) + " on the chain already, soulbound to me — my record caught up; nothing was minted.";
}

// An error results only when nothing was minted and nothing found. With one badge minted and a
// second refused, the result is a success whose text names the first and puts the failure in
// brackets at the end.
ActResult badge_answer(std::span<const std::string> found, std::span<const std::string> minted,
                       const std::optional<std::string>& failure) {
  if (minted.empty() && found.empty()) return Fail(failure ? *failure : std::string("There was nothing new to mint."));
  std::string text;
  if (minted.empty()) {
    text = found_badges_line(found);
  } else {
    text = "Minted on-chain, soulbound to me: " + listed(minted) +
           ". Not handed to me — proof of what I've done, and they travel with me wherever I go.";
    if (!found.empty()) text += " I found " + listed(found) + " on the chain already — my record caught up.";
  }
  // A failure that is a sentence of its own keeps its full stop: "… finishing..)".
  if (failure) text += " (I couldn't finish the rest — " + *failure + ".)";
  return text;
}

// One coin pays for the whole chain of mints, so the shares are summed up front: three badges with
// a registry on file need 3 × kBadgeShare + kRegistryShareKept + kBadgeBudgetBase.
std::uint64_t badge_budget(std::size_t badges, bool registry_stored) {
  return badges * kBadgeShare + (registry_stored ? kRegistryShareKept : kRegistryShareNew) + kBadgeBudgetBase;
}

// `world` is taken by value so that this frame keeps it alive for `mint`, which holds only a
// reference. Awaiting `mint` here, and not handing its awaitable back, also keeps `act` in scope
// until the last badge is done.
boost::asio::awaitable<ActResult> mint_badges(world::WorldPtr world) {
  const auto act = co_await begin_act(*world);
  if (!act) co_return Fail(no_act_text(act.error()));
  co_return co_await mint(world, act_mode(*world->chain()));
}

// Success and failure are both spoken, since no caller receives the result; an empty text is
// passed over in silence.
boost::asio::awaitable<void> badge_claim_task(world::WorldPtr world) {
  auto result = co_await mint_badges(world);
  std::string text = result ? std::move(*result) : std::move(result.error());
  if (!text.empty()) world::say(world, std::move(text), false);
}

}  // namespace dozez::acts
