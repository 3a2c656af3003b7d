#include "acts/melt.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <vesk/covenant.hpp>
#include <vesk/identity.hpp>
#include <vesk/text.hpp>

#include "acts/catch_up.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "acts/locate.hpp"
#include "acts/melt_parts.hpp"
#include "acts/melt_progress.hpp"
#include "acts/registry.hpp"
#include "chain/backend.hpp"
#include "chain/rpc_async.hpp"
#include "runtime/blocking.hpp"
#include "runtime/wait_list.hpp"
#include "world/act_ops.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::acts::melt_parts {

namespace {

constexpr std::string_view kInvalidAddress = "That isn't a valid Bitcoin Cash address — I won't sweep to it.";
constexpr std::string_view kOwnAddress =
    "That's my own address — sweeping there would strand everything once I'm gone. Nothing melted, nothing wiped.";

// The judgement state.json did not keep: the store's words ("cannot persist state: …").
std::string unkept_text(const store::Failure& failure) {
  return "I couldn't write down what I'm about to melt — " + failure.text() + ". Nothing sent, nothing wiped.";
}

std::unexpected<std::string> listing_failed(std::string_view error) {
  if (chain::node_not_serving(error)) {
    return fail("My node isn't answering just now (" + std::string(error) +
                "), so I couldn't read my coins. Nothing melted, nothing wiped.");
  }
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
  // What earlier runs of this melt sent, as the chain has it: a run cut short may not have
  // learnt it.
  if (const auto unsettled = co_await settle_earlier_sends(world)) {
    co_return *unsettled == kBusy ? fail(std::string(kBusy)) : listing_failed(*unsettled);
  }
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
    if (!melted) co_return std::unexpected(melted.error());
  }
  auto swept = co_await sweep_estate(world, *plan, *sweep_script, coins, dust, inscription, progress);
  if (swept) say_melt_sends(*world);
  co_return swept;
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

}  // namespace dozez::acts::melt_parts

namespace dozez::acts {

boost::asio::awaitable<MeltResult> melt_and_sweep(world::WorldPtr world, std::string address, std::string inscription,
                                                  OnMelted on_melted) {
  auto outcome = std::make_shared<melt_parts::Outcome>();
  world::spawn(world, "the melt of " + world->vesk_id(),
               melt_parts::melt_task(world, std::move(address), std::move(inscription), std::move(on_melted), outcome));
  co_await outcome->waiters.wait_until([&outcome] { return outcome->result.has_value(); });
  std::lock_guard lock(outcome->waiters.mutex());
  co_return *outcome->result;
}

}  // namespace dozez::acts
