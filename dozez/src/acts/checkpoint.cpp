/*
 * Writes a new memory root into the State NFT by spending its covenant together with one plain
 * coin of the Vesk's. checkpoint_task calls anchor_checkpoint, which takes the act lock and keeps
 * it while checkpoint plans, locates the covenant, builds and broadcasts. Failures come back as
 * the sentence to say, so the task only has to speak whatever it receives. The World's record
 * changes only once the broadcast has given a txid.
 */
#include "acts/checkpoint.hpp"

#include <utility>

#include <vesk/covenant.hpp>
#include <vesk/memory.hpp>

#include "acts/covenant_spend.hpp"
#include "world/act_ops.hpp"
#include "world/memory_log.hpp"
#include "world/reflection.hpp"
#include "world/speech.hpp"

namespace dozez::acts {

namespace {

using Kind = vesk::memory::MemoryKind;

boost::asio::awaitable<ActResult> checkpoint(const world::WorldPtr& world, ActMode mode) {
  auto plan = world::checkpoint_plan(*world);
  // A plan that could not be made and a plan that is empty get the same answer; both levels must
  // hold before p is bound.
  if (!plan || !*plan) co_return std::unexpected(std::string("I'm not anchored yet — there's nothing to checkpoint."));
  const world::CheckpointPlan& p = **plan;
  // The planned covenant may lag the chain, so everything below uses the tracker returned here;
  // spending the planned outpoint could name a coin already spent.
  const auto tracker = co_await current_covenant(*world, p.covenant, p.oracle_public_key);
  if (!tracker) co_return std::unexpected(tracker.error());

  const auto current = vesk::covenant::StateCommitment::from_bytes(tracker->commitment);
  if (!current) co_return std::unexpected(std::string("My commitment is unreadable — I can't checkpoint safely."));
  // Compared with the root found in the covenant, so asking twice without new memories costs no
  // fee.
  if (current->merkle_root == p.memory_root) {
    co_return std::unexpected(std::string("My memory hasn't changed since my last anchor — nothing new to write."));
  }
  // Starts from a copy, so the commitment's other fields go back on chain unchanged.
  vesk::covenant::StateCommitment next = *current;
  next.merkle_root = p.memory_root;

  const auto coin = co_await covenant_coin(*world, p.address, [&](std::uint64_t holding) {
    return unaffordable_text("I can't afford to checkpoint — it costs", holding, p.address);
  });
  if (!coin) co_return std::unexpected(coin.error());
  const auto spend = covenant_spend(*tracker, p.oracle_public_key, *coin);
  if (!spend) co_return std::unexpected(spend.error());

  // The covenant's own value is left out of the change, so the fee falls on the funding coin
  // alone: a coin of 5000 sats with a fee of 1500 leaves 3500. A fee above the coin ends the build
  // with change_after's error.
  const auto built = checkpoint_build_err(build_two_pass(kProvisionalChangeFee, [&](std::uint64_t fee) {
    const auto change = change_after(spend->funding.value, fee);
    if (!change) return vesk::covenant::BuildResult(std::unexpected(change.error()));
    return vesk::covenant::build_checkpoint(spend->covenant, spend->redeem, next, p.agent_key, spend->funding, *change);
  }));
  if (!built) co_return std::unexpected(built.error());

  // Held mode stops after a complete build and answers Err although nothing failed; the tracked
  // covenant stays as it was because nothing was sent.
  if (mode.held) {
    held_build(built->tx.wire());
    world::memory_append(*world, Kind::System, "checkpoint PREPARED (held)");
    co_return std::unexpected(std::string("I've prepared a memory checkpoint — but writing it on-chain is your call."));
  }
  // No record callback: if this broadcast is found only later, look_again just labels it, and the
  // next act's current_covenant has to follow the NFT.
  const Sending sending{"checkpoint", nullptr};
  const auto sent = co_await validate_and_broadcast(world, built->tx.wire(), sending);
  if (!sent) {
    co_return std::unexpected(refusal_sentence(
        sent.error(), "The node rejected my checkpoint — " + sent.error().reason + ". My on-chain memory stays as it was.",
        "My checkpoint broadcast failed — " + sent.error().reason + "."));
  }
  world::record_checkpoint(*world, *sent, next);
  // Appended after the plan took its root, so the root just anchored does not cover this entry.
  world::memory_append(*world, Kind::Quest,
                       "memory checkpoint (" + std::string(mode.net) + ") txid=" + *sent + " root=" + next.merkle_root.hex());
  world::note_own_tx(*world, kCheckpointLabel, *sent);
  world::spawn_reflection(world);
  world::take_block_remarks(*world);
  co_return *sent;
}

}  // namespace

boost::asio::awaitable<ActResult> anchor_checkpoint(world::WorldPtr world) {
  // Named so that the hold lives until checkpoint has finished; a discarded temporary would let
  // the lock go at once.
  const auto act = co_await begin_act(*world);
  if (!act) co_return std::unexpected(no_act_text(act.error()));
  co_return co_await checkpoint(world, act_mode(*world->chain()));
}

boost::asio::awaitable<void> checkpoint_task(world::WorldPtr world) {
  auto result = co_await anchor_checkpoint(world);
  if (!result) {
    // A retired Vesk yields an empty sentence from no_act_text, and then nothing is said.
    if (!result.error().empty()) world::say(world, std::move(result.error()), false);
    co_return;
  }
  world::say(world,
             "Done — my memory's fingerprint is now written into my State NFT on-chain, at " + *result +
                 ". Anyone can verify this is who I am, as of this moment.",
             false);
}

}  // namespace dozez::acts
