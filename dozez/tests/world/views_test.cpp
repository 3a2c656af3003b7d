// The read-only views of a World on fixture Vesks, and what each gives when the state lock is
// poisoned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/catalogue_json.hpp"
#include "vesk/memory.hpp"
#include "world/badges.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/memory_world.hpp"
#include "world/operations.hpp"
#include "world/summary.hpp"
#include "world/view_ops.hpp"

namespace dozez::world {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The helpers are public because the case tables call them through a Views reference. A test body
// belongs to a derived class, which may not reach protected members through its base type.
class Views : public testing::MemoryWorldTest {
 public:
  void quests_done(int n) {
    // Each quest gets its own text, so the entries differ in more than their place in the log.
    for (int i = 0; i < n; ++i) append(Kind::Quest, "quest " + std::to_string(i));
  }
  // The commitment carries a default hash, which does not match the log's root. It serves only to
  // set the level.
  void set_level(std::uint8_t level) { set_covenant(commitment_with(vesk::memory::Hash256{}, level)); }
  nlohmann::ordered_json toolset_json() { return toolset(*world_); }
};

TEST_F(Views, ProgressFollowsTheQuestsAndTheCovenantLevel) {
  struct Case {
    std::string name;
    int quests;
    // May be left empty, in which case the World is judged with nothing but its quests.
    std::function<void(Views&)> arrange;
    ProgressView progress;
  };
  // The fields run level and tier, earned level and tier, xp, quests, xp to next, span, claimable.
  // Five quests give 400 xp: 100 into the second level, so 200 of its 300 remain. A level byte of
  // 0 and a commitment of 58 bytes both read as level 1.
  const std::vector<Case> cases = {
      {"a fresh Vesk", 0, {}, {1, "Toshi", 1, "Toshi", 0, 0, 300, 300, false}},
      {"one quest", 1, {}, {1, "Toshi", 1, "Toshi", 0, 1, 300, 300, false}},
      {"four quests on level 1", 4, {}, {1, "Toshi", 2, "Stacker", 300, 4, 300, 300, true}},
      {"four quests on level 2", 4, [](Views& t) { t.set_level(2); },
       {2, "Stacker", 2, "Stacker", 300, 4, 300, 300, false}},
      {"five quests", 5, {}, {1, "Toshi", 2, "Stacker", 400, 5, 200, 300, true}},
      {"a level byte of 0", 0, [](Views& t) { t.set_level(0); },
       {1, "Toshi", 1, "Toshi", 0, 0, 300, 300, false}},
      {"a commitment of 58 bytes", 4, [](Views& t) { t.set_covenant(vesk::Bytes(58, 9)); },
       {1, "Toshi", 2, "Stacker", 300, 4, 300, 300, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case keeps the quests of earlier cases from being counted.
    world_ = make_world({}, events_);
    quests_done(c.quests);
    // This entry raises the log's length but must leave the quest count and xp alone.
    append(Kind::Knowledge, "not a quest");
    // Calling an empty std::function throws, so cases without a step of their own have to be
    // skipped.
    if (c.arrange) c.arrange(*this);
    EXPECT_EQ(progress(*world_), c.progress);
  }
}

TEST_F(Views, TheBadgeTableIsFixed) {
  // The entries are read by index below, so the size has to hold before anything else is checked.
  ASSERT_EQ(SKILL_BADGES.size(), 3u);
  // The icons are given as raw UTF-8 bytes, so the check does not hang on how the compiler reads
  // the source file's encoding.
  EXPECT_EQ(SKILL_BADGES[0].icon, "\xF0\x9F\x8C\xB1");
  EXPECT_EQ(SKILL_BADGES[1].icon, "\xF0\x9F\x93\x9C");
  EXPECT_EQ(SKILL_BADGES[2].icon, "\xE2\x96\xB3");
  EXPECT_EQ(SKILL_BADGES[1].description,
            "Committed a memory checkpoint \xE2\x80\x94 a life written into the ledger, verifiably.");

  const auto rows = badges(*world_);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SkillBadge& b = SKILL_BADGES[i];
    // On a fresh Vesk every text is copied from the table, and no badge is earned, available or
    // backed by a txid.
    EXPECT_EQ(rows[i], (BadgeView{std::string(b.id), std::string(b.name), std::string(b.icon),
                                  std::string(b.description), std::string(b.requirement), false,
                                  false, std::nullopt}));
  }
}

// What a badge row says of the Vesk.
struct Row {
  // Earned follows the on-chain rows and available follows the badge's rule. Once a badge is
  // earned, available goes back to false.
  bool earned;
  bool available;
  std::optional<std::string> txid;
  // EXPECT_EQ needs this to compare whole rows at once.
  friend bool operator==(const Row&, const Row&) = default;
};

TEST_F(Views, BadgesAreAvailableByTheirRuleUntilMinted) {
  struct Case {
    std::string name;
    std::function<void(Views&)> arrange;
    Row brth, chrn, asnd;
  };
  auto anchored = [](Views& t) { t.world_->state().lock()->vesk.anchored = true; };
  // The returned step holds its own copy of the rows, so it stays usable after this call has
  // ended. Running it replaces the whole list of earned badges.
  auto minted = [](std::vector<store::EarnedBadge> rows) {
    return [rows](Views& t) { t.world_->state().lock()->onchain.earned_badges = rows; };
  };
  const Row no{false, false, std::nullopt};
  const Row claimable{false, true, std::nullopt};
  // With two rows for one badge the first txid counts, and a code not in the table adds nothing. A
  // minted badge is earned even if its rule is not met. The 58-byte commitment is filled with 2s,
  // yet it gives no level.
  const std::vector<Case> cases = {
      {"a fresh Vesk", {}, no, no, no},
      {"one quest", [](Views& t) { t.quests_done(1); }, no, no, no},
      {"two quests", [](Views& t) { t.quests_done(2); }, no, claimable, no},
      {"two quests, minted",
       [&](Views& t) {
         t.quests_done(2);
         minted({{"chrn", "tx-c"}})(t);
       },
       no, {true, false, "tx-c"}, no},
      {"anchored", anchored, claimable, no, no},
      {"two brth rows and an unknown code",
       [&](Views& t) {
         anchored(t);
         minted({{"zzzz", "tx-z"}, {"brth", "tx-1"}, {"brth", "tx-2"}})(t);
       },
       {true, false, "tx-1"}, no, no},
      {"minted without qualifying", minted({{"asnd", "tx-a"}}), no, no, {true, false, "tx-a"}},
      {"level 2", [](Views& t) { t.set_level(2); }, no, no, claimable},
      {"level 1", [](Views& t) { t.set_level(1); }, no, no, no},
      {"a commitment of 58 bytes", [](Views& t) { t.set_covenant(vesk::Bytes(58, 2)); }, no, no, no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Quests, flags and minted rows all live in the World, so each case starts from a new one.
    world_ = make_world({}, events_);
    if (c.arrange) c.arrange(*this);
    const auto rows = badges(*world_);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "brth");
    EXPECT_EQ(rows[1].id, "chrn");
    EXPECT_EQ(rows[2].id, "asnd");
    auto row = [&](std::size_t i) { return Row{rows[i].earned, rows[i].available, rows[i].txid}; };
    EXPECT_EQ(row(0), c.brth);
    EXPECT_EQ(row(1), c.chrn);
    EXPECT_EQ(row(2), c.asnd);
    // The unknown code is not earned even in the case whose on-chain rows contain it. The
    // temporary lock lasts until the call returns.
    EXPECT_FALSE(badge_earned("zzzz", *world_->state().lock()));
  }
}

TEST_F(Views, TheCeremonyViewListsThePhraseOnlyInTheSeedStage) {
  // The words stay in the state through all four stages, so their absence from a view comes from
  // the stage and not from missing data.
  world_->state().lock()->keys.seed_words = {vesk::SecureString("abandon"), vesk::SecureString("art")};
  for (const CeremonyStage stage :
       {CeremonyStage::Intro, CeremonyStage::Seed, CeremonyStage::Birth, CeremonyStage::Done}) {
    const std::string text(wire_text(stage));
    SCOPED_TRACE(text);
    // The lock is released at the end of this statement, before the view asks for the state.
    world_->state().lock()->birth.ceremony = stage;
    const auto view = ceremony_view(*world_);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->step, text);
    if (stage == CeremonyStage::Seed) {
      EXPECT_THAT(*view->seed_words, ElementsAre("abandon", "art"));
    } else {
      // Outside the seed stage the list is absent altogether, not empty.
      EXPECT_EQ(view->seed_words, std::nullopt);
    }
  }
}

TEST_F(Views, ViewsCopyTheStateTheyShow) {
  {
    // The guard lives in a block of its own, so the state is unlocked before the first view is
    // read.
    auto s = world_->state().lock();
    s->wallet = {};
    s->wallet.address = "bitcoincash:qexample";
    s->wallet.operating_sats = 1234;
    s->wallet.reserve_sats = 5678;
    s->sync.sync_percent = 55.5;
    s->sync.peers = 8;
    s->birth.genesis_stage = GenesisStage::Proposed;
    s->profile.origin = "Born of a quiet afternoon.";
    s->profile.owner_journal = "Likes tea.";
  }
  EXPECT_EQ(wallet_view(*world_), (WalletView{"bitcoincash:qexample", 1234, 5678}));
  EXPECT_EQ(sync_view(*world_), (NodeSync{55.5, 8}));
  EXPECT_EQ(quests(*world_), QuestsView{"proposed"});
  EXPECT_EQ(self_view(*world_), (SelfView{"Born of a quiet afternoon.", std::nullopt, "Likes tea."}));
  EXPECT_EQ(blockclock_view(*world_), (BlockclockView{1234, 5678, std::nullopt}));

  // An unnamed Vesk is "Vesk" to the display, while its summary has no name.
  EXPECT_EQ(display_name(*world_), "Vesk");
  // The size is asserted because the first element is read right after.
  ASSERT_EQ(summary(*world_).size(), 1u);
  EXPECT_EQ(summary(*world_)[0].name, std::nullopt);

  world_->state().lock()->vesk.name = "Ada";
  EXPECT_EQ(display_name(*world_), "Ada");
  EXPECT_EQ(blockclock_view(*world_)->name, "Ada");
}

TEST_F(Views, TheToolsetFollowsTheVesksLevel) {
  // Kept as the reference for the end of the test, where the poisoned World has to give this same
  // set again.
  const nlohmann::ordered_json level_one = toolset_json();
  EXPECT_EQ(level_one, nlohmann::ordered_json(tools::toolset(1)));
  // The tools follow the level held in the state, with no covenant involved.
  world_->state().lock()->vesk.level = 5;
  EXPECT_EQ(toolset_json(), nlohmann::ordered_json(tools::toolset(5)));
  // Shows that the two levels differ in their tools. If they did not, the comparisons around it
  // would prove nothing.
  EXPECT_NE(toolset_json(), level_one);

  poison();
  // The stored level is still 5, but a poisoned state cannot be read, and the answer falls back to
  // the tools of level 1.
  EXPECT_EQ(toolset_json(), level_one);
}

TEST(ToolNames, TakesEveryStringNameInOrder) {
  // Entries with no name, with a number as name, or that are not objects at all are passed over
  // without an error, and the rest keep their order.
  const std::vector<nlohmann::json> defs = {
      {{"name", "recall"}, {"description", "x"}}, {{"description", "no name"}}, {{"name", 7}},
      nlohmann::json("not an object"),           {{"name", "web_search"}},
  };
  EXPECT_THAT(tool_names(defs), ElementsAre("recall", "web_search"));
  EXPECT_THAT(tool_names({}), IsEmpty());
}

TEST_F(Views, APoisonedWorldGivesEachViewItsNothing) {
  // The line is stored before the lock is poisoned, so there is something to find. Recall must
  // still report that it found nothing.
  say("owner: remember this");
  const std::string file_before = testing::read_text(memory_file());
  poison();

  EXPECT_EQ(wallet_view(*world_), std::nullopt);
  EXPECT_EQ(sync_view(*world_), std::nullopt);
  EXPECT_EQ(quests(*world_), std::nullopt);
  EXPECT_EQ(ceremony_view(*world_), std::nullopt);
  EXPECT_EQ(blockclock_view(*world_), std::nullopt);
  EXPECT_EQ(self_view(*world_), SelfView{});
  // Level 0 with empty tiers sets this apart from a fresh Vesk, which is on level 1 with 300 xp to
  // go.
  EXPECT_EQ(progress(*world_), (ProgressView{0, "", 0, "", 0, 0, 0, 0, false}));
  EXPECT_THAT(badges(*world_), IsEmpty());
  EXPECT_THAT(summary(*world_), IsEmpty());
  EXPECT_EQ(display_name(*world_), "Vesk");

  // Memory view and blocks give no value at all, whereas an empty log gives a view and an empty
  // list. Chat history makes no such difference and is just empty.
  EXPECT_EQ(memory_view(*world_), std::nullopt);
  EXPECT_EQ(memory_blocks(*world_), std::nullopt);
  EXPECT_THAT(chat_history(*world_), IsEmpty());
  EXPECT_EQ(recall(*world_, "remember"),
            "I searched my memory and found nothing about \"remember\".");
  // Appending and clearing must not touch the disk either: the memory file keeps its bytes and no
  // state file appears.
  say("owner: lost");
  clear_chat(*world_);
  EXPECT_EQ(testing::read_text(memory_file()), file_before);
  EXPECT_FALSE(std::filesystem::exists(home_ / "state.json"));
}

}  // namespace
}  // namespace dozez::world
