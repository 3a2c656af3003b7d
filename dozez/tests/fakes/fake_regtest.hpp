#pragma once
// A FakeNode that behaves as a regtest chain for mining: a block template at bits 207fffff with
// two transactions, a tip that a test can move, a network hash rate, and a submitblock that
// checks what a node checks (proof of work, previous hash, Merkle root, transactions, the height
// in the coinbase, a coinbase script of at most 100 bytes, the coinbase value) and answers null,
// moving the tip onto the block, or its reason as a string.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_node.hpp"

namespace dozez::fakes {

// A block the chain took.
struct AcceptedBlock {
  std::uint64_t height = 0;
  std::string hash;  // display order
  std::string hex;
  std::vector<std::uint8_t> coinbase_script;
};

class RegtestChain {
 public:
  // Installs itself on `node`, which must outlive it.
  explicit RegtestChain(FakeNode& node);

  std::uint64_t height() const;     // the template's height: tip height + 1
  std::string tip() const;          // display-order hex
  std::uint64_t coinbase_value() const { return kCoinbaseValue; }
  // A new tip out of nowhere (another miner's block).
  void move_tip();
  void set_network_hashps(nlohmann::json rate);
  // The next submissions are refused with `reason` whatever they hold.
  void reject_with(std::optional<std::string> reason);
  // The template's transactions as the template lists them.
  nlohmann::json transactions() const;

  std::vector<AcceptedBlock> accepted() const;
  std::vector<std::string> rejections() const;

  static constexpr std::uint64_t kCoinbaseValue = 312'500'000;

  // The reason a node refuses `block_hex` against this tip and template, or nothing.
  std::optional<std::string> check(const std::string& block_hex, std::vector<std::uint8_t>* script) const;

 private:
  nlohmann::json block_template() const;

  mutable std::mutex mutex_;
  std::uint64_t tip_height_ = 100;
  std::string tip_;
  std::uint64_t tip_moves_ = 0;
  nlohmann::json network_hashps_ = 1'000'000;
  std::optional<std::string> reject_;
  std::vector<AcceptedBlock> accepted_;
  std::vector<std::string> rejections_;
};

}  // namespace dozez::fakes
