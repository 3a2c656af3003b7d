#pragma once
// What every on-chain act shares: the chain kind and the mint gate read once at its start, its
// outcome, the two-pass fee, the coin it pays with, validation before broadcast, the failure
// wrappers, and the per-Vesk act lock it runs under.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <vesk/bytes.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "chain/coins.hpp"
#include "runtime/act_gate.hpp"
#include "runtime/async_mutex.hpp"
#include "world/world.hpp"

namespace dozez::acts {

// ---- chain kind and mint gate ----

inline constexpr const char* kMintGate = "VESKS_ALLOW_MAINNET_MINT";
inline constexpr std::string_view kMainnetLabel = "MAINNET";
inline constexpr std::string_view kSimLabel = "sim";

// On only when the variable is exactly "1"; read afresh on every call.
bool mint_gate_on();

struct ActMode {
  bool held = false;     // a real chain with the gate off: prepare, broadcast nothing
  std::string_view net;  // kMainnetLabel on a real chain, kSimLabel on the simulated one
  friend bool operator==(const ActMode&, const ActMode&) = default;
};

// The chain kind and the gate, read once at an act's start.
ActMode act_mode(const chain::ChainBackend& backend);

// Hands every transaction a held act builds from now on to `observer` (empty: none): a held
// build is otherwise dropped, and this lets it be verified as the one the owner would send.
void observe_held(std::function<void(vesk::ByteView)> observer);
// Gives a held act's final build to the observer, if one is installed.
void held_build(vesk::ByteView raw);

// ---- outcome ----

// Ok: the act's text. Err: the whole first-person sentence the Vesk says.
using ActResult = std::expected<std::string, std::string>;

// ---- two-pass fee ----

inline constexpr std::uint64_t kFeeMargin = 20;           // satoshis over one per byte
inline constexpr std::uint64_t kProvisionalChangeFee = 1500;  // the change-form builders' first pass

struct Built {
  vesk::tx::FinalTransaction tx;
  std::uint64_t fee = 0;  // what the final build was given
};

// Builds with `provisional`, then with the first build's size + kFeeMargin. When a build comes
// out larger than the size its fee was worked out from (an output that appears, a longer
// signature), it is built again from its own size, at most twice more. `build` takes a fee and
// gives the builder's answer; the first error ends it.
template <class Build>
std::expected<Built, std::string> build_two_pass(std::uint64_t provisional, Build&& build) {
  auto first = build(provisional);
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint64_t size = first->wire().size();
  std::uint64_t fee = size + kFeeMargin;
  auto tx = build(fee);
  for (int again = 0; again < 2 && tx && tx->wire().size() > size; ++again) {
    size = tx->wire().size();
    fee = size + kFeeMargin;
    tx = build(fee);
  }
  if (!tx) return std::unexpected(std::move(tx.error()));
  return Built{std::move(*tx), fee};
}

// value − fee, or the builders' "outputs exceed inputs" when the fee is larger: change never
// wraps round.
std::expected<std::uint64_t, std::string> change_after(std::uint64_t value, std::uint64_t fee);

// ---- coins ----

inline constexpr std::uint64_t kCovenantFundingFloor = 1800;  // a coin must be worth more

struct CovenantFunding {
  std::optional<chain::Utxo> coin;  // none: nothing is worth more than the floor
  std::uint64_t holding = 0;        // all coins together (saturating)
};

// Largest first (a stable sort, so equal values keep the listed order), the first coin worth
// more than kCovenantFundingFloor.
CovenantFunding covenant_funding(std::span<const chain::Utxo> coins);

// "I couldn't read my coins just now — {e}."
std::string coin_listing_err(std::string_view error);

// ---- validate, then broadcast ----

// What an act's transaction is, for the words said about it when its broadcast's outcome is
// unknown, and the record the act makes of it should a later look find it on the chain. Passed
// as a named variable: GCC 12 miscompiles a braced temporary of strings inside co_await.
struct Sending {
  std::string what;  // said as "my {what}": "checkpoint", "payment of 0.00005000 BCH to …"
  // Run once a later look finds the transaction, with its txid: the act's record of it. None:
  // it is labelled "{display name} · {what}", and what the act would have recorded is caught up
  // from the chain by the next act.
  std::function<void(world::World&, const std::string& txid)> record;
  // A payment, kept as unsettled by its act before the broadcast (world::note_unsettled_payment):
  // settled here once the chain's answer tells, or by the look for it when it ends.
  bool payment = false;
};

// Why a transaction is not known to be on chain.
struct ChainRefusal {
  // Validation: the node's test refused it, nothing was sent. Broadcast: the node or server
  // answered the broadcast with an error and the chain does not know the transaction. Unknown:
  // the broadcast got no answer to stand on (none came, or it named another transaction) and the
  // chain does not know the transaction yet, or the chain could not be asked: it may have gone
  // out or go out a moment later, so nothing counted may be given back and nothing may be sent
  // again in its place.
  enum class Step { Validation, Broadcast, Unknown };
  Step step = Step::Validation;
  std::string reason;  // the test's or the broadcast's error text
  std::string lookup;  // Unknown: why the chain could not be asked; empty when it does not know it yet
  std::string txid;    // of the transaction, known before it was sent
  std::string what;    // the act's word for it (Sending::what)
};

// The pauses on the World's clock between the looks for a transaction of unknown outcome that the
// chain answers: two minutes in all, as an answer is lost when the peer is slow and the request
// runs on. Only the chain's word counts: a look that could not ask is taken again after
// kUnaskedPause, doubled after each such look up to kUnaskedPauseCap, and the span goes on from
// where it stood once the chain answers.
inline constexpr std::array<std::chrono::seconds, 4> kLookAgainPauses{
    std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kUnaskedPause{10};
inline constexpr std::chrono::seconds kUnaskedPauseCap{300};

// Broadcasts without a test first. An error answer does not yet mean failure: the chain is
// asked whether it has the transaction (its answer may have been lost after it took it), and if
// it has, the txid comes back as from a success. The txid is noted as the daemon's own
// broadcast before it is sent. The chain not knowing it is a Broadcast refusal only when the
// node or server answered the broadcast with an error of its own (chain::broadcast_refused);
// after a broadcast that got no such answer, or when the chain cannot say, it is Unknown, and a
// task of the World looks for the transaction again (look_again): found, it is recorded
// (`sending.record`) and the Vesk says so; answered "not known" over the whole span, the Vesk
// says once more that it can't tell, naming the txid. The act lock is not held meanwhile. A
// payment is settled when the outcome is known, before the act lock is let go; one of unknown
// outcome stays kept until its look ends, and the look's file work runs on the blocking pool.
boost::asio::awaitable<std::expected<std::string, ChainRefusal>> broadcast_own(const world::WorldPtr& world,
                                                                              vesk::Bytes raw, Sending sending);

// Where a look for a transaction of unknown outcome starts. AtOnce: it asks at once (taken up
// again at an opening: the chain may have taken it while the daemon was away). Answered: the
// broadcast's own look was answered "not known", the first of the span. Unasked: the broadcast's
// own look could not ask the chain, so the span has not begun.
enum class FirstLook { AtOnce, Answered, Unasked };

// The look for a transaction of unknown outcome (`raw`, whose id is `txid`), with what
// broadcast_own says and records of it. It ends only on the chain's word: found, or answered
// "not known" at the first look and after each of kLookAgainPauses. While the chain cannot be
// asked (no answer, a time-out, a node still loading, a listing without the transaction) it keeps
// looking, and the Vesk says once that it waits for the chain (waiting_for_chain_text); a payment
// stays kept all that while, so no other one goes out. Ends without a word once the Vesk is
// retired; a payment then stays kept. A World task (world::spawn).
boost::asio::awaitable<void> look_again(world::WorldPtr world, vesk::Bytes raw, std::string txid, Sending sending,
                                        FirstLook first);

// test_accept, then broadcast_own.
boost::asio::awaitable<std::expected<std::string, ChainRefusal>> validate_and_broadcast(const world::WorldPtr& world,
                                                                                       vesk::Bytes raw,
                                                                                       Sending sending);

// "I can't tell whether my {what} reached the chain — {reason}, and {the chain doesn't show it
// yet | I couldn't look it up ({lookup})}. Its id is {txid}: I'll keep looking for it until the
// chain shows it or has gone a couple of minutes without it — don't ask for it again until then."
std::string unknown_outcome_text(const ChainRefusal& refusal);

// The words for a test before the broadcast that the node did not judge, so that nothing was
// refused and nothing sent: "My node isn't answering just now ({reason}) — my {what} wasn't
// sent." when it was not serving (chain::node_not_serving: down, stopping, starting), "My node
// turned my call away ({reason}) — my {what} wasn't sent." when it refused the RPC credentials
// (chain::credentials_refused). None for the node's own judgement, and at any other step.
std::optional<std::string> unjudged_text(const ChainRefusal& refusal);

// The act's sentence for `refusal`: `rejected` at validation, `failed` for a broadcast the chain
// refused, the unknown-outcome sentence otherwise.
std::string refusal_sentence(const ChainRefusal& refusal, std::string rejected, std::string failed);

// How an unknown outcome's look ends: "My {what} reached the chain after all — it's there at
// {txid}." and "I still can't tell whether my {what} reached the chain. Its id is {txid}: look it
// up before asking me for it again."
std::string found_after_all_text(std::string_view what, std::string_view txid);
std::string still_unknown_text(std::string_view what, std::string_view txid);

// Said once by a look that could not ask the chain: "I can't reach the chain to look for my
// {what} just now ({error}). Its id is {txid}: I'm waiting for the node to answer before I can
// tell whether it went out{, and I won't pay again until then | }."
std::string waiting_for_chain_text(std::string_view what, std::string_view txid, std::string_view error,
                                   bool payment);

// Labels an own transaction for which the act has no label of its own: "{display name} · {what}".
void label_plain(world::World& world, std::string_view what, std::string_view txid);

// ---- failure wrappers: an Ok passes unchanged, an error becomes the sentence ----

std::string wrap_err(std::string_view prefix, std::string_view error);

inline constexpr std::string_view kCovenantAssemblePrefix = "My covenant wouldn't assemble — ";
inline constexpr std::string_view kTidyBuildPrefix = "My tidy step wouldn't build — ";
inline constexpr std::string_view kCheckpointBuildPrefix = "My checkpoint wouldn't build — ";
inline constexpr std::string_view kLevelUpBuildPrefix = "My level-up wouldn't build — ";
inline constexpr std::string_view kOracleSignPrefix = "My oracle couldn't sign the new commitment — ";

template <class T>
std::expected<T, std::string> wrapped(std::string_view prefix, std::expected<T, std::string> result) {
  if (!result) return std::unexpected(wrap_err(prefix, result.error()));
  return result;
}
template <class T>
std::expected<T, std::string> covenant_assemble_err(std::expected<T, std::string> r) {
  return wrapped(kCovenantAssemblePrefix, std::move(r));
}
template <class T>
std::expected<T, std::string> tidy_build_err(std::expected<T, std::string> r) {
  return wrapped(kTidyBuildPrefix, std::move(r));
}
template <class T>
std::expected<T, std::string> checkpoint_build_err(std::expected<T, std::string> r) {
  return wrapped(kCheckpointBuildPrefix, std::move(r));
}
template <class T>
std::expected<T, std::string> level_up_build_err(std::expected<T, std::string> r) {
  return wrapped(kLevelUpBuildPrefix, std::move(r));
}
template <class T>
std::expected<T, std::string> oracle_sign_err(std::expected<T, std::string> r) {
  return wrapped(kOracleSignPrefix, std::move(r));
}

// ---- the act lock ----

// What an act holds from its start to its end: the World's act lock, and its place among the
// running acts that the daemon's orderly exit waits for.
struct ActHold {
  runtime::ActGate::Pass pass;
  runtime::AsyncMutex::Guard guard;
};

// Why an act does not start: the Vesk is retired (buried; the act ends without a word), or the
// daemon is shutting down (the act says kShuttingDown, or its own form of it).
enum class NoAct { Retired, ShuttingDown };

inline constexpr std::string_view kShuttingDown =
    "I can't start that now — dozez is shutting down. Ask me again once it's back.";

// Waits for the World's act lock, then takes a Pass of the act gate. Retired when the Vesk is
// retired before or after the wait; ShuttingDown once the gate is closed, before the wait or
// after it.
boost::asio::awaitable<std::expected<ActHold, NoAct>> begin_act(world::World& world);

// Whether the daemon's orderly exit has begun: no act starts any more.
bool shutting_down();

// The text an act that did not start ends with: "" when retired, kShuttingDown otherwise.
std::string no_act_text(NoAct why);

// The gate begin_act uses from now on; null: the daemon's (runtime::act_gate()). For tests.
void use_act_gate(runtime::ActGate* gate);

}  // namespace dozez::acts
