#pragma once
// The simulated chain: an in-memory ledger that takes any well-formed transaction at once. One
// per world in the "sim" chain mode; nothing of it is saved.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <vesk/bytes.hpp>

#include "chain/coins.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::chain {

struct SimCoin {
  std::string address;  // CashAddr with its prefix
  std::string txid;     // 64 lowercase hex characters
  std::uint32_t vout = 0;
  std::uint64_t value = 0;
  bool operator==(const SimCoin&) const = default;
};

struct SimChain {
  using Clock = std::chrono::steady_clock;

  explicit SimChain(bool synced, Clock::time_point started = Clock::now()) : started(started), synced(synced) {}

  const Clock::time_point started;  // drives the simulated sync ramp
  const bool synced;                // full sync figures from the start
  std::atomic<std::uint64_t> counter{0};  // makes funding txids unique; taken outside the coin lock
  // In the order added. Lock order: a leaf, nothing else is taken while it is held.
  runtime::NamedMutex<std::vector<SimCoin>> coins{"the simulated chain's coin list"};
  // Sees the bytes of every transaction taken in (tests judge them; the chain checks no
  // script). Called outside the coin lock; a leaf too.
  runtime::NamedMutex<std::function<void(vesk::ByteView)>> observer{"the simulated chain's observer"};
  // The txids of every transaction taken in. A leaf, taken outside the coin lock.
  runtime::NamedMutex<std::unordered_set<std::string>> taken{"the simulated chain's transactions"};
};

inline constexpr std::string_view kSimUndecodable = "sim: could not decode transaction";

// Credits `address` with a made-up coin at output index 1; its txid is SHA-256 of the address
// text followed by the funding counter (8 bytes, little-endian).
void sim_fund(SimChain& sim, const std::string& address, std::uint64_t value);

// The coins paying exactly `address`, in the order they were added.
std::vector<Utxo> sim_list_coins(SimChain& sim, const std::string& address);

// Takes in a transaction as if broadcast: the coins its inputs name leave, then every output
// without token data that pays an address (P2PKH, P2SH or P2SH32) becomes a coin of that address
// under the "bitcoincash" prefix, as a payment does. Gives its txid, or kSimUndecodable.
std::expected<std::string, std::string> sim_broadcast(SimChain& sim, vesk::ByteView raw);

// Whether the chain took in the transaction `txid`; false when its books are poisoned.
bool sim_knows(SimChain& sim, const std::string& txid);

// Synced: 100 % and 8 peers. Otherwise a ramp over the time since the chain was built: full
// after 45 seconds, one peer more every 5 seconds up to 8.
SyncStatus sim_sync_status(const SimChain& sim, SimChain::Clock::time_point now);

}  // namespace dozez::chain
