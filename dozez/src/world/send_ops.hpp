#pragma once
// The payment held for the owner's approval, and the day's spent total. Each operation takes
// the state lock once; nothing here is persisted.
//
// An approval takes the held payment out before it broadcasts anything, so two approvals never
// send one payment twice, and names the txid the owner saw, so a payment proposed meanwhile is
// never sent unseen nor dropped. The day's total is counted by count_spent_today alone.
#include <cstdint>
#include <optional>
#include <string_view>

#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::string_view kRejectedLine = "send_bch REJECTED by owner";
inline constexpr std::string_view kRejectedSaid =
    "Understood — I won't send it. That payment's cancelled.";

// A copy of the held payment: empty when none is held, Poisoned apart from it.
Locked<std::optional<PendingSend>> pending_send(World& world);

// Takes the held payment out, leaving the slot empty, when one is held and, if `txid` is given,
// its txid is exactly that one; otherwise leaves the slot as it is. The payment taken, or none
// (also when poisoned).
std::optional<PendingSend> take_pending_send(World& world,
                                             std::optional<std::string_view> txid = std::nullopt);

// Empties the slot. The payment that was held, or none (also when poisoned).
std::optional<PendingSend> clear_pending_send(World& world);

// Adds `amount` to the total of the World's current UTC day (its wall clock), starting a new
// total at 0 when the stored one is of another day, saturating at the largest u64. The day it
// counted on; none when poisoned.
std::optional<std::uint64_t> count_spent_today(World& world, std::uint64_t amount);
// The same inside a hold the caller already has on `state`.
std::uint64_t count_spent_today(const World& world, WorldState& state, std::uint64_t amount);

// The owner rejects the held payment: takes it, then emits send.resolved without a txid,
// appends kRejectedLine (kind system) and says kRejectedSaid, in that order. With nothing held,
// or when poisoned, nothing happens. Not under a state guard.
void reject_send(const WorldPtr& world);

}  // namespace dozez::world
