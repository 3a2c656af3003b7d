#pragma once
// What every on-chain act shares: the chain kind and the mint gate read once at its start, its
// outcome, the two-pass fee, the coin it pays with, validation before broadcast, the failure
// wrappers, and the per-Vesk act lock it runs under.
#include <boost/asio/awaitable.hpp>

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

struct ChainRefusal {
  enum class Step { Validation, Broadcast };
  Step step = Step::Validation;
  std::string reason;
};

// Broadcasts without a test first; the txid is noted as the daemon's own broadcast before it is
// handed back, or the back end's error text.
boost::asio::awaitable<std::expected<std::string, std::string>> broadcast_own(
    chain::ChainBackend& backend, vesk::Bytes raw);

// test_accept, then broadcast; the txid the back end reports, noted as the daemon's own
// broadcast before it is handed back.
boost::asio::awaitable<std::expected<std::string, ChainRefusal>> validate_and_broadcast(
    chain::ChainBackend& backend, vesk::Bytes raw);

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

// Waits for the World's act lock. Nothing once the Vesk is retired (buried), before or after the
// wait: the act then ends without a word.
boost::asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> begin_act(world::World& world);

}  // namespace dozez::acts
