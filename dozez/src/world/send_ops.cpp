#include "world/send_ops.hpp"

#include <string>
#include <utility>
#include <vector>

#include "chain/amount.hpp"
#include "runtime/wall_clock.hpp"
#include "store/spend_file.hpp"
#include "store/unsettled_file.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/memory_log.hpp"
#include "world/speech.hpp"
#include "world/tool_ops.hpp"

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

namespace {

// False when spend.json could not be written (its console line printed).
bool persist_spend(const World& world, const WalletState& w) {
  if (!world.writes_files()) return true;
  return store::save_spend(world.home(), {w.spend_day, w.spent_today});
}

// False when unsettled.json could not be written (its console line printed).
bool persist_unsettled(const World& world, const WalletState& w) {
  if (!world.writes_files()) return true;
  return store::save_unsettled(world.home(), {w.unsettled_payments, w.unsettled_record_lost});
}

// Counts `amount` and persists the total; when the write fails the count is taken back, so
// memory never runs ahead of the file. The day counted on, or none.
std::optional<std::uint64_t> count_and_persist(const World& world, WorldState& s, std::uint64_t amount) {
  WalletState& w = s.wallet;
  const std::uint64_t day_before = w.spend_day;
  const std::uint64_t spent_before = w.spent_today;
  const std::uint64_t day = count_spent_today(world, s, amount);
  if (persist_spend(world, w)) return day;
  w.spend_day = day_before;
  w.spent_today = spent_before;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> count_spent_today(World& world, std::uint64_t amount) {
  return with_state(world, [&](WorldState& s) { return count_and_persist(world, s, amount); })
      .value_or(std::nullopt);
}

SpendDecision spend_decision(const SpendPolicy& policy, std::uint64_t amount,
                             std::uint64_t spent_today) {
  switch (policy.mode) {
    case SpendMode::Autonomous: return SpendDecision::Send;
    case SpendMode::ConfirmEach: return SpendDecision::Hold;
    case SpendMode::Cap: break;
  }
  const bool per_tx_ok = policy.per_tx_cap == 0 || amount <= policy.per_tx_cap;
  const bool daily_ok = policy.daily_cap == 0 ||
                        (amount <= policy.daily_cap && spent_today <= policy.daily_cap - amount);
  return per_tx_ok && daily_ok ? SpendDecision::Send : SpendDecision::Hold;
}

std::expected<std::uint64_t, HoldReason> reserve_spend(World& world, std::uint64_t amount) {
  return with_state(world, [&](WorldState& s) -> std::expected<std::uint64_t, HoldReason> {
           const std::uint64_t today = runtime::utc_day(world.wall_clock());
           WalletState& w = s.wallet;
           const std::uint64_t spent = w.spend_day == today ? w.spent_today : 0;
           if (spend_decision(spend_policy_of(s.settings), amount, spent) == SpendDecision::Hold) {
             return std::unexpected(HoldReason::Policy);
           }
           if (w.unsettled_record_lost) return std::unexpected(HoldReason::RecordLost);
           const auto day = count_and_persist(world, s, amount);
           if (!day) return std::unexpected(HoldReason::Unstored);
           return *day;
         }).value_or(std::unexpected(HoldReason::Policy));
}

void release_spend(World& world, std::uint64_t amount, std::uint64_t day) {
  (void)with_state(world, [&](WorldState& s) {
    WalletState& w = s.wallet;
    if (w.spend_day != day || day != runtime::utc_day(world.wall_clock())) return;
    w.spent_today = w.spent_today > amount ? w.spent_today - amount : 0;
    // A failed write leaves the file higher than memory: a restart over-counts, never under.
    (void)persist_spend(world, w);
  });
}

std::string prepared_line(const PendingSend& payment) {
  return "send_bch PREPARED (awaiting approval) " + std::to_string(payment.amount) + " sats -> " +
         payment.to;
}

void propose_send(World& world, PendingSend payment) {
  events::SendProposed proposed{world.vesk_id(), payment.to, payment.amount, payment.fee,
                                payment.txid};
  const std::string line = prepared_line(payment);
  auto displaced = hold_send(world, std::move(payment));
  if (!displaced) return;
  if (*displaced) emit(world, events::SendResolved{world.vesk_id(), std::nullopt});
  emit(world, std::move(proposed));
  memory_append(world, vesk::memory::MemoryKind::System, line);
}

void drop_held_send(World& world) {
  if (clear_pending_send(world)) emit(world, events::SendResolved{world.vesk_id(), std::nullopt});
}

bool note_unsettled_payment(World& world, store::UnsettledPayment payment) {
  return with_state(world, [&](WorldState& s) {
           WalletState& w = s.wallet;
           w.unsettled_payments.push_back(std::move(payment));
           const bool lost = std::exchange(w.unsettled_record_lost, false);
           if (persist_unsettled(world, w)) return true;
           w.unsettled_payments.pop_back();
           w.unsettled_record_lost = lost;
           return false;
         }).value_or(false);
}

void settle_payment(World& world, std::string_view txid) {
  (void)with_state(world, [&](WorldState& s) {
    WalletState& w = s.wallet;
    if (std::erase_if(w.unsettled_payments, [&](const store::UnsettledPayment& p) { return p.txid == txid; }) == 0) {
      return;
    }
    (void)persist_unsettled(world, w);
  });
}

std::optional<std::string> unsettled_payment(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<std::string> {
           if (s.wallet.unsettled_payments.empty()) return std::nullopt;
           return s.wallet.unsettled_payments.front().txid;
         }).value_or(std::nullopt);
}

std::vector<store::UnsettledPayment> unsettled_payments(World& world) {
  return with_state(world, [](const WorldState& s) { return s.wallet.unsettled_payments; })
      .value_or(std::vector<store::UnsettledPayment>{});
}

void reject_send(const WorldPtr& world) {
  if (!take_pending_send(*world)) return;
  emit(*world, events::SendResolved{world->vesk_id(), std::nullopt});
  memory_append(*world, vesk::memory::MemoryKind::System, kRejectedLine);
  say(world, std::string(kRejectedSaid), false);
}

}  // namespace dozez::world
