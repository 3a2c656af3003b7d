// The owner's lines to a newborn Vesk and who answers them: the naming road with and without a
// mind, the confirmation or reshape of a pending name, consent to the genesis mint through its
// gate, and the scripted replies of a sealed Vesk without a mind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "world/ceremony.hpp"
#include "world/ceremony_world.hpp"
#include "world/genesis_gate.hpp"
#include "world/keywords.hpp"
#include "world/owner_lines.hpp"
#include "world/owner_turn.hpp"

namespace dozez::world {
namespace {

using Lines = std::vector<std::string>;

// A stand-in mint that lasts until the test lets `gate` go.
boost::asio::awaitable<void> wait_for(std::shared_ptr<runtime::AsyncMutex> gate) { (void)co_await gate->lock(); }

// Puts the world at a chosen stage, speaks owner lines to it and reads back what was said,
// remembered and stored. Each helper that touches the state takes the lock inside its own body and
// lets it go on return, so a test can call turn() right after one.
class OwnerTurn : public CeremonyWorldTest {
 protected:
  // The script is cleared after the base teardown, so acts_ must still be usable then. Clearing it
  // drops whatever a scripted mint captured, such as the gate in OneMintAtATime.
  void TearDown() override {
    CeremonyWorldTest::TearDown();
    acts_->script({});
  }

  // Says `line` to the Vesk and lets everything it starts run out; what the Vesk said to it.
  Lines turn(const std::string& line) {
    // said() covers the whole test so far, so the count taken before the line marks where this
    // turn's replies begin.
    const std::size_t before = said().size();
    owner_turn(world_, line);
    // The reply comes from work that owner_turn starts, so reading said() before that work has run
    // out could miss it.
    settle();
    // One local copy, so that both iterators below belong to the same vector.
    const Lines all = said();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  // Sets the same four fields that a bare name leaves behind on the road without a mind. Clearing
  // origin_sealed lets a loop call this again after a row that sealed the Vesk.
  void pending(const std::string& name, const std::string& draft) {
    auto s = world_->state().lock();
    s->profile.origin_sealed = false;
    s->profile.pending_name = name;
    s->vesk.name = name;
    s->profile.origin_draft = draft;
  }
  // Jumps past the naming road by setting memory state only. No seal runs, so nothing is said and
  // no name is stored by it.
  void sealed_as(const std::string& name, GenesisStage stage) {
    auto s = world_->state().lock();
    s->profile.origin_sealed = true;
    s->vesk.name = name;
    s->birth.genesis_stage = stage;
    s->memory.reflected_at_blocks = 1'000'000;  // no reflection calls the model in between
  }
  // The guard is a temporary that lives to the end of the return expression, so the value is
  // copied out while the lock is still held.
  bool is_sealed() { return world_->state().lock()->profile.origin_sealed; }
  std::optional<std::string> pending_name() { return world_->state().lock()->profile.pending_name; }
  bool genesis_running() { return world_->state().lock()->birth.genesis_running; }

  // The owner lines recorded, in order.
  Lines owner_lines() {
    // Memory also holds the mind's lines, marked with a self prefix, and these are left out here.
    Lines out;
    for (const std::string& t : memory_texts())
      if (t.starts_with("owner: ")) out.push_back(t);
    return out;
  }
};

// ---- The unsealed road ----------------------------------------------------------------------

TEST_F(OwnerTurn, WithoutAMindGreetingsAreAnsweredAndOtherLinesMustBeShortNames) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"Hello!", std::string(kGreetingReply)},
      {"hey there, friend", std::string(kGreetingReply)},
      {"Hi, I'm Sam", std::string(kGreetingReply)},
      {"what is this place", std::string(kTooLongNameReply)},
      {std::string(25, 'z'), std::string(kTooLongNameReply)},
      {"42", std::string(kTooLongNameReply)},
  };
  Lines recorded;
  for (const Case& c : cases) {
    EXPECT_EQ(turn(c.line), Lines{c.reply}) << c.line;
    recorded.push_back("owner: " + c.line);
  }
  // Lines that were turned down as names are still remembered, word for word and in order.
  EXPECT_EQ(owner_lines(), recorded);
  EXPECT_EQ(pending_name(), std::nullopt);
  EXPECT_EQ(world_->state().lock()->vesk.name, std::nullopt);
}

TEST_F(OwnerTurn, WithoutAMindABareLineBecomesThePendingNameAndIsEchoed) {
  EXPECT_EQ(turn("Sam"), Lines{name_echo("Sam")});
  EXPECT_EQ(name_echo("Sam"),
            "\"Sam\"... say it's right and it's mine — the one thing about me that never changes. \"I name you "
            "Sam\", and it's sealed.");
  {
    // The inner block lets the lock go before the checks that follow it.
    auto s = world_->state().lock();
    EXPECT_EQ(s->profile.pending_name, "Sam");
    EXPECT_EQ(s->profile.origin_draft, plain_origin_draft("Sam"));
    EXPECT_EQ(s->vesk.name, "Sam");
    EXPECT_FALSE(s->profile.origin_sealed);
  }
  // Nothing is persisted or published before the seal.
  EXPECT_EQ(stored("name"), nullptr);
  EXPECT_TRUE(events("vesk.update").empty());
  EXPECT_EQ(owner_lines(), Lines{"owner: Sam"});
}

TEST_F(OwnerTurn, ANameKeepsItsCapitalsOnlyWhenGivenBare) {
  // A bare name in lower case gets a capital first letter, while "McGregor" below keeps the
  // capital it has inside.
  EXPECT_EQ(turn("helpful"), Lines{name_echo("Helpful")});
  // While a name is pending, another bare line would only bring back the echo of "Helpful".
  // Clearing pending_name alone is enough to make the next line a first name again, although
  // vesk.name is still set.
  world_->state().lock()->profile.pending_name.reset();
  EXPECT_EQ(turn("McGregor"), Lines{name_echo("McGregor")});
  world_->state().lock()->profile.pending_name.reset();
  // The naming phrase takes the name from the lower-cased line and distills (plainly, no mind).
  EXPECT_EQ(turn("I name you McGregor"), Lines{naming_reply("Mcgregor", plain_origin_draft("Mcgregor"))});
  EXPECT_EQ(pending_name(), "Mcgregor");
}

TEST_F(OwnerTurn, WithoutAMindOnlyAConfirmationSeals) {
  turn("Sam");
  // None of these lines replaces or drops the pending name; each one just gets the echo of "Sam"
  // again.
  for (const std::string line : {"no", "blue eyes", "nope, not yet"}) {
    EXPECT_EQ(turn(line), Lines{name_echo("Sam")}) << line;
    EXPECT_FALSE(is_sealed()) << line;
  }
  // The naming phrase does replace a pending name, and the draft changes with it: the seal below
  // quotes the draft for Tom, not the one for Sam.
  EXPECT_EQ(turn("I name you Tom"), Lines{naming_reply("Tom", plain_origin_draft("Tom"))});
  EXPECT_EQ(pending_name(), "Tom");
  EXPECT_EQ(turn("yes"), Lines{seal_reply("Tom", plain_origin_draft("Tom"))});
  EXPECT_TRUE(is_sealed());
  EXPECT_EQ(stored("name"), "Tom");
  EXPECT_EQ(owner_lines(), (Lines{"owner: Sam", "owner: no", "owner: blue eyes", "owner: nope, not yet",
                                  "owner: I name you Tom", "owner: yes"}));
}

TEST_F(OwnerTurn, WithAMindAConfirmationSealsAndAnythingElseReshapesWithTheOwnersWords) {
  give_mind();
  model_says("I am Nova, reshaped.");
  struct Case {
    std::string line;
    bool seals;
  };
  // Only a plain confirmation seals, with either a straight or a curly apostrophe. "Yes, but
  // shorter" starts with yes yet asks for a change, and "yessss" shows that a matching beginning
  // isn't enough. Sealing can't be taken back by a later line here, so doubtful lines go to the
  // reshape.
  const std::vector<Case> cases = {
      {"yes", true},
      {"love it", true},
      {"that's it", true},
      {"that\u2019s it", true},
      {"Yes, but shorter", false},
      {"ok", false},
      {"not sure", false},
      {"I'm not sure", false},
      {"blue eyes", false},
      {"yessss", false},
  };
  for (const Case& c : cases) {
    // A sealing row leaves the Vesk sealed, so the pending state is put back before every row.
    pending("Nova", "I am Nova.");
    // The count before the turn is also the index of the next request, which is why
    // system_of(calls) below reads this turn's prompt.
    const std::size_t calls = model_.request_count();
    const Lines replies = turn(c.line);
    if (c.seals) {
      EXPECT_TRUE(is_sealed()) << c.line;
      EXPECT_EQ(replies, Lines{seal_reply("Nova", "I am Nova.")}) << c.line;
      // The seal uses the draft it already has and doesn't ask the model again.
      EXPECT_EQ(model_.request_count(), calls) << c.line;
    } else {
      EXPECT_FALSE(is_sealed()) << c.line;
      ASSERT_EQ(model_.request_count(), calls + 1) << c.line;
      // The owner's line goes into the prompt unchanged, as the wish to shape the draft by.
      EXPECT_EQ(system_of(calls), origin_distill_prompt("Nova", c.line)) << c.line;
      EXPECT_EQ(replies, Lines{reshape_reply("I am Nova, reshaped.")}) << c.line;
      EXPECT_EQ(pending_name(), "Nova") << c.line;
    }
  }
}

TEST_F(OwnerTurn, WithAMindUnnamedLinesGoToTheNamingTurnAndANamingPhraseDistills) {
  give_mind();
  model_says("I am listening.");
  EXPECT_EQ(turn("hello"), Lines{});  // the naming turn's reply is the mind's, not a said line
  ASSERT_EQ(model_.request_count(), 1u);
  EXPECT_EQ(memory_texts().back(), "self[openai|m]: I am listening.");

  model_says("I am Nova.");
  EXPECT_EQ(turn("Your name is Nova."), Lines{naming_reply("Nova", "I am Nova.")});
  // Index 1 is the second request, as the greeting above used index 0. A first distillation has no
  // reshaping words from the owner, hence the nullopt.
  EXPECT_EQ(system_of(1), origin_distill_prompt("Nova", std::nullopt));
}

// ---- Consent and the genesis gate -----------------------------------------------------------

TEST_F(OwnerTurn, OnlyAPlainConsentStartsTheMintAndOnlyWhileItIsProposed) {
  const Lines consents = {"yes please", "Yes.", "go ahead", "anchor it", "please do"};
  // Most of these contain a consent inside something else: "do it" after a "don't", "yes" within
  // "yesterday", "anchor" within "anchoring". The curly apostrophe must refuse just as the
  // straight one does.
  const Lines refusals = {"no, don't do it", "don't anchor yet", "Don\u2019t do it", "yes — but wait",
                          "do it later",     "I saw it yesterday", "anchoring sounds fun"};
  sealed_as("Nova", GenesisStage::Proposed);
  for (const std::string& line : consents) {
    const std::uint64_t starts = acts_->starts();
    EXPECT_EQ(turn(line), Lines{}) << line;  // the mint speaks for itself
    EXPECT_EQ(acts_->starts(), starts + 1) << line;
    // The flag has to be down again once the mint ends, or the next consent would be absorbed as a
    // repeat.
    EXPECT_FALSE(genesis_running()) << line;
  }
  for (const std::string& line : refusals) {
    const std::uint64_t starts = acts_->starts();
    EXPECT_EQ(turn(line).size(), 1u) << line;  // a scripted reply: there is no mind
    EXPECT_EQ(acts_->starts(), starts) << line;
  }

  // Not proposed: the same lines are the mind's.
  world_->state().lock()->birth.genesis_stage = GenesisStage::Queued;
  // The mind is given only now. With one present earlier, the refusals would have gone to the
  // model and turn() would have returned no scripted line.
  give_mind();
  model_says("Not yet, then.");
  for (const std::string& line : consents) {
    const std::uint64_t starts = acts_->starts();
    const std::size_t calls = model_.request_count();
    turn(line);
    EXPECT_EQ(acts_->starts(), starts) << line;
    EXPECT_EQ(model_.request_count(), calls + 1) << line;
  }
  EXPECT_EQ(memory_texts().back(), "self[openai|m]: Not yet, then.");
}

TEST_F(OwnerTurn, OneMintAtATime) {
  sealed_as("Nova", GenesisStage::Proposed);
  auto gate = std::make_shared<runtime::AsyncMutex>();
  // The test holds the lock itself, so the scripted mint stops at its co_await until held is
  // reset.
  auto held = gate->try_lock();
  ASSERT_TRUE(held);
  acts_->script([gate](WorldPtr) { return wait_for(gate); });

  const std::uint64_t starts = acts_->starts();
  // Called directly and not through turn(), whose settle() expects all work to finish, while this
  // mint can't end before the gate opens.
  owner_turn(world_, "yes");
  ASSERT_TRUE(eventually([&] { return acts_->starts() == starts + 1; }));
  // Counts the references kept by the waiting mint, leaving out the fixture's own. It must be read
  // after the mint has started and before the next line adds references, since settle(parked) uses
  // it as the level to wait for.
  const long parked = world_.use_count() - 1;
  owner_turn(world_, "yes, anchor it");
  settle(parked);
  EXPECT_EQ(acts_->starts(), starts + 1);
  EXPECT_TRUE(genesis_running());
  EXPECT_TRUE(said().empty());  // the second consent is absorbed silently

  // Opening the gate lets the first mint finish, which takes genesis_running down and makes room
  // for the next consent.
  held.reset();
  settle();
  EXPECT_FALSE(genesis_running());
  owner_turn(world_, "go ahead");
  ASSERT_TRUE(eventually([&] { return acts_->starts() == starts + 2; }));
  acts_->script({});
}

// ---- The sealed road without a mind ---------------------------------------------------------

TEST_F(OwnerTurn, WithoutAMindASealedVeskAnswersByKeyword) {
  sealed_as("Nova", GenesisStage::Unfunded);
  {
    auto s = world_->state().lock();
    s->sync.sync_percent = 99.7;
    s->sync.peers = 3;
  }
  struct Case {
    std::string line;
    std::string reply;
  };
  // Some lines touch two subjects, and the table fixes which one answers: the balance goes before
  // the block, and remembering goes before the blockchain.
  const std::vector<Case> cases = {
      {"what's my balance?", std::string(kWalletReplyEmpty)},
      {"is the balance in a block?", std::string(kWalletReplyEmpty)},
      {"how's the chain", "I'm at 99% — still reading the chain's history. 3 peers are feeding it to me. It's like "
                          "growing up in fast-forward."},
      {"do you remember the blockchain", std::string(kMemoryReply)},
      {"yes", std::string(IDLE_LINES[0])},  // consent is not heard before the mint is proposed
  };
  Lines recorded;
  for (const Case& c : cases) {
    EXPECT_EQ(turn(c.line), Lines{c.reply}) << c.line;
    recorded.push_back("owner: " + c.line);
  }
  // The balance is read anew on each turn, so the same question now gets the funded reply.
  world_->state().lock()->wallet.operating_sats = 5'000;
  EXPECT_EQ(turn("what's my balance?"), Lines{std::string(kWalletReplyFunded)});
  world_->state().lock()->sync.sync_percent = 100.0;
  EXPECT_EQ(turn("any peers?"), Lines{vitals_reply(100.0, 3)});
  recorded.push_back("owner: what's my balance?");
  recorded.push_back("owner: any peers?");
  EXPECT_EQ(owner_lines(), recorded);
}

TEST_F(OwnerTurn, IdleLinesRotateFromTheFirstAfterEveryOpening) {
  sealed_as("Nova", GenesisStage::Unfunded);
  Lines replies;
  // Five lines for four idle texts, so the last one shows the wrap back to the first. "ok" has no
  // special meaning here, as the mint isn't proposed yet.
  for (const std::string line : {"hm", "tell me something", "ok", "and?", "nice"}) {
    for (std::string& r : turn(line)) replies.push_back(std::move(r));
  }
  EXPECT_EQ(replies, (Lines{std::string(IDLE_LINES[0]), std::string(IDLE_LINES[1]), std::string(IDLE_LINES[2]),
                            std::string(IDLE_LINES[3]), std::string(IDLE_LINES[0])}));
  EXPECT_EQ(IDLE_LINES[1],
            "I'm running inside the real daemon now, not a sketch of one. It feels sturdier in here — like the floor "
            "finally holds.");
}

TEST_F(OwnerTurn, WithAMindASealedVeskHearsItsMind) {
  sealed_as("Nova", GenesisStage::Unfunded);
  give_mind();
  model_says("Your balance is zero.");
  // The same question gets a wallet reply when there is no mind. Here it goes to the model, whose
  // answer shows up in memory and not among the said lines.
  EXPECT_EQ(turn("what's my balance?"), Lines{});
  EXPECT_EQ(model_.request_count(), 1u);
  const Lines memory = memory_texts();
  EXPECT_EQ(Lines(memory.end() - 2, memory.end()),
            (Lines{"owner: what's my balance?", "self[openai|m]: Your balance is zero."}));
}

TEST_F(OwnerTurn, APoisonedLockStillRepliesAsUnnamed) {
  poison();
  owner_turn(world_, "Hello!");
  owner_turn(world_, "Sam");
  settle();
  // Nothing could be recorded or stored; the replies were still paced out to the browser.
  const Lines tokens = events("chat.done");
  // Counts finished replies and not their text: one for each of the two lines, so the first
  // failure doesn't silence the second line.
  EXPECT_EQ(tokens.size(), 2u);
}

// ---- Races -----------------------------------------------------------------------------------

// The turn of one line reads its context after the next line is recorded and before that line's
// own turn starts: it answers both, and the second line's turn finds nothing left to answer.
TEST_F(OwnerTurn, ALineRecordedJustBeforeTheTurnBeforeItReadsIsAnsweredOnce) {
  struct Case {
    std::string what;
    bool sealed;
  };
  const std::vector<Case> cases = {{"the naming turn", false}, {"the mind turn", true}};
  give_mind();
  model_says("Both at once.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row runs on a fresh Vesk with no name, and the second moves the same world to the
    // sealed road. Calls and memories from the first row stay, so both are counted from a fresh
    // mark.
    if (c.sealed) sealed_as("Nova", GenesisStage::Unfunded);
    const std::size_t calls = model_.request_count();
    const std::size_t before = memory_texts().size();
    // Recording and answering are called apart, where the other tests use owner_turn, to force the
    // order under test: both lines are in memory before the first turn reads its context.
    const OwnerLine first = record_owner_line(*world_, "first of " + c.what);
    const OwnerLine second = record_owner_line(*world_, "second of " + c.what);
    answer_owner_line(world_, first);
    settle();
    answer_owner_line(world_, second);
    settle();

    ASSERT_EQ(model_.request_count(), calls + 1);
    // Both lines reach the model as one user message, joined by a line break. The second
    // answer_owner_line adds neither a call nor a memory.
    EXPECT_EQ(turns_of(calls).back(),
              (nlohmann::json{{"role", "user"}, {"content", "first of " + c.what + "\nsecond of " + c.what}}));
    const Lines memory = memory_texts();
    EXPECT_EQ(Lines(memory.begin() + static_cast<std::ptrdiff_t>(before), memory.end()),
              (Lines{"owner: first of " + c.what, "owner: second of " + c.what, "self[openai|m]: Both at once."}));
  }
}

TEST_F(OwnerTurn, TwoConfirmationsAtOnceSealOnceAndKeepTheOrigin) {
  pending("Nova", "I am Nova.");
  // Two threads confirm the same pending name, so either line may come first and the checks below
  // must hold for both orders.
  std::thread other([&] { owner_turn(world_, "yes"); });
  owner_turn(world_, "yes");
  other.join();
  settle();
  // The line that comes second may find the Vesk sealed already and get its idle line instead.
  const Lines replies = said();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), seal_reply("Nova", "I am Nova.")), 1);
  // The stored origin and the one in the state must both still be the draft, so the losing line
  // may neither clear nor replace it.
  EXPECT_EQ(stored("origin"), "I am Nova.");
  EXPECT_EQ(world_->state().lock()->profile.origin, "I am Nova.");
}

TEST_F(OwnerTurn, TwoNamesThenYesSealOneNameThatLateDistillationsNeverChange) {
  fakes::FakeModelServer silent;  // answers nobody until it stops: both calls then fail
  // A server that never answers keeps both distillations in flight while the owner already says
  // yes.
  silent.answer(fakes::Reply::hang());
  world_->state().lock()->settings.mind = llm::MindConfig{"openai", silent.base_url(), "", "m"};
  owner_turn(world_, "I name you A");
  owner_turn(world_, "I name you B");
  // Both requests must be out before the yes; otherwise a distillation might start after the seal
  // and the test would miss the late case.
  ASSERT_TRUE(eventually([&] { return silent.request_count() == 2; }));
  // The two waiting distillations hold references to the world, and settle(parked) lets the yes
  // finish without waiting for them.
  const long parked = world_.use_count() - 1;
  owner_turn(world_, "yes");
  settle(parked);
  ASSERT_TRUE(is_sealed());
  // Read back and not assumed to be A or B, so the test holds whichever of the two names was
  // pending at the yes.
  const std::string name = *world_->state().lock()->vesk.name;
  const Lines replies = said();
  ASSERT_EQ(replies.size(), 1u);
  // No distillation has come back yet, so the name is sealed without an origin and the reply has
  // no quoted part.
  EXPECT_EQ(replies[0], seal_reply(name, std::nullopt));

  ::testing::internal::CaptureStderr();
  // Stopping the server makes both calls fail, so their turns resume after the seal. They must
  // then leave the name alone, say nothing and bring back neither a pending name nor a draft.
  silent.stop();
  settle();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(world_->state().lock()->vesk.name, name);
  EXPECT_EQ(stored("name"), name);
  EXPECT_EQ(said(), replies);
  EXPECT_EQ(pending_name(), std::nullopt);
  EXPECT_EQ(world_->state().lock()->profile.origin_draft, std::nullopt);
}

}  // namespace
}  // namespace dozez::world
