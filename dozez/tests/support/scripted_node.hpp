#pragma once
// A fake node scripted as a Vesk's chain back end sees it: the watch-wallet calls answered,
// `listunspent` from a coin list, `testmempoolaccept` and `sendrawtransaction` judged as the
// test says, the latter answering the txid of the bytes sent. Every raw transaction tested or
// sent is kept. Each call the daemon makes is answered in the shape and words of Bitcoin Cash
// Node v28.0.1 (the same keys or fewer, its error codes and messages), refusing what it refuses.
//
// Where a Bitcoin Cash Node hides token outputs, so does this fake: `listunspent` lists an output
// that carries a token only when its fifth argument asks with "includeTokens" (or "tokensOnly",
// which lists nothing else), and its arguments are checked at the node's positions. With
// keep_ledger() it also keeps a ledger as the node does: every output of a transaction taken in,
// token outputs included, listed by address; inputs that are missing or already spent refused; a
// scan of the UTXO set sees the confirmed outputs only (an output an unconfirmed transaction
// spent among them) until mine(); "gettxout" answers from the ledger.
//
// A transaction it took in is known as the node knows it: `getmempoolentry` and `getrawmempool`
// find it until a block (mine()) confirms it; the watch wallet's `gettransaction` finds it, with
// its hex and confirmations, when it pays an imported address or spends a coin of the wallet;
// any other txid gets the node's -5 errors. Sent again, it is answered with its txid while in the
// mempool and refused once in a block; tested again, it is refused. The watch wallet's
// "listsinceblock" lists what the wallet holds of them.
//
// The watch wallet is the node's: it holds a transaction (and lists the ledger outputs of it that
// pay what it watches) only when the transaction arrived while it watched one of its addresses,
// or when a scan of its blocks ("rescanblockchain" over heights, "importmulti" with a rescan from
// its timestamp) read its block; importing an address without a rescan shows nothing older.
// "getaddressinfo" tells whether it watches an address.
// The wallet "vesks-watch" is on disk and loaded when the fake starts, as on a node the daemon
// used before. As on the node, "createwallet" makes it only when it is not on disk, "loadwallet"
// loads it only when it is on disk and not loaded (the node's -4 and -18 words otherwise), and a
// wallet call on the path of a wallet that is not loaded gets -18 (-19 on the node's own path).
// restart() leaves it on disk, unloaded; forget_wallet() takes it away, as a fresh node has none.
// The chain's tip is block 100 until mine() adds blocks, each timed at the moment it is mined (the
// first hundred a day and more before the fake was made); reorg_from() replaces blocks by others.
// A scan of the wallet's blocks runs one block at a time as a node's does (rescans_take() sets its
// pace), refusing any other scan until its call answers, and stops when another client aborts it
// or the node restarts; a test can act at every block it reads (during_rescans()). The node may
// keep no blocks below a height (prune_below()). Its shutdown goes as the node's does, step by
// step (stopping()): the scan cut, then the 503 page to every request, "Unhandled request" as its
// port closes, connections refused, and -28 to every call while it starts again (starting()).
//
// As the node's standardness rules, a transaction of more than 100,000 bytes is refused, tested
// ("64: tx-size") or sent (-26 "tx-size (code 64)").
//
// As a node run with its defaults, it keeps no transaction index: "getrawtransaction" finds a
// transaction it took in only while it is in the mempool or a confirmed one still has an output
// in the UTXO set, and none in a pruned block; every other txid gets the node's -5 error.
// With_index() finds them all but those in pruned blocks.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "chain/node_conf.hpp"
#include "fakes/fake_node.hpp"
#include "runtime/clock.hpp"
#include "support/temp_dir.hpp"
#include "vesk/bytes.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"

namespace dozez::testing {

struct NodeCoin {
  std::string txid;
  std::uint32_t vout = 0;
  std::uint64_t sats = 0;
};

// An output as the node's ledger holds it.
struct NodeOutput {
  std::string txid;
  std::uint32_t vout = 0;
  std::uint64_t sats = 0;
  vesk::Bytes script;
  std::optional<vesk::tx::TokenData> token;
  bool confirmed = true;
  std::uint32_t height = 0;  // the block that confirmed it; 0: the tip when it was paid
};

// The CashAddr forms, plain and token-aware, of a P2PKH, P2SH or P2SH32 locking script.
inline std::vector<std::string> address_forms(const vesk::Bytes& script) {
  const auto form = [&](std::uint8_t plain, std::uint8_t token, std::size_t from, std::size_t size) {
    const vesk::ByteView hash(script.data() + from, size);
    return std::vector<std::string>{vesk::identity::cashaddr_encode(vesk::identity::kDefaultPrefix, plain, hash),
                                    vesk::identity::cashaddr_encode(vesk::identity::kDefaultPrefix, token, hash)};
  };
  if (script.size() == 25 && script[0] == 0x76 && script[1] == 0xa9) return form(0x00, 0x10, 3, 20);
  if (script.size() == 23 && script[0] == 0xa9) return form(0x08, 0x18, 2, 20);
  if (script.size() == 35 && script[0] == 0xaa) return form(0x0b, 0x1b, 2, 32);
  return {};
}

inline const char* capability_name(vesk::tx::NftCapability c) {
  switch (c) {
    case vesk::tx::NftCapability::Mutable: return "mutable";
    case vesk::tx::NftCapability::Minting: return "minting";
    case vesk::tx::NftCapability::None: break;
  }
  return "none";
}

// The node's "tokenData" member.
inline nlohmann::json token_json(const vesk::tx::TokenData& token) {
  return {{"category", token.category.hex()},
          {"amount", "0"},
          {"nft", {{"capability", capability_name(token.capability)}, {"commitment", vesk::hex::encode(token.commitment)}}}};
}

class ScriptedNode {
 public:
  ScriptedNode() {
    node_.answer_with([this](const fakes::NodeCall& call) { return script(call); });
  }

  // "getrawtransaction" finds every transaction the node took in, as with -txindex=1.
  void with_index(bool on = true) {
    std::lock_guard lock(mutex_);
    index_ = on;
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

  // The wallet's plain coins, confirmed, listed for whatever address is asked.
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
  // With on, a transaction whose answer is lost is not taken at once: the request runs on in the
  // node after the client gave up, and only arrive() takes it in (or nothing ever does). Until
  // then the node knows nothing of it.
  void takes_late(bool on) {
    std::lock_guard lock(mutex_);
    late_ = on;
  }
  // The transactions of the requests still running in the node, each once.
  std::vector<vesk::Bytes> in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }
  // The node takes in what is in flight, as sendrawtransaction would have (on the ledger, one
  // whose inputs are gone meanwhile is dropped).
  void arrive() {
    std::lock_guard lock(mutex_);
    for (auto& raw : std::exchange(in_flight_, {})) {
      const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
      if (taken(tx->id().hex()) || (ledger_ && inputs_refused(*tx))) continue;
      take_in(*tx, raw);
      sent_.push_back(std::move(raw));
    }
  }
  // The lookups of a transaction (getmempoolentry, gettransaction) lose their connection too,
  // as when the node went away after taking it.
  void lookups_fail(bool on) {
    std::lock_guard lock(mutex_);
    lookups_fail_ = on;
  }
  // The lookups are answered as a node still loading its block index after a restart answers
  // (-28), whatever it took in before.
  void lookups_loading(bool on) {
    std::lock_guard lock(mutex_);
    lookups_loading_ = on;
  }
  // When the node has taken in `n` more transactions (counted from 1), `at_stop` runs before it
  // answers the last of them, and from then on every call fails as if the daemon had stopped
  // there: the transaction is on chain, its record never written. revive() ends that.
  void stop_after(std::size_t n, std::function<void()> at_stop) {
    std::lock_guard lock(mutex_);
    stop_at_ = sent_.size() + n;
    at_stop_ = std::move(at_stop);
  }
  void revive() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
    stop_at_.reset();
    stop_at_scan_ = false;
  }
  // At the next scan of the UTXO set `at_stop` runs, and from then on every call fails as if the
  // daemon had stopped while the scan ran (the scan never answers). revive() ends that.
  void stop_during_scan(std::function<void()> at_stop) {
    std::lock_guard lock(mutex_);
    stop_at_scan_ = true;
    at_stop_ = std::move(at_stop);
  }
  // importaddress fails with this RPC error (none: it takes the address again), for the
  // addresses or scripts of `only` when it names any, else for every one.
  void import_fails(std::optional<std::string> message, std::vector<std::string> only = {}) {
    std::lock_guard lock(mutex_);
    import_error_ = std::move(message);
    import_only_ = std::move(only);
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
  // From now on the node keeps its ledger (see the head of this file), starting from an empty
  // one, as a chain begun afresh: no transaction taken in before is known to it or its wallet.
  // Every transaction taken in spends what it names and adds all its outputs, and one whose
  // inputs are missing or spent is refused.
  void keep_ledger() {
    std::lock_guard lock(mutex_);
    ledger_ = true;
    taken_.clear();
    wallet_txids_.clear();
    outputs_.clear();
    mempool_spent_.clear();
    pool_spent_.clear();
  }
  // An output on the ledger from outside any transaction the node took in; the wallet sees it
  // when it watches the output's script now.
  void pay(NodeOutput output) {
    std::lock_guard lock(mutex_);
    if (output.confirmed && output.height == 0) output.height = tip_;
    if (watching(output.script)) wallet_txids_.insert(output.txid);
    outputs_.push_back(std::move(output));
  }
  // A block: every unconfirmed output of the ledger is confirmed, and what the mempool spent
  // leaves the UTXO set.
  void mine() {
    std::lock_guard lock(mutex_);
    ++tip_;
    block_times_.push_back(std::max(block_times_.back() + 1, now_seconds() - blocks_behind_.count()));
    for (auto& o : outputs_) {
      if (!o.confirmed) o.height = tip_;
      o.confirmed = true;
    }
    for (auto& t : taken_) {
      if (!t.confirmed) t.height = tip_;
      t.confirmed = true;
    }
    mempool_spent_.clear();
    pool_spent_.clear();
  }
  // The blocks mined from now on are timed `behind` before the machine's clock: a machine whose
  // clock runs that far ahead of the network's.
  void blocks_behind(std::chrono::seconds behind) {
    std::lock_guard lock(mutex_);
    blocks_behind_ = behind;
  }
  // The watch wallet is gone (a fresh node, a wallet folder removed): wallet calls get -18 until
  // "createwallet" makes one afresh. The new wallet watches nothing and holds no transaction.
  void forget_wallet() {
    std::lock_guard lock(mutex_);
    wallet_on_disk_ = wallet_loaded_ = false;
    watched_.clear();
    labels_.clear();
    wallet_txids_.clear();
    for (auto& t : taken_) t.wallet = false;
  }
  // A scan of the wallet's blocks fails with this message (none: it scans): "rescanblockchain"
  // answers it as the node's -1, "importmulti" with a rescan fails every request with it, as a
  // node reports a rescan that could not read its blocks.
  void rescan_fails(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    rescan_error_ = std::move(message);
  }
  // From now on a scan reads one block each `per_block` of real time, as a node reading many
  // blocks does, so that a long one outlasts its call (0, the default: every block at once).
  void rescans_take(std::chrono::microseconds per_block) {
    std::lock_guard lock(mutex_);
    per_block_ = per_block;
  }
  // While on, a scan that runs reads no further block (it runs on, refusing others, until off).
  void hold_rescans(bool on) {
    std::lock_guard lock(mutex_);
    held_ = on;
  }
  // From now on `hook` runs after each block a scan reads (its height), outside the node's lock:
  // it may restart() the node, abort_rescan(), lose_rescan_answer() or stop the daemon there.
  void during_rescans(std::function<void(std::uint32_t height)> hook) {
    std::lock_guard lock(mutex_);
    during_ = std::move(hook);
  }
  // Another client's "abortrescan": the scan that runs stops before its next block, its call
  // answering the node's words for it. Whether one ran.
  bool abort_rescan() {
    std::lock_guard lock(mutex_);
    return abort_locked();
  }
  // The call of the scan that runs loses its answer now: its connection is cut, the scan reading
  // on in the node (its later blocks read as later calls arrive).
  void lose_rescan_answer() {
    std::lock_guard lock(mutex_);
    if (scan_) scan_->lost = true;
  }
  // The calls of the next `n` scans lose their answers as their scans begin, the scans running on.
  void rescan_answers_lost(std::size_t n) {
    std::lock_guard lock(mutex_);
    lose_next_ = n;
  }
  bool rescanning() {
    advance_scan();
    std::lock_guard lock(mutex_);
    return scan_ != nullptr;
  }
  // The blocks every scan so far read, each time it read one.
  std::size_t rescanned_blocks() const {
    std::lock_guard lock(mutex_);
    return rescanned_blocks_;
  }
  // The heights [start, stop] of each "rescanblockchain" whose scan began, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rescan_ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  // The calls refused while a scan ran (-4).
  std::size_t refused_while_rescanning() const {
    std::lock_guard lock(mutex_);
    return refused_busy_;
  }
  // The node restarts: a scan that runs is cut as the node's shutdown cuts it (its call answers
  // as the node answers then, the wallet keeping only the blocks it read), its "uptime" starts
  // again from 0, and the watch wallet is unloaded until "loadwallet", as the node leaves it.
  void restart() {
    std::lock_guard lock(mutex_);
    if (scan_) {
      scan_->end = ScanEnd::Cut;
      scan_.reset();
    }
    up_since_ = std::chrono::steady_clock::now();
    if (uptime_clock_) clock_up_since_ = uptime_clock_->now();
    wallet_loaded_ = false;
  }
  // From now on "uptime" counts on `clock` (a test's, in step with the daemon's): a node up for a
  // day, whose restart() starts it again from 0 at that clock's moment.
  void uptime_on(std::shared_ptr<runtime::Clock> clock) {
    std::lock_guard lock(mutex_);
    clock_up_since_ = clock->now() - std::chrono::hours(24);
    uptime_clock_ = std::move(clock);
  }
  // The node knows no "uptime" (a proxy that passes only some calls): -32601, as for any
  // unknown method.
  void without_uptime() {
    std::lock_guard lock(mutex_);
    no_uptime_ = true;
  }
  // A reorganisation: the blocks from `height` to the tip are replaced by others at the same
  // heights (new hashes; the ledger's outputs stay at their heights). The old ones stay known to
  // "getblockheader", with confirmations -1.
  void reorg_from(std::uint32_t height) {
    std::lock_guard lock(mutex_);
    reorgs_.push_back(height);
  }
  // The hash of block `height` of the chain now.
  std::string hash_at(std::uint32_t height) const {
    std::lock_guard lock(mutex_);
    return block_hash(height);
  }
  // The first block whose time is at least `time`, or none past the tip.
  std::optional<std::uint32_t> first_block_since(std::int64_t time) const {
    std::lock_guard lock(mutex_);
    return first_block_at(time);
  }
  // What happens around each call from now on: `hook` runs outside the node's lock as the call
  // arrives (`answered` false), and again once the node has taken it and its answer is ready
  // (true; for a scan, once the scan has ended). It may change the node (restart(), starting(),
  // ...) or record the moment, as for a daemon killed there. An answer it gives goes back instead
  // of the node's: on arrival the node never had the call (NodeAnswer::dropped() is a request cut
  // on its way); once answered, the node did the call's work and its answer is lost.
  void around_calls(std::function<std::optional<fakes::NodeAnswer>(const fakes::NodeCall&, bool answered)> hook) {
    std::lock_guard lock(mutex_);
    around_ = std::move(hook);
  }
  // While on, the node is starting (after a restart(), say): every call on every path gets its
  // -28 of a node still loading, and nothing changes in it. A node that had stopped (Stopping::
  // closed) listens again.
  void starting(bool on) {
    if (on) stopping(Stopping::no);
    std::lock_guard lock(mutex_);
    starting_ = on;
  }
  // The steps of the node's shutdown ("stop"), as Bitcoin Cash Node goes through them.
  enum class Stopping {
    no,         // serving
    rejecting,  // every request, on every path, answered HTTP 503 with an HTML page (no JSON)
    closing,    // as its port closes: HTTP 500 "Unhandled request" in plain text
    closed,     // its process ended: connections refused
  };
  // Moves the node to `step` of its shutdown. At `rejecting` it stops as restart() does: the scan
  // under way is cut, its call answering "Rescan aborted.", and the watch wallet is unloaded.
  // `no` (or starting(true)) takes its port up again.
  void stopping(Stopping step) {
    if (step == Stopping::rejecting) restart();
    switch (step) {
      case Stopping::no: node_.turn_away(std::nullopt); break;
      case Stopping::rejecting: node_.turn_away(NodeAnswer::raw(503, kStopPage, "text/html")); break;
      case Stopping::closing: node_.turn_away(NodeAnswer::raw(500, "Unhandled request", "text/plain")); break;
      case Stopping::closed: break;
    }
    node_.listening(step != Stopping::closed);
  }
  // The credentials the node takes from now on (a node restarted with a new password): those of
  // conf() are refused, as the node refuses them, until they are given back.
  void credentials(std::string user, std::string password) { node_.set_credentials(std::move(user), std::move(password)); }
  // While on, the node is down or silent: the connection of every call is cut before its answer.
  void unreachable(bool on) {
    std::lock_guard lock(mutex_);
    unreachable_ = on;
  }
  // From now on the node keeps no block below `height` (-prune): "getblockchaininfo" says so,
  // "rescanblockchain" from below it is refused in the node's words, and "importmulti" whose
  // rescan needs one fails each request so, the blocks from `height` on rescanned all the same.
  // None: it keeps every block.
  void prune_below(std::optional<std::uint32_t> height) {
    std::lock_guard lock(mutex_);
    prune_height_ = height;
  }
  // The height of the chain's tip.
  std::uint32_t tip() const {
    std::lock_guard lock(mutex_);
    return tip_;
  }
  // The next `n` scans of the UTXO set are refused as the node refuses a scan while another runs.
  void scan_busy(std::size_t n) {
    std::lock_guard lock(mutex_);
    scan_busy_ = n;
  }
  // Whether the watch wallet lists the ledger's unspent output `txid`:`vout`.
  bool wallet_lists(const std::string& txid, std::uint32_t vout) const {
    std::lock_guard lock(mutex_);
    const auto* o = ledger_output(txid, vout);
    return o != nullptr && in_wallet(*o);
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

  // Token rows of the watch wallet, listed after the coins when a listing asks for tokens and
  // pays the address the row's "scriptPubKey" names (any address without one).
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
  // The ledger's unspent outputs paying `script`, unconfirmed ones included.
  std::vector<NodeOutput> outputs_of(const vesk::Bytes& script) const {
    std::lock_guard lock(mutex_);
    std::vector<NodeOutput> out;
    for (const auto& o : outputs_) {
      if (o.script == script) out.push_back(o);
    }
    return out;
  }
  // The calls that asked the wallet to read its blocks: "rescanblockchain", and "importmulti"
  // with requests (not a look at whether a rescan runs).
  std::size_t asks() const {
    std::size_t n = 0;
    for (const auto& c : node_.calls()) {
      n += c.method == "rescanblockchain" ||
           (c.method == "importmulti" && c.params.is_array() && !c.params.empty() && c.params[0].is_array() &&
            !c.params[0].empty());
    }
    return n;
  }
  std::size_t calls_of(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& m : node_.methods()) n += m == method;
    return n;
  }
  fakes::FakeNode& node() { return node_; }

 private:
  using Json = nlohmann::json;
  using NodeAnswer = fakes::NodeAnswer;

  // A transaction the node took in.
  struct Taken {
    std::string txid;
    vesk::Bytes raw;
    bool wallet = false;     // the watch wallet sees it
    bool confirmed = false;  // in a block: out of the mempool
    std::uint32_t height = 0;  // of that block
    std::uint64_t fee = 0;
    std::int64_t time = 0;  // taken in, Unix seconds
  };

  static vesk::Bytes raw_of(const Json& hex) {
    auto bytes = vesk::hex::decode(hex.is_string() ? hex.get<std::string>() : std::string());
    return bytes ? std::move(*bytes) : vesk::Bytes{};
  }
  static std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }
  // Whether an output of `script` pays one of `addresses` (an empty script pays any).
  static bool pays(const vesk::Bytes& script, const std::vector<std::string>& addresses) {
    if (script.empty()) return true;
    for (const auto& form : address_forms(script)) {
      if (std::find(addresses.begin(), addresses.end(), form) != addresses.end()) return true;
    }
    return false;
  }
  static Json amount(std::uint64_t sats) { return static_cast<double>(sats) / 1e8; }
  // A row of the wallet's "listunspent".
  Json row(const NodeOutput& o) const {
    Json r = {{"txid", o.txid}, {"vout", o.vout}, {"amount", amount(o.sats)},
              {"confirmations", o.confirmed ? tip_ - o.height + 1 : 0}};
    if (!o.script.empty()) r["scriptPubKey"] = vesk::hex::encode(o.script);
    if (o.token) r["tokenData"] = token_json(*o.token);
    return r;
  }
  static NodeAnswer type_error(const char* expected) {
    return NodeAnswer::error(-3, std::string("Expected type ") + expected);
  }
  static constexpr const char* kWallet = "vesks-watch";
  // The page a stopping node answers every request with.
  static constexpr const char* kStopPage =
      "<HTML><HEAD>\n<TITLE>503 Service Unavailable</TITLE>\n</HEAD><BODY>\n<H1>Service Unavailable</H1>\n"
      "</BODY></HTML>\n";
  static bool wallet_method(const std::string& method) {
    for (const char* m : {"importaddress", "importmulti", "getwalletinfo", "getaddressinfo", "listunspent",
                          "gettransaction", "rescanblockchain", "abortrescan", "listsinceblock"}) {
      if (method == m) return true;
    }
    return false;
  }
  // A wallet call that does not reach the loaded watch wallet: on another wallet's path, or on
  // the watch wallet's while it is not loaded, the node's -18; on the node's own path, where its
  // default wallet "" is loaded beside the watch wallet, its -19 (the daemon always names the
  // wallet).
  std::optional<NodeAnswer> not_the_wallet(const fakes::NodeCall& call) const {
    if (!call.wallet) {
      return NodeAnswer::error(
          -19, "Wallet file not specified (must request wallet RPC through /wallet/<filename> uri-path).");
    }
    if (*call.wallet == kWallet && wallet_loaded_) return std::nullopt;
    return NodeAnswer::error(-18, "Requested wallet does not exist or is not loaded");
  }
  // The node's "createwallet" [name, disable_private_keys] and "loadwallet" [name] of the watch
  // wallet (any other name is a wallet that is not on disk).
  NodeAnswer createwallet(const Json& params) {
    if (!params.is_array() || params.empty() || !params[0].is_string()) return NodeAnswer::error(-1, "createwallet");
    const std::string name = params[0].get<std::string>();
    if (name == kWallet && wallet_on_disk_) return NodeAnswer::error(-4, "Wallet " + name + " already exists.");
    if (name == kWallet) wallet_on_disk_ = wallet_loaded_ = true;
    return NodeAnswer::result(Json{{"name", name}, {"warning", ""}});
  }
  NodeAnswer loadwallet(const Json& params) {
    if (!params.is_array() || params.empty() || !params[0].is_string()) return NodeAnswer::error(-1, "loadwallet");
    const std::string name = params[0].get<std::string>();
    if (name != kWallet || !wallet_on_disk_) return NodeAnswer::error(-18, "Wallet " + name + " not found.");
    if (wallet_loaded_) {
      return NodeAnswer::error(-4, "Wallet file verification failed: Error loading wallet " + name +
                                       ". Duplicate -wallet filename specified.");
    }
    wallet_loaded_ = true;
    return NodeAnswer::result(Json{{"name", name}, {"warning", ""}});
  }
  // The node's "importaddress" [address or script, label, rescan]; the daemon asks no rescan.
  NodeAnswer importaddress(const Json& params) {
    if (!params.is_array() || params.empty() || !params[0].is_string()) return type_error("string");
    const std::string what = params[0].get<std::string>();
    if (import_error_ &&
        (import_only_.empty() || std::find(import_only_.begin(), import_only_.end(), what) != import_only_.end())) {
      return NodeAnswer::error(-4, *import_error_);
    }
    if (!vesk::identity::address_to_script(what) && !vesk::hex::decode(what)) {
      return NodeAnswer::error(-5, "Invalid Bitcoin Cash address or script");
    }
    watch(what, params.size() > 1 && params[1].is_string() ? params[1].get<std::string>() : std::string());
    return NodeAnswer::result(nullptr);
  }
  // The wallet watches `what` (an address or a script in hex) from now on, under `label`.
  void watch(const std::string& what, const std::string& label) {
    const std::string key = lower(what);
    if (std::find(watched_.begin(), watched_.end(), key) == watched_.end()) watched_.push_back(key);
    labels_[key] = label;
  }

  // Whether the watch wallet watches `script`: imported as a script or under one of its addresses.
  bool watching(const vesk::Bytes& script) const {
    if (script.empty()) return false;
    if (std::find(watched_.begin(), watched_.end(), vesk::hex::encode(script)) != watched_.end()) return true;
    return pays(script, watched_);
  }
  // Whether the wallet lists ledger output `o`: it holds its transaction and watches its script.
  bool in_wallet(const NodeOutput& o) const { return wallet_txids_.contains(o.txid) && watching(o.script); }

  bool spent_in_mempool(const std::string& txid, std::uint32_t vout) const {
    return std::any_of(mempool_spent_.begin(), mempool_spent_.end(),
                       [&](const NodeOutput& o) { return o.txid == txid && o.vout == vout; });
  }
  // Whether a confirmed output of `txid` is still in the UTXO set (an unconfirmed transaction may
  // spend it).
  bool in_utxo_set(const std::string& txid) const {
    for (const auto* list : {&outputs_, &mempool_spent_}) {
      for (const auto& o : *list) {
        if (o.txid == txid && o.confirmed) return true;
      }
    }
    return false;
  }
  const NodeOutput* ledger_output(const std::string& txid, std::uint32_t vout) const {
    for (const auto& o : outputs_) {
      if (o.txid == txid && o.vout == vout) return &o;
    }
    return nullptr;
  }
  bool coin_listed(const std::string& txid, std::uint32_t vout) const {
    return std::any_of(coins_.begin(), coins_.end(), [&](const NodeCoin& c) { return c.txid == txid && c.vout == vout; });
  }
  // The node's standard transaction size, in bytes.
  static constexpr std::size_t kMaxStandardTxBytes = 100'000;

  // A refusal of the node's, in the words of "testmempoolaccept" and of "sendrawtransaction".
  struct Refusal {
    int code = 0;  // the reject code; 0: inputs missing or spent
    std::string reason;
    std::string tested() const { return code == 0 ? "missing-inputs" : std::to_string(code) + ": " + reason; }
    NodeAnswer sent() const {
      if (code == 0) return NodeAnswer::error(-25, "Missing inputs");
      return NodeAnswer::error(-26, reason + " (code " + std::to_string(code) + ")");
    }
  };
  // Why the node would refuse the inputs of `tx`, on the ledger.
  std::optional<Refusal> inputs_refused(const vesk::tx::FinalTransaction& tx) const {
    std::set<std::string> named;
    for (const auto& in : tx.inputs) {
      if (!named.insert(in.prevout.txid.hex() + ":" + std::to_string(in.prevout.vout)).second) {
        return Refusal{16, "bad-txns-inputs-duplicate"};
      }
    }
    for (const auto& in : tx.inputs) {
      const std::string txid = in.prevout.txid.hex();
      const std::string outpoint = txid + ":" + std::to_string(in.prevout.vout);
      if (spent_in_mempool(txid, in.prevout.vout) || pool_spent_.contains(outpoint)) {
        return Refusal{18, "txn-mempool-conflict"};
      }
      if (!ledger_output(txid, in.prevout.vout) && !coin_listed(txid, in.prevout.vout)) return Refusal{};
    }
    return std::nullopt;
  }

  std::optional<NodeAnswer> listunspent(const Json& params) {
    if (!params.is_array() || params.size() > 5) return NodeAnswer::error(-1, "listunspent takes at most 5 arguments");
    const auto at = [&](std::size_t i) { return i < params.size() ? params[i] : Json(); };
    if (!at(0).is_null() && !at(0).is_number()) return type_error("number");
    if (!at(1).is_null() && !at(1).is_number()) return type_error("number");
    if (!at(2).is_null() && !at(2).is_array()) return type_error("array");
    if (!at(3).is_null() && !at(3).is_boolean()) return type_error("bool");
    if (!at(4).is_null() && !at(4).is_object()) return type_error("object");
    const int minconf = at(0).is_number() ? at(0).get<int>() : 1;
    std::vector<std::string> addresses;
    for (const auto& a : at(2).is_array() ? at(2) : Json::array()) {
      if (!a.is_string()) return NodeAnswer::error(-1, "JSON value is not a string as expected");
      addresses.push_back(lower(a.get<std::string>()));
    }
    bool tokens = false, tokens_only = false;
    for (const auto& [key, flag] : {std::pair{"includeTokens", &tokens}, std::pair{"tokensOnly", &tokens_only}}) {
      const Json value = at(4).is_object() ? at(4).value(key, Json()) : Json();
      if (value.is_null()) continue;
      if (!value.is_boolean()) return NodeAnswer::error(-1, "JSON value is not a boolean as expected");
      *flag = value.get<bool>();
    }
    tokens = tokens || tokens_only;
    if (listing_error_) return NodeAnswer::error(-4, *listing_error_);

    const auto wanted = [&](const NodeOutput& o) {
      return in_wallet(o) && (addresses.empty() || pays(o.script, addresses)) && (o.confirmed || minconf <= 0) &&
             (o.token ? tokens : !tokens_only);
    };
    Json rows = Json::array();
    if (!tokens_only) {
      for (const auto& c : coins_) {
        if (!spent_in_mempool(c.txid, c.vout)) rows.push_back({{"txid", c.txid}, {"vout", c.vout}, {"amount", amount(c.sats)}});
      }
    }
    for (const auto& o : outputs_) {
      if (wanted(o)) rows.push_back(row(o));
    }
    if (tokens) {
      for (const auto& r : token_rows_) {
        const auto script = vesk::hex::decode(r.value("scriptPubKey", std::string()));
        if (addresses.empty() || !script || pays(*script, addresses)) rows.push_back(r);
      }
    }
    return NodeAnswer::result(std::move(rows));
  }

  // The watch wallet's "listsinceblock" [blockhash, target_confirmations, include_watchonly], from
  // the first block (no hash) only: each transaction the node took in that the wallet holds, in
  // the order taken in, with a "receive" entry for each output paying what it watches and, when
  // it spends an output that did, a "send" entry for every output (without "address" where the
  // output has none, as an OP_RETURN). Without include_watchonly none: the wallet has no key.
  NodeAnswer listsinceblock(const Json& params) const {
    if (!params.is_array() || params.size() > 4) {
      return NodeAnswer::error(
          -1, "listsinceblock ( \"blockhash\" target_confirmations include_watchonly include_removed )");
    }
    const auto at = [&](std::size_t i) { return i < params.size() ? params[i] : Json(); };
    if (!at(0).is_null() && !at(0).is_string()) return type_error("string");
    if (!at(2).is_null() && !at(2).is_boolean()) return type_error("bool");
    // Not the node's answer: a listing from a block is beyond this fake, and no test should ask one.
    if (at(0).is_string() && !at(0).get<std::string>().empty()) {
      return NodeAnswer::error(-32603, "the fake lists the wallet from its first block only");
    }
    Json entries = Json::array();
    const bool watch_only = at(2) == Json(true);
    for (const auto& t : taken_) {
      if (!t.wallet || !watch_only) continue;
      const auto tx = vesk::tx::FinalTransaction::from_wire(t.raw);
      const bool debit = std::any_of(tx->inputs.begin(), tx->inputs.end(), [&](const vesk::tx::TxInput& in) {
        const Taken* parent = taken(in.prevout.txid.hex());
        const auto spent = parent ? vesk::tx::FinalTransaction::from_wire(parent->raw) : std::nullopt;
        return spent && in.prevout.vout < spent->outputs.size() &&
               watching(spent->outputs[in.prevout.vout].script_pubkey);
      });
      for (std::uint32_t i = 0; i < tx->outputs.size(); ++i) {
        const auto& out = tx->outputs[i];
        const auto entry = [&](std::string_view category) {
          Json e = {{"involvesWatchonly", true}};
          if (const auto forms = address_forms(out.script_pubkey); !forms.empty()) e["address"] = forms.front();
          e["category"] = std::string(category);
          // A send is written as money going out.
          e["amount"] = category == "send" ? -amount(out.value).get<double>() : amount(out.value).get<double>();
          e["vout"] = i;
          e["confirmations"] = t.confirmed ? tip_ - t.height + 1 : 0;
          e["txid"] = t.txid;
          return e;
        };
        if (debit) entries.push_back(entry("send"));
        if (watching(out.script_pubkey)) entries.push_back(entry("receive"));
      }
    }
    return NodeAnswer::result(
        Json{{"transactions", std::move(entries)}, {"removed", Json::array()}, {"lastblock", block_hash(tip_)}});
  }

  // The node's scan of its UTXO set: "start" with an array of descriptors (strings or objects
  // with "desc"); "status" and "abort" find no scan running. addr(address) and tok(category)
  // are read here, every output matched once.
  std::optional<NodeAnswer> scantxoutset(const Json& params) {
    if (!params.is_array() || params.empty() || params.size() > 2) {
      return NodeAnswer::error(-1, "scantxoutset \"action\" ( [scanobjects,...] )");
    }
    if (!params[0].is_string()) return type_error("string");
    const std::string action = params[0].get<std::string>();
    if (action == "status") return NodeAnswer::result(nullptr);
    if (action == "abort") return NodeAnswer::result(false);
    if (action != "start") return NodeAnswer::error(-8, "Invalid command");
    if (scan_busy_ > 0) {
      --scan_busy_;
      return NodeAnswer::error(-8, "Scan already in progress, use action \"abort\" or \"status\"");
    }
    if (params.size() < 2 || !params[1].is_array()) {
      return NodeAnswer::error(-8, "scanobjects argument is required for the start action");
    }
    std::vector<std::string> addresses, categories;
    std::vector<vesk::Bytes> raws;
    for (const auto& object : params[1]) {
      const Json desc = object.is_object() ? object.value("desc", Json()) : object;
      if (!desc.is_string()) return NodeAnswer::error(-8, "Scan object needs to be either a string or an object");
      const std::string text = desc.get<std::string>();
      const auto inner = [&](std::string_view head) { return text.substr(head.size(), text.size() - head.size() - 1); };
      if (text.starts_with("tok(") && text.ends_with(")")) {
        categories.push_back(inner("tok("));
      } else if (text.starts_with("addr(") && text.ends_with(")") &&
                 vesk::identity::address_to_script(inner("addr("))) {
        addresses.push_back(lower(inner("addr(")));
      } else if (text.starts_with("raw(") && text.ends_with(")") && vesk::hex::decode(inner("raw("))) {
        raws.push_back(*vesk::hex::decode(inner("raw(")));
      } else {
        return NodeAnswer::error(-5, "Invalid descriptor '" + text + "'");
      }
    }
    if (!addresses.empty() && scan_error_) return NodeAnswer::error(-8, *scan_error_);
    // The UTXO set as of the last block: what the mempool spent is still in it, what it made is not.
    std::vector<NodeOutput> utxo_set;
    for (const auto* list : {&outputs_, &mempool_spent_}) {
      for (const auto& o : *list) {
        if (o.confirmed) utxo_set.push_back(o);
      }
    }
    Json rows = Json::array();
    if (!categories.empty()) {
      for (const auto& r : scanned_) rows.push_back(r);
    }
    if (!addresses.empty()) {
      // The wallet's coins and those only a scan finds, for whatever address is asked.
      const auto script = *vesk::identity::address_to_script(addresses.front());
      for (const auto* list : {&coins_, &scan_only_}) {
        for (const auto& c : *list) {
          rows.push_back({{"txid", c.txid}, {"vout", c.vout}, {"scriptPubKey", vesk::hex::encode(script)},
                          {"amount", amount(c.sats)}, {"height", 100}});
        }
      }
    }
    std::uint64_t total = 0;
    for (const auto& o : utxo_set) {
      const bool by_category =
          o.token && std::find(categories.begin(), categories.end(), o.token->category.hex()) != categories.end();
      const bool by_script = std::find(raws.begin(), raws.end(), o.script) != raws.end();
      if (!by_category && !by_script && !(!addresses.empty() && pays(o.script, addresses))) continue;
      Json r = {{"txid", o.txid}, {"vout", o.vout}, {"scriptPubKey", vesk::hex::encode(o.script)},
                {"amount", amount(o.sats)}, {"height", o.height}};
      if (o.token) r["tokenData"] = token_json(*o.token);
      rows.push_back(std::move(r));
      total += o.sats;
    }
    return NodeAnswer::result(Json{{"success", true},
                                   {"searched_items", utxo_set.size() + coins_.size()},
                                   {"unspents", std::move(rows)},
                                   {"total_amount", amount(total)}});
  }

  // The node's "getaddressinfo" [address], on the watch wallet.
  NodeAnswer getaddressinfo(const Json& params) const {
    if (!params.is_array() || params.size() != 1) return NodeAnswer::error(-1, "getaddressinfo \"address\"");
    if (!params[0].is_string()) return type_error("string");
    const std::string address = params[0].get<std::string>();
    const auto script = vesk::identity::address_to_script(address);
    if (!script) return NodeAnswer::error(-5, "Invalid address");
    const bool watch_only = watching(*script);
    Json info = {{"address", lower(address)},
                 {"scriptPubKey", vesk::hex::encode(*script)},
                 {"ismine", false},
                 {"iswatchonly", watch_only},
                 {"isscript", (*script)[0] == 0xa9 || (*script)[0] == 0xaa},
                 {"ischange", false},
                 {"labels", Json::array()}};
    if (watch_only) {
      const auto label = labels_.find(lower(address));
      const std::string name = label == labels_.end() ? std::string() : label->second;
      info["label"] = name;
      info["labels"].push_back({{"name", name}, {"purpose", "receive"}});
    }
    return NodeAnswer::result(std::move(info));
  }

  // The wallet's past and the node's word on its rescans (support/scripted_node_past.hpp).
  static std::int64_t now_seconds();
  // The first block whose time is at least `time`, or none past the tip.
  std::optional<std::uint32_t> first_block_at(std::int64_t time) const;
  std::int64_t block_time(std::uint32_t height) const;
  std::int64_t median_time(std::uint32_t height) const;
  // The branch of block `height` after the first `reorgs` reorganisations.
  std::uint32_t branch(std::uint32_t height, std::size_t reorgs) const;
  std::string block_hash(std::uint32_t height) const;
  // A block of the chain now, or one a reorganisation left behind.
  struct KnownBlock {
    std::uint32_t height = 0;
    bool stale = false;
    std::optional<std::string> previous;
  };
  std::optional<KnownBlock> known_block(const std::string& hash) const;
  // The height of the block of `hash` on the chain now, or none for a hash of no such block.
  std::optional<std::uint32_t> block_height(const std::string& hash) const;
  void read_block(std::uint32_t height);
  bool abort_locked();
  NodeAnswer begin_scan(std::uint32_t from, std::uint32_t to, std::optional<Json> import_results);
  void advance_scan();
  NodeAnswer rescanblockchain(const Json& params);
  NodeAnswer importmulti(const Json& params);
  NodeAnswer getwalletinfo() const;
  std::optional<NodeAnswer> uptime() const;
  NodeAnswer getblockchaininfo() const;
  NodeAnswer getblockhash(const Json& params) const;
  NodeAnswer getblockheader(const Json& params) const;

  // The node's "getrawtransaction" [txid, verbose, blockhash]: without an index, a mempool
  // transaction or a confirmed one with an output still in the UTXO set, unless its block is
  // pruned (a pruning node keeps no index); with a block's hash, one that block confirmed, and the
  // node's -1 for a pruned block. The raw hex, or the verbose object.
  NodeAnswer getrawtransaction(const Json& params) const {
    if (!params.is_array() || params.empty() || !params[0].is_string()) return type_error("string");
    const std::string txid = params[0].get<std::string>();
    const auto t = std::find_if(taken_.begin(), taken_.end(), [&](const Taken& k) { return k.txid == txid; });
    const auto pruned = [&](std::uint32_t height) { return prune_height_ && height < *prune_height_; };
    const Json block = params.size() > 2 ? params[2] : Json();
    if (block.is_string()) {
      // Read from that block alone, the mempool and the UTXO set left aside.
      const auto height = block_height(block.get<std::string>());
      if (!height) return NodeAnswer::error(-5, "Block hash not found");
      if (pruned(*height)) return NodeAnswer::error(-1, "Block not available");
      if (t == taken_.end() || !t->confirmed || t->height != *height) {
        return NodeAnswer::error(-5, "No such transaction found in the provided block. "
                                     "Use gettransaction for wallet transactions.");
      }
    } else if (t == taken_.end() || (t->confirmed && (pruned(t->height) || (!index_ && !in_utxo_set(txid))))) {
      return NodeAnswer::error(-5,
                               "No such mempool transaction. Use -txindex to enable blockchain transaction queries. "
                               "Use gettransaction for wallet transactions.");
    }
    const Json verbose = params.size() > 1 ? params[1] : Json(false);
    if (!(verbose == Json(true) || verbose == Json(1))) return NodeAnswer::result(vesk::hex::encode(t->raw));
    const auto tx = vesk::tx::FinalTransaction::from_wire(t->raw);
    Json vin = Json::array();
    for (const auto& in : tx->inputs) {
      vin.push_back({{"txid", in.prevout.txid.hex()}, {"vout", in.prevout.vout},
                     {"scriptSig", {{"hex", vesk::hex::encode(in.script_sig)}}}, {"sequence", in.sequence}});
    }
    Json vout = Json::array();
    for (std::uint32_t i = 0; i < tx->outputs.size(); ++i) {
      const auto& out = tx->outputs[i];
      Json script = {{"hex", vesk::hex::encode(out.script_pubkey)}};
      if (const auto forms = address_forms(out.script_pubkey); !forms.empty()) {
        script["addresses"] = Json::array({forms.front()});
      }
      Json row = {{"value", amount(out.value)}, {"n", i}, {"scriptPubKey", std::move(script)}};
      if (out.token) row["tokenData"] = token_json(*out.token);
      vout.push_back(std::move(row));
    }
    Json answer = {{"txid", txid}, {"hash", txid}, {"hex", vesk::hex::encode(t->raw)}, {"vin", std::move(vin)},
                   {"vout", std::move(vout)}};
    if (t->confirmed) answer["confirmations"] = tip_ - t->height + 1;
    return NodeAnswer::result(std::move(answer));
  }

  // The node's "gettxout" [txid, vout, include_mempool]: the output while it is unspent, null once
  // spent. With the mempool counted (the default), an output a mempool transaction made is found
  // and one it spent is not; without, the other way round.
  std::optional<NodeAnswer> gettxout(const Json& params) {
    const std::string txid = params.at(0).get<std::string>();
    const auto vout = params.at(1).get<std::uint32_t>();
    const bool mempool = params.size() < 3 || params[2] != Json(false);
    const std::string outpoint = txid + ":" + std::to_string(vout);
    if (std::find(spent_.begin(), spent_.end(), outpoint) != spent_.end()) return NodeAnswer::result(nullptr);
    const auto found = [&](const NodeOutput& o) {
      Json out = {{"bestblock", block_hash(tip_)},
                  {"confirmations", o.confirmed ? tip_ - o.height + 1 : 0},
                  {"value", amount(o.sats)},
                  {"scriptPubKey", {{"hex", vesk::hex::encode(o.script)}}}};
      if (o.token) out["tokenData"] = token_json(*o.token);
      out["coinbase"] = false;
      return NodeAnswer::result(std::move(out));
    };
    if (spent_in_mempool(txid, vout)) {
      if (mempool) return NodeAnswer::result(nullptr);
      for (const auto& o : mempool_spent_) {
        if (o.txid == txid && o.vout == vout) return found(o);
      }
    }
    if (const auto* o = ledger_output(txid, vout)) {
      if (!o->confirmed && !mempool) return NodeAnswer::result(nullptr);
      return found(*o);
    }
    if (ledger_ && !coin_listed(txid, vout)) return NodeAnswer::result(nullptr);
    return NodeAnswer::result(Json{{"value", 0.000012}});
  }

  // Whether the watch wallet sees `tx`: it pays an imported address or script, or spends a coin
  // of the wallet or an output that pays one.
  bool of_wallet(const vesk::tx::FinalTransaction& tx) const {
    for (const auto& out : tx.outputs) {
      if (watching(out.script_pubkey)) return true;
    }
    for (const auto& in : tx.inputs) {
      const std::string txid = in.prevout.txid.hex();
      if (coin_listed(txid, in.prevout.vout)) return true;
      if (const auto* o = ledger_output(txid, in.prevout.vout); o && in_wallet(*o)) return true;
    }
    return false;
  }

  // getmempoolentry and the watch wallet's gettransaction of a txid.
  NodeAnswer lookup(const fakes::NodeCall& call) const {
    if (lookups_fail_) return NodeAnswer::dropped();
    if (lookups_loading_) return NodeAnswer::error(-28, "Loading block index...");
    const Json& params = call.params;
    if (call.method == "gettransaction") {
      if (auto refused = not_the_wallet(call)) return *refused;
    }
    if (!params.is_array() || params.empty() || !params[0].is_string()) return type_error("string");
    const std::string txid = params[0].get<std::string>();
    const auto t = std::find_if(taken_.begin(), taken_.end(), [&](const Taken& k) { return k.txid == txid; });
    if (call.method == "getmempoolentry") {
      if (t == taken_.end() || t->confirmed) return NodeAnswer::error(-5, "Transaction not in mempool");
      return NodeAnswer::result(mempool_entry(*t));
    }
    if (t == taken_.end() || !t->wallet) return NodeAnswer::error(-5, "Invalid or non-wallet transaction id");
    return NodeAnswer::result(Json{{"confirmations", t->confirmed ? tip_ - t->height + 1 : 0},
                                   {"txid", txid},
                                   {"hex", vesk::hex::encode(t->raw)}});
  }

  // The node's entry of a mempool transaction: its fees, size and time taken in, and the mempool
  // transactions it spends from and that spend from it.
  Json mempool_entry(const Taken& t) const {
    const auto tx = vesk::tx::FinalTransaction::from_wire(t.raw);
    const auto in_pool = [&](const std::string& txid) {
      return std::any_of(taken_.begin(), taken_.end(), [&](const Taken& k) { return k.txid == txid && !k.confirmed; });
    };
    Json depends = Json::array(), spentby = Json::array();
    for (const auto& in : tx->inputs) {
      const std::string parent = in.prevout.txid.hex();
      if (in_pool(parent) && std::find(depends.begin(), depends.end(), Json(parent)) == depends.end()) {
        depends.push_back(parent);
      }
    }
    for (const auto& k : taken_) {
      if (k.confirmed || k.txid == t.txid) continue;
      const auto child = vesk::tx::FinalTransaction::from_wire(k.raw);
      if (std::any_of(child->inputs.begin(), child->inputs.end(),
                      [&](const auto& in) { return in.prevout.txid.hex() == t.txid; })) {
        spentby.push_back(k.txid);
      }
    }
    return Json{{"fees", {{"base", amount(t.fee)}, {"modified", amount(t.fee)}}},
                {"size", t.raw.size()},
                {"time", t.time},
                {"depends", std::move(depends)},
                {"spentby", std::move(spentby)}};
  }

  // The node's "getrawmempool" [verbose]: the txids in its mempool, or each one's entry.
  NodeAnswer getrawmempool(const Json& params) const {
    const bool verbose = params.is_array() && !params.empty() && params[0] == Json(true);
    Json pool = verbose ? Json::object() : Json::array();
    for (const auto& t : taken_) {
      if (t.confirmed) continue;
      if (verbose) {
        pool[t.txid] = mempool_entry(t);
      } else {
        pool.push_back(t.txid);
      }
    }
    return NodeAnswer::result(std::move(pool));
  }

  // Takes `tx` into the ledger: its inputs spent, its outputs unconfirmed.
  void take(const vesk::tx::FinalTransaction& tx) {
    for (const auto& in : tx.inputs) {
      const std::string txid = in.prevout.txid.hex();
      pool_spent_.insert(txid + ":" + std::to_string(in.prevout.vout));
      const auto same = [&](const auto& o) { return o.txid == txid && o.vout == in.prevout.vout; };
      for (const auto& c : coins_) {
        if (same(c)) mempool_spent_.push_back({c.txid, c.vout, c.sats, {}, std::nullopt, true});
      }
      std::erase_if(coins_, same);
      for (const auto& o : outputs_) {
        if (same(o) && o.confirmed) mempool_spent_.push_back(o);
      }
      std::erase_if(outputs_, same);
    }
    const std::string txid = tx.id().hex();
    for (std::uint32_t i = 0; i < tx.outputs.size(); ++i) {
      const auto& out = tx.outputs[i];
      if (!out.script_pubkey.empty() && out.script_pubkey[0] == 0x6a) continue;  // OP_RETURN: no output to spend
      outputs_.push_back({txid, i, out.value, out.script_pubkey, out.token, false});
    }
  }

  // The node takes `tx` in: known to it, held by the watch wallet when it touches what the wallet
  // watches, and on the ledger.
  void take_in(const vesk::tx::FinalTransaction& tx, const vesk::Bytes& raw) {
    const std::string txid = tx.id().hex();
    if (taken(txid)) return;
    taken_.push_back({txid, raw, of_wallet(tx), false, 0, fee_of(tx), now_seconds()});
    if (taken_.back().wallet) wallet_txids_.insert(txid);
    if (ledger_) take(tx);
  }
  const Taken* taken(const std::string& txid) const {
    const auto t = std::find_if(taken_.begin(), taken_.end(), [&](const Taken& k) { return k.txid == txid; });
    return t == taken_.end() ? nullptr : &*t;
  }
  // What `tx` pays in fees, as far as the ledger and the coins know its inputs (0 otherwise).
  std::uint64_t fee_of(const vesk::tx::FinalTransaction& tx) const {
    std::uint64_t in = 0, out = 0;
    for (const auto& i : tx.inputs) {
      const std::string txid = i.prevout.txid.hex();
      const auto same = [&](const auto& o) { return o.txid == txid && o.vout == i.prevout.vout; };
      const auto o = std::find_if(outputs_.begin(), outputs_.end(), same);
      const auto c = std::find_if(coins_.begin(), coins_.end(), same);
      if (o != outputs_.end()) {
        in += o->sats;
      } else if (c != coins_.end()) {
        in += c->sats;
      } else {
        return 0;
      }
    }
    for (const auto& o : tx.outputs) out += o.value;
    return in > out ? in - out : 0;
  }

  // The callback of stop_after runs after the lock is let go: it may ask the node again.
  std::optional<NodeAnswer> script(const fakes::NodeCall& call) {
    const auto around = [&] {
      std::lock_guard lock(mutex_);
      return around_;
    }();
    if (around) {
      if (auto instead = around(call, false)) return instead;
    }
    // A scan runs on while calls come, whether or not its own call still waits for its answer.
    advance_scan();
    std::function<void()> at_stop;
    auto answer = [&] {
      std::lock_guard lock(mutex_);
      return script_locked(call, at_stop);
    }();
    if (at_stop) at_stop();
    if (!around) return answer;
    if (answer && answer->poll) {
      answer->poll = [poll = std::move(answer->poll), around, call]() -> std::optional<NodeAnswer> {
        auto ready = poll();
        if (!ready || ready->drop) return ready;
        if (auto instead = around(call, true)) return instead;
        return ready;
      };
      return answer;
    }
    if (auto instead = around(call, true)) return instead;
    return answer;
  }

  // Under mutex_. Hands out the callback of stop_after in `at_stop` when this call reaches it.
  std::optional<NodeAnswer> script_locked(const fakes::NodeCall& call, std::function<void()>& at_stop) {
    const std::string& m = call.method;
    if (stopped_) return NodeAnswer::error(-28, "the daemon stopped before this call");
    if (unreachable_) return NodeAnswer::dropped();
    if (starting_) return NodeAnswer::error(-28, "Loading block index...");
    if (m == "getmempoolentry" || m == "gettransaction") return lookup(call);
    if (wallet_method(m)) {
      if (auto refused = not_the_wallet(call)) return refused;
    }
    if (m == "createwallet") return createwallet(call.params);
    if (m == "loadwallet") return loadwallet(call.params);
    if (m == "importaddress") return importaddress(call.params);
    if (m == "importmulti") return importmulti(call.params);
    if (m == "rescanblockchain") {
      if (rescan_error_) return NodeAnswer::error(-1, *rescan_error_);
      return rescanblockchain(call.params);
    }
    if (m == "abortrescan") return NodeAnswer::result(abort_locked());
    if (m == "getwalletinfo") return getwalletinfo();
    if (m == "uptime") return uptime();
    if (m == "getblockchaininfo") return getblockchaininfo();
    if (m == "getblockcount") return NodeAnswer::result(tip_);
    if (m == "getblockhash") return getblockhash(call.params);
    if (m == "getblockheader") return getblockheader(call.params);
    if (m == "getrawtransaction") return getrawtransaction(call.params);
    if (m == "getaddressinfo") return getaddressinfo(call.params);
    if (m == "getrawmempool") return getrawmempool(call.params);
    if (m == "listunspent") return listunspent(call.params);
    if (m == "listsinceblock") return listsinceblock(call.params);
    if (m == "gettxout") return gettxout(call.params);
    if (m == "scantxoutset" && stop_at_scan_) {
      stopped_ = true;
      at_stop = std::exchange(at_stop_, nullptr);
      return NodeAnswer::error(-28, "the daemon stopped during this call");
    }
    if (m == "scantxoutset") return scantxoutset(call.params);
    if (m == "testmempoolaccept") {
      tested_.push_back(raw_of(call.params.at(0).at(0)));
      const auto tx = vesk::tx::FinalTransaction::from_wire(tested_.back());
      if (!tx) return NodeAnswer::error(-22, "TX decode failed");
      const std::string txid = tx->id().hex();
      const auto refused = [&](const std::string& reason) {
        return NodeAnswer::result(Json::array({{{"txid", txid}, {"allowed", false}, {"reject-reason", reason}}}));
      };
      if (tested_.back().size() > kMaxStandardTxBytes) return refused(Refusal{64, "tx-size"}.tested());
      if (const Taken* t = taken(txid)) {
        // Its inputs are spent once it is in a block.
        return refused(t->confirmed ? "missing-inputs" : "18: txn-already-in-mempool");
      }
      if (judge_) {
        if (auto reason = judge_(tested_.back())) return refused(*reason);
      }
      if (reject_ && tested_.size() > reject_from_) return refused(*reject_);
      if (ledger_) {
        if (auto refusal = inputs_refused(*tx)) return refused(refusal->tested());
      }
      return NodeAnswer::result(Json::array({{{"txid", txid}, {"allowed", true}}}));
    }
    if (m == "sendrawtransaction") {
      const std::size_t n = broadcasts_++;
      vesk::Bytes raw = raw_of(call.params.at(0));
      if (broadcast_error_ && n >= broadcast_from_) return NodeAnswer::error(-26, *broadcast_error_);
      const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
      if (!tx) {
        sent_.push_back(std::move(raw));
        return NodeAnswer::error(-22, "TX decode failed");
      }
      if (raw.size() > kMaxStandardTxBytes) return Refusal{64, "tx-size"}.sent();
      // Sent again: while in the mempool the node answers its txid as before; once in a block it
      // refuses, in other words once every output of it is spent.
      const Taken* again = taken(tx->id().hex());
      if (again && again->confirmed) {
        if (!ledger_ || in_utxo_set(again->txid)) return NodeAnswer::error(-27, "transaction already in block chain");
        return NodeAnswer::error(-25, "Missing inputs");
      }
      if (ledger_ && !again) {
        if (auto refusal = inputs_refused(*tx)) return refusal->sent();
      }
      if (late_ && lost_from_ && n >= *lost_from_) {
        if (std::find(in_flight_.begin(), in_flight_.end(), raw) == in_flight_.end()) in_flight_.push_back(raw);
        return NodeAnswer::dropped();
      }
      take_in(*tx, raw);
      sent_.push_back(raw);
      if (stop_at_ && sent_.size() == *stop_at_) {
        stopped_ = true;
        at_stop = std::exchange(at_stop_, nullptr);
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
  std::vector<NodeOutput> outputs_;        // the ledger's unspent outputs
  std::vector<NodeOutput> mempool_spent_;  // confirmed outputs an unconfirmed transaction spent
  std::set<std::string> pool_spent_;       // "txid:vout" of every output an unconfirmed transaction spent
  bool ledger_ = false;
  std::optional<std::string> listing_error_;
  std::optional<std::string> reject_;
  std::optional<std::string> broadcast_error_;
  std::size_t reject_from_ = 0;
  std::size_t broadcast_from_ = 0;
  std::optional<std::size_t> lost_from_;
  Lost lost_how_ = Lost::Dropped;
  bool lookups_fail_ = false;
  bool lookups_loading_ = false;
  bool late_ = false;
  std::vector<vesk::Bytes> in_flight_;  // taken only at arrive()
  std::size_t broadcasts_ = 0;  // sendrawtransaction calls
  std::vector<vesk::Bytes> tested_;
  std::vector<vesk::Bytes> sent_;
  std::vector<Taken> taken_;
  std::vector<std::string> watched_;  // what importaddress was given, lower case
  std::map<std::string, std::string> labels_;  // the label each of watched_ was imported under
  bool wallet_on_disk_ = true;
  bool wallet_loaded_ = true;
  std::set<std::string> wallet_txids_;  // the transactions the watch wallet holds
  std::uint32_t tip_ = 100;
  // The times of the blocks from 100 on; those before are 600 seconds apart.
  std::vector<std::int64_t> block_times_{now_seconds() - 86400};
  std::chrono::seconds blocks_behind_{0};
  bool index_ = false;
  std::optional<std::string> rescan_error_;
  // How a scan ended other than by reading its last block.
  enum class ScanEnd { None, Aborted, Cut };
  // A scan of the wallet's blocks: it reads `next` to `to`, one at a time. Shared with its call's
  // answer, which may come after the node has let it go (an abort, a restart).
  struct Scan {
    std::uint32_t next = 0;
    std::uint32_t to = 0;
    std::optional<Json> import_results;  // "importmulti"'s answer; none: "rescanblockchain"'s
    std::uint32_t from = 0;
    std::chrono::steady_clock::time_point paced{};  // the moment up to which its reading is counted
    ScanEnd end = ScanEnd::None;
    bool lost = false;  // its call's answer lost: the scan reads on
  };
  std::shared_ptr<Scan> scan_;  // the one that runs
  std::chrono::microseconds per_block_{0};
  bool held_ = false;
  std::function<void(std::uint32_t)> during_;
  std::size_t lose_next_ = 0;
  std::size_t rescanned_blocks_ = 0;
  std::size_t refused_busy_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
  std::vector<std::uint32_t> reorgs_;  // the heights each reorganisation replaced blocks from
  bool no_uptime_ = false;
  std::optional<std::uint32_t> prune_height_;
  std::chrono::steady_clock::time_point up_since_ = std::chrono::steady_clock::now() - std::chrono::hours(24);
  std::shared_ptr<runtime::Clock> uptime_clock_;  // uptime_on()
  runtime::Clock::time_point clock_up_since_{};
  std::function<std::optional<NodeAnswer>(const fakes::NodeCall&, bool)> around_;
  std::size_t scan_busy_ = 0;
  std::vector<std::string> spent_;
  std::vector<NodeCoin> scan_only_;
  std::optional<std::string> scan_error_;
  std::function<std::optional<std::string>(const vesk::Bytes&)> judge_;
  std::optional<std::size_t> stop_at_;  // the count of sent transactions at which the daemon stops
  std::function<void()> at_stop_;
  bool stopped_ = false;
  bool starting_ = false;
  bool unreachable_ = false;
  bool stop_at_scan_ = false;
  std::optional<std::string> import_error_;
  std::vector<std::string> import_only_;
  std::chrono::milliseconds broadcast_delay_{0};
  Json scanned_ = Json::array();
  Json token_rows_ = Json::array();
  TempDir conf_;
  fakes::FakeNode node_;  // last: it stops answering before the script's state goes
};

}  // namespace dozez::testing

#include "support/scripted_node_past.hpp"
