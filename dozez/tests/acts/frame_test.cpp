// The act frame: the mint gate and the chain kind, the fee passes, the coin a covenant spend
// pays with, the failure wrappers and the act lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acts/frame.hpp"
#include "chain/backend.hpp"
#include "fakes/run_for.hpp"
#include "runtime/act_gate.hpp"
#include "runtime/runtime.hpp"
#include "support/generous_wait.hpp"
#include "support/scoped_env.hpp"
#include "vesk/keys.hpp"
#include "vesk/wallet.hpp"
#include "world/funding.hpp"
#include "world/memory_world.hpp"

namespace dozez::acts {
namespace {

// The gate value is compared as a whole: of the values listed only "1" opens it, and near misses
// such as " 1" or "01" leave a real chain held. A mistyped setting therefore never spends coins.
TEST(ActMode, OnlyExactlyOneOpensTheGateOnARealChain) {
  const auto real = chain::make_electrum("127.0.0.1:1");
  const auto sim = chain::make_sim(true);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool held;
  };
  const std::vector<Case> cases = {
      {"1", "1", false},     {"unset", std::nullopt, true}, {"empty", "", true},
      {"true", "true", true}, {"leading space", " 1", true}, {"trailing space", "1 ", true},
      {"01", "01", true},     {"not UTF-8", "\xff", true},   {"yes", "yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv gate(kMintGate, c.value);
    // Both fields are compared, so the label stays kMainnetLabel whether the gate is open or held.
    EXPECT_EQ(act_mode(*real), (ActMode{c.held, kMainnetLabel}));
    EXPECT_EQ(act_mode(*sim), (ActMode{false, kSimLabel})) << "the simulated chain is always live";
  }

  // Read at each act's start: a change counts for the next act without a restart.
  testing::ScopedEnv gate(kMintGate, "1");
  // The same backend object serves all three calls, so the gate can't be read once when the
  // backend is made and kept.
  EXPECT_FALSE(act_mode(*real).held);
  ::setenv(kMintGate, "0", 1);
  EXPECT_TRUE(act_mode(*real).held);
  ::setenv(kMintGate, "1", 1);
  EXPECT_FALSE(act_mode(*real).held);
}

TEST(TwoPassFee, TheFinalFeeIsTheFirstBuildsSizePlusTwentyWhateverTheProvisionalFee) {
  const auto key = vesk::SecretKey::generate();
  const chain::Utxo coin{std::string(64, 'a'), 1, 100'000};
  // The provisional fees lie far apart, so a second fee that leaned on the first would show.
  for (std::uint64_t provisional : {1u, 400u, 9000u}) {
    SCOPED_TRACE(provisional);
    // Records the fee of each build, which makes both the number of passes and their order
    // visible.
    std::vector<std::uint64_t> fees;
    const auto built = build_two_pass(provisional, [&](std::uint64_t fee) {
      fees.push_back(fee);
      return world::funding_outpoint(coin, key, fee);
    });
    ASSERT_TRUE(built);
    // Repeats the first build outside build_two_pass. The comparison below relies on signing the
    // same input twice giving the same length.
    const auto first = world::funding_outpoint(coin, key, provisional);
    ASSERT_GE(fees.size(), 2u);
    EXPECT_EQ(fees.front(), provisional);
    EXPECT_EQ(fees[1], first->wire().size() + kFeeMargin);
    // A further pass only when the build before came out larger (a longer signature).
    EXPECT_LE(fees.size(), 4u);
    // Each extra pass must raise the fee; a pass that repeated or lowered it could not make up for
    // a longer signature.
    for (std::size_t i = 2; i < fees.size(); ++i) EXPECT_GT(fees[i], fees[i - 1]);
    EXPECT_EQ(built->fee, fees.back());
    EXPECT_EQ(built->tx.outputs.at(0).value, coin.value - built->fee);
    // At least one sat for each byte of the transaction that is returned, not of an earlier build.
    EXPECT_GE(built->fee, built->tx.wire().size());
  }

  // Either build failing ends it with the builder's text.
  const chain::Utxo small{std::string(64, 'a'), 1, 700};
  // The first build already fails: 700 less the provisional 400 leaves 300, so no size is ever
  // measured.
  const auto failed = build_two_pass(400, [&](std::uint64_t fee) { return world::funding_outpoint(small, key, fee); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "tidy output 300 would be dust");
}

// The amounts are unsigned, so 1499 less 1500 would become an enormous change output if it were
// not refused. Change of exactly zero is a valid result, not an error.
TEST(TwoPassFee, ChangeNeverWrapsRound) {
  EXPECT_EQ(change_after(2000, 1500), 500u);
  EXPECT_EQ(change_after(1500, 1500), 0u);
  EXPECT_EQ(change_after(1499, 1500), std::unexpected(std::string("outputs exceed inputs")));
}

// One coin has to carry the spend alone. Two coins of 1000 hold 2000 together, yet neither is over
// 1800, so nothing is picked; the holding still reports the full sum.
TEST(CovenantFunding, TheFirstCoinOverEighteenHundredOfAStableLargestFirstSort) {
  using Coins = std::vector<chain::Utxo>;
  const auto coin = [](char c, std::uint64_t sats) { return chain::Utxo{std::string(64, c), 0, sats}; };
  struct Case {
    const char* name;
    Coins coins;
    std::optional<chain::Utxo> pick;
    // The sum over every coin listed, picked or not: 500 + 3000 + 3000 = 6500.
    std::uint64_t holding;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, 0},
      {"exactly 1800", {coin('a', 1800)}, std::nullopt, 1800},
      {"1801", {coin('a', 1801)}, coin('a', 1801), 1801},
      {"equal largest: the one listed first", {coin('a', 500), coin('b', 3000), coin('c', 3000)}, coin('b', 3000), 6500},
      {"many small", {coin('a', 1000), coin('b', 1000)}, std::nullopt, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto funding = covenant_funding(c.coins);
    EXPECT_EQ(funding.coin, c.pick);
    EXPECT_EQ(funding.holding, c.holding);
  }
  // The tie goes the other way here: of two coins worth 9, the later one wins. Sharing one sort
  // between the two pickers would change one of them.
  EXPECT_EQ(world::pick_latest(Coins{coin('a', 5), coin('b', 9), coin('c', 9)}), coin('c', 9))
      << "the genesis takes the largest listed last";
}

TEST(FailureWrappers, AnErrorBecomesTheSentenceAndAnOkPassesUnchanged) {
  using R = std::expected<int, std::string>;
  const R err = std::unexpected(std::string("boom"));
  EXPECT_EQ(covenant_assemble_err(err).error(), "My covenant wouldn't assemble — boom.");
  EXPECT_EQ(tidy_build_err(err).error(), "My tidy step wouldn't build — boom.");
  EXPECT_EQ(checkpoint_build_err(err).error(), "My checkpoint wouldn't build — boom.");
  EXPECT_EQ(level_up_build_err(err).error(), "My level-up wouldn't build — boom.");
  EXPECT_EQ(oracle_sign_err(err).error(), "My oracle couldn't sign the new commitment — boom.");
  EXPECT_EQ(covenant_assemble_err(R(7)), R(7));
  // Unlike the wrappers above, this one takes the error text itself and returns the sentence
  // directly.
  EXPECT_EQ(coin_listing_err("node down"), "I couldn't read my coins just now — node down.");
}

class ActLock : public testing::MemoryWorldTest {
 protected:
  runtime::Runtime rt_{2};
};

TEST_F(ActLock, ARetiredVeskStartsNoAct) {
  {
    // The inner scope matters: leaving it ends the act and frees the lock, so the refusal below
    // comes from retirement and not from a lock still held.
    auto first = fakes::run_for(rt_, begin_act(*world_));
    ASSERT_TRUE(first);
    EXPECT_FALSE(world_->act_lock().try_lock()) << "held for the act's run";
  }
  world_->retired().store(true);
  const auto refused = fakes::run_for(rt_, begin_act(*world_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NoAct::Retired);
  EXPECT_EQ(no_act_text(refused.error()), "") << "a buried Vesk says nothing";
}

// The orderly exit closes the gate: the act under way keeps its place until it ends; one that
// was waiting for the lock behind it does not start, nor does any later one.
TEST_F(ActLock, OnceTheGateClosesOnlyTheActUnderWayRuns) {
  runtime::ActGate gate;
  use_act_gate(&gate);
  // Declared after the gate, so it is destroyed first and the frame never keeps a pointer to a
  // gate that has gone.
  struct Restore {
    ~Restore() { use_act_gate(nullptr); }
  } restore;

  // Kept in an optional so that the act can be ended at a chosen moment, by reset, while the test
  // goes on.
  auto first = std::make_optional(fakes::run_for(rt_, begin_act(*world_)));
  ASSERT_TRUE(*first);
  EXPECT_EQ(gate.running(), 1u);
  // Why the act waiting behind the first did not start; none: it started.
  auto waiting = boost::asio::co_spawn(
      rt_.executor(),
      [this]() -> boost::asio::awaitable<std::optional<NoAct>> {
        const auto act = co_await begin_act(*world_);
        co_return act ? std::nullopt : std::optional(act.error());
      },
      boost::asio::use_future);
  // Gives the second act time to reach the lock. The poll after it must still time out, or the
  // rest would not be testing a waiting act.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "behind the first";

  // Closing returns the acts still running: one, since the act waiting for the lock has not been
  // counted in.
  EXPECT_EQ(gate.close(), 1u);
  EXPECT_TRUE(shutting_down());
  // Frees the lock. The waiting act now gets its turn, finds the gate closed and gives up instead
  // of starting.
  first.reset();
  ASSERT_EQ(waiting.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(waiting.get(), NoAct::ShuttingDown);
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_TRUE(world_->act_lock().try_lock()) << "the refused act let go of the lock";

  const auto later = fakes::run_for(rt_, begin_act(*world_));
  ASSERT_FALSE(later);
  EXPECT_EQ(no_act_text(later.error()), kShuttingDown);
}

}  // namespace
}  // namespace dozez::acts
