#pragma once
// The simulated chain: an in-memory ledger that takes any well-formed transaction at once.
// Nothing of it is saved. Its books (SimLedger) are kept once per data folder and shared by the
// Worlds of all its Vesks, so a payment or a sweep to a sibling lands where the sibling looks and
// outlives the World that sent it; each World keeps its own sync ramp (SimChain).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

struct SimBooks {
  std::vector<SimCoin> coins;                                   // in the order added
  std::unordered_map<std::string, vesk::Bytes> transactions;  // every one taken in, by txid
  std::unordered_set<std::string> opened;                       // addresses a World was opened with
};

struct SimLedger {
  std::atomic<std::uint64_t> counter{0};  // makes funding txids unique; taken outside the books' lock
  // Lock order: a leaf, nothing else is taken while it is held.
  runtime::NamedMutex<SimBooks> books{"the simulated chain's books"};
  // Sees the bytes of every transaction taken in (tests judge them; the chain checks no
  // script). Called outside the books' lock; a leaf too.
  runtime::NamedMutex<std::function<void(vesk::ByteView)>> observer{"the simulated chain's observer"};
};

// The ledger of the simulated chain of `data_dir` (the same for every spelling of the folder),
// made on first use and kept for the life of the process.
std::shared_ptr<SimLedger> sim_ledger_of(const std::filesystem::path& data_dir);

// One World's view of a ledger.
struct SimChain {
  using Clock = std::chrono::steady_clock;

  // Without a ledger, one of its own.
  explicit SimChain(bool synced, Clock::time_point started = Clock::now(), std::shared_ptr<SimLedger> ledger = nullptr)
      : started(started), synced(synced), ledger(ledger ? std::move(ledger) : std::make_shared<SimLedger>()) {}

  const Clock::time_point started;  // drives the simulated sync ramp
  const bool synced;                // full sync figures from the start
  const std::shared_ptr<SimLedger> ledger;
};

inline constexpr std::string_view kSimUndecodable = "sim: could not decode transaction";

// Credits `address` with a made-up coin at output index 1; its txid is SHA-256 of the address
// text followed by the funding counter (8 bytes, little-endian).
void sim_fund(SimChain& sim, const std::string& address, std::uint64_t value);

// A World of `address` opens on the ledger: the first opening in this process credits the
// balance the Vesk saved (when not 0), as the ledger starts empty with each run; every later one
// finds its coins already on the books and credits nothing. True when it credited.
bool sim_open(SimChain& sim, const std::string& address, std::uint64_t saved_sats);

// The coins paying exactly `address`, in the order they were added.
std::vector<Utxo> sim_list_coins(SimChain& sim, const std::string& address);

// Takes in a transaction as if broadcast: the coins its inputs name leave, then every output
// without token data that pays an address (P2PKH, P2SH or P2SH32) becomes a coin of that address
// under the "bitcoincash" prefix, as a payment does; the transaction is kept. Gives its txid, or
// kSimUndecodable.
std::expected<std::string, std::string> sim_broadcast(SimChain& sim, vesk::ByteView raw);

// Whether the chain took in the transaction `txid`; false when its books are poisoned.
bool sim_knows(SimChain& sim, const std::string& txid);

// The bytes of transaction `txid`, if the chain took it in.
std::optional<vesk::Bytes> sim_transaction(SimChain& sim, const std::string& txid);

// Transaction `txid` in the verbose form of the node's "getrawtransaction" (txid, hash, version,
// size, locktime, hex, vin, and vout with each output's value in BCH, its script's hex and
// address, and its "tokenData"), if the chain took it in. The simulated chain has no blocks, so
// it carries no confirmations, as a transaction in a node's mempool.
std::optional<nlohmann::json> sim_verbose_transaction(SimChain& sim, const std::string& txid);

// Synced: 100 % and 8 peers. Otherwise a ramp over the time since the chain was built: full
// after 45 seconds, one peer more every 5 seconds up to 8.
SyncStatus sim_sync_status(const SimChain& sim, SimChain::Clock::time_point now);

}  // namespace dozez::chain
