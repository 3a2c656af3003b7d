#pragma once
// ScriptedNode's blocks and its watch wallet's past: block times and hashes (reorganisations
// included), the scans of the wallet's blocks ("rescanblockchain" over heights, "importmulti" with
// a rescan from a timestamp), and what the node says of them: "getwalletinfo" (which, as on the
// node, says nothing of a rescan), "uptime", "getblockchaininfo" with "pruned" and "pruneheight",
// "getblockhash" and "getblockheader". Included by support/scripted_node.hpp.
//
// A scan reads one block at a time (at the pace rescans_take() sets), the wallet taking in each
// block's transactions as it reads it. Until its call answers no other scan is taken: the node
// refuses it (-4). Another client's "abortrescan" stops it before its next block, its call then
// answering -1 ("Rescan aborted." for "rescanblockchain", "Rescan aborted by user." for
// "importmulti"); the node's shutdown (restart()) stops it the same way, "rescanblockchain"
// answering "Rescan aborted." and "importmulti" success although its rescan did not reach the
// tip. Either way the wallet keeps only the blocks it read.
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

// The median of the times of the block and the ten before it, as the node reckons it.
inline std::int64_t ScriptedNode::median_time(std::uint32_t height) const {
  std::vector<std::int64_t> times;
  for (std::uint32_t h = height - std::min<std::uint32_t>(height, 10); h <= height; ++h) times.push_back(block_time(h));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

inline std::uint32_t ScriptedNode::branch(std::uint32_t height, std::size_t reorgs) const {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < reorgs && i < reorgs_.size(); ++i) n += reorgs_[i] <= height;
  return n;
}

// The branch and the height in the last sixteen digits.
inline std::string ScriptedNode::block_hash(std::uint32_t height) const {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%08x%08x", branch(height, reorgs_.size()), height);
  return std::string(48, '0') + tail;
}

inline std::optional<ScriptedNode::KnownBlock> ScriptedNode::known_block(const std::string& hash) const {
  if (hash.size() != 64 || hash.find_first_not_of('0') < 48) return std::nullopt;
  const auto part = [&](std::size_t from) {
    return static_cast<std::uint32_t>(std::stoul(hash.substr(from, 8), nullptr, 16));
  };
  const std::uint32_t b = part(48);
  const std::uint32_t height = part(56);
  if (height > tip_ || b > branch(height, reorgs_.size())) return std::nullopt;
  // The chain as it was when that block was on it: before the reorganisation that replaced it.
  std::size_t when = 0;
  while (branch(height, when) != b) ++when;
  KnownBlock known{height, b != branch(height, reorgs_.size()), std::nullopt};
  if (height > 0) {
    char tail[17];
    std::snprintf(tail, sizeof tail, "%08x%08x", branch(height - 1, when), height - 1);
    known.previous = std::string(48, '0') + tail;
  }
  return known;
}

inline std::optional<std::uint32_t> ScriptedNode::block_height(const std::string& hash) const {
  const auto known = known_block(hash);
  if (!known || known->stale) return std::nullopt;
  return known->height;
}

// The wallet takes in every transaction of block `height` that touches what it watches.
inline void ScriptedNode::read_block(std::uint32_t height) {
  ++rescanned_blocks_;
  for (const auto* list : {&outputs_, &mempool_spent_}) {
    for (const auto& o : *list) {
      if (o.confirmed && o.height == height && watching(o.script)) wallet_txids_.insert(o.txid);
    }
  }
  for (auto& t : taken_) {
    const auto tx = vesk::tx::FinalTransaction::from_wire(t.raw);
    if (t.confirmed && t.height == height && tx && of_wallet(*tx)) {
      t.wallet = true;
      wallet_txids_.insert(t.txid);
    }
  }
}

inline bool ScriptedNode::abort_locked() {
  if (!scan_) return false;
  scan_->end = ScanEnd::Aborted;
  scan_.reset();
  return true;
}

// Reads the blocks the scan that runs has reached by now, one at a time, the test's hook after
// each. Not under the lock.
inline void ScriptedNode::advance_scan() {
  for (;;) {
    std::function<void(std::uint32_t)> hook;
    std::uint32_t height = 0;
    {
      std::lock_guard lock(mutex_);
      if (!scan_ || held_ || scan_->next > scan_->to) return;
      if (per_block_.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - scan_->paced < per_block_) return;
        scan_->paced += per_block_;
      }
      height = scan_->next++;
      read_block(height);
      // Its call, lost, answers nobody: the wallet is free once it has read its last block.
      if (scan_->next > scan_->to && scan_->lost) scan_.reset();
      hook = during_;
    }
    if (hook) hook(height);
  }
}

// Begins a scan of blocks `from` to `to` (none when `to` is below `from`) for `call`, whose answer
// comes once it has read them all, or once it was stopped.
inline fakes::NodeAnswer ScriptedNode::begin_scan(std::uint32_t from, std::uint32_t to,
                                                  std::optional<Json> import_results) {
  auto scan = std::make_shared<Scan>();
  scan->next = from;
  scan->to = to;
  scan->from = from;
  scan->import_results = std::move(import_results);
  scan->paced = std::chrono::steady_clock::now();
  if (lose_next_ > 0) {
    --lose_next_;
    scan->lost = true;
  }
  if (!scan->import_results) ranges_.emplace_back(from, to);
  scan_ = scan;
  NodeAnswer answer;
  answer.poll = [this, scan]() -> std::optional<NodeAnswer> {
    advance_scan();
    std::lock_guard lock(mutex_);
    const bool read = scan->next > scan->to;
    if (scan->lost) {
      // Lost once it had read its last block: the wallet is free.
      if (read && scan_ == scan) scan_.reset();
      return NodeAnswer::dropped();
    }
    if (scan->end == ScanEnd::None && !read) return std::nullopt;
    if (scan_ == scan) scan_.reset();
    const bool stopped = scan->end == ScanEnd::Aborted || (scan->end == ScanEnd::Cut && !scan->import_results);
    if (scan->import_results) {
      // Cut by the node's shutdown, "importmulti" answers success all the same.
      if (scan->end == ScanEnd::Aborted) return NodeAnswer::error(-1, "Rescan aborted by user.");
      return NodeAnswer::result(*scan->import_results);
    }
    if (stopped) return NodeAnswer::error(-1, "Rescan aborted.");
    return NodeAnswer::result(Json{{"start_height", scan->from}, {"stop_height", scan->to}});
  };
  return answer;
}

// The node's "rescanblockchain" [start_height, stop_height], on the watch wallet.
inline fakes::NodeAnswer ScriptedNode::rescanblockchain(const Json& params) {
  if (!params.is_array() || params.size() > 2) {
    return NodeAnswer::error(-1, "rescanblockchain (start_height) (stop_height)");
  }
  if (scan_) {
    ++refused_busy_;
    return NodeAnswer::error(-4, "Wallet is currently rescanning. Abort existing rescan or wait.");
  }
  const auto at = [&](std::size_t i) { return i < params.size() ? params[i] : Json(); };
  for (std::size_t i = 0; i < 2; ++i) {
    if (!at(i).is_null() && !at(i).is_number_integer()) {
      return NodeAnswer::error(-1, "JSON value is not an integer as expected");
    }
  }
  std::int64_t start = 0;
  std::int64_t stop = tip_;
  if (!at(0).is_null()) {
    start = at(0).get<std::int64_t>();
    if (start < 0 || start > tip_) return NodeAnswer::error(-8, "Invalid start_height");
  }
  if (!at(1).is_null()) {
    stop = at(1).get<std::int64_t>();
    if (stop < 0 || stop > tip_) return NodeAnswer::error(-8, "Invalid stop_height");
    if (stop < start) return NodeAnswer::error(-8, "stop_height must be greater than start_height");
  }
  if (prune_height_ && start < *prune_height_) {
    return NodeAnswer::error(
        -1, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
  }
  return begin_scan(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop), std::nullopt);
}

// The node's "importmulti" [requests, options], on the watch wallet: refused while the wallet
// rescans already; else each request's "scriptPubKey" (an {"address"} or a script in hex)
// watched under its "label", a request with an invalid address failing alone, then, unless
// options say "rescan": false, the blocks from two hours before the earliest "timestamp" of
// those taken on scanned, the call answering once the scan has ended. A rescan refused
// (rescan_fails) fails every request with its message, as a node reports a rescan that could not
// read its blocks; so does one that needs blocks below the prune height, in the node's words.
inline fakes::NodeAnswer ScriptedNode::importmulti(const Json& params) {
  if (!params.is_array() || params.empty() || params.size() > 2 || !params[0].is_array()) {
    return NodeAnswer::error(-1, "importmulti \"requests\" ( \"options\" )");
  }
  const Json options = params.size() > 1 ? params[1] : Json::object();
  const bool rescan = !options.is_object() || options.value("rescan", true);
  // Any call that would take the wallet's rescan, an empty list of requests too, is refused while
  // one runs.
  if (rescan && scan_) {
    ++refused_busy_;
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
    if (r.error.is_null()) earliest = std::min(earliest.value_or(time), time);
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
  return begin_scan(std::max(*start, prune_height_.value_or(0)), tip_, std::move(results));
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

// Whole seconds, rounded down, as the node counts them; nothing where the node knows no uptime.
inline std::optional<fakes::NodeAnswer> ScriptedNode::uptime() const {
  if (no_uptime_) return std::nullopt;
  const auto up = uptime_clock_ ? uptime_clock_->now() - clock_up_since_ : std::chrono::steady_clock::now() - up_since_;
  return NodeAnswer::result(std::chrono::duration_cast<std::chrono::seconds>(up).count());
}

inline fakes::NodeAnswer ScriptedNode::getblockchaininfo() const {
  Json info = {{"chain", "main"},
               {"blocks", tip_},
               {"headers", tip_},
               {"bestblockhash", block_hash(tip_)},
               {"mediantime", median_time(tip_)},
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

// The header of a block, pruned or not: the node keeps every header, and those of blocks a
// reorganisation left behind, with confirmations -1.
inline fakes::NodeAnswer ScriptedNode::getblockheader(const Json& params) const {
  if (!params.is_array() || params.empty() || params.size() > 2) {
    return NodeAnswer::error(-1, "getblockheader \"blockhash\" ( verbose )");
  }
  if (!params[0].is_string()) return type_error("string");
  const std::string hash = params[0].get<std::string>();
  const auto known = known_block(hash);
  if (!known) return NodeAnswer::error(-5, "Block not found");
  const std::uint32_t height = known->height;
  Json header = {{"hash", hash},
                 {"confirmations", known->stale ? -1 : static_cast<std::int64_t>(tip_ - height + 1)},
                 {"height", height},
                 {"time", block_time(height)},
                 {"mediantime", median_time(height)}};
  if (known->previous) header["previousblockhash"] = *known->previous;
  if (!known->stale && height < tip_) header["nextblockhash"] = block_hash(height + 1);
  return NodeAnswer::result(std::move(header));
}

}  // namespace dozez::testing
