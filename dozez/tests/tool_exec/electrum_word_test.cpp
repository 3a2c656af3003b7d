// A payment whose broadcast an Electrum server answers with an error: the day's count is given
// back only when the reply relays the server's node refusing the transaction; a reply about the
// server's own trouble reaching its node (its node timed out) leaves the outcome unknown and the
// payment counted, as the node may still take it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/scripted_electrum.hpp"
#include "tool_exec/acting_world.hpp"

namespace dozez::tool_exec::electrum_word_test {
namespace {

using ::testing::StartsWith;

constexpr std::uint64_t kAmount = 5'000;

class ElectrumWord : public test::ActingToolsTest {};

TEST_F(ElectrumWord, OnlyTheNodesRefusalGivesTheCountBack) {
  const std::string relayed = "the transaction was rejected by network rules.\n\n";
  const struct {
    const char* name;
    std::string reply;
    bool refused;
  } cases[] = {
      {"the node's missing inputs", relayed + "Missing inputs", true},
      {"the node's conflict", relayed + "txn-mempool-conflict (code 18)\n", true},
      {"the node timed out", relayed + "request to the node timed out", false},
      {"the server cannot reach its node", "internal error: bitcoind connection failure", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedElectrum electrum;
    use(electrum.backend());
    policy(world::SpendMode::Cap, 0, kAmount);
    electrum.pay(testing::p2pkh_script(key_hash_), std::string(64, '6'), 0, 40'000);
    electrum.refuse(c.reply);
    // The second look of the lookup waits for the server's index on the World's clock.
    std::jthread index_pause([&, asleep = steady_->sleepers()] {
      if (steady_->wait_for_sleepers(asleep + 1)) steady_->advance(chain::kElectrumIndexPause);
    });
    const std::string said = pay(to_, kAmount);
    index_pause.join();
    if (c.refused) {
      EXPECT_THAT(said, StartsWith("The payment failed to broadcast — "));
      EXPECT_EQ(spent_today(), 0u) << "the count given back";
    } else {
      EXPECT_THAT(said, StartsWith("I can't tell whether the payment went out — "));
      EXPECT_EQ(spent_today(), kAmount) << "kept: the node may take it yet";
    }
    finish();
  }
}

}  // namespace
}  // namespace dozez::tool_exec::electrum_word_test
