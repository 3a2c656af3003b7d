/*
 * Raises the level held in the Vesk's State NFT to the one its completed quests have earned. The
 * public claim takes the act lock, then the inner coroutine reads the covenant's present
 * commitment, works out the new one, has the oracle key sign it, and builds and broadcasts the
 * spend. The local record, the memory line and the label follow only once the broadcast has
 * succeeded, so a refusal before then leaves the record's level as it was. Failures travel as the
 * error side of ActResult, already worded for speech; the task says them aloud and passes a
 * success to the mind.
 */
#include "acts/level_up.hpp"

#include <utility>

#include <vesk/covenant.hpp>
#include <vesk/level.hpp>
#include <vesk/memory.hpp>

#include "acts/covenant_spend.hpp"
#include "world/act_ops.hpp"
#include "world/emit.hpp"
#include "world/life_events.hpp"
#include "world/memory_log.hpp"
#include "world/speech.hpp"

namespace dozez::acts {

namespace {

using Kind = vesk::memory::MemoryKind;

// The caller must hold the act lock for the whole run, since the plan and covenant read here have
// to stay true until the broadcast.
boost::asio::awaitable<ActResult> level_up(const world::WorldPtr& world, ActMode mode) {
  auto plan = world::levelup_plan(*world);
  if (!plan || !*plan) co_return std::unexpected(std::string("I'm not anchored yet — I have no level to raise."));
  const world::LevelUpPlan& p = **plan;
  const auto tracker = co_await current_covenant(*world, p.covenant, p.oracle_public_key);
  if (!tracker) co_return std::unexpected(tracker.error());

  const auto current = vesk::covenant::StateCommitment::from_bytes(tracker->commitment);
  if (!current) co_return std::unexpected(std::string("My commitment is unreadable — I can't level up safely."));
  // Points are recomputed from the full quest count, not added to the old ones, so a repeated
  // claim cannot count a quest twice.
  const std::uint32_t points = vesk::level::points_from_quests(p.quest_count);
  const std::uint8_t earned = vesk::level::level_for_points(points);
  const unsigned from = current->level;
  // Also refuses when the chain already shows a higher level than the quests give, so a claim
  // never lowers it.
  if (current->level >= earned) {
    co_return std::unexpected("I'm already at level " + std::to_string(from) + " — the level my " +
                              std::to_string(p.quest_count) + " completed quests have earned. " +
                              std::to_string(vesk::level::points_to_next(points)) +
                              " more XP and I'll have earned the next.");
  }
  const unsigned to = earned;
  // Starting from a copy carries the other fields, such as the key hash, over unchanged. The level
  // goes straight to the earned one: a Vesk at 1 that has earned 4 gets there in a single spend.
  vesk::covenant::StateCommitment next = *current;
  next.points = points;
  next.level = earned;
  const std::string_view title = vesk::level::title(earned);

  const auto coin = co_await covenant_coin(*world, p.address, [&](std::uint64_t holding) {
    return unaffordable_text("I can't afford to claim it yet — a level-up costs", holding, p.address);
  });
  if (!coin) co_return std::unexpected(coin.error());
  const auto spend = covenant_spend(*tracker, p.oracle_public_key, *coin);
  if (!spend) co_return std::unexpected(spend.error());

  // The signature covers exactly these bytes, so next must not change from here on. It doesn't
  // depend on the fee, so one signature serves every build below.
  const auto bytes = next.to_bytes();
  const auto signature = oracle_sign_err(vesk::covenant::oracle_sign(p.oracle_key, bytes));
  if (!signature) co_return std::unexpected(signature.error());

  // The change is worked out afresh for each fee the builder tries, and a coin that cannot cover
  // the fee ends the build with that error.
  const auto built = level_up_build_err(build_two_pass(kProvisionalChangeFee, [&](std::uint64_t fee) {
    const auto change = change_after(spend->funding.value, fee);
    if (!change) return vesk::covenant::BuildResult(std::unexpected(change.error()));
    return vesk::covenant::build_level_up(spend->covenant, spend->redeem, next, p.agent_key, spend->funding, *change,
                                          *signature);
  }));
  if (!built) co_return std::unexpected(built.error());

  const std::string step = "L" + std::to_string(from) + "→L" + std::to_string(to);
  // In held mode the finished transaction is handed over without being broadcast. The answer is an
  // error so that it is spoken to the owner and not told to the mind as a claimed level.
  if (mode.held) {
    held_build(built->tx.wire());
    world::memory_append(*world, Kind::System, "levelUp PREPARED (held) " + step);
    co_return std::unexpected("I've earned level " + std::to_string(to) + " — but writing it on-chain is your call.");
  }
  const Sending sending{"level-up", nullptr};
  const auto sent = co_await validate_and_broadcast(world, built->tx.wire(), sending);
  if (!sent) {
    co_return std::unexpected(refusal_sentence(sent.error(),
                                               "The node rejected my level-up — " + sent.error().reason + ". I stay as I was.",
                                               "My level-up broadcast failed — " + sent.error().reason + "."));
  }
  // The spend is already out, so a record that yields no summary skips just the update event; the
  // claim still counts as done.
  if (auto summary = world::record_level_up(*world, *sent, next, earned, title)) {
    world::emit(*world, world::events::VeskUpdate{std::move(*summary)});
  }
  world::memory_append(*world, Kind::System,
                       "levelUp (" + std::string(mode.net) + ") txid=" + *sent + " " + step + " xp=" +
                           std::to_string(points));
  world::note_own_tx(*world, "level up · " + step, *sent);
  co_return "You have claimed level " + std::to_string(to) + " on-chain (up from level " + std::to_string(from) +
      "), written into your State NFT at " + *sent + ".";
}

}  // namespace

boost::asio::awaitable<ActResult> claim_level_up(world::WorldPtr world) {
  // The act stays in this coroutine's frame until level_up has finished, which keeps the lock held
  // across its awaits.
  const auto act = co_await begin_act(*world);
  if (!act) co_return std::unexpected(no_act_text(act.error()));
  co_return co_await level_up(world, act_mode(*world->chain()));
}

boost::asio::awaitable<void> level_up_task(world::WorldPtr world) {
  auto result = co_await claim_level_up(world);
  if (!result) {
    // An empty error means there is nothing to say.
    if (!result.error().empty()) world::say(world, std::move(result.error()), false);
    co_return;
  }
  world::push_life_event(world, std::move(*result));
}

}  // namespace dozez::acts
