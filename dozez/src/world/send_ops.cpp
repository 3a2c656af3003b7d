#include "world/send_ops.hpp"

#include <string>
#include <utility>

#include "chain/amount.hpp"
#include "runtime/wall_clock.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/memory_log.hpp"
#include "world/speech.hpp"

namespace dozez::world {

Locked<std::optional<PendingSend>> pending_send(World& world) {
  return with_state(world, [](const WorldState& s) { return s.wallet.pending_send; });
}

std::optional<PendingSend> take_pending_send(World& world, std::optional<std::string_view> txid) {
  return with_state(world, [&](WorldState& s) -> std::optional<PendingSend> {
           auto& held = s.wallet.pending_send;
           if (!held || (txid && held->txid != *txid)) return std::nullopt;
           return std::exchange(held, std::nullopt);
         }).value_or(std::nullopt);
}

std::optional<PendingSend> clear_pending_send(World& world) {
  return with_state(world, [](WorldState& s) {
           return std::exchange(s.wallet.pending_send, std::nullopt);
         }).value_or(std::nullopt);
}

std::uint64_t count_spent_today(const World& world, WorldState& state, std::uint64_t amount) {
  const std::uint64_t today = runtime::utc_day(world.wall_clock());
  WalletState& w = state.wallet;
  if (w.spend_day != today) {
    w.spend_day = today;
    w.spent_today = 0;
  }
  w.spent_today = chain::add_sats(w.spent_today, amount);
  return today;
}

std::optional<std::uint64_t> count_spent_today(World& world, std::uint64_t amount) {
  return with_state(world, [&](WorldState& s) {
           return std::optional(count_spent_today(world, s, amount));
         }).value_or(std::nullopt);
}

void reject_send(const WorldPtr& world) {
  if (!take_pending_send(*world)) return;
  emit(*world, events::SendResolved{world->vesk_id(), std::nullopt});
  memory_append(*world, vesk::memory::MemoryKind::System, kRejectedLine);
  say(world, std::string(kRejectedSaid), false);
}

}  // namespace dozez::world
