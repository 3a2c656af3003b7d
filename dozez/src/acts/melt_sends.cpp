// The melt's transactions, each kept with the melt's record in state.json before it goes out and
// until the burial: a melt cut short (its answer lost, the daemon stopped) still names what its
// runs sent, and never names what the chain did not take.
#include <utility>
#include <vector>

#include <vesk/tx.hpp>

#include "acts/melt_parts.hpp"
#include "chain/rpc_async.hpp"
#include "node/registries.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"

namespace dozez::acts::melt_parts {

namespace {

std::string_view label_of(std::string_view what) { return what == kCovenantMelt ? kMeltLabel : kSweepLabel; }

}  // namespace

boost::asio::awaitable<std::expected<std::string, SendFailure>> send_melt_tx(const world::WorldPtr& world,
                                                                             vesk::Bytes raw, std::string what) {
  const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
  const std::string txid = tx ? tx->id().hex() : std::string();
  if (auto refused = co_await chain::test_accept(*world->chain(), raw)) {
    co_return std::unexpected(
        SendFailure{ChainRefusal{ChainRefusal::Step::Validation, std::move(*refused), {}, txid, what}, {}, false});
  }
  // Kept before it goes (file work, off the I/O thread): should the answer or the daemon be lost
  // from here on, the next melt still knows to ask the chain for it.
  const auto kept = co_await runtime::run_blocking([&] { return world::record_melt_tx(*world, what, txid); });
  if (!kept) co_return std::unexpected(SendFailure{std::nullopt, std::nullopt, true});
  if (!*kept) co_return std::unexpected(SendFailure{std::nullopt, kept->error(), false});

  // A look that finds it after all labels it as the melt's; the next melt keeps it as sent.
  const std::string label(label_of(what));
  Sending sending{what, [label](world::World& w, const std::string& found) { world::note_own_tx(w, label, found); }};
  auto sent = co_await broadcast_own(world, std::move(raw), std::move(sending));
  if (sent) {
    co_await runtime::run_blocking([&] { world::settle_melt_tx(*world, txid, true); });
    co_return std::move(*sent);
  }
  // Refused, the chain does not know it: forgotten. Of unknown outcome it stays kept, unsent.
  if (sent.error().step != ChainRefusal::Step::Unknown) {
    co_await runtime::run_blocking([&] { world::settle_melt_tx(*world, txid, false); });
  }
  co_return std::unexpected(SendFailure{std::move(sent.error()), std::nullopt, false});
}

std::optional<std::string> unsent_text(const SendFailure& failure, std::string_view what) {
  if (failure.busy) return std::string(kBusy);
  if (failure.unkept) {
    return "I couldn't write down my " + std::string(what) + " before sending it — " + failure.unkept->text() + ".";
  }
  if (failure.refusal) return unjudged_text(*failure.refusal);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> settle_earlier_sends(const world::WorldPtr& world) {
  const auto plan = world::melt_plan(*world);
  if (!plan) co_return std::string(kBusy);
  for (const store::MeltTx& t : plan->melt_txs) {
    if (!t.sent) {
      const auto found = co_await chain::own_transaction(*world->chain(), t.txid);
      if (!found && !found.error().absent) co_return found.error().text;
      // Not on the chain (its broadcast refused, or never made before the daemon stopped): kept
      // unsent, and named nowhere, until the chain shows it.
      if (!found) continue;
      co_await runtime::run_blocking([&] { world::settle_melt_tx(*world, t.txid, true); });
    }
    if (!node::tx_label(t.txid)) world::note_own_tx(*world, label_of(t.what), t.txid);
  }
  co_return std::nullopt;
}

std::string final_sweep_of(world::World& world) {
  const auto plan = world::melt_plan(world);
  if (!plan) return {};
  std::string last;
  for (const store::MeltTx& t : plan->melt_txs) {
    if (t.sent && t.what == kSweep) last = t.txid;
  }
  return last;
}

void say_melt_sends(world::World& world) {
  const auto plan = world::melt_plan(world);
  if (!plan) return;
  MeltProgress sends(plan->address);
  for (const store::MeltTx& t : plan->melt_txs) {
    if (t.sent) sends.sent(t.what, t.txid);
  }
  if (sends.nothing_sent()) return;
  console::progress("the melt of " + world.vesk_id() + " ends: " + sends.listed());
}

}  // namespace dozez::acts::melt_parts
