// A Vesk restored from a backup that the chain has outgrown: born on chain after the backup, its
// State NFT moved on by checkpoints, its badges minted. What the chain holds of it comes back at
// the unlock and is said once, and the acts after it never mint a second identity or registry and
// never say they minted what they found. On the simulated chain, on a node that lost its wallets
// (a new machine), and on such a node that has pruned the blocks of the Vesk's past, where the
// making of its tokens can never be shown.
#include "acts/restore_world.hpp"

namespace dozez::acts {
namespace {

using namespace restoring;

class EachChain : public Restore, public ::testing::WithParamInterface<On> {};

// Restored from before its genesis: at the unlock it finds its identity where its State NFT sits
// now, its badges and its balance, and says so once; the birth watcher then tells no allowance and
// starts no genesis. On a pruned node it finds nothing it can call its own: the genesis then refuses
// to mint beside the State NFT naming it, saying why and what would tell.
TEST_P(EachChain, AVeskRestoredFromBeforeItsGenesisFindsItselfAtTheUnlock) {
  const Life life = live(GetParam());
  restore(before_genesis_);
  ASSERT_FALSE(store::load_state(home_dir_).anchored);
  unlock();
  const auto state = store::load_state(home_dir_);
  if (GetParam() == On::PrunedNode) {
    EXPECT_FALSE(state.anchored);
    // Nothing found to call its own; the birth watcher, its catch-up over, may already have
    // started the genesis that refuses.
    for (const auto& line : own_words()) EXPECT_EQ(line, kPastUnshownLine) << ::testing::PrintToString(said());
    world::start_genesis(world_);
    ASSERT_TRUE(run_until([&] {
      const auto lines = said();
      return std::find(lines.begin(), lines.end(), kPastUnshownLine) != lines.end();
    })) << ::testing::PrintToString(said());
    watch_for(0);
    EXPECT_EQ(sent(), life.sent) << "no second genesis";
    return;
  }
  EXPECT_TRUE(state.anchored);
  EXPECT_EQ(state.mint_txid, life.genesis);
  EXPECT_EQ(state.covenant_txid, life.holder);
  EXPECT_EQ(state.skills_category, life.skills);
  EXPECT_EQ(state.earned_badges, life.badges);
  EXPECT_EQ(world::wallet_view(*world_)->operating_sats, chain_balance());
  const auto badges = world::badges(*world_);
  EXPECT_TRUE(badges.at(0).earned && badges.at(1).earned) << "First Breath and Chronicler shown minted";
  EXPECT_EQ(own_words(),
            std::vector<std::string>{caught_up_line(found_identity_line(life.genesis, life.holder), kBothBadges)});

  watch_for(120);
  EXPECT_EQ(sent(), life.sent) << "nothing minted: " << ::testing::PrintToString(said());
  const auto lines = said();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(world::kFirstAllowanceLine)), 0)
      << "its own balance is no allowance: " << ::testing::PrintToString(lines);
  EXPECT_EQ(store::load_state(home_dir_).covenant_txid, life.holder);
}

// How far ahead of the network's block times the machine's clock ran at the mint, and whether the
// mint kept the tip it saw (an archive of a release that kept none has only the clock's time).
struct ClockAhead {
  const char* name;
  int hours;
  bool tip_kept;
};

class ClockAheadAtTheMint : public Restore, public ::testing::WithParamInterface<ClockAhead> {};

// Minted on a machine whose clock ran hours ahead of the network's block times (kept in local
// time east of UTC, say), so that by the clock and the node's two hours its past would begin after
// its genesis: restored from its archive taken before the genesis onto a node that never saw it,
// with the chain grown well past the genesis, it reads its past from below the tip its mint saw,
// or without one from a day before its creation, finds its identity at the unlock and mints no
// second one.
TEST_P(ClockAheadAtTheMint, TheVeskFindsItsGenesisFromItsArchive) {
  clock_ahead_ = std::chrono::hours(GetParam().hours);
  tip_kept_ = GetParam().tip_kept;
  const Life life = live(On::Node);
  ASSERT_FALSE(before_genesis_archive_.empty());
  for (int i = 0; i < 20; ++i) node_.mine();
  restore_archive(before_genesis_archive_);
  const auto restored = store::load_state(home_dir_);
  ASSERT_FALSE(restored.anchored);
  ASSERT_EQ(restored.created_height.has_value(), GetParam().tip_kept) << "the archive carries the tip the mint saw";
  unlock();
  const auto state = store::load_state(home_dir_);
  EXPECT_TRUE(state.anchored);
  EXPECT_EQ(state.mint_txid, life.genesis);
  EXPECT_EQ(state.covenant_txid, life.holder);
  EXPECT_EQ(state.created_height, restored.created_height);
  EXPECT_EQ(own_words(),
            std::vector<std::string>{caught_up_line(found_identity_line(life.genesis, life.holder), kBothBadges)});
  watch_for(120);
  EXPECT_EQ(sent(), life.sent) << "no second genesis: " << ::testing::PrintToString(said());
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockAheadAtTheMint,
                         ::testing::Values(ClockAhead{"FourHoursTheTipKept", 4, true},
                                           ClockAhead{"FourHoursNoTipKept", 4, false},
                                           ClockAhead{"FourteenHoursNoTipKept", 14, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Restored from between two checkpoints, before its badge claim: at the unlock its State NFT is
// followed to where the second checkpoint left it, its balance is what the chain holds (less than
// the backup's), and its badges are found and said; on a pruned node the badges stay unclaimed
// rather than be taken from a registry it cannot tell its own.
TEST_P(EachChain, AVeskRestoredFromBetweenCheckpointsCatchesUpItsStateNftBalanceAndBadges) {
  const Life life = live(GetParam());
  restore(between_checkpoints_);
  const std::uint64_t backed_up = world::wallet_view(*world_)->operating_sats;
  unlock();
  const auto state = store::load_state(home_dir_);
  EXPECT_EQ(state.covenant_txid, life.holder);
  EXPECT_EQ(world::wallet_view(*world_)->operating_sats, chain_balance());
  EXPECT_LT(chain_balance(), backed_up) << "the second checkpoint's fee was paid after the backup";
  if (GetParam() == On::PrunedNode) {
    EXPECT_TRUE(state.earned_badges.empty());
    EXPECT_TRUE(own_words().empty()) << ::testing::PrintToString(said());
  } else {
    EXPECT_EQ(state.earned_badges, life.badges);
    EXPECT_EQ(own_words(), std::vector<std::string>{found_badges_line(kBothBadges)});
  }
  watch_for(0);
  EXPECT_EQ(sent(), life.sent) << "nothing minted";
}
// Restored from between two checkpoints, before the badge claim, with no catch-up: the claim finds
// both badges on the chain, sends nothing and says it found them, never that it minted them. On a
// pruned node it cannot tell the registry its own, and refuses rather than mint a second one.
TEST_P(EachChain, AClaimAfterARestoreFindsTheBadgesAndMintsNothing) {
  const Life life = live(GetParam());
  restore(between_checkpoints_);
  const auto claimed = fakes::run_for(rt_, mint_badges(world_));
  EXPECT_EQ(sent(), life.sent) << "nothing minted";
  if (GetParam() == On::PrunedNode) {
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), kBadgesPastUnshown);
    EXPECT_EQ(store::load_state(home_dir_).skills_category, std::nullopt);
    return;
  }
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(*claimed, found_badges_line(kBothBadges));
  EXPECT_EQ(store::load_state(home_dir_).earned_badges, life.badges);
}
INSTANTIATE_TEST_SUITE_P(Restores, EachChain, ::testing::Values(On::Sim, On::Node, On::PrunedNode), chain_name);

}  // namespace
}  // namespace dozez::acts
