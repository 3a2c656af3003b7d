// A daemon stopped between an act's broadcast and its record, on a node that keeps its ledger as
// a Bitcoin Cash Node does (token outputs listed only when asked): restarted, the same request
// again finds what went out and does not do it twice, and the Vesk's life goes on to a melt that
// leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <ostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "acts/acts_world.hpp"
#include "acts/badges.hpp"
#include "acts/frame.hpp"
#include "acts/melt.hpp"
#include "store/vesk_state.hpp"
#include "support/scoped_env.hpp"
#include "vesk/covenant.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"
#include "world/inscriptions.hpp"

namespace dozez::acts {
namespace {

namespace fs = std::filesystem;
using vesk::tx::FinalTransaction;
using vesk::tx::NftCapability;

enum class Request { Genesis, Claim, Melt };

struct StopCase {
  const char* name;
  Request stopped;    // the request during which the daemon stops
  std::size_t after;  // once the node has taken this many of its transactions
  Request again;      // the request made after the restart
  std::vector<std::string> made;  // what went out over the whole life, each exactly once
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kFullLife = {"genesis", "registry", "badge brth", "badge chrn", "melt", "sweep"};

// What each transaction the node took in did, told from the transactions alone.
std::map<std::string, int> kinds(const std::vector<vesk::Bytes>& sent, const vesk::Bytes& owner_script) {
  std::map<std::string, FinalTransaction> by_id;
  for (const auto& raw : sent) {
    const auto tx = *FinalTransaction::from_wire(raw);
    by_id.emplace(tx.id().hex(), tx);
  }
  const auto spends_state_nft = [&](const FinalTransaction& tx) {
    for (const auto& in : tx.inputs) {
      const auto prev = by_id.find(in.prevout.txid.hex());
      if (prev == by_id.end() || in.prevout.vout >= prev->second.outputs.size()) continue;
      const auto& token = prev->second.outputs[in.prevout.vout].token;
      if (token && token->capability == NftCapability::Mutable) return true;
    }
    return false;
  };
  std::map<std::string, int> count;
  for (const auto& [id, tx] : by_id) {
    bool told = false;
    for (const auto& out : tx.outputs) {
      if (!out.token) continue;
      const bool genesis = out.token->category == tx.inputs[0].prevout.txid;
      if (genesis && out.token->capability == NftCapability::Mutable) ++count["genesis"], told = true;
      if (genesis && out.token->capability == NftCapability::Minting) ++count["registry"], told = true;
      if (out.token->capability == NftCapability::None) {
        const auto& commitment = out.token->commitment;
        ++count["badge " + std::string(commitment.begin(), commitment.begin() + std::min<std::ptrdiff_t>(4, commitment.size()))];
        told = true;
      }
    }
    if (told) continue;
    if (tx.outputs[0].script_pubkey == owner_script) ++count["sweep"];
    else if (spends_state_nft(tx)) ++count["melt"];
  }
  return count;
}

class Stops : public testing::ActsWorldTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    ActsWorldTest::SetUp();
    node_.keep_ledger();
    fs::create_directories(vesk_home_);
    open();
    // Paid in a transaction the node's wallet holds, so that a genesis made from it is told
    // the Vesk's own after a restart.
    node_funding(80'000);
    node_.mine();
  }

  void open() { open_world(data_.path(), vesk_home_, oracle_); }
  // The daemon stops when the node has taken `n` more transactions: the Vesk's folder as it was
  // at that moment is what the restart finds.
  void stop_after(std::size_t n) {
    node_.stop_after(n, [this] {
      fs::remove_all(saved_.path() / "vesk");
      snapshot(vesk_home_, saved_.path() / "vesk");
    });
  }
  // Copies the folder as it stands while the World may still write it: a file renamed away
  // meanwhile (a writer's temporary file, already in place under its own name) is passed over.
  static void snapshot(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      std::error_code ec;
      if (entry.is_directory(ec)) {
        snapshot(entry.path(), to / entry.path().filename());
        continue;
      }
      fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("snapshot", entry.path(), ec);
    }
  }
  void restart() {
    finish();
    fs::remove_all(vesk_home_);
    fs::copy(saved_.path() / "vesk", vesk_home_, fs::copy_options::recursive);
    node_.revive();
    open();
  }

  void request(Request r) {
    switch (r) {
      case Request::Genesis:
        mint();
        break;
      case Request::Claim:
        claimed_ = fakes::run_for(rt_, mint_badges(world_));
        settle();
        break;
      case Request::Melt:
        melted_ = fakes::run_for(rt_, melt_and_sweep(world_, owner_, inscription_));
        settle();
        break;
    }
  }

  const testing::ScopedEnv gate_{kMintGate, "1"};
  const testing::ScopedEnv chain_mode_{"VESKS_CHAIN", std::nullopt};
  const testing::ScopedEnv node_conf_{"VESKS_NODE_CONF", node_.conf().string()};
  const vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  const testing::TempDir data_;
  const testing::TempDir saved_;
  const fs::path vesk_home_ = data_.path() / "vesk";
  const vesk::SecretKey owner_key_ = vesk::SecretKey::generate();
  const std::string owner_ = vesk::identity::p2pkh_address(owner_key_.public_key());
  const std::string inscription_ = world::tombstone_text("Ada", testing::kActsVeskId, "Gone, and glad of it.");
  std::optional<ActResult> claimed_;
  std::optional<MeltResult> melted_;
};

TEST_P(Stops, TheRequestAgainDoesNothingTwiceAndTheMeltLeavesNothingBehind) {
  const StopCase& c = GetParam();
  const std::vector<Request> life = {Request::Genesis, Request::Claim, Request::Melt};
  for (const Request r : life) {
    if (r == Request::Claim) {
      // Chronicler earned too, whether or not the genesis line made it into memory.
      append(Kind::Quest, "quest complete: a walk");
      append(Kind::Quest, "quest complete: a song");
    }
    if (r != c.stopped) {
      request(r);
      node_.mine();
      continue;
    }
    stop_after(c.after);
    request(r);
    restart();
    request(c.again);
    node_.mine();
    if (c.again == Request::Melt) break;
  }

  ASSERT_TRUE(melted_) << "the life ends in a melt";
  ASSERT_TRUE(*melted_) << melted_->error();
  std::map<std::string, int> once;
  for (const auto& kind : c.made) once[kind] = 1;
  EXPECT_EQ(kinds(node_.sent(), *vesk::identity::address_to_script(owner_)), once);
  // Everything the Vesk held went home or was burned: nothing at its address or its covenant.
  const auto oracle = oracle_.public_key().compressed();
  EXPECT_TRUE(node_.outputs_of(vesk::tx::p2pkh_script(key_hash_)).empty());
  EXPECT_TRUE(node_.outputs_of(vesk::covenant::locking_script(*vesk::covenant::redeem_script(oracle))).empty());
  node_transactions_to_vm();
  vm_.expect_all_valid();
}

INSTANTIATE_TEST_SUITE_P(
    EachActsWindow, Stops,
    ::testing::Values(
        StopCase{"genesis", Request::Genesis, 1, Request::Genesis, kFullLife},
        StopCase{"genesis, then straight to the melt", Request::Genesis, 1, Request::Melt, {"genesis", "melt", "sweep"}},
        StopCase{"registry genesis", Request::Claim, 2, Request::Claim, kFullLife},
        StopCase{"first badge mint", Request::Claim, 3, Request::Claim, kFullLife},
        StopCase{"first badge mint, then straight to the melt", Request::Claim, 3, Request::Melt,
                 {"genesis", "registry", "badge brth", "melt", "sweep"}},
        StopCase{"last badge mint", Request::Claim, 4, Request::Claim, kFullLife},
        StopCase{"melt", Request::Melt, 1, Request::Melt, kFullLife},
        StopCase{"sweep", Request::Melt, 2, Request::Melt, kFullLife}),
    [](const ::testing::TestParamInfo<StopCase>& info) {
      std::string name;
      for (const char ch : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      }
      return name;
    });

}  // namespace
}  // namespace dozez::acts
