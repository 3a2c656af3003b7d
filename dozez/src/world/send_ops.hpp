#pragma once
// The payment held for the owner's approval, and the day's spent total. Each operation takes
// the state lock once. The held payment lives in memory only; the day's total is written to
// spend.json in the same hold that changes it, before any broadcast, so a crash can only
// over-count. A count that cannot be written is taken back and its payment does not go out:
// nothing is sent that a restart would not find counted.
//
// An approval takes the held payment out before it broadcasts anything, so two approvals never
// send one payment twice, and names the txid the owner saw, so a payment proposed meanwhile is
// never sent unseen nor dropped. The day's total is counted by count_spent_today alone.
//
// A payment is counted before its broadcast (reserve_spend for a payment the spend policy
// judges, count_spent_today for an approved one) and released if the broadcast fails, so two
// payments decided at once can never both pass the daily cap.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/unsettled_file.hpp"
#include "world/settings_ops.hpp"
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

enum class SpendDecision { Hold, Send };

// The hold rule. ConfirmEach holds, Autonomous sends. Cap sends when the amount is at most the
// per-payment cap and the amount plus `spent_today` at most the daily cap (0: no such limit);
// no sum wraps.
SpendDecision spend_decision(const SpendPolicy& policy, std::uint64_t amount,
                             std::uint64_t spent_today);

// Why a payment the tool built waits for the owner.
enum class HoldReason {
  Policy,      // the hold rule holds it (also when poisoned)
  Unstored,    // the rule would send it, but spend.json could not be written to count it
  RecordLost,  // the rule would send it, but unsettled.json did not read at the opening
};

// In one hold: rolls the day over, applies the hold rule and, on Send, counts `amount` and
// persists the total. The day it was counted on when the payment may go out now; else why it
// must be held (Policy before RecordLost before Unstored).
std::expected<std::uint64_t, HoldReason> reserve_spend(World& world, std::uint64_t amount);

// Takes back a count whose broadcast failed, while `day` is still the counted day; never below
// 0. Persists the total.
void release_spend(World& world, std::uint64_t amount, std::uint64_t day);

// Holds `payment` for the owner: a payment it displaces is first closed with send.resolved
// without a txid; then send.proposed and the kPreparedLine memory line. Not under a state guard.
void propose_send(World& world, PendingSend payment);

// After a direct send: a payment that was held is dropped and closed with send.resolved without
// a txid. Nothing happens when none was held. Not under a state guard.
void drop_held_send(World& world);

// "send_bch PREPARED (awaiting approval) {amount} sats -> {to}"
std::string prepared_line(const PendingSend& payment);

// Adds `amount` to the total of the World's current UTC day (its wall clock), starting a new
// total at 0 when the stored one is of another day, saturating at the largest u64, and persists
// the total. The day it counted on; none when poisoned or when the total could not be written
// (then nothing is counted).
std::optional<std::uint64_t> count_spent_today(World& world, std::uint64_t amount);
// The same inside a hold the caller already has on `state`; it does not persist.
std::uint64_t count_spent_today(const World& world, WorldState& state, std::uint64_t amount);

// A payment is kept as unsettled from before its broadcast until its outcome is known: the
// chain answered, a look found it, or the chain answered the look's whole span without it (a look
// that cannot ask the chain keeps it). While one is kept no other payment goes out, as the retry
// of a payment that did go out pays twice. Kept in memory and in
// unsettled.json, written in the same hold: called off the I/O threads (run_blocking).
//
// Keeps `payment`. While the record is lost only the owner's approval sends a payment (the
// hold rule holds every other), so keeping one also ends that hold. False, with nothing kept,
// when unsettled.json could not be written or the lock is poisoned: the payment must not go out.
bool note_unsettled_payment(World& world, store::UnsettledPayment payment);
// Drops the payment `txid`. When the file cannot be written it still holds it: the next opening
// looks for it once more.
void settle_payment(World& world, std::string_view txid);
// The txid of the oldest payment kept; none when there is none (also when poisoned).
std::optional<std::string> unsettled_payment(World& world);
// Every payment kept, oldest first; empty when poisoned.
std::vector<store::UnsettledPayment> unsettled_payments(World& world);

// The owner rejects the held payment: takes it, then emits send.resolved without a txid,
// appends kRejectedLine (kind system) and says kRejectedSaid, in that order. With nothing held,
// or when poisoned, nothing happens. Not under a state guard.
void reject_send(const WorldPtr& world);

}  // namespace dozez::world
