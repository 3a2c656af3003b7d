// A Vesk restored onto a node whose wallet never saw it, whose past the node reads range by range:
// however long that takes, and whatever stops a range, the genesis waits for the node's word
// rather than minting, finds the identity once every range is read, and mints no second one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acts/acts_world.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "world/watch_wallet.hpp"
#include "chain/backend_forms.hpp"
#include "fakes/hasty_clock.hpp"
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
  // The watch's pauses (before it asks the node again) pass at once.
  void pauses_pass_at_once() {
    std::get<chain::LocalNode>(world_->chain()->form()).config.watch->clock = std::make_shared<fakes::HastyClock>();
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

TEST_F(LongRescan, ARestoredVeskFindsItsIdentityOnceTheNodeHasReadItsLongPastRangeByRange) {
  const auto minted = archived_then_minted();
  ASSERT_TRUE(minted.anchored);
  // A long chain since: the node reads the whole past for longer than the call's limit.
  for (int i = 0; i < 300; ++i) node_.mine();
  const std::size_t sent = node_.sent().size();

  restored_onto_a_fresh_wallet();
  auto& watch = *std::get<chain::LocalNode>(world_->chain()->form()).config.watch;
  watch.clock = std::make_shared<fakes::HastyClock>();
  watch.history_call_limit = 300ms;
  node_.rescans_take(2ms);
  const std::size_t before = node_.rescan_ranges().size();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  mint();
  std::string console = ::testing::internal::GetCapturedStdout();
  console += ::testing::internal::GetCapturedStderr();
  node_.rescans_take(0ms);

  EXPECT_EQ(node_.sent().size(), sent) << "no second genesis: " << ::testing::PrintToString(said()) << console;
  const auto adopted = store::load_state(home);
  EXPECT_TRUE(adopted.anchored);
  EXPECT_EQ(adopted.covenant_category, minted.covenant_category);
  EXPECT_EQ(adopted.mint_txid, minted.mint_txid);
  ASSERT_FALSE(said().empty());
  EXPECT_EQ(said().back(), found_identity_line(*minted.mint_txid, *minted.covenant_txid));
  EXPECT_EQ(console.find("unreachable"), std::string::npos) << console;

  // Read to the tip range by range, and counted shown once.
  const auto all = node_.rescan_ranges();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                                    all.end());
  ASSERT_GT(ranges.size(), 2u);
  EXPECT_EQ(ranges.back().second, node_.tip());
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i].first, ranges[i - 1].second + 1) << "no gap";
  std::size_t shown = 0;
  for (auto at = console.find("the node's watch wallet was shown the past of"); at != std::string::npos;
       at = console.find("the node's watch wallet was shown the past of", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 1u) << console;
}

// A restored Vesk whose past the node is reading when something stops a range: the node's
// shutdown, another client's abort, the answer lost, or the daemon killed and started again.
// Until the node has read every range its genesis waits ("still reading my past") and mints
// nothing; then it finds its identity, and no second genesis goes out.
TEST_F(LongRescan, WhateverStopsARangeARestoredVeskMintsNoSecondGenesis) {
  enum class Stop { shutdown, abort, lost, killed };
  const auto minted = archived_then_minted();
  ASSERT_TRUE(minted.anchored);
  for (int i = 0; i < 40; ++i) node_.mine();
  for (const Stop stop : {Stop::shutdown, Stop::abort, Stop::lost, Stop::killed}) {
    SCOPED_TRACE(stop == Stop::shutdown ? "the node shut down"
                 : stop == Stop::abort  ? "another client aborted the rescan"
                 : stop == Stop::lost   ? "the answer lost"
                                        : "the daemon killed");
    const std::size_t sent = node_.sent().size();
    restored_onto_a_fresh_wallet();
    pauses_pass_at_once();
    // What the node's hooks (on the fake's thread) share with the test.
    struct Moment {
      std::mutex mutex;
      int blocks = 0;
      bool came = false;
      std::optional<std::string> owed;  // owed-scans.json as the kill left it
    };
    Moment moment;
    node_.during_rescans([&](std::uint32_t) {
      std::lock_guard lock(moment.mutex);
      // In the middle of the second range.
      if (++moment.blocks != 20 || std::exchange(moment.came, true)) return;
      switch (stop) {
        case Stop::shutdown: node_.restart(); break;
        case Stop::abort: (void)node_.abort_rescan(); break;
        case Stop::lost: node_.lose_rescan_answer(); break;
        case Stop::killed:
          node_.lose_rescan_answer();
          moment.owed = testing::read_text(home / store::kOwedScansFile);
          break;
      }
    });
    // A killed daemon's calls never reach the node.
    node_.around_calls([&](const fakes::NodeCall&, bool answered) -> std::optional<fakes::NodeAnswer> {
      std::lock_guard lock(moment.mutex);
      if (!moment.owed || answered) return std::nullopt;
      return fakes::NodeAnswer::dropped();
    });
    if (stop == Stop::killed) {
      (void)fakes::run_for(rt_, world::watch_own_addresses(world_));
      ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(moment.mutex);
        return moment.owed.has_value();
      }));
      finish();
      node_.around_calls(nullptr);
      testing::write_text(home / store::kOwedScansFile, *moment.owed);
      open_world(data.path(), home, oracle);
      pauses_pass_at_once();
    }
    mint();
    node_.around_calls(nullptr);
    node_.during_rescans(nullptr);
    {
      std::lock_guard lock(moment.mutex);
      EXPECT_TRUE(moment.came) << "the stop never came";
    }
    EXPECT_EQ(node_.sent().size(), sent) << "no second genesis: " << ::testing::PrintToString(said());
    EXPECT_EQ(store::load_state(home).mint_txid, minted.mint_txid);
    ASSERT_FALSE(said().empty());
    EXPECT_EQ(said().back(), found_identity_line(*minted.mint_txid, *minted.covenant_txid));
    finish();
  }
}

// An archive taken while the node still read the Vesk's past carries no word of the node it is
// restored onto: the blocks it says were read were another wallet's, and there the past is read
// from its start, and the genesis finds the Vesk's identity. So too where the archive's addresses
// also owe a look-up (one that failed while the past was read): the past is shown before the
// identity is looked for.
class ArchivedAsk : public LongRescan, public ::testing::WithParamInterface<bool> {};

TEST_P(ArchivedAsk, AnArchiveTakenWhileTheNodeReadItsPastIsShownItsPastOnTheNodeItIsRestoredOnto) {
  const bool look_up_owed = GetParam();

  // Funded; its past read by a node that holds the second range: some blocks on record when the
  // archive is taken.
  node_.keep_ledger();
  for (int i = 0; i < 40; ++i) node_.mine();  // blocks since the Vesk was made, for its past
  node_.forget_wallet();
  std::mutex mutex;
  int ranges = 0;
  node_.around_calls([&](const fakes::NodeCall& call, bool answered) -> std::optional<fakes::NodeAnswer> {
    std::lock_guard lock(mutex);
    if (!answered && call.method == "rescanblockchain" && ++ranges == 2) node_.hold_rescans(true);
    return std::nullopt;
  });
  open_world(data.path(), home, oracle);
  node_coin(std::string(64, '4'), 1, 80'000);
  // Imported as the World's own task imports them; on a machine too busy for the fake's five
  // seconds a call, again, as the next listing would.
  ASSERT_TRUE(testing::eventually([&] { return !fakes::run_for(rt_, world::watch_own_addresses(world_)); }));
  ASSERT_TRUE(testing::eventually([&] {
    const auto owed = store::load_owed_scans(home / store::kOwedScansFile);
    return owed && !owed->empty() && owed->front().read && node_.rescanning();
  }));
  const auto first_range = node_.rescan_ranges().front();
  finish();
  node_.around_calls(nullptr);
  std::filesystem::copy(home, backup, recursive);
  if (look_up_owed) {
    ASSERT_TRUE(store::change_owed_scans(backup / store::kOwedScansFile, [](store::OwedScans& owed) {
      for (auto& o : owed) o.scanned = false;
    }));
  }

  // The node reads on; the Vesk is minted there.
  node_.hold_rescans(false);
  const auto minted = minted_now();
  ASSERT_TRUE(minted.anchored);
  const std::size_t sent = node_.sent().size();

  // Restored onto a fresh node wallet: the genesis finds the identity, its past read from its
  // start by this node's wallet.
  restored_onto_a_fresh_wallet();
  const std::size_t before = node_.rescan_ranges().size();
  mint();

  EXPECT_EQ(node_.sent().size(), sent) << "no second genesis: " << ::testing::PrintToString(said());
  EXPECT_EQ(store::load_state(home).mint_txid, minted.mint_txid);
  ASSERT_FALSE(said().empty());
  EXPECT_EQ(said().back(), found_identity_line(*minted.mint_txid, *minted.covenant_txid));
  // A range the ended World had under way may reach the node after `before` (a busy machine):
  // only this wallet's reading goes back to the past's start, which the other had read.
  const auto ranges_after = node_.rescan_ranges();
  EXPECT_TRUE(std::any_of(ranges_after.begin() + static_cast<std::ptrdiff_t>(before), ranges_after.end(),
                          [&](const auto& range) { return range.first == first_range.first; }))
      << "the past read from its start: " << ::testing::PrintToString(ranges_after);
}

INSTANTIATE_TEST_SUITE_P(LongRescan, ArchivedAsk, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AddressesOwingALookUp" : "AddressesScanned");
});

}  // namespace
}  // namespace dozez::acts
