#pragma once
// A Vesk's last on-chain act. The covenant is melted to take back the bonded reserve (its State
// NFT burned), then everything the Vesk holds is swept to the owner's address, its badge and
// registry tokens burned on the way, the last sweep carrying the tombstone. Never held: it
// broadcasts on every back end at the owner's word, and its outcome is the melt route's answer.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vesk/bytes.hpp>
#include <vesk/keys.hpp>
#include <vesk/tx.hpp>

#include "store/files.hpp"
#include "world/world.hpp"

namespace dozez::acts {

// ---- the figures ----

inline constexpr std::uint64_t kMeltExitAllowance = 1200;  // the melt's first-pass fee
inline constexpr std::uint64_t kSweepInputBytes = 148;
inline constexpr std::uint64_t kSweepFixedBytes = 44;        // version, counts, lock time, output 0
inline constexpr std::uint64_t kSweepInscriptionBytes = 34;  // plus the inscription itself
inline constexpr std::uint64_t kSweepFeeFloor = 300;
inline constexpr std::uint64_t kSweepDustMargin = 546;
inline constexpr std::uint64_t kMeltAffordMargin = 1746;  // exit allowance + dust margin
inline constexpr std::uint64_t kMeltTopUpMargin = 2246;
// One sweep of more inputs than this (coins or token dust) would pass the network's standard
// transaction size.
inline constexpr std::size_t kSweepBatchCoins = 500;

// max(300, trunc(1.2 × bytes)), worked in double precision and saturating.
std::uint64_t sweep_fee(std::uint64_t estimate_bytes);

// The size estimate of one sweep: 148 bytes an input and 44 more, plus 34 and the inscription
// when it is carried.
std::uint64_t sweep_estimate_bytes(std::size_t inputs, std::optional<std::size_t> inscription_bytes);

// The affordability check's sweep fee estimate: sweep_fee(148 × max(coins, 1) + L + 78).
std::uint64_t melt_sweep_estimate(std::size_t coins, std::size_t inscription_bytes);

// The top-up the affordability refusal asks for (estimate + 2246 − holding, floored at 0), or
// nothing when operating + reserve > estimate + 1746. Sums saturate.
std::optional<std::uint64_t> melt_top_up(std::uint64_t operating, std::uint64_t reserve, std::uint64_t estimate);

// ---- one sweep ----

// What every attempt of one sweep shares (built with designated initializers: the key has no
// empty form).
struct SweepPlan {
  std::uint64_t coin_total = 0;  // of `coins`
  vesk::Bytes script;            // where the sweep pays
  bool inscribed = false;
  vesk::Bytes inscription;
  std::vector<vesk::tx::Coin> coins;
  vesk::SecretKey key;
};

// Output 0 pays the sweep script (coin total + the token coins) − fee, floored at 0; output 1
// is the OP_RETURN of the inscription when it is carried; no change. Spends the coins in order,
// then the token coins in order. "I couldn't build the sweep — {e}." on failure.
std::expected<vesk::tx::FinalTransaction, std::string> build_sweep(const SweepPlan& plan, std::uint64_t fee,
                                                                  std::span<const vesk::tx::TokenCoin> token_coins);

// What one sweep of the estate spends: the next `tokens` of the token dust, then the next
// `coins` of the coins, each taken in their order.
struct SweepBatch {
  std::size_t tokens = 0;
  std::size_t coins = 0;
  bool operator==(const SweepBatch&) const = default;
};

// The sweeps of an estate of `tokens` token-dust outputs and `coins` coins, in the order they go
// out (the last one carries the tombstone): the dust first, then the coins, cut into batches of
// kSweepBatchCoins inputs from the front. A last batch under half that size is evened out with the
// one before it, so no sweep is left too small to pay its own fee. Empty for no inputs.
std::vector<SweepBatch> sweep_batches(std::size_t tokens, std::size_t coins);

// ---- the act ----

// A melt that went through: the txid of its final sweep, the last sweep any of its runs sent (a
// run cut short among them; "" only when none ever had anything to move), and the note that says
// how many tokens stayed at its address and why, when the sweeps carrying them were refused
// (never of its own registry: that fails the act), and what went out ("" when every token was
// burned).
struct Melted {
  std::string txid;
  std::string note;
  bool operator==(const Melted&) const = default;
};

// A melt that did not go through: the first-person message for the owner, and, when state.json
// would not keep what the melt judged the Vesk's or a transaction it was about to send, the
// store's failure (nothing went out then, or nothing more).
struct MeltFailure {
  std::string text;
  std::optional<store::Failure> unkept;

  // Most failures are their message alone.
  MeltFailure(std::string message) : text(std::move(message)) {}  // NOLINT(google-explicit-constructor)
  MeltFailure(std::string message, store::Failure failure) : text(std::move(message)), unkept(std::move(failure)) {}

  friend bool operator==(const MeltFailure& a, const MeltFailure& b) { return a.text == b.text && a.unkept == b.unkept; }
  friend bool operator==(const MeltFailure& f, std::string_view text) { return f.text == text; }
  friend bool operator==(const MeltFailure& f, const std::string& text) { return f.text == text; }
  friend bool operator==(const MeltFailure& f, const char* text) { return f.text == text; }
  friend std::ostream& operator<<(std::ostream& out, const MeltFailure& f) { return out << f.text; }
};

using MeltResult = std::expected<Melted, MeltFailure>;

// The melt's Err while the node is still being shown the Vesk's past and a token naming the
// Vesk may yet prove to be its own.
inline constexpr std::string_view kMeltPastNotYet =
    "My node is still reading my past from the chain, so I can't tell yet what of mine sits in my covenant and at "
    "my address. Nothing melted, nothing wiped — ask me again in a few minutes.";

// The melt's Err when the daemon's orderly exit began before it could start.
inline constexpr std::string_view kMeltShuttingDown =
    "I can't melt now — dozez is shutting down. Nothing melted, nothing wiped; ask me again once it's back.";

// Runs once the act has succeeded, in its task and under its act lock, with the sweep txid.
using OnMelted = std::function<boost::asio::awaitable<void>(std::string txid)>;

// Melts and sweeps to `address` with the tombstone `inscription`. On a real chain the record is
// first brought up to the chain (a genesis that went out unrecorded is melted like any other, the
// skills registry is caught up), and what is swept and burned is what the chain lists at the
// Vesk's address, the mempool counted, so a melt or sweep whose record was lost is never made
// twice. What it judges the Vesk's (the souls of the State NFTs it melts, the registries it burns)
// is kept in state.json before anything goes out (a state.json that does not take it stops the
// act there: MeltFailure::unkept), and a later melt burns with it every token of those registries
// and every badge bound to those souls still at the address. So is each transaction it sends,
// before its broadcast; a later melt asks the chain for those whose outcome a run cut short did
// not learn, names those the chain took (its answer, the daemon's own transactions, the console)
// and never one it did not. A node not serving, or refusing the credentials, is said as such. The estate goes in as many sweeps as
// the size limit needs (sweep_batches), the Vesk's own tokens first; a sweep whose tokens are
// refused goes again without them, and the tokens go again by themselves after the rest. Tokens
// of a stranger's that still stay are said in the note and on the console; any of the Vesk's own
// registry still at its address fails the act, so that the Vesk is kept until a melt takes them
// home. Ok: as Melted says. Err: the first-person message for the owner, or "" when the Vesk was
// retired before the act could start; once a melt or a sweep went out, the message names each
// that went, what stays and that a melt again finishes it (MeltProgress). The act runs
// as a task of its own (world::spawn) under the World's act lock, which the caller awaits: a
// caller that goes away leaves it running to its end, `on_melted` included.
boost::asio::awaitable<MeltResult> melt_and_sweep(world::WorldPtr world, std::string address, std::string inscription,
                                                  OnMelted on_melted = {});

}  // namespace dozez::acts
