// The Vesks of one data folder on the simulated chain keep one set of books: what one of them
// pays or sweeps is seen from a sibling, at the address it went to and by its transaction's id,
// through the sibling's own tools, and after the Vesk that sent it has melted; the next run of
// the program finds them too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "acts/melt.hpp"
#include "chain/backend.hpp"
#include "chain/sim.hpp"
#include "support/scoped_env.hpp"
#include "tool_exec/acting_world.hpp"
#include "world/inscriptions.hpp"
#include "world/send_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SharedSim : public ActingToolsTest {
 protected:
  // The sibling (account 1) first, then the Vesk under test, "Ada" (account 0), funded.
  void SetUp() override {
    ActingToolsTest::SetUp();
    std::filesystem::create_directories(data_ / "sibling");
    std::filesystem::create_directories(data_ / "ada");
    open_world(data_.path(), data_ / "sibling", oracle_, 1);
    sibling_ = world_;
    sibling_address_ = address_;
    open_world(data_.path(), data_ / "ada", oracle_, 0);
    ASSERT_NE(sibling_address_, address_);
    chain::fund_if_simulated(*world_->chain(), address_, 60'000);
  }
  void TearDown() override {
    sibling_->retired().store(true);
    ActingToolsTest::TearDown();
  }

  // A tool run by the sibling.
  std::string sibling_tool(std::string name, json input) {
    return fakes::run_for(rt_, tools_->run(sibling_, std::move(name), std::move(input)));
  }
  std::string seen_from_sibling(const std::string& address) {
    return sibling_tool("check_address", {{"address", address}});
  }

  const testing::ScopedEnv chain_mode_{"VESKS_CHAIN", std::string("sim")};
  const vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  const testing::TempDir data_;
  world::WorldPtr sibling_;
  std::string sibling_address_;
};

TEST_F(SharedSim, APaymentToASiblingIsSeenAtTheSibling) {
  policy(world::SpendMode::Autonomous);
  EXPECT_THAT(pay(sibling_address_, 20'000), StartsWith("Sent 0.00020000 BCH to " + sibling_address_));

  const auto coins = fakes::run_for(rt_, chain::list_coins(*sibling_->chain(), sibling_address_));
  ASSERT_EQ(coins.size(), 1u) << "the sibling's own chain holds the payment";
  EXPECT_EQ(coins[0].value, 20'000u);
  EXPECT_THAT(seen_from_sibling(sibling_address_), HasSubstr("(20000 sats) across 1 unspent output"));
  EXPECT_THAT(sibling_tool("tx_status", {{"txid", coins[0].txid}}),
              StartsWith("Transaction " + coins[0].txid.substr(0, 12)));
}

TEST_F(SharedSim, AMeltsSweepIsSeenFromASiblingAndKnownByItsId) {
  const std::string inscription = world::tombstone_text("Ada", world_->vesk_id(), "Gone, and glad of it.");
  const auto swept = fakes::run_for(rt_, acts::melt_and_sweep(world_, to_, inscription));
  ASSERT_TRUE(swept) << swept.error();
  ASSERT_FALSE(swept->txid.empty());
  settle();

  const auto coins = fakes::run_for(rt_, chain::list_coins(*sibling_->chain(), to_));
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].txid, swept->txid);
  EXPECT_GT(coins[0].value, 55'000u);
  EXPECT_THAT(seen_from_sibling(to_), HasSubstr("(" + std::to_string(coins[0].value) + " sats) across 1 unspent output"));
  const std::string short_id = swept->txid.substr(0, 12);
  EXPECT_THAT(sibling_tool("tx_status", {{"txid", swept->txid}}), StartsWith("Transaction " + short_id + "… is unconfirmed"));
  EXPECT_THAT(sibling_tool("explain_tx", {{"txid", swept->txid}}), StartsWith("Transaction " + short_id + "…: 1 input → 2 outputs"));
}

// The next run reads the books the data folder kept: a payment to an outside address is still
// there and its transaction known, as a Vesk of that run sees them through its tools.
TEST_F(SharedSim, APaymentOutsideOutlivesARestart) {
  policy(world::SpendMode::Autonomous);
  EXPECT_THAT(pay(to_, 20'000), StartsWith("Sent 0.00020000 BCH to " + to_));
  const auto paid = fakes::run_for(rt_, chain::list_coins(*world_->chain(), to_));
  ASSERT_EQ(paid.size(), 1u);
  finish();

  use(chain::make_sim(true, std::chrono::steady_clock::now(), chain::load_sim_ledger(data_.path())));
  EXPECT_THAT(call("check_address", {{"address", to_}}), HasSubstr("(20000 sats) across 1 unspent output"));
  EXPECT_THAT(call("tx_status", {{"txid", paid[0].txid}}),
              StartsWith("Transaction " + paid[0].txid.substr(0, 12) + "… is unconfirmed"));
}

}  // namespace
}  // namespace dozez::tool_exec::test
