#pragma once
// A fake Electrum server that keeps a small unspent set, as a Vesk's chain back end sees it:
// "blockchain.scripthash.listunspent" lists the outputs of a script (token outputs with their
// "token_data", mempool included), and "blockchain.transaction.broadcast" takes a transaction
// in, spending its inputs and adding its outputs, and answers its txid. Every raw transaction
// sent is kept.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "fakes/fake_electrum.hpp"
#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

namespace dozez::testing {

class ScriptedElectrum {
 public:
  ScriptedElectrum() {
    using fakes::FakeElectrum;
    server_.script("blockchain.scripthash.listunspent", [this](const nlohmann::json& request) {
      const std::string scripthash = request.at("params").at(0).get<std::string>();
      return std::vector{FakeElectrum::line(FakeElectrum::reply(request, rows_of(scripthash)))};
    });
    server_.script("blockchain.transaction.broadcast", [this](const nlohmann::json& request) {
      auto answer = take(request.at("params").at(0).get<std::string>());
      return std::vector{FakeElectrum::line(answer ? FakeElectrum::reply(request, *answer)
                                                   : FakeElectrum::error_reply(request, {{"code", 1}, {"message", "the transaction was rejected"}}))};
    });
  }

  std::shared_ptr<chain::ChainBackend> backend() { return chain::make_electrum(server_.address()); }

  // Electrum's name for a locking script.
  static std::string scripthash(vesk::ByteView script) {
    return vesk::identity::ScriptHash(vesk::crypto::sha256(script).bytes()).hex();
  }

  // A coin of `sats` paying `script`, outside any transaction the server saw.
  void pay(vesk::ByteView script, const std::string& txid, std::uint32_t vout, std::uint64_t sats) {
    std::lock_guard lock(mutex_);
    unspent_.push_back({txid, vout, vesk::tx::TxOutput{sats, std::nullopt, vesk::Bytes(script.begin(), script.end())}});
  }
  // Forgets the outputs of `script` (they were spent where this server does not see).
  void forget(vesk::ByteView script) {
    std::lock_guard lock(mutex_);
    std::erase_if(unspent_, [&](const Unspent& u) { return std::ranges::equal(u.output.script_pubkey, script); });
  }
  // Broadcasts are answered with an error from the `from`-th on, the transaction taken in all the
  // same (as when the answer never reaches the daemon); none: answered again.
  void answers_lost(std::optional<std::size_t> from) {
    std::lock_guard lock(mutex_);
    lost_from_ = from;
  }

  std::vector<vesk::Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  fakes::FakeElectrum& server() { return server_; }

 private:
  struct Unspent {
    std::string txid;
    std::uint32_t vout = 0;
    vesk::tx::TxOutput output;
  };

  static const char* capability_name(vesk::tx::NftCapability c) {
    switch (c) {
      case vesk::tx::NftCapability::Mutable: return "mutable";
      case vesk::tx::NftCapability::Minting: return "minting";
      case vesk::tx::NftCapability::None: break;
    }
    return "none";
  }

  nlohmann::json rows_of(const std::string& hash) {
    std::lock_guard lock(mutex_);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& u : unspent_) {
      if (scripthash(u.output.script_pubkey) != hash) continue;
      nlohmann::json row = {{"tx_hash", u.txid}, {"tx_pos", u.vout}, {"height", 0}, {"value", u.output.value}};
      if (const auto& t = u.output.token) {
        row["token_data"] = {{"category", t->category.hex()},
                             {"amount", "0"},
                             {"nft", {{"capability", capability_name(t->capability)}, {"commitment", vesk::hex::encode(t->commitment)}}}};
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // The txid of the transaction taken in, or none (undecodable, or its answer lost).
  std::optional<std::string> take(const std::string& hex) {
    std::lock_guard lock(mutex_);
    auto raw = vesk::hex::decode(hex);
    if (!raw) return std::nullopt;
    const auto tx = vesk::tx::FinalTransaction::from_wire(*raw);
    if (!tx) return std::nullopt;
    const std::size_t n = sent_.size();
    sent_.push_back(std::move(*raw));
    const std::string txid = tx->id().hex();
    for (const auto& in : tx->inputs) {
      std::erase_if(unspent_, [&](const Unspent& u) { return u.txid == in.prevout.txid.hex() && u.vout == in.prevout.vout; });
    }
    for (std::uint32_t i = 0; i < tx->outputs.size(); ++i) unspent_.push_back({txid, i, tx->outputs[i]});
    if (lost_from_ && n >= *lost_from_) return std::nullopt;
    return txid;
  }

  mutable std::mutex mutex_;
  std::vector<Unspent> unspent_;
  std::vector<vesk::Bytes> sent_;
  std::optional<std::size_t> lost_from_;
  fakes::FakeElectrum server_;  // last: it stops answering before the set goes
};

}  // namespace dozez::testing
