// What the on-chain acts take from a World and store in it: the plans, the records with the
// state.json each leaves (and a reopened World reads back), the badges still to mint, the own
// transaction note, the melt's preflight and plan, and every operation's answer when poisoned.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "node/registries.hpp"
#include "store/vesk_state.hpp"
#include "support/test_data.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/identity.hpp"
#include "vesk/level.hpp"
#include "vesk/memory.hpp"
#include "world/act_ops.hpp"
#include "world/memory_world.hpp"
#include "world/open.hpp"
#include "world/operations.hpp"
#include "world/summary.hpp"
#include "world/support.hpp"

namespace dozez::world {
namespace {

namespace fs = std::filesystem;
namespace mem = vesk::memory;
using vesk::covenant::StateCommitment;

// Repeats a two-digit pair 32 times, giving the 64 hex digits of a transaction id or category:
// "a1" becomes "a1a1" and so on.
std::string hex_of(std::string_view pair) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}

// Every id below has its own fill, so an id stored in the wrong field shows up at once in a
// comparison or a golden file.
const std::string kGenesisTxid = hex_of("a1");
const std::string kCategory = hex_of("c0");
const std::string kCheckpointTxid = hex_of("b2");
const std::string kLevelUpTxid = hex_of("d3");
const std::string kSkillsCategory = hex_of("e4");
const std::string kRegistryTxid = hex_of("f5");
const std::string kBadge1Txid = hex_of("16");
const std::string kBadge2Txid = hex_of("27");

// The key hash is the same in every commitment made here, so two of them differ just in root,
// points and level. The root is one repeated byte and not the root of a real log; the records
// store it as given.
StateCommitment commitment(std::uint8_t root_fill, std::uint32_t points, std::uint8_t level) {
  StateCommitment c;
  c.merkle_root.fill(root_fill);
  c.key_hash.fill(0x5e);
  c.points = points;
  c.level = level;
  return c;
}

// The tracker keeps a commitment in its serialized form, so expected trackers are built from these
// bytes.
vesk::Bytes bytes_of(const StateCommitment& c) {
  const auto b = c.to_bytes();
  return vesk::Bytes(b.begin(), b.end());
}

// ---- Records ----------------------------------------------------------------------------------

class ActRecords : public testing::DataDirTest {
 protected:
  // The folder follows from the id derived from the phrase and the account number. Calling this
  // twice with the same number therefore opens the same folder again, which is how the tests
  // reopen a World.
  WorldPtr open_account(std::uint32_t account) {
    const fs::path home = vesk_folder(testing::id_at(testing::kPhrase, account));
    // The folder is made before open is called on it; on a second call it already exists, which
    // create_directories accepts.
    fs::create_directories(home);
    auto world = open(data(), home, vesk::SecureString(testing::kPhrase), oracle_, account,
                      {events_, rt_.executor(), clock_});
    // The ASSERT macros need a function returning void, so a failed open is thrown and gtest
    // reports it as the test's failure.
    if (!world) throw std::runtime_error(world.error().message());
    return *world;
  }

  std::string state_file(const WorldPtr& world) {
    return testing::read_text(world->home() / store::kStateFile);
  }

  // state.json is the golden file byte for byte, and the World opened again from its folder
  // holds what the record left.
  void expect_recorded(const WorldPtr& world, const std::string& golden, bool summary_returns) {
    SCOPED_TRACE(golden);
    EXPECT_EQ(state_file(world), testing::read_test_data("world/records/" + golden));
    // The first World stays open meanwhile. The new one has a state of its own, so what it holds
    // must have come through the folder, and both locks below can be held together.
    auto again = open_account(world->account());
    auto before = world->state().lock();
    auto after = again->state().lock();
    // Both states are turned into the text of state.json and compared, so a difference in a
    // persisted field fails here. The reserve and the covenant are then compared as the live state
    // holds them.
    EXPECT_EQ(store::state_text(persisted_state(*after)),
              store::state_text(persisted_state(*before)));
    EXPECT_EQ(after->wallet.reserve_sats, before->wallet.reserve_sats);
    EXPECT_EQ(after->onchain.covenant, before->onchain.covenant);
    // The summary is compared just where the reopened World can derive the same one. The melt and
    // the level-up without a covenant pass false.
    if (summary_returns) {
      EXPECT_EQ(vesk_summary(*after), vesk_summary(*before));
    }
  }

  // This key is random in each run while the golden files are fixed, so nothing that depends on it
  // may reach state.json.
  vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  EventSender events_{16};
  // The clock stands still at a fixed value, so times written by a record are the same in every
  // run and can be part of a golden file.
  std::shared_ptr<runtime::ManualWallClock> clock_ =
      std::make_shared<runtime::ManualWallClock>(1'700'000'000'000);
};

// One Vesk's life from genesis to melt, each record leaving state.json as its golden file.
TEST_F(ActRecords, EachRecordWritesStateJsonAndAReopenedWorldShowsIt) {
  auto world = open_account(0);
  {
    // The braces end the lock before set_first_words is called, because that call works on the
    // same state.
    auto s = world->state().lock();
    s->vesk.name = "Ember";
    s->profile.origin = "kindled in a test";
  }
  // The words are trimmed and kept in memory. No file is written yet, as the check below shows;
  // genesis.json is the first state compared.
  ASSERT_TRUE(set_first_words(*world, " \n I was here first. \t"));
  EXPECT_EQ(world->state().lock()->profile.first_words, "I was here first.");
  EXPECT_FALSE(fs::exists(world->home() / store::kStateFile))
      << "the first words wait for the genesis";

  // The commitment starts with 0 points at level 1. The returned stage and summary must match what
  // the state holds after the record, which the following lines check on both sides.
  const auto genesis = record_genesis(*world, kGenesisTxid, kCategory, commitment(0x11, 0, 1));
  ASSERT_TRUE(genesis);
  EXPECT_EQ(genesis->stage, GenesisStage::Anchored);
  EXPECT_EQ(world->state().lock()->birth.genesis_stage, GenesisStage::Anchored);
  EXPECT_EQ(genesis->summary, vesk_summary(*world->state().lock()));
  EXPECT_TRUE(genesis->summary.anchored);
  EXPECT_EQ(genesis->summary.mint_txid, kGenesisTxid);
  EXPECT_EQ(genesis->summary.category, kCategory);
  // The reserve is kept in two places, the wallet and the tracker, and the record has to set both
  // to the same amount.
  EXPECT_EQ(world->state().lock()->wallet.reserve_sats, 1200u);
  EXPECT_EQ(world->state().lock()->onchain.covenant,
            (CovenantTracker{kGenesisTxid, kCategory, bytes_of(commitment(0x11, 0, 1)), 1200}));
  expect_recorded(world, "genesis.json", true);

  // A checkpoint moves the tracker to the new transaction and commitment. The category and the
  // 1200 of reserve carry over from the genesis.
  ASSERT_TRUE(record_checkpoint(*world, kCheckpointTxid, commitment(0x22, 100, 1)));
  EXPECT_EQ(world->state().lock()->onchain.covenant,
            (CovenantTracker{kCheckpointTxid, kCategory, bytes_of(commitment(0x22, 100, 1)),
                             1200}));
  expect_recorded(world, "checkpoint.json", true);

  const auto title = std::string(vesk::level::title(2));
  // The title is passed in by the caller and comes back as the tier. The tracker moves on to this
  // transaction in the same way as for a checkpoint.
  const auto levelled = record_level_up(*world, kLevelUpTxid, commitment(0x22, 300, 2), 2, title);
  ASSERT_TRUE(levelled);
  EXPECT_EQ(levelled->level, 2);
  EXPECT_EQ(levelled->tier, "Stacker");
  EXPECT_EQ(world->state().lock()->onchain.covenant->txid, kLevelUpTxid);
  expect_recorded(world, "level_up.json", true);

  ASSERT_TRUE(record_skills_registry(*world, kSkillsCategory, kRegistryTxid));
  expect_recorded(world, "registry.json", true);

  ASSERT_TRUE(record_badges_minted(*world, kBadge1Txid, "brth"));
  ASSERT_TRUE(record_badges_minted(*world, kBadge2Txid, "chrn"));
  // The minting token moves with each mint: after two badges it is found in the second
  // transaction, and a further mint would have to start from there.
  EXPECT_EQ(world->state().lock()->onchain.minting_token_txid, kBadge2Txid);
  expect_recorded(world, "badges.json", true);

  // The melt drops the tracker and sets the wallet's reserve to zero together, so no reserve is
  // left that a covenant would have to back.
  ASSERT_TRUE(record_melt(*world));
  EXPECT_FALSE(world->state().lock()->onchain.covenant);
  EXPECT_EQ(world->state().lock()->wallet.reserve_sats, 0u);
  // The melted Vesk keeps its name, birth and badges; the summary it had is no longer derived.
  expect_recorded(world, "melt.json", false);
}

// Without a covenant a checkpoint or level-up record leaves the tracker alone, still succeeds
// and still writes state.json; the level it took is not stored, so a reopened World is level 1.
TEST_F(ActRecords, RecordsWithoutACovenantStillPersistAndSucceed) {
  // No genesis is recorded for this account, so the state has no covenant when the checkpoint
  // record arrives.
  auto world = open_account(1);
  ASSERT_TRUE(record_checkpoint(*world, kCheckpointTxid, commitment(0x22, 100, 1)));
  EXPECT_TRUE(fs::exists(world->home() / store::kStateFile));

  // The answer repeats the level and tier from the arguments, even though no tracker takes them
  // up.
  const auto levelled =
      record_level_up(*world, kLevelUpTxid, commitment(0x22, 300, 2), 2, "Stacker");
  ASSERT_TRUE(levelled);
  EXPECT_EQ(levelled->level, 2);
  EXPECT_EQ(levelled->tier, "Stacker");
  EXPECT_FALSE(world->state().lock()->onchain.covenant);
  expect_recorded(world, "level_up_without_covenant.json", false);
  // Level 2 was answered above, but the folder does not hold it, so the World opened from it
  // starts at level 1 again.
  EXPECT_EQ(open_account(1)->state().lock()->vesk.level, 1);
}

// ---- Plans ------------------------------------------------------------------------------------

class ActPlans : public testing::MemoryWorldTest {
 protected:
  // One conversation entry and two quest entries. Later tests lean on these counts: the level-up
  // plan expects a quest count of 2, and the two quest entries are what earns the first badge.
  void SetUp() override {
    world_->state().lock()->wallet.address = "bitcoincash:qr-test-address";
    append(Kind::Conversation, "owner: hello");
    append(Kind::Quest, "quest complete: genesis mint");
    append(Kind::Quest, "memory checkpoint");
  }
  // Recomputed from the current log at each call, so it follows an append without any reset.
  mem::Hash256 log_root() { return mem::merkle_root(log()); }
};

// The identity digest binds the name and origin when there are any, the agent key and the
// root of the whole log, recomputed here from scratch.
TEST_F(ActPlans, TheGenesisPlanCarriesTheIdentityDigestOfWhatTheVeskIs) {
  struct Case {
    std::optional<std::string> name, origin;
  } cases[] = {{"Ember", "kindled in a test"},
               {"Ember", std::nullopt},
               {std::nullopt, "kindled"},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("-") + " / " + c.origin.value_or("-"));
    {
      // The lock is held just for these two assignments and is gone before genesis_plan reads the
      // same state.
      auto s = world_->state().lock();
      s->vesk.name = c.name;
      s->profile.origin = c.origin;
    }
    const auto plan = genesis_plan(*world_);
    ASSERT_TRUE(plan);
    auto s = world_->state().lock();
    const auto agent = s->keys.agent_key.public_key();
    // The parts are joined without separators: name, origin, 33 bytes of compressed public key, 32
    // bytes of root. A missing name or origin adds nothing. For "Ember" and "kindled in a test"
    // that makes 5 + 17 + 33 + 32 = 87 bytes; with neither, 65 remain.
    std::string preimage = c.name.value_or("") + c.origin.value_or("");
    preimage.append(reinterpret_cast<const char*>(agent.compressed().data()), 33);
    const auto root = mem::merkle_root(s->memory.log);
    preimage.append(reinterpret_cast<const char*>(root.data()), 32);

    // The digest is SHA-256 applied twice over the joined bytes, so changing the order or adding a
    // separator would give another identity.
    EXPECT_EQ(plan->identity_digest, vesk::crypto::sha256d(vesk::as_bytes(preimage)));
    EXPECT_EQ(plan->memory_root, root);
    EXPECT_EQ(plan->address, s->wallet.address);
    EXPECT_EQ(plan->agent_key, s->keys.agent_key);
    EXPECT_EQ(plan->oracle_public_key, s->keys.oracle_key.public_key().compressed());
  }
  // An entry appended since the last look is in the next plan's root.
  append(Kind::Conversation, "owner: one more");
  EXPECT_EQ(genesis_plan(*world_)->memory_root, log_root());
}

TEST_F(ActPlans, CovenantPlansAreEmptyWithoutACovenantAndPoisonedApart) {
  // The result has two layers. The outer one fails when the state is poisoned; the inner one is
  // empty when there is no covenant. A caller has to test both before using the plan.
  const auto no_checkpoint = checkpoint_plan(*world_);
  ASSERT_TRUE(no_checkpoint.has_value()) << "no covenant is not a poisoned lock";
  EXPECT_FALSE(*no_checkpoint);
  const auto no_levelup = levelup_plan(*world_);
  ASSERT_TRUE(no_levelup.has_value());
  EXPECT_FALSE(*no_levelup);

  set_covenant(commitment_with(log_root()));
  // The tracker is copied out and the lock ends with this statement, so the plans below can read
  // the state themselves.
  const auto tracker = *world_->state().lock()->onchain.covenant;
  const auto checkpoint = checkpoint_plan(*world_);
  ASSERT_TRUE(checkpoint && *checkpoint);
  const auto levelup = levelup_plan(*world_);
  ASSERT_TRUE(levelup && *levelup);
  {
    auto s = world_->state().lock();
    const auto oracle = s->keys.oracle_key.public_key().compressed();
    EXPECT_EQ((*checkpoint)->covenant, tracker);
    EXPECT_EQ((*checkpoint)->oracle_public_key, oracle);
    EXPECT_EQ((*checkpoint)->agent_key, s->keys.agent_key);
    EXPECT_EQ((*checkpoint)->memory_root, mem::merkle_root(s->memory.log));
    EXPECT_EQ((*checkpoint)->address, s->wallet.address);

    // The level-up plan carries the oracle's private key as well as its public one, and the number
    // of quest entries, 2 from SetUp. The checkpoint plan has the public key and the root of the
    // log.
    EXPECT_EQ((*levelup)->covenant, tracker);
    EXPECT_EQ((*levelup)->oracle_public_key, oracle);
    EXPECT_EQ((*levelup)->agent_key, s->keys.agent_key);
    EXPECT_EQ((*levelup)->oracle_key, s->keys.oracle_key);
    EXPECT_EQ((*levelup)->quest_count, 2u);
    EXPECT_EQ((*levelup)->address, s->wallet.address);
  }

  // The lock from the block above has to be released by now. With the covenant still set, both
  // plans must report the poisoning and not an empty plan.
  poison();
  EXPECT_EQ(checkpoint_plan(*world_).error(), Poisoned{});
  EXPECT_EQ(levelup_plan(*world_).error(), Poisoned{});
}

// Badges come in table order: earned by the rule, not yet minted (by exact skill id).
TEST_F(ActPlans, BadgesToMintAreTheEarnedUnmintedOnesInTableOrder) {
  // Asks for a new plan at each call, so every comparison below sees the state as it is at that
  // moment.
  const auto codes = [&] {
    std::vector<std::string_view> out;
    const auto plan = badges_to_mint(*world_);
    for (const auto& badge : plan->badges) out.push_back(badge.id);
    return out;
  };
  using Codes = std::vector<std::string_view>;
  EXPECT_EQ(codes(), (Codes{"chrn"})) << "two quest entries earn the Chronicler only";
  EXPECT_FALSE(badges_to_mint(*world_)->covenant_category);

  {
    auto s = world_->state().lock();
    s->vesk.anchored = true;
  }
  // The anchored mark and the covenant together add brth and asnd. chrn was earned first but still
  // stands between them, since the order comes from the table and not from when a badge was
  // earned.
  set_covenant(commitment_with(log_root(), 2));
  EXPECT_EQ(codes(), (Codes{"brth", "chrn", "asnd"}));

  {
    auto s = world_->state().lock();
    // Of these three rows just chrn matches a badge of the table. "BRTH" does not count as brth,
    // so that badge is still to be minted, and the unknown "zzzz" changes nothing.
    s->onchain.earned_badges = {
        {"chrn", kBadge1Txid}, {"BRTH", kBadge2Txid}, {"zzzz", kBadge2Txid}};
    s->onchain.skills_category = kSkillsCategory;
    s->onchain.minting_token_txid = kBadge1Txid;
  }
  EXPECT_EQ(codes(), (Codes{"brth", "asnd"})) << "another case is another code";

  const auto plan = badges_to_mint(*world_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->badges.front().name, "First Breath");
  EXPECT_EQ(plan->badges.front().icon, SKILL_BADGES[0].icon);
  // The 64 letters are the category that the fixture's set_covenant puts into the tracker. The
  // plan takes it from there and keeps it apart from the skills category.
  EXPECT_EQ(plan->covenant_category, std::string(64, 'd'));
  EXPECT_EQ(plan->skills_category, kSkillsCategory);
  EXPECT_EQ(plan->minting_token_txid, kBadge1Txid);
  EXPECT_EQ(plan->address, world_->state().lock()->wallet.address);

  // A table of one, read from the same state.
  const std::vector<SkillBadge> one{SKILL_BADGES[2]};
  EXPECT_EQ(unminted_badge_codes(one, *world_->state().lock()).size(), 1u);
}

TEST_F(ActPlans, TheMeltTakesNameIdAndGenesisAndCopiesTheEstate) {
  // The preflight has no failure result: without a name it gives a fallback text, and without a
  // genesis the transaction id stays empty.
  MeltPreflight unnamed = melt_preflight(*world_);
  EXPECT_EQ(unnamed.name, "an unnamed Vesk");
  EXPECT_EQ(unnamed.id, "v-test");
  EXPECT_EQ(unnamed.mint_txid, std::nullopt);

  {
    auto s = world_->state().lock();
    s->vesk.name = "Ember";
    s->vesk.mint_txid = kGenesisTxid;
    s->onchain.skills_category = kSkillsCategory;
    s->onchain.minting_token_txid = kRegistryTxid;
    s->onchain.earned_badges = {{"brth", kBadge1Txid}, {"chrn", kBadge2Txid}};
  }
  set_covenant(commitment_with(log_root()));
  MeltPreflight named = melt_preflight(*world_);
  EXPECT_EQ(named.name, "Ember");
  EXPECT_EQ(named.mint_txid, kGenesisTxid);

  // The plan is taken before the lock below, because melt_plan reads the state on its own.
  const auto plan = melt_plan(*world_);
  ASSERT_TRUE(plan);
  auto s = world_->state().lock();
  EXPECT_EQ(plan->agent_key, s->keys.agent_key);
  EXPECT_EQ(plan->address, s->wallet.address);
  EXPECT_EQ(plan->covenant, s->onchain.covenant);
  EXPECT_EQ(plan->oracle_public_key, s->keys.oracle_key.public_key().compressed());
  EXPECT_EQ(plan->skills_category, kSkillsCategory);
  EXPECT_EQ(plan->minting_token_txid, kRegistryTxid);
  EXPECT_EQ(plan->earned_badges, s->onchain.earned_badges);
  // melt_plan_rows works on a state that is already locked, so it can be called while s is held.
  // It must give the same rows in the same order as the plan.
  EXPECT_EQ(melt_plan_rows(*s), s->onchain.earned_badges);
}

TEST_F(ActPlans, BlockRemarksAreTakenByTheCheckpoint) {
  // Taking the remarks also empties the list, so the same remark is not handed out a second time.
  world_->state().lock()->conversation.block_remarks = {"[800000] you said: \"a block\""};
  EXPECT_TRUE(take_block_remarks(*world_));
  EXPECT_TRUE(world_->state().lock()->conversation.block_remarks.empty());
}

// ---- The own transaction ----------------------------------------------------------------------

TEST_F(ActPlans, AnOwnTransactionIsLabelledUnderTheNameAndAnnouncedWithThePlainLabel) {
  // The subscription has to exist before the first note; each note is then read from it in turn.
  auto browser = events_.subscribe();
  const std::string unnamed_tx = hex_of("0a");
  // One call has two effects. The label registry gets the text with the name in front, "Vesk" when
  // there is none, while the event carries the plain label next to the Vesk's id.
  note_own_tx(*world_, "genesis · born on-chain", unnamed_tx);
  EXPECT_EQ(node::tx_label(unnamed_tx), "Vesk · genesis · born on-chain");
  EXPECT_EQ(browser.try_recv()->to_json(),
            R"({"kind":"chain.tx","veskId":"v-test","label":"genesis · born on-chain","txid":")" +
                unnamed_tx + R"("})");

  world_->state().lock()->vesk.name = "Ember";
  // Labels are looked up by transaction id alone, without naming a World. A different id for each
  // case keeps an earlier label from being taken for the new one.
  const std::string named_tx = hex_of("0b");
  note_own_tx(*world_, "memory · checkpoint anchored", named_tx);
  EXPECT_EQ(node::tx_label(named_tx), "Ember · memory · checkpoint anchored");
  EXPECT_EQ(browser.try_recv()->get_if<events::ChainTx>()->label, "memory · checkpoint anchored");

  // Poisoned, the name falls back and the note still goes out.
  poison();
  const std::string poisoned_tx = hex_of("0c");
  note_own_tx(*world_, "melt · reserve reclaimed", poisoned_tx);
  // The name is still "Ember" in the state, but it can no longer be read there, so the label gets
  // the same prefix as for an unnamed Vesk.
  EXPECT_EQ(node::tx_label(poisoned_tx), "Vesk · melt · reserve reclaimed");
  EXPECT_TRUE(browser.try_recv());
}

// ---- Poisoned ---------------------------------------------------------------------------------

// Every operation answers its nothing, writes no file and leaves the state as it was.
TEST_F(ActPlans, APoisonedWorldGivesEachOperationsNothingAndChangesNothing) {
  // The name is set before the poisoning so that the fallback name below proves something: it
  // appears even though the state holds a name.
  world_->state().lock()->vesk.name = "Ember";
  poison();
  const auto c = commitment(0x22, 300, 2);
  EXPECT_FALSE(genesis_plan(*world_));
  EXPECT_FALSE(first_words_view(*world_));
  EXPECT_FALSE(set_first_words(*world_, "words"));
  EXPECT_FALSE(record_genesis(*world_, kGenesisTxid, kCategory, c));
  EXPECT_FALSE(take_block_remarks(*world_));
  EXPECT_FALSE(record_checkpoint(*world_, kCheckpointTxid, c));
  EXPECT_FALSE(record_level_up(*world_, kLevelUpTxid, c, 2, "Stacker"));
  EXPECT_FALSE(badges_to_mint(*world_));
  EXPECT_FALSE(record_skills_registry(*world_, kSkillsCategory, kRegistryTxid));
  EXPECT_FALSE(record_badges_minted(*world_, kBadge1Txid, "brth"));
  EXPECT_FALSE(address_view(*world_));
  EXPECT_FALSE(melt_plan(*world_));
  EXPECT_FALSE(record_melt(*world_));
  // This is the one operation here without a failure result. It answers with the fallback name and
  // no genesis, but the id is still the right one.
  const MeltPreflight preflight = melt_preflight(*world_);
  EXPECT_EQ(preflight.name, "an unnamed Vesk");
  EXPECT_EQ(preflight.id, "v-test");
  EXPECT_FALSE(preflight.mint_txid);
  // The file did not exist before, so its absence shows that none of the failed records got as far
  // as writing. A record without a covenant would otherwise have written it.
  EXPECT_FALSE(fs::exists(home_.path() / store::kStateFile));
}

TEST_F(ActPlans, TheAddressViewCopiesTheOperatingAddress) {
  // The address is copied first and the lock ends with the statement, so address_view can take the
  // state itself.
  const std::string address = world_->state().lock()->wallet.address;
  EXPECT_EQ(address_view(*world_), address);
}

}  // namespace
}  // namespace dozez::world
