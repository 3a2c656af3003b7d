#pragma once
// A fake Electrum server that keeps a small unspent set, as a Vesk's chain back end sees it:
// "blockchain.scripthash.listunspent" lists the outputs of a script, mempool included, token
// outputs with their "token_data" as the protocol's token filter says (its second argument;
// without one, tokens are included once 1.5 was agreed on and left out under 1.4), and
// "blockchain.transaction.broadcast" takes a transaction in, spending its inputs and adding its
// outputs, and answers its txid. As a server whose node refuses, it takes no transaction with an
// input that is not in the unspent set: one a transaction it took spends ("txn-mempool-conflict"),
// one it never held or that was spent where it does not see ("bad-txns-inputs-missingorspent"),
// one named twice ("bad-txns-inputs-duplicate"), each the error reply "the transaction was
// rejected by network rules.\n\n{reason} (code {n})\n"; a transaction it took already is
// answered with its txid and changes nothing. What it took in it knows:
// "blockchain.transaction.get" gives its raw hex and "blockchain.scripthash.get_history" lists it
// under every script it pays or spends from. As a real server, it indexes no OP_RETURN output.
// Every raw transaction sent is kept.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "fakes/fake_electrum.hpp"
#include "support/scripted_node.hpp"
#include "vesk/bytes.hpp"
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
    server_.script("blockchain.transaction.broadcast", [this](const nlohmann::json& request) {
      bool lost = false;
      std::string refusal = "the transaction was rejected";
      auto answer = take(request.at("params").at(0).get<std::string>(), lost, refusal);
      if (lost) return std::vector{FakeElectrum::close()};
      return std::vector{FakeElectrum::line(answer ? FakeElectrum::reply(request, *answer)
                                                   : FakeElectrum::error_reply(request, {{"code", 1}, {"message", refusal}}))};
    });
    server_.script("blockchain.transaction.get", [this](const nlohmann::json& request) {
      std::lock_guard lock(mutex_);
      if (lookups_failing()) return std::vector{FakeElectrum::close()};
      const std::string txid = request.at("params").at(0).get<std::string>();
      for (const auto& [id, hex] : taken_) {
        if (id == txid) return std::vector{FakeElectrum::line(FakeElectrum::reply(request, hex))};
      }
      return std::vector{FakeElectrum::line(FakeElectrum::error_reply(
          request, {{"code", 2}, {"message", "No such mempool or blockchain transaction."}}))};
    });
    server_.script("blockchain.scripthash.get_history", [this](const nlohmann::json& request) {
      std::lock_guard lock(mutex_);
      if (lookups_failing()) return std::vector{FakeElectrum::close()};
      const std::string hash = request.at("params").at(0).get<std::string>();
      nlohmann::json rows = nlohmann::json::array();
      for (const auto& [scripthash, txid] : history_) {
        if (scripthash == hash) rows.push_back({{"tx_hash", txid}, {"height", 0}, {"fee", 300}});
      }
      return std::vector{FakeElectrum::line(FakeElectrum::reply(request, rows))};
    });
  }

  std::shared_ptr<chain::ChainBackend> backend() { return chain::make_electrum(server_.address()); }

  // Electrum's name for a locking script.
  static std::string scripthash(vesk::ByteView script) {
    return vesk::identity::script_scripthash(script).hex();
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
  // Broadcasts from the `from`-th on take the transaction in but close the connection instead of
  // answering (the answer never reaches the daemon); none: answered again.
  void answers_lost(std::optional<std::size_t> from) {
    std::lock_guard lock(mutex_);
    lost_from_ = from;
  }
  // Broadcasts are refused with this message and nothing is taken in; none: taken again.
  void refuse(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(message);
  }
  // The lookups of a transaction (transaction.get, get_history) lose their connection too, once
  // the server has taken `taken` transactions (at once: 0).
  void lookups_fail(bool on, std::size_t taken = 0) {
    std::lock_guard lock(mutex_);
    lookups_fail_ = on;
    lookups_from_ = taken;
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
  // Under mutex_.
  bool lookups_failing() const { return lookups_fail_ && sent_.size() >= lookups_from_; }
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

  // The txid of the transaction taken in, or none (undecodable, or refused with `refusal`).
  // `lost` is set when its answer is to be lost.
  std::optional<std::string> take(const std::string& hex, bool& lost, std::string& refusal) {
    std::lock_guard lock(mutex_);
    if (refusal_) {
      refusal = *refusal_;
      return std::nullopt;
    }
    auto raw = vesk::hex::decode(hex);
    if (!raw) return std::nullopt;
    const auto tx = vesk::tx::FinalTransaction::from_wire(*raw);
    if (!tx) return std::nullopt;
    const std::size_t n = sent_.size();
    const std::string txid = tx->id().hex();
    const bool again = std::ranges::any_of(taken_, [&](const auto& t) { return t.first == txid; });
    if (!again) {
      if (auto reason = inputs_refused(*tx)) {
        refusal = "the transaction was rejected by network rules.\n\n" + *reason + "\n";
        return std::nullopt;
      }
    }
    sent_.push_back(std::move(*raw));
    lost = lost_from_ && n >= *lost_from_;
    if (again) return txid;
    taken_.emplace_back(txid, hex);
    for (const auto& in : tx->inputs) {
      spent_.emplace_back(in.prevout.txid.hex(), in.prevout.vout);
      std::erase_if(unspent_, [&](const Unspent& u) {
        if (u.txid != in.prevout.txid.hex() || u.vout != in.prevout.vout) return false;
        history_.emplace_back(scripthash(u.output.script_pubkey), txid);
        return true;
      });
    }
    for (std::uint32_t i = 0; i < tx->outputs.size(); ++i) {
      const auto& out = tx->outputs[i];
      if (!out.script_pubkey.empty() && out.script_pubkey[0] == 0x6a) continue;  // OP_RETURN: unspendable
      unspent_.push_back({txid, i, out});
      history_.emplace_back(scripthash(out.script_pubkey), txid);
    }
    return txid;
  }

  // The node's reject reason for the inputs of `tx`, with its reject code, if it has one.
  std::optional<std::string> inputs_refused(const vesk::tx::FinalTransaction& tx) const {
    std::vector<std::pair<std::string, std::uint32_t>> named;
    for (const auto& in : tx.inputs) {
      const std::pair<std::string, std::uint32_t> out{in.prevout.txid.hex(), in.prevout.vout};
      if (std::ranges::find(named, out) != named.end()) return "bad-txns-inputs-duplicate (code 16)";
      named.push_back(out);
      if (std::ranges::find(spent_, out) != spent_.end()) return "txn-mempool-conflict (code 18)";
      const bool held = std::ranges::any_of(
          unspent_, [&](const Unspent& u) { return u.txid == out.first && u.vout == out.second; });
      if (!held) return "bad-txns-inputs-missingorspent (code 16)";
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::vector<Unspent> unspent_;
  std::vector<vesk::Bytes> sent_;
  std::optional<std::size_t> lost_from_;
  bool lookups_fail_ = false;
  std::size_t lookups_from_ = 0;
  std::optional<std::string> refusal_;
  std::vector<std::pair<std::string, std::string>> taken_;    // (txid, raw hex)
  std::vector<std::pair<std::string, std::string>> history_;  // (scripthash, txid)
  std::vector<std::pair<std::string, std::uint32_t>> spent_;   // what the transactions taken spend
  std::string version_ = "1.5";
  fakes::FakeElectrum server_;  // last: it stops answering before the set goes
};

}  // namespace dozez::testing
