#include "chain/sim.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

namespace dozez::chain {

namespace {

// The address a locking script pays under the "bitcoincash" prefix: P2PKH (76 a9 14 <20> 88 ac),
// P2SH (a9 14 <20> 87) or P2SH32 (aa 20 <32> 87). Nothing for any other script.
std::optional<std::string> paid_address(const vesk::Bytes& script) {
  const auto with_version = [&](std::uint8_t version, std::size_t from, std::size_t length) {
    return vesk::identity::cashaddr_encode(vesk::identity::kDefaultPrefix, version,
                                           vesk::ByteView(script.data() + from, length));
  };
  if (script.size() == 25 && script[0] == 0x76 && script[1] == 0xa9 && script[2] == 0x14 && script[23] == 0x88 &&
      script[24] == 0xac) {
    return with_version(0x00, 3, 20);
  }
  if (script.size() == 23 && script[0] == 0xa9 && script[1] == 0x14 && script[22] == 0x87) {
    return with_version(0x08, 2, 20);
  }
  if (script.size() == 35 && script[0] == 0xaa && script[1] == 0x20 && script[34] == 0x87) {
    return with_version(0x0b, 2, 32);
  }
  return std::nullopt;
}

}  // namespace

void sim_fund(SimChain& sim, const std::string& address, std::uint64_t value) {
  const std::uint64_t n = sim.counter.fetch_add(1);
  vesk::Bytes preimage(address.begin(), address.end());
  for (int i = 0; i < 8; ++i) preimage.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  std::string txid = vesk::crypto::sha256(preimage).hex();

  auto coins = sim.coins.lock_unless_poisoned();
  if (!coins) return;
  (*coins)->push_back(SimCoin{address, std::move(txid), 1, value});
}

std::vector<Utxo> sim_list_coins(SimChain& sim, const std::string& address) {
  std::vector<Utxo> out;
  auto coins = sim.coins.lock_unless_poisoned();
  if (!coins) return out;
  for (const auto& coin : **coins) {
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
    auto address = paid_address(output.script_pubkey);
    if (!address) continue;
    created.push_back(SimCoin{std::move(*address), txid, static_cast<std::uint32_t>(i), output.value});
  }

  {
    auto coins = sim.coins.lock_unless_poisoned();
    if (!coins) return txid;
    // Removal before addition: a spend that pays its own address again leaves only the new coin.
    for (const auto& [spent_txid, spent_vout] : spent) {
      std::erase_if(**coins, [&](const SimCoin& c) { return c.txid == spent_txid && c.vout == spent_vout; });
    }
    for (auto& coin : created) (*coins)->push_back(std::move(coin));
  }
  if (auto taken = sim.taken.lock_unless_poisoned()) (*taken)->insert(txid);
  std::function<void(vesk::ByteView)> observer;
  if (auto held = sim.observer.lock_unless_poisoned()) observer = **held;
  if (observer) observer(raw);
  return txid;
}

bool sim_knows(SimChain& sim, const std::string& txid) {
  auto taken = sim.taken.lock_unless_poisoned();
  return taken && (*taken)->contains(txid);
}

SyncStatus sim_sync_status(const SimChain& sim, SimChain::Clock::time_point now) {
  if (sim.synced) return SyncStatus{100.0, 8};
  const double t = std::max(0.0, std::chrono::duration<double>(now - sim.started).count());
  const double progress = std::min(t / 45.0 * 100.0, 100.0);
  const double peers = std::min(std::floor(t / 5.0) + 1.0, 8.0);
  return SyncStatus{progress, static_cast<std::uint8_t>(peers)};
}

}  // namespace dozez::chain
