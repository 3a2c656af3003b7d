// A chain back end refuses what a node refuses: a coin spent twice, a coin that never was, a coin
// named twice in one transaction, each in the node's words and with nothing changed; the same
// transaction sent again is answered with its id. The fake node, the Electrum fake and the
// simulated chain all hold to it, so that a test on any of them catches a spend of a stale coin.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vesk/identity.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_electrum.hpp"
#include "support/scripted_node.hpp"

namespace dozez::chain::double_spend_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

vesk::crypto::Hash160 key_hash(std::uint8_t fill) {
  vesk::crypto::Hash160 hash;
  hash.fill(fill);
  return hash;
}

const std::string kOwn = vesk::identity::p2pkh_address_with_prefix("bitcoincash", key_hash(7));
const std::string kPayee = vesk::identity::p2pkh_address_with_prefix("bitcoincash", key_hash(9));

vesk::Bytes spending(const std::vector<vesk::tx::Outpoint>& coins, std::uint64_t to_payee) {
  vesk::tx::Transaction tx;
  for (const auto& c : coins) tx.inputs.push_back({c, {0x51}, vesk::tx::kDefaultSequence});
  tx.outputs.push_back({to_payee, std::nullopt, vesk::tx::p2pkh_script(key_hash(9))});
  return vesk::tx::serialize(tx);
}

// A back end holding one coin of 10,000 sats at kOwn, and how it words its refusals.
struct Chain {
  std::string name;
  std::shared_ptr<ChainBackend> backend;
  vesk::tx::Outpoint coin;
  std::string conflict, missing, duplicate;
};

TEST(DoubleSpend, EveryBackEndRefusesWhatANodeRefuses) {
  runtime::Runtime rt{2};
  testing::ScriptedNode node;
  node.keep_ledger();
  const std::string held(64, 'd');
  node.pay({held, 1, 10'000, vesk::tx::p2pkh_script(key_hash(7)), std::nullopt, true});
  testing::ScriptedElectrum electrum;
  const std::string funding(64, 'f');
  electrum.pay(vesk::tx::p2pkh_script(key_hash(7)), funding, 2, 10'000);
  const std::string rejected = "The Electrum server rejected the request — the transaction was rejected by network rules.\n\n";

  auto sim = make_sim(true);
  ASSERT_EQ(fund_if_simulated(*sim, kOwn, 10'000), true);
  const auto sim_coins = rt.block_on(list_coins(*sim, kOwn));
  ASSERT_EQ(sim_coins.size(), 1u);

  const std::string sent = "sendrawtransaction: ";
  const std::vector<Chain> chains{
      {"node", node.backend(), *vesk::tx::outpoint_from_hex(held, 1),
       sent + R"j({"code":-26,"message":"txn-mempool-conflict (code 18)"})j",
       sent + R"({"code":-25,"message":"Missing inputs"})",
       sent + R"j({"code":-26,"message":"bad-txns-inputs-duplicate (code 16)"})j"},
      {"electrum", electrum.backend(), *vesk::tx::outpoint_from_hex(funding, 2),
       rejected + "txn-mempool-conflict (code 18)\n", rejected + "bad-txns-inputs-missingorspent (code 16)\n",
       rejected + "bad-txns-inputs-duplicate (code 16)\n"},
      {"sim", sim, *vesk::tx::outpoint_from_hex(sim_coins[0].txid, sim_coins[0].vout), "sim: txn-mempool-conflict",
       "sim: bad-txns-inputs-missingorspent", "sim: bad-txns-inputs-duplicate"},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    auto& backend = *chain.backend;
    // Named twice before it is spent: refused although the coin is there.
    const auto twice = rt.block_on(broadcast(backend, spending({chain.coin, chain.coin}, 9'000)));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), chain.duplicate);

    const vesk::Bytes first = spending({chain.coin}, 9'000);
    const auto paid = rt.block_on(broadcast(backend, first));
    ASSERT_TRUE(paid) << paid.error();
    EXPECT_EQ(*paid, vesk::tx::FinalTransaction::from_wire(first)->id().hex());

    const auto again = rt.block_on(broadcast(backend, spending({chain.coin}, 8'000)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), chain.conflict);

    const auto never = rt.block_on(broadcast(backend, spending({*vesk::tx::outpoint_from_hex(std::string(64, 'e'), 0)}, 100)));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), chain.missing);

    // The first payment sent again: known, answered with its id, nothing paid twice.
    EXPECT_EQ(rt.block_on(broadcast(backend, first)), *paid);
    EXPECT_THAT(rt.block_on(list_coins(backend, kPayee)), ElementsAre(Utxo{*paid, 0, 9'000}));
    EXPECT_TRUE(rt.block_on(list_coins(backend, kOwn)).empty());
  }
  // What the node and the server kept: the payment, as sent twice; nothing they refused.
  EXPECT_EQ(node.sent().size(), 2u);
  EXPECT_EQ(electrum.sent().size(), 2u);
}

}  // namespace
}  // namespace dozez::chain::double_spend_test
