#include "acts/frame.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <vesk/identity.hpp>

#include "node/registries.hpp"
#include "runtime/console.hpp"
#include "runtime/env.hpp"
#include "world/operations.hpp"
#include "world/view_ops.hpp"

namespace dozez::acts {

namespace {

std::mutex held_mutex;
std::function<void(vesk::ByteView)> held_observer;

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

void held_build(vesk::ByteView raw) {
  std::lock_guard lock(held_mutex);
  if (held_observer) held_observer(raw);
}

bool mint_gate_on() { return env::get(kMintGate) == "1"; }

ActMode act_mode(const chain::ChainBackend& backend) {
  if (chain::is_simulated(backend)) return ActMode{false, kSimLabel};
  return ActMode{!mint_gate_on(), kMainnetLabel};
}

std::expected<std::uint64_t, std::string> change_after(std::uint64_t value, std::uint64_t fee) {
  if (fee > value) return std::unexpected(std::string("outputs exceed inputs"));
  return value - fee;
}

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

boost::asio::awaitable<std::expected<std::string, ChainRefusal>> validate_and_broadcast(world::World& world,
                                                                                       vesk::Bytes raw) {
  if (auto refused = co_await chain::test_accept(*world.chain(), raw)) {
    co_return std::unexpected(ChainRefusal{ChainRefusal::Step::Validation, std::move(*refused), {}, {}});
  }
  co_return co_await broadcast_own(world, std::move(raw));
}

boost::asio::awaitable<std::expected<std::string, ChainRefusal>> broadcast_own(world::World& world, vesk::Bytes raw) {
  chain::ChainBackend& backend = *world.chain();
  const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
  const std::string txid = tx ? tx->id().hex() : std::string();
  // Noted first: should the answer be lost, the change of a transaction that went out is still
  // never taken for a payment received.
  if (tx) node::note_own_broadcast(txid);
  auto sent = co_await chain::broadcast(backend, raw);
  if (sent) co_return std::move(*sent);
  if (!tx) co_return std::unexpected(ChainRefusal{ChainRefusal::Step::Broadcast, std::move(sent.error()), {}, txid});

  vesk::Bytes spender;
  if (const auto wallet = world::wallet_view(world)) {
    spender = vesk::identity::address_to_script(wallet->address).value_or(vesk::Bytes{});
  }
  const auto known =
      co_await chain::transaction_known(backend, world.steady_clock(), std::move(raw), std::move(spender));
  if (!known) {
    console::failure("broadcast of " + txid + " answered \"" + sent.error() + "\" and the chain could not be asked (" +
                     known.error() + ") — its outcome is unknown");
    co_return std::unexpected(ChainRefusal{ChainRefusal::Step::Unknown, std::move(sent.error()), known.error(), txid});
  }
  if (!*known) co_return std::unexpected(ChainRefusal{ChainRefusal::Step::Broadcast, std::move(sent.error()), {}, txid});
  console::progress("broadcast of " + txid + " answered \"" + sent.error() + "\" but the chain has it — carried on as sent");
  co_return txid;
}

std::string refusal_sentence(const ChainRefusal& refusal, std::string rejected, std::string failed,
                             std::string_view what) {
  switch (refusal.step) {
    case ChainRefusal::Step::Validation: return rejected;
    case ChainRefusal::Step::Broadcast: return failed;
    case ChainRefusal::Step::Unknown: break;
  }
  return unknown_outcome_text(what, refusal);
}

std::string unknown_outcome_text(std::string_view what, const ChainRefusal& refusal) {
  return "I can't tell whether my " + std::string(what) + " reached the chain — " + refusal.reason +
         ", and I couldn't look it up (" + refusal.lookup +
         "). If it went out I'll find it there; don't ask for it again until then.";
}

void label_plain(world::World& world, std::string_view what, std::string_view txid) {
  node::label_tx(world::display_name(world) + " · " + std::string(what), txid);
}

std::string wrap_err(std::string_view prefix, std::string_view error) {
  return std::string(prefix) + std::string(error) + ".";
}

void use_act_gate(runtime::ActGate* gate) { chosen_gate.store(gate); }

boost::asio::awaitable<std::expected<ActHold, NoAct>> begin_act(world::World& world) {
  runtime::ActGate& gate = current_gate();
  if (world.retired().load()) co_return std::unexpected(NoAct::Retired);
  if (gate.closed()) co_return std::unexpected(NoAct::ShuttingDown);
  auto guard = co_await world.act_lock().lock();
  if (world.retired().load()) co_return std::unexpected(NoAct::Retired);
  // Taken once the lock is held: an act that waited behind another does not start after the
  // exit has begun, and the exit waits only for acts already under way.
  auto pass = gate.enter();
  if (!pass) co_return std::unexpected(NoAct::ShuttingDown);
  co_return ActHold{std::move(*pass), std::move(guard)};
}

bool shutting_down() { return current_gate().closed(); }

std::string no_act_text(NoAct why) { return why == NoAct::Retired ? std::string() : std::string(kShuttingDown); }

}  // namespace dozez::acts
