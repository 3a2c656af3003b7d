#include "chain/sim.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/token_rows.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"

namespace dozez::chain {

namespace {

nlohmann::json verbose_form(const vesk::tx::FinalTransaction& tx, const vesk::Bytes& raw) {
  using nlohmann::json;
  json inputs = json::array();
  for (const auto& input : tx.inputs) {
    inputs.push_back({{"txid", input.prevout.txid.hex()},
                      {"vout", input.prevout.vout},
                      {"scriptSig", {{"hex", vesk::hex::encode(input.script_sig)}}},
                      {"sequence", input.sequence}});
  }
  json outputs = json::array();
  for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
    const auto& output = tx.outputs[i];
    json script = {{"hex", vesk::hex::encode(output.script_pubkey)}};
    if (auto address = vesk::identity::script_to_address(output.script_pubkey)) {
      script["addresses"] = json::array({*address});
    }
    json row = {{"value", static_cast<double>(output.value) / 1e8}, {"n", i}, {"scriptPubKey", std::move(script)}};
    if (output.token) {
      // Only NFTs are made here: no fungible amount.
      row["tokenData"] = {{"category", output.token->category.hex()},
                          {"amount", "0"},
                          {"nft",
                           {{"capability", std::string(capability_name(output.token->capability))},
                            {"commitment", vesk::hex::encode(output.token->commitment)}}}};
    }
    outputs.push_back(std::move(row));
  }
  const std::string txid = tx.id().hex();
  return {{"txid", txid},         {"hash", txid},     {"version", tx.version}, {"size", raw.size()},
          {"locktime", tx.lock_time}, {"hex", vesk::hex::encode(raw)}, {"vin", std::move(inputs)},
          {"vout", std::move(outputs)}};
}

// ---- the ledger's file ----

struct HeldRow {
  std::string txid;
  std::uint32_t vout = 0;

  static constexpr std::string_view kName = "SimHeld";
  void fields(auto& f) {
    f.required("txid", txid);
    f.required("vout", vout);
  }
};

struct TakenRow {
  std::string txid;
  std::string hex;

  static constexpr std::string_view kName = "SimTransaction";
  void fields(auto& f) {
    f.required("txid", txid);
    f.required("hex", hex);
  }
};

// sim-ledger.json: written in this key order, every key required.
struct LedgerRecord {
  std::uint64_t counter = 0;
  std::vector<std::string> opened;
  std::vector<SimCoin> coins;
  std::vector<HeldRow> held;
  std::vector<TakenRow> transactions;

  static constexpr std::string_view kName = "SimLedger";
  void fields(auto& f) {
    f.required("counter", counter);
    f.required("opened", opened);
    f.required("coins", coins);
    f.required("held", held);
    f.required("transactions", transactions);
  }
};

// Sorted, so that the same books always read the same.
std::string books_text(const SimBooks& books, std::uint64_t counter) {
  using nlohmann::ordered_json;
  std::vector<std::string> opened(books.opened.begin(), books.opened.end());
  std::ranges::sort(opened);
  ordered_json coins = ordered_json::array();
  for (const auto& coin : books.coins) {
    coins.push_back({{"address", coin.address}, {"txid", coin.txid}, {"vout", coin.vout}, {"value", coin.value}});
  }
  ordered_json held = ordered_json::array();
  for (const auto& [txid, vout] : books.held) held.push_back({{"txid", txid}, {"vout", vout}});
  std::vector<const std::pair<const std::string, vesk::Bytes>*> taken;
  for (const auto& entry : books.transactions) taken.push_back(&entry);
  std::ranges::sort(taken, {}, [](const auto* entry) { return entry->first; });
  ordered_json transactions = ordered_json::array();
  for (const auto* entry : taken) {
    transactions.push_back({{"txid", entry->first}, {"hex", vesk::hex::encode(entry->second)}});
  }
  ordered_json out;
  out["counter"] = counter;
  out["opened"] = std::move(opened);
  out["coins"] = std::move(coins);
  out["held"] = std::move(held);
  out["transactions"] = std::move(transactions);
  return json::write_pretty(out);
}

// The books a record holds; what the transactions spend is worked out from them. The reason
// when a transaction does not read as the one its txid names.
std::expected<SimBooks, std::string> books_of(LedgerRecord& record) {
  SimBooks books;
  books.coins = std::move(record.coins);
  books.opened.insert(record.opened.begin(), record.opened.end());
  for (auto& row : record.held) books.held.emplace(std::move(row.txid), row.vout);
  for (std::size_t i = 0; i < record.transactions.size(); ++i) {
    auto& row = record.transactions[i];
    auto raw = vesk::hex::decode(row.hex);
    const auto tx = raw ? vesk::tx::FinalTransaction::from_wire(*raw) : std::nullopt;
    if (!tx || tx->id().hex() != row.txid) {
      return std::unexpected("transactions[" + std::to_string(i) + "] is not the transaction its txid names");
    }
    for (const auto& input : tx->inputs) books.spent.emplace(input.prevout.txid.hex(), input.prevout.vout);
    books.transactions.emplace(std::move(row.txid), std::move(*raw));
  }
  return books;
}

// Why a change cannot be made on a poisoned lock.
std::string poisoned(std::string_view lock) {
  return "sim: " + std::string(lock) + " cannot be used: an earlier change failed";
}

// Makes one change of the books. `change` works on a copy of them and says whether it changed
// anything (or why it refuses, leaving them as they were). When the ledger keeps a file, the
// changed books are written there first and take the place of the old ones only once written:
// a change whose write fails is refused with the reason and leaves the books as they were, so
// nothing the books show is lost at the next start. Changes are made one at a time under the
// ledger's change lock, each on the books the one before left, so the file's writes land in
// order; the books' lock, which readers wait on, is held only to copy and to swap.
template <class Change>
std::expected<void, std::string> change_books(SimLedger& ledger, Change&& change) {
  auto changing = ledger.changing.lock_unless_poisoned();
  if (!changing) return std::unexpected(poisoned(ledger.changing.name()));
  SimBooks books;
  {
    auto held = ledger.books.lock_unless_poisoned();
    if (!held) return std::unexpected(poisoned(ledger.books.name()));
    books = **held;
  }
  const std::expected<bool, std::string> changed = change(books);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  if (!ledger.file.empty()) {
    std::expected<void, std::string> written;
    try {
      if (auto done = store::write_atomic(ledger.file, books_text(books, ledger.counter.load())); !done) {
        written = std::unexpected(done.error().message());
      }
    } catch (const json::WriteError& e) {
      written = std::unexpected(std::string(e.what()));
    }
    if (!written) {
      console::failure("cannot write " + ledger.file.string() + ": " + written.error() +
                       " \u2014 the simulated chain refused the change");
      return std::unexpected(std::string(kSimUnwritten) + " (" + written.error() + ")");
    }
  }
  auto held = ledger.books.lock_unless_poisoned();
  if (!held) return std::unexpected(poisoned(ledger.books.name()));
  // The old books are freed once the lock is let go.
  std::swap(**held, books);
  return {};
}

// ---- the books ----

SimCoin funding_coin(SimLedger& ledger, const std::string& address, std::uint64_t value) {
  const std::uint64_t n = ledger.counter.fetch_add(1);
  vesk::Bytes preimage(address.begin(), address.end());
  for (int i = 0; i < 8; ++i) preimage.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return SimCoin{address, vesk::crypto::sha256(preimage).hex(), 1, value};
}

bool is_coin(const SimBooks& books, const SimOutpoint& out) {
  return std::ranges::any_of(books.coins,
                             [&](const SimCoin& c) { return c.txid == out.first && c.vout == out.second; });
}

// An output the books hold and nothing has spent: a coin, a held output, or an output of a
// transaction taken in (token outputs and outputs to no address are no coins, but spendable);
// never an OP_RETURN output.
bool unspent(const SimBooks& books, const SimOutpoint& out) {
  if (books.spent.contains(out)) return false;
  if (books.held.contains(out) || is_coin(books, out)) return true;
  const auto taken = books.transactions.find(out.first);
  if (taken == books.transactions.end()) return false;
  const auto tx = vesk::tx::FinalTransaction::from_wire(taken->second);
  if (!tx || out.second >= tx->outputs.size()) return false;
  const auto& script = tx->outputs[out.second].script_pubkey;
  return script.empty() || script[0] != 0x6a;
}

// Why a node would refuse inputs spending `spent` on these books, if it would.
std::optional<std::string_view> refusal(const SimBooks& books, const std::vector<SimOutpoint>& spent) {
  std::set<SimOutpoint> named;
  for (const auto& out : spent) {
    if (!named.insert(out).second) return kSimDuplicateInputs;
    if (books.spent.contains(out)) return kSimConflict;
    if (!unspent(books, out)) return kSimMissingInputs;
  }
  return std::nullopt;
}

// Every transaction the simulated chain ever took, in hex: a development run's worth, many
// times over.
constexpr std::uint64_t kSimLedgerLimit = std::uint64_t{64} << 20;

}  // namespace

std::shared_ptr<SimLedger> load_sim_ledger(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kSimLedgerFile;
  auto text = store::read_file(path, kSimLedgerLimit);
  if (!text && !text.error().refused()) {
    if (text.error().missing()) {
      console::progress("simulated chain: no ledger in " + data_dir.string() + " yet \u2014 starting an empty one");
      return std::make_shared<SimLedger>(path);
    }
    // Never written over: it may hold books that read again once the fault is mended.
    console::failure("cannot read " + path.string() + ": " + text.error().code.message() +
                     " \u2014 the simulated chain starts empty and keeps nothing this run");
    return std::make_shared<SimLedger>();
  }
  std::optional<LedgerRecord> record;
  std::expected<SimBooks, std::string> books = std::unexpected(std::string());
  if (!text) {
    // What no writer leaves in its place (a FIFO, a folder, a file too large) is damaged.
    books = std::unexpected(text.error().why);
  } else if (auto read = json::read<LedgerRecord>(*text); !read) {
    books = std::unexpected("is damaged (" + read.error().message + ")");
  } else {
    record = std::move(*read);
    books = books_of(*record);
    if (!books) books = std::unexpected("is damaged (" + books.error() + ")");
  }
  if (!books) {
    if (auto moved = store::move_aside(path, books.error()); !moved) {
      console::failure("cannot move the damaged " + path.string() + " aside: " + moved.error().message() +
                       " \u2014 the simulated chain starts empty and keeps nothing this run");
      return std::make_shared<SimLedger>();
    }
    return std::make_shared<SimLedger>(path);
  }
  auto ledger = std::make_shared<SimLedger>(path);
  ledger->counter.store(record->counter);
  *ledger->books.lock() = std::move(*books);
  return ledger;
}

std::shared_ptr<SimLedger> sim_ledger_of(const std::filesystem::path& data_dir) {
  static runtime::NamedMutex<std::map<std::string, std::shared_ptr<SimLedger>>> ledgers{
      "the simulated chains of the data folders"};
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(data_dir, error);
  if (!error) folder = std::filesystem::weakly_canonical(folder, error);
  if (error) folder = data_dir.lexically_normal();
  auto held = ledgers.lock_unless_poisoned();
  if (!held) return std::make_shared<SimLedger>();
  auto& ledger = (**held)[folder.string()];
  // Read under the lock: two first Worlds of one folder must share one ledger.
  if (!ledger) ledger = load_sim_ledger(data_dir);
  return ledger;
}

std::expected<void, std::string> sim_fund(SimChain& sim, const std::string& address, std::uint64_t value) {
  SimCoin coin = funding_coin(*sim.ledger, address, value);
  return change_books(*sim.ledger, [&](SimBooks& books) -> std::expected<bool, std::string> {
    books.coins.push_back(std::move(coin));
    return true;
  });
}

bool sim_open(SimChain& sim, const std::string& address, std::uint64_t saved_sats,
              const std::vector<std::string>& saved_token_txids) {
  bool credited = false;
  const auto opened = change_books(*sim.ledger, [&](SimBooks& b) -> std::expected<bool, std::string> {
    if (!b.opened.insert(address).second) return false;
    for (const auto& txid : saved_token_txids) {
      SimOutpoint out{txid, 0};
      if (!vesk::tx::outpoint_from_hex(txid, 0) || b.transactions.contains(txid) || b.spent.contains(out) ||
          is_coin(b, out)) {
        continue;
      }
      b.held.insert(std::move(out));
    }
    if (saved_sats != 0) {
      b.coins.push_back(funding_coin(*sim.ledger, address, saved_sats));
      credited = true;
    }
    return true;
  });
  return opened && credited;
}

std::vector<Utxo> sim_list_coins(SimChain& sim, const std::string& address) {
  std::vector<Utxo> out;
  auto books = sim.ledger->books.lock_unless_poisoned();
  if (!books) return out;
  for (const auto& coin : (*books)->coins) {
    if (coin.address == address) out.push_back(Utxo{coin.txid, coin.vout, coin.value});
  }
  return out;
}

std::expected<std::string, std::string> sim_broadcast(SimChain& sim, vesk::ByteView raw) {
  const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
  if (!tx) return std::unexpected(std::string(kSimUndecodable));
  std::string txid = tx->id().hex();

  // Worked out before the change, which runs under the ledger's change lock.
  std::vector<SimOutpoint> spent;
  spent.reserve(tx->inputs.size());
  for (const auto& input : tx->inputs) spent.emplace_back(input.prevout.txid.hex(), input.prevout.vout);
  std::vector<SimCoin> created;
  for (std::size_t i = 0; i < tx->outputs.size(); ++i) {
    const auto& output = tx->outputs[i];
    if (output.token) continue;
    auto address = vesk::identity::script_to_address(output.script_pubkey);
    if (!address) continue;
    created.push_back(SimCoin{std::move(*address), txid, static_cast<std::uint32_t>(i), output.value});
  }

  bool again = false;
  const auto taken = change_books(*sim.ledger, [&](SimBooks& b) -> std::expected<bool, std::string> {
    // Sent again: a node answers with its id and changes nothing.
    again = b.transactions.contains(txid);
    if (again) return false;
    if (const auto why = refusal(b, spent)) return std::unexpected(std::string(*why));
    // Removal before addition: a spend that pays its own address again leaves only the new coin.
    for (const auto& out : spent) {
      std::erase_if(b.coins, [&](const SimCoin& c) { return c.txid == out.first && c.vout == out.second; });
      b.held.erase(out);
      b.spent.insert(out);
    }
    for (auto& coin : created) b.coins.push_back(std::move(coin));
    b.transactions.emplace(txid, vesk::Bytes(raw.begin(), raw.end()));
    return true;
  });
  if (!taken) return std::unexpected(taken.error());
  if (again) return txid;
  std::function<void(vesk::ByteView)> observer;
  if (auto held = sim.ledger->observer.lock_unless_poisoned()) observer = **held;
  if (observer) observer(raw);
  return txid;
}

bool sim_output_unspent(SimChain& sim, const std::string& txid, std::uint32_t vout) {
  auto books = sim.ledger->books.lock_unless_poisoned();
  return books && unspent(**books, SimOutpoint{txid, vout});
}

std::vector<SimTokenOutput> sim_token_outputs(SimChain& sim, vesk::ByteView script, const std::string& category) {
  std::vector<SimTokenOutput> out;
  auto books = sim.ledger->books.lock_unless_poisoned();
  if (!books) return out;
  for (const auto& [txid, raw] : (*books)->transactions) {
    const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
    if (!tx) continue;
    for (std::uint32_t i = 0; i < tx->outputs.size(); ++i) {
      const auto& output = tx->outputs[i];
      if (!output.token) continue;
      if (!std::ranges::equal(output.script_pubkey, script)) continue;
      if (!category.empty() && output.token->category.hex() != category) continue;
      if ((*books)->spent.contains(SimOutpoint{txid, i})) continue;
      out.push_back(SimTokenOutput{txid, i, output.value, *output.token});
    }
  }
  std::ranges::sort(out, {}, [](const SimTokenOutput& o) { return std::pair(o.txid, o.vout); });
  return out;
}

std::vector<std::string> sim_paying(SimChain& sim, vesk::ByteView script) {
  std::vector<std::string> out;
  auto books = sim.ledger->books.lock_unless_poisoned();
  if (!books) return out;
  for (const auto& [txid, raw] : (*books)->transactions) {
    const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
    const auto pays = [&](const vesk::tx::TxOutput& o) { return std::ranges::equal(o.script_pubkey, script); };
    if (tx && std::ranges::any_of(tx->outputs, pays)) out.push_back(txid);
  }
  std::ranges::sort(out);
  return out;
}

bool sim_knows(SimChain& sim, const std::string& txid) {
  auto books = sim.ledger->books.lock_unless_poisoned();
  return books && (*books)->transactions.contains(txid);
}

std::optional<vesk::Bytes> sim_transaction(SimChain& sim, const std::string& txid) {
  auto books = sim.ledger->books.lock_unless_poisoned();
  if (!books) return std::nullopt;
  const auto found = (*books)->transactions.find(txid);
  if (found == (*books)->transactions.end()) return std::nullopt;
  return found->second;
}

std::optional<nlohmann::json> sim_verbose_transaction(SimChain& sim, const std::string& txid) {
  const auto raw = sim_transaction(sim, txid);
  if (!raw) return std::nullopt;
  const auto tx = vesk::tx::FinalTransaction::from_wire(*raw);
  if (!tx) return std::nullopt;
  return verbose_form(*tx, *raw);
}

SyncStatus sim_sync_status(const SimChain& sim, SimChain::Clock::time_point now) {
  if (sim.synced) return SyncStatus{100.0, 8};
  const double t = std::max(0.0, std::chrono::duration<double>(now - sim.started).count());
  const double progress = std::min(t / 45.0 * 100.0, 100.0);
  const double peers = std::min(std::floor(t / 5.0) + 1.0, 8.0);
  return SyncStatus{progress, static_cast<std::uint8_t>(peers)};
}

}  // namespace dozez::chain
