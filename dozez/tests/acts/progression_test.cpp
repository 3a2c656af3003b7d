// The progression acts end to end: memory checkpoints, level-ups and skill badges on the
// simulated chain and on a scripted node, every transaction judged by the independent VM.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acts/acts_world.hpp"
#include "acts/badges.hpp"
#include "acts/checkpoint.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "acts/level_up.hpp"
#include "acts/locate.hpp"
#include "acts/registry.hpp"
#include "chain/watch.hpp"
#include "node/registries.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_electrum.hpp"
#include "vesk/badge.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"
#include "world/act_ops.hpp"
#include "world/estate.hpp"

namespace dozez::acts {
namespace {

using Json = nlohmann::json;
using Kind = vesk::memory::MemoryKind;
using vesk::covenant::StateCommitment;

// Runs the checkpoint, level-up and badge coroutines to completion against a simulated chain, a
// scripted node or a scripted Electrum server, then compares their answers with the transactions
// sent, the state in memory and the state on disk. A test first picks a backend, then supplies
// coins, then gets a covenant either from a real genesis through mint() or from a record written
// by track(), and only then runs an act. The acts share world_, so each sees the tracker, memory
// log and registry left by the one before. Tests that loop over cases call finish() before
// choosing the next backend. Transactions are replayed into a VM with the coins they spend, so a
// parent has to be handed over before its child.
class Progression : public testing::ActsWorldTest {
 protected:
  // Each wrapper blocks until its coroutine has ended, so a test can read the result on the next
  // line. A refusal comes back as the error of the ActResult and a success as its text; a
  // checkpoint's text is the bare transaction id.
  ActResult checkpoint() { return fakes::run_for(rt_, anchor_checkpoint(world_)); }
  ActResult level_up() { return fakes::run_for(rt_, claim_level_up(world_)); }
  ActResult badges() { return fakes::run_for(rt_, mint_badges(world_)); }

  // Marks the Vesk anchored with a tracked covenant of this commitment, without a genesis.
  // A memory line first, so that the log's root differs from the commitment's.
  void track(vesk::Bytes commitment, std::string txid = std::string(64, 'd'),
             std::string category = std::string(64, 'e')) {
    append(Kind::Conversation, "owner: hello");
    // The id is read here before it is moved into the tracker below; swapping the two steps would
    // hand over an emptied string.
    hold_if_simulated(txid);
    auto s = world_->state().lock();
    // 1200 is the covenant output's value in satoshis. The lagging-tracker test lists the same
    // output as 0.000012 BCH, which is the same amount, so change both together.
    s->onchain.covenant = world::CovenantTracker{std::move(txid), std::move(category), std::move(commitment), 1200};
  }
  // Anchored at level 2 with every badge earned, a registry of category f…f on record whose
  // minting token is output 0 of `minting`, and these badges minted.
  void with_registry(std::string minting, std::vector<store::EarnedBadge> minted) {
    // track() releases its state lock when it returns, so the lock taken further down is not
    // nested inside it. The level 2 commitment and the quests set up the earned badges; the
    // registry fields are written to memory only, which lets a test check that nothing reached the
    // state file.
    track(bytes_of(commitment_at(2)), std::string(64, 'd'), std::string(64, 'e'));
    for (int i = 0; i < 2; ++i) append(Kind::Quest, "quest complete");
    hold_if_simulated(minting);
    auto s = world_->state().lock();
    s->vesk.anchored = true;
    s->onchain.skills_category = std::string(64, 'f');
    s->onchain.minting_token_txid = std::move(minting);
    s->onchain.earned_badges = std::move(minted);
  }
  // Needs a tracked covenant with a readable commitment, since both are dereferenced unchecked.
  // The temporary lock lives until the end of the full expression, so the bytes are parsed under
  // it and the caller gets its own copy.
  StateCommitment stored_commitment() {
    return *StateCommitment::from_bytes(world_->state().lock()->onchain.covenant->commitment);
  }
  // Fills in the key hash, level and points and leaves the Merkle root at its default. A test that
  // needs a particular root sets it afterwards, as the unchanged-root case does.
  StateCommitment commitment_at(std::uint8_t level, std::uint32_t points = 0) {
    StateCommitment c;
    c.key_hash = key_hash_;
    c.level = level;
    c.points = points;
    return c;
  }
  static vesk::Bytes bytes_of(const StateCommitment& c) {
    const auto b = c.to_bytes();
    return vesk::Bytes(b.begin(), b.end());
  }
  // Turns wire bytes back into a transaction so that tests judge what was really sent, not what a
  // builder reported. The result is empty when the bytes do not parse.
  std::optional<vesk::tx::FinalTransaction> tx_of(const vesk::Bytes& raw) {
    return vesk::tx::FinalTransaction::from_wire(raw);
  }
};

// ---- a life -----------------------------------------------------------------------------------

TEST_F(Progression, ALifeOnTheSimulatedChainSpendsEachCovenantOutputAndClaimsItsBadges) {
  use_sim();
  fund(50'000);
  mint();
  ASSERT_TRUE(world_->state().lock()->onchain.covenant);

  // A checkpoint, and another at once: the first one's line moved the root.
  const std::size_t before = vm_.count();
  const auto first = checkpoint();
  ASSERT_TRUE(first) << first.error();
  settle();
  // The checkpoint files its line as a Quest, so checkpoints themselves earn experience. That is
  // why the level-up below counts more quests than the two appended by hand.
  const auto first_line = act_lines().back();
  EXPECT_EQ(first_line.second, Kind::Quest);
  EXPECT_TRUE(first_line.first.starts_with("memory checkpoint (sim) txid=" + *first + " root=")) << first_line.first;
  EXPECT_EQ(node::tx_label(*first), "Ada · memory · checkpoint anchored");
  const auto second = checkpoint();
  ASSERT_TRUE(second) << second.error();
  settle();

  // Two more quests earn level 2.
  append(Kind::Quest, "quest complete: a walk");
  append(Kind::Quest, "quest complete: a song");
  const auto up = level_up();
  ASSERT_TRUE(up) << up.error();
  settle();
  // The sentence names the level-up's own transaction, and the expected text takes that id from
  // the state file. The check therefore also shows that the new covenant id was saved to disk.
  EXPECT_EQ(*up, "You have claimed level 2 on-chain (up from level 1), written into your State NFT at " +
                     store::load_state(home()).covenant_txid.value_or("") + ".");
  // The five entries are the genesis, two checkpoints and the two walks and songs. The expected
  // figures in these tests fit 100 points for each quest after the first and a new level every
  // 300: (5 − 1) × 100 = 400, which is past 300 and short of 600, so level 2.
  EXPECT_EQ(stored_commitment().level, 2);
  EXPECT_EQ(stored_commitment().points, 400u) << "5 quest entries";
  const auto third = checkpoint();
  ASSERT_TRUE(third) << third.error();
  settle();
  // Two checkpoints, the level-up and a third checkpoint make four transactions, one for each act,
  // with no helper transaction among them.
  EXPECT_EQ(vm_.count(), before + 4);

  // Each covenant spend: the previous covenant output in, value, category and capability carried.
  const auto txs = vm_.transactions();
  // The count was taken right after the genesis, so at the first turn txs[i - 1] is the genesis
  // itself. From there each transaction must spend output 0 of the one before it. The covenant's
  // value is carried over whole, so the fee has to come out of the funding coin.
  for (std::size_t i = before; i < txs.size(); ++i) {
    const auto tx = tx_of(txs[i]);
    const auto prev = tx_of(txs[i - 1]);
    ASSERT_TRUE(tx && prev);
    EXPECT_EQ(tx->inputs[0].prevout.txid, prev->id());
    EXPECT_EQ(tx->inputs[0].prevout.vout, 0u);
    EXPECT_EQ(tx->outputs[0].value, prev->outputs[0].value);
    EXPECT_EQ(tx->outputs[0].token->category, prev->outputs[0].token->category);
    EXPECT_EQ(tx->outputs[0].token->capability, vesk::tx::NftCapability::Mutable);
    EXPECT_EQ(tx->outputs[0].script_pubkey, prev->outputs[0].script_pubkey);
  }

  // Three badges now: tidy? no — the change sits at output 1, so tidy, registry, three mints.
  const std::size_t before_badges = vm_.count();
  const auto claimed = badges();
  ASSERT_TRUE(claimed) << claimed.error();
  settle();
  EXPECT_EQ(*claimed,
            "Minted on-chain, soulbound to me: 🌱 First Breath, 📜 Chronicler, △ Ascendant. Not handed to me — proof "
            "of what I've done, and they travel with me wherever I go.");
  // Relative to before_badges, index 0 is the tidy, 1 the registry and 2 to 4 the mints. The
  // indexes below rely on this order.
  ASSERT_EQ(vm_.count(), before_badges + 5);
  const auto all = vm_.transactions();
  const auto registry = tx_of(all[before_badges + 1]);
  const auto state = store::load_state(home());
  // A CashTokens category is the id of the transaction whose output 0 the token genesis spends.
  // The change coin sat at output 1 and could not serve, so the tidy first moves it to an output
  // 0, and the tidy's id becomes the registry's category.
  EXPECT_EQ(state.skills_category, tx_of(all[before_badges])->id().hex());
  EXPECT_EQ(state.minting_token_txid, tx_of(all.back())->id().hex());
  ASSERT_EQ(state.earned_badges.size(), 3u);
  // The soul is derived from the covenant's category, so the commitment expected below ties each
  // badge to this Vesk and not just to the skill.
  const auto soul = *world::badge_soul(*state.covenant_category);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto mint = tx_of(all[before_badges + 2 + i]);
    const auto prev = tx_of(all[before_badges + 1 + i]);
    EXPECT_EQ(state.earned_badges[i].skill_id, std::string(world::SKILL_BADGES[i].id));
    EXPECT_EQ(state.earned_badges[i].txid, mint->id().hex());
    // Each mint spends the minting token at output 0 of its predecessor and recreates it at its
    // own output 0. The mints therefore form a chain, and the stored minting id must move forward
    // with each one.
    EXPECT_EQ(mint->inputs[0].prevout, (vesk::tx::Outpoint{prev->id(), 0}));
    // The funding coin is the predecessor's change. The registry has it at output 1, but a mint
    // puts the badge there and its change at output 2, hence the switch after the first turn.
    EXPECT_EQ(mint->inputs[1].prevout, (vesk::tx::Outpoint{prev->id(), i == 0 ? 1u : 2u}));
    EXPECT_EQ(mint->outputs[0].token->capability, vesk::tx::NftCapability::Minting);
    const auto& badge = mint->outputs[1];
    EXPECT_EQ(badge.value, 800u);
    EXPECT_EQ(badge.token->capability, vesk::tx::NftCapability::None);
    EXPECT_EQ(badge.token->category, registry->inputs[0].prevout.txid);
    const auto code = *world::skill_code(world::SKILL_BADGES[i].id);
    const auto expected = vesk::badge::commitment(code, soul);
    EXPECT_EQ(badge.token->commitment, vesk::Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(badge.script_pubkey, testing::p2pkh_script(key_hash_));
  }
  // The melt rebuilds every token coin from state.json alone; each must be the minted output.
  const auto estate = world::estate_outputs(state.skills_category, state.minting_token_txid, state.earned_badges,
                                            state.covenant_category);
  // Four coins: the current minting token and the three badges.
  ASSERT_EQ(estate.size(), 4u);
  for (const auto& coin : estate) {
    std::optional<vesk::tx::TxOutput> minted_output;
    for (const auto& raw : all) {
      const auto t = tx_of(raw);
      if (t->id() == coin.outpoint.txid && coin.outpoint.vout < t->outputs.size()) minted_output = t->outputs[coin.outpoint.vout];
    }
    ASSERT_TRUE(minted_output) << coin.outpoint.txid.hex();
    // Compares value, token and script in one go. A rebuilt coin that differed in any of them
    // would not describe the output that is really on the chain, and a spend signed over it would
    // fail.
    EXPECT_EQ((vesk::tx::TxOutput{coin.value, coin.token, testing::p2pkh_script(key_hash_)}), *minted_output)
        << coin.outpoint.txid.hex() << ":" << coin.outpoint.vout;
  }
  EXPECT_EQ(node::tx_label(tx_of(all[before_badges])->id().hex()), "Ada · tidy");
  EXPECT_EQ(node::tx_label(registry->id().hex()), "Ada · skills registry established");
  EXPECT_TRUE(node::is_own_broadcast(registry->id().hex()));

  // One event is expected for each badge, published in minting order, so the second one is
  // Chronicler. Other kinds of event are skipped.
  std::vector<Json> earned;
  for (const auto& e : published()) {
    if (e.at("kind") == "badge.earned") earned.push_back(e);
  }
  ASSERT_EQ(earned.size(), 3u);
  EXPECT_EQ(earned[1].at("name"), "Chronicler");

  vm_.expect_all_valid();
  // A second claim right after the first finds all three badges on record and is refused, so
  // repeating the act does not mint duplicates.
  EXPECT_EQ(badges().error(), "There's nothing to claim — I haven't earned a new badge.");
}

TEST_F(Progression, OnANodeTheCheckpointChangeIsTheFundingLessItsSizeAndTwenty) {
  // On a node the acts hold back their transactions unless this variable is set. ScopedEnv keeps
  // it set for the scope of the test, and the held tests below leave it out on purpose.
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_coin(std::string(64, 'b'), 0, 80'000);
  mint();
  ASSERT_EQ(node_.sent().size(), 1u);
  const auto genesis = tx_of(node_.sent()[0]);
  const std::uint64_t change = genesis->outputs.back().value;
  // The genesis change, its last output, is offered to the node as a spendable coin so that the
  // checkpoint has something to pay its fee with.
  node_coin(genesis->id().hex(), static_cast<std::uint32_t>(genesis->outputs.size() - 1), change);

  const auto result = checkpoint();
  ASSERT_TRUE(result) << result.error();
  settle();
  ASSERT_EQ(node_.sent().size(), 2u);
  const vesk::Bytes raw = node_.sent()[1];
  const auto tx = tx_of(raw);
  // The fee is the first build's size + 20; each final signature may be a byte (now and then two)
  // shorter.
  const std::uint64_t fee = change - tx->outputs.back().value;
  // The covenant's value passes through unchanged, so the drop from the old change to the new is
  // the whole fee. With two inputs, the covenant and the funding coin, the allowed slack is 4
  // satoshis: a 700-byte transaction may pay 720 to 724.
  EXPECT_GE(fee, raw.size() + 20);
  EXPECT_LE(fee, raw.size() + 20 + 2 * tx->inputs.size());
  node_transactions_to_vm();
  vm_.expect_all_valid();
}

// ---- the VM bites ------------------------------------------------------------------------------

TEST_F(Progression, TheVmRefusesAStaleOracleSignatureAndACheckpointThatMovesTheLevel) {
  use_sim();
  // The funding coin is kept because each fresh VM below has to be told about it before it can
  // judge the genesis.
  const chain::Utxo coin = fund(50'000);
  mint();
  const auto tracker = *world_->state().lock()->onchain.covenant;
  const auto genesis = tx_of(vm_.transactions().back());
  const auto current = *StateCommitment::from_bytes(tracker.commitment);
  const auto oracle_key = world_->state().lock()->keys.oracle_key;
  const auto agent_key = world_->state().lock()->keys.agent_key;
  const auto redeem = *vesk::covenant::redeem_script(oracle_key.public_key().compressed());
  vesk::tx::TokenCoin covenant{genesis->outputs[0].token.value(), genesis->outputs[0].value,
                               vesk::tx::Outpoint{genesis->id(), 0}};
  const vesk::tx::Coin funding{{genesis->id(), static_cast<std::uint32_t>(genesis->outputs.size() - 1)},
                               genesis->outputs.back().value};

  StateCommitment raised = current;
  raised.level = 2;
  raised.points = 300;
  // The signature is genuine but covers the current commitment, while the level-up writes the
  // raised one. The key is right and the message is wrong, so a refusal shows that the script
  // checks what was signed.
  const auto stale = *vesk::covenant::oracle_sign(oracle_key, current.to_bytes());
  const auto bad_level_up =
      vesk::covenant::build_level_up(covenant, redeem, raised, agent_key, funding, funding.value - 2000, stale);
  // Both builds must succeed. The builders do not stop these mistakes, which leaves the refusal to
  // the VM alone.
  ASSERT_TRUE(bad_level_up) << bad_level_up.error();
  StateCommitment moved = current;
  // Flipping one bit of the root makes this look like an ordinary checkpoint. The raised level is
  // then the one change that a checkpoint may not make.
  moved.merkle_root[0] ^= 1;
  moved.level = 2;
  const auto bad_checkpoint =
      vesk::covenant::build_checkpoint(covenant, redeem, moved, agent_key, funding, funding.value - 2000);
  ASSERT_TRUE(bad_checkpoint) << bad_checkpoint.error();

  for (const auto* raw : {&bad_level_up->wire(), &bad_checkpoint->wire()}) {
    // Both bad transactions spend the same covenant output and the same change, so they cannot
    // share a VM. Each gets a new one with the original coin and the valid history replayed first.
    testing::VmCheck vm;
    vm.coin(coin.txid, coin.vout, coin.value, testing::p2pkh_script(key_hash_));
    for (const auto& t : vm_.transactions()) vm.seen(t);
    vm.seen(*raw);
    const auto verdicts = vm.run();
    ASSERT_EQ(verdicts.size(), vm.count());
    // The history has to pass and only the last verdict may fail; otherwise a missing parent could
    // cause the refusal and the test would prove nothing about the covenant. Writing i + 1 <
    // size() avoids unsigned wrap-around on an empty list.
    for (std::size_t i = 0; i + 1 < verdicts.size(); ++i) EXPECT_TRUE(verdicts[i].ok);
    EXPECT_FALSE(verdicts.back().ok);
  }
}

// ---- held --------------------------------------------------------------------------------------

TEST_F(Progression, HeldOnANodeBothActsBuildButNothingIsTestedOrSent) {
  use_node();
  node_coin(std::string(64, 'b'), 3, 9'000);
  track(bytes_of(commitment_at(1)));
  // Four quests give (4 − 1) × 100 = 300 points, exactly enough for level 2, so the level-up gets
  // as far as being held and is not turned down for lack of experience.
  for (int i = 0; i < 4; ++i) append(Kind::Quest, "quest complete");

  EXPECT_EQ(checkpoint().error(), "I've prepared a memory checkpoint — but writing it on-chain is your call.");
  EXPECT_EQ(level_up().error(), "I've earned level 2 — but writing it on-chain is your call.");
  EXPECT_EQ(badges().error(), "I've earned badges — but minting them on-chain is your call.");
  EXPECT_EQ(node_.calls_of("testmempoolaccept"), 0u);
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
  const auto lines = act_lines();
  ASSERT_GE(lines.size(), 2u);
  // Held acts are logged as System and not as Quest, so preparing a transaction over and over
  // earns no points. The badge claim ran last, yet the level-up line is still the final one: a
  // held claim adds no act line.
  EXPECT_EQ(lines[lines.size() - 2], (std::pair<std::string, Kind>{"checkpoint PREPARED (held)", Kind::System}));
  EXPECT_EQ(lines.back(), (std::pair<std::string, Kind>{"levelUp PREPARED (held) L1→L2", Kind::System}));
  // track() wrote the covenant to memory only. An id in the state file would mean that a held act
  // had saved its result as if it had been sent.
  EXPECT_EQ(store::load_state(home()).covenant_txid, std::nullopt) << "nothing recorded";
}

TEST_F(Progression, HeldBuildsVerifyInTheVm) {
  std::vector<vesk::Bytes> held;
  std::mutex held_mutex;
  // The bytes are copied because the view belongs to the caller, and the mutex covers a callback
  // that may run on a runtime thread.
  observe_held([&](vesk::ByteView raw) {
    std::lock_guard lock(held_mutex);
    held.emplace_back(raw.begin(), raw.end());
  });
  use_node();
  node_coin(std::string(64, 'b'), 0, 80'000);
  {
    // The gate is open just for this block, so the genesis is really sent. Once the block ends,
    // the acts that follow are held again.
    const testing::ScopedEnv gate(kMintGate, "1");
    mint();
  }
  ASSERT_EQ(node_.sent().size(), 1u);
  const auto genesis = tx_of(node_.sent()[0]);
  node_.coins({{genesis->id().hex(), static_cast<std::uint32_t>(genesis->outputs.size() - 1), genesis->outputs.back().value}});
  // The genesis already went through a mempool test, so the later check compares against this
  // count and not against zero.
  const std::size_t tests_before = node_.calls_of("testmempoolaccept");

  EXPECT_FALSE(checkpoint());
  for (int i = 0; i < 3; ++i) append(Kind::Quest, "quest complete");
  EXPECT_FALSE(level_up());
  // The observer captures held and its mutex by reference, so it is removed before the test reads
  // the list without the lock and before those locals go away.
  observe_held(nullptr);
  EXPECT_EQ(node_.calls_of("testmempoolaccept"), tests_before);
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 1u);
  ASSERT_EQ(held.size(), 2u);
  // Each spends the genesis covenant output; they are judged one at a time after it.
  for (const auto& raw : held) {
    testing::VmCheck vm;
    vm.coin(std::string(64, 'b'), 0, 80'000, testing::p2pkh_script(key_hash_));
    vm.seen(node_.sent()[0]);
    vm.seen(raw);
    vm.expect_all_valid();
    EXPECT_EQ(tx_of(raw)->inputs[0].prevout, (vesk::tx::Outpoint{genesis->id(), 0}));
  }
  // A level-up may change the level and points and nothing else. The held checkpoint recorded
  // nothing, so the root must still be the one from the genesis. Its quest and the three appended
  // here make four, hence 300 points.
  EXPECT_EQ(*StateCommitment::from_bytes(tx_of(held[1])->outputs[0].token->commitment),
            [&] {
              auto c = *StateCommitment::from_bytes(genesis->outputs[0].token->commitment);
              c.level = 2;
              c.points = 300;
              return c;
            }());
}

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(Progression, CheckpointRefusalsComeInTheirOrder) {
  const testing::ScopedEnv gate(kMintGate, "1");
  struct Case {
    const char* name;
    // Empty means that no covenant is tracked at all, which is the "not anchored" case.
    std::optional<vesk::Bytes> commitment;
    std::vector<testing::NodeCoin> coins;
    std::string error;
  };
  const std::string a(64, 'a'), b(64, 'b');
  auto unchanged = [&] { return std::optional<vesk::Bytes>(); };
  // The first three cases hold a 90,000 coin, so a lack of money cannot be the reason for the
  // refusal. The "poor" case adds up to 1800 + 1700 + 900 = 4400, but what counts is one coin
  // above 1800, and a coin of exactly 1800 does not pass. The malformed id belongs to a coin that
  // is large enough, so it is reached only after the money check.
  const std::vector<Case> cases = {
      {"not anchored", std::nullopt, {{a, 0, 90'000}}, "I'm not anchored yet — there's nothing to checkpoint."},
      {"58 bytes", vesk::Bytes(58, 1), {{a, 0, 90'000}}, "My commitment is unreadable — I can't checkpoint safely."},
      {"60 bytes", vesk::Bytes(60, 1), {{a, 0, 90'000}}, "My commitment is unreadable — I can't checkpoint safely."},
      {"poor", bytes_of(commitment_at(1)), {{a, 0, 1800}, {a, 1, 1700}, {b, 0, 900}},
       "I can't afford to checkpoint — it costs ~1500 sats in fees and I hold 4400 sats (I need one coin over 1800). "
       "Send a little BCH to {address} first."},
      {"malformed", bytes_of(commitment_at(1)), {{"xyz", 0, 90'000}}, "One of my on-chain references was malformed."},
  };
  (void)unchanged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_node();
    node_.coins(c.coins);
    if (c.commitment) track(*c.commitment);
    std::string error = c.error;
    // The Vesk's address is known only at run time, so the expected sentence is completed here.
    // The 9 is the length of "{address}".
    if (auto at = error.find("{address}"); at != std::string::npos) error.replace(at, 9, address_);
    EXPECT_EQ(checkpoint().error(), error);
    EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
    finish();
  }

  // An unchanged root.
  use_node();
  track(bytes_of(commitment_at(1)));
  // track() adds a memory line, so the root has to be computed after it. Anything appended between
  // this point and the checkpoint would change the log's root again and the refusal would not
  // come.
  StateCommitment same = commitment_at(1);
  same.merkle_root = vesk::memory::merkle_root(world_->state().lock()->memory.log);
  world_->state().lock()->onchain.covenant->commitment = bytes_of(same);
  EXPECT_EQ(checkpoint().error(), "My memory hasn't changed since my last anchor — nothing new to write.");
}

TEST_F(Progression, OfTwoEqualLargestCoinsTheFirstListedIsSpentAnd1801GoesAhead) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  // 1801 is the smallest coin that gets past the check for one coin over 1800. With two of equal
  // size, only the order of the list can decide between them.
  node_.coins({{std::string(64, '1'), 0, 1801}, {std::string(64, '2'), 0, 1801}});
  track(bytes_of(commitment_at(1)));
  const auto result = checkpoint();
  // The fee leaves change of the funding coin; what counts is which coin went in.
  ASSERT_EQ(node_.tested().size(), 1u) << (result ? *result : result.error());
  // Input 0 is the covenant and input 1 the funding coin. The tested transaction is examined, so
  // the check does not depend on how the act ended afterwards.
  EXPECT_EQ(tx_of(node_.tested()[0])->inputs[1].prevout.txid.hex(), std::string(64, '1'));
}

TEST_F(Progression, LevelArithmeticDecidesWhatCanBeClaimed) {
  struct Case {
    const char* name;
    int quests;
    std::uint8_t level;
    std::uint32_t points;
    std::string error;
  };
  // With 4 quests the points are 300 and the next level is at 600, so 300 are missing; with 1
  // quest there are 0 points and again 300 missing. An on-chain level above the earned one is
  // reported as it stands and never lowered. 299 quests give 29,800 points, past the 29,700 of
  // level 100, and at that cap 0 are missing.
  const std::vector<Case> cases = {
      {"on-chain L2 with 4 quests", 4, 2, 300,
       "I'm already at level 2 — the level my 4 completed quests have earned. 300 more XP and I'll have earned the "
       "next."},
      {"1 quest", 1, 1, 0,
       "I'm already at level 1 — the level my 1 completed quests have earned. 300 more XP and I'll have earned the next."},
      {"a level above the earned", 4, 7, 0,
       "I'm already at level 7 — the level my 4 completed quests have earned. 300 more XP and I'll have earned the next."},
      {"at the cap", 299, 100, 0,
       "I'm already at level 100 — the level my 299 completed quests have earned. 0 more XP and I'll have earned the "
       "next."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_sim();
    track(bytes_of(commitment_at(c.level, c.points)));
    for (int i = 0; i < c.quests; ++i) append(Kind::Quest, "quest complete");
    EXPECT_EQ(level_up().error(), c.error);
    finish();
  }
}

TEST_F(Progression, TheLevelUpTaskHandsItsOkToTheMindAndSaysNothing) {
  use_sim();
  give_mind();
  fund(50'000);
  mint();
  for (int i = 0; i < 3; ++i) append(Kind::Quest, "quest complete");
  // Both counts are taken after the genesis and the quests, so whatever those made the mind do or
  // say is not charged to the level-up.
  const std::size_t life_before = streamed_requests().size();
  const std::size_t said_before = said().size();
  fakes::run_for(rt_, level_up_task(world_));
  // The task hands its result over without returning it, so the resulting request is waited for
  // before anything is counted.
  settle();
  EXPECT_EQ(said().size(), said_before);
  const auto life = streamed_requests();
  ASSERT_EQ(life.size(), life_before + 1);
  const std::string content = life.back().at("messages").back().at("content");
  EXPECT_TRUE(content.starts_with("[Life event]\nYou have claimed level 2 on-chain (up from level 1)")) << content;
  const auto line = act_lines().back();
  EXPECT_TRUE(line.first.starts_with("levelUp (sim) txid=")) << line.first;
  // The genesis quest and the three appended ones make four, hence 300 points and the step from
  // level 1 to 2.
  EXPECT_TRUE(line.first.ends_with(" L1→L2 xp=300")) << line.first;
  vm_.expect_all_valid();
}

// ---- a lagging tracker -------------------------------------------------------------------------

TEST_F(Progression, ALaggingTrackerAdoptsTheListedStateNftOrRefusesToBuild) {
  const testing::ScopedEnv gate(kMintGate, "1");
  // The State NFT the tracker lags behind: confirmed (only a scan of the UTXO set finds it, the
  // wallet having missed it), unconfirmed (the wallet lists it, when asked for tokens), or gone.
  enum class Where { Scanned, Wallet, Nowhere };
  for (const Where where : {Where::Scanned, Where::Wallet, Where::Nowhere}) {
    SCOPED_TRACE(where == Where::Scanned ? "scanned" : where == Where::Wallet ? "in the wallet" : "nowhere");
    use_node();
    node_coin(std::string(64, 'b'), 0, 9'000);
    track(bytes_of(commitment_at(1)));
    const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
    const auto redeem = *vesk::covenant::redeem_script(oracle);
    StateCommitment moved = commitment_at(2, 300);
    moved.merkle_root[0] = 7;
    const std::string later(64, 'c');
    // Marks the tracked output as spent. The checkpoint then has to look for the State NFT
    // elsewhere before it can build.
    node_.spent({std::string(64, 'd') + ":0"});
    // The row matches the tracker where identity matters: the same category, and the locking
    // script derived from this Vesk's own oracle key. The id, level, points and root differ, as
    // they would after a level-up that was never recorded.
    const Json rows = Json::array({{{"txid", later}, {"vout", 0}, {"amount", 0.000012},
                                    {"scriptPubKey", vesk::hex::encode(vesk::covenant::locking_script(redeem))},
                                    {"tokenData", {{"category", std::string(64, 'e')}, {"amount", "0"},
                                                   {"nft", {{"capability", "mutable"},
                                                            {"commitment", vesk::hex::encode(bytes_of(moved))}}}}}}});
    node_.scanned(where == Where::Scanned ? rows : Json::array());
    node_.token_rows(where == Where::Wallet ? rows : Json::array());
    const std::size_t tests_before = node_.calls_of("testmempoolaccept");
    const auto result = checkpoint();
    if (where != Where::Nowhere) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(node_.tested().size(), tests_before + 1);
      EXPECT_EQ(tx_of(node_.tested().back())->inputs[0].prevout.txid.hex(), later);
      // The tracker still said level 1. Building on that old commitment would have tried to write
      // the level back down, so the commitment has to be adopted together with the outpoint, and
      // the Vesk's own level has to follow it.
      EXPECT_EQ(stored_commitment().level, 2) << "the level came with the adopted commitment";
      EXPECT_EQ(world_->state().lock()->vesk.level, 2);
    } else {
      EXPECT_EQ(result.error(), "My covenant isn't where I left it — nothing was sent.");
      // The refusal comes before anything is offered to the node, so no transaction is built on an
      // output already known to be spent.
      EXPECT_EQ(node_.calls_of("testmempoolaccept"), tests_before);
    }
    finish();
  }

  // A listing that fails is not a missing covenant: its own sentence, and still no build.
  use_node();
  node_coin(std::string(64, 'b'), 0, 9'000);
  track(bytes_of(commitment_at(1)));
  node_.spent({std::string(64, 'd') + ":0"});
  // Here the search itself fails, so nothing is known about where the covenant is. The answer
  // passes on the node's own error and does not claim that the covenant is gone.
  node_.listing_fails("Wallet file not specified");
  const std::size_t tested_before = node_.tested().size();
  EXPECT_EQ(checkpoint().error(), "I couldn't read my coins just now — listunspent: {\"code\":-4,\"message\":\"Wallet file not specified\"}.");
  EXPECT_EQ(node_.tested().size(), tested_before);
}

// ---- badges -------------------------------------------------------------------------------------

TEST_F(Progression, BadgeBudgetsAndTheirTopUpSentences) {
  EXPECT_EQ(badge_budget(3, false), 7200u);
  EXPECT_EQ(badge_budget(1, true), 2400u);

  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  track(bytes_of(commitment_at(2)), std::string(64, 'd'), std::string(64, 'e'));
  for (int i = 0; i < 2; ++i) append(Kind::Quest, "quest complete");
  world_->state().lock()->vesk.anchored = true;
  // One satoshi below the 7200 needed for three badges without a registry, which pins the boundary
  // and the plural wording.
  node_.coins({{std::string(64, 'b'), 1, 7199}});
  EXPECT_EQ(badges().error(),
            "Minting 3 badges needs about 7200 sats in one spendable coin — a little top-up and I can claim them.");
  finish();

  use_node();
  // Two of the three badges are on record and a registry exists, so one badge is left and the need
  // falls to 2400. The coin of 2399 is again one short, and the sentence turns singular.
  with_registry(std::string(64, 'f'), {{"brth", std::string(64, '1')}, {"chrn", std::string(64, '2')}});
  node_.coins({{std::string(64, 'b'), 1, 2399}});
  EXPECT_EQ(badges().error(),
            "Minting 1 badge needs about 2400 sats in one spendable coin — a little top-up and I can claim it.");
}

TEST_F(Progression, ASpentMintingTokenThatLeadsNowhereIsNeitherBuiltOnNorReplaced) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  with_registry(std::string(64, 'a'), {{"brth", std::string(64, 'a')}});
  // This coin would pay for a new registry and its badges, and it sits at output 0 as a token
  // genesis requires. The refusal therefore cannot come from a lack of funds.
  node_.coins({{std::string(64, 'b'), 0, 20'000}});
  node_.spent({std::string(64, 'a') + ":0"});
  EXPECT_EQ(badges().error(), kRegistryMissing);
  EXPECT_EQ(node_.calls_of("testmempoolaccept"), 0u);
  EXPECT_EQ(store::load_state(home()).skills_category, std::nullopt) << "nothing recorded";
  // The old id stays in memory, so a later claim can look for the token again. Clearing it would
  // let that claim start a second registry and split the badges over two categories.
  EXPECT_EQ(world_->state().lock()->onchain.minting_token_txid, std::string(64, 'a'));
}

TEST_F(Progression, AMintingTokenSomeoneElseMadeIsNotTakenForTheRegistry) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_.keep_ledger();
  track(bytes_of(commitment_at(1)), std::string(64, 'd'), std::string(64, 'e'));
  world_->state().lock()->vesk.anchored = true;
  const vesk::Bytes own = testing::p2pkh_script(key_hash_);
  // The Vesk's own coin is at output 0, so its registry can spend it directly without a tidy, and
  // the category will be this coin's id.
  node_.pay({std::string(64, 'b'), 0, 20'000, own, std::nullopt, true});
  // A stranger spends a coin of their own into a minting token paid to the Vesk's address, which
  // the node's wallet already watches.
  ASSERT_EQ(fakes::run_for(rt_, chain::setup_watch_wallet_checked(*world_->chain(), address_, "vesk")), std::nullopt);
  const auto stranger = vesk::SecretKey::generate();
  const std::string coin(64, '9');
  node_.pay({coin, 0, 5'000, testing::p2pkh_script(vesk::identity::hash160(stranger.public_key().compressed())),
             std::nullopt, true});
  vesk::tx::Transaction gift;
  gift.inputs.push_back({*vesk::tx::outpoint_from_hex(coin, 0), vesk::tx::p2pkh_unlock(vesk::Bytes(65, 1), stranger.public_key())});
  // The gift carries a minting token and pays the Vesk's own script, so by its output alone it
  // resembles a registry. The difference lies in its input, which is a coin of the stranger's.
  gift.outputs.push_back({800, vesk::tx::TokenData{*vesk::tx::txid_from_hex(coin), vesk::tx::NftCapability::Minting, {}}, own});
  ASSERT_TRUE(fakes::run_for(rt_, chain::broadcast(*world_->chain(), vesk::tx::FinalTransaction(gift).wire())));

  const auto claimed = badges();
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(node_.sent().size(), 3u) << "the gift, a registry of its own and its badge";
  const auto registry = tx_of(node_.sent()[1]);
  ASSERT_TRUE(registry->outputs[0].token);
  // The category is the id of the Vesk's own coin and not the stranger's, which shows that the
  // badge was minted from a registry the Vesk made itself.
  EXPECT_EQ(registry->outputs[0].token->category.hex(), std::string(64, 'b'));
  EXPECT_EQ(store::load_state(home()).skills_category, std::string(64, 'b'));
  EXPECT_EQ(node_.outputs_of(own).front().txid, vesk::tx::FinalTransaction(gift).id().hex()) << "the gift untouched";
}

TEST_F(Progression, ARejectedSecondMintLeavesTheFirstAndTheNextClaimMintsTheRest) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_coin(std::string(64, 'b'), 0, 80'000);
  mint();
  const auto genesis = tx_of(node_.sent()[0]);
  append(Kind::Quest, "quest complete: a walk");  // Chronicler earned too
  // No registry and the change away from output 0: tidy, registry, then the mints; the node
  // refuses its fourth test, the second mint.
  node_coin(genesis->id().hex(), static_cast<std::uint32_t>(genesis->outputs.size() - 1), genesis->outputs.back().value);
  // The count starts at this call and leaves out the genesis: tidy 1, registry 2, First Breath 3,
  // Chronicler 4.
  node_.reject("bad-txns-premature", 4);
  const auto first = badges();
  // A claim that minted at least one badge counts as a success even when it stopped early. The
  // reason goes into the brackets at the end of the answer.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first,
            "Minted on-chain, soulbound to me: 🌱 First Breath. Not handed to me — proof of what I've done, and they "
            "travel with me wherever I go. (I couldn't finish the rest — the node rejected the Chronicler badge — "
            "bad-txns-premature.)");
  ASSERT_EQ(node_.sent().size(), 4u) << "genesis, tidy, registry, one mint";
  auto state = store::load_state(home());
  ASSERT_EQ(state.earned_badges.size(), 1u);
  const auto minted = tx_of(node_.sent()[3]);
  // The stored minting id is that of the last mint that went through. Had the refused one been
  // recorded, the next claim would try to spend an output that does not exist.
  EXPECT_EQ(state.minting_token_txid, minted->id().hex());

  // The next claim mints only the rest, from the stored registry, without a tidy.
  node_.reject(std::nullopt);
  // Clears the old coins first, so that the change of the successful mint, at its output 2, is the
  // one coin offered to the next claim.
  node_.coins({});
  node_coin(minted->id().hex(), 2, minted->outputs[2].value);
  const auto second = badges();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->starts_with("Minted on-chain, soulbound to me: 📜 Chronicler.")) << *second;
  ASSERT_EQ(node_.sent().size(), 5u);
  EXPECT_EQ(tx_of(node_.sent()[4])->inputs[0].prevout, (vesk::tx::Outpoint{minted->id(), 0}));
  state = store::load_state(home());
  ASSERT_EQ(state.earned_badges.size(), 2u);
  node_transactions_to_vm();
  vm_.expect_all_valid();
}

TEST_F(Progression, ARegistryWhoseFirstMintFailedIsKeptForTheNextClaim) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_coin(std::string(64, 'b'), 0, 80'000);
  mint();
  // A coin at output 0: no tidy, so the claim's second test is the mint.
  node_.coins({});
  node_coin(std::string(64, 'c'), 0, 20'000);
  // Counted from this call, the registry is test 1 and the First Breath mint is test 2.
  node_.reject("bad-txns-premature", 2);
  // Nothing was minted, so the reason stands alone as the error, unlike the partial claim above,
  // which succeeds with a remark.
  EXPECT_EQ(badges().error(), "the node rejected the First Breath badge — bad-txns-premature");
  ASSERT_EQ(node_.sent().size(), 2u) << "genesis, registry";
  const auto registry = tx_of(node_.sent()[1]);
  auto state = store::load_state(home());
  // The registry is saved before the first mint is known to succeed. Without that, the next claim
  // would pay for another registry under another category.
  EXPECT_EQ(state.skills_category, std::string(64, 'c'));
  EXPECT_EQ(state.minting_token_txid, registry->id().hex());
  EXPECT_TRUE(state.earned_badges.empty());

  // One badge with the registry kept: 1600 + 300 + 500.
  node_.reject(std::nullopt);
  node_.coins({{registry->id().hex(), 1, 2399}});
  EXPECT_EQ(badges().error(),
            "Minting 1 badge needs about 2400 sats in one spendable coin — a little top-up and I can claim it.");
  node_.coins({});
  // The registry's change is at its output 1. It funds the mint, while the minting token at output
  // 0 goes in first.
  node_coin(registry->id().hex(), 1, registry->outputs[1].value);
  const auto claimed = badges();
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed->starts_with("Minted on-chain, soulbound to me: 🌱 First Breath.")) << *claimed;
  ASSERT_EQ(node_.sent().size(), 3u);
  const auto minted = tx_of(node_.sent()[2]);
  EXPECT_EQ(minted->inputs[0].prevout, (vesk::tx::Outpoint{registry->id(), 0}));
  EXPECT_EQ(minted->inputs[1].prevout, (vesk::tx::Outpoint{registry->id(), 1}));
  EXPECT_EQ(node_.sent().size(), 3u) << "no second registry";
  state = store::load_state(home());
  EXPECT_EQ(state.minting_token_txid, minted->id().hex());
  ASSERT_EQ(state.earned_badges.size(), 1u);
  node_transactions_to_vm();
  vm_.expect_all_valid();
}

TEST_F(Progression, TheClaimsAnswerListsWhatWasMintedAndWhyTheRestWasNot) {
  const std::vector<std::string> two = {"🌱 First Breath", "📜 Chronicler"};
  const std::vector<std::string> none;
  const std::string head =
      "Minted on-chain, soulbound to me: 🌱 First Breath, 📜 Chronicler. Not handed to me — proof of what I've done, "
      "and they travel with me wherever I go.";
  // The first list holds badges found on the chain, the second those minted now, and the last
  // argument says why the claim stopped early. An answer with at least one badge in either list is
  // a success; with both empty the reason itself becomes the error.
  EXPECT_EQ(*badge_answer(none, two, std::nullopt), head);
  EXPECT_EQ(*badge_answer(none, two, "the node rejected the Ascendant badge — x"),
            head + " (I couldn't finish the rest — the node rejected the Ascendant badge — x.)");
  EXPECT_EQ(*badge_answer(none, two, "I ran low on coin before finishing."),
            head + " (I couldn't finish the rest — I ran low on coin before finishing..)");
  EXPECT_EQ(badge_answer(none, none, "I ran low on coin before finishing.").error(), "I ran low on coin before finishing.");
  EXPECT_EQ(badge_answer(none, none, std::nullopt).error(), "There was nothing new to mint.");

  // Badges a lost record missed are found, never said to be minted.
  const std::string found =
      "I found 🌱 First Breath, 📜 Chronicler on the chain already, soulbound to me — my record caught up; nothing was "
      "minted.";
  EXPECT_EQ(*badge_answer(two, none, std::nullopt), found);
  EXPECT_EQ(*badge_answer(two, none, "I ran low on coin before finishing."),
            found + " (I couldn't finish the rest — I ran low on coin before finishing..)");
  const std::vector<std::string> ascendant = {"🏔 Ascendant"};
  // When both lists are filled, the minted badges lead and the found ones follow in a sentence of
  // their own, so a badge that was merely found is not counted as new.
  const auto both = badge_answer(two, ascendant, std::nullopt);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->starts_with("Minted on-chain, soulbound to me: 🏔 Ascendant.")) << *both;
  EXPECT_TRUE(both->ends_with(" I found 🌱 First Breath, 📜 Chronicler on the chain already — my record caught up."))
      << *both;
}

// ---- on an Electrum server ------------------------------------------------------------------------

TEST_F(Progression, OnElectrumTheCovenantActsReadTheCovenantScriptsUnspentList) {
  const testing::ScopedEnv gate(kMintGate, "1");
  // Under protocol 1.4 a server leaves token outputs out of every list that does not ask.
  for (const char* version : {"1.5", "1.4"}) {
    SCOPED_TRACE(version);
    testing::ScriptedElectrum electrum;
    electrum.negotiate(version);
    use(electrum.backend());
    // The Vesk is paid at output 0 of a transaction the server knows: the genesis' category.
    const auto owner = vesk::SecretKey::generate();
    const auto owner_script = testing::p2pkh_script(vesk::identity::hash160(owner.public_key().compressed()));
    // vm_ collects the transactions of both rounds and judges them after the loop. A different
    // coin id for each version keeps the two histories from claiming the same outpoint.
    const std::string coin(64, version == std::string("1.5") ? 'b' : 'a');
    electrum.pay(owner_script, coin, 0, 81'000);
    vm_.coin(coin, 0, 81'000, owner_script);
    const auto funding = testing::payment_from(owner, coin, 81'000, testing::p2pkh_script(key_hash_), 80'000);
    ASSERT_TRUE(fakes::run_for(rt_, chain::broadcast(*world_->chain(), funding.wire())));
    // Later indexes are relative to this count: paid is the genesis, paid + 1 the checkpoint, paid
    // + 2 the level-up and paid + 3 the checkpoint that catches up.
    const std::size_t paid = electrum.sent().size();

    // The genesis reached the server but neither its answer nor a lookup did: no record. The
    // next genesis finds the State NFT in the covenant script's list and adopts it without
    // sending anything.
    electrum.answers_lost(paid);
    electrum.lookups_fail(true, paid + 1);
    // Runs the genesis directly and drops its result, because this attempt is meant to end without
    // a confirmed outcome. The transaction did go out, but no covenant may be recorded for it.
    fakes::run_for(rt_, mint_genesis(world_));  // its look waits for the server to answer
    ASSERT_EQ(electrum.sent().size(), paid + 1);
    ASSERT_FALSE(world_->state().lock()->onchain.covenant);
    electrum.answers_lost(std::nullopt);
    electrum.lookups_fail(false);
    mint();
    // The count has not moved: the second genesis took over the State NFT already on the chain.
    // Sending again would have created a second covenant for the same Vesk.
    ASSERT_EQ(electrum.sent().size(), paid + 1);
    const auto genesis = tx_of(electrum.sent()[paid]);
    ASSERT_TRUE(world_->state().lock()->onchain.covenant);
    EXPECT_EQ(world_->state().lock()->onchain.covenant->txid, genesis->id().hex());

    // A checkpoint and a level-up, each finding its covenant output where the tracker says.
    const auto first = checkpoint();
    ASSERT_TRUE(first) << first.error();
    for (int i = 0; i < 3; ++i) append(Kind::Quest, "quest complete");
    const auto up = level_up();
    ASSERT_TRUE(up) << up.error();
    ASSERT_EQ(electrum.sent().size(), paid + 3);

    // A tracker left at the spent genesis output catches up with the listed State NFT.
    const auto genesis_tracker =
        world::CovenantTracker{genesis->id().hex(), genesis->outputs[0].token->category.hex(),
                               genesis->outputs[0].token->commitment, genesis->outputs[0].value};
    world_->state().lock()->onchain.covenant = genesis_tracker;
    // A fresh memory line makes sure that the log's root differs from the adopted commitment, so
    // the checkpoint cannot be refused as unchanged.
    append(Kind::Conversation, "owner: one more");
    const auto caught_up = checkpoint();
    ASSERT_TRUE(caught_up) << caught_up.error();
    ASSERT_EQ(electrum.sent().size(), paid + 4);
    // The tracker pointed at the genesis output, yet the input is output 0 of the level-up, the
    // newest link in the chain. Level 2 comes back with it.
    EXPECT_EQ(tx_of(electrum.sent()[paid + 3])->inputs[0].prevout, (vesk::tx::Outpoint{tx_of(electrum.sent()[paid + 2])->id(), 0}));
    EXPECT_EQ(stored_commitment().level, 2);

    // Gone from the list: nothing is built.
    world_->state().lock()->onchain.covenant = genesis_tracker;
    const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
    electrum.forget(vesk::covenant::locking_script(*vesk::covenant::redeem_script(oracle)));
    append(Kind::Conversation, "owner: and another");
    EXPECT_EQ(checkpoint().error(), kCovenantMissing);
    EXPECT_EQ(electrum.sent().size(), paid + 4);

    // The server exists for one round only, so its transactions are copied to the VM before the
    // round ends.
    for (const auto& raw : electrum.sent()) vm_.seen(raw);
    finish();
  }
  vm_.expect_all_valid();
}

TEST_F(Progression, OnElectrumARegistryWhoseRecordWasLostIsFoundAndBuiltOn) {
  const testing::ScopedEnv gate(kMintGate, "1");
  testing::ScriptedElectrum electrum;
  electrum.negotiate("1.4");
  use(electrum.backend());
  const auto p2pkh = testing::p2pkh_script(key_hash_);
  electrum.pay(p2pkh, std::string(64, 'b'), 0, 80'000);
  vm_.coin(std::string(64, 'b'), 0, 80'000, p2pkh);
  mint();
  ASSERT_EQ(electrum.sent().size(), 1u);

  // The claim's tidy goes out, then its registry genesis, whose answer is lost and which no
  // lookup can find: the claim ends there, no record.
  electrum.answers_lost(2);
  electrum.lookups_fail(true);
  EXPECT_TRUE(badges().error().starts_with("I can't tell whether my skills registry reached the chain — "));
  ASSERT_EQ(electrum.sent().size(), 3u);
  // The claim cannot tell whether the registry arrived, so it records none. Only the error's
  // opening is compared, because the cause follows it.
  EXPECT_EQ(world_->state().lock()->onchain.skills_category, std::nullopt);
  electrum.answers_lost(std::nullopt);
  electrum.lookups_fail(false);

  const auto claimed = badges();
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(electrum.sent().size(), 4u) << "one mint on the registry that went out, no second registry";
  const auto registry = tx_of(electrum.sent()[2]);
  const auto minted = tx_of(electrum.sent()[3]);
  // The mint spends output 0 of the registry from the broken-off claim. The category and the
  // minting id, missing from the record until now, are both on disk afterwards.
  EXPECT_EQ(minted->inputs[0].prevout, (vesk::tx::Outpoint{registry->id(), 0}));
  const auto state = store::load_state(home());
  EXPECT_EQ(state.skills_category, registry->outputs[0].token->category.hex());
  EXPECT_EQ(state.minting_token_txid, minted->id().hex());
  for (const auto& raw : electrum.sent()) vm_.seen(raw);
  vm_.expect_all_valid();
  finish();  // while the server is there to answer the registry's look
}

TEST_F(Progression, TwoClaimsAtOnceMintOnce) {
  use_sim();
  fund(50'000);
  mint();
  // Both claims are started before either result is awaited, so they can overlap on the runtime.
  // Awaiting the first before starting the second would test nothing but a repeated claim.
  auto one = boost::asio::co_spawn(rt_.executor(), mint_badges(world_), boost::asio::use_future);
  auto two = boost::asio::co_spawn(rt_.executor(), mint_badges(world_), boost::asio::use_future);
  const auto a = one.get();
  const auto b = two.get();
  settle();
  // Exactly one may succeed. The other must answer that nothing is left to claim, which means it
  // saw the winner's badge on record and did not fail on a coin already spent.
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error(), "There's nothing to claim — I haven't earned a new badge.");
}

}  // namespace
}  // namespace dozez::acts
