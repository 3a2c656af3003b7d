// The sweeps of a melt: the estate at the Vesk's address carried home in as many sweeps as the
// size limit needs, the Vesk's own tokens burned on the way, the last carrying the tombstone.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/wallet.hpp>

#include "acts/frame.hpp"
#include "acts/melt_parts.hpp"
#include "chain/amount.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "world/memory_log.hpp"

namespace dozez::acts {

namespace {

constexpr std::string_view kMalformedSweepCoin = "A coin had a malformed id — I won't risk the sweep.";

std::uint64_t saturating(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string too_little(std::uint64_t total, std::uint64_t fee) {
  return "Only " + std::to_string(total) + " sats here — too little to sweep after the ~" + std::to_string(fee) +
         " sat fee.";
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

std::expected<vesk::tx::FinalTransaction, std::string> build_sweep(const SweepPlan& plan, std::uint64_t fee,
                                                                  std::span<const vesk::tx::TokenCoin> token_coins) {
  const auto token_total = melt_parts::checked_sum(token_coins, [](const vesk::tx::TokenCoin& c) { return c.value; });
  const auto total = token_total ? melt_parts::checked_add(plan.coin_total, *token_total) : std::nullopt;
  if (!total) return melt_parts::fail("I couldn't build the sweep — " + std::string(melt_parts::kAmountOverflow) + ".");
  std::vector<vesk::wallet::Payment> outputs;
  outputs.push_back({*total > fee ? *total - fee : 0, plan.script});
  if (plan.inscribed) outputs.push_back({0, vesk::tx::op_return_script(plan.inscription)});
  const std::vector<vesk::tx::TokenCoin> tokens(token_coins.begin(), token_coins.end());
  auto built = vesk::wallet::build_sweep(plan.coins, tokens, plan.key, outputs, fee);
  if (!built) return melt_parts::fail("I couldn't build the sweep — " + built.error() + ".");
  return built;
}


namespace melt_parts {

namespace {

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
// whole), when no other sweep of these coins may follow. A sweep neither the chain nor the node
// judged (`ends`: not kept, or the node not answering) ends the act, no other attempt following;
// `unkept` is state.json's failure when it did not keep it.
struct SweepRefusal {
  std::string reason;
  std::string nothing;
  std::string why;
  bool unknown = false;
  bool ends = false;
  std::optional<store::Failure> unkept = std::nullopt;
};

// One attempt: the sweep signed on the blocking pool (hundreds of inputs), then the chain. The
// txid, or why it did not go out.
boost::asio::awaitable<std::expected<std::string, SweepRefusal>> sweep_attempt(
    const world::WorldPtr& world, const SweepPlan& plan, std::span<const vesk::tx::TokenCoin> tokens) {
  const auto built = co_await runtime::run_blocking([&] { return final_sweep(plan, tokens); });
  if (!built) co_return std::unexpected(SweepRefusal{built.error(), {}, built.error()});

  const auto sent = co_await send_melt_tx(world, built->wire(), std::string(kSweep));
  if (!sent) {
    const SendFailure& failure = sent.error();
    if (auto unsent = unsent_text(failure, kSweep)) {
      co_return std::unexpected(
          SweepRefusal{*unsent, "Nothing melted, nothing wiped.", *unsent, false, true, failure.unkept});
    }
    const std::string& reason = failure.refusal->reason;
    switch (failure.refusal->step) {
      case ChainRefusal::Step::Validation:
        co_return std::unexpected(SweepRefusal{"The node wouldn't accept the sweep — " + reason + ".",
                                               "Nothing sent, nothing wiped.",
                                               "The node wouldn't accept the sweep of my tokens — " + reason + "."});
      case ChainRefusal::Step::Broadcast:
        co_return std::unexpected(SweepRefusal{"The sweep failed to broadcast — " + reason + ".", "Nothing wiped.",
                                               "The sweep of my tokens failed to broadcast — " + reason + "."});
      case ChainRefusal::Step::Unknown: break;
    }
    co_return std::unexpected(SweepRefusal{unknown_outcome_text(*failure.refusal), {}, {}, true});
  }
  co_return *sent;
}

// The note of a melt whose sweep of `left` tokens was refused, `why` saying why, and what went.
std::string tokens_left_note(std::size_t left, const std::string& why, const std::string& address,
                             const MeltProgress& progress) {
  const std::string which = left == 1 ? "One of my tokens stays" : std::to_string(left) + " of my tokens stay";
  return why + " " + which + " at my address " + address + "; everything else went home. " + progress.went();
}

}  // namespace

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
  // Nothing (left) to move: the melt's final sweep is the last an earlier run of it sent, if any.
  if (*coin_total == 0 && *dust_total == 0) co_return Melted{.txid = final_sweep_of(*world), .note = {}};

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
    progress.sent(kSweep, txid);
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
  // The end of the act at a sweep after which none may follow: one of unknown outcome, or one
  // that neither the chain nor the node judged.
  const auto ended = [&](SweepRefusal& r) -> MeltResult {
    remember_burnt();
    if (r.unknown) return fail(progress.unknown(std::move(r.reason)));
    std::string text = progress.failed(r.reason, r.nothing, stays());
    if (r.unkept) return std::unexpected(MeltFailure(std::move(text), *r.unkept));
    return fail(std::move(text));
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
        if (sent.error().unknown || sent.error().ends) co_return ended(sent.error());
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
      if (sent.error().unknown || sent.error().ends) co_return ended(sent.error());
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

}  // namespace melt_parts

}  // namespace dozez::acts
