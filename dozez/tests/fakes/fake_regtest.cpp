/*
 * Plays the mining side of a regtest node: it hands out a block template, judges submitted blocks
 * against it and moves the tip on when one is taken. The constructor installs a script on the
 * FakeNode that answers four RPC methods and leaves the others to the node's own answers. The
 * template and check() rest on the same transactions, bits and coinbase value, so the two must
 * change together. The mutex guards the tip, the settings and the records; check(), tip() and
 * block_template() lock it themselves, so their callers must not hold it.
 */
#include "fakes/fake_regtest.hpp"

#include <algorithm>
#include <array>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>

namespace dozez::fakes {

namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;

// Compact form of a very easy target: exponent 0x20 means 32 bytes and 7fffff is the top three, so
// about half of all header hashes pass. The template's "bits" and "target" and the target bytes in
// check() spell the same number.
constexpr std::uint32_t kBits = 0x207fffff;
constexpr std::uint32_t kTime = 1'700'000'000;

Hash sha256d(const std::uint8_t* data, std::size_t size) {
  return vesk::crypto::sha256d(vesk::ByteView(data, size)).bytes();
}

std::string display_hex(Hash h) {
  std::reverse(h.begin(), h.end());
  return vesk::hex::encode(h);
}

// Two made-up transactions: their bytes and their ids.
struct FakeTx {
  Bytes data;
  Hash id;
};
// Rebuilt on each call with the same result, so the template and check() agree on bytes and ids. n
// changes only the previous transaction's id in the input (its first byte is 7, then 14), which is
// enough to give the two transactions different ids.
std::vector<FakeTx> template_txs() {
  std::vector<FakeTx> out;
  for (std::uint8_t n = 1; n <= 2; ++n) {
    FakeTx tx;
    tx.data = {0x02, 0x00, 0x00, 0x00, 0x01};
    for (int i = 0; i < 32; ++i) tx.data.push_back(static_cast<std::uint8_t>(n * 7 + i));
    tx.data.insert(tx.data.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x01});
    tx.data.insert(tx.data.end(), {0x10, 0x27, 0, 0, 0, 0, 0, 0, 0x01, 0x51, 0, 0, 0, 0});
    tx.id = sha256d(tx.data.data(), tx.data.size());
    out.push_back(std::move(tx));
  }
  return out;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// A reader over the block's bytes that fails softly.
struct Reader {
  const Bytes& bytes;
  std::size_t at = 0;
  bool ok = true;
  const std::uint8_t* take(std::size_t n) {
    // Compares n with what is left instead of adding it to `at`, because n may be a huge length
    // read from the block and the sum could wrap. After one failure ok stays false, so a caller
    // can do several reads and test once.
    if (!ok || bytes.size() - at < n) {
      ok = false;
      return nullptr;
    }
    const std::uint8_t* p = bytes.data() + at;
    at += n;
    return p;
  }
  std::uint64_t compact() {
    const std::uint8_t* p = take(1);
    if (p == nullptr) return 0;
    if (*p < 0xfd) return *p;
    // The number is little-endian: fd 00 01 gives 256. A failed read gives 0, so ok must be tested
    // before the value is used.
    const std::size_t n = *p == 0xfd ? 2 : *p == 0xfe ? 4 : 8;
    const std::uint8_t* q = take(n);
    if (q == nullptr) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{q[i]} << (8 * i);
    return v;
  }
};

// The height a coinbase script starts with, as a node reads it (a minimal push).
std::optional<std::uint64_t> script_height(const Bytes& script) {
  if (script.empty()) return std::nullopt;
  if (script[0] == 0x00) return 0;
  const std::size_t n = script[0];
  if (n > 8 || script.size() < 1 + n) return std::nullopt;
  std::uint64_t v = 0;
  // The first byte is the push length: 01 65 gives 101, and 02 80 00 gives 128.
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{script[1 + i]} << (8 * i);
  return v;
}

}  // namespace

RegtestChain::RegtestChain(FakeNode& node) {
  tip_ = display_hex(sha256d(reinterpret_cast<const std::uint8_t*>("regtest tip 0"), 13));
  node.answer_with([this](const NodeCall& call) -> std::optional<NodeAnswer> {
    if (call.method == "getblocktemplate") return NodeAnswer::result(block_template());
    if (call.method == "getbestblockhash") return NodeAnswer::result(tip());
    if (call.method == "getnetworkhashps") {
      std::lock_guard lock(mutex_);
      return NodeAnswer::result(network_hashps_);
    }
    if (call.method == "submitblock") {
      if (!call.params.is_array() || call.params.empty() || !call.params[0].is_string()) {
        return NodeAnswer::error(-1, "submitblock needs the block");
      }
      const std::string hex = call.params[0].get<std::string>();
      Bytes script;
      // Called before the lock is taken, since check() takes the mutex itself.
      std::optional<std::string> reason = check(hex, &script);
      std::lock_guard lock(mutex_);
      // A scripted refusal applies only to a block that passed; a faulty one keeps its own reason.
      if (!reason && reject_) reason = reject_;
      if (reason) {
        rejections_.push_back(*reason);
        return NodeAnswer::result(*reason);
      }
      const auto raw = *vesk::hex::decode(hex);
      const std::string hash = display_hex(sha256d(raw.data(), 80));
      // From the starting tip at 100, the block taken gets height 101, and the next template asks
      // for 102 on top of its hash.
      ++tip_height_;
      tip_ = hash;
      accepted_.push_back({tip_height_, hash, hex, std::move(script)});
      return NodeAnswer::result(nullptr);
    }
    return std::nullopt;
  });
}

std::uint64_t RegtestChain::height() const {
  std::lock_guard lock(mutex_);
  return tip_height_ + 1;
}

std::string RegtestChain::tip() const {
  std::lock_guard lock(mutex_);
  return tip_;
}

void RegtestChain::move_tip() {
  std::lock_guard lock(mutex_);
  ++tip_moves_;
  ++tip_height_;
  const std::string seed = "regtest tip " + std::to_string(tip_moves_);
  tip_ = display_hex(sha256d(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

void RegtestChain::set_network_hashps(json rate) {
  std::lock_guard lock(mutex_);
  network_hashps_ = std::move(rate);
}

void RegtestChain::reject_with(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  reject_ = std::move(reason);
}

json RegtestChain::transactions() const {
  json out = json::array();
  for (const FakeTx& tx : template_txs()) {
    out.push_back({{"data", vesk::hex::encode(tx.data)}, {"txid", display_hex(tx.id)}, {"fee", 0}});
  }
  return out;
}

std::vector<AcceptedBlock> RegtestChain::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<std::string> RegtestChain::rejections() const {
  std::lock_guard lock(mutex_);
  return rejections_;
}

json RegtestChain::block_template() const {
  std::lock_guard lock(mutex_);
  return {{"version", 0x20000000},
          {"previousblockhash", tip_},
          {"transactions", transactions()},
          {"coinbasevalue", kCoinbaseValue},
          {"target", "7fffff0000000000000000000000000000000000000000000000000000000000"},
          {"curtime", kTime},
          {"bits", "207fffff"},
          {"height", tip_height_ + 1}};
}

// Runs the checks in a fixed order and returns at the first failure, so a block with several
// faults reports only the earliest. Tip and height are copied together under the lock; the hashing
// runs without it.
std::optional<std::string> RegtestChain::check(const std::string& block_hex, Bytes* script_out) const {
  const auto raw_opt = vesk::hex::decode(block_hex);
  if (!raw_opt || raw_opt->size() < 80) return "bad-blk-length";
  const Bytes& raw = *raw_opt;
  std::string tip_text;
  std::uint64_t height = 0;
  {
    std::lock_guard lock(mutex_);
    tip_text = tip_;
    height = tip_height_ + 1;
  }

  // Previous hash and proof of work.
  Hash prev;
  // Header layout: version at byte 0, previous hash at 4, Merkle root at 36, time at 68, bits at
  // 72, nonce at 76.
  std::copy(raw.begin() + 4, raw.begin() + 36, prev.begin());
  if (display_hex(prev) != tip_text) return "inconclusive-not-best-prevblk";
  if (le32(raw.data() + 72) != kBits) return "bad-diffbits";
  Hash pow = sha256d(raw.data(), 80);
  std::reverse(pow.begin(), pow.end());  // big-endian number
  Hash target{};
  target[0] = 0x7f;
  target[1] = 0xff;
  target[2] = 0xff;
  // A hash equal to the target passes too. One that starts 7f fe is low enough, one that starts 80
  // is not.
  if (!std::lexicographical_compare(pow.begin(), pow.end(), target.begin(), target.end()) && pow != target) {
    return "high-hash";
  }

  // Transactions: the coinbase, then the template's.
  Reader r{raw, 80};
  const std::uint64_t count = r.compact();
  const auto txs = template_txs();
  if (!r.ok || count != 1 + txs.size()) return "bad-blk-length";
  const std::size_t cb_start = r.at;
  const std::uint8_t* version = r.take(4);
  const std::uint64_t inputs = r.compact();
  const std::uint8_t* prevout = r.take(36);
  const std::uint64_t script_len = r.compact();
  const std::uint8_t* script = r.ok ? r.take(script_len) : nullptr;
  r.take(4);  // sequence
  const std::uint64_t outputs = r.compact();
  // One test covers the reads above, since ok stays false once a read has failed; past it, prevout
  // and script are not null.
  if (!r.ok || version == nullptr || inputs != 1 || outputs < 1) return "bad-cb-missing";
  if (std::any_of(prevout, prevout + 32, [](std::uint8_t b) { return b != 0; }) || le32(prevout + 32) != 0xffffffff) {
    return "bad-cb-missing";
  }
  if (script_len < 2 || script_len > 100) return "bad-cb-length";
  const Bytes cb_script(script, script + script_len);
  // A script with no readable height gives an empty optional, which is unequal to any height.
  if (script_height(cb_script) != height) return "bad-cb-height";
  std::uint64_t paid = 0;
  for (std::uint64_t o = 0; o < outputs && r.ok; ++o) {
    const std::uint8_t* value = r.take(8);
    if (value == nullptr) break;
    paid += std::uint64_t{le32(value)} | std::uint64_t{le32(value + 4)} << 32;
    const std::uint64_t len = r.compact();
    r.take(len);
  }
  r.take(4);  // lock time
  if (!r.ok) return "bad-txns";
  if (paid > kCoinbaseValue) return "bad-cb-amount";
  Hash cb_id = sha256d(raw.data() + cb_start, r.at - cb_start);

  std::vector<Hash> level{cb_id};
  for (const FakeTx& tx : txs) {
    const std::uint8_t* data = r.take(tx.data.size());
    if (data == nullptr || !std::equal(tx.data.begin(), tx.data.end(), data)) return "bad-txns";
    level.push_back(tx.id);
  }
  if (r.at != raw.size()) return "bad-blk-length";
  // An odd level pairs its last hash with itself: the coinbase and two transactions make three
  // leaves, which go to four, then two, then one.
  while (level.size() > 1) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<Hash> next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      std::array<std::uint8_t, 64> pair;
      std::copy(level[i].begin(), level[i].end(), pair.begin());
      std::copy(level[i + 1].begin(), level[i + 1].end(), pair.begin() + 32);
      next.push_back(sha256d(pair.data(), pair.size()));
    }
    level = std::move(next);
  }
  if (!std::equal(level[0].begin(), level[0].end(), raw.begin() + 36)) return "bad-txnmrklroot";
  // Filled only for a block that passed every check.
  if (script_out != nullptr) *script_out = cb_script;
  return std::nullopt;
}

}  // namespace dozez::fakes
