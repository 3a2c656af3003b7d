// The melt and the estate sweep: the covenant melted for its reserve, the token dust burned, the
// estate swept to the owner with the tombstone, on the simulated chain and on a scripted node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acts/acts_world.hpp"
#include "acts/melt_fixture.hpp"
#include "fakes/fake_electrum.hpp"
#include "acts/badges.hpp"
#include "acts/checkpoint.hpp"
#include "acts/frame.hpp"
#include "acts/level_up.hpp"
#include "acts/locate.hpp"
#include "acts/melt.hpp"
#include "node/registries.hpp"
#include "runtime/timeout.hpp"
#include "store/vesk_state.hpp"
#include "support/eventually.hpp"
#include "support/refused_writes.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_electrum.hpp"
#include "vesk/badge.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"
#include "world/act_ops.hpp"
#include "world/estate.hpp"
#include "world/inscriptions.hpp"

namespace dozez::acts {
namespace {

using Json = nlohmann::json;
using Kind = vesk::memory::MemoryKind;
using vesk::tx::FinalTransaction;

vesk::tx::Outpoint outpoint_of(char digit, std::uint32_t vout = 0) {
  return *vesk::tx::outpoint_from_hex(std::string(64, digit), vout);
}

const std::string kMeltLine = "covenant melted — State NFT burned, 1200\u2011sat reserve reclaimed txid=";


// ---- the figures -------------------------------------------------------------------------------

TEST(MeltFigures, TheWorkedExamples) {
  // A reserve of 1200, no coins, a 100-byte inscription: 391, refused, asks for 1437.
  EXPECT_EQ(melt_sweep_estimate(0, 100), 391u);
  EXPECT_EQ(melt_top_up(0, 1200, 391), 1437u);
  EXPECT_EQ(melt_top_up(0, 2137, 391), 500u) << "2137 ≤ 391 + 1746: refused";
  EXPECT_EQ(melt_top_up(1, 2137, 391), std::nullopt);
  EXPECT_EQ(melt_top_up(1200, 1200, 391), std::nullopt);
  // The floor: 1.2 × 226 = 271 becomes 300, with one coin or none.
  EXPECT_EQ(melt_sweep_estimate(0, 0), 300u);
  EXPECT_EQ(melt_sweep_estimate(1, 0), 300u);
  // Three coins and 100 bytes: 622 bytes, fee 746, more than 1292 needed.
  EXPECT_EQ(sweep_estimate_bytes(3, 100), 622u);
  EXPECT_EQ(sweep_fee(622), 746u);
  EXPECT_EQ(sweep_estimate_bytes(3, std::nullopt), 488u);
  // Nothing wraps.
  EXPECT_EQ(sweep_fee(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(melt_top_up(UINT64_MAX, UINT64_MAX, UINT64_MAX), 0u);
}

// The dust goes first, so the Vesk's own tokens (first in its order) ride the first sweep; every
// sweep stays within the limit, and a short tail is evened out with the sweep before it.
TEST(MeltFigures, TheEstateIsCutIntoSweepsUnderTheLimitDustFirstAndNoneLeftTiny) {
  struct Case {
    std::size_t tokens, coins;
    std::vector<SweepBatch> batches;
  };
  const std::vector<Case> cases = {
      {0, 0, {}},
      {4, 1, {{4, 1}}},
      {499, 1, {{499, 1}}},
      {0, 1300, {{0, 500}, {0, 500}, {0, 300}}},
      {704, 1, {{353, 0}, {351, 1}}},
      {500, 1, {{251, 0}, {249, 1}}},
      {1, 500, {{1, 250}, {0, 250}}},
      {4, 1300, {{4, 496}, {0, 500}, {0, 304}}},
      {1000, 1, {{500, 0}, {251, 0}, {249, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tokens << " tokens, " << c.coins << " coins");
    EXPECT_EQ(sweep_batches(c.tokens, c.coins), c.batches);
  }
}

TEST(MeltFigures, ASweepPaysEverythingLessTheFeeAndCarriesTheTombstoneOnly) {
  const auto key = vesk::SecretKey::generate();
  const auto to = *vesk::identity::address_to_script(vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key()));
  vesk::tx::Coin a{outpoint_of('1'), 5000};
  vesk::tx::Coin b{outpoint_of('2'), 900};
  const std::string words = "VESK TOMBSTONE x";
  SweepPlan plan{.coin_total = 5900, .script = to, .inscribed = true,
                 .inscription = vesk::Bytes(words.begin(), words.end()), .coins = {a, b}, .key = key};
  vesk::tx::TokenCoin token;
  token.token.category.fill(0x55);
  token.token.capability = vesk::tx::NftCapability::Minting;
  token.value = 800;
  token.outpoint = outpoint_of('3');
  const std::vector<vesk::tx::TokenCoin> tokens{token};
  const auto tx = build_sweep(plan, 400, tokens);
  ASSERT_TRUE(tx) << tx.error();
  ASSERT_EQ(tx->inputs.size(), 3u);
  EXPECT_EQ(tx->inputs[0].prevout, a.outpoint);
  EXPECT_EQ(tx->inputs[2].prevout, token.outpoint);
  ASSERT_EQ(tx->outputs.size(), 2u);
  EXPECT_EQ(tx->outputs[0].value, 5900u + 800u - 400u);
  EXPECT_EQ(tx->outputs[0].script_pubkey, to);
  EXPECT_FALSE(tx->outputs[0].token);
  EXPECT_EQ(tx->outputs[1].script_pubkey, vesk::tx::op_return_script(plan.inscription));

  plan.inscribed = false;
  EXPECT_EQ(build_sweep(plan, 400, {})->outputs.size(), 1u);
  // Wrapping sums are refused, never a huge output.
  plan.coin_total = UINT64_MAX;
  EXPECT_EQ(build_sweep(plan, 400, tokens).error(), "I couldn't build the sweep — amount overflow.");
  plan.coins.clear();
  plan.coin_total = 0;
  EXPECT_EQ(build_sweep(plan, 400, {}).error(), "I couldn't build the sweep — no coins to sweep.");
}


// ---- a life ------------------------------------------------------------------------------------

void Melt::live_then_melt() {
  mint();
  ASSERT_TRUE(world_->state().lock()->onchain.covenant);
  ASSERT_TRUE(fakes::run_for(rt_, anchor_checkpoint(world_)));
  settle();
  append(Kind::Quest, "quest complete: a walk");
  append(Kind::Quest, "quest complete: a song");
  ASSERT_TRUE(fakes::run_for(rt_, claim_level_up(world_)));
  settle();
  const auto minted = fakes::run_for(rt_, mint_badges(world_));
  ASSERT_TRUE(minted) << minted.error();
  settle();

  // The dust the melt rebuilds is exactly what the mints made.
  if (!sim_) node_transactions_to_vm();
  const auto before = vm_.transactions();
  const auto to_burn = dust();
  ASSERT_EQ(to_burn.size(), 4u);
  for (const auto& coin : to_burn) {
    const auto made = std::find_if(before.begin(), before.end(),
                                   [&](const vesk::Bytes& raw) { return tx_of(raw).id() == coin.outpoint.txid; });
    ASSERT_NE(made, before.end());
    const auto mint = tx_of(*made);
    const auto& out = mint.outputs.at(coin.outpoint.vout);
    EXPECT_EQ(out.value, coin.value);
    EXPECT_EQ(out.token, std::optional<vesk::tx::TokenData>(coin.token));
  }
  const std::string covenant_txid = world_->state().lock()->onchain.covenant->txid;

  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  settle();
  if (!sim_) node_transactions_to_vm();
  const auto all = vm_.transactions();
  ASSERT_EQ(all.size(), before.size() + 2);
  const auto melt_tx = tx_of(all[before.size()]);
  const auto sweep = tx_of(all.back());
  EXPECT_EQ(result->txid, sweep.id().hex());
  EXPECT_EQ(result->note, "") << "every token burned";
  EXPECT_EQ(melt_tx.inputs.at(0).prevout, outpoint(covenant_txid, 0));
  ASSERT_EQ(melt_tx.outputs.size(), 1u);
  EXPECT_EQ(melt_tx.outputs[0].script_pubkey, testing::p2pkh_script(key_hash_));

  // The sweep: every input, the dust last, into output 0 less the fee; no token survives.
  EXPECT_EQ(sweep.inputs.back().prevout, to_burn.back().outpoint);
  EXPECT_EQ(sweep.inputs.at(sweep.inputs.size() - 5).prevout, (vesk::tx::Outpoint{melt_tx.id(), 0}));
  ASSERT_EQ(sweep.outputs.size(), 2u);
  EXPECT_EQ(sweep.outputs[0].script_pubkey, owner_script_);
  for (const auto& out : sweep.outputs) EXPECT_FALSE(out.token);
  EXPECT_EQ(sweep.outputs[1].script_pubkey, vesk::tx::op_return_script(vesk::as_bytes(inscription_)));

  const auto verdicts = vm_.expect_all_valid();
  ASSERT_EQ(verdicts.size(), all.size());
  const auto& swept = verdicts.back();
  EXPECT_GE(static_cast<std::uint64_t>(swept.fee), swept.size + 20);
  // The fee was worked from an earlier build; each rebuilt signature can come out a byte shorter.
  EXPECT_LE(static_cast<std::uint64_t>(swept.fee), swept.size + 20 + sweep.inputs.size());

  EXPECT_FALSE(world_->state().lock()->onchain.covenant);
  EXPECT_EQ(world_->state().lock()->wallet.reserve_sats, 0u);
  const auto lines = act_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], (std::pair<std::string, Kind>{kMeltLine + melt_tx.id().hex(), Kind::System}));
  EXPECT_EQ(lines.back(), (std::pair<std::string, Kind>{
                              "melt reclaimed 4 token-dust output(s) (3200 sats) by burning them", Kind::System}));
  EXPECT_EQ(node::tx_label(melt_tx.id().hex()), "Ada · melt · reserve reclaimed");
  EXPECT_EQ(node::tx_label(result->txid), "Ada · melt · estate swept home");
  std::vector<std::string> labels;
  for (const auto& e : published()) {
    if (e.at("kind") == "chain.tx") labels.push_back(e.dump());
  }
  EXPECT_NE(std::find_if(labels.begin(), labels.end(),
                         [](const std::string& l) { return l.find("melt · estate swept home") != std::string::npos; }),
            labels.end());
  EXPECT_TRUE(fakes::run_for(rt_, chain::list_coins(*world_->chain(), address_)).empty()) << "everything swept";
}

TEST_F(Melt, ALifeOnTheSimulatedChainEndsInAMeltAndASweepThatBothVerify) {
  use_sim();
  fund(60'000);
  live_then_melt();
}

TEST_F(Melt, ALifeOnANodeEndsInAMeltAndASweepThatBothVerify) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_.keep_ledger();
  node_coin(std::string(64, 'b'), 0, 60'000);
  live_then_melt();
}

TEST_F(Melt, TheLargestCoinFundsTheMeltAndTheSweepTakesTheRestInOrder) {
  use_sim();
  const auto first = fund(5000);
  const auto small = fund(900);
  const auto second = fund(5000);
  track();
  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  const auto txs = vm_.transactions();
  ASSERT_EQ(txs.size(), 2u);
  const auto melt_tx = tx_of(txs[0]);
  ASSERT_EQ(melt_tx.inputs.size(), 2u);
  EXPECT_EQ(melt_tx.inputs[1].prevout, outpoint(first.txid, first.vout));
  // The second pass pays the first's size + 20: each final signature may come out a byte (now and
  // then two) shorter than the one the fee was worked from.
  const auto fee_within = [](std::uint64_t fee, const vesk::Bytes& raw) {
    EXPECT_GE(fee, raw.size() + 20);
    EXPECT_LE(fee, raw.size() + 20 + 2 * tx_of(raw).inputs.size());
  };
  fee_within(1200 + 5000 - melt_tx.outputs[0].value, txs[0]);
  const auto sweep = tx_of(txs[1]);
  ASSERT_EQ(sweep.inputs.size(), 3u);
  EXPECT_EQ(sweep.inputs[0].prevout, outpoint(second.txid, second.vout));
  EXPECT_EQ(sweep.inputs[1].prevout, outpoint(small.txid, small.vout));
  EXPECT_EQ(sweep.inputs[2].prevout, (vesk::tx::Outpoint{melt_tx.id(), 0}));
  fee_within(5000 + 900 + melt_tx.outputs[0].value - sweep.outputs[0].value, txs[1]);
}

TEST_F(Melt, WithNothingAtAllItSucceedsEmptyAndWithoutACovenantItOnlySweeps) {
  use_sim();
  EXPECT_EQ(melt(), MeltResult(Melted{}));
  EXPECT_EQ(vm_.count(), 0u);
  EXPECT_TRUE(act_lines().empty());

  const auto coin = fund(4000);
  const auto result = melt("  " + owner_ + "\n");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(vm_.count(), 1u);
  const auto sweep = tx_of(vm_.transactions()[0]);
  EXPECT_EQ(sweep.inputs.size(), 1u);
  EXPECT_EQ(sweep.inputs[0].prevout, outpoint(coin.txid, coin.vout));
  vm_.expect_all_valid();
}

// ---- large estates -----------------------------------------------------------------------------

TEST_F(Melt, ALargeEstateIsSweptInBatchesAndOnlyTheLastCarriesTheTombstone) {
  use_sim();
  for (int i = 0; i < 1300; ++i) chain::fund_if_simulated(*sim_, address_, 1000 + static_cast<std::uint64_t>(i));
  for (const auto& c : fakes::run_for(rt_, chain::list_coins(*sim_, address_))) {
    vm_.coin(c.txid, c.vout, c.value, testing::p2pkh_script(key_hash_));
  }
  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  const auto txs = vm_.transactions();
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(result->txid, tx_of(txs[2]).id().hex());
  const std::size_t inputs[] = {500, 500, 300};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto tx = tx_of(txs[i]);
    EXPECT_LT(txs[i].size(), 100'000u);
    EXPECT_EQ(tx.inputs.size(), inputs[i]);
    EXPECT_EQ(tx.outputs.size(), i == 2 ? 2u : 1u);
    EXPECT_EQ(tx.outputs[0].script_pubkey, owner_script_);
    EXPECT_EQ(node::tx_label(tx.id().hex()), "Ada · melt · estate swept home");
  }
  const auto verdicts = vm_.expect_all_valid();
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_TRUE(verdicts[0].op_return_sizes.empty());
  EXPECT_FALSE(verdicts[2].op_return_sizes.empty());
}

// ---- on a node ---------------------------------------------------------------------------------

// The node refuses every sweep of the Vesk's own registry: the coins go home without its tokens,
// which go again by themselves after the rest and are refused again. The act fails, so the Vesk is
// kept, and the answer says what went and what stays.
TEST_F(Melt, OnANodeRefusedTokensOfItsOwnRegistryFailTheMeltOnceTheRestWentHome) {
  const auto to_burn = on_node_with_its_registry();
  ASSERT_EQ(to_burn.size(), 4u);
  node_.reject_when([to_burn](const vesk::Bytes& raw) -> std::optional<std::string> {
    const auto tx = FinalTransaction::from_wire(raw);
    if (tx && spends_any(*tx, to_burn)) return std::string("bad-txns-token-in");
    return std::nullopt;
  });
  const auto result = melt();
  ASSERT_FALSE(result);
  ASSERT_EQ(node_.sent().size(), 2u);
  const auto sweep = tx_of(node_.sent()[1]);
  EXPECT_FALSE(spends_any(sweep, to_burn));
  EXPECT_EQ(node_.tested().size(), 4u) << "melt, sweep with dust, sweep without, the dust again alone";
  EXPECT_TRUE(act_lines().back().first.starts_with(kMeltLine)) << "no dust line";
  EXPECT_EQ(result.error(), "The node wouldn't accept the sweep of my tokens — bad-txns-token-in. What went out: my "
                            "covenant melt " + tx_of(node_.sent()[0]).id().hex() + " and my sweep " +
                                sweep.id().hex() + ". What stays: 4 tokens (3200 sats) at my address " + address_ +
                                ". Nothing was wiped — ask me to melt again to finish.");
}

// More token dust than one sweep may carry: every token goes, in sweeps under the node's size
// limit, the record's own tokens in the first, the tombstone in the last.
TEST_F(Melt, OnANodeMoreDustThanOneSweepHoldsAllGoesInSweepsUnderTheSizeLimit) {
  const auto own = on_node_with_its_registry();
  const auto forged = more_badges_on_node(700);
  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->note, "");

  const auto sent = node_.sent();
  ASSERT_EQ(sent.size(), 3u) << "the melt and two sweeps";
  std::vector<vesk::tx::Outpoint> spent;
  for (const auto& raw : sent) {
    EXPECT_LE(raw.size(), 100'000u);
    const auto tx = tx_of(raw);
    for (const auto& in : tx.inputs) spent.push_back(in.prevout);
  }
  std::vector<vesk::tx::Outpoint> tokens = forged;
  for (const auto& coin : own) tokens.push_back(coin.outpoint);
  for (const auto& token : tokens) {
    EXPECT_NE(std::find(spent.begin(), spent.end(), token), spent.end()) << "left: " << token.txid.hex();
  }
  const auto first = tx_of(sent[1]);
  for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(first.inputs.at(i).prevout, own[i].outpoint);
  EXPECT_EQ(first.outputs.size(), 1u) << "no tombstone before the last";
  const auto last = tx_of(sent[2]);
  EXPECT_EQ(last.outputs.size(), 2u);
  EXPECT_EQ(result->txid, last.id().hex());
  EXPECT_EQ(act_lines().back().first, "melt reclaimed 704 token-dust output(s) (563200 sats) by burning them");
}

// Badges of a stranger's registry bearing the Vesk's soul, more than fill the first sweep beside
// its own tokens: the node refuses every sweep of them, those of tokens alone too. The Vesk's own
// go home by themselves after the rest, and the stranger's stay, said in the note and on the
// console: they keep no Vesk from its burial.
TEST_F(Melt, OnANodeAStrangersRefusedTokensStayAndTheVesksOwnGoHomeAfterTheRest) {
  const auto own = on_node_with_its_registry();
  const auto strangers = more_badges_on_node(700, std::string(64, '3'));
  node_.reject_when([strangers](const vesk::Bytes& raw) -> std::optional<std::string> {
    const auto tx = FinalTransaction::from_wire(raw);
    if (tx && std::any_of(tx->inputs.begin(), tx->inputs.end(), [&](const vesk::tx::TxInput& in) {
          return std::find(strangers.begin(), strangers.end(), in.prevout) != strangers.end();
        })) {
      return std::string("bad-txns-token-in");
    }
    return std::nullopt;
  });
  ::testing::internal::CaptureStderr();
  const auto result = melt();
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  const auto sent = node_.sent();
  ASSERT_EQ(sent.size(), 3u) << "the melt, the last sweep and the Vesk's own tokens";
  const auto last = tx_of(sent[1]);
  EXPECT_EQ(last.inputs.size(), 1u) << "the melt's output, without the stranger's tokens";
  EXPECT_EQ(last.outputs.size(), 2u) << "the tombstone";
  const auto again = tx_of(sent[2]);
  ASSERT_EQ(again.inputs.size(), own.size());
  for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(again.inputs[i].prevout, own[i].outpoint);
  EXPECT_EQ(result->txid, again.id().hex());
  EXPECT_EQ(result->note, "The node wouldn't accept the sweep of my tokens — bad-txns-token-in. 700 of my tokens "
                          "stay at my address " + address_ + "; everything else went home. What went out: my covenant "
                          "melt " + tx_of(sent[0]).id().hex() + ", my sweep " + last.id().hex() + " and my sweep " +
                              again.id().hex() + ".");
  EXPECT_NE(console.find("dozez: the melt of " + std::string(testing::kActsVeskId) + " left tokens behind: " +
                         result->note + "\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(act_lines().back().first, "melt reclaimed 4 token-dust output(s) (3200 sats) by burning them");
}

TEST_F(Melt, ADustSweepWhoseOutcomeIsUnknownIsNotFollowedByOneWithoutTheTokens) {
  const auto to_burn = on_node_with_its_registry();
  node_.answers_lost(1);  // the melt's answer arrives, the dust sweep's does not
  node_.lookups_fail(true);
  const auto result = melt();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("I can't tell whether my sweep reached the chain — ")) << result.error();
  ASSERT_EQ(node_.sent().size(), 2u) << "the melt and the dust sweep, nothing after";
  EXPECT_TRUE(spends_any(tx_of(node_.sent()[1]), to_burn));
  EXPECT_TRUE(result.error().text.ends_with("What went out before it: my covenant melt " + tx_of(node_.sent()[0]).id().hex() +
                                       "."))
      << result.error();
  node_.lookups_fail(false);  // the sweep's look ends once the node answers
}

// Every sweep refused after the melt: the melt stands, recorded, and the answer names it and what
// stays. What the melt judged the Vesk's is kept, so the next melt, its State NFT gone, burns the
// registry's tokens and every badge bearing its soul that reached its address meanwhile (a
// stranger's among them), not a stranger's token of another soul.
TEST_F(Melt, EveryAttemptRejectedAfterTheMeltLeavesItRecordedAndTheNextMeltSweepsTheRest) {
  const auto to_burn = on_node_with_its_registry();
  node_.reject(std::string("insufficient priority"), 1);
  const auto failed = melt();
  ASSERT_EQ(node_.sent().size(), 1u);
  const auto melt_tx = tx_of(node_.sent()[0]);
  EXPECT_EQ(failed.error(), "The node wouldn't accept the sweep — insufficient priority. What went out: my covenant "
                            "melt " + melt_tx.id().hex() + ". What stays: 1 coin (" +
                                std::to_string(melt_tx.outputs[0].value) + " sats) and 4 tokens (3200 sats) at my "
                                "address " + address_ + ". Nothing was wiped — ask me to melt again to finish.");
  EXPECT_FALSE(world_->state().lock()->onchain.covenant);
  EXPECT_EQ(act_lines().back(), (std::pair<std::string, Kind>{kMeltLine + melt_tx.id().hex(), Kind::System}));
  EXPECT_EQ(node::tx_label(melt_tx.id().hex()), "Ada · melt · reserve reclaimed");

  const auto kept = store::load_state(home());
  EXPECT_EQ(kept.melt_souls, std::vector<std::string>{category_});
  EXPECT_EQ(kept.melt_registries, std::vector<std::string>{std::string(64, '5')});
  EXPECT_EQ(kept.melt_txs, (std::vector<store::MeltTx>{{melt_tx.id().hex(), "covenant melt", true}}))
      << "each refused sweep forgotten";

  // A badge of the Vesk's soul from a stranger's registry, and one of another soul.
  const auto badge_of = [&](char category, const std::string& soul) {
    const auto commitment = vesk::badge::commitment(*world::skill_code("brth"), *world::badge_soul(soul));
    const std::string txid(64, category);
    node_.pay({txid, 1, 800, testing::p2pkh_script(key_hash_),
               vesk::tx::TokenData{*vesk::tx::txid_from_hex(std::string(64, category)), vesk::tx::NftCapability::None,
                                   vesk::Bytes(commitment.begin(), commitment.end())},
               true});
    return outpoint(txid, 1);
  };
  const auto soul_bearing = badge_of('3', category_);
  const auto soulless = badge_of('4', std::string(64, '2'));

  // The melt output is now the Vesk's one coin. Without the covenant no badge commitment can be
  // rebuilt from the record, but the chain lists every token of the registry, badges too.
  node_.reject(std::nullopt);
  node_.coins({{melt_tx.id().hex(), 0, melt_tx.outputs[0].value}});
  const auto again = melt();
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(node_.sent().size(), 2u);
  const auto sweep = tx_of(node_.sent()[1]);
  ASSERT_EQ(sweep.inputs.size(), 6u);
  EXPECT_EQ(sweep.inputs[0].prevout, (vesk::tx::Outpoint{melt_tx.id(), 0}));
  for (std::size_t i = 0; i < to_burn.size(); ++i) EXPECT_EQ(sweep.inputs[1 + i].prevout, to_burn[i].outpoint);
  EXPECT_EQ(sweep.inputs[5].prevout, soul_bearing) << "after the Vesk's own";
  EXPECT_TRUE(std::none_of(sweep.inputs.begin(), sweep.inputs.end(),
                           [&](const vesk::tx::TxInput& in) { return in.prevout == soulless; }))
      << "a stranger's badge of another soul stays";
  EXPECT_EQ(act_lines().back().first, "melt reclaimed 5 token-dust output(s) (4000 sats) by burning them");
  EXPECT_EQ(again->txid, sweep.id().hex());
  EXPECT_EQ(store::load_state(home()).melt_txs,
            (std::vector<store::MeltTx>{{melt_tx.id().hex(), "covenant melt", true}, {sweep.id().hex(), "sweep", true}}))
      << "every transaction of the melt, over both its runs";
}

// What the melt judged the Vesk's is written before anything goes out: a state.json that does not
// take it stops the melt there, nothing tested or sent and nothing kept that a restart would lose,
// and the answer says nothing was sent. Once the file takes it the melt goes through.
TEST_F(Melt, AJudgementStateJsonDoesNotTakeStopsTheMeltBeforeAnythingGoes) {
  on_node_with_its_registry();
  {
    const testing::RefusedWrites refusing(home() / "state.json", testing::write_refusals()[0]);
    ::testing::internal::CaptureStderr();
    const auto failed = melt();
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "I couldn't write down what I'm about to melt — cannot persist state: Is a directory. "
                              "Nothing sent, nothing wiped.");
    EXPECT_NE(console.find("cannot persist state: Is a directory"), std::string::npos) << console;
  }
  EXPECT_EQ(node_.calls_of("testmempoolaccept"), 0u);
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
  EXPECT_TRUE(world_->state().lock()->onchain.covenant);
  EXPECT_TRUE(world_->state().lock()->onchain.melt_souls.empty()) << "nothing kept that a restart would lose";
  EXPECT_FALSE(world_->state().lock()->onchain.melt_begun);
  EXPECT_FALSE(store::load_state(home()).melt_begun);

  const auto melted = melt();
  ASSERT_TRUE(melted) << melted.error();
  EXPECT_EQ(node_.sent().size(), 2u) << "the melt and the sweep";
}

// A Vesk funded but never anchored (no covenant, no registry, no souls) is marked as melting
// before its sweep is built: once its coins may have gone, no genesis is made for it, also after
// a restart, until a melt ends it.
TEST_F(Melt, AMeltOfAVeskNeverAnchoredIsMarkedBegunBeforeItsSweepGoes) {
  use_node();
  node_coin(std::string(64, 'a'), 0, 20'000);
  node_.reject(std::string("insufficient priority"));
  const auto failed = melt();
  ASSERT_FALSE(failed);
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
  EXPECT_TRUE(store::load_state(home()).melt_begun);
  const auto plan = world::genesis_plan(*world_);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->melt_unfinished);
  EXPECT_FALSE(plan->anchored);
}

TEST_F(Melt, AFailedListingStopsEverythingAndAScanFindsWhatTheWalletMissed) {
  use_node();
  node_coin(std::string(64, 'a'), 0, 20'000);
  track();
  node_.listing_fails(std::string("wallet busy"));
  const auto failed = melt();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("I couldn't read my coins just now — ")) << failed.error();
  EXPECT_TRUE(failed.error().text.ends_with(". Nothing melted, nothing wiped.")) << failed.error();
  EXPECT_EQ(node_.calls_of("testmempoolaccept"), 0u);
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
  node_.listing_fails(std::nullopt);

  node_.scan_fails(std::string("Scan already in progress, use action \"abort\" or \"status\""));
  const auto scan_failed = melt();
  ASSERT_FALSE(scan_failed);
  EXPECT_NE(scan_failed.error().text.find("Scan already in progress"), std::string::npos) << scan_failed.error();
  EXPECT_TRUE(scan_failed.error().text.ends_with("Nothing melted, nothing wiped."));
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
  node_.scan_fails(std::nullopt);

  // A coin from before the watch wallet's import: only the scan knows it.
  world_->state().lock()->onchain.covenant.reset();
  node_.scan_only({{std::string(64, 'f'), 2, 7'000}});
  const auto swept = melt();
  ASSERT_TRUE(swept) << swept.error();
  const auto sweep = tx_of(node_.sent().back());
  ASSERT_EQ(sweep.inputs.size(), 2u);
  EXPECT_EQ(sweep.inputs[0].prevout, outpoint(std::string(64, 'a'), 0));
  EXPECT_EQ(sweep.inputs[1].prevout, outpoint(std::string(64, 'f'), 2));
}

TEST_F(Melt, AMeltSoonAfterAPaymentSweepsItsChangeAndNotTheCoinItSpent) {
  use_node();
  node_.keep_ledger();
  const vesk::Bytes own = testing::p2pkh_script(key_hash_);
  node_.pay({std::string(64, '1'), 0, 30'000, own, std::nullopt, true});
  node_.pay({std::string(64, '2'), 0, 5'000, own, std::nullopt, true});
  // The Vesk lists its coins before it pays, so the node's wallet watches its address from then on.
  fakes::run_for(rt_, chain::list_coins(*world_->chain(), address_));
  // A payment from the 30000 coin, its change back to the Vesk, not yet in a block: a scan of
  // the UTXO set still lists the coin it spent.
  vesk::tx::Transaction payment;
  payment.inputs.push_back({outpoint(std::string(64, '1'), 0), vesk::tx::p2pkh_unlock(vesk::Bytes(65, 1), owner_key_.public_key())});
  payment.outputs = {{10'000, std::nullopt, owner_script_}, {19'000, std::nullopt, own}};
  const FinalTransaction paid(payment);
  ASSERT_TRUE(fakes::run_for(rt_, chain::broadcast(*world_->chain(), paid.wire())));

  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  const auto sweep = tx_of(node_.sent().back());
  ASSERT_EQ(sweep.inputs.size(), 2u);
  EXPECT_EQ(sweep.inputs[0].prevout, outpoint(std::string(64, '2'), 0));
  EXPECT_EQ(sweep.inputs[1].prevout, (vesk::tx::Outpoint{paid.id(), 1}));
}

TEST_F(Melt, ACallerThatGoesAwayLeavesTheMeltToFinish) {
  use_node();
  node_coin(std::string(64, 'a'), 0, 20'000);
  track();
  node_.broadcast_delay(std::chrono::milliseconds(300));
  const auto gone = fakes::run_for(
      rt_, runtime::with_timeout(melt_and_sweep(world_, owner_, inscription_), std::chrono::milliseconds(100)));
  EXPECT_FALSE(gone) << "the caller gave up first";
  ASSERT_TRUE(testing::eventually([&] { return node_.sent().size() == 2 && world_.use_count() == 1; }));
  EXPECT_FALSE(world_->state().lock()->onchain.covenant);
  EXPECT_EQ(node::tx_label(tx_of(node_.sent()[1]).id().hex()), "Ada · melt · estate swept home");
}

TEST_F(Melt, AMeltThatWentThroughUnrecordedIsTakenAsDone) {
  use_node();
  const std::string melted_out(64, 'c');
  node_coin(melted_out, 0, 6'000);
  track();
  node_.spent({covenant_txid_ + ":0"});
  EXPECT_EQ(fakes::run_for(rt_, anchor_checkpoint(world_)).error(), std::string(kCovenantMissing));

  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(world_->state().lock()->onchain.covenant);
  ASSERT_EQ(node_.sent().size(), 1u) << "no second melt";
  const auto sweep = tx_of(node_.sent()[0]);
  EXPECT_EQ(sweep.inputs.at(0).prevout, outpoint(melted_out, 0));
  EXPECT_EQ(node::tx_label(sweep.id().hex()), "Ada · melt · estate swept home");
}

// ---- a stranger's token at the covenant ---------------------------------------------------------

class StrangersToken : public Melt {
 protected:
  // A stranger mints a State NFT whose commitment names the Vesk's key and pays it to the Vesk's
  // covenant, which the node's wallet watches already: the key hash and the covenant are public.
  FinalTransaction strangers_genesis() {
    const auto key = vesk::SecretKey::generate();
    const auto script = testing::p2pkh_script(vesk::identity::hash160(key.public_key().compressed()));
    node_.pay({std::string(64, 'c'), 0, 10'000, script, std::nullopt, true});
    vesk::covenant::StateCommitment c;
    c.key_hash = key_hash_;
    const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
    const auto redeem = *vesk::covenant::redeem_script(oracle);
    const auto built = vesk::covenant::build_genesis({outpoint_of('c'), 10'000}, key, c, world::kGenesisReserveSats,
                                                     {}, vesk::ByteArray<32>{}, redeem, 600);
    EXPECT_TRUE(built) << built.error();
    const auto sent = fakes::run_for(rt_, chain::broadcast(*world_->chain(), built->wire()));
    EXPECT_EQ(sent, built->id().hex());
    node_.mine();
    return *built;
  }
  bool unspent(const FinalTransaction& tx, std::uint32_t vout) {
    const auto outs = node_.outputs_of(tx.outputs.at(vout).script_pubkey);
    return std::any_of(outs.begin(), outs.end(),
                       [&](const auto& o) { return o.txid == tx.id().hex() && o.vout == vout; });
  }
  // The Vesk's own genesis, among what the node took in.
  FinalTransaction own_genesis() {
    const auto s = world_->state().lock();
    for (const auto& raw : node_.sent()) {
      const auto tx = tx_of(raw);
      if (tx.id().hex() == s->onchain.covenant->txid) return tx;
    }
    ADD_FAILURE() << "no genesis of the Vesk was sent";
    return tx_of(node_.sent().front());
  }
};

TEST_F(StrangersToken, TheVeskMintsItsOwnAndMeltsOnlyItsOwn) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_.keep_ledger();
  mint();  // no coin yet: the covenant is watched from here on, nothing is sent
  ASSERT_TRUE(node_.sent().empty());
  const auto stranger = strangers_genesis();

  node_coin(std::string(64, 'b'), 0, 60'000);
  mint();
  ASSERT_EQ(node_.sent().size(), 2u) << "the Vesk minted its own: " << ::testing::PrintToString(said());
  const auto genesis = own_genesis();
  EXPECT_EQ(genesis.inputs.at(0).prevout, outpoint_of('b'));
  EXPECT_EQ(world_->state().lock()->onchain.covenant->category, std::string(64, 'b'));
  node_.mine();

  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(unspent(genesis, 0)) << "its own State NFT melted";
  EXPECT_TRUE(unspent(stranger, 0)) << "the stranger's left alone";
}

// The record of the Vesk's own genesis lost, the melt looks for its State NFT at the covenant: the
// stranger's, listed first, is passed over.
TEST_F(StrangersToken, AMeltWhoseGenesisRecordWasLostFindsItsOwnAmongThem) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_.keep_ledger();
  mint();
  const auto stranger = strangers_genesis();
  // Paid in a transaction the node's wallet holds: the category the lost record named.
  node_funding(60'000);
  node_.mine();
  mint();
  ASSERT_EQ(node_.sent().size(), 3u) << "the stranger's genesis, the funding and the Vesk's genesis";
  const auto genesis = own_genesis();
  node_.mine();
  world_->state().lock()->onchain.covenant.reset();

  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(unspent(genesis, 0)) << "its own State NFT melted";
  EXPECT_TRUE(unspent(stranger, 0)) << "the stranger's left alone";
}

TEST_F(Melt, OnAnElectrumServerTheMeltAndTheSweepGoOutWithoutATest) {
  fakes::FakeElectrum server;
  const std::string coin(64, 'a');
  // The covenant script lists the tracked State NFT, so the covenant counts as unspent; every
  // other script lists the operating coin.
  std::string covenant_hash;  // known once the Vesk runs on this server
  server.script("blockchain.scripthash.listunspent", [&](const Json& request) {
    Json rows = Json::array({{{"tx_hash", coin}, {"tx_pos", 1}, {"value", 9'000}, {"height", 10}}});
    if (request.at("params").at(0).get<std::string>() == covenant_hash) {
      rows = Json::array({{{"tx_hash", covenant_txid_}, {"tx_pos", 0}, {"value", 1'200}, {"height", 9},
                           {"token_data", {{"category", category_}, {"amount", "0"},
                                           {"nft", {{"capability", "mutable"}, {"commitment", "00"}}}}}}});
    }
    return std::vector<fakes::FakeElectrum::Step>{fakes::FakeElectrum::line(fakes::FakeElectrum::reply(request, rows))};
  });
  std::vector<FinalTransaction> sent;
  std::mutex sent_mutex;
  server.script("blockchain.transaction.broadcast", [&](const Json& request) {
    const auto tx = FinalTransaction::from_wire(*vesk::hex::decode(request.at("params").at(0).get<std::string>()));
    std::lock_guard lock(sent_mutex);
    sent.push_back(*tx);
    return std::vector<fakes::FakeElectrum::Step>{fakes::FakeElectrum::line(fakes::FakeElectrum::reply(request, tx->id().hex()))};
  });
  use(chain::make_electrum(server.address()));
  const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
  covenant_hash = testing::ScriptedElectrum::scripthash(vesk::covenant::locking_script(*vesk::covenant::redeem_script(oracle)));
  track();
  const auto result = melt();
  ASSERT_TRUE(result) << result.error();
  std::lock_guard lock(sent_mutex);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].inputs.at(0).prevout, outpoint(covenant_txid_, 0));
  EXPECT_EQ(sent[0].inputs.at(1).prevout, outpoint(coin, 1));
  ASSERT_EQ(sent[1].inputs.size(), 1u);
  EXPECT_EQ(sent[1].inputs[0].prevout, (vesk::tx::Outpoint{sent[0].id(), 0}));
  EXPECT_EQ(result->txid, sent[1].id().hex());
  EXPECT_FALSE(world_->state().lock()->onchain.covenant);
}

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(Melt, SweepingIntoItselfIsRefusedWhateverTheAddressForm) {
  use_node();
  node_coin(std::string(64, 'a'), 0, 20'000);
  track();
  std::string upper = address_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string bare = address_.substr(address_.find(':') + 1);
  for (const auto& to : {address_, upper, bare, covenant_p2sh32_address(), " " + bare + " "}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(melt(to).error(),
              "That's my own address — sweeping there would strand everything once I'm gone. Nothing melted, nothing "
              "wiped.");
  }
  EXPECT_EQ(node_.calls_of("listunspent"), 0u);
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
}

TEST_F(Melt, EachRefusalHasItsSentence) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string address;  // empty: the owner's
    std::string error;
  };
  const std::string a(64, 'a');
  const std::vector<Case> cases = {
      {"invalid address", [] {}, "bitcoincash:qnope", "That isn't a valid Bitcoin Cash address — I won't sweep to it."},
      {"poor", [&] { track(); }, "",
       "Melting reclaims my 1200-sat bonded reserve, but the exit costs ~1200 sats (burning the covenant) plus ~{fee} "
       "sats (the sweep), and I hold 0 sats operating. Send ~{top} sats to {address} first — you get it all back in "
       "the sweep. Nothing melted, nothing wiped."},
      {"malformed reference", [&] {
         track();
         world_->state().lock()->onchain.covenant->category = "zz";
         node_.coins({{a, 0, 20'000}});
       }, "", "One of my on-chain references was malformed — nothing melted."},
      {"malformed funding coin", [&] { track(); node_.coins({{"xyz", 0, 20'000}}); }, "",
       "A coin had a malformed id — nothing melted."},
      {"melt build", [&] { track(UINT64_MAX - 10); node_.coins({{a, 0, 20'000}}); }, "",
       "My covenant melt wouldn't build — amount overflow. Nothing melted."},
      {"melt rejected", [&] { track(); node_.coins({{a, 0, 20'000}}); node_.reject(std::string("bad-melt")); }, "",
       "The node wouldn't accept my covenant melt — bad-melt. Nothing melted, nothing wiped."},
      {"melt broadcast", [&] { track(); node_.coins({{a, 0, 20'000}}); node_.broadcast_fails(std::string("gone")); }, "",
       "My covenant melt failed to broadcast — sendrawtransaction: {\"code\":-26,\"message\":\"gone\"}. Nothing wiped."},
      {"malformed sweep coin", [&] { node_.coins({{"xyz", 0, 20'000}}); }, "",
       "A coin had a malformed id — I won't risk the sweep."},
      {"too little", [&] { node_.coins({{a, 0, 700}}); }, "",
       "Only 700 sats here — too little to sweep after the ~{sweepfee} sat fee."},
      {"sweep broadcast", [&] { node_.coins({{a, 0, 20'000}}); node_.broadcast_fails(std::string("gone")); }, "",
       "The sweep failed to broadcast — sendrawtransaction: {\"code\":-26,\"message\":\"gone\"}. Nothing wiped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_node();
    node_.coins({});
    node_.reject(std::nullopt);
    node_.broadcast_fails(std::nullopt);
    c.arrange();
    std::string error = c.error;
    const auto put = [&](std::string_view key, const std::string& value) {
      if (auto at = error.find(key); at != std::string::npos) error.replace(at, key.size(), value);
    };
    const std::uint64_t fee = melt_sweep_estimate(0, inscription_.size());
    put("{fee}", std::to_string(fee));
    put("{top}", std::to_string(fee + 2246 - 1200));
    put("{address}", address_);
    put("{sweepfee}", std::to_string(sweep_fee(sweep_estimate_bytes(1, inscription_.size()))));
    const std::size_t sent_before = node_.sent().size();
    EXPECT_EQ(melt(c.address.empty() ? owner_ : c.address).error(), error);
    EXPECT_EQ(node_.sent().size(), sent_before);
    finish();
  }

  // A poisoned World: busy, before any coin is listed.
  use_node();
  const std::size_t listed = node_.calls_of("listunspent");
  poison();
  EXPECT_EQ(melt().error(), "Something's busy — I couldn't reach my wallet.");
  EXPECT_EQ(node_.calls_of("listunspent"), listed);
  use_node();
}

}  // namespace
}  // namespace dozez::acts
