// A Vesk whose data folder comes to a node whose watch wallet does not know its address (a new
// machine, a re-synced node, the wallet folder removed): the wallet imports without a rescan, yet
// the coin mined before is found at the start and pays the next payment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"
#include "tool_exec/acting_world.hpp"
#include "world/send_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class FreshNode : public ActingToolsTest {};

TEST_F(FreshNode, ACoinMinedBeforeTheWalletKnewTheAddressPaysTheNextPayment) {
  const testing::ScopedEnv chain_mode("VESKS_CHAIN", std::nullopt);
  const testing::ScopedEnv node_conf("VESKS_NODE_CONF", node_.conf().string());
  const vesk::SecretKey oracle = vesk::SecretKey::generate();
  const testing::TempDir data;
  const auto home = data.path() / "vesk";
  std::filesystem::create_directories(home);
  node_.keep_ledger();

  // The first start: the owner funds the Vesk, the coin is mined while the wallet watches it.
  open_world(data.path(), home, oracle);
  EXPECT_TRUE(fakes::run_for(rt_, chain::list_coins(*world_->chain(), address_)).empty());
  const std::string funding(64, '7');
  const vesk::Bytes own = testing::p2pkh_script(key_hash_);
  node_.pay({funding, 0, 80'000, own, std::nullopt, false});
  node_.mine();
  vm_.coin(funding, 0, 80'000, own);
  EXPECT_THAT(fakes::run_for(rt_, chain::list_coins(*world_->chain(), address_)),
              ElementsAre(chain::Utxo{funding, 0, 80'000}));
  finish();

  // The node's wallet is gone by the next start.
  node_.forget_wallet();
  open_world(data.path(), home, oracle);
  policy(world::SpendMode::Cap, 0, 10'000);
  EXPECT_THAT(pay(to_, 5'000), StartsWith("Sent 0.00005000 BCH"));
  ASSERT_EQ(node_.sent().size(), 1u);
  node_transactions_to_vm();
  EXPECT_EQ(last_tx().inputs.at(0).prevout, *vesk::tx::outpoint_from_hex(funding, 0));
  vm_.expect_all_valid();
}

}  // namespace
}  // namespace dozez::tool_exec::test
