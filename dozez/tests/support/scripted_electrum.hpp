#pragma once
// A fake Electrum server that keeps a small unspent set, as a Vesk's chain back end sees it:
// "blockchain.scripthash.listunspent" lists the outputs of a script, mempool included, token
// outputs with their "token_data" as the protocol's token filter says (its second argument;
// without one, tokens are included once 1.5 was agreed on and left out under 1.4), and
// "blockchain.transaction.broadcast" takes a transaction in, spending its inputs and adding its
// outputs, and answers its txid; "blockchain.transaction.get" gives back what was sent. Every
// raw transaction sent is kept.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "fakes/fake_electrum.hpp"
#include "support/scripted_node.hpp"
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
    server_.script("server.version", [this](const nlohmann::json& request) {
      std::lock_guard lock(mutex_);
      return std::vector{FakeElectrum::line(FakeElectrum::reply(request, nlohmann::json::array({"Fulcrum 1.9.8", version_})))};
    });
    server_.script("blockchain.scripthash.listunspent", [this](const nlohmann::json& request) {
      const auto& params = request.at("params");
      const std::string scripthash = params.at(0).get<std::string>();
      std::string filter;
      {
        std::lock_guard lock(mutex_);
        // The default follows the protocol version agreed on: 1.4 clients never see tokens.
        filter = version_ == "1.4" ? "exclude_tokens" : "include_tokens";
      }
      if (params.size() > 1) filter = params[1].is_string() ? params[1].get<std::string>() : std::string();
      if (filter != "include_tokens" && filter != "exclude_tokens" && filter != "tokens_only") {
        return std::vector{FakeElectrum::line(
            FakeElectrum::error_reply(request, {{"code", 1}, {"message", "Invalid token_filter: " + params[1].dump()}}))};
      }
      return std::vector{FakeElectrum::line(FakeElectrum::reply(request, rows_of(scripthash, filter)))};
    });
    server_.script("blockchain.transaction.get", [this](const nlohmann::json& request) {
      const auto raw = transaction(request.at("params").at(0).get<std::string>());
      return std::vector{FakeElectrum::line(
          raw ? FakeElectrum::reply(request, vesk::hex::encode(*raw))
              : FakeElectrum::error_reply(request, {{"code", 2}, {"message", "No such mempool or blockchain transaction."}}))};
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
  // An output, token data and all, outside any transaction the server saw.
  void pay_output(const std::string& txid, std::uint32_t vout, vesk::tx::TxOutput output) {
    std::lock_guard lock(mutex_);
    unspent_.push_back({txid, vout, std::move(output)});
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

  // The protocol version the server agrees on at the handshake ("1.5" unless told).
  void negotiate(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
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

  nlohmann::json rows_of(const std::string& hash, const std::string& filter) {
    std::lock_guard lock(mutex_);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& u : unspent_) {
      if (scripthash(u.output.script_pubkey) != hash) continue;
      const auto& t = u.output.token;
      if ((t && filter == "exclude_tokens") || (!t && filter == "tokens_only")) continue;
      nlohmann::json row = {{"tx_hash", u.txid}, {"tx_pos", u.vout}, {"height", 0}, {"value", u.output.value}};
      if (t) row["token_data"] = token_json(*t);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::optional<vesk::Bytes> transaction(const std::string& txid) const {
    std::lock_guard lock(mutex_);
    for (const auto& raw : sent_) {
      const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
      if (tx && tx->id().hex() == txid) return raw;
    }
    return std::nullopt;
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
  std::string version_ = "1.5";
  fakes::FakeElectrum server_;  // last: it stops answering before the set goes
};

}  // namespace dozez::testing
