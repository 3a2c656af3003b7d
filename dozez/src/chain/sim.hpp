#pragma once
// The simulated chain: a ledger that takes at once any well-formed transaction whose inputs it
// holds unspent. Its books (SimLedger) are kept once per data folder and shared by the Worlds of
// all its Vesks, so a payment or a sweep to a sibling lands where the sibling looks and outlives
// the World that sent it; a data folder's books are written to its "sim-ledger.json" at every
// change and read back at the next start. Each World keeps its own sync ramp (SimChain).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vesk/bytes.hpp>
#include <vesk/tx.hpp>

#include "chain/coins.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::chain {

struct SimCoin {
  std::string address;  // CashAddr with its prefix
  std::string txid;     // 64 lowercase hex characters
  std::uint32_t vout = 0;
  std::uint64_t value = 0;
  bool operator==(const SimCoin&) const = default;

  static constexpr std::string_view kName = "SimCoin";
  void fields(auto& f) {
    f.required("address", address);
    f.required("txid", txid);
    f.required("vout", vout);
    f.required("value", value);
  }
};

// An output: its transaction's id and its index.
using SimOutpoint = std::pair<std::string, std::uint32_t>;

struct SimBooks {
  std::vector<SimCoin> coins;                                   // plain coins, in the order added
  std::unordered_map<std::string, vesk::Bytes> transactions;  // every one taken in, by txid
  std::unordered_set<std::string> opened;                       // addresses a World was opened with
  // Token outputs taken on a Vesk's word at its first opening (see sim_open), until spent.
  std::set<SimOutpoint> held;
  std::set<SimOutpoint> spent;  // every output a transaction taken in spends
};

struct SimLedger {
  // Kept in `file` between runs; an empty path keeps it in memory only.
  explicit SimLedger(std::filesystem::path file = {}) : file(std::move(file)) {}

  const std::filesystem::path file;
  std::atomic<std::uint64_t> counter{0};  // makes funding txids unique; taken outside the books' lock
  // Held briefly: to read, to copy the books for a change and to put the changed ones in place.
  // Lock order: a leaf, nothing else is taken while it is held.
  runtime::NamedMutex<SimBooks> books{"the simulated chain's books"};
  // Held through each change of the books, from their copy across the file's write to the swap:
  // changes are made one at a time and reach the file in order. Taken before the books' lock.
  runtime::NamedMutex<bool> changing{"the simulated chain's ledger file", false};
  // Sees the bytes of every transaction taken in (tests judge them; the chain checks no
  // script). Called outside the books' lock; a leaf too.
  runtime::NamedMutex<std::function<void(vesk::ByteView)>> observer{"the simulated chain's observer"};
};

inline constexpr std::string_view kSimLedgerFile = "sim-ledger.json";

// The ledger of the simulated chain of `data_dir` (the same for every spelling of the folder),
// read by load_sim_ledger on first use and kept for the life of the process. File work.
std::shared_ptr<SimLedger> sim_ledger_of(const std::filesystem::path& data_dir);

// The ledger kept in <data_dir>/sim-ledger.json, read now; every change is written back there
// whole (write_atomic), the file work done by the caller of the change. Never fails: a missing
// file gives empty books with the line "dozez: simulated chain: no ledger in {data_dir} yet —
// starting an empty one"; a damaged one is moved aside (its own line) and gives empty books; one
// that cannot be read gives empty books that are never written, with a line saying so.
std::shared_ptr<SimLedger> load_sim_ledger(const std::filesystem::path& data_dir);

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
// The refusals of a transaction's inputs, in the node's words: one the books do not hold (it
// never was, or it is an OP_RETURN output); one a transaction taken in spends already (the
// simulated chain has no blocks, so all of them wait in its mempool); one named twice.
inline constexpr std::string_view kSimMissingInputs = "sim: bad-txns-inputs-missingorspent";
inline constexpr std::string_view kSimConflict = "sim: txn-mempool-conflict";
inline constexpr std::string_view kSimDuplicateInputs = "sim: bad-txns-inputs-duplicate";
// A change whose ledger file could not be written is refused with this, then the reason in
// brackets; the books stay as they were.
inline constexpr std::string_view kSimUnwritten = "sim: the ledger could not be written";

// Credits `address` with a made-up coin at output index 1; its txid is SHA-256 of the address
// text followed by the funding counter (8 bytes, little-endian). Writes the ledger's file; when
// that fails, nothing is credited and the reason (kSimUnwritten …) comes back.
std::expected<void, std::string> sim_fund(SimChain& sim, const std::string& address, std::uint64_t value);

// A World of `address` opens on the ledger. The first opening on these books (in this run or an
// earlier one whose books were kept) takes the Vesk's saved state at its word, as the books may
// have started after it or been lost: it credits the balance the Vesk saved (when not 0) and
// holds output 0 of each of `saved_token_txids` (its covenant, its minting token) that the books
// do not know. Every later opening finds all of it on the books and adds nothing. True when it
// credited the balance. Writes the ledger's file when it changed the books; when that fails,
// the books stay as they were (the opening is not counted, the next one tries again) and it
// credited nothing.
bool sim_open(SimChain& sim, const std::string& address, std::uint64_t saved_sats,
              const std::vector<std::string>& saved_token_txids = {});

// The coins paying exactly `address`, in the order they were added.
std::vector<Utxo> sim_list_coins(SimChain& sim, const std::string& address);

// Takes in a transaction as if broadcast, when each of its inputs names, once, an output the
// books hold unspent: a coin, a held token output, or any other output of a transaction taken in
// but OP_RETURN. The coins its inputs name leave, then every output without token data that pays
// an address (P2PKH, P2SH or P2SH32) becomes a coin of that address under the "bitcoincash"
// prefix, as a payment does; the transaction is kept. Gives its txid, or kSimUndecodable,
// kSimConflict, kSimMissingInputs or kSimDuplicateInputs with the books unchanged. One taken in
// already is answered with its txid and changes nothing, as a node answers it. Writes the
// ledger's file (file work) before the books take the transaction: when the write fails, they
// do not, and the answer is kSimUnwritten with the reason.
std::expected<std::string, std::string> sim_broadcast(SimChain& sim, vesk::ByteView raw);

// Whether output `vout` of `txid` is on the books and unspent: a coin, a held output, or an
// output of a transaction taken in (never an OP_RETURN one) that nothing spends. False when the
// books are poisoned.
bool sim_output_unspent(SimChain& sim, const std::string& txid, std::uint32_t vout);

// The unspent outputs carrying an NFT of the transactions taken in whose locking script is
// `script`, of `category` (display hex; any when empty), in txid order, as a node's UTXO set
// lists them. Held outputs are not among them: the books never saw their bytes.
struct SimTokenOutput {
  std::string txid;
  std::uint32_t vout = 0;
  std::uint64_t value = 0;
  vesk::tx::TokenData token;
};
std::vector<SimTokenOutput> sim_token_outputs(SimChain& sim, vesk::ByteView script, const std::string& category);

// The transactions taken in with an output whose locking script is `script`, spent or not, in
// txid order; none when the books are poisoned.
std::vector<std::string> sim_paying(SimChain& sim, vesk::ByteView script);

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
