#pragma once
// A fake node scripted as a Vesk's chain back end sees it: the watch-wallet calls answered,
// `listunspent` from a coin list, `testmempoolaccept` and `sendrawtransaction` judged as the
// test says, the latter answering the txid of the bytes sent. Every raw transaction tested or
// sent is kept. A transaction it took in is in its mempool: `getmempoolentry` finds it, and the
// watch wallet's `gettransaction` lists it unconfirmed; any other txid gets the node's -5
// errors.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "chain/node_conf.hpp"
#include "fakes/fake_node.hpp"
#include "support/temp_dir.hpp"
#include "vesk/bytes.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"

namespace dozez::testing {

struct NodeCoin {
  std::string txid;
  std::uint32_t vout = 0;
  std::uint64_t sats = 0;
};

class ScriptedNode {
 public:
  ScriptedNode() {
    node_.answer_with([this](const fakes::NodeCall& call) { return script(call); });
  }

  // The limit of one call of backend()'s client, and an answer delay past it.
  static constexpr std::chrono::seconds kCallLimit{5};
  static constexpr std::chrono::milliseconds kPastTheLimit{6000};

  // A back end of a local node on this fake, with short time-outs.
  std::shared_ptr<chain::ChainBackend> backend() {
    conf();
    http_client::ClientOptions options = chain::node_client_options();
    options.timeouts.connect = std::chrono::seconds(1);
    options.timeouts.total = kCallLimit;
    auto config = chain::node_config((conf_.path() / "bitcoin.conf").string(), options);
    if (!config) throw std::runtime_error(config.error());
    return chain::make_local_node(std::move(*config));
  }

  void coins(std::vector<NodeCoin> coins) {
    std::lock_guard lock(mutex_);
    coins_ = std::move(coins);
  }
  // The listing fails with this RPC error from now on (none: it answers again).
  void listing_fails(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    listing_error_ = std::move(message);
  }
  // testmempoolaccept refuses with this reason (none: it allows), from its `from`-th call on
  // (counted from 0 over the node's life).
  void reject(std::optional<std::string> reason, std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    reject_ = std::move(reason);
    reject_from_ = from;
  }
  // sendrawtransaction fails with this RPC error (none: it answers the txid), likewise.
  void broadcast_fails(std::optional<std::string> message, std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    broadcast_error_ = std::move(message);
    broadcast_from_ = from;
  }

  // How an answer is lost: the connection dropped, or the answer held past the client's limit.
  enum class Lost { Dropped, TimedOut };
  // The node takes the transactions of sendrawtransaction calls from the `from`-th on (kept as
  // sent, in its mempool) but its answer never reaches the daemon.
  void answers_lost(std::optional<std::size_t> from, Lost how = Lost::Dropped) {
    std::lock_guard lock(mutex_);
    lost_from_ = from;
    lost_how_ = how;
  }
  // The lookups of a transaction (getmempoolentry, gettransaction) lose their connection too,
  // as when the node went away after taking it.
  void lookups_fail(bool on) {
    std::lock_guard lock(mutex_);
    lookups_fail_ = on;
  }

  // gettxout answers null (spent) for these "txid:vout" outpoints, an output for every other.
  void spent(std::vector<std::string> outpoints) {
    std::lock_guard lock(mutex_);
    spent_ = std::move(outpoints);
  }
  // Coins only a scan of the UTXO set finds (the watch wallet missed them); a scan by address
  // lists these and the wallet's coins.
  void scan_only(std::vector<NodeCoin> coins) {
    std::lock_guard lock(mutex_);
    scan_only_ = std::move(coins);
  }
  // Scans by address fail with this RPC error (none: they answer again).
  void scan_fails(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    scan_error_ = std::move(message);
  }
  // testmempoolaccept also refuses every transaction for which `judge` gives a reason.
  void reject_when(std::function<std::optional<std::string>(const vesk::Bytes&)> judge) {
    std::lock_guard lock(mutex_);
    judge_ = std::move(judge);
  }
  // From now on every transaction sent spends the listed coins it names and adds its plain
  // outputs to `script` to them, as a wallet watching that script would see it.
  void keep_ledger(vesk::Bytes script) {
    std::lock_guard lock(mutex_);
    ledger_script_ = std::move(script);
  }
  // sendrawtransaction answers only after this delay.
  void broadcast_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    broadcast_delay_ = delay;
  }
  // The rows scantxoutset lists as its "unspents" for token scans.
  void scanned(nlohmann::json rows) {
    std::lock_guard lock(mutex_);
    scanned_ = std::move(rows);
  }

  // Token rows every listunspent lists after the coins (the watch wallet's token outputs).
  void token_rows(nlohmann::json rows) {
    std::lock_guard lock(mutex_);
    token_rows_ = std::move(rows);
  }
  // The bitcoin.conf of this node, written.
  std::filesystem::path conf() {
    const auto path = conf_.path() / "bitcoin.conf";
    write_text(path, "rpcport=" + std::to_string(node_.port()) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
    return path;
  }

  std::vector<vesk::Bytes> tested() const {
    std::lock_guard lock(mutex_);
    return tested_;
  }
  std::vector<vesk::Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t calls_of(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& m : node_.methods()) n += m == method;
    return n;
  }
  fakes::FakeNode& node() { return node_; }

 private:
  static vesk::Bytes raw_of(const nlohmann::json& hex) {
    auto bytes = vesk::hex::decode(hex.is_string() ? hex.get<std::string>() : std::string());
    return bytes ? std::move(*bytes) : vesk::Bytes{};
  }

  std::optional<fakes::NodeAnswer> script(const fakes::NodeCall& call) {
    using fakes::NodeAnswer;
    using Json = nlohmann::json;
    std::lock_guard lock(mutex_);
    const std::string& m = call.method;
    if (m == "createwallet" || m == "loadwallet" || m == "importaddress" || m == "importmulti") {
      return NodeAnswer::result(nullptr);
    }
    if (m == "getrawmempool") return NodeAnswer::result(Json::array());
    if (m == "getmempoolentry" || m == "gettransaction") {
      if (lookups_fail_) return NodeAnswer::dropped();
      const std::string txid = call.params.at(0).get<std::string>();
      if (std::find(taken_.begin(), taken_.end(), txid) == taken_.end()) {
        return NodeAnswer::error(-5, m == "getmempoolentry" ? "Transaction not in mempool" : "Invalid or non-wallet transaction id");
      }
      if (m == "getmempoolentry") return NodeAnswer::result(Json{{"size", 200}, {"time", 0}, {"height", 100}});
      return NodeAnswer::result(Json{{"txid", txid}, {"confirmations", 0}});
    }
    if (m == "listunspent") {
      if (listing_error_) return NodeAnswer::error(-4, *listing_error_);
      Json rows = Json::array();
      for (const auto& c : coins_) {
        rows.push_back({{"txid", c.txid}, {"vout", c.vout}, {"amount", static_cast<double>(c.sats) / 1e8}});
      }
      for (const auto& row : token_rows_) rows.push_back(row);
      return NodeAnswer::result(std::move(rows));
    }
    if (m == "gettxout") {
      const std::string outpoint = call.params.at(0).get<std::string>() + ":" + call.params.at(1).dump();
      for (const auto& s : spent_) {
        if (s == outpoint) return NodeAnswer::result(nullptr);
      }
      return NodeAnswer::result(Json{{"value", 0.000012}});
    }
    if (m == "scantxoutset") {
      const auto& descriptor = call.params.at(1).at(0);
      if (!descriptor.is_string() || !descriptor.get<std::string>().starts_with("addr(")) {
        return NodeAnswer::result(Json{{"success", true}, {"unspents", scanned_}});
      }
      if (scan_error_) return NodeAnswer::error(-8, *scan_error_);
      Json rows = Json::array();
      for (const auto* list : {&coins_, &scan_only_}) {
        for (const auto& c : *list) {
          rows.push_back({{"txid", c.txid}, {"vout", c.vout}, {"amount", static_cast<double>(c.sats) / 1e8}, {"height", 100}});
        }
      }
      return NodeAnswer::result(Json{{"success", true}, {"unspents", std::move(rows)}});
    }
    if (m == "testmempoolaccept") {
      tested_.push_back(raw_of(call.params.at(0).at(0)));
      if (judge_) {
        if (auto reason = judge_(tested_.back())) {
          return NodeAnswer::result(Json::array({{{"allowed", false}, {"reject-reason", *reason}}}));
        }
      }
      if (reject_ && tested_.size() > reject_from_) return NodeAnswer::result(Json::array({{{"allowed", false}, {"reject-reason", *reject_}}}));
      return NodeAnswer::result(Json::array({{{"allowed", true}}}));
    }
    if (m == "sendrawtransaction") {
      const std::size_t n = broadcasts_++;
      vesk::Bytes raw = raw_of(call.params.at(0));
      if (broadcast_error_ && n >= broadcast_from_) return NodeAnswer::error(-26, *broadcast_error_);
      const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
      sent_.push_back(std::move(raw));
      if (!tx) return NodeAnswer::error(-22, "TX decode failed");
      taken_.push_back(tx->id().hex());
      if (ledger_script_) {
        for (const auto& in : tx->inputs) {
          std::erase_if(coins_, [&](const NodeCoin& c) { return c.txid == in.prevout.txid.hex() && c.vout == in.prevout.vout; });
        }
        for (std::uint32_t i = 0; i < tx->outputs.size(); ++i) {
          const auto& out = tx->outputs[i];
          if (!out.token && out.script_pubkey == *ledger_script_) coins_.push_back({tx->id().hex(), i, out.value});
        }
      }
      auto answer = NodeAnswer::result(tx->id().hex());
      answer.delay = broadcast_delay_;
      if (lost_from_ && n >= *lost_from_) {
        if (lost_how_ == Lost::Dropped) return NodeAnswer::dropped();
        answer.delay = kPastTheLimit;
      }
      return answer;
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::vector<NodeCoin> coins_;
  std::optional<std::string> listing_error_;
  std::optional<std::string> reject_;
  std::optional<std::string> broadcast_error_;
  std::size_t reject_from_ = 0;
  std::size_t broadcast_from_ = 0;
  std::optional<std::size_t> lost_from_;
  Lost lost_how_ = Lost::Dropped;
  bool lookups_fail_ = false;
  std::vector<std::string> taken_;  // txids of the transactions taken in
  std::size_t broadcasts_ = 0;  // sendrawtransaction calls
  std::vector<vesk::Bytes> tested_;
  std::vector<vesk::Bytes> sent_;
  std::vector<std::string> spent_;
  std::vector<NodeCoin> scan_only_;
  std::optional<std::string> scan_error_;
  std::function<std::optional<std::string>(const vesk::Bytes&)> judge_;
  std::chrono::milliseconds broadcast_delay_{0};
  std::optional<vesk::Bytes> ledger_script_;
  nlohmann::json scanned_ = nlohmann::json::array();
  nlohmann::json token_rows_ = nlohmann::json::array();
  TempDir conf_;
  fakes::FakeNode node_;  // last: it stops answering before the script's state goes
};

}  // namespace dozez::testing
