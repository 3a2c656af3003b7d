/*
 * Turns the node's verbose mempool into rows and classifies a few new transactions per request.
 * mempool_listing prunes the kind cache, has it build the rows and claim unclassified txids under
 * one lock, then fetches each claimed transaction and writes its kind to the cache and the row.
 * One that pays an address of the caller's list is also queued as a sighting and labelled. Claims
 * lives across the awaits and gives back what is left unsettled, so a txid is settled only after
 * its kind is stored.
 */
#include "node/mempool.hpp"

#include <algorithm>
#include <utility>

#include "chain/amount.hpp"
#include "json/read.hpp"
#include "node/address.hpp"

namespace dozez::node {

namespace {

using Json = nlohmann::json;

// Without token data, 5 inputs and 2 outputs make a consolidation; 5 inputs and 3 outputs do not,
// nor do 4 inputs.
constexpr std::size_t kManyInputs = 5;
constexpr std::size_t kFewOutputs = 3;

using dozez::json::member;

// "vsize" when present, else "size"; only a whole number written without a point or exponent
// and not negative counts.
std::uint64_t entry_vsize(const Json& entry) {
  const Json* size = member(entry, "vsize");
  // A "vsize" that is present but unusable leads to the default size, not to "size".
  if (size == nullptr) size = member(entry, "size");
  if (size == nullptr) return kDefaultVsize;
  return dozez::json::non_negative_integer(*size).value_or(kDefaultVsize);
}

// Claims a listing has not settled yet; given up when the listing ends without settling them.
class Claims {
 public:
  explicit Claims(KindCache& kinds) : kinds_(kinds) {}
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // Also runs when the coroutine is destroyed early or an exception passes. Without it an
  // unsettled txid would stay claimed and read "payment" until it left the mempool.
  ~Claims() {
    for (const std::string& txid : open_) kinds_.release(txid);
  }
  std::vector<std::string>& open() { return open_; }
  void settled(const std::string& txid) { std::erase(open_, txid); }

 private:
  KindCache& kinds_;
  std::vector<std::string> open_;
};

}  // namespace

nlohmann::ordered_json MempoolRow::to_json() const {
  nlohmann::ordered_json out;
  out["txid"] = txid;
  out["vsize"] = vsize;
  out["kind"] = kind;
  if (own) out["own"] = *own;
  return out;
}

// ---- the kind cache ----

KindCache::KindCache() : kinds_("kind cache") {}

void KindCache::prune(const Json& mempool) {
  auto kinds = kinds_.lock();
  std::erase_if(*kinds, [&](const auto& item) { return !mempool.contains(item.first); });
}

std::vector<MempoolRow> KindCache::rows(const Json& mempool,
                                        const std::function<std::optional<std::string>(const std::string&)>& label,
                                        std::size_t budget, std::vector<std::string>& claimed) {
  std::vector<MempoolRow> rows;
  if (!mempool.is_object()) return rows;
  rows.reserve(mempool.size());
  // Lock order: "kind cache", then the own-transaction registry's lock inside `label`.
  auto kinds = kinds_.lock();
  for (const auto& [txid, entry] : mempool.items()) {
    MempoolRow row{txid, entry_vsize(entry), "payment", label(txid)};
    if (const auto cached = kinds->find(txid); cached != kinds->end()) {
      if (cached->second) row.kind = *cached->second;
    } else if (claimed.size() < budget) {
      // The empty kind marks the claim under the same lock that found the txid free, so a second
      // request sees it as taken.
      kinds->emplace(txid, std::nullopt);
      claimed.push_back(txid);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void KindCache::store(const std::string& txid, std::string kind) { (*kinds_.lock())[txid] = std::move(kind); }

void KindCache::release(const std::string& txid) {
  auto kinds = kinds_.lock();
  // A kind stored in the meantime stays: only an entry still without one is erased.
  if (const auto it = kinds->find(txid); it != kinds->end() && !it->second) kinds->erase(it);
}

std::optional<std::string> KindCache::kind(const std::string& txid) {
  auto kinds = kinds_.lock();
  const auto it = kinds->find(txid);
  return it == kinds->end() ? std::nullopt : it->second;
}

std::size_t KindCache::size() { return kinds_.lock()->size(); }

KindCache& kind_cache() {
  static KindCache cache;
  return cache;
}

// ---- classification ----

std::string transaction_kind(const Json& tx) {
  const Json* inputs = member(tx, "vin");
  const Json* outputs = member(tx, "vout");
  // A "vout" that is not an array is treated as absent: it counts as few outputs, and only
  // "consolidation" or "payment" can follow.
  if (outputs != nullptr && !outputs->is_array()) outputs = nullptr;
  const bool many_inputs = inputs != nullptr && inputs->is_array() && inputs->size() >= kManyInputs;
  const bool few_outputs = outputs == nullptr || outputs->size() < kFewOutputs;
  // Tokens are tested first, so many token inputs merged into one output still read "token".
  if (outputs != nullptr &&
      std::ranges::any_of(*outputs, [](const Json& o) { return member(o, "tokenData") != nullptr; })) {
    return "token";
  }
  if (many_inputs && few_outputs) return "consolidation";
  if (outputs == nullptr) return "payment";
  for (const Json& output : *outputs) {
    const Json* script = member(output, "scriptPubKey");
    const Json* type = script != nullptr ? member(*script, "type") : nullptr;
    if (type != nullptr && type->is_string()) {
      const auto& t = type->get_ref<const std::string&>();
      // One such output is enough: a plain payment that carries an OP_RETURN output ("nulldata")
      // reads "contract".
      if (t == "nonstandard" || t == "scripthash" || t == "nulldata") return "contract";
    }
  }
  return "payment";
}

std::uint64_t paid_to(const Json& tx, std::string_view own) {
  const Json* outputs = member(tx, "vout");
  std::uint64_t sum = 0;
  if (outputs == nullptr || !outputs->is_array()) return sum;
  for (const Json& output : *outputs) {
    if (!pays_address(output, own)) continue;
    if (const Json* value = member(output, "value")) sum = chain::add_sats(sum, chain::bch_to_sats(*value));
  }
  return sum;
}

boost::asio::awaitable<std::vector<MempoolRow>> mempool_listing(const Json& mempool, std::vector<OwnAddress> own,
                                                                NodeCall call, MempoolRegistries registries) {
  // Must come before prune: contains() is false for every key of a non-object, so pruning by one
  // would empty the cache.
  if (!mempool.is_object()) co_return std::vector<MempoolRow>{};
  KindCache& kinds = registries.kinds != nullptr ? *registries.kinds : kind_cache();
  OwnTxRegistry& labels = registries.own_txs != nullptr ? *registries.own_txs : own_tx_registry();
  IncomingPaymentQueue& sightings = registries.sightings != nullptr ? *registries.sightings : incoming_payment_queue();

  kinds.prune(mempool);
  Claims claims(kinds);
  std::vector<MempoolRow> rows = kinds.rows(
      mempool, [&](const std::string& txid) { return labels.find(txid); }, MEMPOOL_CLASSIFY_BUDGET, claims.open());

  if (rows.size() > MEMPOOL_ROW_LIMIT) {
    // Equal sizes keep their ascending txid order. A claimed txid may lose its row in this cut; it
    // is still classified and cached below.
    std::stable_sort(rows.begin(), rows.end(), [](const MempoolRow& a, const MempoolRow& b) { return a.vsize > b.vsize; });
    rows.resize(MEMPOOL_ROW_LIMIT);
  }

  // The pointers stay valid across the awaits because `own` is a by-value parameter, kept in the
  // coroutine's frame and not changed.
  std::vector<std::pair<std::string, const OwnAddress*>> normal_own;
  for (const OwnAddress& o : own) {
    if (std::string normal = normalized_address(o.address); !normal.empty()) normal_own.emplace_back(std::move(normal), &o);
  }

  // A copy, because settled() erases from the list that the loop would otherwise be walking.
  const std::vector<std::string> to_classify = claims.open();
  for (const std::string& txid : to_classify) {
    Json params = Json::array();
    params.push_back(txid);
    params.push_back(true);
    const auto tx = co_await call("getrawtransaction", std::move(params));
    // This default also stands when the call fails, and is then cached like a fetched kind.
    std::string kind = "payment";
    if (tx) {
      const Json* outputs = member(*tx, "vout");
      bool held_back = false;
      if (outputs != nullptr && outputs->is_array() && !labels.find(txid)) {
        for (const auto& [normal, vesk] : normal_own) {
          const std::uint64_t sats = paid_to(*tx, normal);
          if (sats == 0) continue;
          // Labelled only once the watcher will hear of it: a labelled payment is never looked at again.
          if (sightings.push(MempoolSighting{vesk->address, sats, txid}) == Push::full) {
            held_back = true;
          } else {
            labels.label(vesk->name + " · incoming · " + std::to_string(sats) + " sats", txid);
          }
          break;
        }
      }
      if (held_back) continue;  // the claim is given up: a later request finds it again
      kind = transaction_kind(*tx);
    }
    kinds.store(txid, kind);
    // Comes after store: if store throws, the txid is still open and its claim is released.
    claims.settled(txid);
    for (MempoolRow& row : rows) {
      if (row.txid != txid) continue;
      row.kind = kind;
      // Read again because the loop above may just have labelled it.
      row.own = labels.find(txid);
      break;
    }
  }
  co_return rows;
}

}  // namespace dozez::node
