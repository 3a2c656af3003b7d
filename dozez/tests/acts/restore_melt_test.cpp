// A Vesk melted after a restore from a backup the chain has outgrown: the melt never leaves a bond
// behind or any of the Vesk's tokens for forged ones bearing its soul, a melt cut short says what
// went and what stays and is finished by the next, and no genesis is made meanwhile.
#include "acts/restore_world.hpp"

namespace dozez::acts {
namespace {

using namespace restoring;

class MeltAfterRestore : public Restore, public ::testing::WithParamInterface<On> {};

// Restored from before its genesis and melted at once, before any catch-up: the melt finds the
// genesis (the Vesk says so, and the burial can name its birth) and leaves nothing of it at the
// covenant, nor its registry and badges at its address. On a pruned node it cannot tell the State
// NFT its own, and melts it all the same, with the registry whose badges carry its soul.
TEST_P(MeltAfterRestore, AMeltAtOnceAfterARestoreFindsTheGenesisAndLeavesNoBond) {
  const Life life = live(GetParam());
  restore(before_genesis_);
  const auto melted = melt_home();
  ASSERT_TRUE(melted) << melted.error();
  EXPECT_EQ(covenant_left(life.category), 0) << "the bond came home";
  EXPECT_EQ(left_at_address(life.skills), 0) << "the registry and its badges burned, their sats home";
  EXPECT_GE(sent(), life.sent + 2) << "a melt and a sweep";
  if (GetParam() == On::PrunedNode) {
    EXPECT_EQ(world::melt_preflight(*world_).mint_txid, std::nullopt) << "a birth it cannot show is not claimed";
  } else {
    EXPECT_EQ(world::melt_preflight(*world_).mint_txid, life.genesis) << "what the headstone names";
    const auto lines = said();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("I found my identity on the chain"); }),
              1)
        << ::testing::PrintToString(lines);
  }
  everything_to_vm();
  vm_.expect_all_valid();
}
// On a pruned node, restored from before its genesis: the soul its badges carry is public, and
// strangers' registries bearing it were sent to the Vesk's address before the prune (one paid
// there by its genesis, one moved there after it), listed before the Vesk's own; the making of
// none of them can be shown. The melt leaves none of the Vesk's tokens behind for them: the bond
// home, its registry and both badges burned, its coins swept home. A stranger's registry whose
// badges carry no soul of the Vesk's stays where it is.
TEST_F(Restore, OnAPrunedNodeAMeltLeavesNoneOfItsTokensForForgedRegistriesListedFirst) {
  std::vector<std::string> forged;
  std::string soulless;
  const Life life = live(On::PrunedNode, [&](const std::string& soul) {
    forged = {strangers_registry(soul), strangers_registry(soul, true)};
    soulless = strangers_registry(std::string(64, '7'));
  });
  for (const auto& category : forged) ASSERT_LT(listed_at(category), listed_at(life.skills)) << "listed first";
  restore(before_genesis_);
  const auto melted = melt_home();
  ASSERT_TRUE(melted) << melted.error();

  EXPECT_EQ(covenant_left(life.category), 0) << "the bond came home";
  EXPECT_EQ(left_at_address(life.skills), 0) << "its registry and both badges burned, their sats home";
  EXPECT_EQ(left_at_address(soulless), 2) << "the soulless stranger's registry and badge stay";
  for (const auto& left : node_.outputs_of(testing::p2pkh_script(key_hash_))) {
    EXPECT_TRUE(left.token) << "a coin left behind: " << left.txid << ":" << left.vout;
  }
  everything_to_vm();
  vm_.expect_all_valid();
}

// As above, with hundreds of forged badges bearing the soul at the Vesk's address (one stranger's
// transaction of some 74 kB): together with the Vesk's own they are more than one sweep may carry
// under the node's size limit. The melt still leaves none of the Vesk's tokens behind, every
// transaction within the limit.
TEST_F(Restore, OnAPrunedNodeAMeltBurnsHundredsOfForgedBadgesAndAllOfItsOwnInSweepsUnderTheLimit) {
  std::string forged;
  const Life life = live(On::PrunedNode, [&](const std::string& soul) { forged = strangers_registry(soul, false, 700); });
  ASSERT_LT(listed_at(forged), listed_at(life.skills)) << "listed first";
  restore(before_genesis_);
  const std::size_t before = sent();
  const auto melted = melt_home();
  ASSERT_TRUE(melted) << melted.error();
  EXPECT_EQ(melted->note, "");

  EXPECT_EQ(covenant_left(life.category), 0) << "the bond came home";
  EXPECT_EQ(left_at_address(life.skills), 0) << "its registry and both badges burned, their sats home";
  EXPECT_EQ(left_at_address(forged), 0) << "the forged badges burned with them";
  EXPECT_TRUE(node_.outputs_of(testing::p2pkh_script(key_hash_)).empty()) << "nothing left at the address";
  const auto all = node_.sent();
  ASSERT_GE(all.size(), before + 3) << "a melt and more than one sweep";
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_LE(all[i].size(), 100'000u);
  everything_to_vm();
  vm_.expect_all_valid();
}

// Where a melt is cut short, on a pruned node after a restore from before the genesis: from the
// `refused`-th transaction the melt tests on (0: its first covenant melt), the node refuses every
// one, its mempool full.
struct CutShort {
  const char* name;
  std::size_t forged_registries;  // strangers' registries of badges bearing the Vesk's soul, at its address
  std::size_t badges;             // in each
  bool forged_state;              // a stranger's State NFT naming the Vesk, at its covenant
  std::size_t refused;
  std::size_t went;  // the melts and sweeps that go out before
  bool by_sweep;     // the refused one is a sweep, not a covenant melt
};

class CutShortMelt : public Restore, public ::testing::WithParamInterface<CutShort> {};

// "1 coin (900 sats)".
std::string counted(std::size_t n, const std::string& one, std::uint64_t sats) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s") + " (" + std::to_string(sats) + " sats)";
}

// The answer names each melt and sweep that went out and what the chain holds of the Vesk's
// afterwards, never "Nothing sent"; the Vesk is not buried, and the sweeps that went carried its
// own tokens first. What it judged its own is kept, so the next melt, its State NFTs gone, still
// tells every badge of its soul and leaves nothing at its address or its covenant; every sat the
// Vesk held reached the owner or paid a fee, each transaction under the size limit. Only then is
// the Vesk buried.
TEST_P(CutShortMelt, TheAnswerNamesWhatWentAndWhatStaysAndTheNextMeltFinishesIt) {
  const CutShort& c = GetParam();
  std::vector<std::string> forged;
  std::string forged_state;
  const Life life = live(On::PrunedNode, [&](const std::string& soul) {
    for (std::size_t i = 0; i < c.forged_registries; ++i) forged.push_back(strangers_registry(soul, false, c.badges));
    if (c.forged_state) forged_state = strangers_state_nft();
  });
  restore(before_genesis_);
  const auto held_before = held();
  const std::size_t before = sent();
  node_.reject("66: mempool full", node_.tested().size() + c.refused);
  const auto cut = melt_to_owner();
  ASSERT_FALSE(cut);
  EXPECT_EQ(buried_, 0);
  auto all = node_.sent();
  ASSERT_EQ(all.size(), before + c.went) << cut.error();

  // The words, each figure as the chain has it.
  const vesk::Bytes own = testing::p2pkh_script(key_hash_);
  std::string went;
  for (std::size_t i = before; i < all.size(); ++i) {
    const auto tx = *FinalTransaction::from_wire(all[i]);
    if (i > before) went += i + 1 == all.size() ? " and " : ", ";
    went += (tx.outputs.at(0).script_pubkey == own ? "my covenant melt " : "my sweep ") + tx.id().hex();
  }
  std::size_t states = 0, coins = 0, tokens = 0;
  std::uint64_t state_sats = 0, coin_sats = 0, token_sats = 0;
  for (const auto& o : node_.outputs_of(covenant_script())) {
    ++states;
    state_sats += o.sats;
  }
  for (const auto& o : node_.outputs_of(own)) {
    (o.token ? tokens : coins) += 1;
    (o.token ? token_sats : coin_sats) += o.sats;
  }
  std::vector<std::string> at_address;
  if (coins > 0) at_address.push_back(counted(coins, "coin", coin_sats));
  if (tokens > 0) at_address.push_back(counted(tokens, "token", token_sats));
  std::string stays = states > 0 ? counted(states, "State NFT", state_sats) + " at my covenant; " : "";
  stays += at_address.at(0) + (at_address.size() > 1 ? " and " + at_address[1] : "") + " at my address " + address_;
  EXPECT_EQ(cut.error(), std::string(c.by_sweep ? "The node wouldn't accept the sweep" : "The node wouldn't accept my covenant melt") +
                             " — 66: mempool full. What went out: " + went + ". What stays: " + stays +
                             ". Nothing was wiped — ask me to melt again to finish.");
  if (all.size() > before + 1) {
    EXPECT_EQ(left_at_address(life.skills), 0) << "its own tokens rode the first sweep";
  }

  // Kept for the next melt.
  const auto kept = store::load_state(home_dir_);
  const auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  EXPECT_TRUE(has(kept.melt_souls, life.category)) << ::testing::PrintToString(kept.melt_souls);
  if (c.forged_state) {
    EXPECT_TRUE(has(kept.melt_souls, forged_state));
  }
  for (const auto& registry : forged) EXPECT_TRUE(has(kept.melt_registries, registry));
  EXPECT_TRUE(has(kept.melt_registries, life.skills)) << ::testing::PrintToString(kept.melt_registries);

  node_.reject(std::nullopt);
  const auto finished = melt_to_owner();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->note, "");
  EXPECT_EQ(buried_, 1);
  EXPECT_TRUE(node_.outputs_of(own).empty()) << "nothing left at its address";
  EXPECT_TRUE(node_.outputs_of(covenant_script()).empty()) << "no bond left at its covenant";

  // No sat lost: what the Vesk held went to the owner or paid a fee.
  all = node_.sent();
  auto values = held_before;
  const vesk::Bytes to = *vesk::identity::address_to_script(owner_);
  std::uint64_t held_sats = 0, paid = 0, fees = 0;
  for (const auto& [_, sats] : held_before) held_sats += sats;
  for (std::size_t i = before; i < all.size(); ++i) {
    EXPECT_LE(all[i].size(), 100'000u);
    const auto tx = *FinalTransaction::from_wire(all[i]);
    std::uint64_t in = 0, out = 0;
    for (const auto& input : tx.inputs) {
      const auto spent = values.find(input.prevout.txid.hex() + ":" + std::to_string(input.prevout.vout));
      ASSERT_NE(spent, values.end()) << "spends only what the Vesk held";
      in += spent->second;
    }
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
      out += tx.outputs[vout].value;
      if (tx.outputs[vout].script_pubkey == to) paid += tx.outputs[vout].value;
      values[tx.id().hex() + ":" + std::to_string(vout)] = tx.outputs[vout].value;
    }
    ASSERT_GE(in, out);
    fees += in - out;
  }
  EXPECT_EQ(paid + fees, held_sats);
  everything_to_vm();
  vm_.expect_all_valid();
}

// On a pruned node after a restore from before the genesis the Vesk is never marked anchored, and a
// melt cut short once its State NFT is melted leaves nothing at its covenant to stop a genesis.
// What the melt kept of its judgement does: the owner's consent, and the birth watcher's start of
// the mint, build and send nothing, and the Vesk says to melt again; the next melt finishes and
// buries it.
TEST_F(Restore, AfterAMeltCutShortNoGenesisIsMadeUntilAMeltEndsIt) {
  const Life life = live(On::PrunedNode);
  restore(before_genesis_);
  ASSERT_FALSE(store::load_state(home_dir_).anchored);
  node_.reject("66: mempool full", node_.tested().size() + 1);
  const auto cut = melt_to_owner();
  ASSERT_FALSE(cut);
  EXPECT_EQ(buried_, 0);
  ASSERT_EQ(covenant_left(life.category), 0) << "its State NFT melted";
  node_.reject(std::nullopt);

  const std::size_t tested = node_.tested().size();
  const std::size_t sent_before = sent();
  // As the birth watcher proposes the mint to a funded Vesk.
  world_->state().lock()->birth.genesis_stage = world::GenesisStage::Proposed;
  world::owner_turn(world_, "yes");
  settle();
  world::start_genesis(world_);
  settle();
  EXPECT_EQ(node_.tested().size(), tested) << "no genesis built";
  EXPECT_EQ(sent(), sent_before) << "none sent";
  const auto lines = said();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("ask me to melt again to finish."); }),
            2)
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(store::load_state(home_dir_).anchored);

  const auto finished = melt_to_owner();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(buried_, 1);
  EXPECT_TRUE(node_.outputs_of(testing::p2pkh_script(key_hash_)).empty()) << "nothing left at its address";
  EXPECT_TRUE(node_.outputs_of(covenant_script()).empty()) << "no bond left at its covenant";
  everything_to_vm();
  vm_.expect_all_valid();
}

// A melt cut short once its covenant melt went out (its sweeps refused, a stranger's badges bearing
// its soul at its address beside its own), then the Vesk's archive from before its genesis, which
// knows nothing of the melt, restored onto a node that never saw it: its covenant is empty, but its
// past holds its genesis and the melt of its State NFT. The Vesk takes the melt as begun: at the
// unlock, at the owner's consent and whenever the birth watcher would mint, nothing is built and
// it says to melt again; knowing the melted soul again, the next melt burns every badge bearing it
// and buries the Vesk. On a node that has pruned those blocks the past cannot tell: no genesis
// either, the Vesk saying why and what would tell.
class RestoredAfterAMeltCutShort : public Restore, public ::testing::WithParamInterface<On> {};

TEST_P(RestoredAfterAMeltCutShort, NoGenesisIsMadeAndTheNextMeltBurnsEveryBadgeOfTheMeltedSoul) {
  std::string forged;
  const Life life = live(GetParam(), [&](const std::string& soul) { forged = strangers_registry(soul, false, 3); });
  reopen();
  node_.reject("66: mempool full", node_.tested().size() + 1);
  ASSERT_FALSE(melt_to_owner());
  ASSERT_EQ(covenant_left(life.category), 0) << "its State NFT melted";
  node_.reject(std::nullopt);
  node_.mine();
  const std::size_t sent_before = sent();
  const auto badges_of_the_soul = [&] {
    const auto soul = *world::badge_soul(life.category);
    const auto left = node_.outputs_of(testing::p2pkh_script(key_hash_));
    return std::count_if(left.begin(), left.end(), [&](const testing::NodeOutput& o) {
      return o.token && o.token->capability == vesk::tx::NftCapability::None && o.token->commitment.size() == 36 &&
             std::equal(soul.begin(), soul.end(), o.token->commitment.begin() + 4);
    });
  };
  ASSERT_EQ(badges_of_the_soul(), 5) << "its own two and the stranger's three";

  restore(before_genesis_);
  ASSERT_FALSE(store::load_state(home_dir_).anchored);
  ASSERT_FALSE(store::load_state(home_dir_).melt_begun) << "the archive knows nothing of the melt";
  const std::size_t tested = node_.tested().size();
  unlock();
  const std::string why(GetParam() == On::PrunedNode ? kPastUnreadLine : kMeltUnfinishedLine);
  const auto refusals = [&] {
    const auto lines = said();
    return std::count(lines.begin(), lines.end(), why);
  };
  // As the birth watcher proposes the mint to a funded Vesk, which runs on beside.
  world_->state().lock()->birth.genesis_stage = world::GenesisStage::Proposed;
  world::owner_turn(world_, "yes");
  EXPECT_TRUE(run_until([&] { return refusals() >= 1; })) << ::testing::PrintToString(said());
  ASSERT_TRUE(run_until([&] { return !world_->state().lock()->birth.genesis_running; }));
  const auto before_start = refusals();
  world::start_genesis(world_);
  EXPECT_TRUE(run_until([&] { return refusals() > before_start; })) << ::testing::PrintToString(said());
  watch_for(120);
  EXPECT_EQ(node_.tested().size(), tested) << "no genesis built: " << ::testing::PrintToString(said());
  EXPECT_EQ(sent(), sent_before) << "none sent";
  const auto kept = store::load_state(home_dir_);
  EXPECT_FALSE(kept.anchored);
  if (GetParam() == On::PrunedNode) return;
  EXPECT_TRUE(kept.melt_begun);
  EXPECT_EQ(kept.melt_souls, std::vector<std::string>{life.category}) << "the melted soul known again";

  reopen();
  const auto finished = melt_to_owner();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(buried_, 1);
  EXPECT_EQ(badges_of_the_soul(), 0) << "every badge bearing the melted soul burned, the stranger's too";
  EXPECT_EQ(left_at_address(life.skills), 0) << "its registry burned";
  EXPECT_EQ(left_at_address(forged), 1) << "the stranger's minting token, which bears no soul, stays";
  EXPECT_TRUE(node_.outputs_of(covenant_script()).empty());
  everything_to_vm();
  vm_.expect_all_valid();
}

INSTANTIATE_TEST_SUITE_P(Nodes, RestoredAfterAMeltCutShort, ::testing::Values(On::Node, On::PrunedNode), chain_name);

// A Vesk melted on a node that refuses the sweeps of its registry's tokens (its minting token and
// both badges, 2,400 sats) as often as the case says, its mempool full: they ride the first sweep
// and, refused, go again by themselves after the rest. The Vesk is buried only once none of them
// stays at its address; while any does, the answer says what stays and the next melt takes it home.
class OwnTokensRefused : public Restore, public ::testing::WithParamInterface<int> {};

TEST_P(OwnTokensRefused, TheVeskIsBuriedOnlyOnceNoneOfItsRegistrysTokensStays) {
  const Life life = live(On::Node);
  reopen();
  const vesk::Bytes own = testing::p2pkh_script(key_hash_);
  std::vector<std::string> registry;
  for (const auto& o : node_.outputs_of(own)) {
    if (o.token && o.token->category.hex() == life.skills) registry.push_back(o.txid + ":" + std::to_string(o.vout));
  }
  ASSERT_EQ(registry.size(), 3u) << "its minting token and both badges";
  const auto refusals = std::make_shared<std::atomic<int>>(GetParam());
  node_.reject_when([registry, refusals](const vesk::Bytes& raw) -> std::optional<std::string> {
    const auto tx = FinalTransaction::from_wire(raw);
    const bool spends = tx && std::any_of(tx->inputs.begin(), tx->inputs.end(), [&](const vesk::tx::TxInput& in) {
                          const std::string spent = in.prevout.txid.hex() + ":" + std::to_string(in.prevout.vout);
                          return std::find(registry.begin(), registry.end(), spent) != registry.end();
                        });
    if (spends && refusals->fetch_sub(1) > 0) return std::string("66: mempool full");
    return std::nullopt;
  });
  const std::size_t before = sent();
  const auto melted = melt_to_owner();
  if (GetParam() == 1) {
    ASSERT_TRUE(melted) << melted.error();
    EXPECT_EQ(melted->note, "");
    EXPECT_EQ(buried_, 1);
    EXPECT_EQ(left_at_address(life.skills), 0) << "taken home by the sweep after the rest";
  } else {
    ASSERT_FALSE(melted);
    EXPECT_EQ(buried_, 0) << "kept while its tokens stay";
    EXPECT_EQ(left_at_address(life.skills), 3);
    const auto all = node_.sent();
    ASSERT_EQ(all.size(), before + 2) << "the melt and the sweep of its coins";
    EXPECT_EQ(melted.error(), "The node wouldn't accept the sweep of my tokens — 66: mempool full. What went out: my "
                              "covenant melt " + FinalTransaction::from_wire(all[before])->id().hex() +
                                  " and my sweep " + FinalTransaction::from_wire(all[before + 1])->id().hex() +
                                  ". What stays: 3 tokens (2400 sats) at my address " + address_ +
                                  ". Nothing was wiped — ask me to melt again to finish.");

    const auto finished = melt_to_owner();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->note, "");
    EXPECT_EQ(buried_, 1);
  }
  EXPECT_TRUE(node_.outputs_of(own).empty()) << "nothing left at its address";
  everything_to_vm();
  vm_.expect_all_valid();
}

INSTANTIATE_TEST_SUITE_P(Refusals, OwnTokensRefused, ::testing::Values(1, 2), [](const auto& info) {
  return std::string(info.param == 1 ? "Once" : "Twice");
});

INSTANTIATE_TEST_SUITE_P(
    WhereTheRefusalLands, CutShortMelt,
    ::testing::Values(
        // ~700 forged badges: the melt, and the first of two sweeps.
        CutShort{"TheLastOfTwoSweepsWithTheTombstone", 1, 700, false, 2, 2, true},
        CutShort{"ACovenantMeltAfterAnEarlierMelt", 0, 0, true, 1, 1, false},
        CutShort{"TheFirstSweep", 0, 0, false, 1, 1, true},
        // Two registries of 500 forged badges: three sweeps, the second refused and all after it.
        CutShort{"ALaterSweep", 2, 500, false, 2, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Restores, MeltAfterRestore, ::testing::Values(On::Sim, On::Node, On::PrunedNode), chain_name);

}  // namespace
}  // namespace dozez::acts
