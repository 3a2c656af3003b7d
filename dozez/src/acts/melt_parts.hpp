#pragma once
// The parts of the melt (acts/melt.hpp), for the act's own files only: the melt of the covenant
// (melt_covenant.cpp), what of the estate is the Vesk's (melt_estate.cpp), the sweeps
// (melt_sweep.cpp) and the act that runs them (melt.cpp). Each runs in the act's task, under its
// act lock.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vesk/bytes.hpp>
#include <vesk/memory.hpp>
#include <vesk/tx.hpp>

#include "acts/frame.hpp"
#include "acts/locate.hpp"
#include "acts/melt.hpp"
#include "acts/melt_progress.hpp"
#include "chain/backend.hpp"
#include "chain/coins.hpp"
#include "store/files.hpp"
#include "world/act_ops.hpp"
#include "world/world.hpp"

namespace dozez::acts::melt_parts {

using Kind = vesk::memory::MemoryKind;

inline constexpr std::string_view kBusy = "Something's busy — I couldn't reach my wallet.";
inline constexpr std::string_view kAmountOverflow = "amount overflow";
inline constexpr std::string_view kMeltLabel = "melt · reserve reclaimed";
inline constexpr std::string_view kSweepLabel = "melt · estate swept home";

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

template <class Range, class Value>
std::optional<std::uint64_t> checked_sum(const Range& items, Value value) {
  std::optional<std::uint64_t> sum = 0;
  for (const auto& item : items) {
    sum = checked_add(*sum, value(item));
    if (!sum) return std::nullopt;
  }
  return sum;
}

// The sats of `dust`, saturating: a figure for the owner, never a sum that is spent.
std::uint64_t dust_sats(std::span<const vesk::tx::TokenCoin> dust);

// ---- the melt's transactions, kept with its record (melt_sends.cpp) ----

inline constexpr std::string_view kCovenantMelt = "covenant melt";
inline constexpr std::string_view kSweep = "sweep";

// Why a transaction of the melt did not go out, or may not have.
struct SendFailure {
  // The chain's refusal, or its unknown outcome (the test and the broadcast, as
  // validate_and_broadcast gives them); nothing when it was not broadcast for `unkept` or `busy`.
  std::optional<ChainRefusal> refusal;
  std::optional<store::Failure> unkept;  // state.json did not keep it, so it was not broadcast
  bool busy = false;                     // the World's lock is poisoned: not broadcast
};

// `raw`, the melt's `what` (kCovenantMelt, kSweep), tested, then kept with the melt's record
// (world::record_melt_tx), then broadcast: kept as sent once the chain took it, forgotten when
// the chain refused it, kept unsent while its outcome is unknown, for a later melt to ask the
// chain. A look that finds it after all labels it. The txid, or why it did not go out.
boost::asio::awaitable<std::expected<std::string, SendFailure>> send_melt_tx(const world::WorldPtr& world,
                                                                             vesk::Bytes raw, std::string what);

// The sentence of a send that neither the chain nor the node judged: state.json did not keep
// it, the World was busy, the node was not answering or refused the credentials (unjudged_text).
// None for a refusal or an unknown outcome, which the act words itself.
std::optional<std::string> unsent_text(const SendFailure& failure, std::string_view what);

// The transactions earlier runs of the melt kept: each whose outcome they did not learn asked of
// the chain (own_transaction), kept as sent once it shows it and left unsent otherwise; each sent
// one named among the daemon's own transactions (for a restart forgot them). The chain's error
// text when it could not be asked; the busy text when poisoned.
boost::asio::awaitable<std::optional<std::string>> settle_earlier_sends(const world::WorldPtr& world);

// The melt's final sweep: the last sweep any of its runs sent (kept as sent), "" when none did.
// The console line naming every transaction its runs sent, when any did.
std::string final_sweep_of(world::World& world);
void say_melt_sends(world::World& world);

// ---- the covenant (melt_covenant.cpp) ----

// The sweep address's script is the Vesk's own, or its covenant's.
bool strands(const world::MeltPlan& plan, const vesk::Bytes& sweep_script);

// The State NFTs at the covenant to melt: the one on record, where it sits now (or nothing, with
// a note that an earlier melt went out unrecorded), then `others`. Err: the act's message.
boost::asio::awaitable<std::expected<std::vector<vesk::tx::TokenCoin>, std::string>> covenant_coins(
    const world::WorldPtr& world, const world::MeltPlan& plan, const vesk::Bytes& redeem,
    const std::vector<CovenantToken>& others);

// Melts each of `states` (State NFTs at the covenant: the first the one on record, if any), each
// funded by the largest coin there is then, and updates `coins` to what the sweep spends; each
// melt that goes out is added to `progress`. Err: the act's message, naming what went out and
// what stays (beside `dust`, the token dust at the address) once a melt went; such a melt stays
// recorded. A melt state.json did not keep gives its failure (MeltFailure::unkept).
boost::asio::awaitable<std::expected<void, MeltFailure>> melt_covenant(const world::WorldPtr& world,
                                                                       const world::MeltPlan& plan,
                                                                       std::vector<chain::Utxo>& coins,
                                                                       std::size_t inscription_bytes,
                                                                       const std::vector<vesk::tx::TokenCoin>& states,
                                                                       const std::vector<vesk::tx::TokenCoin>& dust,
                                                                       MeltProgress& progress);

// ---- what of the estate is the Vesk's (melt_estate.cpp) ----

// The token dust the sweeps burn, the Vesk's own registry's first: those a melt may not leave
// behind and still bury the Vesk.
struct EstateDust {
  std::vector<vesk::tx::TokenCoin> tokens;
  std::size_t own = 0;  // the first `own` of `tokens`
};

// What the sweep burns. On a real chain, of what the chain lists at the Vesk's address (`listed`):
// every token of `registries`, and every badge bound to one of `souls` (the categories of its
// State NFTs) whatever its registry, as the soul still tells them once a registry's minting token
// is gone. The Vesk's own go first, so that a sweep cut short leaves none of them behind a
// stranger's: its registry on record (caught up with the chain) in its order (the minting token,
// the badges as earned, any the record lacks), then the registries shaped as its own (one minting
// token, one badge per skill), then the rest as listed. On the simulated chain (which keeps none)
// the coins rebuilt from the record, all of the Vesk's own registry.
EstateDust estate_dust(const world::MeltPlan& plan, const std::optional<std::vector<chain::TokenUtxo>>& listed,
                       const std::vector<std::string>& registries, const std::vector<std::string>& souls);

// Whether any of `tokens` is still unspent at the Vesk's address `script` (hex), as the chain
// says; one it cannot say of counts as there. A token the record names that the chain never held
// (on the simulated chain, which lists no tokens) is not.
boost::asio::awaitable<bool> any_left(const world::WorldPtr& world, std::span<const vesk::tx::TokenCoin> tokens,
                                      std::string script);

// ---- the sweeps (melt_sweep.cpp) ----

// Sweeps `coins` and `dust` home in sweep_batches, each sweep that goes out added to `progress`;
// a batch whose tokens were refused goes again, its tokens alone, after the rest. Err: the act's
// message, naming what went out and what stays once anything did, also when any of the Vesk's
// own registry's tokens stays at its address: the Vesk is buried only without them.
boost::asio::awaitable<MeltResult> sweep_estate(const world::WorldPtr& world, const world::MeltPlan& plan,
                                                const vesk::Bytes& sweep_script, const std::vector<chain::Utxo>& coins,
                                                const EstateDust& estate, const std::string& inscription,
                                                MeltProgress& progress);

}  // namespace dozez::acts::melt_parts
