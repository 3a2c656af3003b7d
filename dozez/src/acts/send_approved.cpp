#include "acts/send_approved.hpp"

#include <utility>

#include "acts/frame.hpp"
#include "runtime/blocking.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/memory_log.hpp"
#include "world/send_ops.hpp"
#include "world/speech.hpp"
#include "world/tool_ops.hpp"

namespace dozez::acts {

std::string bch_text(std::uint64_t sats) {
  std::string fraction = std::to_string(sats % 100'000'000);
  fraction.insert(0, 8 - fraction.size(), '0');
  return std::to_string(sats / 100'000'000) + "." + fraction;
}

std::string unknown_payment_text(const ChainRefusal& refusal) {
  const std::string lookup = refusal.lookup.empty() ? std::string("the chain doesn't show it yet")
                                                    : "I couldn't check the chain (" + refusal.lookup + ")";
  return "I can't tell whether the payment went out — " + refusal.reason + ", and " + lookup +
         ". I've counted it as spent so it can't go out twice; its id is " + refusal.txid +
         " — I'll keep looking for it until the chain shows it or has gone a couple of minutes without it; look for "
         "it before asking me to pay again.";
}

namespace {
std::string unsettled_head(std::string_view txid) {
  return "My payment " + std::string(txid) + " may still be on its way — ";
}
}  // namespace

std::string unsettled_payment_text(std::string_view txid) {
  return unsettled_head(txid) + "I won't pay again until I know where it stands.";
}

std::string unsettled_approval_text(std::string_view txid) {
  return unsettled_head(txid) +
         "I won't send the one you approved until I know where it stands. It's still waiting for your approval.";
}

Sending payment_sending(std::uint64_t amount, std::string_view to, std::string line) {
  const std::string sats = std::to_string(amount);
  return Sending{"payment of " + bch_text(amount) + " BCH to " + std::string(to),
                 [sats, line = std::move(line)](world::World& world, const std::string& txid) {
                   label_plain(world, "payment · " + sats + " sats", txid);
                   world::memory_append(world, vesk::memory::MemoryKind::Quest, line + " txid=" + txid);
                 },
                 true};
}

boost::asio::awaitable<bool> keep_unsettled(const world::WorldPtr& world, store::UnsettledPayment payment) {
  co_return co_await runtime::run_blocking(
      [&] { return world::note_unsettled_payment(*world, std::move(payment)); });
}

boost::asio::awaitable<void> look_for_payment(world::WorldPtr world, store::UnsettledPayment payment) {
  Sending sending = payment_sending(payment.amount, payment.to, payment.line);
  co_await look_again(std::move(world), std::move(payment.tx), std::move(payment.txid), std::move(sending),
                      FirstLook::AtOnce);
}

boost::asio::awaitable<void> send_approved_task(world::WorldPtr world,
                                                std::optional<std::string> txid) {
  const auto act = co_await begin_act(*world);
  if (!act) {
    if (act.error() == NoAct::ShuttingDown) world::say(world, std::string(kApprovalShuttingDown), false);
    co_return;
  }
  auto payment = world::take_pending_send(*world, txid);
  if (!payment) {
    if (txid && world::pending_send(*world).value_or(std::nullopt)) {
      world::say(world, std::string(kChangedBeforeApproval), false);
    }
    co_return;
  }
  // Another payment may be out: this one goes back as it was and waits for the owner's word again.
  if (const auto unsettled = world::unsettled_payment(*world)) {
    (void)world::hold_send(*world, std::move(*payment));
    world::say(world, unsettled_approval_text(*unsettled), false);
    co_return;
  }
  const std::string_view net = act_mode(*world->chain()).net;
  // Counted before the broadcast, so a crash in between over-counts rather than under-counts.
  const auto day = world::count_spent_today(*world, payment->amount);
  if (!day) {
    // Taken out under the act lock, so nothing was proposed meanwhile: it goes back as it was.
    (void)world::hold_send(*world, std::move(*payment));
    world::say(world, std::string(kApprovedUnstored), false);
    co_return;
  }
  std::string line =
      "send_bch APPROVED (" + std::string(net) + ") " + std::to_string(payment->amount) + " sats -> " + payment->to;
  const Sending sending = payment_sending(payment->amount, payment->to, line);
  // Kept before it goes out, so that a restart while its outcome is unknown still holds the next.
  store::UnsettledPayment kept{payment->txid, payment->tx, payment->to, payment->amount, std::move(line)};
  if (!co_await keep_unsettled(world, std::move(kept))) {
    world::release_spend(*world, payment->amount, *day);
    (void)world::hold_send(*world, std::move(*payment));
    world::say(world, std::string(kApprovedUnkept), false);
    co_return;
  }
  auto sent = co_await broadcast_own(world, std::move(payment->tx), sending);
  if (!sent) {
    if (sent.error().step == ChainRefusal::Step::Unknown) {
      // It may be out: the owner's view of the held payment names what to look for.
      world::emit(*world, world::events::SendResolved{world->vesk_id(), sent.error().txid});
      world::say(world, unknown_payment_text(sent.error()), false);
      co_return;
    }
    world::emit(*world, world::events::SendResolved{world->vesk_id(), std::nullopt});
    world::release_spend(*world, payment->amount, *day);
    world::say(world,
               "The payment failed when I tried to send it — " + sent.error().reason +
                   ". Nothing left my wallet.",
               false);
    co_return;
  }
  sending.record(*world, *sent);
  world::emit(*world, world::events::SendResolved{world->vesk_id(), *sent});
  world::say(world,
             "Approved and sent — " + bch_text(payment->amount) + " BCH to " + payment->to +
                 " is on-chain at " + *sent + ".",
             false);
}

}  // namespace dozez::acts
