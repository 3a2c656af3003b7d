#include "chain/sim.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/token_rows.hpp"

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

}  // namespace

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
  if (!ledger) ledger = std::make_shared<SimLedger>();
  return ledger;
}

void sim_fund(SimChain& sim, const std::string& address, std::uint64_t value) {
  const std::uint64_t n = sim.ledger->counter.fetch_add(1);
  vesk::Bytes preimage(address.begin(), address.end());
  for (int i = 0; i < 8; ++i) preimage.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  std::string txid = vesk::crypto::sha256(preimage).hex();

  auto books = sim.ledger->books.lock_unless_poisoned();
  if (!books) return;
  (*books)->coins.push_back(SimCoin{address, std::move(txid), 1, value});
}

bool sim_open(SimChain& sim, const std::string& address, std::uint64_t saved_sats) {
  {
    auto books = sim.ledger->books.lock_unless_poisoned();
    if (!books || !(*books)->opened.insert(address).second) return false;
  }
  if (saved_sats == 0) return false;
  sim_fund(sim, address, saved_sats);
  return true;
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

  // Work out the change outside the lock so it is held for the list work only.
  std::vector<std::pair<std::string, std::uint32_t>> spent;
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

  {
    auto books = sim.ledger->books.lock_unless_poisoned();
    if (!books) return txid;
    auto& coins = (*books)->coins;
    // Removal before addition: a spend that pays its own address again leaves only the new coin.
    for (const auto& [spent_txid, spent_vout] : spent) {
      std::erase_if(coins, [&](const SimCoin& c) { return c.txid == spent_txid && c.vout == spent_vout; });
    }
    for (auto& coin : created) coins.push_back(std::move(coin));
    (*books)->transactions.emplace(txid, vesk::Bytes(raw.begin(), raw.end()));
  }
  std::function<void(vesk::ByteView)> observer;
  if (auto held = sim.ledger->observer.lock_unless_poisoned()) observer = **held;
  if (observer) observer(raw);
  return txid;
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
