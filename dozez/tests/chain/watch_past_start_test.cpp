// Where the past of an address begins, read by the node range by range: below the tip the Vesk's
// mint saw, or by the machine's clock at the mint where no tip was kept; and a node that has pruned
// the blocks of the past, which leaves it unshown.
#include "chain/watch_rescan.hpp"

namespace dozez::chain::watch_rescan_test {
namespace {

// Where the past begins: some blocks below the tip the mint saw, where it kept one and the node
// knows that block (still on its chain, or replaced since), whatever the machine's clock said at
// the mint; by that clock where no tip was kept (its limit: a clock more than a day ahead of the
// network's starts the past after blocks of the Vesk's life); the lower of the two where the node
// does not know the block kept.
TEST_F(WatchRescan, ThePastBeginsBelowTheTipTheMintSawWhateverTheClockSaid) {
  const std::int64_t ahead = static_cast<std::int64_t>(std::time(nullptr)) + 26 * 3600;
  const std::string unknown(64, 'f');
  struct Case {
    const char* name;
    std::int64_t created;
    std::optional<std::uint32_t> tip;  // the height the mint saw
    bool unknown_hash = false;
    bool replaced = false;  // the chain reorganised below that tip since
    std::uint32_t from;     // the first block read
  };
  for (const Case& c : {Case{"no tip kept, the clock right", kCreated, std::nullopt, false, false, 0},
                        Case{"no tip kept, the clock a day ahead", ahead, std::nullopt, false, false, 103 + 1 - 11},
                        Case{"the tip kept, the clock a day ahead", ahead, 60, false, false, 50},
                        Case{"the tip kept, the clock right", kCreated, 60, false, false, 50},
                        Case{"a tip the chain replaced since", ahead, 60, false, true, 50},
                        Case{"a tip of no block the node knows, the clock ahead", ahead, 60, true, false, 50},
                        Case{"a tip of no block the node knows, the clock right", kCreated, 60, true, false, 0}}) {
    SCOPED_TRACE(c.name);
    afresh();
    std::optional<ChainTip> tip;
    if (c.tip) tip = ChainTip{*c.tip, c.unknown_hash ? unknown : node.hash_at(*c.tip)};
    if (c.replaced) node.reorg_from(*c.tip - 3);
    EXPECT_EQ(first_read(c.created, tip), c.from);
  }
}

// Where no tip was kept, the past begins a day before the Vesk's creation by the machine's clock
// at the mint, found by the blocks' median times less the eleven blocks they lag: a clock hours
// ahead of the network's (kept in local time east of UTC, up to fourteen hours) still starts it
// before the blocks of the Vesk's life (from block 101 on); only one more than a day ahead starts
// it after them.
TEST_F(WatchRescan, WithoutAKeptTipThePastBeginsADayBeforeTheCreationByTheClock) {
  for (int i = 0; i < 30; ++i) node.mine();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Block 106 is the first whose median time is of the blocks mined now (101 on), not a day old.
  constexpr std::uint32_t kFirstRecentMedian = 106;
  struct Case {
    const char* name;
    int hours_ahead;
    std::uint32_t from;  // the first block read
  };
  for (const Case& c : {Case{"the clock four hours ahead", 4, kFirstRecentMedian - 11},
                        Case{"the clock fourteen hours ahead", 14, kFirstRecentMedian - 11},
                        Case{"the clock more than a day ahead", 26, node.tip() + 1 - 11}}) {
    SCOPED_TRACE(c.name);
    afresh();
    EXPECT_EQ(first_read(now + c.hours_ahead * 3600), c.from);
  }
}

// A node that has pruned the blocks of the past refuses the range that needs them: the past is
// Pruned, said once, and the coins from those blocks are not shown; the rest of the chain is.
TEST_F(WatchRescan, APrunedNodeLeavesThePastPruned) {
  afresh();
  node.prune_below(60);
  const auto backend = start(clock);
  Console console;
  list(*backend);
  EXPECT_TRUE(testing::eventually([&] { return watch_history(*backend, kAddress) == WatchHistory::Pruned; }));
  EXPECT_TRUE(testing::eventually([&] { return !watch_of(*backend).history_running.load(); }));
  EXPECT_EQ(node.rescan_ranges().size(), 0u) << "refused, read nothing";
  EXPECT_FALSE(node.wallet_lists(kEarly, 0));
  list(*backend);
  const std::string said = console.lines();
  EXPECT_EQ(count(said, "the node has pruned those blocks"), 1u) << said;
  EXPECT_THAT(said, HasSubstr("Can't rescan beyond pruned data."));
}

}  // namespace
}  // namespace dozez::chain::watch_rescan_test
