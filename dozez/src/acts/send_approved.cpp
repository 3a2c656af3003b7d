#include "acts/send_approved.hpp"

#include <utility>

#include "acts/frame.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/memory_log.hpp"
#include "world/send_ops.hpp"
#include "world/speech.hpp"

namespace dozez::acts {

std::string bch_text(std::uint64_t sats) {
  std::string fraction = std::to_string(sats % 100'000'000);
  fraction.insert(0, 8 - fraction.size(), '0');
  return std::to_string(sats / 100'000'000) + "." + fraction;
}

boost::asio::awaitable<void> send_approved_task(world::WorldPtr world,
                                                std::optional<std::string> txid) {
  const auto act = co_await begin_act(*world);
  if (!act) co_return;
  auto payment = world::take_pending_send(*world, txid);
  if (!payment) {
    if (txid && world::pending_send(*world).value_or(std::nullopt)) {
      world::say(world, std::string(kChangedBeforeApproval), false);
    }
    co_return;
  }
  const std::string_view net = act_mode(*world->chain()).net;
  // Counted before the broadcast, so a crash in between over-counts rather than under-counts.
  const auto day = world::count_spent_today(*world, payment->amount);
  auto sent = co_await broadcast_own(*world->chain(), std::move(payment->tx));
  if (!sent) {
    if (day) world::release_spend(*world, payment->amount, *day);
    world::emit(*world, world::events::SendResolved{world->vesk_id(), std::nullopt});
    world::say(world,
               "The payment failed when I tried to send it — " + sent.error() +
                   ". Nothing left my wallet.",
               false);
    co_return;
  }
  const std::string amount = std::to_string(payment->amount);
  label_plain(*world, "payment · " + amount + " sats", *sent);
  world::memory_append(*world, vesk::memory::MemoryKind::Quest,
                       "send_bch APPROVED (" + std::string(net) + ") " + amount + " sats -> " +
                           payment->to + " txid=" + *sent);
  world::emit(*world, world::events::SendResolved{world->vesk_id(), *sent});
  world::say(world,
             "Approved and sent — " + bch_text(payment->amount) + " BCH to " + payment->to +
                 " is on-chain at " + *sent + ".",
             false);
}

}  // namespace dozez::acts
