// A Vesk restored onto a node whose wallet never saw it, where the rescan of the Vesk's past
// outlasts the call that asked for it: the genesis waits for the node's rescan rather than
// refusing, finds the identity once the node has ended it, and mints no second one.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acts/acts_world.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "world/watch_wallet.hpp"
#include "chain/backend_forms.hpp"
#include "fakes/instant_clock.hpp"
#include "store/vesk_state.hpp"
#include "store/owed_scans.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::acts {
namespace {

using namespace std::chrono_literals;

// A Vesk made an hour ago, in a data folder of its own, minted on the fake node.
class LongRescan : public testing::ActsWorldTest {
 protected:
  void SetUp() override {
    ActsWorldTest::SetUp();
    std::filesystem::create_directories(home);
    store::PersistState made;
    made.created_at = static_cast<std::uint64_t>(std::time(nullptr)) - 3600;
    ASSERT_TRUE(store::save_state(home, made));
  }

  const testing::ScopedEnv gate{kMintGate, "1"};
  const testing::ScopedEnv node_conf{"VESKS_NODE_CONF", node_.conf().string()};
  const vesk::SecretKey oracle = vesk::SecretKey::generate();
  const testing::TempDir data;
  const std::filesystem::path home = data.path() / "vesk";
  const std::filesystem::path backup = data.path() / "backup";
  static constexpr auto recursive = std::filesystem::copy_options::recursive;

  // Minted on the fake node, its block mined: the state it was minted with.
  store::PersistState minted_now() {
    open_world(data.path(), home, oracle);
    mint();
    const auto minted = store::load_state(home);
    EXPECT_TRUE(minted.anchored);
    node_.mine();
    return minted;
  }
  // Funded, archived before its genesis, then minted on a node that watched it all along: the
  // state it was minted with.
  store::PersistState archived_then_minted() {
    node_.keep_ledger();
    open_world(data.path(), home, oracle);
    node_coin(std::string(64, '4'), 1, 80'000);
    finish();
    std::filesystem::copy(home, backup, recursive);
    return minted_now();
  }
  // The archive restored onto a node whose wallet is new, opened.
  void restored_onto_a_fresh_wallet() {
    finish();
    node_.forget_wallet();
    std::filesystem::remove_all(home);
    std::filesystem::copy(backup, home, recursive);
    open_world(data.path(), home, oracle);
  }
};

TEST_F(LongRescan, ARestoredVeskFindsItsIdentityOnceTheNodeHasEndedARescanThatOutlastedItsCall) {
  const auto minted = archived_then_minted();
  ASSERT_TRUE(minted.anchored);
  const std::size_t sent = node_.sent().size();

  // The archive restored onto a node whose wallet is new, and whose rescans outlast the call.
  restored_onto_a_fresh_wallet();
  auto& watch = *std::get<chain::LocalNode>(world_->chain()->form()).config.watch;
  watch.clock = std::make_shared<fakes::InstantClock>();
  node_.uptime_on(watch.clock);
  watch.history_call_limit = 200ms;
  node_.rescans_outlast(true, 3);
  const std::size_t imports = node_.node().calls().size();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  mint();
  std::string console = ::testing::internal::GetCapturedStdout();
  console += ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(node_.sent().size(), sent) << "no second genesis: " << ::testing::PrintToString(said()) << console;
  const auto adopted = store::load_state(home);
  EXPECT_TRUE(adopted.anchored);
  EXPECT_EQ(adopted.covenant_category, minted.covenant_category);
  EXPECT_EQ(adopted.mint_txid, minted.mint_txid);
  ASSERT_FALSE(said().empty());
  EXPECT_EQ(said().back(), found_identity_line(*minted.mint_txid, *minted.covenant_txid));
  EXPECT_NE(console.find("dozez: my node is still rescanning its watch wallet for the past of"), std::string::npos)
      << console;
  EXPECT_EQ(console.find("unreachable"), std::string::npos) << console;

  // Each address's past asked of the node once.
  std::map<std::string, int> asked;
  const auto calls = node_.node().calls();
  for (std::size_t i = imports; i < calls.size(); ++i) {
    if (calls[i].method != "importmulti") continue;
    for (const auto& request : calls[i].params.at(0)) ++asked[request.at("scriptPubKey").dump()];
  }
  EXPECT_FALSE(asked.empty());
  for (const auto& [address, times] : asked) EXPECT_EQ(times, 1) << address;
}

// An archive taken while the node still rescanned for the Vesk's past carries no word of the node
// it is restored onto: there the past is asked for anew, and the genesis finds the Vesk's identity
// rather than waiting on a rescan that never ran. So too where the archive's addresses also owe a
// look-up (one that failed while the ask went unanswered): the past is shown before the identity
// is looked for.
class ArchivedAsk : public LongRescan, public ::testing::WithParamInterface<bool> {};

TEST_P(ArchivedAsk, AnArchiveTakenWhileTheNodeRescannedIsShownItsPastOnTheNodeItIsRestoredOnto) {
  const bool look_up_owed = GetParam();

  // Funded; its past asked of a node whose rescan outlasts the call: unanswered when the archive
  // is taken.
  node_.keep_ledger();
  node_.mine();  // a block since the Vesk was made, for its rescan to read
  node_.forget_wallet();
  node_.rescans_outlast(true);
  open_world(data.path(), home, oracle);
  std::get<chain::LocalNode>(world_->chain()->form()).config.watch->history_call_limit = 200ms;
  node_coin(std::string(64, '4'), 1, 80'000);
  // Imported as the World's own task imports them; on a machine too busy for the fake's five
  // seconds a call, again, as the next listing would.
  ASSERT_TRUE(testing::eventually([&] { return !fakes::run_for(rt_, world::watch_own_addresses(world_)); }));
  ASSERT_TRUE(testing::eventually([&] { return node_.rescanning(); }));
  finish();
  std::filesystem::copy(home, backup, recursive);
  if (look_up_owed) {
    ASSERT_TRUE(store::change_owed_scans(backup / store::kOwedScansFile, [](store::OwedScans& owed) {
      for (auto& o : owed) o.scanned = false;
    }));
  }

  // The rescan ends; the Vesk is minted there.
  node_.end_rescan();
  node_.rescans_outlast(false);
  const auto minted = minted_now();
  ASSERT_TRUE(minted.anchored);
  const std::size_t sent = node_.sent().size();

  // Restored onto a fresh node wallet: the genesis finds the identity, at once, its past asked of
  // this node's wallet.
  restored_onto_a_fresh_wallet();
  const std::size_t rescans = node_.rescans();
  mint();

  EXPECT_EQ(node_.sent().size(), sent) << "no second genesis: " << ::testing::PrintToString(said());
  EXPECT_EQ(store::load_state(home).mint_txid, minted.mint_txid);
  ASSERT_FALSE(said().empty());
  EXPECT_EQ(said().back(), found_identity_line(*minted.mint_txid, *minted.covenant_txid));
  EXPECT_EQ(node_.rescans(), rescans + 1) << "the past asked of the new wallet, once";
}

// An archive from before the genesis restored onto a fresh node wallet, its daemon gone while its
// past was asked: the node restarted as the ask came and answered -28, and the daemon stopped in
// the pause that followed; or the ask was cut on its way and the daemon killed. The next start,
// the node answering and up all along, asks the past anew: the identity is found, and no second
// genesis goes out.
TEST_F(LongRescan, AVeskWhoseAskTheNodeNeverRanFindsItsIdentityAtTheNextStart) {
  enum class Gone { stopped_after_a_refusal_while_starting, killed_with_the_ask_cut };
  const auto minted = archived_then_minted();
  ASSERT_TRUE(minted.anchored);

  for (const Gone gone : {Gone::stopped_after_a_refusal_while_starting, Gone::killed_with_the_ask_cut}) {
    SCOPED_TRACE(gone == Gone::killed_with_the_ask_cut ? "killed, the ask cut" : "stopped after a -28");
    const std::size_t sent = node_.sent().size();
    restored_onto_a_fresh_wallet();
    // What the node's hook (on the fake's threads) shares with the test.
    struct Ask {
      std::mutex mutex;
      bool answered = false;
      std::optional<std::string> owed;  // owed-scans.json as the kill left it
    };
    Ask ask;
    node_.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
      const bool is_ask = call.method == "importmulti" && !call.params.at(0).empty();
      std::lock_guard lock(ask.mutex);
      // A killed daemon's calls never reach the node.
      if (ask.owed) return answered ? std::nullopt : std::optional(fakes::NodeAnswer::dropped());
      if (!is_ask || ask.answered) return std::nullopt;
      if (gone == Gone::killed_with_the_ask_cut) {
        ask.answered = true;
        ask.owed = testing::read_text(home / store::kOwedScansFile);
        return fakes::NodeAnswer::dropped();
      }
      if (!answered) {
        node_.restart();
        node_.starting(true);
      }
      ask.answered = answered;
      return std::nullopt;
    });
    (void)fakes::run_for(rt_, world::watch_own_addresses(world_));
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(ask.mutex);
      return ask.answered;
    }));
    finish();
    node_.around_calls(nullptr);
    node_.starting(false);
    if (ask.owed) testing::write_text(home / store::kOwedScansFile, *ask.owed);

    open_world(data.path(), home, oracle);
    mint();
    EXPECT_EQ(node_.sent().size(), sent) << "no second genesis: " << ::testing::PrintToString(said());
    EXPECT_EQ(store::load_state(home).mint_txid, minted.mint_txid);
    ASSERT_FALSE(said().empty());
    EXPECT_EQ(said().back(), found_identity_line(*minted.mint_txid, *minted.covenant_txid));
    finish();
  }
}

INSTANTIATE_TEST_SUITE_P(LongRescan, ArchivedAsk, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AddressesOwingALookUp" : "AddressesScanned");
});

}  // namespace
}  // namespace dozez::acts
