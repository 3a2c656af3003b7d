#pragma once
// ScriptedNode's blocks and its watch wallet's past: block times, "importmulti" and its rescan
// (ended within the call, or outlasting it), and what the node says of them: "getwalletinfo"
// (which, as on the node, says nothing of a rescan), "uptime", "getblockchaininfo" with "pruned"
// and "pruneheight", "getblockhash" and "getblockheader". Included by support/scripted_node.hpp.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_node.hpp"

namespace dozez::testing {

inline std::int64_t ScriptedNode::now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::optional<std::uint32_t> ScriptedNode::first_block_at(std::int64_t time) const {
  for (std::uint32_t h = 0; h <= tip_; ++h) {
    if (block_time(h) >= time) return h;
  }
  return std::nullopt;
}

inline std::int64_t ScriptedNode::block_time(std::uint32_t height) const {
  const std::uint32_t first = tip_ + 1 - static_cast<std::uint32_t>(block_times_.size());
  if (height >= first) return block_times_[height - first];
  return block_times_.front() - static_cast<std::int64_t>(first - height) * 600;
}

// The height in the last eight digits.
inline std::string ScriptedNode::block_hash(std::uint32_t height) {
  char tail[9];
  std::snprintf(tail, sizeof tail, "%08x", height);
  return std::string(56, '0') + tail;
}

inline std::optional<std::uint32_t> ScriptedNode::block_height(const std::string& hash) const {
  for (std::uint32_t h = 0; h <= tip_; ++h) {
    if (block_hash(h) == hash) return h;
  }
  return std::nullopt;
}

// The wallet takes in every transaction of blocks `start` to the tip that touches what it
// watches, of the blocks the node still keeps.
inline void ScriptedNode::rescan_from(std::uint32_t start) {
  start = std::max(start, prune_height_.value_or(0));
  const auto within = [&](std::uint32_t h) { return h >= start; };
  for (const auto* list : {&outputs_, &mempool_spent_}) {
    for (const auto& o : *list) {
      if (o.confirmed && within(o.height) && watching(o.script)) wallet_txids_.insert(o.txid);
    }
  }
  for (auto& t : taken_) {
    const auto tx = vesk::tx::FinalTransaction::from_wire(t.raw);
    if (t.confirmed && within(t.height) && tx && of_wallet(*tx)) {
      t.wallet = true;
      wallet_txids_.insert(t.txid);
    }
  }
}

inline void ScriptedNode::end_rescan_locked() {
  if (!rescan_) return;
  rescan_from(rescan_->from);
  rescan_.reset();
}

// The node's "importmulti" [requests, options], on the watch wallet: refused while the wallet
// rescans already; else each request's "scriptPubKey" (an {"address"} or a script in hex)
// watched under its "label", a request with an invalid address failing alone, then, unless
// options say "rescan": false, the blocks from two hours before the earliest "timestamp" of
// those taken on rescanned. A rescan refused (rescan_fails) fails every request with
// its message, as a node reports a rescan that could not read its blocks; so does one that
// needs blocks below the prune height, in the node's words. A rescan that outlasts its caller
// (rescans_outlast) runs on after the call, which never answers (or is cut: outlasting_calls).
inline fakes::NodeAnswer ScriptedNode::importmulti(const Json& params) {
  if (!params.is_array() || params.empty() || params.size() > 2 || !params[0].is_array()) {
    return NodeAnswer::error(-1, "importmulti \"requests\" ( \"options\" )");
  }
  const Json options = params.size() > 1 ? params[1] : Json::object();
  const bool rescan = !options.is_object() || options.value("rescan", true);
  // Any call that would take the wallet's rescan, an empty list of requests too, is refused while
  // one runs; the call that finds a rescan's polls used up ends it first.
  if (rescan && rescan_ && rescan_->polls == 0) end_rescan_locked();
  if (rescan && rescan_) {
    --rescan_->polls;
    return NodeAnswer::error(-4, "Wallet is currently rescanning. Abort existing rescan or wait.");
  }
  std::optional<std::int64_t> earliest;
  // Per request: what it imports under which label, or the node's error for it alone.
  struct Request {
    std::string what, label;
    Json error;
  };
  std::vector<Request> requests;
  for (const auto& request : params[0]) {
    const Json key = request.is_object() ? request.value("scriptPubKey", Json()) : Json();
    const Json timestamp = request.is_object() ? request.value("timestamp", Json()) : Json();
    const Json label = request.is_object() ? request.value("label", Json("")) : Json("");
    std::int64_t time = 0;
    if (timestamp.is_number_integer()) {
      time = timestamp.get<std::int64_t>();
    } else if (timestamp == Json("now")) {
      time = now_seconds();
    } else {
      return NodeAnswer::error(-3, "Missing required timestamp field for key");
    }
    Request r{{}, label.is_string() ? label.get<std::string>() : std::string(), nullptr};
    if (key.is_object() && key.value("address", Json()).is_string()) {
      r.what = key["address"].get<std::string>();
      if (!vesk::identity::address_to_script(r.what)) r.error = {{"code", -5}, {"message", "Invalid address"}};
    } else if (key.is_string()) {
      r.what = key.get<std::string>();
    } else {
      return NodeAnswer::error(-3, "Expected type object or string for scriptPubKey");
    }
    if (r.error.is_null()) {
      import_timestamps_.push_back(time);
      earliest = std::min(earliest.value_or(time), time);
    }
    requests.push_back(std::move(r));
  }
  for (const auto& r : requests) {
    if (r.error.is_null()) watch(r.what, r.label);
  }
  const std::optional<std::uint32_t> start =
      rescan && earliest && !rescan_error_ ? first_block_at(*earliest - 7200) : std::nullopt;
  const bool pruned = start && prune_height_ && *start < *prune_height_;
  Json results = Json::array();
  for (const auto& r : requests) {
    if (!r.error.is_null()) {
      results.push_back({{"success", false}, {"error", r.error}});
    } else if (rescan && rescan_error_) {
      results.push_back({{"success", false}, {"error", {{"code", -1}, {"message", *rescan_error_}}}});
    } else if (pruned) {
      const std::string message =
          "Rescan failed for key with creation timestamp " + std::to_string(*earliest) +
          ". There was an error reading a block from time " + std::to_string(block_time(*prune_height_)) +
          ", which is after or within 7200 seconds of key creation, and could contain transactions pertaining to the "
          "key. As a result, transactions and coins using this key may not appear in the wallet. This error could be "
          "caused by pruning or data corruption (see bitcoind log for details) and could be dealt with by downloading "
          "and rescanning the relevant blocks (see -reindex and -rescan options).";
      results.push_back({{"success", false}, {"error", {{"code", -1}, {"message", message}}}});
    } else {
      results.push_back({{"success", true}});
    }
  }
  if (!start) return NodeAnswer::result(std::move(results));
  ++rescans_;
  if (stop_at_rescan_) stopped_ = true;
  if (outlast_) {
    rescan_ = Rescan{*start, outlast_polls_};
    return outlast_how_ == Lost::Dropped ? NodeAnswer::dropped() : NodeAnswer::hang();
  }
  rescan_from(*start);
  auto answer = NodeAnswer::result(std::move(results));
  answer.delay = rescan_delay_;
  return answer;
}

// The watch wallet's "getwalletinfo" as Bitcoin Cash Node answers it: nothing about a rescan,
// before, during or after one.
inline fakes::NodeAnswer ScriptedNode::getwalletinfo() const {
  return NodeAnswer::result(Json{{"walletname", "vesks-watch"},
                                 {"walletversion", 200300},
                                 {"balance", 0.0},
                                 {"unconfirmed_balance", 0.0},
                                 {"immature_balance", 0.0},
                                 {"txcount", wallet_txids_.size()},
                                 {"keypoololdest", now_seconds()},
                                 {"keypoolsize", 0},
                                 {"paytxfee", 0.0},
                                 {"private_keys_enabled", false}});
}

// Whole seconds, rounded down, as the node counts them.
inline fakes::NodeAnswer ScriptedNode::uptime() const {
  const auto up = uptime_clock_ ? uptime_clock_->now() - clock_up_since_ : std::chrono::steady_clock::now() - up_since_;
  return NodeAnswer::result(std::chrono::duration_cast<std::chrono::seconds>(up).count());
}

inline fakes::NodeAnswer ScriptedNode::getblockchaininfo() const {
  Json info = {{"chain", "main"},
               {"blocks", tip_},
               {"headers", tip_},
               {"bestblockhash", block_hash(tip_)},
               {"mediantime", block_time(tip_)},
               {"verificationprogress", 1.0},
               {"initialblockdownload", false},
               {"pruned", prune_height_.has_value()}};
  if (prune_height_) {
    info["pruneheight"] = *prune_height_;
    info["automatic_pruning"] = false;
  }
  return NodeAnswer::result(std::move(info));
}

inline fakes::NodeAnswer ScriptedNode::getblockhash(const Json& params) const {
  if (!params.is_array() || params.size() != 1) return NodeAnswer::error(-1, "getblockhash height");
  if (!params[0].is_number_integer()) return NodeAnswer::error(-1, "JSON value is not an integer as expected");
  const auto height = params[0].get<std::int64_t>();
  if (height < 0 || height > tip_) return NodeAnswer::error(-8, "Block height out of range");
  return NodeAnswer::result(block_hash(static_cast<std::uint32_t>(height)));
}

// The header of a block, pruned or not: the node keeps every header.
inline fakes::NodeAnswer ScriptedNode::getblockheader(const Json& params) const {
  if (!params.is_array() || params.empty() || params.size() > 2) {
    return NodeAnswer::error(-1, "getblockheader \"blockhash\" ( verbose )");
  }
  if (!params[0].is_string()) return type_error("string");
  const std::string hash = params[0].get<std::string>();
  const auto height = block_height(hash);
  if (!height) return NodeAnswer::error(-5, "Block not found");
  Json header = {{"hash", hash},
                 {"confirmations", tip_ - *height + 1},
                 {"height", *height},
                 {"time", block_time(*height)},
                 {"mediantime", block_time(*height)}};
  if (*height > 0) header["previousblockhash"] = block_hash(*height - 1);
  if (*height < tip_) header["nextblockhash"] = block_hash(*height + 1);
  return NodeAnswer::result(std::move(header));
}

}  // namespace dozez::testing
