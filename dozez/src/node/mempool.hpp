#pragma once
// The chain dashboard's view of the node's mempool: one row per waiting transaction with its
// size, a coarse kind and the daemon's own label, and the notice of payments to a loaded Vesk,
// which are labelled and queued for the incoming-payment watcher.
//
// A transaction's kind is fetched once while it stays in the mempool and kept in the kind cache
// (KIND_CACHE). A request claims the transactions it will classify in the cache before it asks the
// node about them, so two requests at the same moment never classify, label or queue the same
// transaction twice.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/registries.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::node {

inline constexpr std::size_t MEMPOOL_ROW_LIMIT = 600;
inline constexpr std::size_t MEMPOOL_CLASSIFY_BUDGET = 20;
inline constexpr std::uint64_t kDefaultVsize = 250;

// One row of GET /v1/node/mempool.
struct MempoolRow {
  std::string txid;
  std::uint64_t vsize = kDefaultVsize;
  std::string kind;               // "payment", "token", "consolidation" or "contract"
  std::optional<std::string> own; // the own-transaction label; the key is left out without one

  // {"txid","vsize","kind"[,"own"]}
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const MempoolRow&, const MempoolRow&) = default;
};

// Kinds of mempool transactions by txid, behind the lock "kind cache".
class KindCache {
 public:
  KindCache();

  // Under the lock: forgets every txid that is not a key of `mempool` (an object).
  void prune(const nlohmann::json& mempool);
  // The rows of `mempool` in ascending txid order, each with its cached kind (a transaction
  // claimed by another request reads "payment") and `label(txid)`. Up to `budget` txids that
  // nobody has classified are claimed for the caller and listed in `claimed`, ascending.
  std::vector<MempoolRow> rows(const nlohmann::json& mempool,
                               const std::function<std::optional<std::string>(const std::string&)>& label,
                               std::size_t budget, std::vector<std::string>& claimed);
  // Stores the kind of a txid, replacing a claim or an earlier kind.
  void store(const std::string& txid, std::string kind);
  // Gives a claim up without a kind: a later request finds the txid again.
  void release(const std::string& txid);

  // The kind stored for `txid`; none for a txid unknown or only claimed.
  std::optional<std::string> kind(const std::string& txid);
  std::size_t size();

 private:
  // None while a request has claimed the txid and not classified it yet.
  runtime::NamedMutex<std::unordered_map<std::string, std::optional<std::string>>> kinds_;
};

// The process-wide kind cache (KIND_CACHE), created empty on first use.
KindCache& kind_cache();

// A loaded Vesk's receiving address, as its wallet holds it, and its display name.
struct OwnAddress {
  std::string address;
  std::string name;
};

// One JSON-RPC call to the local node: its result or an error text.
using NodeCall =
    std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(std::string method, nlohmann::json params)>;

// What a listing reads and writes besides the node; the daemon's own by default.
struct MempoolRegistries {
  KindCache* kinds = nullptr;             // kind_cache()
  OwnTxRegistry* own_txs = nullptr;       // own_tx_registry()
  IncomingPaymentQueue* sightings = nullptr;  // incoming_payment_queue()
};

// The rows for the verbose `getrawmempool` result `mempool`: the cache pruned, every entry a
// row, at most MEMPOOL_ROW_LIMIT of them (the largest first when cut), and up to
// MEMPOOL_CLASSIFY_BUDGET new transactions classified through `call` ("getrawtransaction").
// A result that is not an object gives no rows and leaves the cache as it was.
boost::asio::awaitable<std::vector<MempoolRow>> mempool_listing(const nlohmann::json& mempool,
                                                                std::vector<OwnAddress> own, NodeCall call,
                                                                MempoolRegistries registries = {});

// The kind of a decoded transaction by its inputs, outputs, tokens and script types.
std::string transaction_kind(const nlohmann::json& tx);

// The satoshis that `tx`'s outputs pay to `own` (normalised, see node/address.hpp).
std::uint64_t paid_to(const nlohmann::json& tx, std::string_view own);

}  // namespace dozez::node
