/*
 * Takes an act from its start to a settled outcome on the chain. begin_act gives it the act lock
 * and a pass through the gate; validate_and_broadcast then tests the transaction and hands it to
 * broadcast_own. When a failed broadcast leaves the outcome open, broadcast_own answers Unknown
 * and spawns look_again, which goes on asking after the act has returned. The held-build observer
 * and the chosen gate are shared by the whole process, while locks and retirement belong to each
 * World.
 */
#include "acts/frame.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <vesk/identity.hpp>

#include "chain/rpc_async.hpp"
#include "node/registries.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/console.hpp"
#include "runtime/env.hpp"
#include "world/operations.hpp"
#include "world/send_ops.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/view_ops.hpp"

namespace dozez::acts {

namespace {

// Guards held_observer, both when it is replaced and while it runs.
std::mutex held_mutex;
std::function<void(vesk::ByteView)> held_observer;

// Not owned: a gate set here must outlive its use. Null means the runtime's own gate.
std::atomic<runtime::ActGate*> chosen_gate{nullptr};

runtime::ActGate& current_gate() {
  runtime::ActGate* gate = chosen_gate.load();
  return gate != nullptr ? *gate : runtime::act_gate();
}

}  // namespace

void observe_held(std::function<void(vesk::ByteView)> observer) {
  std::lock_guard lock(held_mutex);
  held_observer = std::move(observer);
}

// The observer runs with the mutex held, so it must not call observe_held or held_build itself, or
// it would deadlock.
void held_build(vesk::ByteView raw) {
  std::lock_guard lock(held_mutex);
  if (held_observer) held_observer(raw);
}

// Only the exact value "1" opens the gate; unset, "0" or "true" leave it shut.
bool mint_gate_on() { return env::get(kMintGate) == "1"; }

// A simulated chain is never held, whatever the gate says; any other backend is held unless the
// gate is on.
ActMode act_mode(const chain::ChainBackend& backend) {
  if (chain::is_simulated(backend)) return ActMode{false, kSimLabel};
  return ActMode{!mint_gate_on(), kMainnetLabel};
}

std::expected<std::uint64_t, std::string> change_after(std::uint64_t value, std::uint64_t fee) {
  // Checked before subtracting because the amounts are unsigned: 1000 minus 1500 would wrap to a
  // huge change. A fee equal to the value passes and gives a change of 0.
  if (fee > value) return std::unexpected(std::string("outputs exceed inputs"));
  return value - fee;
}

// Picks the largest coin, if it is strictly above the floor. Two coins of exactly the floor give a
// holding of twice the floor and no coin, which is why the holding is returned too. Coins of equal
// value keep the listing's order.
CovenantFunding covenant_funding(std::span<const chain::Utxo> coins) {
  std::vector<chain::Utxo> sorted(coins.begin(), coins.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const chain::Utxo& a, const chain::Utxo& b) { return a.value > b.value; });
  CovenantFunding funding;
  funding.holding = chain::total_value(sorted);
  for (const auto& coin : sorted) {
    if (coin.value > kCovenantFundingFloor) {
      funding.coin = coin;
      break;
    }
  }
  return funding;
}

std::string coin_listing_err(std::string_view error) {
  return "I couldn't read my coins just now — " + std::string(error) + ".";
}

boost::asio::awaitable<std::expected<std::string, ChainRefusal>> validate_and_broadcast(const world::WorldPtr& world,
                                                                                       vesk::Bytes raw,
                                                                                       Sending sending) {
  // A refusal here means nothing was sent, so no txid is noted and no look is started; the txid in
  // the refusal stays empty.
  if (auto refused = co_await chain::test_accept(*world->chain(), raw)) {
    co_return std::unexpected(
        ChainRefusal{ChainRefusal::Step::Validation, std::move(*refused), {}, {}, std::move(sending.what)});
  }
  co_return co_await broadcast_own(world, std::move(raw), std::move(sending));
}

namespace {

// The script of the coins the Vesk spends: what an Electrum lookup falls back on.
vesk::Bytes spender_script(world::World& world) {
  // Without a wallet or a readable address the script is empty, and the lookup goes ahead with
  // that.
  const auto wallet = world::wallet_view(world);
  if (!wallet) return {};
  return vesk::identity::address_to_script(wallet->address).value_or(vesk::Bytes{});
}

// A payment whose outcome is known leaves the unsettled ones (a file write: off the I/O thread).
boost::asio::awaitable<void> settle(const world::WorldPtr& world, const Sending& sending, const std::string& txid) {
  // Does nothing for acts that are not payments, nor for a transaction whose id could not be
  // computed.
  if (!sending.payment || txid.empty()) co_return;
  co_await runtime::run_blocking([&] { world::settle_payment(*world, txid); });
}

// The pause before the first look of `first`.
std::optional<runtime::Clock::duration> first_pause(FirstLook first) {
  switch (first) {
    case FirstLook::AtOnce: return std::nullopt;
    case FirstLook::Answered: return kLookAgainPauses[0];
    case FirstLook::Unasked: break;
  }
  return kUnaskedPause;
}

// A look found the transaction: recorded, settled and said.
boost::asio::awaitable<void> found_after_all(const world::WorldPtr& world, const Sending& sending,
                                             const std::string& txid) {
  console::progress("broadcast of " + txid + " found on the chain after all — recorded as sent");
  if (sending.record) {
    sending.record(*world, txid);
  } else {
    label_plain(*world, sending.what, txid);
  }
  co_await settle(world, sending, txid);
  world::say(world, found_after_all_text(sending.what, txid), false);
}

}  // namespace

// Takes everything by value because it runs as a task of its own and outlives the act that spawned
// it. It ends when the chain shows the transaction, when enough looks were answered without it, or
// when the Vesk is retired.
boost::asio::awaitable<void> look_again(world::WorldPtr world, vesk::Bytes raw, std::string txid, Sending sending,
                                        FirstLook first) {
  runtime::Clock& clock = world->steady_clock();
  const vesk::Bytes spender = spender_script(*world);
  // Looks the chain answered "not known" so far; the one after the i-th follows
  // kLookAgainPauses[i - 1].
  std::size_t answered = first == FirstLook::Answered ? 1 : 0;
  // The pause after the next look that cannot ask: doubled after each, from the first again
  // once the chain answers.
  runtime::Clock::duration unasked = kUnaskedPause * (first == FirstLook::Unasked ? 2 : 1);
  bool waiting_said = false;
  std::optional<runtime::Clock::duration> pause = first_pause(first);
  // Only answered looks count towards the end. With three pauses in the table and a start at once,
  // that is one look straight away and one after each pause, four in all; a start from Answered
  // counts broadcast_own's lookup as the first. While the chain cannot be asked the loop has no
  // limit.
  while (answered <= kLookAgainPauses.size()) {
    if (pause) co_await runtime::sleep_for(clock, *pause);
    // Checked after the pause, since the Vesk may be retired during it; the look then ends without
    // a word and without settling a payment.
    if (world->retired().load()) co_return;
    const auto known = co_await chain::transaction_known(*world->chain(), clock, raw, spender);
    if (known && *known) {
      co_await found_after_all(world, sending, txid);
      co_return;
    }
    if (known) {
      // The count rises first, so the second answer takes the second pause, at index 1. After the
      // last answer no pause is left and the loop ends.
      if (++answered <= kLookAgainPauses.size()) pause = kLookAgainPauses[answered - 1];
      unasked = kUnaskedPause;
      continue;
    }
    // A look that could not ask counts for nothing: the chain may hold the transaction already.
    if (!waiting_said) {
      waiting_said = true;
      console::failure("the chain could not be asked about " + txid + " (" + known.error() +
                       ") — its outcome stays unknown until it answers; looking again");
      world::say(world, waiting_for_chain_text(sending.what, txid, known.error(), sending.payment), false);
    }
    pause = unasked;
    // Starting from Unasked with a pause of u, the waits run u, 2u, 4u and so on up to the cap.
    unasked = std::min<runtime::Clock::duration>(unasked * 2, kUnaskedPauseCap);
  }
  console::failure("broadcast of " + txid + " is still not found on the chain — its outcome stays unknown");
  // The payment leaves the unsettled ones here too, although it was not found; from now on only
  // the sentence below warns against asking again.
  co_await settle(world, sending, txid);
  world::say(world, still_unknown_text(sending.what, txid), false);
}

// Ok means the chain took the transaction or already has it, even if the broadcast itself answered
// an error. A Broadcast refusal means it did not go out; Unknown means nobody can tell yet and
// look_again has been started.
boost::asio::awaitable<std::expected<std::string, ChainRefusal>> broadcast_own(const world::WorldPtr& world,
                                                                              vesk::Bytes raw, Sending sending) {
  chain::ChainBackend& backend = *world->chain();
  // Bytes that do not parse are still offered to the chain, but without an id there is nothing to
  // look up, so their failure is returned as it came.
  const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
  const std::string txid = tx ? tx->id().hex() : std::string();
  // Noted first: should the answer be lost, the change of a transaction that went out is still
  // never taken for a payment received.
  if (tx) node::note_own_broadcast(txid);
  auto sent = co_await chain::broadcast(backend, raw);
  if (sent) {
    co_await settle(world, sending, txid);
    co_return std::move(*sent);
  }
  // Copies the name instead of moving it, because sending is still needed for settling and for the
  // later looks.
  ChainRefusal refusal{ChainRefusal::Step::Broadcast, std::move(sent.error()), {}, txid, sending.what};
  if (!tx) co_return std::unexpected(std::move(refusal));

  const vesk::Bytes spender = spender_script(*world);
  // An error alone proves nothing: the answer may have been lost, or the transaction may already
  // have been there, so the chain is asked before refusing.
  const auto known = co_await chain::transaction_known(backend, world->steady_clock(), raw, spender);
  if (known && *known) {
    console::progress("broadcast of " + txid + " answered \"" + refusal.reason +
                      "\" but the chain has it — carried on as sent");
    co_await settle(world, sending, txid);
    co_return txid;
  }
  // Not known yet is a refusal only when the chain itself answered the broadcast: a request that
  // reached it runs on after its answer was lost, and the chain may take the transaction later.
  if (known && chain::broadcast_refused(backend, refusal.reason)) {
    co_await settle(world, sending, txid);
    co_return std::unexpected(std::move(refusal));
  }
  refusal.step = ChainRefusal::Step::Unknown;
  // Left empty when the chain did answer; unknown_outcome_text tells the two cases apart by that.
  if (!known) refusal.lookup = known.error();
  console::failure("broadcast of " + txid + " answered \"" + refusal.reason + "\" and " +
                   (known ? std::string("the chain does not know it yet")
                          : "the chain could not be asked (" + refusal.lookup + ")") +
                   " — its outcome is unknown; looking again until the chain tells");
  // A payment stays kept: the act lock is let go, and a payment waiting for it sees it.
  const FirstLook first = known ? FirstLook::Answered : FirstLook::Unasked;
  world::spawn(world, "the look for " + txid, look_again(world, std::move(raw), txid, std::move(sending), first));
  co_return std::unexpected(std::move(refusal));
}

// Nothing unless the node failed to judge the transaction at the test; the caller then uses its
// own sentence. Later steps are left out because "wasn't sent" could be untrue for them.
std::optional<std::string> unjudged_text(const ChainRefusal& refusal) {
  if (refusal.step != ChainRefusal::Step::Validation) return std::nullopt;
  const std::string tail = " (" + refusal.reason + ") — my " + refusal.what + " wasn't sent.";
  if (chain::credentials_refused(refusal.reason)) return "My node turned my call away" + tail;
  if (chain::node_not_serving(refusal.reason)) return "My node isn't answering just now" + tail;
  return std::nullopt;
}

// The caller's two sentences may claim that nothing changed on chain, so neither is used for
// Unknown.
std::string refusal_sentence(const ChainRefusal& refusal, std::string rejected, std::string failed) {
  switch (refusal.step) {
    case ChainRefusal::Step::Validation: return rejected;
    case ChainRefusal::Step::Broadcast: return failed;
    case ChainRefusal::Step::Unknown: break;
  }
  return unknown_outcome_text(refusal);
}

std::string unknown_outcome_text(const ChainRefusal& refusal) {
  const std::string lookup = refusal.lookup.empty() ? std::string("the chain doesn't show it yet")
                                                    : "I couldn't look it up (" + refusal.lookup + ")";
  return "I can't tell whether my " + refusal.what + " reached the chain — " + refusal.reason + ", and " + lookup +
         ". Its id is " + refusal.txid +
         ": I'll keep looking for it until the chain shows it or has gone a couple of minutes without it — don't "
         "ask for it again until then.";
}

std::string found_after_all_text(std::string_view what, std::string_view txid) {
  return "My " + std::string(what) + " reached the chain after all — it's there at " + std::string(txid) + ".";
}

std::string still_unknown_text(std::string_view what, std::string_view txid) {
  return "I still can't tell whether my " + std::string(what) + " reached the chain. Its id is " + std::string(txid) +
         ": look it up before asking me for it again.";
}

std::string waiting_for_chain_text(std::string_view what, std::string_view txid, std::string_view error,
                                   bool payment) {
  return "I can't reach the chain to look for my " + std::string(what) + " just now (" + std::string(error) +
         "). Its id is " + std::string(txid) +
         ": I'm waiting for the node to answer before I can tell whether it went out" +
         (payment ? ", and I won't pay again until then." : ".");
}

// The label joins the Vesk's display name and the act, as in "Name · checkpoint".
void label_plain(world::World& world, std::string_view what, std::string_view txid) {
  node::label_tx(world::display_name(world) + " · " + std::string(what), txid);
}

std::string wrap_err(std::string_view prefix, std::string_view error) {
  return std::string(prefix) + std::string(error) + ".";
}

// Null goes back to the runtime's gate.
void use_act_gate(runtime::ActGate* gate) { chosen_gate.store(gate); }

boost::asio::awaitable<std::expected<ActHold, NoAct>> begin_act(world::World& world) {
  // Read once, so the early check and the entry below ask the same gate even if another is chosen
  // while this act waits for the lock.
  runtime::ActGate& gate = current_gate();
  // These early checks spare a useless wait for the lock; they decide nothing for good, since both
  // states can change during the wait and are asked again after it.
  if (world.retired().load()) co_return std::unexpected(NoAct::Retired);
  if (gate.closed()) co_return std::unexpected(NoAct::ShuttingDown);
  auto guard = co_await world.act_lock().lock();
  if (world.retired().load()) co_return std::unexpected(NoAct::Retired);
  // Taken once the lock is held: an act that waited behind another does not start after the
  // exit has begun, and the exit waits only for acts already under way.
  auto pass = gate.enter();
  if (!pass) co_return std::unexpected(NoAct::ShuttingDown);
  // The caller must keep the hold for the whole act: the lock and the gate pass live in it.
  co_return ActHold{std::move(*pass), std::move(guard)};
}

bool shutting_down() { return current_gate().closed(); }

// Retirement gives an empty string, which callers take as a sign to stay silent.
std::string no_act_text(NoAct why) { return why == NoAct::Retired ? std::string() : std::string(kShuttingDown); }

}  // namespace dozez::acts
