#include "acts/melt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <vesk/covenant.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/memory.hpp>
#include <vesk/text.hpp>
#include <vesk/wallet.hpp>

#include "acts/catch_up.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "acts/locate.hpp"
#include "acts/melt_progress.hpp"
#include "acts/registry.hpp"
#include "chain/amount.hpp"
#include "chain/backend.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/wait_list.hpp"
#include "world/act_ops.hpp"
#include "world/estate.hpp"
#include "world/memory_log.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::acts {

namespace {

using Kind = vesk::memory::MemoryKind;

constexpr std::string_view kInvalidAddress = "That isn't a valid Bitcoin Cash address — I won't sweep to it.";
constexpr std::string_view kBusy = "Something's busy — I couldn't reach my wallet.";
constexpr std::string_view kOwnAddress =
    "That's my own address — sweeping there would strand everything once I'm gone. Nothing melted, nothing wiped.";
constexpr std::string_view kMalformedReference = "One of my on-chain references was malformed — nothing melted.";
constexpr std::string_view kMalformedFundingCoin = "A coin had a malformed id — nothing melted.";
constexpr std::string_view kMalformedSweepCoin = "A coin had a malformed id — I won't risk the sweep.";
constexpr std::string_view kAmountOverflow = "amount overflow";
constexpr std::string_view kMeltLabel = "melt · reserve reclaimed";
constexpr std::string_view kSweepLabel = "melt · estate swept home";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

template <class Range, class Value>
std::optional<std::uint64_t> checked_sum(const Range& items, Value value) {
  std::optional<std::uint64_t> sum = 0;
  for (const auto& item : items) {
    sum = checked_add(*sum, value(item));
    if (!sum) return std::nullopt;
  }
  return sum;
}

std::uint64_t saturating(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string too_little(std::uint64_t total, std::uint64_t fee) {
  return "Only " + std::to_string(total) + " sats here — too little to sweep after the ~" + std::to_string(fee) +
         " sat fee.";
}

// ---- the melt ----

// The sweep address's script is the Vesk's own, or its covenant's.
bool strands(const world::MeltPlan& plan, const vesk::Bytes& sweep_script) {
  if (const auto own = vesk::identity::address_to_script(plan.address); own && *own == sweep_script) return true;
  if (const auto redeem = vesk::covenant::redeem_script(plan.oracle_public_key)) {
    if (vesk::covenant::locking_script(*redeem) == sweep_script) return true;
  }
  return false;
}

// The State NFTs at the covenant to melt: the one on record, where it sits now (or nothing, with
// a note that an earlier melt went out unrecorded), then `others`. Err: the act's message.
boost::asio::awaitable<std::expected<std::vector<vesk::tx::TokenCoin>, std::string>> covenant_coins(
    const world::WorldPtr& world, const world::MeltPlan& plan, const vesk::Bytes& redeem,
    const std::vector<CovenantToken>& others) {
  std::vector<vesk::tx::TokenCoin> out;
  if (const auto& tracked = plan.covenant) {
    const auto category = vesk::tx::txid_from_hex(tracked->category);
    if (!category || !vesk::tx::outpoint_from_hex(tracked->txid, 0)) co_return fail(std::string(kMalformedReference));
    const auto located = co_await locate_covenant(*world, *tracked, redeem);
    if (!located) {
      if (located.error() != kCovenantMissing) co_return fail(located.error());
      // Spent, and no State NFT of this Vesk anywhere: an earlier melt went through on chain but
      // was never recorded. Its output is among the coins.
      world::record_melt(*world);
      console::progress("covenant of " + world->vesk_id() + " was already melted on chain — the record caught up");
    } else {
      const auto outpoint = vesk::tx::outpoint_from_hex(located->txid, 0);
      if (!outpoint) co_return fail(std::string(kMalformedReference));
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
    if (!category || !outpoint || !commitment) co_return fail(std::string(kMalformedReference));
    out.push_back(vesk::tx::TokenCoin{
        .token = {.category = *category, .capability = vesk::tx::NftCapability::Mutable, .commitment = std::move(*commitment)},
        .value = other.out.value,
        .outpoint = *outpoint});
  }
  co_return out;
}

// The sats of `dust`, saturating: a figure for the owner, never a sum that is spent.
std::uint64_t dust_sats(std::span<const vesk::tx::TokenCoin> dust) {
  std::uint64_t sats = 0;
  for (const auto& coin : dust) sats = chain::add_sats(sats, coin.value);
  return sats;
}

// Melts each of `states` (State NFTs at the covenant: the first the one on record, if any), each
// funded by the largest coin there is then, and updates `coins` to what the sweep spends; each
// melt that goes out is added to `progress`. Err: the act's message, naming what went out and
// what stays (beside `dust`, the token dust at the address) once a melt went; such a melt stays
// recorded.
boost::asio::awaitable<std::expected<void, std::string>> melt_covenant(const world::WorldPtr& world,
                                                                       const world::MeltPlan& plan,
                                                                       std::vector<chain::Utxo>& coins,
                                                                       std::size_t inscription_bytes,
                                                                       const std::vector<vesk::tx::TokenCoin>& states,
                                                                       const std::vector<vesk::tx::TokenCoin>& dust,
                                                                       MeltProgress& progress) {
  std::vector<chain::Utxo> sorted = coins;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const chain::Utxo& a, const chain::Utxo& b) { return a.value > b.value; });
  const std::uint64_t operating = chain::total_value(sorted);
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
    std::optional<chain::Utxo> funding;
    std::optional<vesk::tx::Coin> funding_coin;
    if (!sorted.empty()) {
      // The largest: the first of the sorted coins, or a melt's output after them.
      funding = *std::max_element(sorted.begin(), sorted.end(), [](const chain::Utxo& a, const chain::Utxo& b) {
        return a.value < b.value;
      });
      const auto funding_outpoint = vesk::tx::outpoint_from_hex(funding->txid, funding->vout);
      if (!funding_outpoint) {
        co_return fail(progress.nothing_sent() ? std::string(kMalformedFundingCoin)
                                               : progress.failed("A coin had a malformed id.", {}, stays(at)));
      }
      funding_coin = vesk::tx::Coin{*funding_outpoint, funding->value};
    }
    const auto in =
        funding ? checked_add(covenant.value, funding->value) : std::optional<std::uint64_t>(covenant.value);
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

    const Sending sending{"covenant melt", nullptr};
    const auto sent = co_await validate_and_broadcast(world, built->tx.wire(), sending);
    if (!sent) {
      const std::string& reason = sent.error().reason;
      switch (sent.error().step) {
        case ChainRefusal::Step::Validation:
          co_return fail(progress.failed("The node wouldn't accept my covenant melt — " + reason + ".",
                                         "Nothing melted, nothing wiped.", stays(at)));
        case ChainRefusal::Step::Broadcast:
          co_return fail(
              progress.failed("My covenant melt failed to broadcast — " + reason + ".", "Nothing wiped.", stays(at)));
        case ChainRefusal::Step::Unknown: break;
      }
      co_return fail(progress.unknown(unknown_outcome_text(sent.error())));
    }
    if (plan.covenant && covenant.token.category.hex() == plan.covenant->category) world::record_melt(*world);
    world::memory_append(*world, Kind::System,
                         "covenant melted — State NFT burned, " + std::to_string(covenant.value) +
                             "\u2011sat reserve reclaimed txid=" + *sent);
    world::note_own_tx(*world, kMeltLabel, *sent);
    progress.sent("covenant melt", *sent);
    // The sweep spends the coins largest first, then the melts' outputs.
    if (funding) {
      std::erase_if(sorted, [&](const chain::Utxo& c) { return c.txid == funding->txid && c.vout == funding->vout; });
    }
    sorted.push_back(chain::Utxo{*sent, 0, melt_value});
  }
  coins = std::move(sorted);
  co_return std::expected<void, std::string>();
}

// ---- the sweep ----

constexpr int kSweepFeePasses = 8;

// Two builds by the two-pass rule with the too-little check before each. The signed sweep, or
// the attempt's message.
std::expected<vesk::tx::FinalTransaction, std::string> final_sweep(const SweepPlan& plan,
                                                                  std::span<const vesk::tx::TokenCoin> tokens) {
  const auto token_total = checked_sum(tokens, [](const vesk::tx::TokenCoin& c) { return c.value; });
  const auto total = token_total ? checked_add(plan.coin_total, *token_total) : std::nullopt;
  if (!total) return fail("I couldn't build the sweep — " + std::string(kAmountOverflow) + ".");
  const std::uint64_t fee = sweep_fee(sweep_estimate_bytes(
      plan.coins.size() + tokens.size(),
      plan.inscribed ? std::optional<std::size_t>(plan.inscription.size()) : std::nullopt));
  if (*total <= chain::add_sats(fee, kSweepDustMargin)) return fail(too_little(*total, fee));
  auto first = build_sweep(plan, fee, tokens);
  if (!first) return first;

  // The final fee is the size + 20; a build that came out larger than the size its fee was
  // worked from (longer signatures) is built again from its own size. Each rebuild's signatures
  // are about as likely shorter as longer: three passes still left the fee a sat short now and then.
  std::uint64_t size = first->wire().size();
  auto built = first;
  std::uint64_t final_fee = fee;
  for (int pass = 0; pass < kSweepFeePasses; ++pass) {
    final_fee = size + kFeeMargin;
    if (*total <= chain::add_sats(final_fee, kSweepDustMargin)) return fail(too_little(*total, final_fee));
    built = build_sweep(plan, final_fee, tokens);
    if (!built) return built;
    if (built->wire().size() <= size) break;
    size = built->wire().size();
  }
  // Signature lengths change with every rebuild, so a large sweep may still outgrow its fee; the
  // first build, paid from the estimate's upper bound, never pays below its size.
  if (built->wire().size() > final_fee && first->wire().size() <= fee) return first;
  return built;
}

// A sweep that did not go out: the attempt's sentence, and what it adds while nothing went out
// (MeltProgress::failed); the sentence that says why, for a sweep of tokens, when the tokens then
// stay; and whether the chain could not say that it did not go out (the sentence then says so
// whole), when no other sweep of these coins may follow.
struct SweepRefusal {
  std::string reason;
  std::string nothing;
  std::string why;
  bool unknown = false;
};

// One attempt: the sweep signed on the blocking pool (hundreds of inputs), then the chain. The
// txid, or why it did not go out.
boost::asio::awaitable<std::expected<std::string, SweepRefusal>> sweep_attempt(
    const world::WorldPtr& world, const SweepPlan& plan, std::span<const vesk::tx::TokenCoin> tokens) {
  const auto built = co_await runtime::run_blocking([&] { return final_sweep(plan, tokens); });
  if (!built) co_return std::unexpected(SweepRefusal{built.error(), {}, built.error()});

  const Sending sending{"sweep", nullptr};

  const auto sent = co_await validate_and_broadcast(world, built->wire(), sending);
  if (!sent) {
    const std::string& reason = sent.error().reason;
    switch (sent.error().step) {
      case ChainRefusal::Step::Validation:
        co_return std::unexpected(SweepRefusal{"The node wouldn't accept the sweep — " + reason + ".",
                                               "Nothing sent, nothing wiped.",
                                               "The node wouldn't accept the sweep of my tokens — " + reason + "."});
      case ChainRefusal::Step::Broadcast:
        co_return std::unexpected(SweepRefusal{"The sweep failed to broadcast — " + reason + ".", "Nothing wiped.",
                                               "The sweep of my tokens failed to broadcast — " + reason + "."});
      case ChainRefusal::Step::Unknown: break;
    }
    co_return std::unexpected(SweepRefusal{unknown_outcome_text(sent.error()), {}, {}, true});
  }
  co_return *sent;
}

// The note of a melt whose sweep of `left` tokens was refused, `why` saying why, and what went.
std::string tokens_left_note(std::size_t left, const std::string& why, const std::string& address,
                             const MeltProgress& progress) {
  const std::string which = left == 1 ? "One of my tokens stays" : std::to_string(left) + " of my tokens stay";
  return why + " " + which + " at my address " + address + "; everything else went home. " + progress.went();
}

// The categories among `tokens` shaped as a Vesk's own registry is at its address: at most one
// minting token (no commitment, at output 0), and besides it only badges bound to a soul of the
// Vesk's (`badges`), each of a skill of its own. A stranger's registry of hundreds of one badge
// is not; one made to look the same holds no more than a Vesk's own.
std::vector<std::string> own_shaped(const std::vector<const chain::TokenUtxo*>& tokens, const SoulBadges& badges) {
  struct Shape {
    bool minting = false;
    std::vector<std::string_view> skills;
    bool own = true;
  };
  std::map<std::string, Shape> shapes;
  for (const auto* t : tokens) {
    Shape& shape = shapes[t->category];
    if (t->capability == vesk::tx::NftCapability::Minting && t->commitment.empty() && t->vout == 0) {
      shape.own = shape.own && !std::exchange(shape.minting, true);
      continue;
    }
    const auto skill = badges.skill_of(*t);
    if (!skill || std::find(shape.skills.begin(), shape.skills.end(), *skill) != shape.skills.end()) {
      shape.own = false;
      continue;
    }
    shape.skills.push_back(*skill);
  }
  std::vector<std::string> out;
  for (const auto& [category, shape] : shapes) {
    if (shape.own) out.push_back(category);
  }
  return out;
}

// The token dust the sweeps burn, the Vesk's own registry's first: those a melt may not leave
// behind and still bury the Vesk.
struct EstateDust {
  std::vector<vesk::tx::TokenCoin> tokens;
  std::size_t own = 0;  // the first `own` of `tokens`
};

// The token dust among what the chain lists at the Vesk's address: every token of `registries`,
// and every badge bound to one of `souls` (the categories of its State NFTs) whatever its
// registry, as the soul still tells them once a registry's minting token is gone. The Vesk's own
// go first, so that a sweep cut short leaves none of them behind a stranger's: its registry on
// record (caught up with the chain) in its order (the minting token, the badges as earned, any
// the record lacks), then the registries shaped as its own (own_shaped), then the rest as listed.
EstateDust listed_dust(const world::MeltPlan& plan, const std::vector<chain::TokenUtxo>& tokens,
                       const std::vector<std::string>& registries, const std::vector<std::string>& souls) {
  const SoulBadges badges(souls);
  std::vector<const chain::TokenUtxo*> ordered;
  for (const auto& t : tokens) {
    if (std::find(registries.begin(), registries.end(), t.category) != registries.end() || badges.skill_of(t)) {
      ordered.push_back(&t);
    }
  }
  const std::vector<std::string> shaped = own_shaped(ordered, badges);
  const auto rank = [&](const chain::TokenUtxo& t) {
    const std::size_t whose = plan.skills_category == t.category                                     ? 0
                              : std::find(shaped.begin(), shaped.end(), t.category) != shaped.end() ? 1
                                                                                                      : 2;
    if (t.capability == vesk::tx::NftCapability::Minting) return std::pair{whose, std::size_t{0}};
    const auto& earned = plan.earned_badges;
    const auto at = std::find_if(earned.begin(), earned.end(), [&](const store::EarnedBadge& e) { return e.txid == t.txid; });
    return std::pair{whose, 1 + static_cast<std::size_t>(at - earned.begin())};
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto* a, const auto* b) { return rank(*a) < rank(*b); });
  EstateDust dust;
  for (const auto* t : ordered) {
    const auto category = vesk::tx::txid_from_hex(t->category);
    const auto outpoint = vesk::tx::outpoint_from_hex(t->txid, t->vout);
    auto commitment = vesk::hex::decode(t->commitment);
    if (!category || !outpoint || !commitment) continue;
    dust.tokens.push_back(vesk::tx::TokenCoin{.token = {.category = *category, .capability = t->capability,
                                                        .commitment = std::move(*commitment)},
                                              .value = t->value,
                                              .outpoint = *outpoint});
    if (rank(*t).first < 2) ++dust.own;
  }
  return dust;
}

// What the sweep burns: on a real chain listed_dust of what it lists; on the simulated chain
// (which keeps none) the coins rebuilt from the record, all of the Vesk's own registry.
EstateDust estate_dust(const world::MeltPlan& plan, const std::optional<std::vector<chain::TokenUtxo>>& listed,
                       const std::vector<std::string>& registries, const std::vector<std::string>& souls) {
  if (listed) return listed_dust(plan, *listed, registries, souls);
  std::optional<std::string_view> covenant_category;
  if (plan.covenant) covenant_category = plan.covenant->category;
  std::optional<std::string_view> skills_category, minting_token;
  if (plan.skills_category) skills_category = *plan.skills_category;
  if (plan.minting_token_txid) minting_token = *plan.minting_token_txid;
  EstateDust dust{.tokens = world::estate_outputs(skills_category, minting_token, plan.earned_badges, covenant_category)};
  dust.own = dust.tokens.size();
  return dust;
}

// Whether any of `tokens` is still unspent at the Vesk's address `script` (hex), as the chain
// says; one it cannot say of counts as there. A token the record names that the chain never held
// (on the simulated chain, which lists no tokens) is not.
boost::asio::awaitable<bool> any_left(const world::WorldPtr& world, std::span<const vesk::tx::TokenCoin> tokens,
                                      std::string script) {
  for (const auto& token : tokens) {
    const auto unspent =
        co_await chain::output_unspent(*world->chain(), token.outpoint.txid.hex(), token.outpoint.vout, script);
    if (!unspent || *unspent) co_return true;
  }
  co_return false;
}

// Sweeps `coins` and `dust` home in sweep_batches, each sweep that goes out added to `progress`;
// a batch whose tokens were refused goes again, its tokens alone, after the rest. Err: the act's
// message, naming what went out and what stays once anything did, also when any of the Vesk's
// own registry's tokens stays at its address: the Vesk is buried only without them.
boost::asio::awaitable<MeltResult> sweep_estate(const world::WorldPtr& world, const world::MeltPlan& plan,
                                                const vesk::Bytes& sweep_script, const std::vector<chain::Utxo>& coins,
                                                const EstateDust& estate, const std::string& inscription,
                                                MeltProgress& progress) {
  const std::vector<vesk::tx::TokenCoin>& dust = estate.tokens;
  const auto coin_total = checked_sum(coins, [](const chain::Utxo& c) { return c.value; });
  const auto dust_total = checked_sum(dust, [](const vesk::tx::TokenCoin& c) { return c.value; });
  const MeltStays everything{.coins = coins.size(),
                             .coin_sats = coin_total.value_or(0),
                             .tokens = dust.size(),
                             .token_sats = dust_total.value_or(0)};
  if (!coin_total || !dust_total) {
    co_return fail(progress.failed("I couldn't build the sweep — " + std::string(kAmountOverflow) + ".", {}, everything));
  }
  if (*coin_total == 0 && *dust_total == 0) co_return Melted{};

  const std::vector<vesk::tx::Coin> outpoints = chain::outpoint_list(coins);
  if (outpoints.size() < coins.size()) co_return fail(progress.failed(kMalformedSweepCoin, {}, everything));

  const auto plan_of = [&](std::vector<vesk::tx::Coin> batch, bool inscribed) {
    const std::uint64_t total = *checked_sum(batch, [](const vesk::tx::Coin& c) { return c.value; });
    return SweepPlan{.coin_total = total,
                     .script = sweep_script,
                     .inscribed = inscribed,
                     .inscription = inscribed ? vesk::Bytes(inscription.begin(), inscription.end()) : vesk::Bytes{},
                     .coins = std::move(batch),
                     .key = plan.agent_key};
  };

  // What went out, counted once at the end, whatever ends the act.
  std::size_t burnt = 0;
  std::uint64_t burnt_sats = 0;
  const auto remember_burnt = [&] {
    if (burnt == 0) return;
    world::memory_append(*world, Kind::System,
                         "melt reclaimed " + std::to_string(burnt) + " token-dust output(s) (" +
                             std::to_string(burnt_sats) + " sats) by burning them");
  };
  std::optional<std::string> last_txid;
  const auto went_out = [&](std::span<const vesk::tx::TokenCoin> tokens, std::string txid) {
    burnt += tokens.size();
    burnt_sats += dust_sats(tokens);
    world::note_own_tx(*world, kSweepLabel, txid);
    progress.sent("sweep", txid);
    last_txid = std::move(txid);
  };
  SweepRefusal refused;  // the last attempt's
  std::size_t left = 0;  // tokens whose sweep was refused
  std::uint64_t left_sats = 0;
  std::string why_left;  // the first such refusal
  struct Refused {
    std::size_t from = 0;  // in `dust`
    std::size_t count = 0;
  };
  std::vector<Refused> refused_tokens;

  const std::vector<SweepBatch> batches = sweep_batches(dust.size(), outpoints.size());
  std::size_t next_token = 0, next_coin = 0;
  // What stays once the act ends before the current batch went: it, those after it, and the
  // tokens refused before it.
  const auto stays = [&] {
    MeltStays out{.tokens = left + dust.size() - next_token,
                  .token_sats = left_sats + dust_sats(std::span(dust).subspan(next_token))};
    for (auto c = outpoints.begin() + static_cast<std::ptrdiff_t>(next_coin); c != outpoints.end(); ++c) {
      ++out.coins;
      out.coin_sats += c->value;
    }
    return out;
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const bool last = i + 1 == batches.size();
    const std::span<const vesk::tx::TokenCoin> tokens = std::span(dust).subspan(next_token, batches[i].tokens);
    const auto first = outpoints.begin() + static_cast<std::ptrdiff_t>(next_coin);
    const SweepPlan sweep =
        plan_of(std::vector<vesk::tx::Coin>(first, first + static_cast<std::ptrdiff_t>(batches[i].coins)),
                last && !inscription.empty());

    // With the tokens first; refused, the coins go again without them. The last sweep is tried
    // without them even with no coins, whose message then says why nothing went.
    std::vector<std::span<const vesk::tx::TokenCoin>> attempts;
    if (!tokens.empty()) attempts.push_back(tokens);
    if (!sweep.coins.empty() || last) attempts.emplace_back();
    std::optional<std::size_t> went;  // the attempt that went out
    for (std::size_t a = 0; a < attempts.size() && !went; ++a) {
      auto sent = co_await sweep_attempt(world, sweep, attempts[a]);
      if (!sent) {
        if (sent.error().unknown) {
          remember_burnt();
          co_return fail(progress.unknown(std::move(sent.error().reason)));
        }
        refused = std::move(sent.error());
        if (!attempts[a].empty() && why_left.empty()) why_left = refused.why;
        continue;
      }
      went_out(attempts[a], std::move(*sent));
      went = a;
    }
    // Coins that could not go even without the tokens end the act; the next melt sweeps the rest.
    if (!went && !sweep.coins.empty()) {
      remember_burnt();
      co_return fail(progress.failed(refused.reason, refused.nothing, stays()));
    }
    if (!tokens.empty() && (!went || attempts[*went].empty())) {
      left += tokens.size();
      left_sats += dust_sats(tokens);
      // The Vesk's own apart from a stranger's, so that a stranger's token the node refuses
      // never holds them back.
      const std::size_t end = next_token + tokens.size();
      const std::size_t cut = std::clamp(estate.own, next_token, end);
      if (cut > next_token) refused_tokens.push_back({next_token, cut - next_token});
      if (end > cut) refused_tokens.push_back({cut, end - cut});
    }
    next_token += batches[i].tokens;
    next_coin += batches[i].coins;
  }

  // Tokens refused once go again by themselves, after the rest, the Vesk's own first: a refusal
  // that has passed (a full mempool) leaves none of them behind.
  std::vector<Refused> still_left;
  for (const Refused& r : refused_tokens) {
    const std::span<const vesk::tx::TokenCoin> tokens = std::span(dust).subspan(r.from, r.count);
    auto sent = co_await sweep_attempt(world, plan_of({}, false), tokens);
    if (!sent) {
      if (sent.error().unknown) {
        remember_burnt();
        co_return fail(progress.unknown(std::move(sent.error().reason)));
      }
      refused = std::move(sent.error());
      still_left.push_back(r);
      continue;
    }
    left -= tokens.size();
    left_sats -= dust_sats(tokens);
    went_out(tokens, std::move(*sent));
  }
  remember_burnt();

  // Any of its own registry's tokens still at its address keeps the Vesk: the next melt takes
  // them home.
  std::vector<vesk::tx::TokenCoin> own_left;
  for (const Refused& r : still_left) {
    for (std::size_t t = r.from; t < r.from + r.count && t < estate.own; ++t) own_left.push_back(dust[t]);
  }
  if (!own_left.empty()) {
    const auto own_script = vesk::identity::address_to_script(plan.address);
    const std::string script = own_script ? vesk::hex::encode(*own_script) : std::string();
    if (co_await any_left(world, own_left, script)) co_return fail(progress.failed(refused.why, refused.nothing, stays()));
  }
  if (!last_txid) co_return fail(progress.failed(refused.reason, refused.nothing, stays()));
  Melted melted{.txid = std::move(*last_txid), .note = {}};
  if (left > 0) {
    melted.note = tokens_left_note(left, why_left, plan.address, progress);
    console::failure("the melt of " + world->vesk_id() + " left tokens behind: " + melted.note);
  }
  co_return melted;
}

// The judgement state.json did not keep: the store's words ("cannot persist state: …").
std::string unkept_text(const store::Failure& failure) {
  return "I couldn't write down what I'm about to melt — " + failure.text() + ". Nothing sent, nothing wiped.";
}

std::unexpected<std::string> listing_failed(std::string_view error) {
  return fail("I couldn't read my coins just now — " + std::string(error) + ". Nothing melted, nothing wiped.");
}

// What the catch-up leaves the melt besides the record.
struct CaughtUp {
  // State NFTs at the covenant naming the Vesk besides the one on record: its own (a second
  // genesis an older run made), and those whose making the node cannot show (pruned blocks).
  std::vector<CovenantToken> others;
  // The registries whose making the node cannot show but whose badges carry the Vesk's soul:
  // all of them, as a stranger's may look the same as its own and be listed first. They sit at
  // the Vesk's own address, so burning them all leaves nothing of the Vesk's behind.
  std::vector<std::string> unshown_registries;
};

// The record brought up to the chain before anything is built: a genesis that went out
// unrecorded, or that a backup from before it does not know (adopted, and said, then its State
// NFT melted like any other), and the skills registry with its badges. Err with the act's
// message when the chain cannot say; then nothing is melted, as the Vesk's State NFT may still
// sit in its covenant.
boost::asio::awaitable<std::expected<CaughtUp, std::string>> catch_up(const world::WorldPtr& world,
                                                                      const world::MeltPlan& plan) {
  // The wallet loaded, and the Vesk's addresses in it, their past shown where it lacked it.
  if (const auto failed = co_await world::watch_own_addresses(world)) co_return listing_failed(*failed);
  const auto redeem = vesk::covenant::redeem_script(plan.oracle_public_key);
  if (!redeem) co_return fail(wrap_err(kCovenantAssemblePrefix, redeem.error()));
  const auto key = plan.agent_key.public_key().compressed();
  std::string identity;
  if (!plan.covenant) {
    const auto found = co_await locate_covenant(*world, *redeem, key);
    if (!found) {
      switch (found.error().kind) {
        case LocateFailure::Kind::Unreachable: co_return listing_failed(found.error().error);
        case LocateFailure::Kind::NotYet: co_return fail(std::string(kMeltPastNotYet));
        case LocateFailure::Kind::Poisoned: co_return fail(std::string(kBusy));
        case LocateFailure::Kind::Unknown: break;  // melted below with the others
        case LocateFailure::Kind::Unread: break;   // nothing at the covenant: swept as it stands
        case LocateFailure::Kind::Melting: break;  // its souls are kept now: burned with the rest
      }
    } else if (*found) {
      emit_record(*world, std::move((*found)->record));
      identity = found_identity_line((*found)->genesis, (*found)->txid);
    }
  }
  CaughtUp out;
  // Every other State NFT naming the Vesk that may be its own: none is left behind in the
  // covenant, whose reserve comes home with the rest.
  const auto now = world::melt_plan(*world);
  if (!now) co_return fail(std::string(kBusy));
  // Named: GCC 12 destroys a temporary with members twice inside co_await.
  std::string on_record = now->covenant ? now->covenant->category : std::string();
  const auto tokens = co_await covenant_tokens(*world, *redeem, key, std::move(on_record));
  if (!tokens) co_return listing_failed(tokens.error().error);
  // Of the State NFTs melted as the Vesk's, by this melt and by one before it that did not finish
  // (their State NFTs gone, their souls still tell the Vesk's badges).
  std::vector<std::string> souls = now->melt_souls;
  for (const auto& token : *tokens) {
    if (token.maker == Maker::NotYet) co_return fail(std::string(kMeltPastNotYet));
    if (token.maker == Maker::Vesk || token.maker == Maker::Unknown) {
      out.others.push_back(token);
      if (std::find(souls.begin(), souls.end(), token.out.category) == souls.end()) souls.push_back(token.out.category);
    }
  }

  // The registry, told by their souls too: every registry whose badges carry the soul of a State
  // NFT melted here is burned with it.
  AdoptedBadges badges;
  auto registry = co_await catch_up_registry(*world, std::move(souls));
  if (registry) {
    badges = std::move(*registry);
  } else {
    switch (registry.error().kind) {
      case RegistryFailure::Kind::Listing: co_return listing_failed(registry.error().error);
      case RegistryFailure::Kind::Busy: co_return fail(std::string(kBusy));
      case RegistryFailure::Kind::NotYet: co_return fail(std::string(kMeltPastNotYet));
      case RegistryFailure::Kind::Unknown: out.unshown_registries = registry.error().unshown; break;
      case RegistryFailure::Kind::Missing: break;  // burned or swept already: nothing of it to burn
    }
  }
  if (const std::string line = caught_up_line(identity, badges); !line.empty()) world::say(world, line, false);
  co_return out;
}

// Adds `item` to `items` unless it is there.
void add_once(std::vector<std::string>& items, const std::string& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

boost::asio::awaitable<MeltResult> melt(world::WorldPtr world, std::string address, std::string inscription) {
  const auto sweep_script = vesk::identity::address_to_script(vesk::text::trim_white_space(address));
  if (!sweep_script) co_return fail(std::string(kInvalidAddress));
  auto plan = world::melt_plan(*world);
  if (!plan) co_return fail(std::string(kBusy));
  if (strands(*plan, *sweep_script)) co_return fail(std::string(kOwnAddress));

  const auto caught_up = co_await catch_up(world, *plan);
  if (!caught_up) co_return fail(caught_up.error());
  plan = world::melt_plan(*world);
  if (!plan) co_return fail(std::string(kBusy));

  auto listed = co_await chain::holdings_checked(*world->chain(), plan->address);
  if (!listed) co_return listing_failed(listed.error());
  std::vector<chain::Utxo> coins = std::move(listed->coins);
  std::optional<std::vector<chain::TokenUtxo>> tokens;
  if (!chain::is_simulated(*world->chain())) tokens = std::move(listed->tokens);
  const auto redeem = vesk::covenant::redeem_script(plan->oracle_public_key);
  if (!redeem) co_return fail(wrap_err(kCovenantAssemblePrefix, redeem.error()));
  const auto states = co_await covenant_coins(world, *plan, *redeem, caught_up->others);
  if (!states) co_return fail(states.error());

  // What this melt judges the Vesk's, kept before anything goes out: a melt cut short leaves the
  // next one to finish after the State NFTs that told it are gone.
  std::vector<std::string> souls = plan->melt_souls;
  if (plan->covenant) add_once(souls, plan->covenant->category);
  for (const auto& other : caught_up->others) add_once(souls, other.out.category);
  std::vector<std::string> registries = plan->melt_registries;
  if (plan->skills_category) add_once(registries, *plan->skills_category);
  for (const auto& unshown : caught_up->unshown_registries) add_once(registries, unshown);
  // Kept on the blocking pool (a file write), and without it nothing goes: a melt cut short with
  // its judgement lost would leave the next one unable to tell the Vesk's tokens.
  const auto kept = co_await runtime::run_blocking([&] { return world::record_melt_judgement(*world, souls, registries); });
  if (!kept) co_return fail(std::string(kBusy));
  if (!*kept) co_return std::unexpected(MeltFailure(unkept_text(kept->error()), kept->error()));
  const EstateDust dust = estate_dust(*plan, tokens, registries, souls);
  MeltProgress progress(plan->address);
  if (!states->empty()) {
    const auto melted = co_await melt_covenant(world, *plan, coins, inscription.size(), *states, dust.tokens, progress);
    if (!melted) co_return fail(melted.error());
  }
  co_return co_await sweep_estate(world, *plan, *sweep_script, coins, dust, inscription, progress);
}

// Where the act's task leaves its outcome for the caller, who may be gone by then.
struct Outcome {
  runtime::WaitList waiters;
  std::optional<MeltResult> result;  // under waiters.mutex()

  void set(MeltResult r) {
    std::lock_guard lock(waiters.mutex());
    result = std::move(r);
    waiters.notify_all_locked();
  }
};

boost::asio::awaitable<void> melt_task(world::WorldPtr world, std::string address, std::string inscription,
                                       OnMelted on_melted, std::shared_ptr<Outcome> outcome) {
  MeltResult result = fail(std::string());
  try {
    if (const auto act = co_await begin_act(*world)) {
      result = co_await melt(world, std::move(address), std::move(inscription));
      if (result && on_melted) co_await on_melted(result->txid);
    } else if (act.error() == NoAct::ShuttingDown) {
      result = fail(std::string(kMeltShuttingDown));
    }
  } catch (const std::exception& e) {
    outcome->set(fail("Something broke while I was melting — " + std::string(e.what()) + "."));
    throw;
  }
  outcome->set(std::move(result));
}

}  // namespace

std::uint64_t sweep_fee(std::uint64_t estimate_bytes) {
  return std::max(kSweepFeeFloor, saturating(std::trunc(1.2 * static_cast<double>(estimate_bytes))));
}

std::uint64_t sweep_estimate_bytes(std::size_t inputs, std::optional<std::size_t> inscription_bytes) {
  std::uint64_t bytes = chain::add_sats(saturating(kSweepInputBytes * static_cast<double>(inputs)), kSweepFixedBytes);
  if (inscription_bytes) bytes = chain::add_sats(bytes, chain::add_sats(kSweepInscriptionBytes, *inscription_bytes));
  return bytes;
}

std::uint64_t melt_sweep_estimate(std::size_t coins, std::size_t inscription_bytes) {
  return sweep_fee(sweep_estimate_bytes(std::max<std::size_t>(coins, 1), inscription_bytes));
}

std::vector<SweepBatch> sweep_batches(std::size_t tokens, std::size_t coins) {
  std::vector<std::size_t> sizes;
  for (std::size_t rest = tokens + coins; rest > 0;) {
    sizes.push_back(std::min(rest, kSweepBatchCoins));
    rest -= sizes.back();
  }
  if (sizes.size() > 1 && sizes.back() < kSweepBatchCoins / 2) {
    const std::size_t both = sizes[sizes.size() - 2] + sizes.back();
    sizes[sizes.size() - 2] = both - both / 2;
    sizes.back() = both / 2;
  }
  std::vector<SweepBatch> out;
  for (const std::size_t size : sizes) {
    const std::size_t taken = std::min(size, tokens);
    tokens -= taken;
    out.push_back({taken, size - taken});
  }
  return out;
}

std::optional<std::uint64_t> melt_top_up(std::uint64_t operating, std::uint64_t reserve, std::uint64_t estimate) {
  const std::uint64_t holding = chain::add_sats(operating, reserve);
  if (holding > chain::add_sats(estimate, kMeltAffordMargin)) return std::nullopt;
  const std::uint64_t asked = chain::add_sats(estimate, kMeltTopUpMargin);
  return asked > holding ? asked - holding : 0;
}

std::expected<vesk::tx::FinalTransaction, std::string> build_sweep(const SweepPlan& plan, std::uint64_t fee,
                                                                  std::span<const vesk::tx::TokenCoin> token_coins) {
  const auto token_total = checked_sum(token_coins, [](const vesk::tx::TokenCoin& c) { return c.value; });
  const auto total = token_total ? checked_add(plan.coin_total, *token_total) : std::nullopt;
  if (!total) return fail("I couldn't build the sweep — " + std::string(kAmountOverflow) + ".");
  std::vector<vesk::wallet::Payment> outputs;
  outputs.push_back({*total > fee ? *total - fee : 0, plan.script});
  if (plan.inscribed) outputs.push_back({0, vesk::tx::op_return_script(plan.inscription)});
  const std::vector<vesk::tx::TokenCoin> tokens(token_coins.begin(), token_coins.end());
  auto built = vesk::wallet::build_sweep(plan.coins, tokens, plan.key, outputs, fee);
  if (!built) return fail("I couldn't build the sweep — " + built.error() + ".");
  return built;
}

boost::asio::awaitable<MeltResult> melt_and_sweep(world::WorldPtr world, std::string address, std::string inscription,
                                                  OnMelted on_melted) {
  auto outcome = std::make_shared<Outcome>();
  world::spawn(world, "the melt of " + world->vesk_id(),
               melt_task(world, std::move(address), std::move(inscription), std::move(on_melted), outcome));
  co_await outcome->waiters.wait_until([&outcome] { return outcome->result.has_value(); });
  std::lock_guard lock(outcome->waiters.mutex());
  co_return *outcome->result;
}

}  // namespace dozez::acts
